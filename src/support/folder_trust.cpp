/*
 * Looks for a way another user could have changed a path, walking from the path itself up to the
 * filesystem root. planted_by_another_user resolves links first, then asks the FolderTrust
 * callbacks for each level's owner, mode and group, and returns the first reason to distrust it.
 * current_folder_trust fills those callbacks from the running system. On Windows the check reports
 * nothing.
 */
#include "support/folder_trust.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <system_error>

namespace orvenmark::support {

namespace fs = std::filesystem;

namespace {

#if !defined(_WIN32)
// getpwuid_r/getgrgid_r with a buffer that grows until the entry fits.
template <typename Entry, typename Id, typename Lookup>
bool lookup_entry(Id id, Lookup lookup, Entry& entry, std::vector<char>& buffer) {
    buffer.resize(1024);
    while (true) {
        Entry* found = nullptr;
        const int error = lookup(id, &entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles from 1024 bytes up to 1 MiB; ERANGE at that size falls through and
        // counts as not found.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return error == 0 && found != nullptr;
    }
}

bool is_private_group_of(std::uint32_t gid, uid_t user) {
    passwd account{};
    group entry{};
    // The strings in account and entry point into these buffers, so both must live until the
    // comparisons are done.
    std::vector<char> account_buffer;
    std::vector<char> group_buffer;
    if (!lookup_entry(user, ::getpwuid_r, account, account_buffer)) return false;
    if (account.pw_gid != gid) return false;
    if (!lookup_entry(static_cast<gid_t>(gid), ::getgrgid_r, entry, group_buffer)) return false;
    if (!entry.gr_name || !account.pw_name || std::string(entry.gr_name) != account.pw_name) return false;
    // gr_mem may leave out the user, so an empty list passes; one other name is enough to fail.
    for (char** member = entry.gr_mem; member && *member; ++member)
        if (std::string(*member) != account.pw_name) return false;
    return true;
}
#endif

std::string octal_mode(std::uint32_t mode) {
    std::string out;
    // Takes three bits at a time from the top: 0775 yields 0, 7, 7, 5 and so "0775".
    for (int shift = 9; shift >= 0; shift -= 3) out += static_cast<char>('0' + ((mode >> shift) & 7U));
    return out;
}

}  // namespace

FolderTrust current_folder_trust() {
    FolderTrust trust;
#if !defined(_WIN32)
    trust.user = static_cast<std::uint32_t>(::getuid());
    trust.owner_of = [](const fs::path& path) -> std::optional<PathOwner> {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        return PathOwner{static_cast<std::uint32_t>(info.st_uid), static_cast<std::uint32_t>(info.st_gid),
                         static_cast<std::uint32_t>(info.st_mode)};
    };
    trust.private_group = [user = ::getuid()](std::uint32_t gid) { return is_private_group_of(gid, user); };
#endif
    return trust;
}

std::optional<std::string> planted_by_another_user(const fs::path& path, const FolderTrust& trust) {
#if defined(_WIN32)
    (void)path;
    (void)trust;
    return std::nullopt;
#else
    // Without a way to read owners the check is off, and each path passes.
    if (!trust.owner_of) return std::nullopt;
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return path.string() + " cannot be examined: " + ec.message();
    fs::path current = real;
    // first is true only for the path itself, which gets no sticky-bit exemption: mode 1777 passes
    // for a folder above it but not here.
    for (bool first = true;; first = false) {
        const auto owner = trust.owner_of(current);
        if (!owner) return current.string() + " cannot be examined";
        if (owner->uid != trust.user && owner->uid != 0)
            return current.string() + " belongs to another user (uid " + std::to_string(owner->uid) + ")";
        // The group database is asked only when the group-write bit is set.
        const bool group_write =
            (owner->mode & S_IWGRP) != 0 && !(trust.private_group && trust.private_group(owner->gid));
        const bool shared_write = group_write || (owner->mode & S_IWOTH) != 0;
        // In a sticky folder others may add entries but not move ours; the path itself must not
        // take entries from others at all.
        if (shared_write && (first || (owner->mode & S_ISVTX) == 0))
            return current.string() + " is writable by other users (mode " + octal_mode(owner->mode & 07777) +
                   ")";
        const fs::path parent = current.parent_path();
        // The root is its own parent, which ends the walk.
        if (parent.empty() || parent == current) return std::nullopt;
        current = parent;
    }
#endif
}

}  // namespace orvenmark::support
