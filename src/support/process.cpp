#include "support/process.h"

#include "support/text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;
#else
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#endif

namespace orvenmark::support {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Cuts merged output into lines as it arrives and keeps the last few for the result. Bytes are passed
// on untouched: decoding (and replacing what does not decode) is the caller's business.
class LineSink {
public:
    explicit LineSink(const ProcessOptions& options) : options_(options) {}

    void feed(const char* data, std::size_t size) {
        std::size_t pos = pending_.size();  // nothing before this holds a line end
        pending_.append(data, size);
        std::size_t start = 0;
        for (;;) {
            const std::size_t nl = pending_.find('\n', pos);
            if (nl == std::string::npos) break;
            emit(pending_.substr(start, nl - start));
            start = pos = nl + 1;
        }
        pending_.erase(0, start);
    }

    void finish() {
        if (!pending_.empty()) emit(std::move(pending_));
        pending_.clear();
    }

    std::vector<std::string> take_tail() {
        return {std::make_move_iterator(tail_.begin()), std::make_move_iterator(tail_.end())};
    }

private:
    void emit(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (options_.on_line) options_.on_line(line);
        if (options_.tail_lines == 0) return;
        tail_.push_back(std::move(line));
        while (tail_.size() > options_.tail_lines) tail_.pop_front();
    }

    const ProcessOptions& options_;
    std::string pending_;
    std::deque<std::string> tail_;
};

// The PATH text to search: the one given, else ours, else the fallback.
std::string search_text(const std::optional<std::string>& path_env, const char* fallback) {
    if (path_env) return *path_env;
    const char* ours = std::getenv("PATH");
    return ours ? ours : fallback;
}

bool has_program(const ProcessOptions& options, ProcessResult& result) {
    if (!options.argv.empty() && !options.argv.front().empty()) return true;
    result.error = "No program given";
    return false;
}

bool timed_out_now(const std::optional<Clock::time_point>& deadline) {
    return deadline && Clock::now() >= *deadline;
}

std::string timeout_text(const ProcessOptions& options) {
    return "Timed out after " + std::to_string(options.timeout ? options.timeout->count() : 0) + " ms";
}

// How this platform reads PATH: the separator between its entries, the characters that make a
// program name a path of its own, and the search used when there is no PATH at all.
#ifdef _WIN32
constexpr char kPathListSeparator = ';';
constexpr const char* kFolderSeparators = "/\\";
constexpr const char* kDefaultPath = "";
#else
constexpr char kPathListSeparator = ':';
constexpr const char* kFolderSeparators = "/";
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
#endif

// A PATH entry as a path: PATH text is UTF-8 here, which a narrow path on Windows would misread.
fs::path folder_path(const std::string& entry) {
#ifdef _WIN32
    return fs::path(QString::fromStdString(entry).toStdWString());
#else
    return fs::path(entry);
#endif
}

// The program that base names, if there is one: on POSIX a regular file this user may run; on
// Windows the file itself or, for a name without a suffix, the first of PATHEXT's suffixes that exists.
std::optional<fs::path> program_file(const fs::path& base) {
#ifdef _WIN32
    std::vector<std::string> extensions{""};
    if (base.extension().empty()) {
        const char* pathext = std::getenv("PATHEXT");
        const QStringList exts = QString::fromLocal8Bit(pathext ? pathext : ".COM;.EXE;.BAT;.CMD")
                                     .split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (const QString& ext : exts) extensions.push_back(ext.toStdString());
    }
    std::error_code ec;
    for (const auto& ext : extensions) {
        fs::path candidate = base;
        candidate += ext;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
#else
    struct stat st {};
    if (::stat(base.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(base.c_str(), X_OK) == 0)
        return base;
    return std::nullopt;
#endif
}

}  // namespace

std::optional<std::filesystem::path> find_executable(const std::string& name,
                                                     const std::optional<std::string>& path_env) {
    if (name.empty()) return std::nullopt;
    if (name.find_first_of(kFolderSeparators) != std::string::npos) return program_file(fs::path(name));
    const std::string search = search_text(path_env, kDefaultPath);
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(kPathListSeparator, start);
        if (end == std::string::npos) end = search.size();
        // An empty entry would mean the current folder; a program is never picked up from there.
        if (end > start) {
            if (auto found = program_file(folder_path(search.substr(start, end - start)) / name))
                return found;
        }
        start = end + 1;
    }
    return std::nullopt;
}

#ifndef _WIN32

namespace {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    // Close-on-exec, so children that other threads start at the same time never hold our pipe ends.
#ifdef __APPLE__
    // No pipe2 here; POSIX_SPAWN_CLOEXEC_DEFAULT closes the gap for children that we start ourselves.
    if (::pipe(fds) != 0) return false;
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#endif
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writing to a child that stopped reading raises SIGPIPE; it is held back on this thread while we run,
// and the one our own write caused is taken off again, so the caller's signal state stays as it was.
class SigpipeBlock {
public:
#ifdef __APPLE__
    // The pipe itself is told not to raise SIGPIPE (F_SETNOSIGPIPE), which needs nothing here.
    void note_raised() {}
};
#else
    SigpipeBlock() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t old;
        pthread_sigmask(SIG_BLOCK, &set_, &old);
        was_blocked_ = sigismember(&old, SIGPIPE) == 1;
    }
    ~SigpipeBlock() {
        if (was_blocked_) return;
        if (raised_) {
            const timespec zero{0, 0};
            while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    void note_raised() {
        raised_ = true;
    }

private:
    sigset_t set_;
    bool was_blocked_ = false;
    bool raised_ = false;
};
#endif

// Owns the started child: whatever way run_process leaves (an on_line callback may throw), the
// process group is killed and the child reaped, so nothing keeps running unseen.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (reaped_) return;
        kill_group();
        wait(true);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void kill_group() const {
        // The child leads its own session, so its group id is its pid; the group reaches every
        // descendant that did not leave it, including those the child's own children started.
        if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    }

    // True once the child has ended (and been reaped).
    bool wait(bool block) {
        if (reaped_) return true;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
            if (r == pid_) break;
            if (r == 0) return false;
            if (errno == EINTR) continue;
            status_lost_ = true;  // reaped elsewhere (SIGCHLD ignored): the status is gone
            break;
        }
        reaped_ = true;
        return true;
    }

    bool reaped() const { return reaped_; }
    bool status_lost() const { return status_lost_; }
    int status() const { return status_; }

private:
    pid_t pid_;
    int status_ = 0;
    bool reaped_ = false;
    bool status_lost_ = false;
};

std::vector<std::string> environment_entries(const ProcessOptions& options) {
    std::map<std::string, std::string> env;
    if (!options.clear_env) {
        for (char** e = environ; e && *e; ++e) {
            const char* eq = std::strchr(*e, '=');
            if (!eq) continue;
            env.emplace(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
        }
    }
    for (const auto& name : options.env_unset) env.erase(name);
    for (const auto& [name, value] : options.env_set) env[name] = value;
    std::vector<std::string> entries;
    entries.reserve(env.size());
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    return entries;
}

std::optional<std::string> path_of(const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
        if (e.rfind("PATH=", 0) == 0) return e.substr(5);
    }
    return std::nullopt;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// Reads what is waiting in the pipe (a bounded amount, so cancellation is still looked at during a
// flood). False once the writers have all closed it.
bool read_available(int fd, LineSink& sink) {
    char buffer[65536];
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            sink.feed(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

// After the child is gone, output still in the pipe is collected; a descendant that escaped the
// group may hold the pipe open for ever, so this never waits longer than the given time without data.
void drain(UniqueFd& out, LineSink& sink, std::chrono::milliseconds idle_limit,
           std::chrono::milliseconds total_limit) {
    const auto start = Clock::now();
    auto last_data = start;
    while (out.open()) {
        const auto now = Clock::now();
        if (now - last_data >= idle_limit || now - start >= total_limit) break;
        pollfd p{out.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, 20);
        if (ready <= 0) continue;
        if (!read_available(out.get(), sink)) out.reset();
        last_data = Clock::now();
    }
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
    ProcessResult result;
    if (!has_program(options, result)) return result;
    std::vector<std::string> env = environment_entries(options);
    // The child's own PATH decides where its program is found, as it would for a shell.
    const auto found = find_executable(options.argv.front(), search_text(path_of(env), kDefaultPath));
    if (!found) {
        result.error = "Program not found: " + options.argv.front();
        return result;
    }
    std::error_code ec;
    // The very file that was checked is the one started, whatever working folder the child gets.
    const fs::path program = fs::absolute(*found, ec);
    if (ec) {
        result.error = "Cannot start " + options.argv.front() + ": " + ec.message();
        return result;
    }
    if (!options.cwd.empty() && !fs::is_directory(options.cwd, ec)) {
        result.error = "Working folder not found: " + options.cwd.string();
        return result;
    }

    UniqueFd out_read, out_write, in_read, in_write;
    if (!make_pipe(out_read, out_write) || (!options.stdin_data.empty() && !make_pipe(in_read, in_write))) {
        result.error = std::string("Cannot create a pipe: ") + std::strerror(errno);
        return result;
    }

    SpawnSetup setup;
    if (in_read.open())
        posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDERR_FILENO);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors some library opened without close-on-exec would otherwise leak into the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif
    sigset_t no_signals, all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    posix_spawnattr_setsigmask(&setup.attr, &no_signals);
    posix_spawnattr_setsigdefault(&setup.attr, &all_signals);
    // A session of its own makes the child lead a process group that a time-out can end as a whole.
    auto flags = static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
#ifdef __APPLE__
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    posix_spawnattr_setflags(&setup.attr, flags);

    std::vector<std::string> args = options.argv;
    std::vector<char*> argv = c_strings(args);
    std::vector<char*> envp = c_strings(env);

    SigpipeBlock sigpipe;
    pid_t pid = -1;
    const int spawn_error =
        ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    out_write.reset();
    in_read.reset();
    if (spawn_error != 0) {
        result.error = "Cannot start " + options.argv.front() + ": " + std::strerror(spawn_error);
        return result;
    }
    result.started = true;
    Child child(pid);
    LineSink sink(options);

    set_nonblocking(out_read.get());
    if (in_write.open()) {
        set_nonblocking(in_write.get());
#ifdef __APPLE__
        ::fcntl(in_write.get(), F_SETNOSIGPIPE, 1);
#endif
    }
    std::size_t written = 0;

    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + *options.timeout;
    std::optional<Clock::time_point> exited_at;
    auto last_output = Clock::now();
    int idle_sleep_ms = 1;
    constexpr auto kDrainIdle = std::chrono::milliseconds(300);
    constexpr auto kDrainTotal = std::chrono::milliseconds(2000);

    for (;;) {
        if (child.wait(false)) {
            // Exited; a descendant may still hold the pipe, so collect only what comes promptly.
            if (!out_read.open()) break;
            const auto now = Clock::now();
            if (!exited_at) {
                exited_at = now;
                last_output = now;  // what the child wrote just before it ended is still to be read
            }
            if (now - last_output >= kDrainIdle || now - *exited_at >= kDrainTotal) break;
        } else {
            const bool cancel = options.cancelled && options.cancelled();
            if (cancel || timed_out_now(deadline)) {
                if (cancel)
                    result.was_cancelled = true;
                else
                    result.timed_out = true;
                child.kill_group();
                child.wait(true);
                drain(out_read, sink, std::chrono::milliseconds(100), std::chrono::milliseconds(500));
                break;
            }
        }

        int wait_ms = 50;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count() + 1;
            wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (out_read.open()) fds[count++] = {out_read.get(), POLLIN, 0};
        if (in_write.open()) fds[count++] = {in_write.get(), POLLOUT, 0};
        if (count == 0) {
            // Output closed but the child still runs: look again soon, then less often.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(idle_sleep_ms, wait_ms)));
            idle_sleep_ms = std::min(idle_sleep_ms * 2, 50);
            continue;
        }
        if (::poll(fds, count, wait_ms) <= 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == out_read.get()) {
                if (!read_available(out_read.get(), sink)) out_read.reset();
                last_output = Clock::now();
            } else {
                const std::size_t chunk = std::min<std::size_t>(options.stdin_data.size() - written, 65536);
                const ssize_t n = ::write(in_write.get(), options.stdin_data.data() + written, chunk);
                if (n > 0) written += static_cast<std::size_t>(n);
                if (n < 0 && errno == EPIPE) sigpipe.note_raised();
                if (written == options.stdin_data.size() || (n < 0 && errno != EAGAIN && errno != EINTR))
                    in_write.reset();
            }
        }
    }
    sink.finish();
    result.tail = sink.take_tail();

    if (result.timed_out) {
        result.error = timeout_text(options);
    } else if (result.was_cancelled) {
        result.error = "Cancelled";
    } else if (child.status_lost()) {
        result.error = "Exit status lost";
    } else if (WIFEXITED(child.status())) {
        result.exit_code = WEXITSTATUS(child.status());
    } else if (WIFSIGNALED(child.status())) {
        const int sig = WTERMSIG(child.status());
        const char* name = ::strsignal(sig);
        result.error = "Ended by signal " + std::to_string(sig) +
                       (name ? std::string(" (") + name + ")" : std::string());
    }
    return result;
}

#else  // _WIN32

// Windows has no fork, exec or process groups, so it runs children through QProcess and ends a tree
// with taskkill. It cannot run on the machines the suite runs on; everything else on the way (the
// options, the line sink, the texts) is the code the POSIX runner's tests check.
ProcessResult run_process(const ProcessOptions& options) {
    ProcessResult result;
    if (!has_program(options, result)) return result;
    QProcessEnvironment env =
        options.clear_env ? QProcessEnvironment() : QProcessEnvironment::systemEnvironment();
    for (const auto& name : options.env_unset) env.remove(QString::fromStdString(name));
    for (const auto& [name, value] : options.env_set)
        env.insert(QString::fromStdString(name), QString::fromStdString(value));
    const auto program = find_executable(options.argv.front(), env.value("PATH").toStdString());
    if (!program) {
        result.error = "Program not found: " + options.argv.front();
        return result;
    }
    QProcess process;
    process.setProgram(QString::fromStdWString(program->wstring()));
    QStringList args;
    for (std::size_t i = 1; i < options.argv.size(); ++i) args << QString::fromStdString(options.argv[i]);
    process.setArguments(args);
    if (!options.cwd.empty()) process.setWorkingDirectory(QString::fromStdWString(options.cwd.wstring()));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    if (!process.waitForStarted(-1)) {
        result.error = "Cannot start " + options.argv.front() + ": " + process.errorString().toStdString();
        return result;
    }
    result.started = true;
    if (!options.stdin_data.empty())
        process.write(options.stdin_data.data(), static_cast<qint64>(options.stdin_data.size()));
    process.closeWriteChannel();

    LineSink sink(options);
    auto take_output = [&] {
        const QByteArray data = process.readAll();
        sink.feed(data.constData(), static_cast<std::size_t>(data.size()));
    };
    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + *options.timeout;
    while (process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(50);
        take_output();
        const bool cancel = options.cancelled && options.cancelled();
        if (cancel || timed_out_now(deadline)) {
            if (cancel)
                result.was_cancelled = true;
            else
                result.timed_out = true;
            // Ends the child and everything it started, as a process group does elsewhere.
            QProcess::execute("taskkill", {"/T", "/F", "/PID", QString::number(process.processId())});
            process.kill();
            process.waitForFinished(5000);
            break;
        }
    }
    take_output();
    sink.finish();
    result.tail = sink.take_tail();
    if (result.timed_out)
        result.error = timeout_text(options);
    else if (result.was_cancelled)
        result.error = "Cancelled";
    else if (process.exitStatus() == QProcess::NormalExit)
        result.exit_code = process.exitCode();
    else
        result.error = "Ended abnormally: " + process.errorString().toStdString();
    return result;
}

#endif  // _WIN32

std::string output_text(const ProcessResult& result) {
    std::string joined;
    for (const auto& line : result.tail) joined += line + "\n";
    return text::trim(joined);
}

}  // namespace orvenmark::support
