#pragma once
// The After Effects extension (Adobe CEP, per-user folder) and the Photoshop plugin (Adobe UXP,
// system-wide folder), and the check that tells whether an installed plugin is really present.
//
// After Effects loads unsigned extensions only in CEP debug mode, so installing it switches that on
// (and nothing switches it off). The UXP folder may belong to the administrator: the Photoshop
// payload is first assembled in <data folder>/_ps_staging, then swapped into place; on macOS a
// refused copy is repeated through osascript with administrator rights, which asks the user.
#include "manager/installer/dcc_folders.h"
#include "manager/installer/dcc_installers.h"
#include "support/process.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvenmark::installer {

inline constexpr const char* AE_EXTENSION_ID = "com.orvenmark.bridge";
inline constexpr const char* PS_PLUGIN_ID = "com.orvenmark.bridge.ps";
inline constexpr const char* PS_STAGING_DIR_NAME = "_ps_staging";
inline constexpr int CEP_DEBUG_MIN_CSXS = 9;
inline constexpr int CEP_DEBUG_MAX_CSXS = 14;
inline constexpr std::chrono::seconds CEP_DEFAULTS_TIMEOUT{5};
// Includes the time the user takes to answer the administrator prompt.
inline constexpr std::chrono::seconds ADMIN_COPY_TIMEOUT{60};

struct AdobeOptions {
    config::DccContext context = config::DccContext::current();
    // Holds _ps_staging; default config::get_orvenmark_data_dir().
    std::filesystem::path data_dir;
    // Child processes (defaults, osascript); default support::run_process.
    std::function<support::ProcessResult(const support::ProcessOptions&)> run;
    // Windows: sets the string value name=value under HKEY_CURRENT_USER\<key>; false when refused.
    // Default: QSettings in the native (registry) format.
    std::function<bool(const std::string& key, const std::string& name, const std::string& value)>
        set_user_registry_value;
    // Puts the staged Photoshop folder at dest; default a staged replacement. Throws on failure
    // (tests make it refuse with a permission error).
    std::function<void(const std::filesystem::path& staged, const std::filesystem::path& dest)>
        install_staged;
};
AdobeOptions default_adobe_options();

InstallOutcome install_aftereffects_plugin(const std::filesystem::path& bridge_dir,
                                           const std::optional<std::filesystem::path>& ae_extensions_dir,
                                           const AdobeOptions& options = default_adobe_options());
InstallOutcome install_photoshop_plugin(const std::filesystem::path& bridge_dir,
                                        const std::optional<std::filesystem::path>& ps_uxp_dir,
                                        const AdobeOptions& options = default_adobe_options());

// The folder to install into for what the user configured: the Adobe folder when nothing is given
// or the path names the application's own folder ("Adobe After Effects..." / "Adobe Photoshop...",
// or a component "Plug-ins"); a path inside a CEP (UXP) "extensions" folder, and any other path, as given.
std::filesystem::path resolve_ae_extensions_dir(
    const std::optional<std::filesystem::path>& path,
    const config::DccContext& ctx = config::DccContext::current());
std::filesystem::path resolve_ps_uxp_dir(const std::optional<std::filesystem::path>& path,
                                         const config::DccContext& ctx = config::DccContext::current());

// Switches CEP debug mode on for CSXS 9 to 14 (macOS: `defaults write`; Windows: the per-user
// registry; elsewhere nothing). Never fails.
void enable_cep_debug_mode(const AdobeOptions& options = default_adobe_options());
// The registry keys it sets on Windows, under HKEY_CURRENT_USER.
std::vector<std::string> cep_debug_registry_keys();

// Text quoted for the shell so that every character is taken literally: '...' with each ' written '\''.
std::string shell_single_quote(const std::string& text);
// Text escaped for an AppleScript string literal: backslash and double quote get a backslash;
// line breaks and tabs become \n, \r, \t, so the script stays one line.
std::string applescript_escape(const std::string& text);
// The shell command of the administrator copy: staged is copied beside dest, then swapped in (the old
// folder is put back when the swap fails). Absolute paths only.
std::string admin_copy_shell_command(const std::filesystem::path& staged, const std::filesystem::path& dest);
// The AppleScript for `osascript -e`: do shell script "<command>" with administrator privileges.
std::string admin_copy_applescript(const std::filesystem::path& staged, const std::filesystem::path& dest);

// True when the configured folder plainly lacks the installed plugin (nuke, blender, unreal,
// aftereffects are examined; every other id gives false). A blank target gives false; doubt gives
// true. Touches only the file system and never throws.
// Whether plugin_footprint_missing examines dcc_id's folder at all.
bool plugin_footprint_examined(const std::string& dcc_id);
bool plugin_footprint_missing(const std::string& dcc_id, const std::string& target_dir,
                              const config::DccContext& ctx = config::DccContext::current());

}  // namespace orvenmark::installer
