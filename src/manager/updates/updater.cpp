/*
 * Answers each call at once, with no network or disk access of its own: both checks return a
 * result with error set and the other fields at their defaults, the ffmpeg call returns false with
 * a message, and the refresh only logs.
 */
#include "manager/updates/updater.h"

#include "support/log.h"

namespace orvenmark::updater {

void refresh_plugin_release_states_for_ui() {
    qCWarning(lcUpdater, "Plugin release states not refreshed: %s", kNotAvailable);
}

ManagerUpdateCheck check_for_update(const std::optional<std::string>&, double) {
    ManagerUpdateCheck result;
    result.error = kNotAvailable;
    return result;
}

WorkflowUpdateCheck check_workflow_updates(double) {
    WorkflowUpdateCheck result;
    result.error = kNotAvailable;
    return result;
}

std::pair<bool, std::string> ensure_orvenmark_ffmpeg(bool, const std::function<void(const std::string&)>&, double) {
    return {false, std::string("Automatic ffmpeg install failed (") + kNotAvailable + ")"};
}

}  // namespace orvenmark::updater
