#pragma once
// ServiceState: the shared state record the plugins and the local API read from state.json.
#include "support/json_io.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvenmark::service {

std::filesystem::path STATE_DIR();          // ~/.orvenmark
std::filesystem::path STATE_FILE();         // ~/.orvenmark/state.json
std::filesystem::path LEGACY_STATE_DIR();   // ~/.brackenfold
std::filesystem::path LEGACY_STATE_FILE();  // ~/.brackenfold/state.json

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

// Saves state.json off the calling thread (a save holds the disk for milliseconds, too long for
// the UI thread on every publish and engine change). One writer thread takes copies: a copy handed
// in while an older one still waits replaces it, so the latest state wins and saves never land out
// of order; flush waits for what was handed in, and the shut-down path flushes so the final state
// always lands.
class StateWriter {
public:
    // The write itself (ServiceState::save by default); tests replace it.
    using Write = std::function<void(ServiceState&)>;
    // Runs on the writer thread when a write fails, with the error's text.
    using Failed = std::function<void(const std::string&)>;

    explicit StateWriter(Write write = {});
    ~StateWriter();  // writes what still waits, then ends the thread
    StateWriter(const StateWriter&) = delete;
    StateWriter& operator=(const StateWriter&) = delete;

    // Never blocks on the disk.
    void save(const ServiceState& state, Failed on_failed = {});
    // Waits, at most timeout, until every copy handed in before the call is written or replaced by
    // a newer one that is written; answers whether that happened in time.
    bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void run();

    Write write_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::optional<ServiceState> pending_;
    Failed pending_failed_;
    unsigned long long handed_in_ = 0;  // copies handed in so far
    unsigned long long settled_ = 0;    // of them, written or replaced
    double last_stamp_ = 0.0;
    bool stopping_ = false;
    std::thread thread_;
};

// The process's writer for state.json.
StateWriter& state_writer();

// The one-time copy from ~/.brackenfold; never fails. Run once at start-up before the window.
void migrate_legacy_state_dir();

}  // namespace orvenmark::service
