#pragma once
// Whole-file replacement: readers in this or another process see either the old file or the new
// one, never a part, and a failed write leaves the old file byte-identical.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvenmark::support {

// The whole of a file; nothing when it cannot be read (missing, unreadable, or a folder, which
// opens fine and fails on its first read). Reads in large blocks: a character iterator over
// hundreds of kilobytes costs tens of milliseconds in a debug build.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// Writes data to a temporary file created 0600 beside target (a unique name per call, so two
// writers never rename each other's half-written file), flushes it to disk and renames it over
// target. Throws std::system_error on any failure; the temporary file is removed then.
void write_file_atomic(const std::filesystem::path& target, std::string_view data);

// The writer's pid in the name of a temporary file of write_file_atomic
// (".<name>.<pid>-<n>-<16 hex digits>.tmp"); nothing for any other name.
std::optional<long long> temp_file_pid(std::string_view file_name);

// A write cut short by a kill leaves its temporary file behind, holding a whole document. Removes
// those of write_file_atomic directly in folder whose writer is not alive (by alive(pid)); a live
// writer's file may still be renamed into place and stays. Answers how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder,
                                    const std::function<bool(long long)>& alive);

// Renames a document that exists but cannot be read to "<name>.unreadable-<UTC time>" beside it
// (owner-only, a counter added when that name is taken) and returns the new path, so that writing
// a fresh document never destroys the user's data. Throws std::system_error when it cannot.
std::filesystem::path move_aside_unreadable(const std::filesystem::path& document);

}  // namespace orvenmark::support
