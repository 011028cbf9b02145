#pragma once
// The bridge folder: the data shipped with the Manager (workflows/manifest.json and the workflow
// files, plugin payloads, images). Found once per process; the constants follow from it.
#include "support/folder_trust.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvenmark::bridge {

// What the search looks at. Production fills it from the process (default_bridge_search()); tests
// give fixture folders.
struct BridgeSearch {
    std::optional<std::string> orvenmark_bridge_dir;         // $ORVENMARK_BRIDGE_DIR
    std::optional<std::string> legacy_bridge_dir;            // $BRACKENFOLD_BRIDGE_DIR
    std::filesystem::path home;                              // for a leading "~"
    std::filesystem::path executable;                        // the running program; links are resolved
    std::optional<std::filesystem::path> packaged_data_dir;  // a packaged build's unpacked data
    std::filesystem::path modules_dir;                       // the folder that holds the program's code
    // Decides whether a folder found by walking up could have been planted by another user.
    support::FolderTrust trust = support::current_folder_trust();
};

// The candidates in the order they are tried: the environment's folder, the packaged data folder,
// then the walk: the executable's real folder and its parents (ten in all), the modules folder and
// its parents (ten in all). The first that holds a folder named "workflows" is the bridge folder;
// a folder of the walk is passed over (one warning naming it) when another user could have
// planted it (support::planted_by_another_user): an AppImage runs from below /tmp, where anyone
// may create a "workflows" folder.
std::vector<std::filesystem::path> bridge_dir_candidates(const BridgeSearch& search);

// The first candidate holding "workflows" that is not passed over; when none is found, the folder
// two levels above the modules folder, whether it holds "workflows" or not, unless another user
// could have planted that one: then the packaged data folder (empty when there is none).
std::filesystem::path find_bridge_dir(const BridgeSearch& search);

// The process's own search inputs: the environment, HOME, /proc/self/exe (really), the packaged
// data folder <exe folder>/../share/orvenmark-manager, and as the modules folder the folder of the
// loaded image that holds this code, as the loader names it (links not resolved).
BridgeSearch default_bridge_search();

// The running program's path with links resolved; empty when the system cannot tell.
std::filesystem::path executable_path();
// <executable's folder>/../share/orvenmark-manager, where a packaged build unpacks its data.
std::filesystem::path packaged_data_dir();

// Fixed on first use for the life of the process.
const std::filesystem::path& BRIDGE_DIR();
const std::filesystem::path& WORKFLOWS_DIR();  // BRIDGE_DIR/workflows
const std::filesystem::path& MANIFEST_PATH();  // WORKFLOWS_DIR/manifest.json

// The error text with which a cancelled model download ends its task; no error message equals it.
inline constexpr const char* DOWNLOAD_CANCELLED_SENTINEL =
    "\x1e"
    "orvenmark:download-cancelled"
    "\x1e";

// The environment variables the search reads.
inline constexpr const char* BRIDGE_DIR_ENV = "ORVENMARK_BRIDGE_DIR";
inline constexpr const char* LEGACY_BRIDGE_DIR_ENV = "BRACKENFOLD_BRIDGE_DIR";

}  // namespace orvenmark::bridge
