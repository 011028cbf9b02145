#pragma once
// The one-click setup of a product-local workflow, without widgets: make every model file present
// (found under another name or downloaded, verified, from its sources in turn), clone the missing
// custom nodes into the managed engine, check that the active engine reports every node type the
// workflow needs (restarting the managed engine when new nodes must be loaded), and cache the
// workflow file. Also the deletion of a workflow's models, and the process-wide registry that keeps
// one run per workflow and lets a card rebuilt during a run follow it.
#include "manager/workflows/local_workflow_requirements.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::local_workflow_setup {

using local_workflow_requirements::LocalWorkflowRequirements;
using support::Json;

inline constexpr const char* USER_AGENT = "OrvenmarkManager";
inline constexpr const char* HF_ACCESS_DENIED =
    "Hugging Face access denied for this model and no public fallback worked.";

// Node types the engine at url lacks, sorted, and an error text when it could not be asked.
struct MissingNodes {
    std::vector<std::string> missing;
    std::string error;
};
MissingNodes missing_runtime_nodes(const std::set<std::string>& required, const std::string& url,
                                   double timeout_s);

// What the UI thread answers to a restart request: whether the start was issued, why not, and the
// engine's URL.
struct RestartAnswer {
    bool ok = false;
    std::string message;
    std::string url;
};
struct RestartLimits {
    std::chrono::milliseconds request{10000};     // for the UI thread to issue the start
    std::chrono::milliseconds reachable{120000};  // for the engine to answer afterwards
    std::chrono::milliseconds probe_timeout{2500};
    std::chrono::milliseconds pause{1000};
};
using RestartReply = std::function<void(const RestartAnswer&)>;
// Asks the UI thread to restart the managed engine (ask hands it a reply to call, and answers
// whether the request was handed over), waits for the reply, then probes the engine until it
// answers. (ok, message); runs on the worker.
std::pair<bool, std::string> restart_managed_comfyui(const std::function<bool(RestartReply)>& ask,
                                                     const std::string& fallback_url,
                                                     const RestartLimits& limits = {});

// Everything a run needs, taken on the UI thread when it starts.
struct SetupInputs {
    std::shared_ptr<const LocalWorkflowRequirements> requirements;
    std::vector<Json> models;
    std::string token;  // never logged or shown
    std::vector<Json> custom_nodes;
    bool managed_active = true;
    std::string engine_url;
    std::string hf_host;
    std::chrono::milliseconds connect_timeout{600000};
    std::chrono::milliseconds stall_timeout{600000};
};

struct SetupHooks {
    std::function<void(const std::string& line)> log;
    std::function<void(const std::string& text, std::optional<double> fraction)> progress;
    std::function<bool()> cancelled;
    // Restarts the managed engine and waits until it answers (restart_managed_comfyui).
    std::function<std::pair<bool, std::string>()> restart_managed;
    std::function<std::pair<bool, std::string>(const std::filesystem::path& comfyui_dir,
                                               const std::string& url,
                                               const std::function<void(const std::string&)>& on_output)>
        install_custom_node;  // default: comfy_api::install_custom_node_from_git
    std::function<MissingNodes(const std::string& url, double timeout_s)>
        missing_nodes;  // default: the real query
};

// The run: "" on success, bridge::DOWNLOAD_CANCELLED_SENTINEL on a cancel, else the error text.
// Never throws.
std::string run_local_setup(const SetupInputs& inputs, const SetupHooks& hooks);

// The deletion of a workflow's models, keeping those other product-local workflows use.
struct DeleteResult {
    std::vector<std::string> kept;    // "<filename> (<other workflows>)"
    std::vector<std::string> failed;  // "<filename>: <reason>"
};
DeleteResult delete_workflow_assets(const LocalWorkflowRequirements& requirements);

// One event of a run, delivered to the card that follows it.
struct RunEvent {
    enum class Kind { Log, Progress, Finished, Restart };
    Kind kind = Kind::Log;
    std::string text;  // log line, progress text, or the run's end ("" success)
    std::optional<double> fraction;
    RestartReply restart_reply;  // Restart: call once with the answer
};

// A running setup. The card that started it, or one rebuilt later for the same workflow, attaches
// a sink (which must only queue the event to its UI thread); events before an attach are kept as
// history so the new card can show them, the run's end included: a card that attaches just as the
// run ends gets the outcome either in its history or as the Finished event, never both or neither.
class SetupRun {
public:
    using Sink = std::function<void(const RunEvent&)>;
    struct History {
        std::vector<std::string> lines;
        std::string progress_text;
        double fraction = 0.0;
        bool cancel_requested = false;
        std::optional<std::string> outcome;  // set once the run has ended ("" success)
        std::uint64_t attachment = 0;        // what detach takes
    };

    explicit SetupRun(std::string key) : key_(std::move(key)) {}
    const std::string& key() const { return key_; }

    History attach(Sink sink);
    // Drops the sink of that attachment; a later card's attachment stays.
    void detach(std::uint64_t attachment);
    // Answers whether a card was attached to receive it.
    bool publish(const RunEvent& event);
    void request_cancel() { cancel_.store(true); }
    bool cancel_requested() const { return cancel_.load(); }
    // Leaves the registry, then delivers the end to the attached card.
    void finish(const std::string& outcome);

private:
    std::string key_;
    std::atomic<bool> cancel_{false};
    bool deliver(const RunEvent& event);  // mutex_ held

    std::mutex mutex_;
    Sink sink_;
    std::uint64_t attachments_ = 0;
    History history_;
};

// The runs going on in this process, one per workflow key.
std::shared_ptr<SetupRun> find_run(const std::string& key);
// A new run under key, or nothing when one is already going.
std::shared_ptr<SetupRun> begin_run(const std::string& key);

}  // namespace orvenmark::local_workflow_setup
