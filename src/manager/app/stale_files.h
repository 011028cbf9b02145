#pragma once
// Start-up housekeeping of what an earlier, killed Manager left in our folders.
#include <cstddef>

namespace orvenmark::stale_files {

// Removes the temporary files of whole-document writes (state.json, config.json, ...) in the data
// and configuration folders whose writing process has ended. Answers how many were removed.
std::size_t remove_stale_temporary_files();

}  // namespace orvenmark::stale_files
