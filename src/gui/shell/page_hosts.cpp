/*
 * Fills the callback tables through which the pages act on the main window. A table starts empty
 * or from defaults(), and single members are then set. Callbacks that need the launcher, the
 * sidebar or another page look it up when called and test it for null, so they can be handed out
 * before that part exists. The state pointers are plain and have no such guard.
 */
#include "gui/shell/page_hosts.h"

#include "gui/shell/icon_sidebar.h"
#include "gui/shell/main_window.h"
#include "gui/shell/tray.h"
#include "gui/widgets/web_link.h"
#include "gui/workflows/local_workflow_card.h"
#include "manager/app/tasks.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/updates/plugin_releases.h"
#include "support/log.h"
#include "support/text.h"

#include <QPointer>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace orvenmark::gui {

namespace fs = std::filesystem;

EngineTabHost engine_tab_host(DaroveZoverid* window) {
    EngineTabHost host;
    if (!window) return host;
    host.state = &window->state();
    // Read once, here, unlike the lookups in the callbacks: a launcher the window takes on later
    // does not reach this host.
    host.launcher = window->launcher();
    const QPointer<DaroveZoverid> guarded(window);
    host.engine_running = [guarded](bool running) {
        if (!guarded) return;
        if (OrvenmarkTray* tray = guarded->tray()) tray->update_comfy_status(running);
        if (IconSidebar* sidebar = guarded->sidebar()) sidebar->set_engine_running(running);
    };
    // The refresh waits on the update service for up to five seconds; the page reads nothing of the
    // release states, so it runs beside the build instead of freezing it.
    host.refresh_release_states = [] {
        tasks::run_in_thread([] {
            try {
                updater::refresh_plugin_release_states_for_ui();
            } catch (const std::exception& e) {
                qCWarning(lcGui, "Release-state refresh failed: %s", e.what());
            }
        });
    };
    return host;
}

SetupTabHost setup_tab_host(DaroveZoverid* window) {
    SetupTabHost host = SetupTabHost::defaults();
    const QPointer<DaroveZoverid> guarded(window);
    host.engine_running_from = [guarded](const fs::path& folder) {
        if (!guarded || !guarded->launcher()) return false;
        const auto* launcher = guarded->launcher();
        if (!launcher->is_running()) return false;
        std::error_code ec;
        // equivalent() compares the folders themselves, so a link to the engine's folder matches
        // too. When a path cannot be resolved it returns false instead of throwing, and the plain
        // comparison still accepts two equal paths.
        return fs::equivalent(launcher->comfyui_path(), folder, ec) || launcher->comfyui_path() == folder;
    };
    return host;
}

WorkflowsTabHost workflows_tab_host(DaroveZoverid* main_window) {
    WorkflowsTabHost host;
    // Used without a test, so main_window must not be null; the tests in the callbacks are for a
    // window destroyed later.
    host.state = &main_window->state();
    QPointer<DaroveZoverid> window(main_window);
    host.engine_url = [window]() -> std::string {
        if (!window) return comfyui_paths::get_local_comfyui_url();
        // Stays unset, rather than empty, when there is no Engine page.
        std::optional<std::string> page_url;
        if (EngineTab* engine = window->engine_tab()) page_url = engine->get_comfyui_url();
        return comfyui_paths::get_local_comfyui_url(page_url, window->state().comfyui_url);
    };
    // Has a fixed order: a non-empty address in the state wins, then the Engine page's, then the
    // one found without either.
    host.node_check_url = [window]() -> std::string {
        if (!window) return comfyui_paths::get_local_comfyui_url();
        if (!window->state().comfyui_url.empty()) return window->state().comfyui_url;
        if (EngineTab* engine = window->engine_tab()) return engine->get_comfyui_url();
        return comfyui_paths::get_local_comfyui_url();
    };
    host.refresh_model_catalog = [] { (void)model_catalog::refresh_model_catalog_if_due(); };
    // Copied into the callback to answer while there is no Engine page. Once there is one, its
    // source decides, trimmed and lower-cased, so " Orvenmark " counts as managed.
    const LocalEngineView configured = default_local_engine_view();
    host.local_engine.managed_active = [window, configured] {
        if (window && window->engine_tab())
            return text::lower(text::trim(window->engine_tab()->source())) == "orvenmark";
        return configured.managed_active();
    };
    // Copies the function, so engine_url has to be assigned before this.
    host.local_engine.url = host.engine_url;
    // Refuses with a message and no address unless the Engine page exists and its source is the
    // managed engine. Otherwise the address is read after start_comfy() and loses its trailing
    // slashes. The true in the answer means that start_comfy() was called, not that the engine
    // already responds.
    host.local_engine.restart = [window]() -> local_workflow_setup::RestartAnswer {
        if (!window) return {false, "Manager context not found.", {}};
        EngineTab* engine = window->engine_tab();
        if (!engine) return {false, "Engine controls unavailable.", {}};
        if (text::lower(text::trim(engine->source())) != "orvenmark")
            return {false, "Active engine source is Local ComfyUI (external).", {}};
        engine->start_comfy();
        std::string url = text::trim(engine->get_comfyui_url());
        while (!url.empty() && url.back() == '/') url.pop_back();
        return {true, {}, url};
    };
    return host;
}

UpdateTabServices update_tab_services(DaroveZoverid* main_window) {
    UpdateTabServices services = UpdateTabServices::defaults();
    QPointer<DaroveZoverid> window(main_window);
    services.reload_workflows = [window] {
        if (window && window->workflows_tab()) window->workflows_tab()->load_workflows();
    };
    return services;
}

CloudTabHost cloud_tab_host(DaroveZoverid* main_window) {
    CloudTabHost host = CloudTabHost::defaults();
    QPointer<DaroveZoverid> window(main_window);
    host.set_balance_label = [window](const QString& text) {
        if (window && window->sidebar()) window->sidebar()->set_balance_label(text);
    };
    return host;
}

AccountTabHost account_tab_host(DaroveZoverid* window) {
    AccountTabHost host;
    QPointer<DaroveZoverid> mw(window);
    // A null window is allowed here: state is left as the host has it and the window callbacks do
    // nothing.
    if (window) host.state = &window->state();
    host.sync_account_state = [mw] {
        if (mw) mw->sync_account_state();
    };
    host.reload_workflows = [mw] {
        if (mw && mw->workflows_tab()) mw->workflows_tab()->load_workflows();
    };
    host.show_setup_wizard = [mw] {
        if (mw) mw->show_setup_wizard();
    };
    host.show_sign_in_screen = [mw] {
        if (mw) mw->show_sign_in_screen();
    };
    host.open_url = [](const QString& url) { return open_web_url(url); };
    return host;
}

std::function<void()> spotlight_sidebar_alignment(DaroveZoverid* main_window) {
    QPointer<DaroveZoverid> window(main_window);
    return [window] {
        if (window) window->queue_sidebar_spotlight_alignment();
    };
}

}  // namespace orvenmark::gui
