#pragma once
// The full install run: everything the user configured in one pass. It validates the ComfyUI
// folder and links the bridge node into it, writes the Houdini package and makes sure ffmpeg is
// there, then installs the plugin of every other application whose folder is given. Each step
// reports through install log lines and one InstallStepResult; a step that fails (or throws) is
// recorded as failed and the run goes on. It never restarts the Manager: the pages do after a run
// without failures. Blocking (network, disk): run it on a worker; on_log is called on that worker.
#include "manager/installer/dcc_installers.h"
#include "manager/installer/plugin_cache.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::installer {

struct InstallStepResult {
    std::string step;  // one of the step names below
    bool ok = false;
    std::string message;
    bool operator==(const InstallStepResult&) const = default;
};

// The step names, in the order the steps run.
inline constexpr const char* STEP_VALIDATE_COMFYUI = "Validate ComfyUI";
inline constexpr const char* STEP_BRIDGE_LINK = "ComfyUI Bridge Plugin";
inline constexpr const char* STEP_HOUDINI = "Houdini Package";
inline constexpr const char* STEP_FFMPEG = "ffmpeg Runtime";
inline constexpr const char* STEP_BLENDER = "Blender Addon";
inline constexpr const char* STEP_CINEMA4D = "Cinema 4D Plugin";
inline constexpr const char* STEP_UNREAL = "Unreal Engine Plugin";
inline constexpr const char* STEP_MAYA = "Maya Plugin";
inline constexpr const char* STEP_MAX = "3ds Max Plugin";
inline constexpr const char* STEP_NUKE = "Nuke Plugin";
inline constexpr const char* STEP_AFTEREFFECTS = "After Effects Extension";
inline constexpr const char* STEP_PHOTOSHOP = "Photoshop UXP Plugin";
inline constexpr const char* SOFT_LAUNCH_SKIP = "Skipped \u2014 temporarily disabled for the soft launch";

// The folders as the pages hold them (configuration texts); a missing, blank, "none" or "null"
// folder is not given.
struct FullInstallFolders {
    std::optional<std::string> comfyui_path;
    std::optional<std::string> houdini_pref_dir;
    std::optional<std::string> blender_addons_dir;
    std::optional<std::string> cinema4d_plugins_dir;
    std::optional<std::string> unreal_engine_dir;
    std::optional<std::string> maya_scripts_dir;
    std::optional<std::string> max_scripts_dir;
    std::optional<std::string> nuke_plugin_dir;
    std::optional<std::string> ae_extensions_dir;
    std::optional<std::string> ps_uxp_dir;
};

// What the run calls; the defaults are the real operations. Tests replace ffmpeg's search.
struct FullInstallOptions {
    std::function<std::optional<std::filesystem::path>(
        const std::string& dcc_id, const std::filesystem::path& bridge_dir, const InstallLog& on_log)>
        plugin_source;
    std::function<std::pair<bool, std::string>(const InstallLog& on_log)> ensure_ffmpeg;
    std::function<InstallOutcome(const std::filesystem::path& target,
                                 const std::filesystem::path& comfyui_root)>
        link_engine;
};
FullInstallOptions default_full_install_options();

std::vector<InstallStepResult> run_full_install(
    const std::filesystem::path& bridge_dir, const FullInstallFolders& folders, const InstallLog& on_log = {},
    const FullInstallOptions& options = default_full_install_options());

// Nothing for nothing, a blank text, "none" or "null" (any case); else the trimmed text with "~" expanded.
std::optional<std::filesystem::path> normalize_path(const std::optional<std::string>& value);

// Records <source>/.version (a leading byte-order mark and undecodable bytes dropped, trimmed) as the
// installed plugin version of dcc_id; nothing without one. Errors are ignored.
void record_installed_version(const std::string& dcc_id, const std::filesystem::path& source);

}  // namespace orvenmark::installer
