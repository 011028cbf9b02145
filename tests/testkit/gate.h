#pragma once
// Holds threads until the test opens it: a task that must still be running (or not yet done) while
// the test does something else.
#include <condition_variable>
#include <mutex>

namespace orvenmark::testkit {

class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace orvenmark::testkit
