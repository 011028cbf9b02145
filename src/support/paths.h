#pragma once
// Path rules that depend on the platform are pure functions taking the platform as a value, so
// the Windows and macOS forms are tested on every machine.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orvenmark::support {

enum class Platform { Linux, MacOS, Windows };

Platform current_platform();
const char* platform_system_name(Platform p);  // "Linux", "Darwin", "Windows"

// The user's home folder: $HOME (USERPROFILE on Windows), else the passwd entry.
std::filesystem::path home_dir();

// A leading "~" (alone or before a separator) becomes home.
std::string expand_user(std::string_view text, const std::string& home, Platform p);

// $NAME and ${NAME}, and on Windows also %NAME%, become the variable's value; references to unset
// variables stay as written.
std::string expand_vars(std::string_view text, Platform p);

// Windows path normalisation as Python's ntpath.normpath: "/" becomes "\", repeated separators
// and "." steps fold, ".." removes the step before it; a drive or UNC prefix is kept.
std::string normalize_windows_path(std::string_view text);

// expand_user, then expand_vars, then on Windows normalize_windows_path (non-empty texts only).
std::string expand_path(std::string_view text, Platform p = current_platform());

// Joins an outside-supplied relative path under root. Returns nothing for an empty, absolute or
// drive-qualified path, a ".." step, a NUL, or (when the path exists) a link that resolves outside root.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view relative);

// True when name is one plain file name: not empty, not "." or "..", no separator, no NUL.
bool is_plain_name(std::string_view name);

// Removes path and everything below it without following links: a link is removed, never its
// target. Returns false with ec set on the first failure. A missing path is success.
bool remove_tree_no_follow(const std::filesystem::path& path, std::error_code& ec);

// A regular file (links followed); false when it cannot be tested.
bool is_file(const std::filesystem::path& path) noexcept;

}  // namespace orvenmark::support
