#pragma once
// Start-up repair of what a killed Manager left halfway through an update: an old plugin cache or
// workflow-pack entry stranded in a staging folder is put back where it belongs, and the staging,
// extract and download folders of ended processes are removed.
#include <cstddef>
#include <functional>

namespace orvenmark::updater {

// Prefixes of the download folders in the system's temporary folder, "<prefix><pid>-XXXXXX". The
// Manager's own Windows update folder is not among them: the update process runs from it after the
// Manager has quit.
inline constexpr const char* kSweptTempPrefixes[] = {"om_plugin_", "om_workflows_", "bridge_mac_stage_"};

// Runs once at start, after the instance lock is held and before any worker starts. alive(pid)
// tells a live process; at start this process's own pid counts as ended, since nothing of this
// run exists yet (a killed Manager may have had the same pid). Answers how many folders went.
std::size_t repair_interrupted_updates(const std::function<bool(long long)>& alive);
std::size_t repair_interrupted_updates();

}  // namespace orvenmark::updater
