#pragma once
// The Photoshop and After Effects sidecar servers: server.py scripts shipped inside the plugin
// payloads, run in a Python 3 interpreter beside the Manager, each on its own port. The Manager
// only finds the script and an interpreter, starts the child with the port, sends its output to a
// log file in the data folder and ends it again; what the script serves is its own business.
//
// Start and stop are called on the UI thread (a stop may wait up to 3 s for the child).
#include "support/folder_trust.h"
#include "support/paths.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QProcess;

namespace orvenmark::service {

inline constexpr int PS_SIDECAR_PORT = 49849;
inline constexpr int AE_SIDECAR_PORT = 49850;
// How long a stop waits for the child to end after asking it to, before killing it.
inline constexpr std::chrono::milliseconds SIDECAR_STOP_GRACE{3000};

// What tells the two sidecars apart.
struct SidecarKind {
    std::string short_name;        // "PS", in the printed lines
    std::string payload_folder;    // the application's folder inside a plugin payload: "photoshop"
    std::string plugin_folder;     // "com.orvenmark.bridge.ps"
    std::string installed_folder;  // the installed copy's folder in the data folder: "ps_uxp_plugin"
    std::string log_name;          // "ps_sidecar.log", in the data folder
    std::string port_file;         // "ps_sidecar_port", in the data folder; the script writes it
    int port = 0;
};
SidecarKind ps_sidecar_kind(int port = PS_SIDECAR_PORT);
SidecarKind ae_sidecar_kind(int port = AE_SIDECAR_PORT);

// Where the script is looked for. The program folder's parents are not searched: a folder above
// the program (an AppImage runs from under /tmp) may be writable by other users.
struct SidecarSearch {
    std::optional<std::filesystem::path> resource_dir;  // a packaged build's resource folder
    std::filesystem::path bridge_dir;                   // the bridge folder found at start-up
    std::filesystem::path data_dir;                     // the data folder
    support::FolderTrust trust = support::current_folder_trust();
};
// The packaged resource folder when it exists, bridge::BRIDGE_DIR(), the data folder.
SidecarSearch default_sidecar_search();

// The candidates in the order they are tried: <resource>/<payload>/<plugin>/sidecar/server.py,
// the same below the bridge folder, <data>/<installed>/<plugin>/sidecar/server.py, and the plugin
// cache <data>/plugins/<payload>/<payload>/<plugin>/sidecar/server.py. Each joined with safe_join.
std::vector<std::filesystem::path> sidecar_script_candidates(const SidecarKind& kind,
                                                             const SidecarSearch& search);
// The first candidate that is an existing file no other user could have planted
// (support::planted_by_another_user); one passed over gets a warning naming it.
std::optional<std::filesystem::path> find_sidecar_script(const SidecarKind& kind,
                                                         const SidecarSearch& search);

// Lists the paths that match a wildcard pattern ('*' within one path step), in the order the file
// system lists them.
using GlobFunction = std::function<std::vector<std::string>(const std::string& pattern)>;
// The interpreters tried, in order: /usr/bin/python3, /usr/local/bin/python3,
// /opt/homebrew/bin/python3, and on Windows the matches of C:\Python3*\python.exe, of
// C:\Users\*\AppData\Local\Programs\Python\Python3*\python.exe and, with LOCALAPPDATA set, of
// <LOCALAPPDATA>\Programs\Python\Python3*\python.exe.
std::vector<std::string> python_candidates(support::Platform platform, const GlobFunction& glob,
                                           const std::optional<std::string>& local_app_data);
// The first candidate that is an existing file, else the bare name "python3" (looked up on PATH
// when the child starts).
std::string find_python(support::Platform platform, const GlobFunction& glob,
                        const std::optional<std::string>& local_app_data,
                        const std::function<bool(const std::string&)>& is_file);
std::string find_python();
// The file system's matches of a pattern whose steps are separated by '/' or '\'.
std::vector<std::string> glob_paths(const std::string& pattern);

// One sidecar: its process handle and the lock that guards it.
class SidecarServer {
public:
    struct Hooks {
        std::function<SidecarSearch()> search = default_sidecar_search;
        std::function<std::string()> python = [] { return find_python(); };
        std::function<std::filesystem::path()> data_dir;  // empty: the data folder
        std::function<void(const std::string&)> print;    // empty: a line on standard output
        std::chrono::milliseconds stop_grace = SIDECAR_STOP_GRACE;
    };

    explicit SidecarServer(SidecarKind kind);
    SidecarServer(SidecarKind kind, Hooks hooks);
    ~SidecarServer();  // stops the child
    SidecarServer(const SidecarServer&) = delete;
    SidecarServer& operator=(const SidecarServer&) = delete;

    // True when the sidecar runs after the call (also when it already ran); false when no script
    // was found or the child could not be started.
    bool start();
    // Ends the child if one was started (terminate, wait, kill), then removes the port file. Never fails.
    void stop();
    // A child was started and has not exited.
    bool is_running();
    long long process_id();  // the running child's pid, 0 when none

private:
    bool running_locked();
    void print(const std::string& line) const;
    std::filesystem::path data_dir() const;

    SidecarKind kind_;
    Hooks hooks_;
    std::mutex mutex_;
    std::unique_ptr<QProcess> process_;
};

// The Manager's two sidecars on their default ports.
bool start_ps_sidecar();
void stop_ps_sidecar();
bool is_ps_sidecar_running();
bool start_ae_sidecar();
void stop_ae_sidecar();
bool is_ae_sidecar_running();
std::optional<std::filesystem::path> find_ps_sidecar_script();
std::optional<std::filesystem::path> find_ae_sidecar_script();

}  // namespace orvenmark::service
