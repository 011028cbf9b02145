#pragma once
// The workflow cache: a copy of every workflow JSON the Workflows page can read, as
// ~/.orvenmark/workflows/<id>.json, where the local plugin API and the product-local card find
// workflow files by id. The workflow pack unpacks into the same folder, so the id "manifest" is
// never written there (it would replace the pack's manifest.json).
#include "support/json_io.h"

#include <filesystem>
#include <optional>
#include <string>

namespace orvenmark::workflow_cache {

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

}  // namespace orvenmark::workflow_cache
