/*
 * Keeps the stored engine status in step with the real server. start_engine_monitor sets up a
 * repeating poll and one early startup check; both ask the server on a worker and apply the answer
 * in a callback. Each notes the UI generation and the page beforehand, and drops the answer if
 * either has gone by the time it arrives.
 */
#include "gui/engine/engine_checks.h"

#include "gui/engine/engine_tab.h"
#include "manager/app/exception_hooks.h"
#include "manager/app/tasks.h"
#include "manager/engine/comfy_api.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/service/state.h"
#include "support/log.h"

#include <QTimer>

namespace orvenmark::gui::engine_checks {

namespace {

// A check started at generation 3 is ignored once the counter reads 4. Without a counter, each
// answer counts as current.
bool generation_is_current(const Host& host, int generation) {
    return !host.ui_generation || host.ui_generation() == generation;
}

int current_generation(const Host& host) {
    return host.ui_generation ? host.ui_generation() : 0;
}

QPointer<EngineTab> engine_page(const Host& host) {
    return QPointer<EngineTab>(host.engine_tab ? host.engine_tab() : nullptr);
}

// Changes the shared state in place and then hands all of it to the writer; without a state, the
// change is not run.
void save_state(const Host& host, const std::function<void(service::ServiceState&)>& change) {
    if (!host.state) return;
    change(*host.state);
    service::state_writer().save(*host.state);
}

// A throwing hook is only logged, so the steps that follow in the caller, such as releasing an
// adopted server, still run.
void tell_engine_running(const Host& host, bool running) {
    if (!host.engine_running) return;
    try {
        host.engine_running(running);
    } catch (const std::exception& e) {
        qCWarning(lcGui) << "Engine status hook failed:" << e.what();
    }
}

template <typename F>
void on_timer(QTimer* timer, QObject* context, F fn) {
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
    const std::string url = page->get_comfyui_url();
    tasks::run_in_thread([url] { return comfy_api::check_server(url, 5.0); },
                         [host, generation, page, url](bool up) {
                             // A server that is down changes nothing here; recording that is left
                             // to the poll.
                             if (!up || !generation_is_current(host, generation) || !page) return;
                             save_state(host, [&](service::ServiceState& s) {
                                 s.comfyui_ready = true;
                                 s.comfyui_url = page ? page->get_comfyui_url() : url;
                             });
                             if (page->source() == comfyui_paths::SOURCE_MANAGED && host.launcher)
                                 host.launcher->adopt_running_server();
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
    // A local source is always asked, as the launcher may know nothing of it. Other sources are
    // asked only while the launcher reports a running server.
    if (!external && !(host.launcher && host.launcher->is_running())) return;
    const std::string url = page->get_comfyui_url();
    tasks::run_in_thread([url] { return comfy_api::check_server(url, 5.0); },
                         [host, generation, page](bool up) {
                             if (!generation_is_current(host, generation) || !page) return;
                             // Written for both outcomes, so a lost server clears the ready flag.
                             save_state(host, [&](service::ServiceState& s) { s.comfyui_ready = up; });
                             tell_engine_running(host, up);
                             // A server that was only adopted has no process to report its end: the poll
                             // does.
                             if (!up && host.launcher && host.launcher->release_adopted_server())
                                 page->on_stopped();
                         },
                         {}, host.owner);
}

QPointer<QTimer> start_engine_monitor(const Host& host) {
    QObject* owner = host.owner;
    if (!owner) return {};
    // The owner deletes the timer, and the returned pointer then turns null by itself.
    QPointer<QTimer> timer = new QTimer(owner);
    timer->setInterval(host.timings.poll);
    on_timer(timer, owner, [host] { poll_status(host); });
    timer->start();
    // The first poll comes only after a full interval, so this separate single shot can find a
    // running server earlier or later, by its own delay.
    after(host.timings.startup_check, owner, [host] { startup_check(host); });
    return timer;
}

}  // namespace orvenmark::gui::engine_checks
