/*
 * Turns workflow ids into files under the home folder, reads, writes and removes those files, and
 * finds the manifest folder a cached copy came from. The first existing manifest candidate decides
 * that source folder. Saving, removing and the sidecar lookup compare files by identity, so that a
 * pack's own file is told apart from a copy of it. The one piece of shared state, the override of
 * the shipped folder, is used under its mutex.
 */
#include "manager/workflows/workflow_cache.h"

#include "manager/app/bridge_dir.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/atomic_file.h"
#include "support/paths.h"

#include <mutex>
#include <system_error>

namespace orvenmark::workflow_cache {

namespace fs = std::filesystem;

namespace {

// Creates nothing and still accepts "manifest", so callers that must not touch the pack's manifest
// check is_cacheable_workflow_id first.
std::optional<fs::path> cache_file(const std::string& workflow_id) {
    if (!support::is_plain_name(workflow_id)) return std::nullopt;
    return WORKFLOW_CACHE_DIR() / (workflow_id + ".json");
}

// Compares the files themselves, so two spellings or a link to one file count as the same; a
// missing file or an error gives false.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return !a.empty() && fs::equivalent(a, b, ec) && !ec;
}

std::mutex& shipped_override_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::optional<fs::path>& shipped_override() {
    static std::optional<fs::path> dir;
    return dir;
}

}  // namespace

fs::path WORKFLOW_CACHE_DIR() {
    return support::home_dir() / ".orvenmark" / "workflows";
}

void detail::set_shipped_workflows_dir_for_tests(const std::optional<fs::path>& dir) {
    std::lock_guard lock(shipped_override_mutex());
    shipped_override() = dir;
}

fs::path shipped_workflows_dir() {
    {
        std::lock_guard lock(shipped_override_mutex());
        if (shipped_override()) return *shipped_override();
    }
    return bridge::WORKFLOWS_DIR();
}

std::vector<fs::path> manifest_candidates() {
    std::vector<fs::path> candidates{WORKFLOW_CACHE_DIR() / "workflows" / "manifest.json",
                                     WORKFLOW_CACHE_DIR() / "manifest.json"};
    // An empty folder is left out, since joining it would give a bare "manifest.json" looked up in
    // the current directory.
    if (const fs::path shipped = shipped_workflows_dir(); !shipped.empty())
        candidates.push_back(shipped / "manifest.json");
    return candidates;
}

bool is_cacheable_workflow_id(const std::string& workflow_id) {
    return workflow_id != "manifest" && support::is_plain_name(workflow_id);
}

std::optional<fs::path> get_cached_workflow_path(const std::string& workflow_id) {
    auto path = cache_file(workflow_id);
    if (!path) return std::nullopt;
    std::error_code ec;
    // The error is ignored: the path is returned even when the folder could not be made.
    fs::create_directories(path->parent_path(), ec);
    return path;
}

bool save_cached_workflow(const std::string& workflow_id, const support::Json& document,
                          const fs::path& source_file, std::string* error) {
    if (!is_cacheable_workflow_id(workflow_id)) {
        if (error) *error = "not a cacheable workflow id: " + workflow_id;
        return false;
    }
    try {
        const auto path = get_cached_workflow_path(workflow_id);
        if (!path) return false;
        // A pack unpacked flat lists its workflows from the cache folder itself: rewriting such a
        // file onto itself would only reformat the pack's own copy.
        if (same_file(source_file, *path)) return true;
        support::write_file_atomic(*path, support::dumps_pretty(document));
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

std::optional<support::Json> load_cached_workflow(const std::string& workflow_id) {
    // "manifest.json" in the cache folder is the workflow pack's, not a workflow.
    if (!is_cacheable_workflow_id(workflow_id)) return std::nullopt;
    // The optional can be dereferenced unchecked because a cacheable id is a plain name, the one
    // thing cache_file asks for.
    return support::read_json_file(*cache_file(workflow_id));
}

fs::path chosen_manifest_path() {
    for (const fs::path& candidate : manifest_candidates()) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate;
    }
    return {};
}

std::optional<fs::path> manifest_source_file(const std::string& workflow_id) {
    if (!support::is_plain_name(workflow_id + ".json")) return std::nullopt;
    const fs::path manifest = chosen_manifest_path();
    if (manifest.empty()) return std::nullopt;
    auto file = support::safe_join(manifest.parent_path(), workflow_id + ".json");
    if (!file || !support::is_file(*file)) return std::nullopt;
    return file;
}

// Example: the cached portrait.json has no sidecar and the chosen manifest is in the pack's own
// folder, workflows/workflows. If portrait.json exists there, that path is returned. With a flat
// pack both are one file, and file comes back unchanged.
fs::path sidecar_workflow_file(const fs::path& file, const std::string& workflow_id) {
    std::error_code ec;
    if (fs::exists(workflow_mapping::workflow_mapping_sidecar_path(file), ec)) return file;
    const auto cached = cache_file(workflow_id);
    if (!cached || !same_file(file, *cached)) return file;
    const auto source = manifest_source_file(workflow_id);
    if (!source || same_file(*source, file)) return file;
    return *source;
}

bool remove_cached_workflow(const std::string& workflow_id, std::string* error) {
    if (!is_cacheable_workflow_id(workflow_id)) return false;
    const auto path = cache_file(workflow_id);
    std::error_code ec;
    if (!path) return false;
    // Looks at the entry itself without following a link, so a link whose target is gone can still
    // be removed; folders are refused.
    const auto status = fs::symlink_status(*path, ec);
    if (!fs::exists(status) || fs::is_directory(status)) return false;
    // Must come before the removal: same_file can only recognise the pack's own file while it
    // exists.
    if (const auto source = manifest_source_file(workflow_id); source && same_file(*source, *path))
        return false;
    if (fs::remove(*path, ec)) return true;
    if (ec && error) *error = ec.message();
    return false;
}

}  // namespace orvenmark::workflow_cache
