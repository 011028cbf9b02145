/*
 * Starts the background work that goes with a freshly built main view and reports the ffmpeg
 * result to its pages. The repeating timers are handed back to the caller, which has to stop them.
 * The ffmpeg check runs on a worker, and its result returns through callbacks tied to the owner. A
 * mark keeps it to one run even though the view can be built several times.
 */
#include "gui/shell/main_view_checks.h"

#include "manager/app/exception_hooks.h"
#include "manager/app/tasks.h"
#include "manager/installer/ffmpeg.h"
#include "support/log.h"

#include <QTimer>
#include <QVariantList>

namespace orvenmark::gui::main_view_checks {

namespace {

void append_quietly(const std::function<void(const QString&)>& append, const QString& line) {
    if (!append) return;
    try {
        append(line);
    } catch (...) {
        // A page that went away while the check ran simply misses the line.
    }
}

}  // namespace

void ensure_runtime_ffmpeg(const Host& host) {
    // Stands in when the host passes no mark; being static, it is then shared by all such callers.
    static bool fallback_mark = false;
    bool& started = host.ffmpeg_started ? *host.ffmpeg_started : fallback_mark;
    if (started) return;
    // Set before the work starts, so a second view build during the check does not start another.
    // A failed check is not repeated either.
    started = true;
    append_quietly(host.append_install_log, QStringLiteral("[RUN] Checking ffmpeg runtime..."));
    // Copied out so that the worker holds just this function and not the whole host.
    auto ensure = host.ensure_ffmpeg;
    tasks::run_in_thread(
        [ensure]() -> QVariant {
            const auto [ok, message] = ensure ? ensure() : installer::ensure_orvenmark_ffmpeg({}, false);
            return QVariantList{ok, QString::fromStdString(message)};
        },
        [host](const QVariant& value) {
            const QVariantList pair = value.toList();
            // The worker packs its pair into a two-element list; another shape counts as a failure
            // with a fixed message.
            const bool well_formed = pair.size() == 2;
            const bool ok = well_formed && pair[0].toBool();
            const QString message =
                well_formed ? pair[1].toString() : QStringLiteral("Unknown ffmpeg setup result");
            const QString line =
                (ok ? QStringLiteral("[OK] ffmpeg runtime: ") : QStringLiteral("[WARN] ffmpeg runtime: ")) +
                message;
            append_quietly(host.append_install_log, line);
            append_quietly(host.append_update_output, line);
            // The status bar speaks up only on failure; success is just a log line.
            if (!ok && host.show_status_message) {
                host.show_status_message(
                    QStringLiteral(
                        "ffmpeg runtime missing: install ffmpeg or set ORVENMARK_FFMPEG_PATH, then restart"),
                    12000);
            }
        },
        [host](const QString& error) {
            const QString line = QStringLiteral("[WARN] ffmpeg runtime check failed: ") + error;
            append_quietly(host.append_install_log, line);
            append_quietly(host.append_update_output, line);
        },
        host.owner);
}

Timers start_main_view_checks(const Host& host) {
    Timers timers;
    timers.poll_timer = engine_checks::start_engine_monitor(host.engine);
    if (host.register_tray) {
        try {
            host.register_tray();
        } catch (const std::exception& e) {
            // A failed registration is logged, and the notification and ffmpeg checks still start.
            qCWarning(lcNotifications) << "Could not register the tray for notifications:" << e.what();
        }
    }
    timers.notif_timer = notification_checks::start_notification_checks(host.notifications);
    if (host.owner) {
        // The host is captured by value because the reference may be gone when the timer fires.
        // With the owner as context, the call is dropped if the owner is destroyed first.
        QTimer::singleShot(host.ffmpeg_check, host.owner,
                           exception_hooks::guarded([host] { ensure_runtime_ffmpeg(host); }));
    }
    return timers;
}

}  // namespace orvenmark::gui::main_view_checks
