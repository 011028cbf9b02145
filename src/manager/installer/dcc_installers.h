#pragma once
// The plugin installers of Blender, Cinema 4D, Unreal Engine, Maya, 3ds Max and Nuke, and the
// registry of every application's installer by DCC id. Each installer copies the application's
// payload from a plugin source (a folder laid out like an extracted plugin package) into the folder
// the user configured, adds a start-up hook where the application needs one, and returns
// (ok, message): an install result text on success, a plain reason otherwise. Installers never
// restart the Manager and never record versions; their callers do.
#include "manager/app/config_keys.h"
#include "manager/installer/dcc_folders.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::installer {

using InstallOutcome = std::pair<bool, std::string>;

// The renderer build of Cinema 4D may compile for a while, but never holds its worker for ever.
inline constexpr std::chrono::minutes CINEMA4D_BUILD_TIMEOUT{10};

inline constexpr const char* MAYA_STARTUP_MARKER = "# --- Orvenmark ---";
inline constexpr const char* NUKE_START_MARKER = "# --- Orvenmark Bridge ---";
inline constexpr const char* NUKE_END_MARKER = "# --- End Orvenmark Bridge ---";

struct InstallerOptions {
    config::DccContext context = config::DccContext::current();
    std::chrono::milliseconds build_timeout = CINEMA4D_BUILD_TIMEOUT;
    // Seconds since the epoch, for the names of entries moved aside.
    std::function<std::int64_t()> now_seconds;
};
InstallerOptions default_installer_options();

InstallOutcome install_blender_addon(const std::filesystem::path& bridge_dir,
                                     const std::filesystem::path& blender_addons_dir,
                                     const InstallerOptions& options = default_installer_options());
InstallOutcome install_cinema4d_plugin(const std::filesystem::path& bridge_dir,
                                       const std::filesystem::path& cinema4d_plugins_dir,
                                       const InstallerOptions& options = default_installer_options());
// The target is the project folder (holding the .uproject file) or its Plugins folder.
InstallOutcome install_unreal_plugin(const std::filesystem::path& bridge_dir,
                                     const std::filesystem::path& unreal_engine_dir,
                                     const InstallerOptions& options = default_installer_options());
InstallOutcome install_maya_plugin(const std::filesystem::path& bridge_dir,
                                   const std::filesystem::path& maya_scripts_dir,
                                   const InstallerOptions& options = default_installer_options());
InstallOutcome install_max_plugin(const std::filesystem::path& bridge_dir,
                                  const std::filesystem::path& max_scripts_dir,
                                  const InstallerOptions& options = default_installer_options());
InstallOutcome install_nuke_plugin(const std::filesystem::path& bridge_dir,
                                   const std::filesystem::path& nuke_plugin_dir,
                                   const InstallerOptions& options = default_installer_options());

// The add-ons folder for a chosen Blender folder: itself when named addons, <chosen>/addons when
// named scripts, else <chosen>/scripts/addons.
std::filesystem::path blender_addons_root(const std::filesystem::path& folder);
// The project folder for a chosen Unreal folder: its parent when it is named Plugins.
std::filesystem::path unreal_project_dir(const std::filesystem::path& folder);

// Appends the start-up block to <scripts>/userSetup.py unless the file already holds the marker.
void ensure_maya_startup(const std::filesystem::path& user_setup);
// Windows: ~/Documents/maya/<year>/scripts for a path naming a Maya year ("maya2025", "maya/2024").
std::optional<std::filesystem::path> infer_maya_user_scripts_fallback(const std::string& path_hint,
                                                                      const config::DccContext& ctx);
// Puts the block that adds plugin_path to Nuke's plugin path into <nuke>/init.py and menu.py (each
// when the installed plugin has a file of that name), replacing an older block.
void ensure_nuke_startup(const std::filesystem::path& nuke_plugin_dir,
                         const std::filesystem::path& plugin_path);
// The Python literal for a path: r"<path>" when that reads back exactly, else an escaped literal.
std::string python_path_literal(const std::string& path);
// Lists each name in the Plugins list of the folder's first .uproject file (tab indent). Nothing
// calls it: installs leave the project file as it is.
void enable_ue_plugins(const std::filesystem::path& project_dir,
                       const std::vector<std::string>& plugin_names);

// One application's installer. comfyui_path matters to Houdini only.
using InstallFunction =
    std::function<InstallOutcome(const std::filesystem::path& bridge_dir, const std::filesystem::path& target,
                                 const std::optional<std::filesystem::path>& comfyui_path)>;
struct InstallerEntry {
    std::string dcc_id;
    std::string display_name;
    config::PathKey config_key;  // where the pages keep its target folder
    InstallFunction install;
};
// Every DCC id with an installer, in table order: houdini, blender, cinema4d, unreal, maya, max,
// nuke, aftereffects, photoshop.
const std::vector<InstallerEntry>& dcc_installers();
const InstallerEntry* find_dcc_installer(const std::string& dcc_id);

}  // namespace orvenmark::installer
