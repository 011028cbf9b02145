#pragma once
// Everything each build of the main view starts, in this order: the engine monitor (status poll
// timer and start-up check), the tray's registration for notifications, the notification poll and
// device registration, and the ffmpeg runtime check once per process.
#include "gui/engine/engine_checks.h"
#include "manager/notifications/notification_checks.h"

#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <string>
#include <utility>

class QTimer;

namespace orvenmark::gui::main_view_checks {

struct Host {
    engine_checks::Host engine;
    notification_checks::Host notifications;
    // Hands the window's tray to the notifications (set_tray_icon); may be empty.
    std::function<void()> register_tray;

    // The ffmpeg runtime check. Default: installer::ensure_orvenmark_ffmpeg without forcing a download.
    QObject* owner = nullptr;
    std::function<std::pair<bool, std::string>()> ensure_ffmpeg;
    std::function<void(const QString&)> append_install_log;        // the Applications page, when present
    std::function<void(const QString&)> append_update_output;      // the Updates page, when present
    std::function<void(const QString&, int)> show_status_message;  // text, milliseconds
    bool* ffmpeg_started = nullptr;                                // the window's once-per-process mark
    std::chrono::milliseconds ffmpeg_check{3500};
};

// The main view's repeating timers, owned by the window; it stops them at the next root view switch.
struct Timers {
    QPointer<QTimer> poll_timer;
    QPointer<QTimer> notif_timer;
};

Timers start_main_view_checks(const Host& host);

void ensure_runtime_ffmpeg(const Host& host);

}  // namespace orvenmark::gui::main_view_checks
