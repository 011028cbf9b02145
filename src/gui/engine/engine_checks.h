#pragma once
// The engine monitor that each build of the main view starts: the one-time check shortly after the
// build that finds an engine already answering (and adopts it when it stands on the managed
// engine's address), and the engine status poll every 10 s.
//
// Probes run on workers; every state change happens on the UI thread. Both compare the UI
// generation they started under, so an answer that arrives after the main view was replaced
// changes nothing.
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>

class QObject;
class QTimer;

namespace orvenmark::comfyui_launcher {
class ComfyUILauncher;
}
namespace orvenmark::service {
struct ServiceState;
}

namespace orvenmark::gui {

class EngineTab;

namespace engine_checks {

struct Timings {
    std::chrono::milliseconds startup_check{500};
    std::chrono::milliseconds poll{10000};
};

// What the monitor uses of the main window.
struct Host {
    QObject* owner = nullptr;  // the main window: parent of the timer, owner of the tasks
    service::ServiceState* state = nullptr;
    comfyui_launcher::ComfyUILauncher* launcher = nullptr;
    std::function<EngineTab*()> engine_tab;    // the current main view's page, or nothing
    std::function<int()> ui_generation;        // the window's current UI generation
    std::function<void(bool)> engine_running;  // the tray and the sidebar, each when present
    Timings timings;
};

// Starts the status poll timer (returned, owned by host.owner) and schedules the start-up check.
// Call it at the end of each main view build, after the Engine page exists.
QPointer<QTimer> start_engine_monitor(const Host& host);

void startup_check(const Host& host);
void poll_status(const Host& host);

}  // namespace engine_checks
}  // namespace orvenmark::gui
