/*
 * Builds the table of callables through which the window reaches the services and the updater.
 * Each lambda only forwards to a real function, so building the table starts nothing; the work
 * happens when the window invokes a member. The before_main_view and adjust hooks stay empty here,
 * and the countdown interval keeps its default of 1000 ms.
 */
#include "gui/shell/main_window.h"

#include "manager/service/local_api.h"
#include "manager/service/manifest_sync.h"
#include "manager/service/sidecars.h"
#include "manager/updates/plugin_releases.h"
#include "manager/updates/self_update.h"
#include "manager/updates/workflow_pack.h"

#include <QCoreApplication>

namespace orvenmark::gui {

MainWindowServices MainWindowServices::defaults() {
    MainWindowServices s;
    s.refresh_plugin_release_states = [] { updater::refresh_plugin_release_states_for_ui(); };
    s.sync_state_workflows = [](service::ServiceState& state) {
        return service::sync_state_workflows_from_manifest(state);
    };
    s.start_manager_api_server = [] { return service::start_manager_api_server(); };
    s.stop_manager_api_server = [] { service::stop_manager_api_server(); };
    s.start_ps_sidecar = [] { return service::start_ps_sidecar(); };
    s.stop_ps_sidecar = [] { service::stop_ps_sidecar(); };
    s.start_ae_sidecar = [] { return service::start_ae_sidecar(); };
    s.stop_ae_sidecar = [] { service::stop_ae_sidecar(); };
    s.check_for_app_update = [] { return updater::check_for_update(std::string(updater::VERSION)); };
    s.apply_app_update = [](const std::string& url, const std::string& sha256,
                            const updater::DownloadProgress& progress) {
        updater::download_and_apply_update(url, sha256, progress);
    };
    s.quit_after_update = [] { QCoreApplication::quit(); };
    // Check and download run in one call, which blocks until both are done. The version returned
    // is the one the check reported, and nothing comes back when no newer pack is available.
    s.auto_update_workflows = []() -> std::optional<std::string> {
        const auto check = updater::check_workflow_updates();
        if (!check.available) return std::nullopt;
        updater::download_workflow_update();
        return check.remote_version;
    };
    return s;
}

}  // namespace orvenmark::gui
