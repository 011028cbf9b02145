#include "support/temp_folder.h"

#include "support/log.h"
#include "support/paths.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace orvenmark::support {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kUniqueChars = 6;  // mkdtemp's XXXXXX

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

fs::path temp_base_dir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec || base.empty()) base = "/tmp";
    return base;
}

fs::path make_pid_tagged_dir(const fs::path& parent, const std::string& prefix) {
    std::string pattern =
        (parent / (prefix + std::to_string(static_cast<long long>(::getpid())) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(),
                                "Cannot create a temporary folder in " + parent.string());
    return pattern;
}

std::optional<long long> pid_tag_of(std::string_view name, std::string_view marker) {
    if (marker.empty() || name.size() < marker.size() + kUniqueChars + 2) return std::nullopt;
    const std::string_view unique = name.substr(name.size() - kUniqueChars);
    name.remove_suffix(kUniqueChars);
    if (!name.ends_with('-')) return std::nullopt;
    name.remove_suffix(1);
    const std::size_t at = name.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view pid = name.substr(at + marker.size());
    if (!all_digits(pid) || pid.size() > 18) return std::nullopt;
    if (unique.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
    return std::stoll(std::string(pid));
}

std::vector<fs::path> dead_pid_folders(const fs::path& folder, const std::vector<std::string>& markers,
                                       const std::function<bool(std::string_view)>& wanted,
                                       const std::function<bool(long long)>& alive) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (wanted && !wanted(name)) continue;
        std::optional<long long> pid;
        for (const std::string& marker : markers) {
            pid = pid_tag_of(name, marker);
            if (pid) break;
        }
        if (!pid || alive(*pid)) continue;
        // Only our own folders: in a shared temporary folder another user's pids mean nothing here.
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::size_t remove_folders(const std::vector<fs::path>& folders) {
    std::size_t removed = 0;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        if (remove_tree_no_follow(folder, ec)) {
            ++removed;
        } else if (ec) {
            qCWarning(lcOrvenmark, "Cannot remove the stale folder %s: %s", folder.c_str(),
                      ec.message().c_str());
        }
    }
    return removed;
}

TempFolder::TempFolder(const std::string& prefix) : TempFolder(temp_base_dir(), prefix) {}

TempFolder::TempFolder(const fs::path& parent, const std::string& prefix)
    : path_(make_pid_tagged_dir(parent, prefix)) {}

StagingGuard::~StagingGuard() {
    std::error_code ignored;
    remove_tree_no_follow(path_, ignored);
}

void TempFolder::remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    remove_tree_no_follow(path_, ignored);
    path_.clear();
}

}  // namespace orvenmark::support
