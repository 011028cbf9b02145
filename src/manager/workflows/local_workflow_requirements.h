#pragma once
// What a product-local workflow (one the maker ships for the local engine) needs before it runs:
// its setup data merged from the workflow manifests, its model files for this machine's GPU
// platform with their download sources and alternate names, its custom-node repositories
// (declared, and inferred from the workflow file), the node types the engine must report, whether
// all of it is present in the engine folder, which model files other product-local workflows
// share, and the Hugging Face token with the engine folder's .env file.
//
// Everything here works on files alone (no widgets), so the card and its setup run share it and
// tests drive it directly. Manifests are re-read at each call; custom nodes are fixed at their
// first resolution for the life of the object.
#include "support/json_io.h"
#include "support/paths.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::local_workflow_requirements {

using support::Json;

// "apple" on macOS, "nvidia" everywhere else.
std::string detect_gpu_platform(support::Platform platform = support::current_platform());

// True for null, a blank text, an empty list or an empty object (0 and false are values).
bool value_missing_for_merge(const Json& value);

// The host of the public Git service whose owner/name ids the workflow files carry:
// ORVENMARK_CUSTOM_NODE_GIT_HOST when set, else the configuration's custom_node_git_host, else
// github.com.
inline constexpr const char* CUSTOM_NODE_GIT_HOST_ENV = "ORVENMARK_CUSTOM_NODE_GIT_HOST";
std::string custom_node_git_host();
// https://<host>/<owner>/<name>.git for an owner/name id; an https URL with ".git" made sure;
// "" for plain http and every other id.
std::string pack_id_to_git_url(const std::string& pack_id, const std::string& git_host);

// Sources in trying order (url, fallback_urls, fallback_url), trimmed, blanks and repeats dropped.
std::vector<std::string> model_urls(const Json& entry_spec);
std::vector<std::string> model_alternate_filenames(const Json& entry_spec);
// Makes target a hard link or, failing that, a copy of source (written beside it as .part and
// renamed, so a cut copy never stands under the model's name). True when target exists after.
bool materialize_model_alias(const std::filesystem::path& source, const std::filesystem::path& target);

std::string custom_node_repo_url(const Json& entry_spec);
std::string custom_node_folder_name(const Json& entry_spec);
std::string custom_node_display_name(const Json& entry_spec);

// KEY=value settings of a .env file; empty when missing, unreadable or not UTF-8.
std::map<std::string, std::string> read_env_file(const std::filesystem::path& file);
// Rewrites the first line of each key and appends the rest, replacing the file whole (0600).
// False when nothing is to be written, a value holds a line break, the existing file cannot be
// read, or the write fails.
bool upsert_env_file(const std::filesystem::path& file,
                     const std::vector<std::pair<std::string, std::string>>& updates);

// Whether a Hugging Face token may go to this URL: its host is hf_host or a subdomain of it, over
// https (plain http only to a loopback host).
bool token_allowed_for(const std::string& url, const std::string& hf_host);

class LocalWorkflowRequirements {
public:
    LocalWorkflowRequirements(Json wf_info, std::filesystem::path bridge_dir,
                              std::filesystem::path comfyui_dir,
                              std::string gpu_platform = detect_gpu_platform());

    const Json& wf_info() const { return wf_info_; }
    const std::filesystem::path& bridge_dir() const { return bridge_dir_; }
    const std::filesystem::path& comfyui_dir() const { return comfyui_dir_; }
    std::filesystem::path models_dir() const { return comfyui_dir_ / "models"; }
    std::filesystem::path custom_nodes_dir() const { return comfyui_dir_ / "custom_nodes"; }
    const std::string& gpu_platform() const { return gpu_platform_; }

    std::vector<std::filesystem::path> manifest_metadata_candidates() const;
    Json workflow_metadata() const;
    std::vector<Json> resolve_models() const;
    // models_dir/dest/filename when the entry_spec names a file inside models_dir; nothing otherwise.
    std::optional<std::filesystem::path> model_file(const Json& entry_spec) const;
    std::vector<Json> resolve_custom_nodes() const;
    std::optional<std::filesystem::path> workflow_json_path() const;
    std::vector<Json> infer_custom_nodes_from_workflow() const;
    std::set<std::string> required_runtime_nodes() const;
    bool all_models_installed() const;
    // Present under its folder name, or under the repository's name the installer clones into.
    bool custom_node_present(const Json& entry_spec) const;
    bool all_custom_nodes_installed() const;
    // "dest/filename" -> names of the other product-local workflows that need that file.
    std::map<std::string, std::vector<std::string>> models_used_by_other_workflows() const;

    std::filesystem::path env_file() const { return comfyui_dir_ / ".env"; }
    std::map<std::string, std::string> read_comfy_env() const { return read_env_file(env_file()); }
    bool upsert_comfy_env(const std::vector<std::pair<std::string, std::string>>& updates) const {
        return upsert_env_file(env_file(), updates);
    }
    std::string huggingface_token() const;

private:
    std::string workflow_id() const;
    std::vector<Json> models_of(const Json& models) const;

    Json wf_info_;
    std::filesystem::path bridge_dir_;
    std::filesystem::path comfyui_dir_;
    std::string gpu_platform_;
    mutable std::mutex nodes_mutex_;
    mutable std::optional<std::vector<Json>> custom_nodes_;
};

}  // namespace orvenmark::local_workflow_requirements
