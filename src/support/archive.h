#pragma once
// Archive extraction that never writes outside its staging folder (libarchive plus our own entry
// checks: its secure flags alone still create links that point outside).
#include <filesystem>
#include <string>
#include <vector>

namespace orvenmark::support {

struct ExtractResult {
    bool ok = false;
    std::string error;                    // the first refused entry or I/O failure
    std::string refused_entry;            // the refused entry's name as stored; empty for other failures
    std::vector<std::string> top_level;   // names directly under the staging folder, sorted
};

// Extracts a zip or tar(.gz/.bz2/.xz) archive into staging_dir, which must not exist yet (its
// parent must). Refuses absolute names, drive letters, ".." steps, device files, and symbolic or
// hard links whose target lies outside staging_dir; on any refusal or failure staging_dir is
// removed and ok is false.
ExtractResult extract_archive_safe(const std::filesystem::path& archive, const std::filesystem::path& staging_dir);

// True when an entry name (as stored in an archive) is a safe relative path.
bool is_safe_archive_entry_name(const std::string& name);

}  // namespace orvenmark::support
