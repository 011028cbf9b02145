#pragma once
// The Manager's own update: the check against the manager manifest, the verified download and the
// replacement of the installed program on each system, and the replace step an update process
// runs at start-up. The system steps are functions of the platform and of paths, so each is run
// here on temporary trees. Check and apply block: run them on a worker.
#include "manager/app/config.h"
#include "manager/update_client/updater.h"
#include "support/paths.h"
#include "support/process.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace orvenmark::updater {

inline constexpr const char* VERSION = config::APP_VERSION;
inline constexpr const char* kNoPlatformDigest = "The update manifest has no SHA-256 for this system.";

struct UpdateCheckResult {
    bool available = false;
    std::string latest;  // the document's version; the checked version when no usable document
    std::string url;     // the package for the running system; empty when no usable document
    bool force_required = false;
    std::string reason;
    std::string sha256;  // the package's digest, carried to the apply with the URL
    // Set when there is no answer to show as "up to date": kServiceUnreachable, kNoPlatformDigest.
    std::string error;
};

UpdateCheckResult check_for_update(const std::optional<std::string>& current_version = std::nullopt,
                                   double timeout_s = kManifestTimeoutSeconds,
                                   support::Platform platform = support::current_platform());

// Starts program with arguments, detached, telling it to wait for this process.
using StartProgram =
    std::function<void(const std::filesystem::path& program, const std::vector<std::string>& args)>;
using RunTool = std::function<support::ProcessResult(const std::vector<std::string>& argv)>;
// Copies a file's bytes; the replacement steps take it so a failing copy can be shown.
using CopyBytes = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
using RenamePath = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;

// What an apply works on; the defaults are the running process.
struct ApplyContext {
    support::Platform platform = support::current_platform();
    std::filesystem::path executable;  // empty: restart::manager_executable()
    StartProgram start;                // empty: restart::start_successor (arguments: a detached start)
    RunTool run_tool;                  // empty: support::run_process (hdiutil)
    long long pid = 0;                 // 0: this process
};

// Downloads url verified against sha256 and puts it in place of the installed program: Linux
// replaces the executable (old or new, never broken) and starts it; macOS swaps the bundle (or
// replaces a plain executable) and starts it; Windows starts the downloaded update process. An
// empty URL or digest fails before any request. Throws UpdateError; the installed program is
// unchanged on every failure.
void download_and_apply_update(const std::string& url, const std::string& sha256,
                               const DownloadProgress& progress = {}, const ApplyContext& context = {});

// ---- System steps ----

// Linux: copies package to a unique temporary file beside target, checks the copy's SHA-256, gives
// it target's mode plus owner execute (0755 when target is missing), flushes it and renames it over
// target.
void replace_file_verified(const std::filesystem::path& package, const std::filesystem::path& target,
                           const std::string& sha256, const CopyBytes& copy = {});

// macOS: the nearest folder named *.app at or above executable.
std::optional<std::filesystem::path> find_installed_bundle(const std::filesystem::path& executable);
// folder itself when it is *.app; else its *.app entries; else any *.app below; the one named
// preferred_name, else the first found.
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& folder,
                                                     const std::string& preferred_name);
// Contents/MacOS/<name without .app>, else the first regular file there. Throws UpdateError.
std::filesystem::path bundle_executable(const std::filesystem::path& bundle);
// Stages a .dmg (attached with hdiutil), a .zip or a .app folder as <staging>/candidate.app.
std::filesystem::path stage_macos_package(const std::filesystem::path& package,
                                          const std::filesystem::path& staging,
                                          const std::string& preferred_name, const RunTool& run_tool);
// Swaps staged in for installed through .<name>.new-<pid> and .<name>.bak-<pid>; a failed move
// puts the old bundle back.
void swap_app_bundle(const std::filesystem::path& staged, const std::filesystem::path& installed,
                     long long pid, const RenamePath& rename = {});

// Windows: the update process's arguments.
std::vector<std::string> windows_update_arguments(const std::filesystem::path& running_executable);

// ---- Replace step of an update process ----

struct UpdateFlagHooks {
    std::filesystem::path own_executable;  // empty: the running program
    // Copies own executable over target; a permission error (the old Manager still runs) is retried.
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void(const std::filesystem::path&)> start;
};
inline constexpr int kReplaceAttempts = 20;
inline constexpr std::chrono::milliseconds kReplaceRetryDelay{500};

// Returns false at once unless args (without the program name) hold --update and --replace <path>;
// otherwise copies over <path> (retrying), starts it whether or not the copy worked, and returns
// true: the caller then exits with status 0.
bool handle_update_flag(const std::vector<std::string>& args, const UpdateFlagHooks& hooks = {});

}  // namespace orvenmark::updater
