#include "gui/shell/main_window.h"

#include "manager/service/local_api.h"
#include "manager/service/manifest_sync.h"
#include "manager/service/sidecars.h"
#include "manager/updates/updater.h"

namespace orvenmark::gui {

MainWindowServices MainWindowServices::defaults() {
    MainWindowServices s;
    s.refresh_plugin_release_states = [] { updater::refresh_plugin_release_states_for_ui(); };
    s.sync_state_workflows = [](service::ServiceState& state) { return service::sync_state_workflows_from_manifest(state); };
    s.start_manager_api_server = [] { return service::start_manager_api_server(); };
    s.stop_manager_api_server = [] { service::stop_manager_api_server(); };
    s.start_ps_sidecar = [] { return service::start_ps_sidecar(); };
    s.stop_ps_sidecar = [] { service::stop_ps_sidecar(); };
    s.start_ae_sidecar = [] { return service::start_ae_sidecar(); };
    s.stop_ae_sidecar = [] { service::stop_ae_sidecar(); };
    return s;
}

}  // namespace orvenmark::gui
