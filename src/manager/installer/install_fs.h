#pragma once
// File-system steps every plugin installer shares: the copy rule, the staged replacement of an
// installed folder, whole-file rewrites of start-up scripts, moving entries aside without
// overwriting, and the error and path tests the installers decide with.
//
// Functions here throw std::filesystem::filesystem_error (or std::system_error) on failure unless
// said otherwise; installers turn that into their failure message.
#include "support/atomic_file.h"
#include "support/paths.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvenmark::installer {

// Suffixes of the siblings a staged replacement uses beside the installed folder.
inline constexpr const char* STAGING_SUFFIX = ".orvenmark-new";
inline constexpr const char* RETIRED_SUFFIX = ".orvenmark-old";

// The copy rule: src copied recursively into dst (created), leaving out at every depth entries named
// __pycache__ or .DS_Store and files ending in .pyc. Files keep their modification times and
// permission bits (folders are always owner-writable); links are copied as links; sockets and pipes
// are skipped.
void copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst);
bool excluded_by_copy_rule(const std::string& name, bool is_dir);

// Replaces the folder dest whole. build() fills a fresh sibling "<name>.orvenmark-new" (it receives
// that path, which does not exist yet); then dest moves to "<name>.orvenmark-old", the new folder
// takes its place and the old one is removed. When build or a move fails, the sibling is removed and
// the old folder is put back, so dest is either the old install or the new one. Leftover siblings
// of an interrupted run are cleared first (an old folder whose place is empty is put back).
// `sources` are the trees build() reads from: a dest that is, holds or lies in one of them is refused
// (errc::invalid_argument) before anything is touched. Parent folders are created.
void replace_folder_staged(const std::filesystem::path& dest,
                           const std::vector<std::filesystem::path>& sources,
                           const std::function<void(const std::filesystem::path& staging)>& build);

// Installs one payload folder at dest as a whole (replace_folder_staged), with the shared library
// <source>/core (when the source has one) at <dest>/<core_at> and, when asked, <source>/workflows at
// <dest>/workflows. before_swap sees the finished staging folder just before it takes dest's place.
void install_payload(const std::filesystem::path& dest, const std::filesystem::path& payload,
                     const std::filesystem::path& bridge_dir,
                     const std::optional<std::filesystem::path>& core_at, bool with_workflows = false,
                     const std::function<void(const std::filesystem::path& staging)>& before_swap = {});

// Removes an entry without following links (a link goes, never its target). Throws on failure.
void remove_entry(const std::filesystem::path& path);

// Kind tests that follow links and never throw: an error counts as "no".
bool is_folder(const std::filesystem::path& path) noexcept;
bool is_regular(const std::filesystem::path& path) noexcept;
// Seconds since the epoch (names of backups and of entries moved aside).
std::int64_t epoch_seconds();

using support::read_file_bytes;

// Rewrites a file whole: the new bytes go to a temporary file beside the file the path finally
// names (a link stays a link and its target changes) and replace it; the permission bits are kept
// (0644 for a new file).
void replace_file_contents(const std::filesystem::path& path, std::string_view bytes);

// Copies one file over dst (through a temporary sibling), keeping its time and permission bits.
void copy_file_replace(const std::filesystem::path& src, const std::filesystem::path& dst);

// "<folder>/<name>", else "<stem>_<n><suffix>" for n = 1, 2, ...: the first name not taken (a
// dangling link counts as taken).
std::filesystem::path free_name_in(const std::filesystem::path& folder, const std::string& name);
// Renames from to to (the entry itself: a link moves as a link); never replaces an existing entry
// (errc::file_exists).
void move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Permission refusals: EACCES and EPERM, and on Windows error 5.
bool is_permission_error(const std::error_code& ec);
// The same test for a caught exception (system and file-system errors; anything else is false).
bool is_permission_error(const std::exception& error);

// Windows only: the lower-cased path text contains "program files".
bool is_windows_program_files_path(const std::string& path, support::Platform platform);
// True when path, links resolved, lies inside (or is) the resolved parent; errors give false.
bool is_within_path(const std::filesystem::path& path, const std::filesystem::path& parent);
// True when the file's lower-cased bytes contain one of the markers (lower-cased); unreadable: false.
bool text_file_contains(const std::filesystem::path& path, const std::vector<std::string>& markers);

}  // namespace orvenmark::installer
