#pragma once
// The documents of the maker's update service, read from their JSON form. A missing field reads as
// empty text; a document that is not a JSON object has no entries.
#include "support/json_io.h"

#include <string>
#include <vector>

namespace orvenmark::updater {

// One installable plugin release.
struct PluginRelease {
    std::string version;
    std::string filename;  // under DOWNLOAD_BASE_URL()/plugins/
    std::string sha256;    // hex, either case; empty: nothing published to verify against
    std::string label;
};

// One plugin of the PluginManifest, and at the same time its current release.
struct PluginManifestEntry {
    std::string id;    // as stored (callers trim or match exactly, as their rule says)
    std::string name;  // the id when missing or empty
    std::string version;
    std::string filename;
    std::string sha256;
    std::string label;
    std::string state;  // enabled, coming_soon or hidden (trimmed, lower-cased; anything else: coming_soon)
    std::vector<PluginRelease> versions;  // further releases; those without version or file name are skipped

    // The entry's own release first, then the items of `versions`.
    std::vector<PluginRelease> releases() const;
};

// The items of `plugins` that are objects; none when `plugins` is missing or null, or the document
// is not an object.
std::vector<PluginManifestEntry> plugin_manifest_entries(const support::Json& manifest);
PluginManifestEntry read_plugin_manifest_entry(const support::Json& entry);

// The Manager's own releases (the manager manifest and the latest.json fallback share the fields).
struct ManagerManifest {
    std::string version;
    std::string mac_url, win_url, linux_url;
    std::string mac_sha256, win_sha256, linux_sha256;
    std::string minimum_version;      // empty: no minimum
    std::string force_update_reason;  // "A required update is available." when the field is absent

    // The package URL and digest of a platform's fields (see platform_key/hash_key).
    const std::string& url_for(const std::string& platform_key) const;
    const std::string& sha256_for(const std::string& hash_key) const;
};
ManagerManifest read_manager_manifest(const support::Json& document);

inline constexpr const char* DEFAULT_FORCE_UPDATE_REASON = "A required update is available.";

struct WorkflowPackManifest {
    std::string version;
    std::string filename;  // under DOWNLOAD_BASE_URL()/workflows/
    std::string sha256;
};
WorkflowPackManifest read_workflow_pack_manifest(const support::Json& document);

}  // namespace orvenmark::updater
