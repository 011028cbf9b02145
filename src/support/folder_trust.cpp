#include "support/folder_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace orvenmark::support {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kGroupOrOthersWrite = S_IWGRP | S_IWOTH;

std::string octal_mode(std::uint32_t mode) {
    std::string out;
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
        return PathOwner{static_cast<std::uint32_t>(info.st_uid), static_cast<std::uint32_t>(info.st_mode)};
    };
#endif
    return trust;
}

std::optional<std::string> planted_by_another_user(const fs::path& path, const FolderTrust& trust) {
#if defined(_WIN32)
    (void)path;
    (void)trust;
    return std::nullopt;
#else
    if (!trust.owner_of) return std::nullopt;
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return path.string() + " cannot be examined: " + ec.message();
    fs::path current = real;
    for (bool first = true;; first = false) {
        const auto owner = trust.owner_of(current);
        if (!owner) return current.string() + " cannot be examined";
        if (owner->uid != trust.user && owner->uid != 0)
            return current.string() + " belongs to another user (uid " + std::to_string(owner->uid) + ")";
        const bool shared_write = (owner->mode & kGroupOrOthersWrite) != 0;
        // In a sticky folder others may add entries but not move ours; the path itself must not
        // take entries from others at all.
        if (shared_write && (first || (owner->mode & S_ISVTX) == 0))
            return current.string() + " is writable by other users (mode " + octal_mode(owner->mode & 07777) +
                   ")";
        const fs::path parent = current.parent_path();
        if (parent.empty() || parent == current) return std::nullopt;
        current = parent;
    }
#endif
}

}  // namespace orvenmark::support
