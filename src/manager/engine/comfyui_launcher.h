#pragma once
// ComfyUILauncher runs the managed engine: it starts ComfyUI from a folder as a child process, or
// adopts a ComfyUI that already answers on its port, watches the output and the health endpoint
// until the server is ready, notices an unexpected exit, and stops the server again.
//
// The launcher lives on the thread that created it (the UI thread). Its child process is driven by
// signals and timers there; the blocking probes (health checks, the port's listeners, kills) run on
// the global thread pool and post their answers back. Nothing it does blocks its thread, so start()
// and stop() return at once and tell how they ended through the launcher's signals, all emitted on
// its thread. Per run each of started, ready and stopped comes at most once. Receivers must not let
// an exception escape into the emitting code (connect through exception_hooks::guarded).
#include "manager/engine/comfyui_paths.h"
#include "support/paths.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QProcess;

namespace orvenmark::comfyui_launcher {

// The waits of a run. The defaults are the product's; tests shorten them.
struct LauncherTimings {
    std::chrono::milliseconds probe_timeout{3000};       // one GET /system_stats
    std::chrono::milliseconds spawn_grace{1000};         // a child must live this long to count as started
    std::chrono::milliseconds marker_probe_delay{1000};  // after a "server started" line, before probing
    std::chrono::milliseconds health_interval{1000};     // between health probes
    int health_attempts = 90;                            // then the start is given up
    std::chrono::milliseconds stop_grace{10000};         // after SIGTERM, before SIGKILL
    std::chrono::milliseconds kill_wait{5000};           // after SIGKILL, before giving up waiting
    std::chrono::milliseconds port_tool_timeout{5000};   // listing or killing the port's processes
    std::chrono::milliseconds after_kill_wait{1000};     // after killing a stale listener
    std::chrono::milliseconds after_free_wait{500};      // before spawning on a freed port
    std::chrono::milliseconds restart_pause{1000};       // after a stop, before the start queued behind it
};

// KEY=VALUE pairs of a .env file; an unreadable or non-UTF-8 file gives none.
std::map<std::string, std::string> load_env_file(const std::filesystem::path& path);

// The child's environment: base, then the .env pairs, the Hugging Face token mirrored into whichever
// of its two names is empty, and unbuffered Python output.
std::map<std::string, std::string> child_environment(std::map<std::string, std::string> base,
                                                     const std::map<std::string, std::string>& dotenv);

struct EngineCommand {
    std::vector<std::string> argv;    // empty when the folder holds no engine
    std::vector<std::string> report;  // the lines that say what was found
};
// The interpreter and main.py (the venv's interpreter, else python3 or python on PATH), or the
// folder's comfyui program.
EngineCommand find_comfyui_cmd(const std::filesystem::path& folder,
                               support::Platform p = support::current_platform());

class ComfyUILauncher : public QObject {
    Q_OBJECT

public:
    explicit ComfyUILauncher(std::filesystem::path comfyui_path, std::string host = "127.0.0.1",
                             int port = comfyui_paths::DEFAULT_MANAGED_PORT,
                             std::vector<std::string> extra_args = {}, QObject* parent = nullptr);
    ~ComfyUILauncher() override;
    ComfyUILauncher(const ComfyUILauncher&) = delete;
    ComfyUILauncher& operator=(const ComfyUILauncher&) = delete;

    const std::filesystem::path& comfyui_path() const { return comfyui_path_; }
    void set_comfyui_path(std::filesystem::path path) { comfyui_path_ = std::move(path); }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    void set_port(int port) { port_ = port; }
    const std::vector<std::string>& extra_args() const { return extra_args_; }
    void set_extra_args(std::vector<std::string> args) { extra_args_ = std::move(args); }
    void set_timings(const LauncherTimings& timings) { timings_ = timings; }
    const LauncherTimings& timings() const { return timings_; }
    // A pid recorded by an earlier session (state.json's comfyui_pid): a stale listener with this
    // pid counts as the managed engine when the port must be freed.
    void set_recorded_pid(long long pid) { recorded_pid_ = pid; }

    std::string url() const;  // "http://<host>:<port>"
    bool is_running() const;  // adopted, or the own process has not exited
    long long pid() const;    // the own process's id; 0 without one (also while adopted)
    bool is_adopted() const { return adopted_; }
    bool is_starting() const;  // a start is under way and has not reported ready
    bool is_stopping() const;

    // Begins a start or adoption. True: already running, or a start is under way; the start ends in
    // ready (adopted), started (then ready), or error_reported. A start asked for while a stop is
    // still under way begins restart_pause after that stop has finished.
    bool start();
    // Stops the own process (SIGTERM to its group, SIGKILL after stop_grace) or the adopted server;
    // stopped follows once it is gone. Nothing happens when there is nothing to stop, or when
    // this run is already stopping.
    void stop();
    // Kills the own process at once, without signals; an adopted server keeps running.
    void force_kill();
    void adopt_running_server() { adopted_ = true; }
    bool release_adopted_server();

signals:
    void started();                               // own process alive after the grace period
    void ready();                                 // the server answers (own process or adopted)
    void stopped();                               // the engine stopped, or a start under way was abandoned
    void error_reported(const QString& message);  // an error text for the user
    void output_line(const QString& line);        // one output line or launcher message

private:
    struct Run;
    struct AliveToken;
    struct PortScan;
    enum class Phase { Idle, Preparing, Running, StoppingAdopted };

    template <typename Work, typename Done>
    void run_blocking(Work work, Done done);

    // Whether the port is held and by whom, asked on a worker.
    void scan_port(std::function<void(const PortScan&)> done);
    void on_start_probe(unsigned long long sequence, bool answered);
    void on_start_port_scan(unsigned long long sequence, const PortScan& scan);
    void spawn(unsigned long long sequence);
    void on_process_started(const std::shared_ptr<Run>& run);
    void on_process_failed(const std::shared_ptr<Run>& run);
    void on_process_output(const std::shared_ptr<Run>& run);
    void on_process_finished(const std::shared_ptr<Run>& run, int exit_code, bool crashed);
    void on_grace_over(const std::shared_ptr<Run>& run);
    void handle_line(const std::shared_ptr<Run>& run, const std::string& line);
    void health_step(const std::shared_ptr<Run>& run);
    void report_ready(const std::shared_ptr<Run>& run, bool via_health_poll);
    void escalate_stop(const std::shared_ptr<Run>& run);
    void complete_stop(const std::shared_ptr<Run>& run);
    void forget_run(const std::shared_ptr<Run>& run);
    void on_adopted_stop_scan(unsigned long long sequence, const PortScan& scan);
    void finish_adopted_stop();
    void keep_adopted_running();
    void kill_stale_listeners(unsigned long long sequence, std::vector<long long> pids, bool for_start);
    void resume_pending_start();
    bool is_current(const std::shared_ptr<Run>& run) const { return run && run == run_; }
    bool is_ours(long long pid, const std::string& command_line) const;

    void emit_started();
    void emit_ready();
    void emit_stopped();
    void emit_error(const std::string& message);
    void emit_output(const std::string& line);

    std::filesystem::path comfyui_path_;
    std::string host_;
    int port_;
    std::vector<std::string> extra_args_;
    LauncherTimings timings_;
    long long recorded_pid_ = 0;
    std::set<long long> own_pids_;  // every process this launcher started

    Phase phase_ = Phase::Idle;
    bool adopted_ = false;
    bool start_pending_ = false;
    unsigned long long restart_wait_ = 0;  // the pause before a queued start; a later one replaces it
    unsigned long long sequence_ =
        0;  // the start or adopted stop under way; stale answers carry an older one
    std::shared_ptr<Run> run_;
    std::shared_ptr<AliveToken> alive_;
};

}  // namespace orvenmark::comfyui_launcher
