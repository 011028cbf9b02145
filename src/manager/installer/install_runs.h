#pragma once
// The install runs going on in this process: the engine install or removal, single plugin
// installs and the install of all plugins (the Applications page's and the setup wizard's). A run
// registers before its work starts and holds its registration until the work has ended, on
// whatever thread; a page that starts a run and is deleted leaves the registration with the run.
//
// Some runs must not overlap: the engine run and a run of all plugins (whose engine-link step works
// in the engine folder), two engine runs, two runs of all plugins, a run of all plugins and a single
// install (both write the same plugin folders), and two single installs of one plugin.
#include <memory>
#include <string>
#include <vector>

namespace orvenmark::installer {

enum class InstallRunKind { Engine, Single, All };

class InstallRunRegistration;
// Released (and the run unregistered) when the last copy goes.
using InstallRunHandle = std::shared_ptr<InstallRunRegistration>;

struct InstallRunRequest {
    InstallRunKind kind = InstallRunKind::Single;
    std::string subject;      // the DCC id of a single install; empty otherwise
    std::string description;  // shown to the user when another run is refused because of this one
};

// The run's registration, or nothing when a running run excludes it; then *refusal (when given)
// holds the sentence that says why.
InstallRunHandle register_install_run(const InstallRunRequest& request, std::string* refusal = nullptr);

// Whether any run is registered, and their descriptions, oldest first.
bool install_runs_active();
std::vector<std::string> active_install_runs();

}  // namespace orvenmark::installer
