/*
 * Finds a sidecar's server.py and a Python 3 interpreter, runs the script as a child process and
 * ends it again. SidecarServer::start() takes the script from find_sidecar_script() and the
 * interpreter from find_python(), and hands the child to process_ only once it has started. mutex_
 * guards process_, and start() holds it for the whole launch, so a stop or a status query from
 * another thread waits. stop() ends the child before it removes the port file. The free functions
 * at the end reach one shared server per sidecar, created on first use.
 */
#include "manager/service/sidecars.h"

#include "manager/app/bridge_dir.h"
#include "manager/app/config.h"
#include "manager/app/no_window_process.h"
#include "support/log.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orvenmark::service {

namespace fs = std::filesystem;

namespace {

// A killed child normally vanishes at once; this only reaps it so it leaves no zombie behind.
constexpr int kReapAfterKillMs = 500;
// start() blocks its caller, with the lock held, for up to this long.
constexpr int kStartWaitMs = 10000;

QString qt(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// The error_code overload turns an unreadable folder or a bad path into false instead of an
// exception. Links are followed, so a link to a regular file counts as a file.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Opens (creating owner-only when missing) the log for appending, to learn whether the child's
// output can go there. The child gets its own descriptor from QProcess.
bool log_is_writable(const fs::path& path) {
#ifdef Q_OS_WIN
    FILE* file = std::fopen(path.string().c_str(), "a");
    if (!file) return false;
    std::fclose(file);
    return true;
#else
    // Without O_TRUNC the output of earlier runs stays. The mode applies only when this call
    // creates the file; an existing log keeps its own.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
#endif
}

void print_line(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    // When standard output is a pipe or a file it is fully buffered, so without the flush the line
    // could appear long after the event it reports.
    std::fflush(stdout);
}

}  // namespace

// The fields are filled by position and six of them are strings, so two swapped values would still
// compile. Keep the order of SidecarKind.
SidecarKind ps_sidecar_kind(int port) {
    return {
        "PS", "photoshop", "com.orvenmark.bridge.ps", "ps_uxp_plugin", "ps_sidecar.log", "ps_sidecar_port",
        port};
}

SidecarKind ae_sidecar_kind(int port) {
    return {
        "AE", "aftereffects", "com.orvenmark.bridge", "ae_cep_plugin", "ae_sidecar.log", "ae_sidecar_port",
        port};
}

SidecarSearch default_sidecar_search() {
    SidecarSearch search;
    const fs::path packaged = bridge::packaged_data_dir();
    std::error_code ec;
    // A folder that is missing, or whose check fails, leaves resource_dir unset, and the search
    // then begins at the bridge folder.
    if (!packaged.empty() && fs::is_directory(packaged, ec)) search.resource_dir = packaged;
    search.bridge_dir = bridge::BRIDGE_DIR();
    search.data_dir = config::get_orvenmark_data_dir();
    return search;
}

// For the PS kind the script part is photoshop/com.orvenmark.bridge.ps/sidecar/server.py. Below
// the data folder that gives ps_uxp_plugin/com.orvenmark.bridge.ps/sidecar/server.py, then
// plugins/photoshop/ followed by the whole script part. Nothing here checks that a candidate
// exists.
std::vector<fs::path> sidecar_script_candidates(const SidecarKind& kind, const SidecarSearch& search) {
    const std::string script = kind.payload_folder + "/" + kind.plugin_folder + "/sidecar/server.py";
    std::vector<fs::path> out;
    const auto add = [&out](const fs::path& root, const std::string& relative) {
        // An unset root adds no candidate, and neither does a join that safe_join refuses, so the
        // list may hold fewer than four entries or be empty.
        if (root.empty()) return;
        if (auto joined = support::safe_join(root, relative)) out.push_back(std::move(*joined));
    };
    if (search.resource_dir) add(*search.resource_dir, script);
    add(search.bridge_dir, script);
    add(search.data_dir, kind.installed_folder + "/" + kind.plugin_folder + "/sidecar/server.py");
    add(search.data_dir, "plugins/" + kind.payload_folder + "/" + script);
    return out;
}

std::optional<fs::path> find_sidecar_script(const SidecarKind& kind, const SidecarSearch& search) {
    for (const fs::path& candidate : sidecar_script_candidates(kind, search)) {
        // Existence is tested first, so the warning below is logged only for a script that is
        // really there.
        if (!is_file(candidate)) continue;
        if (const auto reason = support::planted_by_another_user(candidate, search.trust)) {
            qCWarning(lcService).noquote() << "Sidecar script" << QString::fromStdString(candidate.string())
                                           << "passed over:" << QString::fromStdString(*reason);
            // A rejected script does not end the search; a later folder may still hold an
            // acceptable copy.
            continue;
        }
        return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> python_candidates(support::Platform platform, const GlobFunction& glob,
                                           const std::optional<std::string>& local_app_data) {
    std::vector<std::string> out = {"/usr/bin/python3", "/usr/local/bin/python3",
                                    "/opt/homebrew/bin/python3"};
    // Calling an empty std::function throws, so without a glob the fixed paths are the whole
    // answer, on Windows too.
    if (platform != support::Platform::Windows || !glob) return out;
    std::vector<std::string> patterns = {R"(C:\Python3*\python.exe)",
                                         R"(C:\Users\*\AppData\Local\Programs\Python\Python3*\python.exe)"};
    if (local_app_data && !local_app_data->empty()) {
        std::string base = *local_app_data;
        while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
        patterns.push_back(base + R"(\Programs\Python\Python3*\python.exe)");
    }
    for (const std::string& pattern : patterns) {
        for (std::string& match : glob(pattern)) out.push_back(std::move(match));
    }
    return out;
}

// Platform, glob and file check are passed in, so the choice can be run without touching the real
// file system. is_file_fn is called unchecked and must not be empty.
std::string find_python(support::Platform platform, const GlobFunction& glob,
                        const std::optional<std::string>& local_app_data,
                        const std::function<bool(const std::string&)>& is_file_fn) {
    for (const std::string& candidate : python_candidates(platform, glob, local_app_data)) {
        if (is_file_fn(candidate)) return candidate;
    }
    return "python3";
}

std::string find_python() {
    std::optional<std::string> local_app_data;
    // An unset variable comes back as a null pointer, which must not be assigned to a string;
    // local_app_data then stays empty and its pattern is left out.
    if (const char* value = std::getenv("LOCALAPPDATA")) local_app_data = value;
    return find_python(support::current_platform(), glob_paths, local_app_data,
                       [](const std::string& path) { return is_file(path); });
}

// Walks the pattern one step at a time, keeping the paths that match so far.
// C:\Python3*\python.exe starts from C:/, may go on to C:/Python311 and C:/Python312, and ends
// with those of the two that contain python.exe.
std::vector<std::string> glob_paths(const std::string& pattern) {
    QStringList steps = QString::fromStdString(pattern).split(QRegularExpression(QStringLiteral("[/\\\\]")));
    if (steps.isEmpty()) return {};
    // The first step is the root: "" for a path starting at "/", else a drive such as "C:".
    QStringList current = {steps.takeFirst() + QLatin1Char('/')};
    for (const QString& step : steps) {
        // Doubled or trailing separators produce empty steps, which name nothing.
        if (step.isEmpty()) continue;
        QStringList next;
        for (const QString& folder : current) {
            const QDir dir(folder);
            // A step without a wildcard is checked by name rather than by listing the folder.
            if (!step.contains(QLatin1Char('*'))) {
                const QString path = dir.filePath(step);
                if (QFileInfo::exists(path)) next << path;
                continue;
            }
            for (const QString& name : dir.entryList(
                     {step}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::NoSort)) {
                next << dir.filePath(name);
            }
        }
        current = next;
        if (current.isEmpty()) break;
    }
    std::vector<std::string> out;
    for (const QString& path : current) out.push_back(QDir::toNativeSeparators(path).toStdString());
    return out;
}

// ---------------------------------------------------------------------------------------------

SidecarServer::SidecarServer(SidecarKind kind) : SidecarServer(std::move(kind), Hooks{}) {}

SidecarServer::SidecarServer(SidecarKind kind, Hooks hooks)
    : kind_(std::move(kind)), hooks_(std::move(hooks)) {}

// A destructor must not let an exception out; stop() catches whatever is thrown inside it.
SidecarServer::~SidecarServer() {
    stop();
}

void SidecarServer::print(const std::string& line) const {
    if (hooks_.print) {
        hooks_.print(line);
    } else {
        print_line(line);
    }
}

// The hook moves the log and the port file together. It does not change where the script is
// searched; that folder comes from hooks_.search.
fs::path SidecarServer::data_dir() const {
    return hooks_.data_dir ? hooks_.data_dir() : config::get_orvenmark_data_dir();
}

// The caller must hold mutex_. The mutex is not recursive, which is why start() calls this and not
// is_running().
bool SidecarServer::running_locked() {
    if (!process_ || process_->state() == QProcess::NotRunning) return false;
    // Without an event loop the child's exit is noticed only when asked for.
    process_->waitForFinished(0);
    return process_->state() != QProcess::NotRunning;
}

bool SidecarServer::is_running() {
    std::lock_guard lock(mutex_);
    return running_locked();
}

long long SidecarServer::process_id() {
    std::lock_guard lock(mutex_);
    return running_locked() ? static_cast<long long>(process_->processId()) : 0;
}

bool SidecarServer::start() {
    std::lock_guard lock(mutex_);
    if (running_locked()) return true;
    // Whatever is left here has already exited, so dropping the handle ends no running child.
    process_.reset();
    const std::string label = "[Orvenmark] " + kind_.short_name + " sidecar";

    const auto script =
        find_sidecar_script(kind_, hooks_.search ? hooks_.search() : default_sidecar_search());
    if (!script) {
        print(label + " script not found");
        return false;
    }
    const std::string python = hooks_.python ? hooks_.python() : find_python();
    const std::string port = std::to_string(kind_.port);

    // Kept local until the start has succeeded, so a failed attempt leaves process_ null and
    // start() can simply be called again.
    auto process = std::make_unique<QProcess>();
    process->setProgram(QString::fromStdString(python));
    process->setArguments({qt(*script), QStringLiteral("--port"), QString::fromStdString(port)});
    // Standard error joins standard output, so Python tracebacks reach the same log.
    process->setProcessChannelMode(QProcess::MergedChannels);
    const fs::path log = data_dir() / kind_.log_name;
    // QProcess fails to start when its output file cannot be opened. Falling back to the null
    // device costs the log but still lets the sidecar run.
    if (log_is_writable(log)) {
        process->setStandardOutputFile(qt(log), QIODevice::Append);
    } else {
        process->setStandardOutputFile(QProcess::nullDevice());
    }
    // Standard input and working folder stay the Manager's.
    process->setInputChannelMode(QProcess::ForwardedInputChannel);
    config::apply_no_window_options(*process);
#ifndef Q_OS_WIN
    // A session of its own: detached from the Manager's terminal and process group.
    process->setChildProcessModifier([] { ::setsid(); });
#endif

    print("[Orvenmark] Starting " + kind_.short_name + " sidecar: " + python + " " + script->string() +
          " --port " + port);
    process->start();
    if (!process->waitForStarted(kStartWaitMs)) {
        print(label + " failed to start: " + process->errorString().toStdString());
        // A timeout can leave the child still starting. It is killed and reaped here, before the
        // local QProcess is destroyed.
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(kReapAfterKillMs);
        }
        return false;
    }
    print(label + " started (pid " + std::to_string(process->processId()) + ")");
    process_ = std::move(process);
    return true;
}

void SidecarServer::stop() {
    try {
        {
            std::lock_guard lock(mutex_);
            if (process_ && process_->state() != QProcess::NotRunning) {
                process_->terminate();
                // With the default grace a stubborn child takes up to 3000 ms plus 500 ms after
                // the kill. A negative grace would make QProcess wait without limit.
                if (!process_->waitForFinished(static_cast<int>(hooks_.stop_grace.count()))) {
                    process_->kill();
                    process_->waitForFinished(kReapAfterKillMs);
                }
            }
            process_.reset();
        }
        std::error_code ec;
        // Comes after the child has ended, so a port file written late in its life goes too. It
        // also runs when no child was started, and a missing file is no error.
        fs::remove(data_dir() / kind_.port_file, ec);
    } catch (const std::exception& e) {
        qCWarning(lcService) << "Stopping the" << kind_.short_name.c_str() << "sidecar failed:" << e.what();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// The Manager's two sidecars. Never destroyed: a child must not be ended from static destruction,
// after the application object is gone; the close handler stops them.

namespace {

// Creating the server starts no child, so a status query may be the first call.
SidecarServer& ps_sidecar() {
    static auto* server = new SidecarServer(ps_sidecar_kind());
    return *server;
}

SidecarServer& ae_sidecar() {
    static auto* server = new SidecarServer(ae_sidecar_kind());
    return *server;
}

}  // namespace

bool start_ps_sidecar() {
    return ps_sidecar().start();
}
// Works without an earlier start: no child is ended, but the port file is still removed.
void stop_ps_sidecar() {
    ps_sidecar().stop();
}
bool is_ps_sidecar_running() {
    return ps_sidecar().is_running();
}
bool start_ae_sidecar() {
    return ae_sidecar().start();
}
void stop_ae_sidecar() {
    ae_sidecar().stop();
}
bool is_ae_sidecar_running() {
    return ae_sidecar().is_running();
}

// Searches afresh on each call, so the result may differ from the script a running child was
// started with.
std::optional<fs::path> find_ps_sidecar_script() {
    return find_sidecar_script(ps_sidecar_kind(), default_sidecar_search());
}
std::optional<fs::path> find_ae_sidecar_script() {
    return find_sidecar_script(ae_sidecar_kind(), default_sidecar_search());
}

}  // namespace orvenmark::service
