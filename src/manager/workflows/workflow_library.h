#pragma once
// What the Workflows page lists, gathered without widgets: the hosted and product-local workflows
// of the active workflows manifest, the user's own workflow files in the linked folder and the
// usual ComfyUI workflow folders, each copied into the workflow cache, and for every user
// workflow its mapping report. One call does all the disk and engine work of a page load, so the
// page runs it on a worker thread and only builds cards from the answer.
#include "manager/workflows/mapping_status.h"
#include "support/json_io.h"
#include "support/paths.h"

#include <QMetaType>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvenmark::workflow_library {

using support::Json;

inline constexpr const char* SOURCE_HOSTED = "API";
inline constexpr const char* SOURCE_PRODUCT_LOCAL = "OrvenmarkLocal";
inline constexpr const char* SOURCE_LOCAL = "Local";
inline constexpr const char* SOURCE_AUTO_LOCAL = "AutoLocal";

// True when the runtime kind (trimmed, lower-cased) is "hosted_api".
bool is_hosted_runtime(const Json& entry);

// A workflow file name: ends in ".json", ignoring case only where the file system does (Windows).
bool is_workflow_json_name(const std::string& file_name, support::Platform platform);

// The folders scanned for user workflows, in order: the linked folder, then user/default/workflows,
// user/workflows and workflows under the configured ComfyUI folder (else the managed one), under
// ~/ComfyUI, ~/Documents/ComfyUI and the managed engine's default folder. Only existing folders,
// each once by its resolved path.
std::vector<std::filesystem::path> collect_local_workflow_dirs(const Json& config);

// The workflow files directly in dir (not the mapping sidecars); 0 when it cannot be listed.
std::size_t count_workflow_files(const std::filesystem::path& dir,
                                 support::Platform platform = support::current_platform());

struct UserWorkflow {
    Json entry;  // id, name, description, category, source, path[, version]
    mapping_status::WorkflowMappingReport report;
};

struct LibraryLoad {
    Json hosted = Json::array();
    Json product_local = Json::array();
    std::vector<UserWorkflow> user;
    std::string linked_dir;               // the configuration's local_workflows_dir, trimmed
    std::filesystem::path manifest_path;  // the manifest chosen; empty when none exists
    std::vector<std::string> problems;    // cache writes that failed, for the log

    bool empty() const { return hosted.empty() && product_local.empty() && user.empty(); }
    // Hosted, product-local, user: the list published into state.json.
    Json published_workflows() const;
};

struct LoadOptions {
    support::Platform platform = support::current_platform();
    // Consulted for editor-format workflows; wrapped so one load asks the engine at most once.
    mapping_status::EngineProbe probe = mapping_status::default_engine_probe();
};

// Steps of a page load that need no widget: configuration, manifest, listings, reads, cache
// writes, mapping reports. Never throws.
LibraryLoad load_workflow_library(const LoadOptions& options = LoadOptions());

// The probe answered once: the first check_server and get_node_definitions answers (a failure
// included) are reused for every later question. Safe to share between threads.
mapping_status::EngineProbe memoising_probe(mapping_status::EngineProbe inner);

using LibraryLoadPtr = std::shared_ptr<const LibraryLoad>;

}  // namespace orvenmark::workflow_library

Q_DECLARE_METATYPE(orvenmark::workflow_library::LibraryLoadPtr)
