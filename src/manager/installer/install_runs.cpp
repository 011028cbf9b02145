#include "manager/installer/install_runs.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace orvenmark::installer {

namespace {

struct Entry {
    std::uint64_t id;
    InstallRunRequest request;
};

struct Registry {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::vector<Entry> entries;
};

Registry& registry() {
    static Registry* instance = new Registry;  // outlives every detached worker at exit
    return *instance;
}

bool excludes(const InstallRunRequest& running, const InstallRunRequest& wanted) {
    using K = InstallRunKind;
    const K a = running.kind;
    const K b = wanted.kind;
    if (a == K::Engine || b == K::Engine) return (a == K::Engine && (b == K::Engine || b == K::All)) ||
                                                 (b == K::Engine && a == K::All);
    if (a == K::All || b == K::All) return true;
    return running.subject == wanted.subject;
}

}  // namespace

class InstallRunRegistration {
public:
    explicit InstallRunRegistration(std::uint64_t id) : id_(id) {}
    ~InstallRunRegistration() {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        std::erase_if(r.entries, [this](const Entry& e) { return e.id == id_; });
    }
    InstallRunRegistration(const InstallRunRegistration&) = delete;
    InstallRunRegistration& operator=(const InstallRunRegistration&) = delete;

private:
    std::uint64_t id_;
};

InstallRunHandle register_install_run(const InstallRunRequest& request, std::string* refusal) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const Entry& e : r.entries) {
        if (!excludes(e.request, request)) continue;
        if (refusal) {
            *refusal = "Another install is running (" + e.request.description +
                       "). Please wait until it has finished.";
        }
        return nullptr;
    }
    const std::uint64_t id = r.next_id++;
    r.entries.push_back({id, request});
    return std::make_shared<InstallRunRegistration>(id);
}

bool install_runs_active() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return !r.entries.empty();
}

std::vector<std::string> active_install_runs() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> out;
    for (const Entry& e : r.entries) out.push_back(e.request.description);
    return out;
}

}  // namespace orvenmark::installer
