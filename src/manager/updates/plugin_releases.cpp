/*
 * Turns the plugin manifest into stored release states, lists of what can be installed, and a
 * replaced plugin cache. The update check and the catalog take the same path: fetch the manifest,
 * store its states, then filter the entries by those states before building a result. Installed
 * versions come from a configuration document, with the built-in table as fallback, and decide
 * which releases count as newer. A download settles its names and digest before it fetches the
 * package, then unpacks and swaps under the plugin's cache lock. The version record is written
 * only after the swap, so it follows the files.
 */
#include "manager/updates/plugin_releases.h"

#include "manager/app/config.h"
#include "manager/installer/adobe.h"
#include "manager/installer/plugin_cache.h"
#include "support/json_text.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

namespace orvenmark::updater {

namespace fs = std::filesystem;
using support::Json;

namespace {

std::string trimmed_field(const Json& object, const char* key) {
    return json_text::member_text(object, key);
}

// Null stands both for an absent key and for a value that is not an array, so callers test one
// pointer. They keep the manifest alive while they use it.
const Json* plugins_of(const Json& manifest) {
    const Json* plugins = json_text::member(manifest, "plugins");
    return plugins && plugins->is_array() ? plugins : nullptr;
}

void store_states(const std::map<std::string, std::string>& states) {
    if (states.empty()) return;
    config::set_plugin_release_states({states.begin(), states.end()});
}

std::map<std::string, std::string> store_states_of(const Json& manifest) {
    auto states = plugin_states_from_manifest(manifest);
    store_states(states);
    return states;
}

// The manifest just read decides; the stored configuration is asked only about ids it does not
// list. The id is trimmed and lower-cased because the map's keys are, so " Maya " finds "maya".
bool is_enabled(const std::map<std::string, std::string>& states, const std::string& id) {
    const auto it = states.find(text::lower(text::trim(id)));
    if (it != states.end()) return it->second == config::PLUGIN_STATE_ENABLED;
    return config::is_plugin_softlaunch_enabled(id);
}

// Descending: unparsable versions first (by text), then parsable ones newest first.
bool release_before(const PluginRelease& a, const PluginRelease& b) {
    // If x and y do not parse, the list 1.2.0, x, 1.10.0, y becomes y, x, 1.10.0, 1.2.0. Two equal
    // versions answer false both ways round, which the sort needs from its comparison.
    const auto pa = parse_semver(a.version);
    const auto pb = parse_semver(b.version);
    if (!pa || !pb) {
        if (pa) return false;  // parsable after unparsable
        if (pb) return true;
        return a.version > b.version;
    }
    return compare_semver(*pa, *pb) > 0;
}

}  // namespace

std::map<std::string, std::string> plugin_states_from_manifest(const Json& manifest) {
    std::map<std::string, std::string> states;
    if (!manifest.is_object()) return states;
    const Json* plugins = plugins_of(manifest);
    if (!plugins) return states;
    for (const Json& item : *plugins) {
        if (!item.is_object()) continue;
        const std::string id = text::lower(trimmed_field(item, "id"));
        if (id.empty()) continue;
        const Json* state = json_text::member(item, "state");
        // A missing or non-string state is handed on as nullopt, so the normaliser chooses the
        // state. The id gets its key all the same, which keeps is_enabled from falling back to the
        // stored configuration for it.
        states[id] = config::normalize_plugin_release_state(
            state && state->is_string() ? std::optional<std::string>(state->get<std::string>())
                                        : std::nullopt);
    }
    return states;
}

std::map<std::string, std::string> refresh_plugin_release_states(double timeout_s) {
    const auto manifest = fetch_manifest(PLUGINS_MANIFEST_URL(), timeout_s);
    if (!manifest) return {};
    return store_states_of(*manifest);
}

void refresh_plugin_release_states_for_ui() {
    try {
        (void)refresh_plugin_release_states(5.0);
    } catch (const std::exception& error) {
        qCWarning(lcUpdater, "Plugin release states not refreshed: %s", error.what());
    }
}

std::string installed_plugin_version(const Json& config_document, const std::string& dcc_id) {
    // A plugin outside the built-in list (3ds Max) still has its recorded version: reading it as
    // 0.0.0 would offer the same release again after every install.
    const Json* installed = json_text::member(config_document, "installed_versions");
    const Json* plugins = installed ? json_text::member(*installed, "plugins") : nullptr;
    if (const Json* recorded = plugins ? json_text::member(*plugins, dcc_id) : nullptr;
        recorded && !recorded->is_null()) {
        // Text is taken from the recorded value whatever its JSON type, while
        // marked_plugin_version accepts strings only. A value that is blank after trimming counts
        // as no record and falls through to the built-in table.
        const std::string value = text::trim(json_text::text_of(*recorded));
        if (!value.empty()) return value;
    }
    for (const auto& [id, version] : config::PLUGIN_VERSIONS())
        if (id == dcc_id) return version;
    return "0.0.0";
}

std::string marked_plugin_version(const Json& config_document, const std::string& dcc_id) {
    const Json* installed = json_text::member(config_document, "installed_versions");
    const Json* plugins = installed ? json_text::member(*installed, "plugins") : nullptr;
    const Json* recorded = plugins ? json_text::member(*plugins, dcc_id) : nullptr;
    if (!recorded || !recorded->is_string()) return {};
    std::string version = text::trim(recorded->get<std::string>());
    // The empty answer sends shown_plugin_version on to its folder check, so a placeholder in the
    // record does not end the search.
    if (version == "0.0.0" || version == "0" || version == "none" || version == "\u2014") return {};
    return version;
}

std::string shown_plugin_version(const Json& config_document, const std::string& dcc_id,
                                 const config::DccContext& ctx) {
    if (std::string version = marked_plugin_version(config_document, dcc_id); !version.empty())
        return version;
    const installer::InstallerEntry* entry = installer::find_dcc_installer(dcc_id);
    // Without a record the only evidence of an install is on disk. A plugin whose files are not
    // examined can give none, so it is reported as not installed instead of with its built-in
    // version.
    if (!entry || !installer::plugin_footprint_examined(dcc_id)) return {};
    const std::string target = text::trim(config::get_string(config_document, entry->config_key.name));
    // The empty target is tested first, so the disk is not searched when no folder is configured.
    if (target.empty() || installer::plugin_footprint_missing(dcc_id, target, ctx)) return {};
    return installed_plugin_version(config_document, dcc_id);
}

PluginUpdateCheck check_plugin_updates(double timeout_s) {
    PluginUpdateCheck result;
    const auto manifest = fetch_manifest(PLUGINS_MANIFEST_URL(), timeout_s);
    if (!manifest) {
        result.error = kServiceUnreachable;
        return result;
    }
    // Stored before the filtering below, and returned as well, so the entries are judged by the
    // states of this same document.
    const auto states = store_states_of(*manifest);
    const Json document = config::load_config();
    const Json* plugins = plugins_of(*manifest);
    // A document that was read but has no plugin list gives an empty result without an error,
    // which keeps it apart from an unreachable service.
    if (!plugins) return result;
    for (const Json& item : *plugins) {
        if (!item.is_object()) continue;
        const PluginManifestEntry entry = read_plugin_manifest_entry(item);
        const std::string id = text::trim(entry.id);
        if (id.empty() || !is_enabled(states, id)) continue;
        const std::string available = text::trim(entry.version);
        const std::string installed = installed_plugin_version(document, id);
        if (!is_newer(available, installed)) continue;
        result.items.push_back({entry.id, entry.name, installed, available, text::trim(entry.filename)});
    }
    return result;
}

std::vector<PluginRelease> plugin_release_entries(const Json& entry) {
    std::vector<PluginRelease> candidates;
    if (!entry.is_object()) return candidates;
    // The entry's own fields form the first candidate, even when they are empty; the filter below
    // drops it if the entry only fills `versions`.
    candidates.push_back({trimmed_field(entry, "version"), trimmed_field(entry, "filename"),
                          trimmed_field(entry, "sha256"), trimmed_field(entry, "label")});
    if (const Json* versions = json_text::member(entry, "versions"); versions && versions->is_array()) {
        for (const Json& item : *versions) {
            if (!item.is_object()) continue;
            candidates.push_back({trimmed_field(item, "version"), trimmed_field(item, "filename"),
                                  trimmed_field(item, "sha256"), trimmed_field(item, "label")});
        }
    }
    std::vector<PluginRelease> kept;
    std::set<std::pair<std::string, std::string>> seen;
    for (auto& release : candidates) {
        if (release.version.empty() || release.filename.empty()) continue;
        // The first of two equal pairs stays, so the entry's own digest and label win over a
        // repeat in `versions`. An entry for 2.1.0 in a.zip that lists 2.1.0 in a.zip and 2.0.0 in
        // b.zip makes three candidates and keeps two.
        if (!seen.insert({release.version, release.filename}).second) continue;
        kept.push_back(std::move(release));
    }
    // The sort must be stable: two packages of one version under different file names compare
    // equal and would otherwise have no fixed order.
    std::stable_sort(kept.begin(), kept.end(), release_before);
    return kept;
}

PluginCatalogResult get_plugin_release_catalog(double timeout_s) {
    PluginCatalogResult result;
    const auto manifest = fetch_manifest(PLUGINS_MANIFEST_URL(), timeout_s);
    if (!manifest) {
        result.error = kServiceUnreachable;
        return result;
    }
    const auto states = store_states_of(*manifest);
    const Json* plugins = plugins_of(*manifest);
    if (!plugins) return result;
    for (const Json& item : *plugins) {
        if (!item.is_object()) continue;
        const std::string id = trimmed_field(item, "id");
        if (id.empty() || !is_enabled(states, id)) continue;
        PluginCatalogRecord record;
        record.id = id;
        record.name = trimmed_field(item, "name");
        if (record.name.empty()) record.name = id;
        record.latest_version = trimmed_field(item, "version");
        record.releases = plugin_release_entries(item);
        // A later entry with the same id replaces the earlier record whole. Ids that differ only
        // in letter case stay two records here, although they share one release state.
        result.catalog[id] = std::move(record);
    }
    return result;
}

fs::path download_plugin_update(const std::string& dcc_id, const std::string& filename,
                                const std::string& version, const std::string& expected_sha256,
                                const DownloadProgress& progress) {
    // The stored states decide here, not a fresh manifest, so the last refresh, check or catalog
    // that stored any affects whether this download may run.
    if (!config::is_plugin_softlaunch_enabled(dcc_id))
        throw UpdateError(dcc_id + " is temporarily disabled for the soft launch.");
    // The id names a folder under the plugin cache: nothing else may be touched.
    if (!support::is_plain_name(dcc_id)) throw UpdateError("Invalid plugin id: " + dcc_id);
    // Only the last path segment names the local archive, while the address below keeps the whole
    // name: "sub/tool.zip" is requested as given and saved as tool.zip.
    const std::string local_name = fs::path(filename).filename().string();
    if (!support::is_plain_name(local_name)) throw UpdateError("Invalid package file name: " + filename);

    std::string digest = text::trim(expected_sha256);
    if (digest.empty()) {
        // The manifest is fetched only when the caller brought no digest.
        if (const auto manifest = fetch_manifest(PLUGINS_MANIFEST_URL())) {
            if (const Json* plugins = plugins_of(*manifest)) {
                for (const Json& item : *plugins) {
                    const Json* id = json_text::member(item, "id");
                    // The id has to match exactly, letter case included, and the first match ends
                    // the search. Versions and file names are compared with the trimmed ones from
                    // plugin_release_entries, where a pair occurs once, so at most one release
                    // supplies the digest.
                    if (!id || !id->is_string() || id->get<std::string>() != dcc_id) continue;
                    for (const auto& release : plugin_release_entries(item))
                        if (release.version == version && release.filename == filename)
                            digest = release.sha256;
                    break;
                }
            }
        }
    }
    // A package installs code into the artist's applications: an unverified one is never fetched.
    if (digest.empty()) throw UpdateError("Plugin " + dcc_id + " " + version + " has no SHA-256 checksum.");

    const fs::path cache = installer::cached_plugin_dir(dcc_id);
    support::TempFolder temp("om_plugin_" + dcc_id + "_");
    const fs::path archive = temp.path() / local_name;
    // The transfer runs before the lock is taken, so a slow download does not hold up other users
    // of this plugin's cache.
    download_file(DOWNLOAD_BASE_URL() + "/plugins/" + filename, archive, digest, progress);

    // swap_in_plugin_cache puts back a cache an interrupted swap stranded, under this lock.
    std::lock_guard<std::recursive_mutex> lock(installer::plugin_cache_mutex(dcc_id));
    std::error_code ec;
    // On a first install the parent may not exist yet, and the staging folder is made beside the
    // cache inside it.
    fs::create_directories(cache.parent_path(), ec);
    if (ec) throw UpdateError("Cannot create " + cache.parent_path().string() + ": " + ec.message());
    fs::path staging;
    try {
        staging = installer::make_plugin_cache_staging(cache);
    } catch (const std::exception& error) {
        throw UpdateError(error.what());
    }
    const support::StagingGuard guard(staging);
    // Unpacking goes to the staging folder, so a damaged archive fails while the old cache is
    // still in place.
    safe_extract(archive, staging);
    temp.remove();
    if (auto error = installer::swap_in_plugin_cache(staging, cache)) throw UpdateError(*error);
    // Comes after the swap because installed_plugin_version trusts this record: written earlier, a
    // failed swap would leave the new version marked as installed and check_plugin_updates would
    // stop offering it.
    config::set_installed_version("plugins", version, dcc_id);
    qCInfo(lcUpdater, "Plugin %s updated to %s at %s", dcc_id.c_str(), version.c_str(),
           cache.string().c_str());
    return cache;
}

}  // namespace orvenmark::updater
