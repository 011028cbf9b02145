/*
 * Sweeps the data and configuration folders with one shared test, process_alive on the pid passed
 * for a file, and adds up the removals of both.
 */
#include "manager/app/stale_files.h"

#include "manager/app/config.h"
#include "manager/app/instance_lock.h"
#include "support/atomic_file.h"

namespace orvenmark::stale_files {

std::size_t remove_stale_temporary_files() {
    std::size_t removed = 0;
    for (const auto& folder : {config::get_orvenmark_data_dir(), config::get_config_dir()}) {
        removed += support::remove_stale_temp_files(
            folder, [](long long pid) { return instance_lock::process_alive(pid); });
    }
    return removed;
}

}  // namespace orvenmark::stale_files
