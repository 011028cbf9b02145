#pragma once
// The work of one plugin install from the Applications page and the seams to the full install run
// and the footprint check. Widget-free; the page runs install_single_plugin on a worker.
#include "manager/installer/plugin_cache.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvenmark::installer {

struct SingleInstallResult {
    bool ok = false;
    std::string message;
    std::string version;  // the source's .version, "" when unknown
};

struct SingleInstallDeps {
    // Resolves the plugin source (default: get_plugin_bridge_dir with the bridge folder).
    std::function<std::optional<std::filesystem::path>(const std::string& dcc_id, const InstallLog& log)>
        resolve_source;
    // Runs after a successful Houdini install; (ok, message). Default: the managed ffmpeg.
    std::function<std::pair<bool, std::string>(const InstallLog& log)> ensure_ffmpeg;
};
SingleInstallDeps default_single_install_deps();

// Resolves the source, runs the application's installer into target ("~" expanded) and reads the
// source's version. comfyui_path is the stored engine folder text (Houdini's package points at it).
// Never throws for an expected failure; the message says what went wrong.
SingleInstallResult install_single_plugin(const std::string& dcc_id, const std::string& target,
                                          const std::string& comfyui_path, const InstallLog& log,
                                          const SingleInstallDeps& deps = default_single_install_deps());

// The trimmed text of <source>/.version, a byte-order mark skipped and bytes that are not UTF-8
// dropped; "" when missing or unreadable.
std::string read_source_version(const std::filesystem::path& source);

// One step of a run of all plugins.
struct InstallStep {
    std::string step;
    bool ok = false;
    std::string message;
};
struct FullInstallRequest {
    std::filesystem::path bridge_dir;
    std::optional<std::filesystem::path> comfyui_dir;
    // Target folder per DCC id (houdini, blender, cinema4d, unreal, maya, nuke, aftereffects,
    // photoshop); an absent one is skipped.
    std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> targets;
};
using FullInstallFunction =
    std::function<std::vector<InstallStep>(const FullInstallRequest&, const InstallLog&)>;
// The product's full install run.
FullInstallFunction default_full_install();

// Whether the folder lacks the installed plugin's files (a stale record): the plugin footprint check.
using FootprintCheck = std::function<bool(const std::string& dcc_id, const std::string& folder)>;
FootprintCheck default_footprint_check();

}  // namespace orvenmark::installer
