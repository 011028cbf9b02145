#pragma once
// The Manager's side of the maker's update service: plugin release states, the Manager's own
// update, the workflow pack, ffmpeg. The service client is not part of this build yet: every
// operation here reports that it is not available, never that there is nothing to do.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace orvenmark::updater {

inline constexpr const char* kNotAvailable = "The update service is not available in this build.";

// Refreshes the plugin release states in config.json; failures are logged, never raised.
void refresh_plugin_release_states_for_ui();

struct ManagerUpdateCheck {
    bool available = false;
    std::string latest_version;
    std::string package_url;
    bool force_required = false;
    std::string reason;
    std::string error;  // set when the check could not run: the caller must not say "up to date"
};
ManagerUpdateCheck check_for_update(const std::optional<std::string>& running_version = std::nullopt,
                                    double timeout_s = 10.0);

struct WorkflowUpdateCheck {
    bool available = false;
    std::string remote_version;
    std::string installed_version;
    std::string error;
};
WorkflowUpdateCheck check_workflow_updates(double timeout_s = 10.0);

// (ok, message)
std::pair<bool, std::string> ensure_orvenmark_ffmpeg(bool force_download = false,
                                                     const std::function<void(const std::string&)>& log = {},
                                                     double timeout_s = 120.0);

}  // namespace orvenmark::updater
