#pragma once
// state.json as the plugins will read it: the pages save through the background writer, so a test
// first waits until everything handed to it is on disk.
#include "manager/service/state.h"

namespace orvenmark::testkit {

inline service::ServiceState written_state() {
    service::state_writer().flush();
    return service::ServiceState::load();
}

inline support::Json written_state_json() {
    service::state_writer().flush();
    return support::read_json_file(service::STATE_FILE(), support::JsonTop::Object).value_or(support::Json());
}

}  // namespace orvenmark::testkit
