#pragma once
// After a plugin update has been downloaded into the plugin cache, the application's installer
// copies it into the folder the user configured for that application. Blocks: run it on a worker.
#include "support/json_io.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::updater {

// (ok, message), the form every installer answers in.
using InstallAnswer = std::pair<bool, std::string>;
// An installer: (plugin source, target folder).
using PluginInstaller =
    std::function<InstallAnswer(const std::filesystem::path& source, const std::filesystem::path& target)>;

struct ReinstallServices {
    std::function<InstallAnswer()> ensure_ffmpeg;
    std::function<InstallAnswer(const std::filesystem::path& source,
                                const std::filesystem::path& houdini_prefs,
                                const std::optional<std::filesystem::path>& comfyui_root)>
        write_houdini_package;
    std::function<std::optional<std::filesystem::path>()> comfyui_root;
    std::map<std::string, PluginInstaller> installers;  // by DCC id, Houdini excluded

    // The real installers; one that is not part of this build answers a failure saying so.
    static ReinstallServices defaults();
};

// Where each application's plugin goes: its configuration key and the text shown without a target.
struct ReinstallTarget {
    std::string dcc_id;
    std::string config_key;
    std::string no_target_message;
};
const std::vector<ReinstallTarget>& reinstall_targets();

enum class ReinstallOutcome { Reinstalled, Failed, NoTarget };
struct ReinstallResult {
    ReinstallOutcome outcome = ReinstallOutcome::Failed;
    std::string message;
};

// Installs the plugin from source into the folder configured in config_document (trimmed, "~"
// expanded). Houdini first makes sure ffmpeg is there (also without a target) and adds its
// message. Any error of the installer is a failed outcome with its text.
ReinstallResult apply_plugin_update_to_configured_path(
    const std::string& dcc_id, const std::filesystem::path& source, const support::Json& config_document,
    const ReinstallServices& services = ReinstallServices::defaults());

}  // namespace orvenmark::updater
