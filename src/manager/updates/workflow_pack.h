#pragma once
// The workflow pack: a zip of workflows the update service publishes, unpacked into
// <data folder>/workflows (the service's packs into its subfolder `workflows`, older installs lie
// flat). The same folder holds the cached workflow files <id>.json, which an update keeps.
// Every call blocks: run it on a worker.
#include "manager/update_client/updater.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace orvenmark::updater {

// <data folder>/workflows
std::filesystem::path workflow_pack_dir();

// A usable pack: workflows/workflows or workflows holds a manifest.json whose `workflows` array
// has an entry whose id (a plain file name) names an <id>.json beside it.
bool workflow_install_is_healthy();

struct WorkflowUpdateCheck {
    bool available = false;
    std::string remote_version;
    std::string installed_version;
    std::string error;  // kServiceUnreachable when the document could not be read: not "up to date"
};

// available: the service's version is newer than the installed one, or no usable pack is installed
// and the service names a version.
WorkflowUpdateCheck check_workflow_updates(double timeout_s = kManifestTimeoutSeconds);

// Downloads the pack (verified against the document's sha256: a document without one fails before
// any download), unpacks it into a staging folder beside the pack folder, then swaps each of its
// top-level names in by rename (the old entry moved aside, put back when a later rename fails) and
// records the version last. Any failure leaves the old pack and version as they were. Downloads
// run one after another. Returns the pack folder; throws UpdateError.
std::filesystem::path download_workflow_update(const DownloadProgress& progress = {});

// A kill between the renames of a pack update leaves a top-level name of the pack missing and its
// old entry in "<data folder>/.workflows.update-<pid>-XXXXXX/old/<name>". For those folders of
// processes that are not alive (by alive): each old entry whose name is missing in the pack folder
// is put back, then the folders are removed. A live process's folders stay. Runs at start and
// before every pack update. Answers how many folders were removed.
std::size_t repair_workflow_pack_swaps(const std::function<bool(long long)>& alive);

namespace detail {
// The two renames of one top-level name of an update (tests call them one by one): what stands
// under name in pack moves to aside/name (false when nothing stood there), then staged/name takes
// its place. Throw UpdateError.
bool move_pack_entry_aside(const std::filesystem::path& pack, const std::filesystem::path& aside,
                           const std::string& name);
void move_pack_entry_in(const std::filesystem::path& staged, const std::filesystem::path& pack,
                        const std::string& name);
// "<data folder>/.workflows.update-<pid>-XXXXXX", the staging folder of one update.
std::filesystem::path make_pack_staging();
}  // namespace detail

}  // namespace orvenmark::updater
