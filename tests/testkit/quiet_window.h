#pragma once
// Main window services that start nothing outside the process; tests replace single members.
#include "gui/shell/main_window.h"

namespace orvenmark::testkit {

inline gui::MainWindowServices quiet_services() {
    gui::MainWindowServices s;
    s.refresh_plugin_release_states = [] {};
    s.sync_state_workflows = [](service::ServiceState&) { return false; };
    s.start_manager_api_server = [] { return true; };
    s.stop_manager_api_server = [] {};
    s.start_ps_sidecar = [] { return false; };
    s.stop_ps_sidecar = [] {};
    s.start_ae_sidecar = [] { return false; };
    s.stop_ae_sidecar = [] {};
    return s;
}

}  // namespace orvenmark::testkit
