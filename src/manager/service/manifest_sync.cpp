/*
 * Rebuilds the state's workflow list from the first manifest that can be read. Hosted and local
 * manifest entries are collected with a source tag, a few blank details are filled from an earlier
 * entry of the same id, and entries that did not come from a manifest follow. The tag written by
 * one run lets the next one recognise its entries and drop those the manifest no longer lists. The
 * list is replaced only when the result differs.
 */
#include "manager/service/manifest_sync.h"

#include "manager/workflows/workflow_cache.h"
#include "support/json_io.h"
#include "support/json_text.h"

#include <map>
#include <optional>
#include <set>
#include <string>

namespace orvenmark::service {

namespace fs = std::filesystem;
using json_text::lower;
using json_text::member;
using json_text::member_text;
using json_text::trim;
using support::Json;

namespace {

// An earlier entry can fill only these keys, and only where the manifest leaves them blank. Its
// other keys do not survive the rebuild.
constexpr const char* kMergeKeys[] = {"models",         "custom_nodes", "required_custom_nodes",
                                      "required_nodes", "path",         "runtime"};

// The first candidate that reads as a JSON object wins, even when it lists no workflows; later
// candidates are then not consulted.
std::optional<Json> active_manifest() {
    for (const fs::path& candidate : workflow_cache::manifest_candidates()) {
        if (auto manifest = support::read_json_file(candidate, support::JsonTop::Object)) return manifest;
    }
    return std::nullopt;
}

bool is_hosted_runtime(const Json& item) {
    const Json* runtime = member(item, "runtime");
    return runtime && runtime->is_object() && lower(member_text(*runtime, "kind")) == "hosted_api";
}

// The manifest's hosted entries (tagged "API") followed by its product-local ones ("OrvenmarkLocal").
Json load_state_manifest_workflows() {
    Json entries = Json::array();
    const auto manifest = active_manifest();
    if (!manifest) return entries;
    for (const auto& [group, tag] :
         {std::pair{"workflows", "API"}, std::pair{"local_workflows", "OrvenmarkLocal"}}) {
        const Json* items = member(*manifest, group);
        if (!items || !items->is_array()) continue;
        const bool hosted = std::string_view(tag) == "API";
        for (const Json& item : *items) {
            if (!item.is_object() || member_text(item, "id").empty()) continue;
            // Only the "workflows" group has to show a hosted runtime; local entries need just an
            // id.
            if (hosted && !is_hosted_runtime(item)) continue;
            Json entry = item;
            // Overwrites a source given by the manifest itself, because is_manifest_source relies
            // on this tag in later runs.
            entry["source"] = tag;
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

// false and 0 are real values and keep their place; null, blank text, [] and {} count as missing.
bool workflow_merge_value_missing(const Json* value) {
    if (!value || value->is_null()) return true;
    if (value->is_string()) return trim(value->get_ref<const std::string&>()).empty();
    if (value->is_array() || value->is_object()) return value->empty();
    return false;
}

// Deep equality in which the order of an object's keys does not count (the order of list items does).
bool same_value(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            // Equal sizes and every key of a found in b mean the key sets match, so b needs no
            // pass of its own.
            const auto other = b.find(key);
            if (other == b.end() || !same_value(value, *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_value(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

bool is_manifest_source(const Json& entry) {
    const std::string source = lower(member_text(entry, "source"));
    return source == "api" || source == "orvenmarklocal";
}

}  // namespace

bool sync_state_workflows_from_manifest(ServiceState& state) {
    const Json manifest_entries = load_state_manifest_workflows();
    if (manifest_entries.empty()) return false;

    // earlier_by_id points into this copy, so it must stay unchanged until the merge is done.
    const Json current = state.workflows.is_array() ? state.workflows : Json::array();
    std::map<std::string, const Json*> earlier_by_id;
    for (const Json& entry : current) {
        if (!entry.is_object()) continue;
        if (std::string id = member_text(entry, "id"); !id.empty())
            earlier_by_id[id] = &entry;  // the later one counts
    }
    std::set<std::string> manifest_ids;
    for (const Json& entry : manifest_entries) manifest_ids.insert(member_text(entry, "id"));

    Json merged_list = Json::array();
    for (const Json& entry : manifest_entries) {
        Json merged = entry;
        const auto earlier = earlier_by_id.find(member_text(entry, "id"));
        if (earlier != earlier_by_id.end()) {
            for (const char* key : kMergeKeys) {
                const Json* previous = member(*earlier->second, key);
                // With "models": [] in the manifest and ["a"] earlier, the result is ["a"]; with
                // ["b"] in the manifest it stays ["b"].
                if (workflow_merge_value_missing(member(merged, key)) &&
                    !workflow_merge_value_missing(previous)) {
                    merged[key] = *previous;
                }
            }
        }
        merged_list.push_back(std::move(merged));
    }
    for (const Json& entry : current) {
        // A user's entry that shares an id with a manifest entry gives way to it. One without an
        // id stays, since manifest_ids never holds an empty id.
        if (!entry.is_object() || is_manifest_source(entry) || manifest_ids.count(member_text(entry, "id")))
            continue;
        merged_list.push_back(entry);
    }

    // A stored value that is not an array is replaced even when the merged entries would match
    // nothing else.
    if (state.workflows.is_array() && same_value(merged_list, state.workflows)) return false;
    state.workflows = std::move(merged_list);
    return true;
}

}  // namespace orvenmark::service
