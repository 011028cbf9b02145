/*
 * Checks for, downloads and installs the workflow pack, and repairs an install that was cut off. A
 * download takes a process-wide lock, repairs leftovers, reads the manifest, fetches the archive
 * into a temporary folder, unpacks it to new in a staging folder and swaps the top-level names by
 * rename, parking replaced entries in old. No current entry is moved aside until the whole archive
 * is unpacked. The repair relies on that staging layout: the process id in the folder name and the
 * replaced entries under old.
 */
#include "manager/updates/workflow_pack.h"

#include "manager/app/config.h"
#include "manager/app/instance_lock.h"
#include "manager/updates/plugin_releases.h"
#include "support/archive.h"
#include "support/json_io.h"
#include "support/json_text.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

namespace orvenmark::updater {

namespace fs = std::filesystem;
using support::Json;

namespace {

// "<data folder>/.workflows.update-<pid>-XXXXXX"
constexpr const char* kStagingPrefix = ".workflows.update-";

// Function-local static, so it is built on first use even when two threads arrive together. It
// orders downloads within this process only.
std::mutex& pack_download_mutex() {
    static std::mutex mutex;
    return mutex;
}

// One listed workflow with its file present is enough; the others may be missing. An unreadable or
// unparsable manifest counts as no pack, not as an error.
bool folder_holds_usable_pack(const fs::path& folder) {
    std::ifstream in(folder / "manifest.json", std::ios::binary);
    if (!in) return false;
    std::ostringstream body;
    body << in.rdbuf();
    std::string error;
    const auto manifest = support::parse_json_text(body.str(), support::JsonTop::Object, &error);
    if (!manifest) return false;
    const Json* workflows = json_text::member(*manifest, "workflows");
    if (!workflows || !workflows->is_array()) return false;
    for (const Json& entry : *workflows) {
        if (!entry.is_object()) continue;
        const std::string id = json_text::member_text(entry, "id");
        // An id is a file name beside the manifest, never a path.
        if (!support::is_plain_name(id)) continue;
        // With an error code, a failed lookup reads as a missing file and the search goes on
        // instead of throwing.
        std::error_code ec;
        if (fs::exists(folder / (id + ".json"), ec)) return true;
    }
    return false;
}

// The version recorded in the config, or the built-in one when nothing has been recorded yet.
std::string installed_pack_version() {
    const Json installed = config::get_installed_versions();
    const Json* version = json_text::member(installed, "workflows");
    return version ? text::trim(json_text::text_of(*version)) : std::string(config::WORKFLOW_VERSION);
}

// Moves the staged top-level entries into the pack folder one by one; whatever stood under a name
// waits in `aside` until every rename has worked, and is put back when one fails.
void swap_in_top_level(const fs::path& staged, const fs::path& aside, const fs::path& pack,
                       const std::vector<std::string>& names) {
    // One name whose two renames both worked. had_old tells the roll-back whether an old entry
    // waits in aside.
    struct Done {
        std::string name;
        bool had_old;
    };
    std::vector<Done> done;
    // Undoes finished names, newest first. The new entry has to go before the old one returns,
    // because a rename onto a non-empty folder fails. Errors are ignored so that one stuck name
    // does not stop the others from being restored.
    const auto roll_back = [&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            std::error_code ignored;
            support::remove_tree_no_follow(pack / it->name, ignored);
            if (it->had_old) fs::rename(aside / it->name, pack / it->name, ignored);
        }
    };
    // Made before the first rename, so a failure here leaves the pack as it was.
    std::error_code ec;
    fs::create_directories(aside, ec);
    if (ec) throw UpdateError("Cannot prepare the workflow update: " + ec.message());
    for (const std::string& name : names) {
        bool had_old = false;
        try {
            had_old = detail::move_pack_entry_aside(pack, aside, name);
        } catch (const UpdateError&) {
            roll_back();
            throw;
        }
        try {
            detail::move_pack_entry_in(staged, pack, name);
        } catch (const UpdateError&) {
            // This name is not in done yet, so roll_back would miss it: its old entry is put back
            // here first. Example: with names a and b, when b cannot move in, b is restored here
            // and a by roll_back.
            std::error_code ignored;
            if (had_old) fs::rename(aside / name, pack / name, ignored);
            roll_back();
            throw;
        }
        done.push_back({name, had_old});
    }
}

// Lists the folder completely before the caller starts renaming entries out of it; sorting makes
// the swap order independent of the file system's order.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // An error also ends the loop, so it is tested afterwards: a partial list would install half a
    // pack.
    if (ec) throw UpdateError("Cannot list " + folder.string() + ": " + ec.message());
    std::sort(names.begin(), names.end());
    return names;
}

bool process_alive(long long pid) {
    return instance_lock::process_alive(pid);
}

}  // namespace

namespace detail {

// symlink_status looks at the link itself, so a dangling link still counts as an entry and is
// moved aside.
bool move_pack_entry_aside(const fs::path& pack, const fs::path& aside, const std::string& name) {
    const fs::path target = pack / name;
    std::error_code ec;
    if (fs::symlink_status(target, ec).type() == fs::file_type::not_found) return false;
    // A rename moves a link itself, never what it points at.
    fs::rename(target, aside / name, ec);
    if (ec) throw UpdateError("Cannot move " + target.string() + " aside: " + ec.message());
    return true;
}

// A plain rename, so staged and pack have to lie on the same file system, and the old entry under
// name should be out of the way already.
void move_pack_entry_in(const fs::path& staged, const fs::path& pack, const std::string& name) {
    std::error_code ec;
    fs::rename(staged / name, pack / name, ec);
    if (ec) throw UpdateError("Cannot move the new " + name + " into place: " + ec.message());
}

// Turns the system error into UpdateError, the one type that the callers of an update have to
// catch.
fs::path make_pack_staging() {
    const fs::path pack = workflow_pack_dir();
    try {
        return support::make_pid_tagged_dir(pack.parent_path(), kStagingPrefix);
    } catch (const std::system_error& error) {
        throw UpdateError("Cannot create a staging folder beside " + pack.string() + ": " +
                          error.code().message());
    }
}

}  // namespace detail

std::size_t repair_workflow_pack_swaps(const std::function<bool(long long)>& alive) {
    const fs::path pack = workflow_pack_dir();
    const std::vector<fs::path> stale = support::dead_pid_folders(
        pack.parent_path(), {kStagingPrefix},
        [](std::string_view name) { return name.starts_with(kStagingPrefix); }, alive);
    for (const fs::path& folder : stale) {
        const fs::path old = folder / "old";
        std::error_code ec;
        // A stale folder without old, from a process that ended before its swap, sets ec at once
        // and the loop body does not run.
        for (fs::directory_iterator it(old, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path live = pack / it->path().filename();
            std::error_code step;
            // A name that stands in the pack is kept. Example: killed between the two renames of
            // workflows, the pack lacks that name and old/workflows returns; killed after both,
            // the new entry stays and the old copy goes with its folder.
            if (fs::symlink_status(live, step).type() != fs::file_type::not_found) continue;
            fs::rename(it->path(), live, step);
            if (step)
                qCWarning(lcUpdater, "Cannot put back %s from %s: %s", live.c_str(), it->path().c_str(),
                          step.message().c_str());
            else
                qCWarning(lcUpdater, "Put back %s left aside by an interrupted workflow update",
                          live.c_str());
        }
    }
    // Removal comes last, since the entries to put back lie inside these folders.
    return support::remove_folders(stale);
}

fs::path workflow_pack_dir() {
    return config::get_orvenmark_data_dir() / "workflows";
}

bool workflow_install_is_healthy() {
    const fs::path pack = workflow_pack_dir();
    return folder_holds_usable_pack(pack / "workflows") || folder_holds_usable_pack(pack);
}

// Three outcomes: no document sets error, an empty document means nothing is offered and no error,
// and otherwise the versions and the state of the install decide.
WorkflowUpdateCheck check_workflow_updates(double timeout_s) {
    WorkflowUpdateCheck result;
    const auto manifest = fetch_manifest(WORKFLOWS_MANIFEST_URL(), timeout_s);
    if (!manifest) {
        result.error = kServiceUnreachable;
        return result;
    }
    if (manifest->empty()) return result;
    const WorkflowPackManifest pack = read_workflow_pack_manifest(*manifest);
    result.remote_version = text::trim(pack.version);
    result.installed_version = installed_pack_version();
    const bool healthy = workflow_install_is_healthy();
    // An unusable install is offered the pack even at an equal version: with 1.4 recorded and 1.4
    // published but manifest.json gone, available is true.
    result.available = is_newer(result.remote_version, result.installed_version) ||
                       (!healthy && !result.remote_version.empty());
    if (!healthy) {
        qCWarning(lcUpdater,
                  "Local workflow install missing or incomplete; forcing workflow update offer (local=%s, "
                  "remote=%s)",
                  result.installed_version.c_str(), result.remote_version.c_str());
    }
    return result;
}

fs::path download_workflow_update(const DownloadProgress& progress) {
    // The main window's silent update and the Updates page may both start one.
    std::lock_guard<std::mutex> one_at_a_time(pack_download_mutex());
    // Runs under the lock and before anything new is staged, so the swap below starts from a pack
    // whose missing names have been put back where possible.
    repair_workflow_pack_swaps(process_alive);
    const auto manifest = fetch_manifest(WORKFLOWS_MANIFEST_URL(), kManifestTimeoutSeconds);
    if (!manifest || manifest->empty()) throw UpdateError("Could not fetch workflow manifest");
    const WorkflowPackManifest document = read_workflow_pack_manifest(*manifest);
    const std::string filename = text::trim(document.filename);
    const std::string digest = text::trim(document.sha256);
    const std::string version = text::trim(document.version);
    // The pack names the models and custom nodes a setup installs: it is never taken unverified.
    if (digest.empty()) throw UpdateError("Workflow pack has no SHA-256 checksum.");
    // Only the last path component names the local file, while the URL keeps the whole value:
    // packs/v2.zip is requested as such and stored as v2.zip.
    const std::string local_name = fs::path(filename).filename().string();
    if (!support::is_plain_name(local_name))
        throw UpdateError("Workflow pack manifest names no usable file: " + filename);

    support::TempFolder temp("om_workflows_");
    const fs::path archive = temp.path() / local_name;
    download_file(DOWNLOAD_BASE_URL() + "/workflows/" + filename, archive, digest, progress);

    const fs::path pack = workflow_pack_dir();
    std::error_code ec;
    // Also creates the data folder on a first install, which the staging folder needs as its
    // parent.
    fs::create_directories(pack, ec);
    if (ec) throw UpdateError("Cannot create " + pack.string() + ": " + ec.message());
    // Staged next to the pack, not in the temporary folder, because a rename fails across file
    // systems.
    const fs::path staging = detail::make_pack_staging();
    const support::StagingGuard guard(staging);
    safe_extract(archive, staging / "new");
    temp.remove();
    // Only names found in the archive are swapped, so other entries of the pack folder, such as
    // cached workflow files, stay where they are.
    swap_in_top_level(staging / "new", staging / "old", pack, names_in(staging / "new"));
    // A throw or a kill before this line leaves the old version on record, so a newer pack is
    // still offered by the next check.
    config::set_installed_version("workflows", version);
    qCInfo(lcUpdater, "Workflows updated to %s at %s", version.c_str(), pack.string().c_str());
    return pack;
}

}  // namespace orvenmark::updater
