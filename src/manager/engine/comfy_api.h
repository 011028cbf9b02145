#pragma once
// Stateless questions to a ComfyUI server, the node types a workflow file needs, and the install of
// a custom-node pack from a Git repository. All of it blocks: call it from worker threads.
#include "support/json_io.h"
#include "support/paths.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace orvenmark::comfy_api {

// GET <url>/system_stats; true only for status 200. Never throws.
bool check_server(const std::string& url, double timeout_s = 5.0);

// The top-level keys of GET <url>/object_info. Throws std::runtime_error when the server cannot be
// reached, answers an error status, or the body is not a JSON object.
std::set<std::string> get_installed_node_types(const std::string& url, double timeout_s = 15.0);

// The decoded /object_info object, or an empty object when the reply is JSON of another kind.
// Throws std::runtime_error on connection, status and decoding errors.
support::Json get_node_definitions(const std::string& url, double timeout_s = 15.0);

// Node types a workflow file needs (editor or API format). Throws std::runtime_error when the file
// cannot be read or parsed.
std::set<std::string> extract_workflow_node_types(const std::filesystem::path& workflow_path);

// For an editor-format file: node type -> node-pack id (aux_id, else cnr_id), or nothing.
// Throws std::runtime_error when the file cannot be read or parsed.
std::map<std::string, std::optional<std::string>> extract_node_pack_info(
    const std::filesystem::path& workflow_path);

// Blank types and whole UUIDs (the types of subgraph nodes).
bool is_ignorable_node_type(const std::string& node_type);

// The folder name a Git URL's pack is cloned into (also how inferred packs are named).
std::string repository_name_from_url(const std::string& git_url);

struct GitInstallOptions {
    // A clone or requirements install that runs longer is ended and reported as failed.
    std::chrono::milliseconds clone_timeout{std::chrono::minutes(15)};
    std::chrono::milliseconds requirements_timeout{std::chrono::minutes(45)};
    support::Platform platform = support::current_platform();
};

// Clones an https Git repository into <comfyui_path>/custom_nodes/<name> and installs its
// requirements.txt. (ok, message); never throws. on_output gets every progress line on the
// calling thread.
std::pair<bool, std::string> install_custom_node_from_git(
    const std::filesystem::path& comfyui_path, const std::string& git_url,
    const std::function<void(const std::string&)>& on_output = {});
std::pair<bool, std::string> install_custom_node_from_git(
    const std::filesystem::path& comfyui_path, const std::string& git_url,
    const std::function<void(const std::string&)>& on_output, const GitInstallOptions& options);

}  // namespace orvenmark::comfy_api
