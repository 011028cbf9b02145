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

    // The real installers from the DCC installer table; an application the table has no installer
    // for answers a failure saying so.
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

// The value recorded under installed_versions.plugins.<dcc id> in config_document; nothing when
// none is recorded (the built-in version is then only a default, not an install).
std::optional<support::Json> recorded_plugin_version(const support::Json& config_document,
                                                     const std::string& dcc_id);
// Puts the record back as it was: the recorded value, or no key at all when there was none.
void restore_recorded_plugin_version(const std::string& dcc_id, const std::optional<support::Json>& recorded);

// One plugin update of the Updates page: downloads the release into the plugin cache (which
// records its version; the digest, when empty, comes from the plugin manifest), then reinstalls it
// into the target configured in config_document. A failed reinstall puts the installed-version
// record back as config_document had it, so the release stays on offer. Throws UpdateError when
// the download fails (the record is then untouched).
ReinstallResult install_plugin_release(const std::string& dcc_id, const std::string& filename,
                                       const std::string& version, const std::string& expected_sha256,
                                       const support::Json& config_document,
                                       const ReinstallServices& services);

}  // namespace orvenmark::updater
