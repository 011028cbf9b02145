#pragma once
// The install runs in progress anywhere in the Manager (the Applications page's installs, the
// setup wizard's run). A restart or quit waits while one is running, so it never cuts an install
// off halfway through copying into an application's folder.
#include <cstdint>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

namespace orvenmark::installer {

class InstallRuns {
public:
    // Marks a run as started until the returned guard is destroyed.
    class Guard {
    public:
        Guard(InstallRuns& runs, std::uint64_t id) : runs_(&runs), id_(id) {}
        ~Guard() {
            if (runs_) runs_->finish(id_);
        }
        Guard(Guard&& other) noexcept : runs_(other.runs_), id_(other.id_) { other.runs_ = nullptr; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;

    private:
        InstallRuns* runs_;
        std::uint64_t id_;
    };

    Guard begin(const std::string& name);
    bool any_running() const;
    // The names of the running runs, oldest first.
    std::vector<std::string> running() const;

private:
    void finish(std::uint64_t id);
    mutable std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::vector<std::pair<std::uint64_t, std::string>> runs_;
};

// The process's registry.
InstallRuns& install_runs();

}  // namespace orvenmark::installer
