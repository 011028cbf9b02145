/*
 * Runs a ComfyUI server as a child process, or adopts one that already answers on the configured
 * port, and reports its life through Qt signals. A start probes the server, checks who holds the
 * port, ends leftovers of the managed engine, spawns, waits out a grace period and polls until the
 * server answers. Blocking probes run in background tasks and their answers are queued back to the
 * launcher. An answer or timer acts only while its sequence number and phase, or its run, is still
 * current. Slots may call start, stop or force_kill from inside a signal, so steps recheck that
 * state after emitting.
 */
#include "manager/engine/comfyui_launcher.h"

#include "manager/app/task_pool.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/engine/engine_port.h"
#include "support/http_client.h"
#include "support/json_io.h"
#include "support/log.h"
#include "support/process.h"
#include "support/text.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/types.h>
#include <unistd.h>
#include <csignal>
#endif

namespace orvenmark::comfyui_launcher {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr const char* kHealthUserAgent = "Vel4ra-Bridge/1.0";
// Bounds the output held back during the grace period; handle_line drops the oldest line once the
// count passes this.
constexpr size_t kEarlyLineLimit = 2000;

using text::rstrip;

// Blocks for up to the timeout, so callers wrap it in run_blocking. Only status 200 counts: a
// different program that holds the port and answers 404 is not taken for ComfyUI.
bool probe_health(const std::string& url, milliseconds timeout) {
    support::HttpRequest request;
    request.url = url + "/system_stats";
    request.headers = {{"User-Agent", kHealthUserAgent}};
    request.connect_timeout = timeout;
    request.total_timeout = timeout;
    const support::HttpResponse response = support::http_request(request);
    return response.replied() && response.status == 200;
}

// Turns a number of intervals into whole seconds, rounding halves up: 40 intervals of 1500 ms give
// "60", 3 intervals of 500 ms give "2".
std::string seconds_text(long long count, milliseconds unit) {
    return std::to_string(
        std::llround(static_cast<double>(count) * static_cast<double>(unit.count()) / 1000.0));
}

// Builds text such as ['main.py', 'models'] for the not-found report. Sorting comes before the cut
// to 20, so the names shown are the first by order and not by chance. A folder that cannot be
// opened yields [].
std::string directory_listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    if (names.size() > 20) names.resize(20);
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) text += (i ? ", '" : "'") + names[i] + "'";
    return text + "]";
}

// Sends SIGTERM (or SIGKILL) to the child's process group, which setsid made its own; ComfyUI's
// helpers go with it. Falls back to the child alone when the group is gone or not yet formed.
void signal_engine(QProcess* process, bool hard) {
    if (!process || process->state() == QProcess::NotRunning) return;
#ifdef Q_OS_WIN
    Q_UNUSED(hard);
    process->kill();
#else
    const qint64 pid = process->processId();
    // The negative number addresses the whole process group. The pid > 0 test matters because kill
    // with 0 would signal the application's own group.
    if (pid > 0 && ::kill(-static_cast<pid_t>(pid), hard ? SIGKILL : SIGTERM) == 0) return;
    if (hard) {
        process->kill();
    } else {
        process->terminate();
    }
#endif
}

}  // namespace

// Reads KEY=VALUE lines. A file that is absent, unreadable or not valid UTF-8 gives an empty map
// rather than an error, and a key given twice keeps its last value. There are no inline comments:
// A=1 # x yields the value "1 # x".
std::map<std::string, std::string> load_env_file(const fs::path& path) {
    std::map<std::string, std::string> pairs;
    std::ifstream in(path, std::ios::binary);
    if (!in) return pairs;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return pairs;
    std::string text = buffer.str();
    if (!support::is_valid_utf8(text)) return pairs;
    // A byte order mark left in place would become part of the first key.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);

    size_t start = 0;
    // Accepts \n, \r and \r\n endings. For "A=1\r\nB=2" (8 bytes) the first line ends at 3 and
    // start jumps to 5; the second ends at 8, start becomes 9 and the loop stops.
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text::trim(std::string_view(text).substr(start, end - start));
        start = end + ((end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ? 2 : 1);

        if (line.empty() || line.front() == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = text::trim(std::string_view(line).substr(0, eq));
        std::string value = text::trim(std::string_view(line).substr(eq + 1));
        if (key.empty()) continue;
        // Removes one pair of matching quotes, so "a b" loses its quotes while a value with
        // different quotes at its ends stays as it is. A value that is a single quote character
        // matches itself and becomes empty.
        if (!value.empty() && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
        }
        pairs[key] = value;
    }
    return pairs;
}

// Values from the .env file win over inherited ones. The two Hugging Face token names are then
// mirrored: if just one holds a non-blank value, the other receives it trimmed; if both do,
// neither is changed.
std::map<std::string, std::string> child_environment(std::map<std::string, std::string> base,
                                                     const std::map<std::string, std::string>& dotenv) {
    for (const auto& [key, value] : dotenv) base[key] = value;
    const auto token = [&](const char* name) {
        const auto it = base.find(name);
        return it == base.end() ? std::string() : text::trim(it->second);
    };
    const std::string hf = token("HF_TOKEN");
    const std::string hub = token("HUGGINGFACE_HUB_TOKEN");
    if (!hf.empty() && hub.empty()) base["HUGGINGFACE_HUB_TOKEN"] = hf;
    if (hf.empty() && !hub.empty()) base["HF_TOKEN"] = hub;
    // Set last so the .env file cannot override it. Python buffers output in blocks when it writes
    // to a pipe, and the progress lines and startup markers would then arrive late.
    base["PYTHONUNBUFFERED"] = "1";
    return base;
}

// Prefers main.py over a comfyui binary. An empty argv is the sign that neither was found; report
// carries lines for the user in both cases.
EngineCommand find_comfyui_cmd(const fs::path& folder, support::Platform p) {
    EngineCommand command;
    const fs::path main_py = folder / "main.py";
    if (comfyui_paths::is_file(main_py)) {
        fs::path python = comfyui_paths::venv_python(folder, p);
        if (!comfyui_paths::is_file(python)) {
            const bool windows = p == support::Platform::Windows;
            auto found = support::find_executable(windows ? "python" : "python3");
            if (!found) found = support::find_executable(windows ? "python3" : "python");
            // With no interpreter found, the bare name is still returned, so the failure surfaces
            // when spawn tries to run it.
            python = found ? *found : fs::path(windows ? "python" : "python3");
        }
        command.report.push_back("Found main.py, using Python: " + python.string());
        command.argv = {python.string(), main_py.string()};
        return command;
    }
    const fs::path binary = folder / "comfyui";
    if (comfyui_paths::is_file(binary)) {
        command.report.push_back("Found comfyui binary: " + binary.string());
        command.argv = {binary.string()};
        return command;
    }
    command.report = {"ComfyUI path: " + folder.string(), "  main.py exists: False",
                      "  comfyui binary exists: False", "  Directory contents: " + directory_listing(folder)};
    return command;
}

// ---- the launcher ----

struct ComfyUILauncher::AliveToken {
    // Shared between the launcher and its background tasks, so it outlives whichever ends first.
    // self is read and cleared under the mutex.
    std::mutex mutex;
    ComfyUILauncher* self = nullptr;
};

struct ComfyUILauncher::PortScan {
    // scan is filled in only when in_use is true; for a free port it keeps its default value.
    bool in_use = false;
    engine_port::ListenerScan scan;
};

// One spawn of the engine. Its marks belong to it alone, so answers and timers of an earlier run
// never act on a later one.
struct ComfyUILauncher::Run {
    QProcess* process = nullptr;
    // Worked out before the start and used just to word the message if the process fails to start.
    bool program_missing = false;
    // Once set it stays set for this run, and the end of the process is then treated as a
    // requested stop instead of a crash.
    bool stopping = false;
    bool live = false;  // on_started delivered; its lines go to on_output
    bool ready = false;
    bool finished = false;
    // Keeps marker lines from piling up probes: while one is scheduled or under way, further
    // markers start no other.
    bool marker_probe_pending = false;
    // Remembered between reads, so a \r\n pair split across two chunks still ends one line and not
    // two.
    bool last_was_cr = false;
    // Holds raw bytes of an unfinished line; decoding waits for the line end so a multi-byte
    // character cut by a read is not damaged.
    QByteArray partial;
    std::vector<std::string> early_lines;  // output of the grace period
    int health_attempt = 0;
    // Set when the health polling gives up. complete_stop reports it after the stopped signal, so
    // the user sees why the engine was ended.
    std::optional<std::string> error_after_stop;
};

// Runs work on a background task and then done on the launcher's thread. Because work runs
// elsewhere, it should capture copies and not touch members. If work throws, done still runs with
// a value-initialized result, which for a health probe means false, so the state machine does not
// hang waiting.
template <typename Work, typename Done>
void ComfyUILauncher::run_blocking(Work work, Done done) {
    std::shared_ptr<AliveToken> token = alive_;
    tasks::start_task("engine probe", [token, work, done]() {
        using Result = decltype(work());
        Result result{};
        try {
            result = work();
        } catch (const std::exception& e) {
            qCWarning(lcOrvenmark) << "Engine probe failed:" << e.what();
        } catch (...) {
            qCWarning(lcOrvenmark) << "Engine probe failed";
        }
        // The token's lock keeps the launcher alive while the answer is posted; a launcher that is
        // gone has cleared the token, and a posted answer dies with its receiver.
        std::lock_guard lock(token->mutex);
        if (!token->self) return;
        QMetaObject::invokeMethod(
            token->self,
            [done, result]() {
                // Qt's event loop does not support exceptions passing through it, so they are
                // logged here.
                try {
                    done(result);
                } catch (const std::exception& e) {
                    qCWarning(lcOrvenmark) << "Engine launcher step failed:" << e.what();
                } catch (...) {
                    qCWarning(lcOrvenmark) << "Engine launcher step failed";
                }
            },
            Qt::QueuedConnection);
    });
}

ComfyUILauncher::ComfyUILauncher(fs::path comfyui_path, std::string host, int port,
                                 std::vector<std::string> extra_args, QObject* parent)
    : QObject(parent),
      comfyui_path_(std::move(comfyui_path)),
      host_(std::move(host)),
      port_(port),
      extra_args_(std::move(extra_args)),
      alive_(std::make_shared<AliveToken>()) {
    alive_->self = this;
}

ComfyUILauncher::~ComfyUILauncher() {
    {
        // Waits for a task that is just posting its answer; after this, tasks that finish find a
        // null self and drop their result.
        std::lock_guard lock(alive_->mutex);
        alive_->self = nullptr;
    }
    if (run_ && run_->process) {
        // Disconnected before the kill, because waitForFinished can emit finished and the handlers
        // would then run on a launcher that is being destroyed. An adopted server is not touched
        // here.
        disconnect(run_->process, nullptr, this, nullptr);
        signal_engine(run_->process, true);
        run_->process->waitForFinished(2000);  // SIGKILL ends it at once; this only reaps it
    }
}

std::string ComfyUILauncher::url() const {
    return "http://" + host_ + ":" + std::to_string(port_);
}

// An adopted server counts as running although there is no process object for it. Whenever run_ is
// set its process pointer is set too, since forget_run drops both together.
bool ComfyUILauncher::is_running() const {
    return adopted_ || (run_ && !run_->finished && run_->process->state() != QProcess::NotRunning);
}

// Gives 0 for an adopted server as well as when nothing runs.
long long ComfyUILauncher::pid() const {
    if (!run_ || run_->finished || run_->process->state() == QProcess::NotRunning) return 0;
    return run_->process->processId();
}

bool ComfyUILauncher::is_starting() const {
    return phase_ == Phase::Preparing || (run_ && !run_->ready && !run_->stopping && !run_->finished);
}

// A queued start counts as stopping, so during a restart this stays true through the pause until
// the new start begins.
bool ComfyUILauncher::is_stopping() const {
    return phase_ == Phase::StoppingAdopted || start_pending_ || (run_ && run_->stopping);
}

// Lets go of an adopted server without ending it or emitting a signal; the result tells whether
// one was held.
bool ComfyUILauncher::release_adopted_server() {
    const bool was = adopted_;
    adopted_ = false;
    return was;
}

// Returns true on every path; true means the request was accepted, and failures arrive later
// through error_reported. During a stop the start is queued and resume_pending_start carries it
// out.
bool ComfyUILauncher::start() {
    if (phase_ == Phase::StoppingAdopted || (run_ && run_->stopping)) {
        start_pending_ = true;
        return true;
    }
    if (phase_ == Phase::Preparing) return true;
    if (is_running()) {
        emit_output("ComfyUI already running (PID " + std::to_string(pid()) + ")");
        return true;
    }
    start_pending_ = false;
    phase_ = Phase::Preparing;
    // A new number makes answers and timers of earlier attempts stale; stop and force_kill raise
    // it too when they abandon a start.
    const unsigned long long sequence = ++sequence_;
    emit_output("Checking port " + std::to_string(port_) + "...");
    // A slot on the output line may have stopped this start already, and then no probe should go
    // out.
    if (sequence != sequence_) return true;
    run_blocking([url = url(), timeout = timings_.probe_timeout] { return probe_health(url, timeout); },
                 [this, sequence](bool answered) { on_start_probe(sequence, answered); });
    return true;
}

// An answering server is adopted: ready is emitted, but started is not, because nothing was
// spawned. Without an answer the port itself is examined next.
void ComfyUILauncher::on_start_probe(unsigned long long sequence, bool answered) {
    if (sequence != sequence_ || phase_ != Phase::Preparing) return;
    if (answered) {
        phase_ = Phase::Idle;
        adopted_ = true;
        emit_output("ComfyUI is already running on port " + std::to_string(port_) + " — adopting it.");
        emit_ready();
        return;
    }
    scan_port([this, sequence](const PortScan& scan) { on_start_port_scan(sequence, scan); });
}

// Shared by start and adopted stop. Failing to bind decides that the port is taken; the listeners
// are looked up just in that case. Host, port and timeout are copied since the work runs off the
// launcher's thread.
void ComfyUILauncher::scan_port(std::function<void(const PortScan&)> done) {
    run_blocking(
        [host = host_, port = port_, timeout = timings_.port_tool_timeout] {
            PortScan scan;
            scan.in_use = !engine_port::can_bind(host, port);
            if (scan.in_use) scan.scan = engine_port::find_listeners(port, timeout);
            return scan;
        },
        std::move(done));
}

// Decides which processes may be killed. The application itself is excluded first; then a pid this
// launcher spawned or the recorded pid qualifies, and otherwise the command line must point to the
// managed ComfyUI folder.
bool ComfyUILauncher::is_ours(long long pid, const std::string& command_line) const {
    if (pid <= 0 || pid == QCoreApplication::applicationPid()) return false;
    if (own_pids_.count(pid) || (recorded_pid_ > 0 && pid == recorded_pid_)) return true;
    return engine_port::runs_managed_engine(command_line, comfyui_paths::resolve_loosely(comfyui_path_),
                                            support::current_platform());
}

namespace {
// Yields " (PID 12)" for one pid, " (PIDs 12, 40)" for two, and nothing when the list is empty, as
// when a listener could not be identified. The leading space lets it be appended directly to a
// sentence.
std::string foreign_pids_text(const std::vector<long long>& pids) {
    if (pids.empty()) return "";
    std::string text = pids.size() == 1 ? " (PID " : " (PIDs ";
    for (size_t i = 0; i < pids.size(); ++i) text += (i ? ", " : "") + std::to_string(pids[i]);
    return text + ")";
}
}  // namespace

void ComfyUILauncher::on_start_port_scan(unsigned long long sequence, const PortScan& scan) {
    if (sequence != sequence_ || phase_ != Phase::Preparing) return;
    if (!scan.in_use) {
        spawn(sequence);
        return;
    }
    const std::string port = std::to_string(port_);
    std::vector<long long> stale;
    if (scan.scan.ok) {
        // Only a leftover of the managed engine is ended; any other program keeps the port, and the
        // engine is not started over it.
        std::vector<long long> foreign;
        // One foreign listener is enough to refuse the start. With 100 ours and 200 foreign, the
        // error names 200 and 100 is left alone too, since ending it would not free the port.
        for (const auto& listener : scan.scan.listeners) {
            (is_ours(listener.pid, listener.command_line) ? stale : foreign).push_back(listener.pid);
        }
        if (!foreign.empty() || scan.scan.unidentified) {
            phase_ = Phase::Idle;
            emit_error("Port " + port + " is in use by another program" + foreign_pids_text(foreign) +
                       ".\nClose that program or choose another port for Orvenmark ComfyUI.");
            return;
        }
    }
    emit_output("Port " + port + " in use but ComfyUI not responding — killing stale process...");
    if (sequence != sequence_) return;
    emit_output("Port " + port + " in use, killing existing process...");
    if (sequence != sequence_) return;
    if (!scan.scan.ok) {
        emit_output("Failed to free port: " + scan.scan.error);
        // Without a list of listeners there is nothing to kill, so the spawn is tried after a
        // pause. spawn checks the sequence itself, so a stop during the pause cancels it.
        QTimer::singleShot(timings_.after_free_wait, this, [this, sequence] { spawn(sequence); });
        return;
    }
    kill_stale_listeners(sequence, std::move(stale), true);
}

// Kills the given pids one after another in the background, for a start or for the stop of an
// adopted server. for_start selects the phase that must still hold, how a failure is treated and
// what follows the wait.
void ComfyUILauncher::kill_stale_listeners(unsigned long long sequence, std::vector<long long> pids,
                                           bool for_start) {
    run_blocking(
        [pids, timeout = timings_.port_tool_timeout] {
            std::vector<engine_port::KillResult> results;
            for (long long pid : pids) results.push_back(engine_port::kill_listener(pid, timeout));
            return results;
        },
        [this, sequence, for_start](const std::vector<engine_port::KillResult>& results) {
            const Phase expected = for_start ? Phase::Preparing : Phase::StoppingAdopted;
            if (sequence != sequence_ || phase_ != expected) return;
            bool failed = false;
            for (const auto& result : results) {
                if (result.outcome == engine_port::KillOutcome::Killed) {
                    emit_output("Killed process " + std::to_string(result.pid) + " on port " +
                                std::to_string(port_));
                } else if (result.outcome == engine_port::KillOutcome::Failed) {
                    if (!for_start) {
                        // The adopted server is still there: the stop did not happen.
                        keep_adopted_running();
                        emit_error("Failed to free port: " + result.error);
                        return;
                    }
                    // A start goes on despite a failed kill and lets the spawn show whether the
                    // port is usable.
                    emit_output("Failed to free port: " + result.error);
                    failed = true;
                }
            }
            // A start waits after_kill_wait plus after_free_wait when the kills went well, and
            // after_free_wait alone after a failure. An adopted stop waits only after_kill_wait.
            milliseconds wait = failed ? milliseconds(0) : timings_.after_kill_wait;
            if (for_start) wait += timings_.after_free_wait;
            QTimer::singleShot(wait, this, [this, sequence, for_start] {
                if (sequence != sequence_) return;
                if (for_start) {
                    spawn(sequence);
                } else if (phase_ == Phase::StoppingAdopted) {
                    finish_adopted_stop();
                }
            });
        });
}

// Builds the command line and environment and starts the process. Until the phase becomes Running
// near the end, a stop counts as abandoning the preparation, hence the sequence checks after each
// group of output lines.
void ComfyUILauncher::spawn(unsigned long long sequence) {
    if (sequence != sequence_ || phase_ != Phase::Preparing) return;
    const fs::path folder = comfyui_paths::resolve_loosely(comfyui_path_);
    const EngineCommand command = find_comfyui_cmd(folder);
    for (const auto& line : command.report) emit_output(line);
    if (sequence != sequence_) return;
    if (command.argv.empty()) {
        phase_ = Phase::Idle;
        emit_error(
            "Cannot find ComfyUI at: " + comfyui_path_.string() +
            "\nExpected either main.py or a comfyui binary.\nCheck the ComfyUI path in the Setup tab.");
        return;
    }

    std::vector<std::string> argv = command.argv;
    for (const auto& word : {std::string("--listen"), host_, std::string("--port"), std::to_string(port_)}) {
        argv.push_back(word);
    }
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    emit_output("Starting: " + text::join(argv, " "));

    // The pairs are secrets as often as not: only their number is ever reported.
    const fs::path env_file = folder / ".env";
    // Read anew at each spawn, so edits to the file take effect at the next start.
    const auto dotenv = load_env_file(env_file);
    if (!dotenv.empty()) {
        emit_output("Loaded " + std::to_string(dotenv.size()) + " env var(s) from " + env_file.string());
    }
    if (sequence != sequence_) return;

    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    std::map<std::string, std::string> base;
    for (const QString& key : system.keys()) base[key.toStdString()] = system.value(key).toStdString();
    QProcessEnvironment environment;
    for (const auto& [key, value] : child_environment(std::move(base), dotenv)) {
        environment.insert(QString::fromStdString(key), QString::fromStdString(value));
    }

    auto run = std::make_shared<Run>();
    const fs::path program(argv.front());
    // An absolute path is checked as a file and a bare name is searched for, matching the two
    // forms find_comfyui_cmd can return.
    run->program_missing = program.is_absolute() ? !comfyui_paths::is_file(program)
                                                 : !support::find_executable(argv.front()).has_value();
    auto* process = new QProcess(this);
    run->process = process;
    process->setProgram(QString::fromStdString(argv.front()));
    QStringList arguments;
    for (size_t i = 1; i < argv.size(); ++i) arguments << QString::fromStdString(argv[i]);
    process->setArguments(arguments);
    process->setWorkingDirectory(QString::fromStdString(folder.string()));
    process->setProcessEnvironment(environment);
    // Merging stderr into stdout lets one reader see all lines in order, including startup markers
    // logged to stderr.
    process->setProcessChannelMode(QProcess::MergedChannels);
    // A child that tries to read input gets end of file at once instead of waiting for a user.
    process->setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_WIN
    process->setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#else
    // Runs in the child between fork and exec, where only async-signal-safe calls are allowed. The
    // new session makes the child a group leader, which signal_engine relies on to reach its
    // helpers.
    process->setChildProcessModifier([] { ::setsid(); });
#endif

    // The handlers hold the run weakly, so a connection or timer does not keep a dropped run alive
    // and finds nothing to act on.
    const std::weak_ptr<Run> weak = run;
    connect(process, &QProcess::started, this, [this, weak] {
        if (auto r = weak.lock()) on_process_started(r);
    });
    connect(process, &QProcess::errorOccurred, this, [this, weak](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        if (auto r = weak.lock()) on_process_failed(r);
    });
    connect(process, &QProcess::readyReadStandardOutput, this, [this, weak] {
        if (auto r = weak.lock()) on_process_output(r);
    });
    connect(process, &QProcess::finished, this, [this, weak](int exit_code, QProcess::ExitStatus status) {
        if (auto r = weak.lock()) on_process_finished(r, exit_code, status == QProcess::CrashExit);
    });
    // The receiver is the process itself, so this connection survives when forget_run disconnects
    // the launcher, and an abandoned process still frees itself.
    connect(process, &QProcess::finished, process, &QObject::deleteLater);

    // Both are set before start, because QProcess can report a failure from inside that call and
    // the handlers ignore a run that is not current.
    phase_ = Phase::Running;
    run_ = run;
    process->start(QIODevice::ReadOnly);
}

void ComfyUILauncher::on_process_started(const std::shared_ptr<Run>& run) {
    if (!is_current(run)) return;
    const long long pid = run->process->processId();
    own_pids_.insert(pid);
    // The stop may have come before the process had a pid to signal, so the request is sent again
    // now.
    if (run->stopping) {
        signal_engine(run->process, false);
        return;
    }
    emit_output("Process started (PID " + std::to_string(pid) + "), waiting for output...");
    const std::weak_ptr<Run> weak = run;
    // An exit before this timer fires is reported as an immediate exit together with the last
    // output; after it, the engine counts as started.
    QTimer::singleShot(timings_.spawn_grace, this, [this, weak] {
        if (auto r = weak.lock()) on_grace_over(r);
    });
}

// QProcess emits no finished signal after FailedToStart, so this handler does the whole cleanup.
// The error text is read first, because forget_run clears the process pointer.
void ComfyUILauncher::on_process_failed(const std::shared_ptr<Run>& run) {
    if (!is_current(run) || run->finished) return;
    run->finished = true;
    const std::string reason = run->process->errorString().toStdString();
    const bool was_stopping = run->stopping;
    forget_run(run);
    phase_ = Phase::Idle;
    if (was_stopping) {
        emit_stopped();
        resume_pending_start();
        return;
    }
    emit_error((run->program_missing ? "Python/binary not found: " : "Failed to start: ") + reason);
}

// Splits the stream at \n, \r or \r\n. For "50%\r100%\r\nok\n" the lines are "50%", "100%" and
// "ok": a progress bar that rewrites itself with \r gives one line per step, and the \n after the
// second \r is skipped.
void ComfyUILauncher::on_process_output(const std::shared_ptr<Run>& run) {
    if (!run->process) return;
    const QByteArray data = run->process->readAllStandardOutput();
    std::vector<std::string> lines;
    for (const char c : data) {
        if (c == '\n' && run->last_was_cr) {
            run->last_was_cr = false;
            continue;
        }
        run->last_was_cr = c == '\r';
        if (c == '\n' || c == '\r') {
            lines.push_back(rstrip(QString::fromLocal8Bit(run->partial).toStdString()));
            run->partial.clear();
        } else {
            run->partial.append(c);
        }
    }
    // Lines are handled only after all bytes are parsed, since a slot on the output may stop or
    // forget the run midway.
    for (const auto& line : lines) handle_line(run, line);
}

// Before the run is live, lines are only stored. Afterwards each is emitted and searched for a
// startup marker, which brings a health probe forward instead of waiting for the next poll.
void ComfyUILauncher::handle_line(const std::shared_ptr<Run>& run, const std::string& line) {
    if (!run->live) {
        run->early_lines.push_back(line);
        if (run->early_lines.size() > kEarlyLineLimit) run->early_lines.erase(run->early_lines.begin());
        return;
    }
    if (!is_current(run) || run->stopping) return;
    emit_output(line);
    if (!is_current(run) || run->stopping || run->ready || run->marker_probe_pending) return;
    if (line.find("To see the GUI go to") == std::string::npos &&
        line.find("Starting server") == std::string::npos) {
        return;
    }
    run->marker_probe_pending = true;
    const std::weak_ptr<Run> weak = run;
    QTimer::singleShot(timings_.marker_probe_delay, this, [this, weak] {
        auto r = weak.lock();
        if (!r) return;
        if (!is_current(r) || r->stopping || r->ready) {
            r->marker_probe_pending = false;
            return;
        }
        run_blocking([url = url(), timeout = timings_.probe_timeout] { return probe_health(url, timeout); },
                     [this, weak](bool answered) {
                         auto r2 = weak.lock();
                         if (!r2) return;
                         // Cleared even without a good answer, so that a later marker line can
                         // trigger another probe.
                         r2->marker_probe_pending = false;
                         if (answered && is_current(r2) && !r2->stopping) report_ready(r2, false);
                     });
    });
}

void ComfyUILauncher::on_grace_over(const std::shared_ptr<Run>& run) {
    if (!is_current(run) || run->finished || run->stopping) return;
    // Set before replaying, or handle_line would store the lines again. started goes out ahead of
    // any engine output, and replaying through handle_line means a marker printed during the grace
    // period still triggers its probe.
    run->live = true;
    emit_started();
    health_step(run);
    const std::vector<std::string> early = run->early_lines;
    for (const auto& line : early) {
        if (!is_current(run) || run->stopping) break;
        handle_line(run, line);
    }
}

// Sends one probe and schedules the next only after its answer, so health polls do not overlap.
// The interval runs from the answer, so slow probes make the real wait longer than the seconds
// reported.
void ComfyUILauncher::health_step(const std::shared_ptr<Run>& run) {
    if (!is_current(run) || run->stopping || run->ready || run->finished) return;
    const std::weak_ptr<Run> weak = run;
    run_blocking([url = url(), timeout = timings_.probe_timeout] { return probe_health(url, timeout); },
                 [this, weak](bool answered) {
                     auto r = weak.lock();
                     if (!is_current(r) || r->stopping || r->ready || r->finished) return;
                     if (answered) {
                         report_ready(r, true);
                         return;
                     }
                     const int attempt = r->health_attempt++;
                     const int attempts = timings_.health_attempts;
                     // Reports at one third and two thirds of the attempts. With 60 attempts every
                     // 2 s, attempts 20 and 40 say 40 s and 80 s. A number of attempts not
                     // divisible by 3 matches neither test and gives no such line.
                     if (attempt > 0 && (attempt * 3 == attempts || attempt * 3 == 2 * attempts)) {
                         emit_output("Still waiting for ComfyUI to start (" +
                                     seconds_text(attempt, timings_.health_interval) + "s)...");
                         if (!is_current(r) || r->stopping) return;
                     }
                     if (r->health_attempt < attempts) {
                         QTimer::singleShot(timings_.health_interval, this, [this, weak] {
                             if (auto again = weak.lock()) health_step(again);
                         });
                         return;
                     }
                     const std::string total = seconds_text(attempts, timings_.health_interval);
                     emit_output("ComfyUI failed to start within " + total + "s — killing process.");
                     if (!is_current(r) || r->stopping) return;
                     // Stored before stop is called, because the stop finishes later and
                     // complete_stop is what delivers the message.
                     r->error_after_stop =
                         "ComfyUI did not become ready within " + total +
                         " seconds.\nIt may be stuck during startup (e.g. GPU initialization)."
                         "\nTry restarting your machine if this persists.";
                     stop();
                 });
}

// The health poll and the marker probe can both succeed; the flag lets only the first emit ready,
// and it is set before emitting so a slot cannot cause a second one.
void ComfyUILauncher::report_ready(const std::shared_ptr<Run>& run, bool via_health_poll) {
    if (run->ready) return;
    run->ready = true;
    if (via_health_poll) emit_output("ComfyUI is ready (detected via health poll).");
    emit_ready();
}

void ComfyUILauncher::on_process_finished(const std::shared_ptr<Run>& run, int exit_code, bool crashed) {
    // Fetches what is still in the pipe, then the unfinished last line, so the final words of a
    // crashing engine reach the output or the error message.
    on_process_output(run);
    if (!run->partial.isEmpty()) {
        const std::string last = rstrip(QString::fromLocal8Bit(run->partial).toStdString());
        run->partial.clear();
        handle_line(run, last);
    }
    run->finished = true;
    // A slot on those last lines may already have dropped this run, for example through
    // force_kill.
    if (!is_current(run)) return;
#ifdef Q_OS_WIN
    const int code = exit_code;
    Q_UNUSED(crashed);
#else
    // After a crash on Unix, Qt gives the signal number as the exit code; negating it tells them
    // apart, so signal 9 shows as -9.
    const int code = crashed ? -exit_code : exit_code;
#endif
    if (run->stopping) {
        complete_stop(run);
        return;
    }
    // The grace period was not over, so started was never emitted and no stopped follows, just the
    // error.
    if (!run->live) {
        std::vector<std::string> shown;
        for (const auto& line : run->early_lines) {
            if (!line.empty()) shown.push_back(line);
        }
        // Keeps the last ten non-blank lines: of 14, the first 4 are erased.
        if (shown.size() > 10) shown.erase(shown.begin(), shown.end() - 10);
        std::string message = "ComfyUI exited immediately (code: " + std::to_string(code) + ")";
        for (size_t i = 0; i < shown.size(); ++i) message += "\n" + shown[i];
        forget_run(run);
        phase_ = Phase::Idle;
        emit_error(message);
        return;
    }
    forget_run(run);
    phase_ = Phase::Idle;
    emit_error("ComfyUI exited unexpectedly (code: " + std::to_string(code) + ")");
    emit_stopped();
    resume_pending_start();
}

// Asynchronous for a spawned or adopted server: stopped is emitted later, once the end is
// confirmed or given up on. A start still in preparation has no process, so its stop is reported
// at once.
void ComfyUILauncher::stop() {
    if (phase_ == Phase::Preparing) {
        // A start still probing or freeing the port is abandoned; its answers are dropped.
        ++sequence_;
        phase_ = Phase::Idle;
        start_pending_ = false;
        emit_stopped();
        return;
    }
    if (run_) {
        if (run_->stopping) return;
        run_->stopping = true;
        signal_engine(run_->process, false);
        const std::weak_ptr<Run> weak = run_;
        QTimer::singleShot(timings_.stop_grace, this, [this, weak] {
            if (auto r = weak.lock()) escalate_stop(r);
        });
        return;
    }
    if (start_pending_ && phase_ == Phase::Idle) {
        // Stopped during the pause before a queued start: that start is called off.
        start_pending_ = false;
        return;
    }
    if (phase_ == Phase::StoppingAdopted || !adopted_) return;
    emit_output("Stopping adopted ComfyUI instance...");
    phase_ = Phase::StoppingAdopted;
    const unsigned long long sequence = ++sequence_;
    // Scanned again rather than trusting the adoption, because another process may have taken the
    // port since.
    scan_port([this, sequence](const PortScan& scan) { on_adopted_stop_scan(sequence, scan); });
}

// Follows SIGTERM with SIGKILL once the grace has passed. If even then no finished signal comes
// within kill_wait, the stop is completed anyway so the launcher does not stay stuck in stopping.
void ComfyUILauncher::escalate_stop(const std::shared_ptr<Run>& run) {
    if (!is_current(run) || run->finished) return;
    signal_engine(run->process, true);
    const std::weak_ptr<Run> weak = run;
    QTimer::singleShot(timings_.kill_wait, this, [this, weak] {
        auto r = weak.lock();
        if (is_current(r) && !r->finished) complete_stop(r);
    });
}

// The run is forgotten and the phase is idle before anything is emitted, so a slot on stopped may
// call start directly. The queued start comes last and does nothing if a slot has already begun
// one.
void ComfyUILauncher::complete_stop(const std::shared_ptr<Run>& run) {
    const std::optional<std::string> error = run->error_after_stop;
    forget_run(run);
    adopted_ = false;
    phase_ = Phase::Idle;
    emit_stopped();
    if (error) emit_error(*error);
    resume_pending_start();
}

void ComfyUILauncher::forget_run(const std::shared_ptr<Run>& run) {
    if (run_ == run) run_.reset();
    if (!run->process) return;
    // Removes only connections to the launcher; the one that deletes the process after finishing
    // remains.
    disconnect(run->process, nullptr, this, nullptr);
    // A process that is still ending deletes itself when it has; see the finished connection.
    if (run->process->state() == QProcess::NotRunning) run->process->deleteLater();
    run->process = nullptr;
}

// A free port means the adopted server has already gone, and the stop is complete. Listeners that
// are foreign or unidentified, or a failed scan, leave the server running and still adopted.
void ComfyUILauncher::on_adopted_stop_scan(unsigned long long sequence, const PortScan& scan) {
    if (sequence != sequence_ || phase_ != Phase::StoppingAdopted) return;
    if (!scan.in_use) {
        finish_adopted_stop();
        return;
    }
    const std::string port = std::to_string(port_);
    std::vector<long long> stale;
    std::vector<long long> foreign;
    for (const auto& listener : scan.scan.listeners) {
        (is_ours(listener.pid, listener.command_line) ? stale : foreign).push_back(listener.pid);
    }
    if (scan.scan.ok && (!foreign.empty() || scan.scan.unidentified)) {
        keep_adopted_running();
        emit_error("The ComfyUI on port " + port + " was not started by Orvenmark" +
                   foreign_pids_text(foreign) + ", so it was left running.");
        return;
    }
    emit_output("Port " + port + " in use, killing existing process...");
    if (sequence != sequence_) return;
    if (!scan.scan.ok) {
        keep_adopted_running();
        emit_error("Failed to free port: " + scan.scan.error);
        return;
    }
    kill_stale_listeners(sequence, std::move(stale), false);
}

// The adopted server still answers (another program's, or its port could not be freed): it stays
// the engine, so nothing reports a stop, and a start queued behind this stop has nothing to do.
void ComfyUILauncher::keep_adopted_running() {
    phase_ = Phase::Idle;
    start_pending_ = false;
}

void ComfyUILauncher::finish_adopted_stop() {
    adopted_ = false;
    phase_ = Phase::Idle;
    emit_stopped();
    resume_pending_start();
}

void ComfyUILauncher::resume_pending_start() {
    if (!start_pending_ || phase_ != Phase::Idle || run_) return;
    // The old server gets a moment to let go of its port and files before the new one starts.
    const unsigned long long wait = ++restart_wait_;
    QTimer::singleShot(timings_.restart_pause, Qt::PreciseTimer, this, [this, wait] {
        // Everything is checked again because a stop, a start or force_kill during the pause may
        // have changed it.
        if (wait != restart_wait_ || !start_pending_ || phase_ != Phase::Idle || run_) return;
        start_pending_ = false;
        start();
    });
}

// Ends a spawned engine immediately, without the grace period, without waiting for its exit and
// without emitting stopped. An adopted server with no run is left alone and stays adopted.
void ComfyUILauncher::force_kill() {
    start_pending_ = false;
    if (phase_ == Phase::Preparing) {
        ++sequence_;
        phase_ = Phase::Idle;
        return;
    }
    if (!run_) return;
    const std::shared_ptr<Run> run = run_;
    run->stopping = true;
    signal_engine(run->process, true);
    forget_run(run);
    adopted_ = false;
    phase_ = Phase::Idle;
}

void ComfyUILauncher::emit_started() {
    emit started();
}

void ComfyUILauncher::emit_ready() {
    emit ready();
}

void ComfyUILauncher::emit_stopped() {
    emit stopped();
}

void ComfyUILauncher::emit_error(const std::string& message) {
    emit error_reported(QString::fromStdString(message));
}

// Directly connected slots run before this returns, which is why callers compare the sequence or
// the run again afterwards.
void ComfyUILauncher::emit_output(const std::string& line) {
    emit output_line(QString::fromStdString(line));
}

}  // namespace orvenmark::comfyui_launcher
