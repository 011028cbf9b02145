#pragma once
// A probe of the file system under a time limit. Finders and validators can block for as long as a
// slow or unreachable drive wants, so each runs on a thread of its own that the caller waits for at
// most the limit. A probe that times out is abandoned: its thread runs on and ends by itself, and
// its late answer lands in a slot nobody reads any more. The thread holds only its own copies (the
// operation and a shared result slot), never anything of the caller.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvenmark::installer {

inline constexpr double kDefaultProbeTimeoutSeconds = 1.5;

enum class ProbeKind { Ok, Error, Timeout };

template <typename T>
struct ProbeOutcome {
    ProbeKind kind = ProbeKind::Timeout;
    std::optional<T> value;  // set for Ok
    std::string text;        // the error text, or "{label} timed out after {limit}s"
};

// "{label} timed out after {limit}s", the limit with one decimal.
std::string probe_timeout_text(const std::string& label, double timeout_s);

template <typename T>
ProbeOutcome<T> run_with_timeout(const std::string& label, std::function<T()> func,
                                 double timeout_s = kDefaultProbeTimeoutSeconds) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        ProbeOutcome<T> outcome;
    };
    auto slot = std::make_shared<Slot>();
    // Detached, not on the task pool: a probe stuck in the kernel cannot be stopped, and a pool
    // thread it held would be lost to the other tasks; a thread of its own is left to end by itself.
    std::thread([slot, func = std::move(func)] {
        ProbeOutcome<T> outcome;
        try {
            outcome.value = func();
            outcome.kind = ProbeKind::Ok;
        } catch (const std::exception& e) {
            outcome.kind = ProbeKind::Error;
            outcome.text = e.what();
        } catch (...) {
            outcome.kind = ProbeKind::Error;
            outcome.text = "unknown error";
        }
        std::lock_guard lock(slot->mutex);
        slot->outcome = std::move(outcome);
        slot->done = true;
        slot->cv.notify_all();
    }).detach();
    std::unique_lock lock(slot->mutex);
    const auto limit = std::chrono::duration<double>(timeout_s < 0 ? 0 : timeout_s);
    if (slot->cv.wait_for(lock, limit, [&] { return slot->done; })) return slot->outcome;
    ProbeOutcome<T> timed_out;
    timed_out.kind = ProbeKind::Timeout;
    timed_out.text = probe_timeout_text(label, timeout_s);
    return timed_out;
}

}  // namespace orvenmark::installer
