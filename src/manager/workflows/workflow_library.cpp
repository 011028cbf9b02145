/*
 * Builds the list of workflows to publish: entries from the chosen manifest first, then JSON files
 * found in the user's workflow folders. Each stage adds to one LibraryLoad, copies what it can
 * read into the workflow cache and notes failed cache writes as problems. The manifest stage has
 * to run first, because its ids block user files of the same name. User files also get a mapping
 * status, for which all of them share one remembering probe.
 */
#include "manager/workflows/workflow_library.h"

#include "manager/app/config.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/workflows/workflow_cache.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/json_text.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

namespace orvenmark::workflow_library {

namespace fs = std::filesystem;
using json_text::lower;
using json_text::member;
using json_text::member_text;
using json_text::trim;

namespace {

fs::path expanded(const std::string& text) {
    return fs::path(support::expand_path(text));
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// The resolved form that identifies a folder; the path itself when resolving fails.
fs::path folder_key(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

std::vector<fs::path> sorted_workflow_files(const fs::path& dir, support::Platform platform) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A folder that cannot be read, or stops being readable midway, ends the loop quietly and
    // keeps the files found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, so one entry whose type cannot be read is skipped without ending the
        // whole scan.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        const fs::path& path = it->path();
        if (!is_workflow_json_name(path.filename().string(), platform)) continue;
        if (workflow_mapping::is_workflow_mapping_sidecar_file(path)) continue;
        files.push_back(path);
    }
    // Directory iteration has no set order; sorting by name makes the listing repeatable.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    return files;
}

std::optional<Json> read_object(const fs::path& file) {
    try {
        Json value = workflow_mapping::load_json_utf8(file);
        if (value.is_object()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// An id that may not be cached is passed over without a problem line, as its entry can still be
// listed; only a failed save is reported.
void cache_document(LibraryLoad& load, const std::string& id, const Json& document, const fs::path& source) {
    if (!workflow_cache::is_cacheable_workflow_id(id)) return;
    std::string error;
    if (!workflow_cache::save_cached_workflow(id, document, source, &error))
        load.problems.push_back("Could not cache workflow " + id + ": " + error);
}

// Caches <id>.json of a manifest entry from the manifest's folder when it reads.
void cache_manifest_workflow(LibraryLoad& load, const fs::path& source_dir, const Json& entry) {
    const std::string id = member_text(entry, "id");
    if (id.empty()) return;
    const auto file = workflow_mapping::manifest_workflow_file(source_dir, entry);
    if (!file) return;
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec)) return;
    try {
        // A failed save does not reach the catch below: cache_document turns it into a problem
        // line, while a file that does not parse stays silent.
        cache_document(load, id, workflow_mapping::load_json_utf8(*file), *file);
    } catch (const std::exception&) {
        // An unreadable workflow file is not cached; its entry is still listed.
    }
}

void load_manifest(LibraryLoad& load) {
    load.manifest_path = workflow_cache::chosen_manifest_path();
    // A manifest that exists but does not read gives no entries: falling back to an older one
    // would publish workflows the user's installed pack no longer has.
    if (load.manifest_path.empty()) return;
    const auto manifest = support::read_json_file(load.manifest_path, support::JsonTop::Object);
    if (!manifest) return;
    const fs::path source_dir = load.manifest_path.parent_path();
    if (const Json* hosted = member(*manifest, "workflows"); hosted && hosted->is_array()) {
        for (const Json& item : *hosted) {
            if (!item.is_object()) continue;
            const Json* runtime = member(item, "runtime");
            // Only an item with a runtime object of another kind is dropped. With kind
            // "Hosted_API" it stays, as case is ignored; with kind "local" it goes; with no
            // runtime at all it counts as hosted.
            if (runtime && runtime->is_object() && !is_hosted_runtime(item)) continue;
            // Works on a copy, in which a "source" given by the manifest is overwritten.
            Json entry = item;
            entry["source"] = SOURCE_HOSTED;
            cache_manifest_workflow(load, source_dir, entry);
            load.hosted.push_back(std::move(entry));
        }
    }
    if (const Json* local = member(*manifest, "local_workflows"); local && local->is_array()) {
        for (const Json& item : *local) {
            if (!item.is_object()) continue;
            Json entry = item;
            entry["source"] = SOURCE_PRODUCT_LOCAL;
            cache_manifest_workflow(load, source_dir, entry);
            load.product_local.push_back(std::move(entry));
        }
    }
}

// The sidecar's name wins over names in the workflow document, and the id is the last resort, so
// the result is empty only for an empty id.
std::string user_workflow_name(const Json& sidecar, const Json& document, const std::string& id) {
    std::string name = trim(workflow_mapping::workflow_display_name_from_sidecar(sidecar));
    if (!name.empty()) return name;
    for (const char* key : {"name", "title", "workflow_name"}) {
        name = member_text(document, key);
        if (!name.empty()) return name;
    }
    return id;
}

void load_user_workflows(LibraryLoad& load, const Json& config, const LoadOptions& options) {
    // Without a linked folder in the settings no user folder is scanned, not even those below
    // ComfyUI.
    if (load.linked_dir.empty()) return;
    // Ids already taken, first come first served. If portrait.json is in both the linked folder
    // and a ComfyUI folder, the linked one is listed, since that folder is collected first, and
    // the other is skipped.
    std::set<std::string> known;
    for (const Json* group : {&load.hosted, &load.product_local}) {
        for (const Json& entry : *group) {
            std::string id = member_text(entry, "id");
            if (!id.empty()) known.insert(id);
        }
    }
    std::error_code ec;
    const fs::path linked = expanded(load.linked_dir);
    const fs::path linked_resolved = fs::canonical(linked, ec);
    const bool linked_resolves = !ec;
    // Made once, outside the loops, so a library of many files asks the engine once for each kind
    // of answer.
    const mapping_status::EngineProbe probe = memoising_probe(options.probe);

    for (const fs::path& dir : collect_local_workflow_dirs(config)) {
        std::error_code dir_ec;
        const fs::path resolved = fs::canonical(dir, dir_ec);
        // Both sides are resolved before comparing, so a linked folder reached through a symlink
        // still gets SOURCE_LOCAL. If either fails to resolve, the folder counts as found
        // automatically.
        const bool is_linked = linked_resolves && !dir_ec && resolved == linked_resolved;
        const char* source = is_linked ? SOURCE_LOCAL : SOURCE_AUTO_LOCAL;
        for (const fs::path& file : sorted_workflow_files(dir, options.platform)) {
            // Only the last extension goes: portrait.v2.json gets the id portrait.v2.
            const std::string id = file.stem().string();
            if (id.empty() || known.count(id)) continue;
            const auto document = read_object(file);
            // The id is not marked as known here, so a readable file of the same name in a later
            // folder can still take it.
            if (!document) continue;
            const Json sidecar = workflow_mapping::load_workflow_mapping_sidecar(file);
            Json entry = Json::object();
            entry["id"] = id;
            entry["name"] = user_workflow_name(sidecar, *document, id);
            entry["description"] = "Local workflow: " + file.filename().string();
            entry["category"] = "Local";
            entry["source"] = source;
            entry["path"] = file.string();
            if (auto version = workflow_mapping::workflow_version_from_sidecar(sidecar))
                entry["version"] = std::to_string(*version);
            known.insert(id);
            cache_document(load, id, *document, file);
            // Evaluates the original file rather than the cached copy, so a sidecar beside the
            // original is within reach.
            UserWorkflow user{std::move(entry), mapping_status::evaluate_workflow_mapping(file, probe)};
            load.user.push_back(std::move(user));
        }
    }
}

}  // namespace

bool is_hosted_runtime(const Json& entry) {
    const Json* runtime = member(entry, "runtime");
    return runtime && runtime->is_object() && lower(member_text(*runtime, "kind")) == "hosted_api";
}

bool is_workflow_json_name(const std::string& file_name, support::Platform platform) {
    // Keeps the subtraction below from wrapping around on names shorter than the extension.
    if (file_name.size() < 5) return false;
    const std::string suffix = file_name.substr(file_name.size() - 5);
    return platform == support::Platform::Windows ? lower(suffix) == ".json" : suffix == ".json";
}

// Gathers up to 13 candidates: the linked folder, then three sub-folders under each of four roots.
// Those that exist are kept in that order, which load_user_workflows relies on when two folders
// hold the same id.
std::vector<fs::path> collect_local_workflow_dirs(const Json& config) {
    std::vector<fs::path> candidates;
    const std::string linked = trim(config::get(config, config::key::LOCAL_WORKFLOWS_DIR));
    if (!linked.empty()) candidates.push_back(expanded(linked));

    std::string comfy = trim(config::get(config, config::key::COMFYUI_PATH));
    fs::path comfy_dir = comfy.empty() ? comfyui_paths::COMFYUI_DIR() : expanded(comfy);
    const fs::path home = support::home_dir();
    for (const fs::path& root : {comfy_dir, home / "ComfyUI", home / "Documents" / "ComfyUI",
                                 comfyui_paths::default_comfyui_dir()}) {
        // An empty root would turn the sub-folders into paths relative to the current directory.
        if (root.empty()) continue;
        for (const fs::path& sub : {fs::path("user") / "default" / "workflows",
                                    fs::path("user") / "workflows", fs::path("workflows")})
            candidates.push_back(root / sub);
    }

    std::vector<fs::path> out;
    std::vector<fs::path> seen;
    for (const fs::path& candidate : candidates) {
        if (!is_dir(candidate)) continue;
        // The roots often overlap, for instance when the configured path is also the default one.
        // The resolved form detects that, while the first spelling found is what gets returned.
        const fs::path key = folder_key(candidate);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        out.push_back(candidate);
    }
    return out;
}

// Counts by name and file type without reading, so files that do not parse or whose id is already
// taken are included; the number can exceed what a load lists.
std::size_t count_workflow_files(const fs::path& dir, support::Platform platform) {
    return sorted_workflow_files(dir, platform).size();
}

Json LibraryLoad::published_workflows() const {
    Json out = Json::array();
    for (const Json& entry : hosted) out.push_back(entry);
    for (const Json& entry : product_local) out.push_back(entry);
    for (const UserWorkflow& workflow : user) out.push_back(workflow.entry);
    return out;
}

// Exceptions end the load but not the caller: entries gathered before the failure are returned
// together with a problem line.
LibraryLoad load_workflow_library(const LoadOptions& options) {
    LibraryLoad load;
    try {
        const Json config = config::load_config();
        load.linked_dir = trim(config::get(config, config::key::LOCAL_WORKFLOWS_DIR));
        load_manifest(load);
        load_user_workflows(load, config, options);
    } catch (const std::exception& e) {
        load.problems.push_back(std::string("Workflow load stopped early: ") + e.what());
    }
    return load;
}

mapping_status::EngineProbe memoising_probe(mapping_status::EngineProbe inner) {
    // Shared by the three callbacks and by copies of the probe, and kept alive by them. The mutex
    // stays locked during the inner call, so a second thread waits for the first answer instead of
    // asking again; an inner callback must not call back into the same probe, or it would block on
    // that lock.
    struct Memo {
        std::mutex mutex;
        std::optional<std::string> url;
        std::optional<bool> reachable;
        bool definitions_asked = false;
        std::optional<Json> definitions;
        std::string definitions_error;
    };
    auto memo = std::make_shared<Memo>();
    auto shared_inner = std::make_shared<mapping_status::EngineProbe>(std::move(inner));
    mapping_status::EngineProbe probe;
    probe.url = [memo, shared_inner] {
        std::lock_guard lock(memo->mutex);
        if (!memo->url) memo->url = shared_inner->url ? shared_inner->url() : std::string();
        return *memo->url;
    };
    probe.check_server = [memo, shared_inner](const std::string& url, double timeout_s) {
        std::lock_guard lock(memo->mutex);
        // The first answer stands for later calls even with another url or timeout, so one probe
        // fits one engine and one load. A missing callback counts as unreachable.
        if (!memo->reachable)
            memo->reachable = shared_inner->check_server && shared_inner->check_server(url, timeout_s);
        return *memo->reachable;
    };
    probe.get_node_definitions = [memo, shared_inner](const std::string& url, double timeout_s) -> Json {
        std::lock_guard lock(memo->mutex);
        // A separate flag, because an empty definitions value alone could not tell "not asked yet"
        // from "asked and failed". After a failure the engine is not asked again; each later call
        // throws the stored text.
        if (!memo->definitions_asked) {
            memo->definitions_asked = true;
            try {
                if (!shared_inner->get_node_definitions) throw std::runtime_error("no engine queries");
                memo->definitions = shared_inner->get_node_definitions(url, timeout_s);
            } catch (const std::exception& e) {
                memo->definitions_error = e.what();
            }
        }
        if (!memo->definitions) throw std::runtime_error(memo->definitions_error);
        return *memo->definitions;
    };
    return probe;
}

}  // namespace orvenmark::workflow_library
