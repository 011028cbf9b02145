#pragma once
// Archive extraction that never writes outside its staging folder (libarchive plus our own entry
// checks: its secure flags alone still create links that point outside).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace orvenmark::support {

// What one archive may put on disk. Counted while writing: a header's size is only a first,
// early test, since a member may carry more data than its header says.
struct ExtractLimits {
    std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();    // file data, all members
    std::uint64_t max_entries = std::numeric_limits<std::uint64_t>::max();  // members of any kind
};

enum class ExtractFailure {
    None,
    Refused,         // an unsafe entry (refused_entry names it)
    Damaged,         // the archive cannot be read whole (a bad checksum, a truncated member)
    Write,           // the disk refused a write (full, quota, I/O error)
    TooManyBytes,    // past ExtractLimits::max_bytes
    TooManyEntries,  // past ExtractLimits::max_entries
    Other,
};

struct ExtractResult {
    bool ok = false;
    ExtractFailure failure = ExtractFailure::None;
    std::string error;                   // the first refused entry or I/O failure
    std::string refused_entry;           // the refused entry's name as stored; empty for other failures
    std::vector<std::string> top_level;  // names directly under the staging folder, sorted
};

// Extracts a zip or tar(.gz/.bz2/.xz) archive into staging_dir, which must not exist yet (its
// parent must). Refuses absolute names, drive letters, ".." steps, device files, and symbolic or
// hard links whose target lies outside staging_dir. Every warning of the reader or of the disk
// writer (libarchive reports a full disk and a bad checksum as mere warnings) is a failure, and so
// is going past limits. On any refusal or failure staging_dir is removed and ok is false.
ExtractResult extract_archive_safe(const std::filesystem::path& archive,
                                   const std::filesystem::path& staging_dir,
                                   const ExtractLimits& limits = {});

// Reads one file out of an archive without unpacking the rest: the first regular-file member (in
// archive order) whose last name component satisfies `match` is streamed to destination, which is
// created or truncated, owner-only. Links, folders and other entries are skipped, never followed.
// Zip reads only zip; Tar reads tar with gzip, bzip2 or xz compression. Memory stays at one block
// whatever the member's size. On a read or write failure the destination is removed.
enum class ArchiveKind { Zip, Tar };
struct MemberReadResult {
    bool found = false;  // a member matched and was written whole
    std::string member;  // its name as stored
    std::string error;   // set when the archive or the destination failed (found is then false)
};
MemberReadResult read_first_regular_member(
    const std::filesystem::path& archive, ArchiveKind kind,
    const std::function<bool(const std::string& last_component)>& match,
    const std::filesystem::path& destination);

// True when an entry name (as stored in an archive) is a safe relative path.
bool is_safe_archive_entry_name(const std::string& name);

}  // namespace orvenmark::support
