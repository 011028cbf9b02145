// The UI thread while the Applications page builds and validates with a silent update service and
// a finder that hangs:
//
//   build/dev/bench/bench_applications_page [runs]
//
// config.json holds two accounts' full credit-history caches (about 590 KB), the largest document a
// user carries. Each run builds the page (the release-state refresh waits 5 s as a silent service
// makes it, the Houdini finder never answers) and waits for its first detection, then presses
// Validate Paths and waits for the result (the hanging finder times out after 1.25 s), then types a
// Blender folder a key every 40 ms and waits for the refreshes after the pause. A 1 ms timer
// records the longest gap between two of its turns in each phase; the goals are at most 50 ms
// building and validating and under 16 ms while typing.
#include "gui/setup/setup_tab.h"
#include "manager/app/config.h"
#include "testkit/credit_history_caches.h"
#include "testkit/stall_meter.h"
#include "testkit/temp_home.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace orvenmark;

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    testkit::TempHome home;  // before Qt reads any path
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    config::update_config([&home](config::ConfigDocument& doc) {
        doc["plugin_release_states"] = {{"houdini", "enabled"}, {"blender", "enabled"},
                                        {"nuke", "enabled"},    {"maya", "enabled"},
                                        {"unreal", "enabled"},  {"cinema4d", "enabled"}};
        doc["nuke_plugin_dir"] = (home.home() / ".nuke").string();
        testkit::add_two_full_credit_history_caches(doc);
    });
    auto never = std::make_shared<std::promise<void>>();
    std::shared_future<void> hang = never->get_future().share();

    std::vector<double> construct_ms, build_ms, validate_ms, typing_ms;
    long long reads = 0;
    constexpr int kKeys = 24;
    for (int run = 0; run < runs; ++run) {
        gui::SetupTabHost host = gui::SetupTabHost::defaults();
        host.restart = [] {};
        host.refresh_release_states = [] { std::this_thread::sleep_for(std::chrono::seconds(5)); };
        const auto real_find = host.probes.find;
        host.probes.find = [real_find, hang](const std::string& key) {
            if (key == "houdini") hang.wait();
            return real_find(key);
        };
        testkit::StallMeter meter;
        meter.start();
        QElapsedTimer construct_clock;
        construct_clock.start();
        auto page = std::make_unique<gui::SetupTab>(host);
        construct_ms.push_back(static_cast<double>(construct_clock.nsecsElapsed()) / 1e6);
        page->resize(900, 1200);
        page->show();
        testkit::spin_until([&] { return page->startup_settled(); }, 30000);
        meter.stop();
        build_ms.push_back(meter.longest_ms());

        meter.start();
        page->validate_button()->click();
        testkit::spin_until([&] { return page->validate_button()->isEnabled(); }, 30000);
        meter.stop();
        validate_ms.push_back(meter.longest_ms());

        QLineEdit* line = page->picker("blender")->line();
        line->clear();
        testkit::spin_until([] { return false; }, 800);  // the refreshes of the cleared field land
        const long long reads_before = config::detail::config_read_count();
        meter.start();
        const std::string folder = (home.home() / "blender-4.2" / "scripts" / "addons").string();
        for (int i = 0; i < kKeys; ++i) {
            QTest::keyClick(line, folder[static_cast<std::size_t>(i) % folder.size()]);
            testkit::spin_until([] { return false; }, 40);
        }
        testkit::spin_until([] { return false; }, 1000);  // the debounced refresh and the footprint answer
        meter.stop();
        typing_ms.push_back(meter.longest_ms());
        reads = config::detail::config_read_count() - reads_before;
        std::printf(
            "run %d: constructor %.1f ms; longest UI-thread stall building %.1f ms, validating %.1f ms, "
            "typing %d keys %.1f ms (config.json read %lld times)\n",
            run + 1, construct_ms.back(), build_ms.back(), validate_ms.back(), kKeys, typing_ms.back(),
            reads);
    }
    double worst_build = 0, worst_validate = 0, worst_typing = 0;
    for (double v : construct_ms) worst_build = std::max(worst_build, v);
    for (double v : build_ms) worst_build = std::max(worst_build, v);
    for (double v : validate_ms) worst_validate = std::max(worst_validate, v);
    for (double v : typing_ms) worst_typing = std::max(worst_typing, v);
    std::printf(
        "worst of %d: building (constructor or a later stall) %.1f ms, validating %.1f ms "
        "(goal: at most 50 ms), typing %.1f ms (goal: under 16 ms)\n",
        runs, worst_build, worst_validate, worst_typing);
    never->set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}
