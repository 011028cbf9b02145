#pragma once
// The two documents the workflow library rests on: the mapping sidecar beside a user workflow
// (how its nodes map onto the DCC plugins' controls) and the maker's workflows manifest. Sidecars
// are read and written in the exact text form that the plugins and older Manager releases write,
// and carry two digests of the workflow file so a later change of the file is noticed.
#include "support/atomic_file.h"
#include "support/json_io.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvenmark::workflow_mapping {

using support::Json;

inline constexpr std::string_view SIDECAR_SUFFIX = ".orvenmark.houdini.json";
inline constexpr int MAPPING_FORMAT_VERSION = 1;

// The bridge folder whose workflows/manifest.json is the last manifest searched: the process's
// bridge folder, unless another one was set here (an empty path clears the setting).
void set_bridge_dir(const std::filesystem::path& dir);
std::filesystem::path bridge_dir();

// Reads a file as UTF-8 JSON (a leading byte-order mark skipped). Throws std::runtime_error with a
// readable reason when the file cannot be read, is not UTF-8 or is not JSON.
Json load_json_utf8(const std::filesystem::path& path);
using support::read_file_bytes;

// portrait.json -> portrait.orvenmark.houdini.json in the same folder.
std::filesystem::path workflow_mapping_sidecar_path(const std::filesystem::path& workflow_file);
bool is_workflow_mapping_sidecar_file(const std::filesystem::path& path);
// The sidecar object; an empty object when the file is missing, unreadable, not JSON or not an object.
Json load_workflow_mapping_sidecar(const std::filesystem::path& workflow_file);
// The sidecar text form: two-space indent, ": " and "," separators, non-ASCII kept, no final newline.
std::string encode_sidecar(const Json& sidecar);

// A positive version number, or nothing (booleans, zero, negatives, fractions, other texts).
std::optional<std::uint64_t> coerce_workflow_version(const Json& value);
std::optional<std::uint64_t> workflow_version_from_sidecar(const Json& sidecar);
// The entry's own version, else the one stored in the sidecar beside workflow_file (may be empty).
std::optional<std::uint64_t> workflow_display_version(const Json& entry,
                                                      const std::filesystem::path& workflow_file);
std::string workflow_display_name_from_sidecar(const Json& sidecar);

// "sha256:<hex>" of the file's bytes, or "" when it cannot be read.
std::string workflow_graph_hash(const std::filesystem::path& workflow_file);
// "sha256:<hex>" of the canonical JSON text of the file's content, or "" when it cannot be read
// or parsed. Reformatting the file or reordering its keys does not change it.
std::string workflow_graph_fingerprint(const std::filesystem::path& workflow_file);
std::string graph_hash_of(std::string_view bytes);
// The fingerprint of a workflow file's bytes; "" when they are not JSON.
std::string graph_fingerprint_of_text(std::string_view bytes);

// The manifests searched for one workflow, in order: its own folder, the data folder's nested and
// flat workflow pack, the bridge folder.
std::vector<std::filesystem::path> workflow_manifest_candidates(const std::filesystem::path& workflow_file);
// A copy of the given entry when it is not empty; else the first manifest entry whose id is the
// workflow file's stem (`workflows` before `local_workflows`); else an empty object.
Json workflow_manifest_info(const std::filesystem::path& workflow_file, const Json& entry = Json());
Json workflow_setup_expectations(const std::filesystem::path& workflow_file, const Json& entry = Json());
Json workflow_resolution_policy(const Json& entry, const std::filesystem::path& workflow_file);
// "Resolution: input locked • owner workflow • default 1024x768", or "".
std::string workflow_resolution_policy_text(const Json& policy);

// Where manifest data names files. Both refuse names that would leave their folder (absolute
// paths, ".." steps, links pointing out), so a manifest can never make the Manager read or write
// elsewhere.
// <id>.json in the manifest's folder; nothing when the entry's id is blank or not a plain file name.
std::optional<std::filesystem::path> manifest_workflow_file(const std::filesystem::path& manifest_dir,
                                                            const Json& entry);
// models_dir/<dest>/<filename> of a model model_entry; nothing when either is blank, the file name is not
// a plain name, or the folder would leave models_dir.
std::optional<std::filesystem::path> model_spec_file(const std::filesystem::path& models_dir,
                                                     const Json& model_entry);

// Completes the mapping's identity (id, file name, version, both digests), drops a blank
// display_name and writes the sidecar atomically. Returns its path; throws on write errors.
std::filesystem::path save_workflow_mapping(const std::filesystem::path& workflow_file, Json mapping);
// The version chosen on a workflow card: rewrites the sidecar's version when the sidecar exists,
// is not empty and the choice is a version. Returns whether it wrote; a write error is put in *error.
bool write_workflow_version(const std::filesystem::path& workflow_file, const Json& chosen,
                            std::string* error = nullptr);

}  // namespace orvenmark::workflow_mapping
