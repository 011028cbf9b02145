#pragma once
// Houdini loads the bridge through a package file in the user's preferences folder that points at
// the plugin source; nothing is copied into the preferences. Writing it also retires what older
// installs left there (assets and packages that made Houdini register duplicates).
#include "manager/installer/dcc_folders.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::installer {

inline constexpr const char* HOUDINI_PACKAGE_NAME = "orvenmark-comfyui-bridge.json";
inline constexpr std::pair<int, int> SUPPORTED_HOUDINI_MIN{20, 5};

struct HoudiniOptions {
    config::DccContext context = config::DccContext::current();
    // The plugin source's health check, (ok, reason); by default the plugin cache's own.
    std::function<std::pair<bool, std::string>(const std::filesystem::path& source)> health_check;
    // Writes the package bytes whole (default: an atomic replace). Tests put a refusing writer here.
    std::function<void(const std::filesystem::path& file, const std::string& bytes)> write_file;
    // Seconds since the epoch, naming the backup folder.
    std::function<std::int64_t()> now_seconds;
};
HoudiniOptions default_houdini_options();

// The package document's bytes for a plugin source and a ComfyUI folder ("" when none is known).
std::string houdini_package_text(const std::filesystem::path& bridge_dir,
                                 const std::optional<std::filesystem::path>& comfyui_path);

// Writes <prefs>/packages/orvenmark-comfyui-bridge.json, trying the chosen folder and then the
// detected ones. (ok, install result text) or (false, reason).
std::pair<bool, std::string> write_houdini_package(const std::filesystem::path& bridge_dir,
                                                   const std::string& houdini_pref_dir,
                                                   const std::optional<std::filesystem::path>& comfyui_path,
                                                   const HoudiniOptions& options = default_houdini_options());

std::pair<bool, std::string> validate_houdini_prefs(
    const std::string& path, const config::DccContext& ctx = config::DccContext::current());
bool is_houdini_install_path(const std::string& path,
                             support::Platform platform = support::current_platform());
// The configured folder while it is still usable ("~" expanded, a trailing "packages" dropped, an
// existing folder that is not an application folder), else nothing.
std::optional<std::filesystem::path> usable_houdini_pref_dir(
    const std::string& path_text, const config::DccContext& ctx = config::DccContext::current());
std::optional<std::pair<int, int>> houdini_version_from_pref_dir(const std::filesystem::path& folder);

struct LegacyCleanup {
    int moved = 0;
    std::optional<std::filesystem::path> backup_root;
    std::vector<std::string> errors;
};
LegacyCleanup cleanup_legacy_houdini_pref_install(const std::filesystem::path& pref_dir,
                                                  const std::filesystem::path& package_file,
                                                  const std::filesystem::path& bridge_dir,
                                                  std::int64_t now_seconds,
                                                  support::Platform platform = support::current_platform());
// Moves one item under backup_root at its path relative to pref_dir: (true, relative path with "/")
// or (false, "<path>: <error>").
std::pair<bool, std::string> move_legacy_path(const std::filesystem::path& path,
                                              const std::filesystem::path& pref_dir,
                                              const std::filesystem::path& backup_root);

}  // namespace orvenmark::installer
