#pragma once
// The install runs in progress anywhere in the Manager: the engine install or removal, the
// Applications page's single installs and its install of all plugins, the Updates page's plugin
// reinstalls and the setup wizard's run. A restart or quit waits while one is running, so it never
// cuts an install off halfway through copying into an application's folder.
//
// A run registers before its work starts and holds its registration until the work has ended, on
// whatever thread; a page that starts a run and is deleted leaves the registration with the run.
// Some runs must not overlap: the engine run and a run of all plugins (whose engine-link step works
// in the engine folder), two engine runs, two runs of all plugins, a run of all plugins and a single
// install (both write the same plugin folders), and two single installs of one plugin.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::installer {

enum class InstallRunKind { Engine, Single, All };

struct InstallRunRequest {
    InstallRunKind kind = InstallRunKind::Single;
    std::string subject;      // the DCC id of a single install; empty otherwise
    std::string description;  // shown to the user when another run is refused because of this one
};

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

    // A run that excludes nothing and is excluded by nothing.
    Guard begin(const std::string& name);
    // A run of a kind, or nothing when a running run excludes it; then *refusal (when given) holds
    // the sentence that says why.
    std::optional<Guard> try_begin(const InstallRunRequest& request, std::string* refusal = nullptr);
    bool any_running() const;
    // The names of the running runs, oldest first.
    std::vector<std::string> running() const;

private:
    struct Entry {
        std::uint64_t id;
        std::string name;
        std::optional<InstallRunRequest> request;
    };
    void finish(std::uint64_t id);
    mutable std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::vector<Entry> runs_;
};

// The process's registry.
InstallRuns& install_runs();

// A registration that copies can share (a run's callbacks on several threads hold it); released
// when the last copy goes.
using InstallRunHandle = std::shared_ptr<InstallRuns::Guard>;
InstallRunHandle register_install_run(const InstallRunRequest& request, std::string* refusal = nullptr);
inline bool install_runs_active() {
    return install_runs().any_running();
}

}  // namespace orvenmark::installer
