// The UI thread's longest stall while the Balance page counts up to a new balance with a full page
// of billing history (50 rows) on show.
//
//   build/dev/bench/bench_balance_count_up [runs]
//
// Each run loads a new balance from the fake backend and lets the 900 ms count-up play; a 1 ms timer
// on the UI thread measures the gaps. The reply replaces the history, so each run also rebuilds the
// 50 rows once; the count-up's own redraws must not rebuild them.
#include "gui/account/cloud_tab.h"
#include "gui/shell/theme_sheets.h"
#include "manager/account/account.h"
#include "manager/account/credential_store.h"
#include "testkit/fake_account_backend.h"
#include "testkit/stall_meter.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

using namespace orvenmark;

namespace {

support::Json reply(long long cents) {
    support::Json rows = support::Json::array();
    const char* types[] = {"purchase", "capture", "refund", "bonus", "adjustment"};
    for (int i = 0; i < 50; ++i) {
        rows.push_back(support::Json{
            {"id", "t" + std::to_string(i)},
            {"type", types[i % 5]},
            {"amount", i % 5 == 1 ? -300 : 500},
            {"balance_after", 10000 + i * 100},
            {"job_id", "job-" + std::to_string(i)},
            {"workflow_key", "studio_pro-lite"},
            {"metadata", {{"program", "houdini"}, {"captured_credits", 250}, {"reason", "slow"}}},
            {"created_at", "2024-05-01T10:00:00Z"}});
    }
    return support::Json{{"balanceCents", cents}, {"currency", "EUR"}, {"transactions", rows}};
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setStyleSheet(themes::get_theme(QStringLiteral("Dark")));
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    testkit::FakeAccountBackend backend;
    account::set_credential_store(std::make_shared<account::MemoryCredentialStore>());
    account::save_account_record("bench@x.io", "KEY");
    backend.server.reply("POST", "/functions/v1/desktop-credits-balance-v2", 200, reply(0).dump());

    gui::CloudTabHost host = gui::CloudTabHost::defaults();
    host.open_url = [](const QString&) { return true; };
    host.machine_id = [] { return std::string("0123456789abcdef"); };
    gui::CloudTab page(host);
    page.resize(900, 1000);
    page.show();
    if (!testkit::spin_until([&] { return backend.server.request_count() == 1 && !page.loading(); }, 10000))
        return 1;

    testkit::StallMeter meter;
    double worst = 0;
    for (int run = 0; run < runs; ++run) {
        const long long target = (run % 2 == 0) ? 123456 : 789;
        backend.server.reply("POST", "/functions/v1/desktop-credits-balance-v2", 200, reply(target).dump());
        const int builds_before = page.history_row_builds();
        meter.start();
        page.load_cloud_balance(true);
        if (!testkit::spin_until([&] { return !page.loading() && page.displayed_balance() == target; },
                                 10000))
            return 1;
        testkit::spin_until([] { return false; }, 100);
        meter.stop();
        worst = std::max(worst, meter.longest_ms());
        std::printf("run %d: longest stall %.1f ms, p99 %.1f ms, gaps over 50 ms: %zu, row rebuilds: %d\n",
                    run + 1, meter.longest_ms(), meter.percentile_ms(0.99), meter.over_ms(50),
                    page.history_row_builds() - builds_before);
    }
    std::printf("longest UI-thread stall over %d count-ups: %.1f ms (goal: none above 50 ms)\n", runs, worst);
    return 0;
}
