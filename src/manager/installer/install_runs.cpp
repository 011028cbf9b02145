/*
 * Keeps the list of install runs in progress and decides which may overlap. A run is added under
 * the mutex and gets a guard; destroying the guard calls finish, which erases the entry by its id.
 */
#include "manager/installer/install_runs.h"

#include <algorithm>

namespace orvenmark::installer {

namespace {

// The answer is the same with the arguments swapped. Two single installs clash when their subjects
// are equal, so two empty subjects clash as well.
bool excludes(const InstallRunRequest& running, const InstallRunRequest& wanted) {
    using K = InstallRunKind;
    const K a = running.kind;
    const K b = wanted.kind;
    // Engine is settled first: otherwise an engine run and a single install would be compared by
    // subject.
    if (a == K::Engine || b == K::Engine)
        return (a == K::Engine && (b == K::Engine || b == K::All)) || (b == K::Engine && a == K::All);
    if (a == K::All || b == K::All) return true;
    return running.subject == wanted.subject;
}

}  // namespace

InstallRuns::Guard InstallRuns::begin(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t id = next_++;
    runs_.push_back({id, name, std::nullopt});
    return Guard(*this, id);
}

std::optional<InstallRuns::Guard> InstallRuns::try_begin(const InstallRunRequest& request,
                                                         std::string* refusal) {
    // The scan and the insertion share one lock, so two clashing requests cannot both get in.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& run : runs_) {
        // Entries made by begin carry no request and never refuse anyone.
        if (!run.request || !excludes(*run.request, request)) continue;
        if (refusal)
            *refusal = "Another install is running (" + run.name + "). Please wait until it has finished.";
        return std::nullopt;
    }
    const std::uint64_t id = next_++;
    runs_.push_back({id, request.description, request});
    return Guard(*this, id);
}

bool InstallRuns::any_running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !runs_.empty();
}

std::vector<std::string> InstallRuns::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& run : runs_) names.push_back(run.name);
    return names;
}

void InstallRuns::finish(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.erase(std::remove_if(runs_.begin(), runs_.end(), [id](const Entry& run) { return run.id == id; }),
                runs_.end());
}

InstallRuns& install_runs() {
    static InstallRuns* runs = new InstallRuns;  // outlives every detached worker at exit
    return *runs;
}

InstallRunHandle register_install_run(const InstallRunRequest& request, std::string* refusal) {
    std::optional<InstallRuns::Guard> guard = install_runs().try_begin(request, refusal);
    if (!guard) return nullptr;
    // The move empties the guard left in the optional, so its destructor does not end the run.
    return std::make_shared<InstallRuns::Guard>(std::move(*guard));
}

}  // namespace orvenmark::installer
