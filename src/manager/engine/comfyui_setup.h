#pragma once
// Installs ComfyUI as the managed engine: finds Python 3.10+ and Git, clones or updates the
// repository, creates the virtual environment, installs PyTorch for the machine's GPU and
// ComfyUI's requirements, and verifies the result. Also removes an installation (keeping its
// models when asked) and tells whether the managed engine is installed.
//
// Removal never touches a folder that holds something the user did not give us: the home folder,
// a filesystem root, the data folder or a folder above them, and any folder with content that is
// neither a ComfyUI installation nor named comfyui_orvenmark are refused with a RemovalError.
// Links inside the tree are removed, never followed.
#include "support/paths.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvenmark::comfyui_setup {

inline constexpr int INSTALL_TOTAL_STAGES = 5;

struct InstallStage {
    int step;
    const char* label;
};
inline constexpr std::array<InstallStage, INSTALL_TOTAL_STAGES> INSTALL_STAGES{{
    {1, "Cloning ComfyUI"},
    {2, "Creating virtual environment"},
    {3, "Installing PyTorch"},
    {4, "Installing requirements"},
    {5, "Verifying"},
}};
// Reported as step 1 before cloning when Git must be installed first (Windows only).
inline constexpr const char* STAGE_INSTALLING_GIT = "Installing Git";

inline constexpr const char* COMFYUI_REPO = "https://github.com/comfyanonymous/ComfyUI.git";
inline constexpr const char* PYTORCH_DOWNLOAD_HOST = "https://download.pytorch.org";
inline constexpr const char* GIT_FOR_WINDOWS_URL =
    "https://github.com/git-for-windows/git/releases/download/v2.47.1.windows.2/Git-2.47.1.2-64-bit.exe";
// The digest of the release above has not been verified here, so no digest is pinned: this value can
// never match a download, and the Git for Windows step refuses to run anything until a verified
// SHA-256 of that file replaces it.
inline constexpr const char* GIT_FOR_WINDOWS_SHA256 = "UNSET-verified-sha256-of-Git-2.47.1.2-64-bit.exe";

// Every command has a bound, so a stuck download or build ends the install with an error instead of
// leaving it waiting for ever. The long ones are generous: PyTorch alone is gigabytes.
struct InstallTimeouts {
    std::chrono::milliseconds probe{5000};       // python --version, git --version
    std::chrono::milliseconds gpu_query{10000};  // nvidia-smi
    std::chrono::milliseconds clone{std::chrono::minutes(30)};
    std::chrono::milliseconds pull{std::chrono::minutes(10)};
    std::chrono::milliseconds venv{std::chrono::minutes(10)};
    std::chrono::milliseconds torch{std::chrono::minutes(120)};
    std::chrono::milliseconds requirements{std::chrono::minutes(60)};
    std::chrono::milliseconds verify{std::chrono::minutes(10)};
    std::chrono::milliseconds git_download{std::chrono::minutes(20)};
    std::chrono::milliseconds git_installer{std::chrono::seconds(300)};
};

// What an install or removal works with. The defaults are the product's; tests point the addresses
// at loopback fakes and shorten the time-outs.
struct InstallOptions {
    support::Platform platform = support::current_platform();
    // The folder to work on; empty: the managed engine folder, re-read from the configuration.
    std::function<std::filesystem::path()> resolve_folder;
    // Python commands to try, in order; empty: the platform's usual list.
    std::vector<std::vector<std::string>> python_candidates;
    // Put the usual tool folders that PATH lacks in front of the children's PATH.
    bool add_tool_paths = true;
    std::string repo_url = COMFYUI_REPO;
    std::string pytorch_host = PYTORCH_DOWNLOAD_HOST;
    std::string git_for_windows_url = GIT_FOR_WINDOWS_URL;
    std::string git_for_windows_sha256 = GIT_FOR_WINDOWS_SHA256;
    InstallTimeouts timeouts;
};

// All four are called on the install's worker thread; any of them may be left empty.
struct InstallCallbacks {
    std::function<void(const std::string&)> on_output;           // every progress line
    std::function<void(const std::string&)> on_error;            // once, when the install fails
    std::function<void()> on_done;                               // once, when it succeeded
    std::function<void(int, const std::string&, int)> on_stage;  // (step, label, total)
};

// Raised by uninstall when the folder must not be removed or could be neither removed nor moved aside.
class RemovalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The running install. The worker thread is detached: it ends on its own and never keeps the Manager
// alive; the handle only tells whether it has finished.
class InstallJob {
public:
    // Runs work on a new detached thread.
    static InstallJob start(std::function<void()> work);

    bool finished() const;
    bool wait_for(std::chrono::milliseconds timeout) const;  // true once finished
    void wait() const;

private:
    InstallJob();
    struct Shared {
        mutable std::mutex mutex;
        mutable std::condition_variable cv;
        bool done = false;
    };
    std::shared_ptr<Shared> shared_;
};

// main.py and the virtual environment's interpreter both exist in the managed engine folder.
bool is_installed();
bool is_installed_at(const std::filesystem::path& folder, support::Platform p = support::current_platform());

// Starts the install on a new worker thread and returns at once.
InstallJob install(InstallCallbacks callbacks = {}, InstallOptions options = {});

// Removes the managed engine folder on the calling thread; with preserve_models its models folder is
// kept beside it for the next install. Reports through on_output; throws RemovalError.
void uninstall(const std::function<void(const std::string&)>& on_output = {}, bool preserve_models = false,
               const InstallOptions& options = {});

// The first candidate that answers --version with Python 3.10 or newer, as its whole command.
std::optional<std::vector<std::string>> find_system_python(const InstallOptions& options);
// The major and minor number of a "Python 3.11.4" text.
std::optional<std::pair<int, int>> parse_python_version(const std::string& text);

// The PyTorch wheel index tag for the GPUs' compute capabilities (nvidia-smi's words).
std::vector<double> parse_compute_capabilities(const std::string& output);
std::string torch_tag_for(const std::vector<double>& capabilities);
std::string format_capabilities(const std::vector<double>& capabilities);

// Windows: PATH with the usual Git folders put in front, the last one added first.
std::string path_with_git_folders(const std::string& path_env, const std::string& local_app_data);

// Why folder must not be removed, or nothing when it may be.
std::optional<std::string> removal_refusal(const std::filesystem::path& folder);

}  // namespace orvenmark::comfyui_setup
