/*
 * Finds the folder a plugin is installed from and keeps the downloaded copies of plugins up to
 * date. get_plugin_bridge_dir tries the cache, then the bundled folder, then the server;
 * fetch_plugin_from_server compares the cache with the manifest and downloads when they differ. A
 * download is unpacked and checked in a staging folder beside the cache, marked with its version
 * and hash, and swapped in by renames. One recursive mutex per plugin covers these steps within
 * the process, while process ids in the staging names let a later run recognise and repair an
 * interrupted swap.
 */
#include "manager/installer/plugin_cache.h"

#include "manager/app/config.h"
#include "manager/app/instance_lock.h"
#include "manager/update_client/updater.h"
#include "support/atomic_file.h"
#include "support/folder_trust.h"
#include "support/json_text.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <QString>

#include <fnmatch.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace orvenmark::installer {

namespace {

namespace fs = std::filesystem;
using support::Json;

// Markers are kept at the top of a cache and in its plugin subfolder, so either copy can restore
// the other.
constexpr const char* kVersionMarker = ".version";
// Names of the folders a cache write stages in beside the cache (see make_plugin_cache_staging and
// updater::safe_extract) and of the old cache inside one while it is swapped.
constexpr const char* kStagingMarker = ".staging-";
constexpr const char* kExtractMarker = ".extract-";
constexpr const char* kAsideName = "old";
constexpr const char* kHashMarker = ".package_sha256";

// What a Houdini source must hold, relative to it, in the order a report names them.
constexpr std::array<const char*, 6> kHoudiniRequiredFiles = {
    "houdini/otls/rop_orvenmark.render.1.0.hda",
    "houdini/python3.11libs/houdini_comfyui_connection/__init__.py",
    "houdini/python3.11libs/houdini_comfyui_connection/rop_render_core.py",
    "core/__init__.py",
    "__init__.py",
    "src/rovivudure/nodes.py",
};
// These are reported as integrity issues such as "missing:core", apart from the required files
// above, which decide health. A reusable Houdini cache has to pass both tests.
constexpr std::array<const char*, 3> kHoudiniIntegrityItems = {"core", "workflows/manifest.json",
                                                               "houdini/python3.11libs"};
// Left-over copies of the HDA from earlier installs; a package must not ship them.
constexpr std::array<const char*, 2> kStaleBackupPatterns = {"*.bak*", "*.pre_*"};
constexpr std::size_t kStaleBackupsShown = 5;

// An error while testing counts as absent.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

using text::join;

std::string error_text(const std::exception& error) {
    return error.what();
}

// ---- Manifest cache ----

std::mutex& manifest_mutex() {
    static std::mutex mutex;
    return mutex;
}
// Read and write this only while holding manifest_mutex. It stays empty until a fetch succeeds and
// then keeps that manifest for the life of the process, unless the test hook clears it.
std::optional<Json>& manifest_cache() {
    static std::optional<Json> cache;
    return cache;
}

// ---- Markers ----

// UTF-8 with an optional byte-order mark; bytes that do not decode are dropped. Nothing when the
// file is absent or unreadable.
std::optional<std::string> read_marker_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read that broke off is treated like an absent file, so a partial version or hash is never
    // compared.
    if (in.bad()) return std::nullopt;
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    QString decoded = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // Bytes that are not valid UTF-8 were decoded to the replacement character; removing it drops
    // them.
    decoded.remove(QChar::ReplacementCharacter);
    return text::trim(decoded.toStdString());
}

// The top folder is read first and wins when the two copies differ. A blank marker counts as
// absent, so the subfolder's copy is used instead.
std::string read_marker(const std::string& dcc_id, const fs::path& folder, const char* name) {
    for (const fs::path& path : {folder / name, folder / dcc_id / name}) {
        if (auto value = read_marker_file(path); value && !value->empty()) return *value;
    }
    return {};
}

// Failure to write a marker is logged and does not stop the install; the other copy is still
// tried.
void write_markers(const fs::path& folder, const std::string& dcc_id, const std::string& value_in,
                   const char* name, const char* what, const InstallLog& on_log) {
    const std::string value = text::trim(value_in);
    // A blank value leaves existing markers as they are, so an unknown version or hash does not
    // erase a known one.
    if (value.empty()) return;
    std::vector<fs::path> targets = {folder / name};
    if (is_dir(folder / dcc_id)) targets.push_back(folder / dcc_id / name);
    for (const fs::path& target : targets) {
        try {
            support::write_file_atomic(target, value);
        } catch (const std::exception& error) {
            emit_install_log(on_log, "[WARN] " + dcc_id + ": could not write " + what + " marker at " +
                                         target.string() + " (" + error_text(error) + ")");
        }
    }
}

// ---- Health ----

// The health rules; reasons name shown_folder, so a staged package is reported as the cache it becomes.
std::pair<bool, std::string> health_of(const std::string& dcc_id, const fs::path& folder, bool reject_stale,
                                       const fs::path& shown_folder) {
    if (!path_exists(folder)) return {false, "Plugin cache missing: " + shown_folder.string()};
    // For other plugins the presence of the subfolder named after the id is the whole test.
    if (dcc_id != "houdini") {
        if (path_exists(folder / dcc_id)) return {true, "OK"};
        return {false, "Plugin cache missing expected directory: " + (shown_folder / dcc_id).string()};
    }
    // All missing files are gathered before returning, so one report names them together.
    std::vector<std::string> missing;
    for (const char* relative : kHoudiniRequiredFiles)
        if (!path_exists(folder / relative)) missing.emplace_back(relative);
    if (!missing.empty()) return {false, "Plugin cache is incomplete; missing: " + join(missing, ", ")};
    const fs::path otls = folder / "houdini" / "otls";
    if (reject_stale && path_exists(otls)) {
        // The set sorts the names and keeps each once: "a.hda.bak.pre_1" matches both patterns but
        // is listed one time. The sorting also makes the shortened list below the same on each
        // run.
        std::set<std::string> stale;
        std::error_code ec;
        // An error while listing ends the loop without throwing, and the names collected so far
        // decide the result.
        for (fs::directory_iterator it(otls, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            for (const char* pattern : kStaleBackupPatterns)
                if (::fnmatch(pattern, name.c_str(), 0) == 0) stale.insert(name);
        }
        if (!stale.empty()) {
            std::vector<std::string> shown(stale.begin(), stale.end());
            if (shown.size() > kStaleBackupsShown) shown.resize(kStaleBackupsShown);
            return {false, "Plugin cache contains stale HDA backups: " + join(shown, ", ")};
        }
    }
    return {true, "OK"};
}

// ---- Download ----

using support::TempFolder;

// The entry of `plugins` whose id equals dcc_id exactly.
std::optional<Json> exact_manifest_entry(const std::string& dcc_id, const Json& manifest) {
    const Json* plugins = json_text::member(manifest, "plugins");
    if (!plugins || !plugins->is_array()) return std::nullopt;
    for (const Json& item : *plugins) {
        const Json* id = json_text::member(item, "id");
        // The id must be a JSON string equal to dcc_id byte for byte. manifest_plugin_entry is
        // looser: it trims the id and also takes the text of other value types.
        if (id && id->is_string() && id->get<std::string>() == dcc_id) return item;
    }
    return std::nullopt;
}

std::string entry_text(const Json& entry, const char* key) {
    const Json* value = json_text::member(entry, key);
    return value ? json_text::text_of(*value) : std::string();
}

// Downloads, verifies, stages and swaps in; throws with the reason on any failure.
void download_into_cache(const std::string& dcc_id, const fs::path& cache, const std::string& filename,
                         const std::string& expected_hash, const std::string& server_version,
                         const InstallLog& on_log) {
    // Only the last part of the name is used on disk, while the address keeps the whole:
    // "v2/maya.zip" is requested in full but saved as "maya.zip" in the temporary folder.
    const std::string local_name = fs::path(filename).filename().string();
    if (!support::is_plain_name(local_name))
        throw updater::UpdateError("Invalid package file name: " + filename);
    TempFolder temp("om_plugin_" + dcc_id + "_");
    const fs::path archive = temp.path() / local_name;
    emit_install_log(on_log, "[RUN] " + dcc_id + ": downloading plugin package");
    updater::download_file(updater::DOWNLOAD_BASE_URL() + "/plugins/" + filename, archive, expected_hash);

    // The staging folder is made inside this parent, which does not exist before the first
    // download.
    fs::create_directories(cache.parent_path());
    const fs::path staging = make_plugin_cache_staging(cache);
    const support::StagingGuard guard(staging);
    updater::safe_extract(archive, staging);
    temp.remove();  // the archive is no longer needed; free its space before the swap
    // The check runs before the swap, so an incomplete package never displaces the old cache.
    // Reasons name the cache path, because the staging folder means nothing to the reader of the
    // log.
    const auto [healthy, reason] = health_of(dcc_id, staging, true, cache);
    if (!healthy) throw updater::UpdateError(reason);
    // Markers are written while the folder is still staged and so arrive together with the files.
    // Written after the swap, an interruption could leave a good cache without them, which would
    // then be downloaded again.
    write_plugin_version_markers(staging, dcc_id, server_version, on_log);
    write_plugin_hash_markers(staging, dcc_id, expected_hash, on_log);
    // swap_in_plugin_cache returns its error as text; throwing it here gives the caller one way to
    // learn of any failure.
    if (auto error = swap_in_plugin_cache(staging, cache)) throw updater::UpdateError(*error);
}

}  // namespace

void emit_install_log(const InstallLog& on_log, const std::string& text) {
    if (!on_log) return;
    try {
        on_log(text);
    } catch (...) {
        // A broken log window must not stop an install.
    }
}

// The id appears twice in a cache: for "maya" this gives <data>/plugins/maya, and the plugin
// itself lies in the maya folder inside that.
fs::path cached_plugin_dir(const std::string& dcc_id) {
    return config::get_orvenmark_data_dir() / "plugins" / dcc_id;
}

// The mutex is recursive because get_plugin_bridge_dir holds it while calling
// fetch_plugin_from_server, which locks it again. Entries are never removed, so the returned
// reference stays valid, and different plugins do not wait for each other. It does not hold back
// other processes.
std::recursive_mutex& plugin_cache_mutex(const std::string& dcc_id) {
    static std::mutex table_mutex;
    static std::map<std::string, std::unique_ptr<std::recursive_mutex>> table;
    std::lock_guard<std::mutex> lock(table_mutex);
    auto& slot = table[dcc_id];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    return *slot;
}

// Staging lies in the cache's own parent folder, so moving it into place is a rename between
// neighbours and not a copy. For "maya" the name begins with ".maya.staging-".
fs::path make_plugin_cache_staging(const fs::path& cache) {
    return support::make_pid_tagged_dir(cache.parent_path(),
                                        "." + cache.filename().string() + kStagingMarker);
}

namespace detail {
// Returns the holder folder, with the old cache inside it as "old", or an empty path when there
// was no cache. On failure the holder is removed, the cache stays where it was, and an exception
// is thrown.
fs::path move_plugin_cache_aside(const fs::path& cache) {
    std::error_code ec;
    // Links are not followed, so a dangling link in the cache's place is moved aside too instead
    // of being taken for an empty place.
    if (fs::symlink_status(cache, ec).type() == fs::file_type::not_found) return {};
    // The old cache waits in a folder of its own until the new one is in place.
    const fs::path holder = make_plugin_cache_staging(cache);
    fs::rename(cache, holder / kAsideName, ec);
    if (ec) {
        std::error_code ignored;
        support::remove_tree_no_follow(holder, ignored);
        throw std::runtime_error("Cannot move the old plugin cache aside: " + ec.message());
    }
    return holder;
}
}  // namespace detail

// Works in two passes: old caches whose place is empty are moved back first, then the leftover
// folders are removed. An empty only_id covers every plugin in plugins_dir, otherwise the folders
// of that one plugin alone.
std::size_t repair_plugin_cache_swaps(const fs::path& plugins_dir,
                                      const std::function<bool(long long)>& alive,
                                      const std::string& only_id) {
    const std::string own = "." + only_id + kStagingMarker;
    const std::vector<fs::path> stale = support::dead_pid_folders(
        plugins_dir, {kStagingMarker, kExtractMarker},
        [&](std::string_view name) {
            // An extract folder of a staging folder is named after it: "..<dcc id>.staging-...".
            if (only_id.empty()) return name.starts_with('.');
            // For "maya", own is ".maya.staging-". The first test matches its staging folders, and
            // the second drops one leading dot to match "..maya.staging-...", the extract folders.
            return name.starts_with(own) || (name.starts_with('.') && name.substr(1).starts_with(own));
        },
        alive);
    for (const fs::path& folder : stale) {
        // ".<dcc id>.staging-<pid>-XXXXXX": the extract folders of a staging folder never hold a cache.
        const std::string name = folder.filename().string();
        if (!support::pid_tag_of(name, kStagingMarker)) continue;
        // In ".maya.staging-12-abc" the marker starts at position 5, so four characters from
        // position 1 are taken: "maya".
        const std::string id = name.substr(1, name.rfind(kStagingMarker) - 1);
        const fs::path old = folder / kAsideName;
        const fs::path cache = plugins_dir / id;
        std::error_code ec;
        // The old cache goes back only when it is a real folder, not a link, and nothing stands in
        // the cache's place. If a cache is there, the swap had got far enough and the old copy is
        // removed with its holder.
        if (!support::is_plain_name(id) || fs::symlink_status(old, ec).type() != fs::file_type::directory ||
            fs::symlink_status(cache, ec).type() != fs::file_type::not_found)
            continue;
        fs::rename(old, cache, ec);
        if (ec)
            qCWarning(lcInstaller, "Cannot put back the plugin cache %s from %s: %s", cache.c_str(),
                      old.c_str(), ec.message().c_str());
        else
            qCWarning(lcInstaller, "Put back the plugin cache %s left aside by an interrupted update",
                      cache.c_str());
    }
    // This must follow the loop: a cache that was moved back is no longer inside its holder when
    // the holder is removed.
    return support::remove_folders(stale);
}

// Limits the repair to one plugin and asks the system whether each tagged process still runs, so
// folders another live process is working in are left alone.
void repair_plugin_cache_swap(const std::string& dcc_id) {
    repair_plugin_cache_swaps(
        cached_plugin_dir(dcc_id).parent_path(),
        [](long long pid) { return instance_lock::process_alive(pid); }, dcc_id);
}

// Returns nothing on success and the reason on failure. The staged folder must be on the cache's
// file system, because it is moved by rename. No lock is taken here; fetch_plugin_from_server
// already holds the plugin's mutex when it gets here.
std::optional<std::string> swap_in_plugin_cache(const fs::path& staged, const fs::path& cache) {
    // An earlier interrupted swap is repaired first, so that its old cache is back in place and
    // can serve as the fallback for this one. The staged folder made by this process carries a
    // live process id and is not taken for a leftover.
    repair_plugin_cache_swaps(
        cache.parent_path(), [](long long pid) { return instance_lock::process_alive(pid); },
        cache.filename().string());
    std::error_code ec;
    fs::path holder;
    try {
        holder = detail::move_plugin_cache_aside(cache);
    } catch (const std::exception& error) {
        return error_text(error);
    }
    // Stays empty when there was no old cache, and then there is nothing to put back.
    const fs::path aside = holder.empty() ? fs::path() : holder / kAsideName;
    const auto drop_holder = [&] {
        std::error_code ignored;
        if (!holder.empty()) support::remove_tree_no_follow(holder, ignored);
    };
    // Between moving the old cache aside and this rename the cache path does not exist. An
    // interruption in that gap is what repair_plugin_cache_swaps mends.
    fs::rename(staged, cache, ec);
    if (ec) {
        const std::string error = "Cannot move the new plugin cache into place: " + ec.message();
        std::error_code ignored;
        // The old cache has to leave the holder before drop_holder runs, because that deletes the
        // holder with its contents.
        if (!aside.empty()) fs::rename(aside, cache, ignored);
        drop_holder();
        return error;
    }
    // Staging folders are owner-only; the cache stays readable as a plugin folder is.
    fs::permissions(cache,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    // The result of setting the permissions is not looked at: the new cache is already in place,
    // so the swap counts as done.
    drop_holder();
    return std::nullopt;
}

// Returns a copy, so callers can read it without the lock.
std::optional<Json> get_plugin_manifest(double timeout_s) {
    {
        std::lock_guard<std::mutex> lock(manifest_mutex());
        if (manifest_cache()) return manifest_cache();
    }
    // Fetched outside the lock: a slow service must not hold up a thread that only reads the cache.
    auto fetched = updater::fetch_manifest(updater::PLUGINS_MANIFEST_URL(), timeout_s);
    // A failed fetch is not remembered, so the next call asks the service again.
    if (!fetched || !fetched->is_object()) return std::nullopt;
    std::lock_guard<std::mutex> lock(manifest_mutex());
    // Two threads may both have fetched. The first result stored is kept and both callers get that
    // one, so the process works with a single manifest.
    if (!manifest_cache()) manifest_cache() = std::move(fetched);
    return manifest_cache();
}

// A missing manifest, a missing or non-array plugin list and an unknown id all give nothing. With
// duplicate ids the first entry wins.
std::optional<Json> manifest_plugin_entry(const std::string& dcc_id, const std::optional<Json>& manifest) {
    if (!manifest) return std::nullopt;
    const Json* plugins = json_text::member(*manifest, "plugins");
    if (!plugins || !plugins->is_array()) return std::nullopt;
    for (const Json& item : *plugins) {
        const Json* id = json_text::member(item, "id");
        if (id && text::trim(json_text::text_of(*id)) == dcc_id) return item;
    }
    return std::nullopt;
}

std::pair<bool, std::string> plugin_cache_is_healthy(const std::string& dcc_id, const fs::path& folder,
                                                     bool reject_stale_houdini_backups) {
    return health_of(dcc_id, folder, reject_stale_houdini_backups, folder);
}

// Stricter than the health test for most plugins, since the subfolder must really be a folder and
// not just any entry.
bool plugin_cache_looks_usable(const std::string& dcc_id, const fs::path& folder) {
    return path_exists(folder) && is_dir(folder / dcc_id);
}

std::vector<std::string> plugin_cache_integrity_issues(const std::string& dcc_id, const fs::path& folder) {
    // Without the plugin folder the finer checks would only repeat the same finding, so this issue
    // is returned alone.
    if (!plugin_cache_looks_usable(dcc_id, folder)) return {"missing_dcc_root"};
    std::vector<std::string> issues;
    if (dcc_id == "houdini") {
        for (const char* item : kHoudiniIntegrityItems)
            if (!path_exists(folder / item)) issues.push_back(std::string("missing:") + item);
    }
    return issues;
}

std::string read_plugin_version(const std::string& dcc_id, const fs::path& folder) {
    return read_marker(dcc_id, folder, kVersionMarker);
}

std::string read_plugin_hash(const std::string& dcc_id, const fs::path& folder) {
    // Hashes are lower-cased on reading and on writing, and callers lower-case the manifest's
    // value, so letter case never causes a mismatch.
    return text::lower(read_marker(dcc_id, folder, kHashMarker));
}

void write_plugin_version_markers(const fs::path& folder, const std::string& dcc_id,
                                  const std::string& version, const InstallLog& on_log) {
    write_markers(folder, dcc_id, version, kVersionMarker, "version", on_log);
}

void write_plugin_hash_markers(const fs::path& folder, const std::string& dcc_id, const std::string& sha256,
                               const InstallLog& on_log) {
    write_markers(folder, dcc_id, text::lower(sha256), kHashMarker, "hash", on_log);
}

// Reads whichever copy exists and writes it to both places. A version "1.2" found only in the
// subfolder is thus added at the top; with no marker at all nothing is written.
void backfill_plugin_version_markers(const fs::path& folder, const std::string& dcc_id,
                                     const InstallLog& on_log) {
    write_plugin_version_markers(folder, dcc_id, read_plugin_version(dcc_id, folder), on_log);
}

void backfill_plugin_hash_markers(const fs::path& folder, const std::string& dcc_id,
                                  const InstallLog& on_log) {
    write_plugin_hash_markers(folder, dcc_id, read_plugin_hash(dcc_id, folder), on_log);
}

// Gives the cache folder when it is current or was just downloaded, and nothing on any failure.
// Exceptions do not leave the function; they are logged and turned into an empty result.
std::optional<fs::path> fetch_plugin_from_server(const std::string& dcc_id, double timeout_s,
                                                 const InstallLog& on_log, bool force_download) {
    try {
        // Held through the download as well, so a second thread asking for the same plugin waits
        // and can then reuse the fresh cache.
        std::lock_guard<std::recursive_mutex> lock(plugin_cache_mutex(dcc_id));
        repair_plugin_cache_swap(dcc_id);
        const auto manifest = get_plugin_manifest(timeout_s);
        if (!manifest || manifest->empty()) {
            emit_install_log(
                on_log,
                "[WARN] " + dcc_id +
                    ": plugin manifest unavailable — cannot download, will use local fallback if present");
            qCWarning(lcInstaller, "Could not fetch plugin manifest from server");
            return std::nullopt;
        }
        const auto entry = exact_manifest_entry(dcc_id, *manifest);
        if (!entry) {
            emit_install_log(on_log, "[WARN] " + dcc_id + ": plugin not listed in server manifest");
            qCWarning(lcInstaller, "Plugin %s not found in server manifest", dcc_id.c_str());
            return std::nullopt;
        }
        const std::string filename = entry_text(*entry, "filename");
        // An entry without a file name offers nothing to download; the cache is not considered
        // either.
        if (filename.empty()) return std::nullopt;
        const std::string expected_hash = text::lower(text::trim(entry_text(*entry, "sha256")));
        const std::string server_version = text::trim(entry_text(*entry, "version"));
        const fs::path cache = cached_plugin_dir(dcc_id);

        if (!force_download) {
            const std::string cached_version = read_plugin_version(dcc_id, cache);
            const std::string cached_hash = read_plugin_hash(dcc_id, cache);
            // Versions are compared for equality, not order: cached "1.4" against server "1.3"
            // also leads to a download. An entry without a version never matches, because the
            // cached version must be non-empty. A missing server hash skips the hash test.
            const bool reusable = !cached_version.empty() && cached_version == server_version &&
                                  (expected_hash.empty() || cached_hash == expected_hash) &&
                                  plugin_cache_integrity_issues(dcc_id, cache).empty() &&
                                  plugin_cache_is_healthy(dcc_id, cache, true).first;
            if (reusable) {
                // Writing them again fills in whichever copy is missing. An empty expected hash
                // writes nothing and leaves the hash markers alone.
                write_plugin_version_markers(cache, dcc_id, server_version, on_log);
                write_plugin_hash_markers(cache, dcc_id, expected_hash, on_log);
                emit_install_log(on_log, "[OK] " + dcc_id + ": using cached plugin v" + server_version);
                qCInfo(lcInstaller, "Plugin %s v%s already downloaded", dcc_id.c_str(),
                       server_version.c_str());
                return cache;
            }
        }

        // Caught separately so the user's log gets the reason for a failed download; the outer
        // handler writes to the diagnostic log only.
        try {
            download_into_cache(dcc_id, cache, filename, expected_hash, server_version, on_log);
        } catch (const std::exception& error) {
            emit_install_log(on_log,
                             "[WARN] " + dcc_id + ": plugin download failed (" + error_text(error) + ")");
            qCCritical(lcInstaller, "Failed to download/extract plugin %s: %s", dcc_id.c_str(), error.what());
            return std::nullopt;
        }
        emit_install_log(on_log, "[OK] " + dcc_id + ": downloaded plugin v" + server_version);
        qCInfo(lcInstaller, "Downloaded plugin %s v%s to %s", dcc_id.c_str(), server_version.c_str(),
               cache.string().c_str());
        return cache;
    } catch (const std::exception& error) {
        qCCritical(lcInstaller, "Failed to download/extract plugin %s: %s", dcc_id.c_str(), error.what());
        return std::nullopt;
    }
}

// The returned folder is the one that contains <dcc_id>, whether it is the cache or the bundled
// folder, so callers can treat both the same.
std::optional<fs::path> get_plugin_bridge_dir(const std::string& dcc_id, const fs::path& fallback_bridge_dir,
                                              const InstallLog& on_log) {
    try {
        if (!config::is_plugin_softlaunch_enabled(dcc_id)) {
            emit_install_log(on_log, "[SKIP] " + dcc_id + ": temporarily disabled for the soft launch");
            return std::nullopt;
        }
        std::lock_guard<std::recursive_mutex> lock(plugin_cache_mutex(dcc_id));
        repair_plugin_cache_swap(dcc_id);
        // When the manifest cannot be had, the version and hash stay empty and the comparisons
        // below are skipped, so an existing cache still works offline.
        const auto entry = manifest_plugin_entry(dcc_id, get_plugin_manifest(kPluginManifestTimeoutSeconds));
        const std::string server_version = entry ? text::trim(entry_text(*entry, "version")) : std::string();
        const std::string server_hash =
            entry ? text::lower(text::trim(entry_text(*entry, "sha256"))) : std::string();

        const fs::path cache = cached_plugin_dir(dcc_id);
        if (plugin_cache_looks_usable(dcc_id, cache)) {
            // Both backfills come before the markers are read and judged, so a cache with one
            // surviving copy is made whole first.
            backfill_plugin_version_markers(cache, dcc_id, on_log);
            backfill_plugin_hash_markers(cache, dcc_id, on_log);
            const std::string cached_version = read_plugin_version(dcc_id, cache);
            const std::string cached_hash = read_plugin_hash(dcc_id, cache);
            std::vector<std::string> issues = plugin_cache_integrity_issues(dcc_id, cache);
            // Any difference counts, a newer cached version included: "1.2" against "1.3" gives
            // "version_mismatch:1.2->1.3".
            if (!cached_version.empty() && !server_version.empty() && cached_version != server_version)
                issues.push_back("version_mismatch:" + cached_version + "->" + server_version);
            if (!server_version.empty() && cached_version.empty())
                issues.emplace_back("missing_version_marker");
            // Whole hashes are compared; only the message is cut to the first 12 characters of
            // each.
            if (!server_hash.empty()) {
                if (cached_hash.empty())
                    issues.emplace_back("missing_hash_marker");
                else if (cached_hash != server_hash)
                    issues.push_back("hash_mismatch:" + cached_hash.substr(0, 12) + "->" +
                                     server_hash.substr(0, 12));
            }
            // Without a manifest entry there is nothing to refresh from, so a cache with issues is
            // used as it is.
            if (!issues.empty() && entry) {
                emit_install_log(on_log, "[RUN] " + dcc_id + ": cached plugin invalid/outdated (" +
                                             join(issues, ", ") + "); refreshing from server");
                // The download is forced because the cache has just been judged unfit and the
                // reuse test must not bring it back.
                const auto refreshed =
                    fetch_plugin_from_server(dcc_id, kPluginManifestTimeoutSeconds, on_log, true);
                if (refreshed && plugin_cache_looks_usable(dcc_id, *refreshed)) {
                    emit_install_log(
                        on_log, "[OK] " + dcc_id + ": refreshed cached plugin source " + refreshed->string());
                    return refreshed;
                }
                // The cache is not returned after a failed refresh. The search goes on to the
                // bundled folder and, if that does not serve, asks the server once more.
                emit_install_log(on_log, "[WARN] " + dcc_id + ": refresh failed; trying bundled fallback");
            } else {
                emit_install_log(on_log, "[OK] " + dcc_id + ": using cached plugin source " + cache.string());
                return cache;
            }
        }

        if (!fallback_bridge_dir.empty() && path_exists(fallback_bridge_dir / dcc_id)) {
            const fs::path bundled = fallback_bridge_dir / dcc_id;
            // A reason returned here rules the bundled folder out, and the search continues with
            // the server instead of failing at once.
            if (const auto reason = support::planted_by_another_user(bundled)) {
                emit_install_log(on_log, "[WARN] " + dcc_id + ": bundled plugin source " + bundled.string() +
                                             " passed over: " + *reason);
                qCWarning(lcInstaller, "Bundled plugin source %s passed over: %s", bundled.string().c_str(),
                          reason->c_str());
            } else {
                emit_install_log(on_log,
                                 "[OK] " + dcc_id + ": using bundled plugin source " + bundled.string());
                // The parent is returned, not the plugin folder itself, to match the layout of a
                // cache.
                return fallback_bridge_dir;
            }
        }

        emit_install_log(on_log,
                         "[RUN] " + dcc_id + ": no local plugin source found, checking update server");
        // Not forced, so a cache that passes the reuse test is accepted without a download.
        const auto downloaded =
            fetch_plugin_from_server(dcc_id, kPluginManifestTimeoutSeconds, on_log, false);
        if (downloaded && is_dir(*downloaded)) return downloaded;
    } catch (const std::exception& error) {
        // An exception is logged here and then ends in the same failure message and empty result
        // as a search that found nothing.
        qCCritical(lcInstaller, "Plugin source resolution for %s failed: %s", dcc_id.c_str(), error.what());
    }
    emit_install_log(on_log,
                     "[FAIL] " + dcc_id + ": no cached, bundled, or downloadable plugin source found");
    qCWarning(lcInstaller, "Plugin source for %s not found (server or local)", dcc_id.c_str());
    return std::nullopt;
}

namespace detail {
// The next get_plugin_manifest call fetches again, so one test's manifest does not carry over into
// another.
void reset_plugin_manifest_cache_for_tests() {
    std::lock_guard<std::mutex> lock(manifest_mutex());
    manifest_cache().reset();
}
}  // namespace detail

}  // namespace orvenmark::installer
