#pragma once
// Whether another user of this computer could have planted a file or folder: the check the Manager
// makes before it runs code or installs payloads from a place it found by searching.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvenmark::support {

// What the check reads of one path (links followed).
struct PathOwner {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t mode = 0;  // st_mode: permission, set-id and sticky bits
};

// The seam of the check: who "we" are and how a path's owner and mode are read. Tests fake
// another user's folder through it.
struct FolderTrust {
    std::uint32_t user = 0;
    std::function<std::optional<PathOwner>(const std::filesystem::path&)> owner_of;
    // Whether a group is the user's own private group (named after the user, no other member):
    // with such groups a umask of 002 makes every new folder group-writable, and nobody else gains
    // anything by it. Empty: no group is.
    std::function<bool(std::uint32_t gid)> private_group;
};

// The running user, stat(2) and the group database.
FolderTrust current_folder_trust();

// Why another user could have planted path, or nothing when no one but this user and root could
// have. The path is taken with its links resolved. It must belong to this user or root and be
// writable by neither its group nor others; every folder above it up to the root must belong to
// this user or root, and may be writable by group or others only with the sticky bit set (then
// nobody else can rename or replace the entry below it, as in /tmp). Write access for the user's
// private group does not count. A path that cannot be read counts as planted. On Windows there is
// no such check: nothing.
std::optional<std::string> planted_by_another_user(const std::filesystem::path& path,
                                                   const FolderTrust& trust = current_folder_trust());

}  // namespace orvenmark::support
