// The Updates page with config.json holding two accounts' full credit-history caches (about 590 KB):
// the time to build it and to refill its plugin rows (median of 5 each, goal under 50 ms), then the
// UI thread's longest stall while it downloads and applies a Manager package from a loopback update
// service, its progress shown: from the click on Update to the restart countdown.
//   bench_update_page [MiB, default 256]
#include "gui/updates/update_tab.h"
#include "manager/app/config.h"
#include "support/sha256.h"
#include "testkit/credit_history_caches.h"
#include "testkit/stall_meter.h"
#include "testkit/update_service.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace orvenmark;
namespace fs = std::filesystem;

// Runs in two parts: five pages are built and refilled for the timing figures, then a separate
// page is driven by mouse clicks through a check, a download and an apply.
int main(int argc, char** argv) {
    // Set before QApplication is constructed, because Qt picks its platform plugin there; the run
    // then needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    constexpr std::size_t kChunk = 65536;
    // The size is rounded to whole chunks, so one 64 KiB buffer can stand for the entire package:
    // 256 MiB gives 4096 chunks and 268435456 bytes.
    const std::size_t chunks = mib * 1024 * 1024 / kChunk;
    const std::size_t size = chunks * kChunk;

    testkit::FakeUpdateService service;
    std::string chunk(kChunk, '\0');
    for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>((i * 7919 + 13) % 253);
    // The hash is built from the same chunk, repeated as often as the server will send it, so the
    // package never has to exist as one block in memory. The digest matches the download only
    // while the chunk and the chunk count stay the same as in the route below.
    support::Sha256 digest;
    for (std::size_t i = 0; i < chunks; ++i) digest.update(chunk);
    const std::string sha256 = digest.hex_digest();
    service.server().route("GET", "/api/updates/download/manager/Orvenmark-3.0.218.AppImage",
                           [&](const httplib::Request&, httplib::Response& res) {
                               res.set_content_provider(
                                   size, "application/octet-stream",
                                   [&chunk](std::size_t, std::size_t, httplib::DataSink& sink) {
                                       // Offset and length are ignored: since the total is a
                                       // multiple of the chunk size, each call can send one full
                                       // chunk and the last ends exactly at the announced size. A
                                       // size that is not a multiple would overrun it.
                                       return sink.write(chunk.data(), chunk.size());
                                   });
                           });
    const fs::path target = service.home().home() / "bin" / "orvenmark-manager";
    // Three bytes stand in for the installed program, so the size printed at the end shows whether
    // the package took its place.
    testkit::write_file(target, "old");

    int quits = 0;
    bool counting_down = false;
    gui::UpdateTabServices services = gui::UpdateTabServices::defaults();
    // The check answers at once with the local package and its real digest, so no time goes into a
    // version lookup.
    services.check_manager = [&] {
        updater::UpdateCheckResult r;
        r.available = true;
        r.latest = "3.0.218";
        r.url = service.url("download/manager/Orvenmark-3.0.218.AppImage");
        r.sha256 = sha256;
        return r;
    };
    // The real download and apply code runs here, but on a context that points at the temporary
    // target and whose start callback does nothing, so no new program is launched when the file
    // has been replaced.
    services.apply_manager_update = [&](const std::string& url, const std::string& sha,
                                        const updater::DownloadProgress& progress) {
        updater::ApplyContext context;
        context.platform = support::Platform::Linux;
        context.executable = target;
        context.start = [](const fs::path&, const std::vector<std::string>&) {};
        updater::download_and_apply_update(url, sha, progress, context);
    };
    // Quit and restart are replaced because the benchmark has to outlive the update to print its
    // figures.
    services.quit_manager = [&] { ++quits; };
    services.restart_manager = [] {};

    // The large document is written before any page exists, so the first build already meets it.
    config::update_config([](config::ConfigDocument& doc) {
        testkit::add_two_full_credit_history_caches(doc);
        doc["plugin_release_states"] = {{"blender", "enabled"}, {"nuke", "enabled"}, {"maya", "enabled"}};
    });
    std::vector<double> build_ms, refill_ms;
    long long build_reads = 0;
    for (int i = 0; i < 5; ++i) {
        // The counter is running, so the difference before and after gives the reads of one build;
        // the value printed is that of the last of the five.
        const long long reads_before = config::detail::config_read_count();
        QElapsedTimer build_clock;
        build_clock.start();
        // The page is destroyed at the end of each pass, after both times are taken, so teardown
        // is in neither figure.
        auto page = std::make_unique<gui::UpdateTab>(services);
        build_ms.push_back(static_cast<double>(build_clock.nsecsElapsed()) / 1e6);
        build_reads = config::detail::config_read_count() - reads_before;
        build_clock.restart();
        page->refresh_plugin_release_controls();
        refill_ms.push_back(static_cast<double>(build_clock.nsecsElapsed()) / 1e6);
    }
    // The vector is taken by value, so sorting leaves the caller's order alone. The report relies
    // on that: build_ms.front() must still be the first build, not the fastest.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf(
        "config.json %ju bytes: page built in %.1f ms (config.json read %lld times), rows refilled in "
        "%.1f ms, median of 5 (goal: under 50 ms); the first build, which parses the document: %.1f ms\n",
        static_cast<std::uintmax_t>(fs::file_size(config::get_config_path())), median(build_ms), build_reads,
        median(refill_ms), build_ms.front());

    gui::UpdateTab tab(services);
    tab.resize(760, 620);
    // The button's isVisible() can only become true inside a shown window, so the wait below
    // depends on this call.
    tab.show();
    QTest::mouseClick(tab.manager_check_button(), Qt::LeftButton);
    if (!testkit::spin_until([&] { return tab.manager_update_button()->isVisible(); }, 10000)) {
        std::fprintf(stderr, "check did not finish\n");
        return 1;
    }
    std::size_t texts = 0;
    QString last;
    testkit::StallMeter meter;
    QElapsedTimer clock;
    // Both the meter and the clock start before the click, so work done directly in the click
    // handler counts as well.
    meter.start();
    clock.start();
    QTest::mouseClick(tab.manager_update_button(), Qt::LeftButton);
    const bool done = testkit::spin_until(
        [&] {
            // Counts changes of the status text as seen by this poll; several changes between two
            // polls count as one.
            const QString now = tab.manager_status()->text();
            if (now != last) {
                last = now;
                ++texts;
            }
            // Becomes true on a failure text as well as on the countdown, so that a failed update
            // ends the wait at once instead of after ten minutes. The check after the loop tells
            // the two apart.
            counting_down = now.startsWith(QStringLiteral("Restarting in")) ||
                            now.startsWith(QStringLiteral("Update failed"));
            return counting_down ||
                   tab.update_output()->toPlainText().startsWith(QStringLiteral("Update failed"));
        },
        600000);
    meter.stop();
    const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    if (!done || !tab.manager_status()->text().startsWith(QStringLiteral("Restarting in"))) {
        std::fprintf(stderr, "update did not complete: %s\n", qPrintable(tab.update_output()->toPlainText()));
        return 1;
    }
    // The rate covers everything from the click to the countdown, not the transfer alone: 256 MiB
    // in 2 s prints as 128 MiB/s.
    std::printf("package: %zu MiB, download + verify + apply: %.2f s (%.0f MiB/s), status texts shown: %zu\n",
                mib, seconds, static_cast<double>(size) / (1024.0 * 1024.0) / seconds, texts);
    std::printf(
        "UI thread: longest stall %.1f ms, 99th percentile gap %.2f ms, gaps over 50 ms: %zu (goal: none)\n",
        meter.longest_ms(), meter.percentile_ms(0.99), meter.over_ms(50.0));
    std::printf("replaced program: %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(target)));
    return 0;
}
