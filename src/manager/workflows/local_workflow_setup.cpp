/*
 * Carries out the setup of one product-local workflow and keeps the state of runs in progress.
 * run_local_setup takes a Run through three steps in a fixed order: model files, then custom nodes
 * with a check of the node types the engine reports, then the workflow cache. A Cancelled or
 * Failed thrown by a step ends the run and becomes the returned text. Separately, SetupRun records
 * log lines, progress and outcome and passes them to the attached sink, while a registry of weak
 * pointers finds the live run for a key. Deletion removes model files and the cached copy, sparing
 * models that other workflows share.
 */
#include "manager/workflows/local_workflow_setup.h"

#include "manager/app/bridge_dir.h"
#include "manager/engine/comfy_api.h"
#include "manager/workflows/workflow_cache.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/http_client.h"
#include "support/json_text.h"
#include "support/text.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace orvenmark::local_workflow_setup {

namespace fs = std::filesystem;
namespace req = local_workflow_requirements;
using json_text::member_text;
using text::trim;

namespace {

constexpr double MB = 1048576.0;
constexpr std::size_t PREVIEW_TYPES = 6;

// A cancel seen at one of the run's cancel points.
struct Cancelled {};
// A failure of the run with its text.
struct Failed {
    std::string text;
};

// An input of blanks or slashes alone comes out empty, which restart_managed_comfyui takes as no
// URL given and replaces with its fallback.
std::string strip_slash(std::string url) {
    url = trim(url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Joins at most PREVIEW_TYPES names, so seven missing types show as six names followed by "...",
// while six show without it.
std::string preview(const std::vector<std::string>& types) {
    std::string out;
    for (std::size_t i = 0; i < types.size() && i < PREVIEW_TYPES; ++i) out += (i ? ", " : "") + types[i];
    if (types.size() > PREVIEW_TYPES) out += "...";
    return out;
}

std::string count(std::size_t i, std::size_t n) {
    return "(" + std::to_string(i) + "/" + std::to_string(n) + ")";
}

// Rounds to the nearest whole binary megabyte, halves upward: 1,572,864 bytes are 1.5 MB and show
// as 2.
long long whole_mb(std::int64_t bytes) {
    return std::llround(static_cast<double>(bytes) / MB);
}

// Guards registry(); every access to the map must hold it. As a function-local static it is built
// at first use, whichever thread comes first.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
// Weak pointers keep the map from holding a finished run alive. An entry whose run is gone may
// linger, so readers must lock() it or test expired() before trusting it.
std::map<std::string, std::weak_ptr<SetupRun>>& registry() {
    static std::map<std::string, std::weak_ptr<SetupRun>> runs;
    return runs;
}

// Holds references to the inputs and hooks, so both must outlive it. Steps report trouble by
// throwing Cancelled or Failed, which run_local_setup turns into text.
class Run {
public:
    Run(const SetupInputs& inputs, const SetupHooks& hooks) : in_(inputs), hooks_(hooks) {}

    void models();
    void custom_nodes_and_verification();
    void cache_workflow();

    // Blank lines are dropped, and a run without a log hook works silently.
    void log(const std::string& line) const {
        const std::string t = trim(line);
        if (!t.empty() && hooks_.log) hooks_.log(t);
    }
    void progress(const std::string& text, std::optional<double> fraction = std::nullopt) const {
        if (hooks_.progress) hooks_.progress(text, fraction);
    }
    bool cancelled() const { return hooks_.cancelled && hooks_.cancelled(); }
    void check_cancel() const {
        if (cancelled()) throw Cancelled{};
    }

private:
    // True when the source delivered the model; false to try the next source.
    bool download(const Json& entry_spec, const fs::path& target, const std::string& url, std::size_t i,
                  std::size_t n, std::size_t k, std::size_t m);
    // The hook, when set, replaces the real engine query completely, including the list of
    // required types.
    MissingNodes missing(const std::string& url, double timeout) const {
        return hooks_.missing_nodes
                   ? hooks_.missing_nodes(url, timeout)
                   : missing_runtime_nodes(in_.requirements->required_runtime_nodes(), url, timeout);
    }

    const SetupInputs& in_;
    const SetupHooks& hooks_;
};

// Brings each model into place by the cheapest way that works: a file already there, then a link
// or copy of an alternate name, then a download. Progress gives each model an equal share whatever
// its size, so the third of four runs from 0.5 to 0.75.
void Run::models() {
    const std::size_t n = in_.models.size();
    for (std::size_t i = 1; i <= n; ++i) {
        const Json& entry_spec = in_.models[i - 1];
        const std::string filename = member_text(entry_spec, "filename");
        const auto target = in_.requirements->model_file(entry_spec);
        // A entry_spec that names no file inside the models folder is not skipped: skipping it would
        // leave the workflow short of a model while the card reads "Installed".
        if (!target)
            throw Failed{"Invalid model entry: " + (filename.empty() ? std::string("model") : filename)};
        // create_directories returns false for a folder that already exists, so the error code,
        // not the return value, tells failure.
        std::error_code ec;
        fs::create_directories(target->parent_path(), ec);
        if (ec) throw Failed{"Could not create " + target->parent_path().string() + ": " + ec.message()};
        // Sources are checked before presence, so an entry without any URL ends the run even when
        // its file is already on disk.
        const auto urls = req::model_urls(entry_spec);
        if (urls.empty())
            throw Failed{"Missing download URL for " + (filename.empty() ? std::string("model") : filename)};
        const double at_end = static_cast<double>(i) / static_cast<double>(n);
        if (fs::exists(*target, ec)) {
            log("[OK] " + filename + " already installed " + count(i, n));
            progress(filename + " already installed " + count(i, n), at_end);
            continue;
        }
        bool aliased = false;
        for (const std::string& alternate : req::model_alternate_filenames(entry_spec)) {
            // The alternate is joined to the model's own folder, so a name that is not plain is
            // passed over.
            if (!support::is_plain_name(alternate)) continue;
            const fs::path source = target->parent_path() / alternate;
            if (!fs::exists(source, ec)) continue;
            if (req::materialize_model_alias(source, *target)) {
                log("[OK] " + filename + " already installed via alias (" + alternate + ") " + count(i, n));
                progress(filename + " already installed via alias " + count(i, n), at_end);
                aliased = true;
            }
            // The first alternate found on disk is the one tried. If it cannot be linked or
            // copied, aliased stays false and the download below takes over.
            break;
        }
        if (aliased) continue;
        fs::path part = *target;
        part += ".part";
        // Clears a leftover partial file before the first source is tried. The result is ignored,
        // since usually there is none.
        fs::remove(part, ec);
        const double at_start = static_cast<double>(i - 1) / static_cast<double>(n);
        progress("Downloading " + filename + " " + count(i, n) + "...", at_start);
        log("[RUN] Downloading " + filename + " " + count(i, n));
        const std::size_t m = urls.size();
        // The loop ends with the model delivered or with an exception: download returns false only
        // while a further source remains, and throws when the last one fails.
        for (std::size_t k = 1; k <= m; ++k)
            if (download(entry_spec, *target, urls[k - 1], i, n, k, m)) break;
    }
}

// Tries source k of m for model i of n, all counted from 1. A failure with sources left is logged
// and returns false; a failure of the last source, or a cancel at any source, throws.
bool Run::download(const Json& entry_spec, const fs::path& target, const std::string& url, std::size_t i,
                   std::size_t n, std::size_t k, std::size_t m) {
    const std::string filename = member_text(entry_spec, "filename");
    const double at_start = static_cast<double>(i - 1) / static_cast<double>(n);
    if (k > 1) {
        progress("Retrying " + filename + " via fallback source " + count(k, m) + "...", at_start);
        log("[RUN] Retrying " + filename + " via fallback " + count(k, m));
    }
    support::DownloadRequest request;
    request.request.url = url;
    request.request.headers.emplace_back("User-Agent", USER_AGENT);
    // The token is tied to the URL, not the model, so a fallback on another host is requested
    // without the Authorization header.
    const bool to_hub = req::token_allowed_for(url, in_.hf_host);
    if (to_hub && !in_.token.empty())
        request.request.headers.emplace_back("Authorization", "Bearer " + in_.token);
    request.request.connect_timeout = in_.connect_timeout;
    request.request.stall_timeout = in_.stall_timeout;
    request.request.total_timeout = std::chrono::milliseconds(0);
    request.destination = target;
    if (const std::string digest = member_text(entry_spec, "sha256"); !digest.empty())
        request.expected_sha256 = digest;
    // A size that is negative, fractional or given as text is passed over, and the download then
    // has no expected size from the manifest.
    if (const auto* size = json_text::member(entry_spec, "size"); size && size->is_number_unsigned())
        request.expected_size = size->get<std::uint64_t>();
    // Polls the cancel hook at each report and returns false to stop the transfer. With model 2 of
    // 4 at 256 of 1024 MB, percent is 25 and the overall fraction is (1 + 0.25) / 4 = 0.3125.
    // Percent is cut, not rounded, so 100 appears only when done reaches total.
    request.progress = [&](std::int64_t done, std::int64_t total) {
        if (cancelled()) return false;
        if (total > 0) {
            const long long percent = done * 100 / total;
            progress("Downloading " + filename + " — " + std::to_string(whole_mb(done)) + "/" +
                         std::to_string(whole_mb(total)) + " MB (" + std::to_string(percent) + "%)",
                     (static_cast<double>(i - 1) + static_cast<double>(done) / static_cast<double>(total)) /
                         static_cast<double>(n));
        } else {
            // Without a known total no share can be worked out, so the bar stays at the model's
            // start while the megabytes count up.
            progress("Downloading " + filename + " — " + std::to_string(whole_mb(done)) + " MB", at_start);
        }
        return true;
    };
    const support::DownloadResult result = support::download_to_file(request);
    if (result.ok) {
        progress("Downloaded " + filename + " " + count(i, n),
                 static_cast<double>(i) / static_cast<double>(n));
        log("[OK] Downloaded " + filename + " " + count(i, n));
        return true;
    }
    // download_to_file has removed its .part file already.
    if (result.response.error_kind == support::HttpErrorKind::Cancelled || cancelled()) throw Cancelled{};
    std::string error = result.response.error;
    if (error.empty()) error = "Download of " + filename + " failed";
    if (k < m) {
        log("[WARN] " + filename + ": " + error);
        return false;
    }
    const long status = result.response.replied() ? result.response.status : 0;
    // The access text is used when the hub refused a request that carried no token. With a token
    // sent, or from another host, the download's own error stands.
    if ((status == 401 || status == 403) && to_hub && in_.token.empty()) throw Failed{HF_ACCESS_DENIED};
    throw Failed{error};
}

// Installs missing node repositories when the managed engine is active, then compares the node
// types the engine reports with those the workflow needs. A Local ComfyUI is checked but neither
// changed nor restarted here.
void Run::custom_nodes_and_verification() {
    const std::string label = in_.managed_active ? "Orvenmark ComfyUI" : "Local ComfyUI";
    const std::string url = strip_slash(in_.engine_url);
    log("[RUN] Runtime node check target: " + label + " @ " + url);
    const std::size_t total = in_.custom_nodes.size();
    if (total > 0 && in_.managed_active) {
        log("[RUN] Installing " + std::to_string(total) + " required custom node(s)...");
        progress("Installing required custom nodes...", 1.0);
        for (std::size_t j = 1; j <= total; ++j) {
            const Json& entry_spec = in_.custom_nodes[j - 1];
            // The cancel point sits before each entry, so a cancel arriving during one install
            // takes effect when the next entry comes up.
            check_cancel();
            const std::string repo = req::custom_node_repo_url(entry_spec);
            if (repo.empty()) throw Failed{"Custom node entry has no repository URL"};
            const std::string name = req::custom_node_display_name(entry_spec);
            if (in_.requirements->custom_node_present(entry_spec)) {
                log("[OK] " + name + " already installed " + count(j, total));
                continue;
            }
            log("[RUN] Installing " + name + " " + count(j, total) + "...");
            const auto on_output = [&](const std::string& line) {
                if (!trim(line).empty()) log("[" + name + "] " + trim(line));
            };
            const auto [ok, message] =
                hooks_.install_custom_node
                    ? hooks_.install_custom_node(in_.requirements->comfyui_dir(), repo, on_output)
                    : comfy_api::install_custom_node_from_git(in_.requirements->comfyui_dir(), repo,
                                                              on_output);
            if (!ok) throw Failed{name + ": " + message};
            log("[OK] Installed " + name + " " + count(j, total));
        }
        log("[OK] Custom node installation completed.");
    } else if (total > 0) {
        log("[INFO] Active source is Local ComfyUI: skipping Orvenmark-side custom-node install; verifying "
            "runtime "
            "nodes on the active local endpoint instead.");
    }

    progress("Verifying runtime nodes...", 1.0);
    const MissingNodes first = missing(url, 10.0);
    // An engine that cannot be asked gives a warning at this stage, so setup can complete while it
    // is not running. After a restart the same error ends the run, because the engine is then
    // expected to answer.
    if (!first.error.empty()) {
        log("[WARN] Runtime node verification skipped: " + first.error);
        return;
    }
    if (first.missing.empty()) {
        log("[OK] Runtime node verification passed.");
        return;
    }
    log("[WARN] Runtime missing node(s): " + preview(first.missing));
    if (!in_.managed_active)
        throw Failed{
            "Runtime node check failed on Local ComfyUI. Missing node(s): " + preview(first.missing) +
            ". Install these custom nodes into the active Local ComfyUI runtime (" + url +
            "), then restart that Local ComfyUI instance. Or switch Engine Source to Orvenmark ComfyUI and "
            "run Repair Setup there."};
    // ComfyUI loads custom nodes at startup, so freshly cloned ones stay unreported until a
    // restart. This also serves nodes that were already on disk but not yet loaded.
    log("[RUN] Restarting managed ComfyUI to load new custom nodes...");
    const auto [ok, message] = hooks_.restart_managed
                                   ? hooks_.restart_managed()
                                   : std::make_pair(false, std::string("Engine controls unavailable."));
    if (!ok) throw Failed{"Custom nodes installed on disk but not loaded in ComfyUI runtime. " + message};
    log("[OK] Managed ComfyUI restarted.");
    const MissingNodes second = missing(url, 15.0);
    if (!second.error.empty()) throw Failed{"Could not verify runtime nodes after restart. " + second.error};
    if (!second.missing.empty())
        throw Failed{"Custom nodes still missing after restart: " + preview(second.missing)};
    log("[OK] Runtime node verification passed after restart.");
}

// Runs last, so a failed model or node step leaves the cache untouched. A missing id or workflow
// file skips the step quietly, while a file that cannot be loaded or saved to the cache fails the
// setup.
void Run::cache_workflow() {
    const Json& entry = in_.requirements->wf_info();
    const std::string id = member_text(entry, "id");
    if (id.empty()) return;
    const auto file =
        workflow_mapping::manifest_workflow_file(in_.requirements->bridge_dir() / "workflows", entry);
    std::error_code ec;
    if (!file || !fs::is_regular_file(*file, ec)) return;
    Json document;
    try {
        document = workflow_mapping::load_json_utf8(*file);
    } catch (const std::exception& error) {
        throw Failed{error.what()};
    }
    std::string error;
    if (!workflow_cache::save_cached_workflow(id, document, *file, &error))
        throw Failed{error.empty() ? "Could not cache the workflow file" : error};
}

}  // namespace

// Gives either an error or a list of missing types, so callers must look at error first: an empty
// list passes as complete only without one. Nothing required means success without contacting the
// engine. The list follows the set's sorted order.
MissingNodes missing_runtime_nodes(const std::set<std::string>& required, const std::string& url,
                                   double timeout_s) {
    MissingNodes result;
    if (required.empty()) return result;
    try {
        // A short probe comes first so an absent engine is noticed early: a timeout of 10 seconds
        // allows the probe 4, a timeout of 2 allows it 2.
        if (!comfy_api::check_server(url, std::min(timeout_s, 4.0))) {
            result.error = "ComfyUI not reachable at " + url;
            return result;
        }
        const std::set<std::string> installed = comfy_api::get_installed_node_types(url, timeout_s);
        for (const std::string& type : required)
            if (!installed.count(type)) result.missing.push_back(type);
    } catch (const std::exception& error) {
        result.missing.clear();
        result.error = std::string("Failed to query runtime nodes: ") + error.what();
    }
    return result;
}

// Hands the restart request to ask, blocks until the reply arrives or limits.request runs out,
// then probes the engine until it answers. The wait blocks the calling thread, so the reply must
// come from inside ask or from another thread.
std::pair<bool, std::string> restart_managed_comfyui(const std::function<bool(RestartReply)>& ask,
                                                     const std::string& fallback_url,
                                                     const RestartLimits& limits) {
    struct Handshake {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
        RestartAnswer answer;
    };
    // Shared ownership lets the reply outlive this call: an answer arriving after the timeout
    // still finds a valid mutex and is simply stored.
    auto shake = std::make_shared<Handshake>();
    const RestartReply reply = [shake](const RestartAnswer& answer) {
        std::lock_guard lock(shake->mutex);
        // The first answer stands; later calls are ignored.
        if (shake->finished) return;
        shake->answer = answer;
        shake->finished = true;
        shake->cv.notify_all();
    };
    RestartAnswer answer;
    {
        // ask runs before the lock is taken, because it may call reply directly and reply locks
        // the same mutex. The finished flag then makes the wait below return at once, so an early
        // answer is not lost.
        const bool handed = ask && ask(reply);
        std::unique_lock lock(shake->mutex);
        if (!handed || !shake->cv.wait_for(lock, limits.request, [&] { return shake->finished; }))
            return {false, "Timed out requesting managed ComfyUI restart."};
        answer = shake->answer;
    }
    if (!answer.ok)
        return {false, answer.message.empty() ? "Managed ComfyUI restart failed." : answer.message};
    std::string url = strip_slash(answer.url);
    if (url.empty()) url = strip_slash(fallback_url);
    // The time for becoming reachable starts after the answer, separate from the time allowed for
    // the request.
    const auto deadline = std::chrono::steady_clock::now() + limits.reachable;
    while (true) {
        if (comfy_api::check_server(url, std::chrono::duration<double>(limits.probe_timeout).count()))
            return {true, ""};
        // Stops when the next pause would reach the deadline, instead of sleeping for nothing.
        // With a limit of 10 s and a pause of 1 s, a probe failing at 9.2 s is the last. At least
        // one probe is made, however small the limit.
        if (std::chrono::steady_clock::now() + limits.pause >= deadline) break;
        std::this_thread::sleep_for(limits.pause);
    }
    return {false, "ComfyUI did not become reachable after restart (" + url + ")."};
}

// Returns empty text for success, the cancel sentinel for a cancel and a message for everything
// else. Cancelled and Failed do not derive from std::exception, so they need their own handlers.
// An empty failure text is replaced, as it would read as success.
std::string run_local_setup(const SetupInputs& inputs, const SetupHooks& hooks) {
    if (!inputs.requirements) return "No workflow to set up";
    Run run(inputs, hooks);
    try {
        run.models();
        run.custom_nodes_and_verification();
        run.cache_workflow();
        run.log("[OK] Setup completed.");
        return {};
    } catch (const Cancelled&) {
        return bridge::DOWNLOAD_CANCELLED_SENTINEL;
    } catch (const Failed& failure) {
        return failure.text.empty() ? std::string("Setup failed") : failure.text;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Setup failed";
    }
}

// Deletes the workflow's model files and its cached copy; custom nodes stay. A model needed
// elsewhere is listed in kept with the names of its users, such as "a.safetensors (First,
// Second)", and a file that cannot be removed goes into failed without stopping the rest.
DeleteResult delete_workflow_assets(const LocalWorkflowRequirements& requirements) {
    DeleteResult result;
    const auto shared = requirements.models_used_by_other_workflows();
    for (const Json& entry_spec : requirements.resolve_models()) {
        const std::string filename = member_text(entry_spec, "filename");
        // The key must be built just as models_used_by_other_workflows builds it, "dest/filename",
        // or a shared model would not be recognised and would be deleted.
        const auto it = shared.find(member_text(entry_spec, "dest") + "/" + filename);
        if (it != shared.end() && !it->second.empty()) {
            std::string names;
            for (const std::string& name : it->second) names += (names.empty() ? "" : ", ") + name;
            result.kept.push_back(filename + " (" + names + ")");
            continue;
        }
        const auto file = requirements.model_file(entry_spec);
        if (!file) continue;
        std::error_code ec;
        // remove also returns false when the file has vanished in the meantime; testing ec keeps
        // that from counting as a failure.
        if (fs::exists(*file, ec) && !fs::remove(*file, ec) && ec)
            result.failed.push_back(filename + ": " + ec.message());
    }
    // Only a cache copy goes: with a pack unpacked flat, <id>.json there is the pack's own file.
    const std::string id = member_text(requirements.wf_info(), "id");
    // A cache copy that cannot be removed is not reported and does not affect the result.
    try {
        workflow_cache::remove_cached_workflow(id);
    } catch (const std::exception&) {
    }
    return result;
}

// Sets the sink and copies the history under one lock, so each event is either in the returned
// copy or delivered to the new sink, with none lost between. The attachment number must be kept
// for detach.
SetupRun::History SetupRun::attach(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
    History history = history_;
    history.cancel_requested = cancel_.load();
    history.attachment = ++attachments_;
    return history;
}

// A late detach from a replaced card does nothing: if one card holds attachment 1 and another has
// since attached as 2, detach(1) leaves the second card's sink in place.
void SetupRun::detach(std::uint64_t attachment) {
    std::lock_guard lock(mutex_);
    if (attachment == attachments_) sink_ = nullptr;
}

// Callers must hold mutex_, so the sink runs under that lock. False means nobody is attached.
bool SetupRun::deliver(const RunEvent& event) {
    if (!sink_) return false;
    sink_(event);
    return true;
}

// Records the event before delivering it, so a card attached later can be filled from the history.
// Returns whether a sink received it.
bool SetupRun::publish(const RunEvent& event) {
    // A run keeps its last lines for a card rebuilt mid-run; a few thousand is plenty for a log.
    constexpr std::size_t kHistoryLines = 4000;
    std::lock_guard lock(mutex_);
    if (event.kind == RunEvent::Kind::Log) {
        if (history_.lines.size() >= kHistoryLines) history_.lines.erase(history_.lines.begin());
        history_.lines.push_back(event.text);
    } else if (event.kind == RunEvent::Kind::Progress) {
        history_.progress_text = event.text;
        // An event without a fraction changes the text and leaves the bar where it was.
        if (event.fraction) history_.fraction = *event.fraction;
    }
    return deliver(event);
}

// Takes the run out of the registry before announcing the end, so whoever reacts to Finished by
// calling begin_run with the same key is not refused on account of this run. The registry lock is
// released before mutex_ is taken, so the two are not nested here.
void SetupRun::finish(const std::string& outcome) {
    {
        std::lock_guard lock(registry_mutex());
        auto& runs = registry();
        // Compares the pointer so that an entry belonging to another run under the same key is
        // left alone.
        if (const auto it = runs.find(key_); it != runs.end() && it->second.lock().get() == this)
            runs.erase(it);
    }
    RunEvent event;
    event.kind = RunEvent::Kind::Finished;
    event.text = outcome;
    // Kept and delivered under one lock, so an attach just now sees the end exactly once.
    std::lock_guard lock(mutex_);
    history_.outcome = outcome;
    deliver(event);
}

// Returns null both for an unknown key and for an entry whose run no longer exists.
std::shared_ptr<SetupRun> find_run(const std::string& key) {
    std::lock_guard lock(registry_mutex());
    const auto it = registry().find(key);
    return it == registry().end() ? nullptr : it->second.lock();
}

// Returns null while a run with this key is alive. Test and insertion share one lock, so two
// callers cannot both start. The registry holds only a weak pointer: the caller must keep the
// returned one for as long as the run lasts, or the key becomes free again.
std::shared_ptr<SetupRun> begin_run(const std::string& key) {
    std::lock_guard lock(registry_mutex());
    auto& runs = registry();
    if (const auto it = runs.find(key); it != runs.end() && !it->second.expired()) return nullptr;
    auto run = std::make_shared<SetupRun>(key);
    runs[key] = run;
    return run;
}

}  // namespace orvenmark::local_workflow_setup
