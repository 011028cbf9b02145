#pragma once
// The engine link: <ComfyUI>/custom_nodes/houdini-comfyui-connection points at the Houdini plugin
// source, so ComfyUI loads the bridge node from the same files Houdini uses and a refreshed plugin
// cache needs no new link. A directory junction on Windows, a symbolic link elsewhere.
//
// Nothing here deletes what a link points at: links are unlinked, never recursed into. A real folder
// or file in the link's place is moved to a backup beside it (and back when no link can be made).
#include "manager/installer/dcc_installers.h"
#include "support/paths.h"
#include "support/process.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvenmark::installer {

inline constexpr const char* ENGINE_LINK_NAME = "houdini-comfyui-connection";

struct EngineLinkOptions {
    support::Platform platform = support::current_platform();
    // Seconds since the epoch, naming the backup.
    std::function<std::int64_t()> now_seconds;
    // Child processes (the Windows cmd lines); default support::run_process.
    std::function<support::ProcessResult(const support::ProcessOptions&)> run;
    // Makes the link at link pointing to target; throws std::filesystem::filesystem_error. Default:
    // a directory symbolic link, or on Windows `cmd /c mklink /J`. Tests make it refuse.
    std::function<void(const std::filesystem::path& target, const std::filesystem::path& link)> make_link;
};
EngineLinkOptions default_engine_link_options();

// Creates or repairs the link; bridge_dir is its target (a plugin source), comfyui_path the ComfyUI
// root. (true, "Symlink already exists" / "Created symlink: <link>" / "Replaced existing folder and
// created symlink: <link> (backup: <backup>)") or (false, reason). Throws
// std::filesystem::filesystem_error when custom_nodes cannot be created.
InstallOutcome create_comfyui_symlink(const std::filesystem::path& bridge_dir,
                                      const std::filesystem::path& comfyui_path,
                                      const EngineLinkOptions& options = default_engine_link_options());

// An entry stands at the path, links not followed; one whose status cannot be read counts as present.
bool path_lexists(const std::filesystem::path& path) noexcept;
// The path exists, links followed; errors give false.
bool path_exists(const std::filesystem::path& path) noexcept;
// Windows: the entry's own attributes carry the reparse-point bit (junctions do). False elsewhere
// and on errors.
bool is_windows_reparse_point(const std::filesystem::path& path,
                              support::Platform platform = support::current_platform()) noexcept;

// One cmd line for `cmd /c`: the words, then each path in double quotes. cmd parses its line again
// (expanding %NAME% even inside quotes), so a path holding %, " or a control character is refused
// with "<path>: unsupported character in path" in error.
struct CmdLine {
    std::vector<std::string> argv;  // {"cmd", "/c", "<line>"}
    std::string error;
};
CmdLine windows_cmd_line(const std::vector<std::string>& words,
                         const std::vector<std::filesystem::path>& paths);

// Removes a Windows link or junction without touching its target: `cmd /c rmdir`, then
// `cmd /c del /f /q`. Throws std::runtime_error "Failed to remove existing link/junction: <path>
// (<detail>)" when both fail.
void remove_windows_link_entry(const std::filesystem::path& path,
                               const EngineLinkOptions& options = default_engine_link_options());

}  // namespace orvenmark::installer
