/*
 * Repairs interrupted swaps in the plugin cache and the workflow pack, then deletes leftover
 * temporary folders of dead processes, adding up the three counts for the log and the caller.
 */
#include "manager/updates/interrupted_updates.h"

#include "manager/app/config.h"
#include "manager/app/instance_lock.h"
#include "manager/installer/plugin_cache.h"
#include "manager/updates/workflow_pack.h"
#include "support/log.h"
#include "support/temp_folder.h"

#include <string>
#include <string_view>
#include <vector>

namespace orvenmark::updater {

std::size_t repair_interrupted_updates(const std::function<bool(long long)>& alive) {
    std::size_t removed =
        installer::repair_plugin_cache_swaps(config::get_orvenmark_data_dir() / "plugins", alive);
    removed += repair_workflow_pack_swaps(alive);
    // "om_plugin_<dcc id>_<pid>-XXXXXX": the pid follows the last underscore.
    const auto ours = [](std::string_view name) {
        // Only names starting with one of our prefixes qualify, which keeps other programs'
        // folders in the shared temporary folder out of the sweep.
        for (const char* prefix : kSweptTempPrefixes)
            if (name.starts_with(prefix)) return true;
        return false;
    };
    removed +=
        support::remove_folders(support::dead_pid_folders(support::temp_base_dir(), {"_"}, ours, alive));
    if (removed > 0) qCInfo(lcUpdater, "Removed %zu folder(s) left by interrupted updates", removed);
    return removed;
}

std::size_t repair_interrupted_updates() {
    // The own pid is tested before process_alive, which would call this running process alive.
    const long long own = instance_lock::current_pid();
    return repair_interrupted_updates(
        [own](long long pid) { return pid != own && instance_lock::process_alive(pid); });
}

}  // namespace orvenmark::updater
