#pragma once
// Where each DCC application keeps its user-level extension folder: finders that guess it, and
// validators that judge a folder the user chose. Both only look at the file system. Everything that
// depends on the platform (folder names, separators, letter case) is decided from a DccContext, so
// the macOS and Windows rules run on every machine; the no-argument forms describe the running one.
//
// A folder that exists but cannot be listed or stated raises std::filesystem::filesystem_error;
// a missing folder simply yields nothing.
#include "support/paths.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::config {

struct DccContext {
    support::Platform platform = support::current_platform();
    std::filesystem::path home;
    // Environment lookup (COMMONPROGRAMFILES, LOCALAPPDATA).
    std::function<std::optional<std::string>(const std::string&)> getenv;
    // Stands in for the file system's top when set: "/Applications", "/Library", "C:/", "D:/" become
    // <root>/Applications, <root>/Library, <root>/C, <root>/D. Empty: the real top.
    std::filesystem::path root;

    static DccContext current();
    // An absolute system path written with "/" ("/Applications", "C:/Program Files/Maxon") placed under root.
    std::filesystem::path system_path(const std::string& absolute) const;
};

using Validation = std::pair<bool, std::string>;

// The path's components split as text ("\" separates too on Windows); empty ones dropped.
std::vector<std::string> path_components(const std::string& path, support::Platform platform);
// Name pattern match with "*" for any run of characters; letter case ignored on Windows.
bool name_matches(const std::string& name, const std::string& pattern, support::Platform platform);
// Names of a folder's entries matching a pattern, in descending text order (case ignored on Windows).
// Hidden entries (leading ".") match only a pattern that starts with ".". A missing folder or a path
// that is not a folder gives nothing; a folder that cannot be listed raises.
std::vector<std::string> matching_entries(const std::filesystem::path& folder, const std::string& pattern,
                                          support::Platform platform);

// The Adobe extension folders: the per-user CEP folder (After Effects) and the system-wide UXP folder
// (Photoshop).
enum class AdobeExtensions { Cep, Uxp };
std::filesystem::path adobe_extensions_dir(AdobeExtensions kind,
                                           const DccContext& ctx = DccContext::current());

std::optional<std::filesystem::path> find_houdini_pref_dir(const DccContext& ctx = DccContext::current());
std::optional<std::filesystem::path> find_blender_addons_dir(const DccContext& ctx = DccContext::current());
std::optional<std::filesystem::path> find_cinema4d_plugins_dir(const DccContext& ctx = DccContext::current());
std::optional<std::filesystem::path> find_unreal_engine_dir(const DccContext& ctx = DccContext::current());
std::optional<std::filesystem::path> find_maya_scripts_dir(const DccContext& ctx = DccContext::current());
std::optional<std::filesystem::path> find_max_scripts_dir(const DccContext& ctx = DccContext::current());
std::optional<std::filesystem::path> find_nuke_plugin_dir(const DccContext& ctx = DccContext::current());
std::optional<std::filesystem::path> find_ae_extensions_dir(const DccContext& ctx = DccContext::current());
std::optional<std::filesystem::path> find_ps_uxp_plugins_dir(const DccContext& ctx = DccContext::current());

// Validators take the path exactly as typed: no "~" or variable expansion. An empty text is a path
// that does not exist.
Validation validate_blender_addons(const std::string& path, const DccContext& ctx = DccContext::current());
Validation validate_cinema4d_plugins(const std::string& path, const DccContext& ctx = DccContext::current());
Validation validate_unreal_engine(const std::string& path, const DccContext& ctx = DccContext::current());
Validation validate_maya_scripts(const std::string& path, const DccContext& ctx = DccContext::current());
Validation validate_max_scripts(const std::string& path, const DccContext& ctx = DccContext::current());
Validation validate_nuke_plugin_dir(const std::string& path, const DccContext& ctx = DccContext::current());
Validation validate_ae_extensions(const std::string& path, const DccContext& ctx = DccContext::current());
Validation validate_ps_uxp_plugins(const std::string& path, const DccContext& ctx = DccContext::current());

}  // namespace orvenmark::config
