#pragma once
// Folders of our own that live only while one operation runs: an owner-only folder in the system's
// temporary folder (TempFolder), and staging folders beside what they replace. Each carries the pid
// of the process that made it ("<prefix><pid>-XXXXXX"), so that what a killed process left behind
// can be told from what a running one is still working in.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvenmark::support {

class TempFolder {
public:
    // <temp>/<prefix><pid>-XXXXXX. Throws std::system_error when it cannot be made.
    explicit TempFolder(const std::string& prefix);
    // The same under parent.
    TempFolder(const std::filesystem::path& parent, const std::string& prefix);
    ~TempFolder() { remove(); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Removes the folder now; later calls do nothing.
    void remove();
    // Keeps the folder after the object is gone and returns its path.
    std::filesystem::path release() {
        std::filesystem::path kept = path_;
        path_.clear();
        return kept;
    }

private:
    std::filesystem::path path_;
};

// Removes a staging folder when the step that made it ends: swapped in (then only its leftovers
// remain) or thrown out halfway. Links in it are removed, never followed.
class StagingGuard {
public:
    explicit StagingGuard(std::filesystem::path path) : path_(std::move(path)) {}
    ~StagingGuard();
    StagingGuard(const StagingGuard&) = delete;
    StagingGuard& operator=(const StagingGuard&) = delete;

private:
    std::filesystem::path path_;
};

// The system's temporary folder (/tmp when it cannot be told).
std::filesystem::path temp_base_dir();

// Makes "<parent>/<prefix><pid>-XXXXXX" (XXXXXX unique), owner-only, and returns it. Throws
// std::system_error.
std::filesystem::path make_pid_tagged_dir(const std::filesystem::path& parent, const std::string& prefix);

// The pid in a name made by make_pid_tagged_dir whose prefix ends in marker: the name ends in
// "<marker><digits>-<6 characters>". Nothing for any other name.
std::optional<long long> pid_tag_of(std::string_view name, std::string_view marker);

// The real folders (not links) directly in folder, owned by this user, whose name passes wanted and
// ends in one of markers followed by the pid tag of a process that is not alive. Sorted by name.
std::vector<std::filesystem::path> dead_pid_folders(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& markers,
                                                    const std::function<bool(std::string_view)>& wanted,
                                                    const std::function<bool(long long)>& alive);

// Removes each folder (links not followed); logs what will not go. Answers how many went.
std::size_t remove_folders(const std::vector<std::filesystem::path>& folders);

}  // namespace orvenmark::support
