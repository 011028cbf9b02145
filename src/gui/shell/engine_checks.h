#pragma once
// The main window's checks that each build of the main view starts: the one-time check shortly
// after the build that finds an engine already answering (and adopts it when it stands on the
// managed engine's address), the engine status poll every 10 s, the notification poll and the
// device registration for a stored account, and the ffmpeg runtime check once per process.
//
// Probes and service calls run on workers; every state change happens on the UI thread. The start-up
// check and the poll compare the UI generation they started under, so an answer that arrives after
// the main view was replaced changes nothing.
#include "support/json_io.h"

#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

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
    std::chrono::milliseconds first_notification{5000};
    std::chrono::milliseconds notification_poll{300000};
    std::chrono::milliseconds device_registration{3000};
    std::chrono::milliseconds push_token_retry{10000};
    std::chrono::milliseconds ffmpeg_check{3500};
};

// The notification service's calls. That service is not part of the build yet: left empty, the
// checks that need it do nothing (no traffic, no message, no claim of success).
struct NotificationService {
    std::function<int(const std::string& email, const std::string& key)> check_and_show_notifications;
    std::function<bool(const std::string& email, const std::string& key, const std::string& device_id,
                       const std::string& push_token)>
        register_device;
    std::function<bool()> apns_native_registration_enabled;  // macOS push registration
    std::function<void()> register_for_apns;
    std::function<std::string()> get_apns_token;
};

// What the checks use of the main window.
struct Host {
    QObject* owner = nullptr;  // the main window: parent of the timers, owner of the tasks
    service::ServiceState* state = nullptr;
    comfyui_launcher::ComfyUILauncher* launcher = nullptr;
    std::function<EngineTab*()> engine_tab;            // the current main view's page, or nothing
    std::function<int()> ui_generation;                // the window's current UI generation
    std::function<void(bool)> engine_running;          // the tray and the sidebar, each when present
    std::function<void(const QString&)> append_install_log;    // the Applications page, when present
    std::function<void(const QString&)> append_update_output;  // the Updates page, when present
    std::function<void(const QString&, int)> show_status_message;  // text, milliseconds
    // Defaults: updater::ensure_orvenmark_ffmpeg without forcing a download; the stored account record.
    std::function<std::pair<bool, std::string>()> ensure_ffmpeg;
    std::function<std::optional<support::Json>()> load_account_record;
    NotificationService notifications;
    bool* ffmpeg_started = nullptr;  // the window's once-per-process mark
    Timings timings;
};

// The main view's repeating timers, owned by the window; it stops them at the next root view switch.
struct Timers {
    QPointer<QTimer> poll_timer;
    QPointer<QTimer> notif_timer;
};

// Starts, in this order: the status poll timer, the start-up engine check, the notification timer,
// the first notification check, the device registration and the ffmpeg check. Call it at the end of
// each main view build, after the Engine page exists.
Timers start_main_view_checks(const Host& host);

void startup_check(const Host& host);
void poll_status(const Host& host);
void check_notifications(const Host& host);
void register_device(const Host& host);
void ensure_runtime_ffmpeg(const Host& host);

}  // namespace engine_checks
}  // namespace orvenmark::gui
