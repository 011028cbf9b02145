#pragma once
// Plugin releases: the release states the update service publishes, the plugins with a newer
// release than the installed one, the per-plugin release catalog, and the download of a chosen
// release into the plugin cache. Every call blocks: run it on a worker (the start-up refresh is the
// one exception and uses a short time-out).
#include "manager/installer/dcc_folders.h"
#include "manager/update_client/update_manifest.h"
#include "manager/update_client/updater.h"
#include "support/json_io.h"

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::updater {

// The error text of a check that could not read the service's document: such a result is never
// "up to date".
inline constexpr const char* kServiceUnreachable = "Could not reach the update service.";

// (DCC id trimmed and lower-cased, normalised state) for each object of `plugins`; a later entry
// of the same id replaces the earlier one; empty ids are skipped. Empty for a non-object.
std::map<std::string, std::string> plugin_states_from_manifest(const support::Json& manifest);

// Reads the plugin manifest and stores its release states (replacing the stored map whole) when it
// lists any; an unavailable document or one without a valid entry leaves the stored states alone.
// Returns the map read.
std::map<std::string, std::string> refresh_plugin_release_states(double timeout_s = kManifestTimeoutSeconds);

// The start-up refresh (5 s), every error logged and swallowed.
void refresh_plugin_release_states_for_ui();

// One plugin with a newer release than the installed one.
struct PluginUpdateItem {
    std::string id;    // as the document gives it
    std::string name;  // the entry's name, else the id
    std::string installed_version;
    std::string available_version;
    std::string filename;  // may be empty
};

struct PluginUpdateCheck {
    std::vector<PluginUpdateItem> items;
    std::string error;  // kServiceUnreachable when the document could not be read
};

// The enabled plugins whose `version` is newer than the installed one, in document order. Also
// stores the document's release states first.
PluginUpdateCheck check_plugin_updates(double timeout_s = kManifestTimeoutSeconds);

struct PluginCatalogRecord {
    std::string id;
    std::string name;
    std::string latest_version;
    std::vector<PluginRelease> releases;  // newest first (see plugin_release_entries)
};
using PluginReleaseCatalog = std::map<std::string, PluginCatalogRecord>;

struct PluginCatalogResult {
    PluginReleaseCatalog catalog;
    std::string error;  // kServiceUnreachable when the document could not be read
};

// The releases of one manifest entry, each field trimmed: the entry's own release, then the items
// of `versions`; candidates without version or file name and repeated (version, file name) pairs
// dropped. Sorted descending: versions that do not parse first (descending by text), then the
// parsable ones newest first; ties keep their order of appearance.
std::vector<PluginRelease> plugin_release_entries(const support::Json& entry);

// Catalog of the enabled plugins (keyed by trimmed id, letter case kept). Stores the states too.
PluginCatalogResult get_plugin_release_catalog(double timeout_s = kManifestTimeoutSeconds);

// The installed version of a plugin in a configuration document: the recorded one, else the
// built-in version, else 0.0.0.
std::string installed_plugin_version(const support::Json& config_document, const std::string& dcc_id);

// The version in the document's record of installs, trimmed; empty when there is no record or it
// names no install ("0.0.0", "0", "none", "\u2014"): a built-in version is not an install.
std::string marked_plugin_version(const support::Json& config_document, const std::string& dcc_id);

// The version a page shows as installed: the recorded one; without a record, the built-in one
// when the plugin's files can be seen in its configured folder; otherwise empty (not installed).
// Without a record it looks at that one folder on disk.
std::string shown_plugin_version(const support::Json& config_document, const std::string& dcc_id,
                                 const config::DccContext& ctx = config::DccContext::current());

// Downloads release (file name, version) of dcc_id, verifies it against expected_sha256 (or, when
// that is empty, the digest the plugin manifest publishes for that release), unpacks it into a
// staging folder beside the plugin's cache folder and swaps it in whole, then records the version
// as installed. Returns the cache folder. Throws UpdateError: a plugin that is not enabled, an id
// that is not a plain name and a release without a published digest fail before any download; any
// failure leaves the old cache and the recorded version as they were.
std::filesystem::path download_plugin_update(const std::string& dcc_id, const std::string& filename,
                                             const std::string& version,
                                             const std::string& expected_sha256 = {},
                                             const DownloadProgress& progress = {});

}  // namespace orvenmark::updater
