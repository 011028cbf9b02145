/*
 * Keeps a second Manager from running beside the first through a system lock on an open file,
 * whose handle or descriptor InstanceLock owns and closes. The pid read by take_restart_wait_pid
 * is meant for acquire_single_instance, which polls process_alive and try_acquire until the
 * predecessor is gone and the lock is free, or time runs out. The lock lasts only as long as the
 * returned object, so the caller must keep that object alive. A file that cannot be opened or
 * locked is reported in LockAttempt, not thrown.
 */
#include "manager/app/instance_lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#ifdef __APPLE__
#include <QProcess>
#include <QStringList>
#endif

namespace orvenmark::instance_lock {

namespace fs = std::filesystem;

// The friend through which try_acquire hands over a handle it has locked, so InstanceLock needs no
// public way to adopt one. It overwrites without closing, so the target must be empty.
struct LockAccess {
#ifdef _WIN32
    static void set(InstanceLock& lock, void* handle) {
        lock.handle_ = handle;
    }
#else
    static void set(InstanceLock& lock, int fd) {
        lock.fd_ = fd;
    }
#endif
};

InstanceLock::~InstanceLock() {
    release();
}

// The members start at their empty defaults, so the release inside the assignment finds nothing to
// close.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept {
    *this = std::move(other);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        // Our own lock goes first. The swap then hands our emptied value to other, so exactly one
        // object closes the handle.
        release();
#ifdef _WIN32
        std::swap(handle_, other.handle_);
#else
        std::swap(fd_, other.fd_);
#endif
    }
    return *this;
}

bool InstanceLock::held() const {
#ifdef _WIN32
    return handle_ != nullptr;
#else
    // 0 is a valid descriptor, so empty is -1 and the test is >= 0.
    return fd_ >= 0;
#endif
}

void InstanceLock::release() {
#ifdef _WIN32
    if (handle_) {
        ::CloseHandle(static_cast<HANDLE>(handle_));
        // Resetting makes a second release, or the destructor after an explicit one, do nothing.
        handle_ = nullptr;
    }
#else
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
#endif
}

long long current_pid() {
#ifdef _WIN32
    return static_cast<long long>(::GetCurrentProcessId());
#else
    return static_cast<long long>(::getpid());
#endif
}

namespace {

std::string unavailable_reason(const fs::path& file, const std::string& what, int code) {
    return what + " " + file.string() + ": " + std::system_category().message(code);
}

}  // namespace

LockAttempt try_acquire(const fs::path& lock_file) {
    LockAttempt attempt;
    std::error_code ec;
    // The error code is ignored here: if the folder could not be made, opening the file fails next
    // and supplies the reason.
    if (lock_file.has_parent_path()) fs::create_directories(lock_file.parent_path(), ec);
    const std::string pid_text = std::to_string(current_pid());
#ifdef _WIN32
    // OPEN_ALWAYS keeps existing content, so a failed attempt leaves the holder's pid readable.
    HANDLE handle = ::CreateFileW(lock_file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        attempt.error = unavailable_reason(lock_file, "cannot open", static_cast<int>(::GetLastError()));
        return attempt;
    }
    // Only the first byte is locked, so other programs can still read the pid after it.
    OVERLAPPED region{};
    if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &region)) {
        // The code is read before CloseHandle, which may replace the thread's last error.
        DWORD code = ::GetLastError();
        ::CloseHandle(handle);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
            attempt.outcome = LockOutcome::HeldElsewhere;
        } else {
            attempt.error = unavailable_reason(lock_file, "cannot lock", static_cast<int>(code));
        }
        return attempt;
    }
    // The old content is cut before writing: 678 written over 12345 would otherwise read as 67845.
    LARGE_INTEGER start{};
    ::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN);
    ::SetEndOfFile(handle);
    DWORD written = 0;
    ::WriteFile(handle, pid_text.data(), static_cast<DWORD>(pid_text.size()), &written, nullptr);
    ::FlushFileBuffers(handle);
    LockAccess::set(attempt.lock, handle);
#else
    // Close-on-exec: a child (the engine, a sidecar) that outlived us must not keep the lock held.
    int fd = ::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        attempt.error = unavailable_reason(lock_file, "cannot open", errno);
        return attempt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved because close may change it.
        int code = errno;
        ::close(fd);
        // Only these codes mean that someone else has the lock; others, such as a file system
        // without lock support, leave the outcome at its default, Unavailable.
        if (code == EWOULDBLOCK || code == EAGAIN) {
            attempt.outcome = LockOutcome::HeldElsewhere;
        } else {
            attempt.error = unavailable_reason(lock_file, "cannot lock", code);
        }
        return attempt;
    }
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 ||
        ::write(fd, pid_text.data(), pid_text.size()) != static_cast<ssize_t>(pid_text.size())) {
        // The lock is what keeps a second instance out; a pid we could not record only costs
        // the information, so the start goes on.
    }
    LockAccess::set(attempt.lock, fd);
#endif
    attempt.outcome = LockOutcome::Acquired;
    return attempt;
}

LockAttempt acquire_single_instance(const fs::path& lock_file, std::optional<long long> wait_for_pid,
                                    std::chrono::milliseconds bound) {
    if (wait_for_pid) {
        // Both conditions count: a process whose main thread has ended reads as ended while its
        // other threads may still be closing its files, and with them the lock.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!process_alive(*wait_for_pid)) {
                LockAttempt attempt = try_acquire(lock_file);
                // Only HeldElsewhere is worth another round; Acquired and Unavailable both go
                // straight back to the caller.
                if (attempt.outcome != LockOutcome::HeldElsewhere) return attempt;
            }
            // With the default bound of 30000 ms this makes at most about 600 rounds.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Reached without a pid, or once the bound has passed. The process may still be alive then,
    // and the lock alone decides.
    return try_acquire(lock_file);
}

std::optional<long long> parse_restart_wait_pid(const char* text, long long own_pid) {
    if (!text) return std::nullopt;
    std::string_view view(text);
    // Eighteen digits always fit a long long, so the loop below cannot overflow.
    if (view.empty() || view.size() > 18) return std::nullopt;
    long long pid = 0;
    for (char c : view) {
        // Signs and spaces are refused too, so "-5" and " 12" give nothing, while "0042" gives 42.
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    // Waiting for our own pid could never succeed and would use up the whole bound.
    if (pid <= 0 || pid == own_pid) return std::nullopt;
    return pid;
}

std::optional<long long> take_restart_wait_pid() {
    // The text is parsed to a number before the variable is cleared, because getenv's pointer need
    // not stay valid afterwards.
    std::optional<long long> pid = parse_restart_wait_pid(std::getenv(RESTART_WAIT_PID_ENV), current_pid());
#ifdef _WIN32
    ::_putenv_s(RESTART_WAIT_PID_ENV, "");
#else
    ::unsetenv(RESTART_WAIT_PID_ENV);
#endif
    return pid;
}

bool process_alive(long long pid) {
    // On POSIX, kill gives zero and negative numbers a meaning of their own, such as process
    // groups, so they must not reach it.
    if (pid <= 0) return false;
#ifdef _WIN32
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return false;
    DWORD code = 0;
    bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
#else
    // Signal 0 delivers nothing and only checks. A failure other than ESRCH, such as EPERM for
    // another user's process, still means that the process exists.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
#ifdef __linux__
    // An ended process whose parent has not collected it yet still answers kill(); its state says Z.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Without a readable stat file, the answer of kill stands.
    if (!stat.is_open() && content.empty()) return true;
    // The program name stands in parentheses and may itself contain one, so the last is searched:
    // in "42 (a) b) Z 1" the state is two characters after it, Z.
    auto close = content.rfind(')');
    if (close != std::string::npos && close + 2 < content.size()) {
        char state = content[close + 2];
        if (state == 'Z' || state == 'X') return false;
    }
#endif
    return true;
#endif
}

std::vector<std::string> bring_to_front_command(support::Platform platform) {
    if (platform != support::Platform::MacOS) return {};
    return {"osascript", "-e", "tell application \"Orvenmark\" to activate"};
}

void bring_existing_to_front() {
#ifdef __APPLE__
    try {
        std::vector<std::string> command = bring_to_front_command(support::Platform::MacOS);
        QStringList arguments;
        // Element 0 is the program, so the arguments start at 1.
        for (std::size_t i = 1; i < command.size(); ++i) arguments << QString::fromStdString(command[i]);
        QProcess::startDetached(QString::fromStdString(command.front()), arguments);
    } catch (...) {
    }
#endif
}

}  // namespace orvenmark::instance_lock
