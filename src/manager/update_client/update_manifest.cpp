/*
 * Reads update documents into plain structs for plugins, the manager and the workflow pack. The
 * readers go through field, so a missing member becomes empty text instead of an error, and
 * callers have to check for empty values. Plugin entries get further treatment: their state is
 * reduced to three known words, and listed versions without a version or filename are dropped.
 */
#include "manager/update_client/update_manifest.h"

#include "support/json_text.h"

namespace orvenmark::updater {

namespace {

using support::Json;

// The field as text, as the document holds it; missing or null: empty.
std::string field(const Json& object, const char* key) {
    const Json* value = json_text::member(object, key);
    return value ? json_text::text_of(*value) : std::string();
}

// Case and surrounding blanks do not matter, so " Hidden " gives "hidden". A missing or unknown
// state gives "coming_soon", so a misspelt word does not enable a plugin.
std::string release_state_of(const Json& entry) {
    const std::string state = text::lower(text::trim(field(entry, "state")));
    if (state == "enabled" || state == "coming_soon" || state == "hidden") return state;
    return "coming_soon";
}

}  // namespace

// The entry's own release comes first, followed by the listed versions in document order. Nothing
// is sorted or merged, so a release named in both places appears twice.
std::vector<PluginRelease> PluginManifestEntry::releases() const {
    std::vector<PluginRelease> out;
    if (!version.empty() && !filename.empty()) out.push_back({version, filename, sha256, label});
    out.insert(out.end(), versions.begin(), versions.end());
    return out;
}

PluginManifestEntry read_plugin_manifest_entry(const Json& entry) {
    PluginManifestEntry out;
    // An entry that is not an object gives a default-constructed result.
    if (!entry.is_object()) return out;
    out.id = field(entry, "id");
    out.name = field(entry, "name");
    if (out.name.empty()) out.name = out.id;
    out.version = field(entry, "version");
    out.filename = field(entry, "filename");
    out.sha256 = field(entry, "sha256");
    out.label = field(entry, "label");
    out.state = release_state_of(entry);
    if (const Json* versions = json_text::member(entry, "versions"); versions && versions->is_array()) {
        for (const Json& item : *versions) {
            if (!item.is_object()) continue;
            // Filled by position, so the order must match the fields of PluginRelease.
            PluginRelease release{field(item, "version"), field(item, "filename"), field(item, "sha256"),
                                  field(item, "label")};
            // The same condition that releases applies to the entry's own release. An empty sha256
            // or label does not drop a version.
            if (release.version.empty() || release.filename.empty()) continue;
            out.versions.push_back(std::move(release));
        }
    }
    return out;
}

std::vector<PluginManifestEntry> plugin_manifest_entries(const Json& manifest) {
    std::vector<PluginManifestEntry> out;
    const Json* plugins = json_text::member(manifest, "plugins");
    if (!plugins || !plugins->is_array()) return out;
    for (const Json& item : *plugins)
        if (item.is_object()) out.push_back(read_plugin_manifest_entry(item));
    return out;
}

// Takes the name of the document field, such as "mac_url". An unrecognised key gives the Linux
// address.
const std::string& ManagerManifest::url_for(const std::string& platform_key) const {
    if (platform_key == "mac_url") return mac_url;
    if (platform_key == "win_url") return win_url;
    return linux_url;
}

// Falls back to the Linux hash in the same way, so both lookups agree on the platform for an
// unknown key.
const std::string& ManagerManifest::sha256_for(const std::string& hash_key) const {
    if (hash_key == "mac_sha256") return mac_sha256;
    if (hash_key == "win_sha256") return win_sha256;
    return linux_sha256;
}

ManagerManifest read_manager_manifest(const Json& document) {
    ManagerManifest out;
    out.version = field(document, "version");
    out.mac_url = field(document, "mac_url");
    out.win_url = field(document, "win_url");
    out.linux_url = field(document, "linux_url");
    out.mac_sha256 = field(document, "mac_sha256");
    out.win_sha256 = field(document, "win_sha256");
    out.linux_sha256 = field(document, "linux_sha256");
    out.minimum_version = field(document, "minimum_version");
    // The default stands in only when the member is missing; a reason given as empty text stays
    // empty.
    out.force_update_reason = json_text::member(document, "force_update_reason")
                                  ? field(document, "force_update_reason")
                                  : std::string(DEFAULT_FORCE_UPDATE_REASON);
    return out;
}

WorkflowPackManifest read_workflow_pack_manifest(const Json& document) {
    return {field(document, "version"), field(document, "filename"), field(document, "sha256")};
}

}  // namespace orvenmark::updater
