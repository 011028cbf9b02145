#include "manager/installer/install_runs.h"

#include <algorithm>

namespace orvenmark::installer {

InstallRuns::Guard InstallRuns::begin(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t id = next_++;
    runs_.emplace_back(id, name);
    return Guard(*this, id);
}

bool InstallRuns::any_running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !runs_.empty();
}

std::vector<std::string> InstallRuns::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& run : runs_) names.push_back(run.second);
    return names;
}

void InstallRuns::finish(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.erase(std::remove_if(runs_.begin(), runs_.end(), [id](const auto& run) { return run.first == id; }), runs_.end());
}

InstallRuns& install_runs() {
    static InstallRuns runs;
    return runs;
}

}  // namespace orvenmark::installer
