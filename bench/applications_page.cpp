// The UI thread while the Applications page builds and validates with a silent update service and
// a finder that hangs:
//
//   build/dev/bench/bench_applications_page [runs]
//
// Each run builds the page (the release-state refresh waits 5 s as a silent service makes it, the
// Houdini finder never answers) and waits for its first detection, then presses Validate Paths and
// waits for the result (the hanging finder times out after 1.25 s). A 1 ms timer records the
// longest gap between two of its turns over the whole run; the goal is at most 50 ms.
#include "gui/setup/setup_tab.h"
#include "manager/app/config.h"
#include "testkit/stall_meter.h"
#include "testkit/temp_home.h"

#include <QApplication>
#include <QPushButton>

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
    });
    auto never = std::make_shared<std::promise<void>>();
    std::shared_future<void> hang = never->get_future().share();

    std::vector<double> build_ms, validate_ms;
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
        auto page = std::make_unique<gui::SetupTab>(host);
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
        std::printf("run %d: longest UI-thread stall building %.1f ms, validating %.1f ms\n", run + 1,
                    build_ms.back(), validate_ms.back());
    }
    double worst_build = 0, worst_validate = 0;
    for (double v : build_ms) worst_build = std::max(worst_build, v);
    for (double v : validate_ms) worst_validate = std::max(worst_validate, v);
    std::printf("worst of %d: building %.1f ms, validating %.1f ms (goal: at most 50 ms)\n", runs,
                worst_build, worst_validate);
    never->set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}
