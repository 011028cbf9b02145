// How long the managed engine takes from start() to ready against the fake engine, and how long
// the UI thread's event loop is held at most while the Engine page starts, checks and stops it.
//
//   build/dev/bench/bench_engine_start [runs]
//
// The launcher runs with the product's waits (1 s spawn grace, 1 s health interval...), so the first
// figure is what a user sees with an engine that starts at once. The second comes from a 1 ms timer
// on the UI thread: the longest gap between two of its ticks is the longest stretch in which the
// window could not repaint or react.
#include "gui/engine/engine_tab.h"
#include "gui/widgets/status_label.h"
#include "manager/app/config.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/service/state.h"
#include "testkit/fake_engine.h"
#include "testkit/stall_meter.h"
#include "testkit/temp_home.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

using namespace orvenmark;
using orvenmark::comfyui_launcher::ComfyUILauncher;
using orvenmark::testkit::spin_until;
using orvenmark::testkit::StallMeter;

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    testkit::TempHome home;
    testkit::FakeEngineFolder engine;
    const int port = testkit::free_tcp_port();
    config::update_config([&](config::ConfigDocument& doc) {
        doc["comfyui_path"] = engine.path().string();
        doc["comfyui_custom_path"] = engine.path().string();
        doc["port"] = port;
        doc["autostart_comfyui"] = false;
    });
    service::ServiceState state;
    ComfyUILauncher launcher(engine.path(), "127.0.0.1", port, {"--enable-cors-header"});

    // 1. start() to ready, through the launcher alone.
    std::vector<double> start_ms;
    for (int i = 0; i < runs; ++i) {
        bool ready = false, stopped = false, failed = false;
        QObject run_scope;  // this run's connections end with it
        QObject::connect(&launcher, &ComfyUILauncher::ready, &run_scope, [&] { ready = true; });
        QObject::connect(&launcher, &ComfyUILauncher::stopped, &run_scope, [&] { stopped = true; });
        QObject::connect(&launcher, &ComfyUILauncher::error_reported, &run_scope, [&](const QString& m) {
            failed = true;
            std::fprintf(stderr, "engine error: %s\n", qUtf8Printable(m));
        });
        QElapsedTimer clock;
        clock.start();
        launcher.start();
        if (!spin_until([&] { return ready || failed; }, 60000) || failed) return 1;
        start_ms.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        launcher.stop();
        if (!spin_until([&] { return stopped; }, 30000)) return 1;
    }
    std::sort(start_ms.begin(), start_ms.end());

    // 2. The page starts the engine, checks the connection and stops it while the meter runs.
    gui::EngineTabHost host;
    host.state = &state;
    host.launcher = &launcher;
    host.startup_delay = std::chrono::hours(1);
    gui::EngineTab page(std::move(host));
    page.resize(900, 560);
    page.show();
    StallMeter meter;
    double stall_longest = 0.0, stall_p99 = 0.0;
    std::size_t stalls_over_50 = 0;
    QElapsedTimer cycle_clock;
    cycle_clock.start();
    meter.start();
    for (int i = 0; i < runs; ++i) {
        page.start_comfy();
        if (!spin_until([&] { return page.conn_status()->text() == QStringLiteral("Connected"); }, 60000))
            return 1;
        page.check_connection();
        if (!spin_until([&] { return page.conn_status()->text() == QStringLiteral("Connected"); }, 20000))
            return 1;
        page.silent_check();
        spin_until([] { return false; }, 200);
        page.stop_comfy();
        if (!spin_until([&] { return page.conn_status()->text() == QStringLiteral("Stopped"); }, 30000))
            return 1;
    }
    meter.stop();
    stall_longest = meter.longest_ms();
    stall_p99 = meter.percentile_ms(0.99);
    stalls_over_50 = meter.over_ms(50.0);

    std::printf(
        "engine start() to ready (fake engine, product waits, %d runs): median %.0f ms, min %.0f ms, max "
        "%.0f ms\n",
        runs, start_ms[start_ms.size() / 2], start_ms.front(), start_ms.back());
    std::printf(
        "UI thread while the Engine page starts, checks and stops the engine (%d cycles, %.1f s): "
        "longest stall %.1f ms, 99th percentile gap %.2f ms, gaps over 50 ms: %zu\n",
        runs, static_cast<double>(cycle_clock.elapsed()) / 1000.0, stall_longest, stall_p99, stalls_over_50);
    return 0;
}
