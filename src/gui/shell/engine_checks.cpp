/*
 * Runs the main view's background checks: engine status, notifications, device registration and
 * the ffmpeg runtime. start_main_view_checks sets up two repeating timers and four single shots,
 * and each check gathers its input from Host on the calling thread before tasks::run_in_thread
 * does the slow part on a worker. The engine checks note the UI generation and the page at the
 * start and test both again when the answer arrives, so an answer for a replaced view is dropped.
 * Where a Host hook is not set, the step is skipped or a default is used.
 */
#include "gui/shell/engine_checks.h"

#include "manager/account/account.h"
#include "manager/engine/comfy_api.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/app/exception_hooks.h"
#include "gui/engine/engine_tab.h"
#include "manager/service/state.h"
#include "manager/app/tasks.h"
#include "manager/updates/updater.h"
#include "support/log.h"
#include "support/paths.h"

#include <QTimer>
#include <QVariantList>

namespace orvenmark::gui::engine_checks {

namespace {

// Without a generation hook every answer counts as current. With one, a check that started at
// generation 3 is dropped if the hook now returns 4.
bool generation_is_current(const Host& host, int generation) {
    return !host.ui_generation || host.ui_generation() == generation;
}

int current_generation(const Host& host) { return host.ui_generation ? host.ui_generation() : 0; }

// The QPointer turns null when the page is deleted, which lets a callback find out that the page
// went away during the check.
QPointer<EngineTab> engine_page(const Host& host) {
    return QPointer<EngineTab>(host.engine_tab ? host.engine_tab() : nullptr);
}

// The change is made in memory first and stays there even if saving fails; without a state object
// it is not run at all.
void save_state(const Host& host, const std::function<void(service::ServiceState&)>& change) {
    if (!host.state) return;
    change(*host.state);
    try {
        host.state->save();
    } catch (const std::exception& e) {
        qCWarning(lcGui) << "Could not save state.json:" << e.what();
    }
}

// A failing hook is only logged, so the caller's remaining steps still run, such as releasing an
// adopted server in poll_status.
void tell_engine_running(const Host& host, bool running) {
    if (!host.engine_running) return;
    try {
        host.engine_running(running);
    } catch (const std::exception& e) {
        qCWarning(lcGui) << "Engine status hook failed:" << e.what();
    }
}

void append_quietly(const std::function<void(const QString&)>& append, const QString& line) {
    if (!append) return;
    try {
        append(line);
    } catch (...) {
        // A page that went away while the check ran simply misses the line.
    }
}

// The e-mail and key of the stored account record, when both are there.
std::optional<std::pair<std::string, std::string>> account_credentials(const Host& host) {
    std::optional<support::Json> record;
    // The host's own loader takes precedence over the account module's. A record that cannot be
    // read counts as no account, and the callers then do nothing.
    try {
        record = host.load_account_record ? host.load_account_record() : account::load_account_record();
    } catch (const std::exception& e) {
        qCWarning(lcNotifications) << "Could not read the account record:" << e.what();
        return std::nullopt;
    }
    if (!record || !record->is_object()) return std::nullopt;
    // A missing field and one that is not a string both become an empty string, so a record whose
    // key is a number yields no credentials.
    auto text = [&](const char* key) {
        const auto it = record->find(key);
        return it != record->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string email = text("email");
    const std::string key = text("key");
    if (email.empty() || key.empty()) return std::nullopt;
    return std::make_pair(email, key);
}

template <typename F>
void on_timer(QTimer* timer, QObject* context, F fn) {
    // The context object ends the connection when it is destroyed, so fn is not called for an
    // owner that is gone.
    QObject::connect(timer, &QTimer::timeout, context, exception_hooks::guarded(std::move(fn)));
}

template <typename F>
void after(std::chrono::milliseconds delay, QObject* context, F fn) {
    QTimer::singleShot(delay, context, exception_hooks::guarded(std::move(fn)));
}

}  // namespace

void startup_check(const Host& host) {
    const int generation = current_generation(host);
    const QPointer<EngineTab> page = engine_page(host);
    if (!page) return;
    // The page is a widget, so its address is read here and the worker gets only a copy of the
    // string.
    const std::string url = page->get_comfyui_url();
    tasks::run_in_thread(
        [url] { return comfy_api::check_server(url, 5.0); },
        [host, generation, page, url](bool up) {
            // A server that does not answer changes nothing here; recording that the engine is
            // down is left to poll_status.
            if (!up || !generation_is_current(host, generation) || !page) return;
            save_state(host, [&](service::ServiceState& s) {
                s.comfyui_ready = true;
                s.comfyui_url = page ? page->get_comfyui_url() : url;
            });
            // The server answers although this check did not start it. For a managed engine the
            // launcher takes it over, and poll_status lets it go again when it stops answering.
            if (page->source() == comfyui_paths::SOURCE_MANAGED && host.launcher) host.launcher->adopt_running_server();
            page->on_ready();
            tell_engine_running(host, true);
        },
        {}, host.owner);
}

void poll_status(const Host& host) {
    const int generation = current_generation(host);
    const QPointer<EngineTab> page = engine_page(host);
    if (!page) return;
    const bool external = page->source() == comfyui_paths::SOURCE_LOCAL;
    // A local engine is polled whatever the launcher says; any other source is polled only while
    // the launcher reports it running.
    if (!external && !(host.launcher && host.launcher->is_running())) return;
    const std::string url = page->get_comfyui_url();
    tasks::run_in_thread(
        [url] { return comfy_api::check_server(url, 5.0); },
        [host, generation, page](bool up) {
            if (!generation_is_current(host, generation) || !page) return;
            // Unlike startup_check, this records both outcomes, and it leaves the saved address
            // alone.
            save_state(host, [&](service::ServiceState& s) { s.comfyui_ready = up; });
            tell_engine_running(host, up);
            // A server that was only adopted has no process to report its end: the poll does.
            if (!up && host.launcher && host.launcher->release_adopted_server()) page->on_stopped();
        },
        {}, host.owner);
}

void check_notifications(const Host& host) {
    const auto credentials = account_credentials(host);
    // With no credentials or no hook the check ends silently; the repeating timer tries again at
    // its next tick.
    if (!credentials || !host.notifications.check_and_show_notifications) return;
    auto check = host.notifications.check_and_show_notifications;
    tasks::run_in_thread([check, credentials] { (void)check(credentials->first, credentials->second); }, {}, {},
                         host.owner);
}

// Registers the device once with an empty push token, so registration does not depend on push.
// Where native push is on, a second registration follows later with the token.
void register_device(const Host& host) {
    const int generation = current_generation(host);
    const auto credentials = account_credentials(host);
    if (!credentials || !host.notifications.register_device) return;
    const auto& service = host.notifications;
    const bool mac = support::current_platform() == support::Platform::MacOS;
    // The conditions are tested from left to right, so the enabled hook is called only on macOS
    // and only when both push hooks are set.
    const bool native_push = mac && service.apns_native_registration_enabled && service.register_for_apns &&
                             service.apns_native_registration_enabled();
    // The token is not read straight after this request but after push_token_retry, in the delayed
    // step below.
    if (native_push) service.register_for_apns();
    auto registration = service.register_device;
    // The device id may run a system tool for up to seconds: it is worked out on the worker.
    tasks::run_in_thread(
        [registration, credentials] {
            (void)registration(credentials->first, credentials->second, account::generate_machine_id(), std::string());
        },
        {}, {}, host.owner);
    // The delayed step also needs an owner, as the context object of its timer.
    if (!native_push || !service.get_apns_token || !host.owner) return;
    // The lambda keeps its own copy of host and reads the token through it, because service refers
    // to the caller's host, which may be gone when the timer fires.
    after(host.timings.push_token_retry, host.owner, [host, generation, registration, credentials] {
        if (!generation_is_current(host, generation)) return;
        const std::string token = host.notifications.get_apns_token();
        // There is no further attempt: without a token by now, the first registration stands.
        if (token.empty()) return;
        tasks::run_in_thread(
            [registration, credentials, token] {
                (void)registration(credentials->first, credentials->second, account::generate_machine_id(), token);
            },
            {}, {}, host.owner);
    });
}

void ensure_runtime_ffmpeg(const Host& host) {
    // Shared by all hosts that bring no flag of their own, so for them the check runs once per
    // process.
    static bool fallback_mark = false;
    bool& started = host.ffmpeg_started ? *host.ffmpeg_started : fallback_mark;
    if (started) return;
    // Set before the work begins, so a second call returns at once even while the first is
    // running. It is not reset on failure.
    started = true;
    append_quietly(host.append_install_log, QStringLiteral("[RUN] Checking ffmpeg runtime..."));
    auto ensure = host.ensure_ffmpeg;
    tasks::run_in_thread(
        [ensure]() -> QVariant {
            const auto [ok, message] = ensure ? ensure() : updater::ensure_orvenmark_ffmpeg(false);
            // The worker returns one QVariant, so the pair travels as a two-item list: success
            // first, message second. A result of true and "ready" is logged as "[OK] ffmpeg
            // runtime: ready".
            return QVariantList{ok, QString::fromStdString(message)};
        },
        [host](const QVariant& value) {
            const QVariantList pair = value.toList();
            // A value of any other shape counts as a failure with a fixed message, and the items
            // are not read.
            const bool well_formed = pair.size() == 2;
            const bool ok = well_formed && pair[0].toBool();
            const QString message = well_formed ? pair[1].toString() : QStringLiteral("Unknown ffmpeg setup result");
            const QString line = (ok ? QStringLiteral("[OK] ffmpeg runtime: ") : QStringLiteral("[WARN] ffmpeg runtime: ")) + message;
            append_quietly(host.append_install_log, line);
            append_quietly(host.append_update_output, line);
            if (!ok && host.show_status_message) {
                host.show_status_message(QStringLiteral("ffmpeg runtime missing: open Setup and run Houdini reinstall."),
                                         12000);
            }
        },
        [host](const QString& error) {
            // Reached when the check itself fails instead of returning a result: both logs get the
            // line, but no status message is shown.
            const QString line = QStringLiteral("[WARN] ffmpeg runtime check failed: ") + error;
            append_quietly(host.append_install_log, line);
            append_quietly(host.append_update_output, line);
        },
        host.owner);
}

Timers start_main_view_checks(const Host& host) {
    Timers timers;
    QObject* owner = host.owner;
    // The timers need an owner as parent and context, so without one nothing is started.
    if (!owner) return timers;
    const Timings& t = host.timings;

    // The owner is the parent and deletes the timer; the returned Timers only point to it.
    timers.poll_timer = new QTimer(owner);
    timers.poll_timer->setInterval(t.poll);
    on_timer(timers.poll_timer, owner, [host] { poll_status(host); });
    timers.poll_timer->start();

    // A repeating timer first fires after a full interval, so the first engine check has its own
    // single shot.
    after(t.startup_check, owner, [host] { startup_check(host); });

    timers.notif_timer = new QTimer(owner);
    timers.notif_timer->setInterval(t.notification_poll);
    on_timer(timers.notif_timer, owner, [host] { check_notifications(host); });
    timers.notif_timer->start();

    // Gives the first notification check its own delay instead of a wait for a whole notif_timer
    // interval.
    after(t.first_notification, owner, [host] { check_notifications(host); });
    after(t.device_registration, owner, [host] { register_device(host); });
    after(t.ffmpeg_check, owner, [host] { ensure_runtime_ffmpeg(host); });
    return timers;
}

}  // namespace orvenmark::gui::engine_checks
