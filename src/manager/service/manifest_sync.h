#pragma once
// Brings the state's workflow list in line with the active workflows manifest at start-up: the
// hosted and product-local workflows it lists replace the earlier manifest-derived entries, and
// the user's own workflows stay behind them.
#include "manager/service/state.h"

#include <filesystem>
#include <vector>

namespace orvenmark::service {

// Replaces state.workflows in memory (never saves) and answers true when the list changed; false,
// with the list untouched, when no manifest reads or it lists no usable workflow.
bool sync_state_workflows_from_manifest(ServiceState& state);

}  // namespace orvenmark::service
