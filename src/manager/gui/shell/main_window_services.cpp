#include "manager/gui/shell/main_window.h"

#include "manager/updater.h"
#include "support/log.h"

namespace orvenmark::gui {

MainWindowServices MainWindowServices::defaults() {
    MainWindowServices s;
    s.refresh_plugin_release_states = [] { updater::refresh_plugin_release_states_for_ui(); };
    // The local plugin API and the sidecars are not part of this build yet: they report that
    // nothing was started.
    s.sync_state_workflows = [](service::ServiceState&) { return false; };
    s.start_manager_api_server = [] {
        qCWarning(lcService, "The local plugin API is not available in this build");
        return false;
    };
    s.stop_manager_api_server = [] {};
    s.start_ps_sidecar = [] { return false; };
    s.stop_ps_sidecar = [] {};
    s.start_ae_sidecar = [] { return false; };
    s.stop_ae_sidecar = [] {};
    return s;
}

}  // namespace orvenmark::gui
