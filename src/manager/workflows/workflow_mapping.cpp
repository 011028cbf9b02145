/*
 * Reads and writes the mapping sidecar beside a workflow file and looks up the workflow's entry in
 * a chain of manifests. Lookups by file share one search, which walks the candidate manifests in
 * order, skips those that do not load and copies out the first matching entry. Both writers bring
 * the version to one number, store it in two places of the sidecar and replace the file
 * atomically. Sidecars and manifests are read from disk on each call, with no cache; the shared
 * state is the bridge folder setting, guarded by a mutex.
 */
#include "manager/workflows/workflow_mapping.h"

#include "manager/app/bridge_dir.h"
#include "manager/app/config.h"
#include "support/atomic_file.h"
#include "support/json_text.h"
#include "support/paths.h"
#include "support/sha256.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace orvenmark::workflow_mapping {

namespace fs = std::filesystem;
using json_text::member;
using json_text::member_text;
using json_text::text_of;
using json_text::trim;

namespace {

std::mutex& bridge_mutex() {
    static std::mutex m;
    return m;
}
// Hands out a reference to the shared setting, so callers hold bridge_mutex() for as long as they
// use it. As a function-local static it is built on first use, whatever the start-up order of
// other files.
fs::path& bridge_dir_value() {
    static fs::path dir;
    return dir;
}

// Missing, unreadable, malformed and non-object files all come back as nothing, so one bad
// manifest or sidecar is passed over instead of ending a lookup with an exception.
std::optional<Json> try_load_object(const fs::path& path) {
    try {
        Json value = load_json_utf8(path);
        if (value.is_object()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Calls fn(entry) for each object entry of the manifest's groups, `workflows` first; stops when fn
// returns true.
template <typename Fn>
bool for_each_manifest_entry(const Json& manifest, Fn&& fn) {
    for (const char* group : {"workflows", "local_workflows"}) {
        const Json* list = member(manifest, group);
        if (!list || !list->is_array()) continue;
        for (const auto& entry : *list)
            if (entry.is_object() && fn(entry)) return true;
    }
    return false;
}

// A blank id matches nothing, not even a file whose stem is empty.
bool entry_has_id(const Json& entry, const std::string& stem) {
    std::string id = member_text(entry, "id");
    return !id.empty() && id == stem;
}

bool is_positive_integer(const Json& v) {
    // The unsigned case comes first because is_number_integer() also holds for unsigned values,
    // and one above the signed 64-bit maximum would turn negative when read as int64_t.
    // Floating-point numbers fail both tests.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() > 0;
    if (v.is_number_integer()) return v.get<std::int64_t>() > 0;
    return false;
}

}  // namespace

void set_bridge_dir(const fs::path& dir) {
    std::lock_guard lock(bridge_mutex());
    bridge_dir_value() = dir;
}

fs::path bridge_dir() {
    {
        // The lock covers the setting alone: a copy of the path is returned under it, and the
        // fallback below runs after it is released.
        std::lock_guard lock(bridge_mutex());
        if (!bridge_dir_value().empty()) return bridge_dir_value();
    }
    return bridge::BRIDGE_DIR();
}

Json load_json_utf8(const fs::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) throw std::runtime_error("Could not read " + path.string());
    std::string error;
    // Any top-level value is accepted here; callers that need an object check for it themselves,
    // as try_load_object does.
    auto value = support::parse_json_text(*bytes, support::JsonTop::Any, &error);
    if (!value) throw std::runtime_error(path.filename().string() + " is not valid JSON: " + error);
    return std::move(*value);
}

fs::path workflow_mapping_sidecar_path(const fs::path& workflow_file) {
    // stem() drops the last extension alone, so "portrait.v2.json" gets "portrait.v2" plus the
    // suffix, and workflows differing in an earlier part of the name keep separate sidecars.
    return workflow_file.parent_path() / (workflow_file.stem().string() + std::string(SIDECAR_SUFFIX));
}

bool is_workflow_mapping_sidecar_file(const fs::path& path) {
    std::string name = path.filename().string();
    // The size test must come first: for a shorter name the subtraction would wrap around. The
    // comparison is case-sensitive.
    return name.size() >= SIDECAR_SUFFIX.size() &&
           name.compare(name.size() - SIDECAR_SUFFIX.size(), SIDECAR_SUFFIX.size(), SIDECAR_SUFFIX) == 0;
}

Json load_workflow_mapping_sidecar(const fs::path& workflow_file) {
    auto value = try_load_object(workflow_mapping_sidecar_path(workflow_file));
    return value ? std::move(*value) : Json::object();
}

std::string encode_sidecar(const Json& sidecar) {
    support::DumpOptions options;
    options.indent = 2;
    options.ensure_ascii = false;
    return support::dumps_python(sidecar, options);
}

std::optional<std::uint64_t> coerce_workflow_version(const Json& value) {
    if (value.is_boolean()) return std::nullopt;
    if (value.is_number_integer()) {
        if (!is_positive_integer(value)) return std::nullopt;
        return value.is_number_unsigned() ? value.get<std::uint64_t>()
                                          : static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    // Texts are accepted with an optional "v": " V3 " is trimmed and lowered to "v3", loses its
    // letter and yields 3. The second trim lets "v 12" through as 12.
    std::string text = json_text::lower(trim(text_of(value)));
    if (!text.empty() && text[0] == 'v') text = trim(text.substr(1));
    // The largest 19-digit number, 9999999999999999999, is below the 64-bit limit of
    // 18446744073709551615, so the loop below cannot overflow. Leading zeros count towards the 19.
    if (text.empty() || text.size() > 19) return std::nullopt;  // beyond 19 digits it may not fit
    std::uint64_t number = 0;
    for (char c : text) {
        // A sign, decimal point or exponent refuses the whole text, so "-3", "1.5" and "1e3" give
        // nothing rather than a part of the number.
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number == 0) return std::nullopt;
    return number;
}

std::optional<std::uint64_t> workflow_version_from_sidecar(const Json& sidecar) {
    if (!sidecar.is_object() || sidecar.empty()) return std::nullopt;
    // Each place is tried until one holds a usable version; an unusable value does not stop the
    // search. With an identity version of 0 and a workflow_version of "v4" the result is 4.
    if (const Json* identity = member(sidecar, "workflow_identity"); identity && identity->is_object()) {
        if (const Json* v = member(*identity, "version")) {
            if (auto version = coerce_workflow_version(*v)) return version;
        }
    }
    if (const Json* v = member(sidecar, "workflow_version")) {
        if (auto version = coerce_workflow_version(*v)) return version;
    }
    // The format number just marks the document as a mapping that names no version of its own. Its
    // value is not used: any integer here means workflow version 1.
    const Json* format = member(sidecar, "orvenmark_mapping_version");
    if (format && format->is_number_integer()) return 1;
    return std::nullopt;
}

std::optional<std::uint64_t> workflow_display_version(const Json& entry, const fs::path& workflow_file) {
    // A usable version in the entry wins without touching the disk; an unusable one falls through
    // to the sidecar.
    if (const Json* v = member(entry, "version")) {
        if (auto version = coerce_workflow_version(*v)) return version;
    }
    if (workflow_file.empty()) return std::nullopt;
    return workflow_version_from_sidecar(load_workflow_mapping_sidecar(workflow_file));
}

std::string workflow_display_name_from_sidecar(const Json& sidecar) {
    return member_text(sidecar, "display_name");
}

// Covers the raw bytes, so even a whitespace change alters it. Together with the fingerprint it
// tells a reformatted file (hash differs, fingerprint equal) from one whose content changed.
std::string graph_hash_of(std::string_view bytes) {
    return "sha256:" + support::sha256_hex(bytes);
}

std::string graph_fingerprint_of_text(std::string_view bytes) {
    auto canonical = support::canonical_json_text(bytes);
    return canonical ? "sha256:" + support::sha256_hex(*canonical) : std::string();
}

std::string workflow_graph_hash(const fs::path& workflow_file) {
    auto bytes = read_file_bytes(workflow_file);
    return bytes ? graph_hash_of(*bytes) : std::string();
}

std::string workflow_graph_fingerprint(const fs::path& workflow_file) {
    auto bytes = read_file_bytes(workflow_file);
    return bytes ? graph_fingerprint_of_text(*bytes) : std::string();
}

std::vector<fs::path> workflow_manifest_candidates(const fs::path& workflow_file) {
    std::vector<fs::path> out;
    // For an empty path parent_path() is empty too, and the candidate would become a manifest.json
    // in the current working folder, hence the test. Paths are listed without checking that they
    // exist.
    if (!workflow_file.empty()) out.push_back(workflow_file.parent_path() / "manifest.json");
    try {
        fs::path data = config::get_orvenmark_data_dir();
        out.push_back(data / "workflows" / "workflows" / "manifest.json");
        out.push_back(data / "workflows" / "manifest.json");
    } catch (const std::exception&) {
        // Without a data folder only the workflow's own folder and the bridge folder are searched.
    }
    fs::path bridge = bridge_dir();
    if (!bridge.empty()) out.push_back(bridge / "workflows" / "manifest.json");
    return out;
}

namespace {

// The first entry, over the workflow's manifest candidates in order, whose id is the workflow
// file's stem and which passes accept; an empty object when there is none.
template <typename Accept>
Json find_manifest_entry(const fs::path& workflow_file, Accept&& accept) {
    const std::string stem = workflow_file.stem().string();
    for (const auto& candidate : workflow_manifest_candidates(workflow_file)) {
        auto manifest = try_load_object(candidate);
        if (!manifest) continue;
        Json found;
        if (for_each_manifest_entry(*manifest, [&](const Json& e) {
                if (!entry_has_id(e, stem) || !accept(e)) return false;
                // A copy is needed: e refers into the manifest, which is destroyed at the end of
                // this pass of the loop.
                found = e;
                return true;
            }))
            return found;
    }
    return Json::object();
}

}  // namespace

Json workflow_manifest_info(const fs::path& workflow_file, const Json& entry) {
    // A given entry is trusted as it stands; its id is not compared with the file's stem.
    if (entry.is_object() && !entry.empty()) return entry;
    if (workflow_file.empty()) return Json::object();
    return find_manifest_entry(workflow_file, [](const Json&) { return true; });
}

Json workflow_setup_expectations(const fs::path& workflow_file, const Json& entry) {
    // A non-empty entry without setup_expectations gives an empty object, as the manifests are
    // then not consulted. The resolution policy below differs: it goes on searching when the entry
    // lacks one.
    Json info = workflow_manifest_info(workflow_file, entry);
    const Json* expectations = member(info, "setup_expectations");
    return expectations && expectations->is_object() ? *expectations : Json::object();
}

Json workflow_resolution_policy(const Json& entry, const fs::path& workflow_file) {
    // Returns a pointer into its argument, so that object must outlive the use of the result; this
    // is why the search result below is kept in a named variable before it is queried.
    auto policy_of = [](const Json& e) {
        const Json* policy = member(e, "resolution");
        return policy && policy->is_object() ? policy : nullptr;
    };
    if (const Json* policy = policy_of(entry)) return *policy;
    if (workflow_file.empty()) return Json::object();
    // An entry with the id but without a policy does not end the search.
    Json found = find_manifest_entry(workflow_file, [&](const Json& e) { return policy_of(e) != nullptr; });
    const Json* policy = policy_of(found);
    return policy ? *policy : Json::object();
}

std::string workflow_resolution_policy_text(const Json& policy) {
    std::vector<std::string> parts;
    std::string mode = member_text(policy, "mode");
    for (char& c : mode)
        if (c == '_') c = ' ';
    if (!mode.empty()) parts.push_back(mode);
    std::string owner = member_text(policy, "owner_default");
    if (!owner.empty()) parts.push_back("owner " + owner);
    // The flag must be a JSON true; a number or a text such as "true" adds nothing.
    const Json* lock = member(policy, "lock_to_camera");
    if (lock && lock->is_boolean() && lock->get<bool>()) parts.push_back("camera/input locked");
    const Json* w = member(policy, "default_width");
    const Json* h = member(policy, "default_height");
    // The size appears when both sides are positive integers. A width alone, a zero or a quoted
    // "1024" leaves it out, while the other parts stay.
    if (w && h && is_positive_integer(*w) && is_positive_integer(*h))
        parts.push_back("default " + w->dump() + "x" + h->dump());
    if (parts.empty()) return {};
    std::string text = "Resolution: ";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? " \u2022 " : "") + parts[i];
    return text;
}

std::optional<fs::path> manifest_workflow_file(const fs::path& manifest_dir, const Json& entry) {
    const std::string id = member_text(entry, "id");
    // The name is tested with its extension already added, so the name checked is the one joined
    // to the folder.
    if (id.empty() || !support::is_plain_name(id + ".json")) return std::nullopt;
    return support::safe_join(manifest_dir, id + ".json");
}

std::optional<fs::path> model_spec_file(const fs::path& models_dir, const Json& model_entry) {
    const std::string dest = member_text(model_entry, "dest");
    const std::string filename = member_text(model_entry, "filename");
    // The file name must be a single plain name, but dest may have several levels, as in "a/b".
    // Keeping that folder part inside models_dir is left to safe_join.
    if (dest.empty() || filename.empty() || !support::is_plain_name(filename)) return std::nullopt;
    return support::safe_join(models_dir, dest + "/" + filename);
}

fs::path save_workflow_mapping(const fs::path& workflow_file, Json mapping) {
    if (!mapping.is_object()) mapping = Json::object();
    if (!mapping.contains("workflow_identity") || !mapping["workflow_identity"].is_object())
        mapping["workflow_identity"] = Json::object();
    // The version is settled before the identity is rewritten: the identity's own, then
    // workflow_version, else 1. A "v3" in the identity is thus stored as the number 3 in both
    // places.
    std::optional<std::uint64_t> version;
    if (const Json* v = member(mapping["workflow_identity"], "version"))
        version = coerce_workflow_version(*v);
    if (!version)
        if (const Json* v = member(mapping, "workflow_version")) version = coerce_workflow_version(*v);
    {
        // No reference into the mapping is held across an insertion into it: its members live in a vector.
        Json& identity = mapping["workflow_identity"];
        // An existing workflow id is kept, so a renamed workflow file does not change it; the file
        // name, by contrast, is always taken from the path.
        std::string id = member_text(identity, "workflow_id");
        identity["workflow_id"] = id.empty() ? workflow_file.stem().string() : id;
        identity["filename"] = workflow_file.filename().string();
        identity["version"] = version.value_or(1);
        // Both digests are computed from the file on disk, so the workflow must be saved before
        // its mapping. If it cannot be read, both are stored as empty strings and the sidecar is
        // still written.
        identity["graph_hash"] = workflow_graph_hash(workflow_file);
        identity["graph_fingerprint"] = workflow_graph_fingerprint(workflow_file);
    }
    mapping["workflow_version"] = version.value_or(1);
    if (mapping.contains("display_name")) {
        std::string name = member_text(mapping, "display_name");
        if (name.empty())
            mapping.erase("display_name");
        else
            mapping["display_name"] = name;
    }
    fs::path sidecar = workflow_mapping_sidecar_path(workflow_file);
    support::write_file_atomic(sidecar, encode_sidecar(mapping));
    return sidecar;
}

bool write_workflow_version(const fs::path& workflow_file, const Json& chosen, std::string* error) {
    if (workflow_file.empty()) return false;
    fs::path sidecar_path = workflow_mapping_sidecar_path(workflow_file);
    std::error_code ec;
    // A version choice never creates a sidecar. This and the refusals below return false without
    // touching *error, so a caller can tell "nothing to write" from a failed write.
    if (!fs::is_regular_file(sidecar_path, ec)) return false;
    auto version = coerce_workflow_version(chosen);
    if (!version) return false;
    Json sidecar = load_workflow_mapping_sidecar(workflow_file);
    // A sidecar that does not load also arrives here as an empty object; stopping keeps its bytes
    // from being overwritten by a document holding nothing but a version.
    if (sidecar.empty()) return false;
    if (!sidecar.contains("workflow_identity") || !sidecar["workflow_identity"].is_object())
        sidecar["workflow_identity"] = Json::object();
    // Both places are set together, since workflow_version_from_sidecar prefers the identity and
    // would otherwise return the old number. The digests stay as they were, still describing the
    // graph that was mapped.
    sidecar["workflow_identity"]["version"] = *version;
    sidecar["workflow_version"] = *version;
    try {
        support::write_file_atomic(sidecar_path, encode_sidecar(sidecar));
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
    return true;
}

}  // namespace orvenmark::workflow_mapping
