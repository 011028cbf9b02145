#include "gui/shell/main_window.h"

#include "manager/service/local_api.h"
#include "manager/service/manifest_sync.h"
#include "manager/updates/plugin_releases.h"

namespace orvenmark::gui {

MainWindowServices MainWindowServices::defaults() {
    MainWindowServices s;
    s.refresh_plugin_release_states = [] { updater::refresh_plugin_release_states_for_ui(); };
    s.sync_state_workflows = [](service::ServiceState& state) { return service::sync_state_workflows_from_manifest(state); };
    s.start_manager_api_server = [] { return service::start_manager_api_server(); };
    s.stop_manager_api_server = [] { service::stop_manager_api_server(); };
    // The sidecar servers are not part of this build yet: they report that nothing was started.
    s.start_ps_sidecar = [] { return false; };
    s.stop_ps_sidecar = [] {};
    s.start_ae_sidecar = [] { return false; };
    s.stop_ae_sidecar = [] {};
    return s;
}

}  // namespace orvenmark::gui
