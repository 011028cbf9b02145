// The Workflows page with 100 user workflows (editor format, each with a saved mapping) and an
// engine that accepts connections and never answers: how long from building the page until its
// cards are shown, and how long the UI thread's event loop is held at most meanwhile.
//
//   build/dev/bench/bench_workflows_page [runs]
//
// Each run builds a new page (its load parses every workflow, writes the cache and judges every
// mapping, with one engine probe that waits out its 0.75 s time-out) and then reloads it once.
#include "gui/workflows/workflows_tab.h"
#include "manager/app/config.h"
#include "manager/service/state.h"
#include "testkit/fake_http_server.h"
#include "testkit/stall_meter.h"
#include "testkit/temp_home.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace orvenmark;
using orvenmark::testkit::spin_until;
using orvenmark::testkit::StallMeter;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    testkit::TempHome home;
    testkit::FakeSilentServer engine;
    const std::string editor =
        testkit::read_file(fs::path(OM_TEST_FIXTURES) / "workflows" / "txt2img_editor.json");
    for (int i = 0; i < 100; ++i) {
        const std::string name = "mine/workflow_" + std::to_string(i);
        home.write(name + ".json", editor);
        home.write(name + ".orvenmark.houdini.json",
                   R"({"workflow_version": 1, "prompt": {"node_key": "6", "input_name": "text"}})");
    }
    config::update_config(
        [&](config::ConfigDocument& doc) { doc["local_workflows_dir"] = (home.home() / "mine").string(); });
    service::ServiceState state;

    std::vector<double> to_cards_ms, reload_ms;
    double longest = 0.0, p99 = 0.0;
    std::size_t over_50 = 0;
    for (int i = 0; i < runs; ++i) {
        // Measured from the page's build to the end of its reload; tearing the page down belongs
        // to the main view's rebuild, not to using the page.
        StallMeter meter;
        meter.start();
        gui::WorkflowsTabHost host;
        host.state = &state;
        host.engine_url = [&] { return engine.url(); };
        QElapsedTimer clock;
        clock.start();
        gui::WorkflowsTab page(host);
        page.resize(900, 700);
        page.show();
        if (!spin_until([&] { return !page.loading(); }, 120000) || page.cards().size() != 100) return 1;
        to_cards_ms.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        clock.restart();
        page.load_workflows();
        if (!spin_until([&] { return !page.loading(); }, 120000)) return 1;
        reload_ms.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        meter.stop();
        longest = std::max(longest, meter.longest_ms());
        p99 = std::max(p99, meter.percentile_ms(0.99));
        over_50 += meter.over_ms(50.0);
    }
    // The one write the page does on the UI thread: state.json with the published list, flushed to disk.
    std::vector<double> save_ms;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer clock;
        clock.start();
        state.save();
        save_ms.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(save_ms.begin(), save_ms.end());
    std::sort(to_cards_ms.begin(), to_cards_ms.end());
    std::sort(reload_ms.begin(), reload_ms.end());
    std::printf(
        "Workflows page, 100 user workflows, silent engine (%d runs): build to cards median %.0f ms, "
        "reload median %.0f ms\n",
        runs, to_cards_ms[to_cards_ms.size() / 2], reload_ms[reload_ms.size() / 2]);
    std::printf(
        "UI thread meanwhile: longest stall %.1f ms, 99th percentile gap %.2f ms, gaps over 50 ms: %zu\n",
        longest, p99, over_50);
    std::printf("state.json save with 100 workflows (on the UI thread): median %.1f ms, max %.1f ms\n",
                save_ms[save_ms.size() / 2], save_ms.back());
    return 0;
}
