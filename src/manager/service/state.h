#pragma once
// ServiceState: the shared state record the plugins and the local API read from state.json.
#include "support/json_io.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvenmark::service {

std::filesystem::path STATE_DIR();           // ~/.orvenmark
std::filesystem::path STATE_FILE();          // ~/.orvenmark/state.json
std::filesystem::path LEGACY_STATE_DIR();    // ~/.brackenfold
std::filesystem::path LEGACY_STATE_FILE();   // ~/.brackenfold/state.json
std::filesystem::path WORKFLOW_CACHE_DIR();  // ~/.orvenmark/workflows

struct ServiceState {
    bool running = false;
    std::int64_t pid = 0;
    std::string comfyui_url = "http://127.0.0.1:8288";
    bool comfyui_ready = false;
    std::int64_t comfyui_pid = 0;
    support::Json workflows = support::Json::array();
    std::string local_workflows_dir;
    double last_updated = 0.0;
    std::string manager_version = "2.0.1";
    std::string account_email;
    std::string supabase_url;
    std::string supabase_anon_key;
    std::string comfyui_api_key;
    std::string atlas_api_key;
    std::string fal_api_key;
    std::string worldlabs_api_key;
    std::string replicate_api_key;
    std::string r2_public_base_url;
    std::string r2_endpoint;
    std::string r2_bucket;
    std::string r2_access_key_id;
    std::string r2_secret_access_key;

    // The record in state.json, or the defaults when it is missing or unusable. A member of the
    // wrong JSON type keeps its default. A state.json that is there but cannot be read is moved
    // aside ("state.json.unreadable-<UTC time>", one warning), so the next save can replace it.
    static ServiceState load();
    // Stamps last_updated and replaces state.json (and the legacy file when it exists).
    // Throws when state.json cannot be written; the old file then stays as it was.
    void save();

    support::Json to_json() const;  // the 22 members in order
    static ServiceState from_json(const support::Json& object);
};

// The one-time copy from ~/.brackenfold; never fails. Run once at start-up before the window.
void migrate_legacy_state_dir();

}  // namespace orvenmark::service
