#pragma once
// The single-instance lock: an exclusive lock on manager.lock in the data folder, held for the life
// of the process (the system releases it even when the process dies). The file holds the holder's
// process id in decimal, without a line end.
//
// Restart hand-off: a Manager that starts its successor (a restart after a plugin install, the
// self-update) passes its own pid in ORVENMARK_RESTART_WAIT_PID. The successor then waits, bounded,
// for that process to end before it takes the lock, instead of reporting "already running".
#include "support/paths.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvenmark::instance_lock {

inline constexpr const char* RESTART_WAIT_PID_ENV = "ORVENMARK_RESTART_WAIT_PID";
inline constexpr std::chrono::milliseconds RESTART_WAIT_BOUND{30000};

// An open, locked lock file. Move-only; closing it releases the lock.
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    bool held() const;
    void release();

private:
    friend struct LockAccess;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

enum class LockOutcome {
    Acquired,       // the lock is ours and the file holds our pid
    HeldElsewhere,  // another process holds it; the file is left as it was
    Unavailable,    // the file cannot be opened or locked at all (error says why)
};

struct LockAttempt {
    LockOutcome outcome = LockOutcome::Unavailable;
    InstanceLock lock;  // held when Acquired
    std::string error;  // when Unavailable
};

// One non-blocking attempt. Creates the file's folder when missing.
LockAttempt try_acquire(const std::filesystem::path& lock_file);

// With a pid to wait for: waits, at most for bound, until that process has ended and the lock is
// free, then takes it (after the bound: one last attempt). Without one: one attempt.
LockAttempt acquire_single_instance(const std::filesystem::path& lock_file,
                                    std::optional<long long> wait_for_pid,
                                    std::chrono::milliseconds bound = RESTART_WAIT_BOUND);

// The pid named by the hand-off variable's text: a positive decimal number other than our own.
std::optional<long long> parse_restart_wait_pid(const char* text, long long own_pid);

// Reads and clears the hand-off variable, so the Manager's own children never inherit it.
std::optional<long long> take_restart_wait_pid();

long long current_pid();

// Whether the process exists and has not ended (a zombie has ended).
bool process_alive(long long pid);

// The command that asks a running instance to come to the front: only macOS has one.
std::vector<std::string> bring_to_front_command(support::Platform platform);

// Starts that command without waiting; every failure is ignored.
void bring_existing_to_front();

}  // namespace orvenmark::instance_lock
