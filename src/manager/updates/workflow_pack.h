#pragma once
// The workflow pack: a zip of workflows the update service publishes, unpacked into
// <data folder>/workflows (the service's packs into its subfolder `workflows`, older installs lie
// flat). The same folder holds the cached workflow files <id>.json, which an update keeps.
// Every call blocks: run it on a worker.
#include "manager/updates/updater.h"

#include <filesystem>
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

}  // namespace orvenmark::updater
