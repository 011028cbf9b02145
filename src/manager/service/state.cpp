/*
 * Keeps the service's state in state.json below the home folder, and carries over what an older
 * folder held. ServiceState turns itself into JSON and back, and its save() stamps the record and
 * writes it. StateWriter moves saving to a thread of its own: callers hand in copies, the newest
 * waiting copy replaces an older one, and flush() waits until they are dealt with.
 * migrate_legacy_state_dir() copies the old record only while no state.json exists, so it has to
 * run before the first save.
 */
#include "manager/service/state.h"

#include "manager/workflows/workflow_cache.h"
#include "support/atomic_file.h"
#include "support/log.h"
#include "support/paths.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace orvenmark::service {

fs::path STATE_DIR() {
    return support::home_dir() / ".orvenmark";
}
fs::path STATE_FILE() {
    return STATE_DIR() / "state.json";
}
fs::path LEGACY_STATE_DIR() {
    return support::home_dir() / ".brackenfold";
}
fs::path LEGACY_STATE_FILE() {
    return LEGACY_STATE_DIR() / "state.json";
}

namespace {

using support::Json;

// Like the other take_ helpers, leaves the field at its present value when the key is missing or
// holds another type.
void take_bool(const Json& o, const char* key, bool& field) {
    auto it = o.find(key);
    if (it != o.end() && it->is_boolean()) field = it->get<bool>();
}

void take_int(const Json& o, const char* key, std::int64_t& field) {
    auto it = o.find(key);
    if (it == o.end()) return;
    // Unsigned values are handled first, so that 9223372036854775808, one more than INT64_MAX, is
    // ignored instead of turning negative. A number written with a fraction, such as 12.0, is
    // ignored too.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) field = static_cast<std::int64_t>(v);
    } else if (it->is_number_integer()) {
        field = it->get<std::int64_t>();
    }
}

void take_string(const Json& o, const char* key, std::string& field) {
    auto it = o.find(key);
    if (it != o.end() && it->is_string()) field = it->get<std::string>();
}

void take_double(const Json& o, const char* key, double& field) {
    auto it = o.find(key);
    // Whole numbers are accepted as well: a stamp stored as 5 is read as 5.0.
    if (it != o.end() && it->is_number()) field = it->get<double>();
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The keys must match those in from_json(). A field added to only one of the two is lost on the
// next save and load.
Json ServiceState::to_json() const {
    Json o = Json::object();
    o["running"] = running;
    o["pid"] = pid;
    o["comfyui_url"] = comfyui_url;
    o["comfyui_ready"] = comfyui_ready;
    o["comfyui_pid"] = comfyui_pid;
    // Readers of the file find an array here even if the member holds something else.
    o["workflows"] = workflows.is_array() ? workflows : Json::array();
    o["local_workflows_dir"] = local_workflows_dir;
    o["last_updated"] = last_updated;
    o["manager_version"] = manager_version;
    o["account_email"] = account_email;
    o["supabase_url"] = supabase_url;
    o["supabase_anon_key"] = supabase_anon_key;
    o["comfyui_api_key"] = comfyui_api_key;
    o["atlas_api_key"] = atlas_api_key;
    o["fal_api_key"] = fal_api_key;
    o["worldlabs_api_key"] = worldlabs_api_key;
    o["replicate_api_key"] = replicate_api_key;
    o["r2_public_base_url"] = r2_public_base_url;
    o["r2_endpoint"] = r2_endpoint;
    o["r2_bucket"] = r2_bucket;
    o["r2_access_key_id"] = r2_access_key_id;
    o["r2_secret_access_key"] = r2_secret_access_key;
    return o;
}

// Each key is taken on its own, so one damaged value costs only that field. Anything but an object
// gives a default state.
ServiceState ServiceState::from_json(const Json& o) {
    ServiceState s;
    if (!o.is_object()) return s;
    take_bool(o, "running", s.running);
    take_int(o, "pid", s.pid);
    take_string(o, "comfyui_url", s.comfyui_url);
    take_bool(o, "comfyui_ready", s.comfyui_ready);
    take_int(o, "comfyui_pid", s.comfyui_pid);
    if (auto it = o.find("workflows"); it != o.end() && it->is_array()) s.workflows = *it;
    take_string(o, "local_workflows_dir", s.local_workflows_dir);
    take_double(o, "last_updated", s.last_updated);
    take_string(o, "manager_version", s.manager_version);
    take_string(o, "account_email", s.account_email);
    take_string(o, "supabase_url", s.supabase_url);
    take_string(o, "supabase_anon_key", s.supabase_anon_key);
    take_string(o, "comfyui_api_key", s.comfyui_api_key);
    take_string(o, "atlas_api_key", s.atlas_api_key);
    take_string(o, "fal_api_key", s.fal_api_key);
    take_string(o, "worldlabs_api_key", s.worldlabs_api_key);
    take_string(o, "replicate_api_key", s.replicate_api_key);
    take_string(o, "r2_public_base_url", s.r2_public_base_url);
    take_string(o, "r2_endpoint", s.r2_endpoint);
    take_string(o, "r2_bucket", s.r2_bucket);
    take_string(o, "r2_access_key_id", s.r2_access_key_id);
    take_string(o, "r2_secret_access_key", s.r2_secret_access_key);
    return s;
}

// Gives the stored state, or a default one when the file is missing or unreadable. Only an entry
// that exists but could not be read is moved aside.
ServiceState ServiceState::load() {
    const fs::path path = STATE_FILE();
    auto doc = support::read_json_file(path, support::JsonTop::Object);
    if (doc) return from_json(*doc);
    // A state.json that is there but cannot be read (a folder in its place, damaged bytes) would
    // make every save fail or be lost silently: it is kept aside so the next save starts afresh.
    std::error_code ec;
    // Looks at the entry itself and not at a link's target, so a dangling link also counts as
    // present. The status is taken before the move, because afterwards the path no longer leads to
    // the entry.
    const auto status = fs::symlink_status(path, ec);
    if (fs::exists(status)) {
        try {
            const fs::path aside = support::move_aside_unreadable(path);
            // Owner-only, as for a file; a folder also needs its search bit to stay usable.
            if (fs::is_directory(status)) fs::permissions(aside, fs::perms::owner_all, ec);
            qCWarning(lcService, "state.json could not be read; kept it as %s and started a new one",
                      aside.c_str());
        } catch (const std::exception& e) {
            // Another reader moved it first, or the folder is read-only: the save then says so.
            qCDebug(lcService, "state.json not moved aside: %s", e.what());
        }
    }
    return ServiceState{};
}

// Throws when the folder or state.json cannot be written; StateWriter::run() catches that and
// reports it.
void ServiceState::save() {
    fs::create_directories(STATE_DIR());
    // Plugins compare stamps to notice a change; a clock that has not moved on (or moved back)
    // must still give a later stamp than the previous save.
    const double now = now_seconds();
    // If the last stamp is 1000.0 and the clock says 999.5, the new stamp is the next double above
    // 1000.0, about 1000.0000000000001. It is set before to_json(), so the written text carries
    // it.
    last_updated = now > last_updated ? now : std::nextafter(last_updated, INFINITY);
    const std::string text = support::dumps_pretty(to_json());
    support::write_file_atomic(STATE_FILE(), text);

    std::error_code ec;
    const fs::path legacy = LEGACY_STATE_FILE();
    // The old file is refreshed only where it already exists and is never created here. A failure
    // is merely logged, since state.json has been written by then.
    if (fs::is_regular_file(legacy, ec)) {
        try {
            support::write_file_atomic(legacy, text);
        } catch (const std::exception& e) {
            qCDebug(lcService, "Legacy state mirror not written: %s", e.what());
        }
    }
}

StateWriter::StateWriter(Write write) : write_(std::move(write)) {
    if (!write_) write_ = [](ServiceState& state) { state.save(); };
    // Started last, because run() calls write_ without checking it.
    thread_ = std::thread([this] { run(); });
}

// A save still waiting is written before the thread ends: run() returns only once nothing is
// pending. The join therefore lasts as long as that write and its failure handler.
StateWriter::~StateWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// There is a single waiting slot. If A, B and C arrive before the thread wakes, only C is written:
// handed_in_ is 3, the two replacements bring settled_ to 2, and writing C makes it 3. The failure
// handlers of A and B are dropped without a call.
void StateWriter::save(const ServiceState& state, Failed on_failed) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_) ++settled_;  // replaced before it was written
        pending_ = state;
        pending_failed_ = std::move(on_failed);
        ++handed_in_;
    }
    wake_.notify_all();
}

// Waits for the saves handed in before this call; later ones do not raise the target. True means
// they are settled, which includes replaced and failed saves, so it does not prove that the data
// is on disk. False means the time ran out.
bool StateWriter::flush(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const unsigned long long target = handed_in_;
    return written_.wait_for(lock, timeout, [&] { return settled_ >= target; });
}

// Runs on the writer thread and holds the lock except while writing and reporting a failure.
void StateWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return pending_.has_value() || stopping_; });
        if (!pending_) return;  // stopping with nothing left to write
        // Emptying the slot before the write lets save() hand in the next state meanwhile without
        // counting this one as replaced.
        ServiceState state = std::move(*pending_);
        pending_.reset();
        Failed on_failed = std::move(pending_failed_);
        pending_failed_ = {};
        // The copies carry the stamp of the state they were taken from; each written one must
        // still be later than the one before it.
        if (state.last_updated < last_stamp_) state.last_updated = last_stamp_;
        // With the lock released, save() never waits for the disk, and a failure handler may
        // itself call save() without a deadlock. That handler runs on this thread, not on the
        // caller's.
        lock.unlock();
        std::string error;
        try {
            write_(state);
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        if (!error.empty()) {
            qCWarning(lcService, "Could not save state.json: %s", error.c_str());
            if (on_failed) {
                try {
                    on_failed(error);
                } catch (...) {
                    qCWarning(lcService, "A state.json failure handler failed");
                }
            }
        }
        lock.lock();
        // Two copies may both carry stamp 100. If the first is written with 200, the second is
        // raised to 200 before its write, and ServiceState::save() then moves it beyond that. A
        // failed write leaves the mark where it was.
        if (error.empty()) last_stamp_ = state.last_updated;
        // Counted after the failure handler has returned and also when the write failed, so
        // flush() neither overtakes the handler nor hangs on an error.
        ++settled_;
        written_.notify_all();
    }
}

StateWriter& state_writer() {
    // Never destroyed: saves handed in while the process exits must find it; the shut-down path
    // flushes it first.
    static auto* writer = new StateWriter();
    return *writer;
}

namespace {

// Copies one file keeping its modification time; mode given by the caller.
void copy_file_with_time(const fs::path& from, const fs::path& to, fs::perms mode) {
    // Throws if the target already exists, so nothing is overwritten. The time is set last because
    // writing the content changes it.
    fs::copy_file(from, to, fs::copy_options::none);
    fs::permissions(to, mode);
    fs::last_write_time(to, fs::last_write_time(from));
}

void copy_tree_with_times(const fs::path& from, const fs::path& to) {
    fs::create_directory(to, from);  // takes the source folder's permission bits
    for (const auto& entry : fs::directory_iterator(from)) {
        const fs::path target = to / entry.path().filename();
        // Links are examined as links and copied as such, so the walk never leaves the tree or
        // loops through one. Entries that are not links, folders or regular files are left out.
        const auto status = entry.symlink_status();
        if (fs::is_symlink(status)) {
            fs::copy_symlink(entry.path(), target);
        } else if (fs::is_directory(status)) {
            copy_tree_with_times(entry.path(), target);
        } else if (fs::is_regular_file(status)) {
            copy_file_with_time(entry.path(), target, status.permissions());
        }
    }
    // Must follow the loop, since each entry created in the folder renews its modification time.
    fs::last_write_time(to, fs::last_write_time(from));
}

}  // namespace

// Copies and never moves: the old files stay, and save() goes on refreshing the old state.json.
// Each half runs only while its target is missing, so a repeated call does not overwrite newer
// data.
void migrate_legacy_state_dir() {
    try {
        const fs::path legacy_file = LEGACY_STATE_FILE();
        if (fs::is_regular_file(legacy_file) && !fs::exists(STATE_FILE())) {
            fs::create_directories(STATE_DIR());
            // The record carries provider keys: the copy is owner-only whatever the original was.
            std::ifstream in(legacy_file, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            // After a read error the bytes may be incomplete, so no state.json is made from them.
            if (!in.bad()) {
                support::write_file_atomic(STATE_FILE(), bytes.str());
                // Keeps the old file's time, so the copy does not look newer than the data in it.
                fs::last_write_time(STATE_FILE(), fs::last_write_time(legacy_file));
            }
        }
        const fs::path legacy_workflows = LEGACY_STATE_DIR() / "workflows";
        const fs::path workflows = workflow_cache::WORKFLOW_CACHE_DIR();
        std::error_code ec;
        // Even a dangling link at the target counts as existing, and the copy is then left out.
        if (fs::is_directory(legacy_workflows) && !fs::exists(fs::symlink_status(workflows, ec))) {
            fs::create_directories(STATE_DIR());
            copy_tree_with_times(legacy_workflows, workflows);
        }
    } catch (const std::exception& e) {
        qCDebug(lcService, "Legacy state copy ended early: %s", e.what());
    }
}

}  // namespace orvenmark::service
