#pragma once
// The workflow cache: a copy of every workflow JSON the Workflows page can read, as
// ~/.orvenmark/workflows/<id>.json, where the local plugin API and the product-local card find
// workflow files by id. The workflow pack unpacks into the same folder, so the id "manifest" is
// never written there (it would replace the pack's manifest.json).
#include "support/json_io.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvenmark::workflow_cache {

// ~/.orvenmark/workflows, the "workflows" folder of the shared state's folder; HOME is read at
// each call.
std::filesystem::path WORKFLOW_CACHE_DIR();

// The shipped workflows: the bridge folder's "workflows" (bridge::WORKFLOWS_DIR).
std::filesystem::path shipped_workflows_dir();

// The manifests tried, in order: the workflow pack unpacked in a folder of its own, the pack
// unpacked flat, the shipped workflows.
std::vector<std::filesystem::path> manifest_candidates();

// True for an id that may name a cached file: a plain file name (no separator, not "." or "..")
// other than "manifest".
bool is_cacheable_workflow_id(const std::string& workflow_id);

// <cache>/<id>.json, the folder created when needed; nothing for an id that is not a plain name.
std::optional<std::filesystem::path> get_cached_workflow_path(const std::string& workflow_id);

// Writes the document as two-space JSON with non-ASCII escaped, replacing the file whole. Returns
// false (and the reason in *error) when the id is not cacheable or the write fails; the old file
// then stays as it was. A document whose source already is its cache file is left alone.
bool save_cached_workflow(const std::string& workflow_id, const support::Json& document,
                          const std::filesystem::path& source_file = {}, std::string* error = nullptr);

// The cached document, or nothing when it is missing, unreadable or not JSON.
std::optional<support::Json> load_cached_workflow(const std::string& workflow_id);

// The manifest the Workflows page lists: the first of the manifest candidates that exists (the
// pack in a folder of its own, the pack unpacked flat, the shipped one); empty when none does.
std::filesystem::path chosen_manifest_path();

// The file the Workflows page copies <id>.json from: <id>.json beside the chosen manifest, when
// that is a file. With a pack unpacked flat it is the cache file itself.
std::optional<std::filesystem::path> manifest_source_file(const std::string& workflow_id);

// The workflow file whose mapping sidecar maps `file`: file itself, unless file is the cached
// copy of workflow_id without a sidecar of its own; then the chosen manifest's source file, which
// the copy was made from and whose sidecar the maker ships beside it.
std::filesystem::path sidecar_workflow_file(const std::filesystem::path& file,
                                            const std::string& workflow_id);

// Removes the cached copy <cache>/<id>.json, unless it is the chosen manifest's own file (a pack
// unpacked flat keeps its workflows there, and nothing would bring them back). True when a copy
// was removed; a missing copy, a kept one or a failure (its reason in *error) gives false.
bool remove_cached_workflow(const std::string& workflow_id, std::string* error = nullptr);

namespace detail {
// Points the shipped workflows elsewhere (tests); nothing restores the bridge folder's.
void set_shipped_workflows_dir_for_tests(const std::optional<std::filesystem::path>& dir);
}  // namespace detail

}  // namespace orvenmark::workflow_cache
