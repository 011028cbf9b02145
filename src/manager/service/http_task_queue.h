#pragma once
// A worker pool for cpp-httplib servers that bounds both the threads and the connections waiting
// for one, and that never makes its server's stop wait for requests still in progress.
//
// cpp-httplib's own ThreadPool queues without limit and joins its workers on shutdown, so a stop
// would wait out every slow upstream request. Here the workers are detached and each holds
// keep_alive (the object that owns the server), so the server lives until its last request ends.
#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace orvenmark::service {

class BoundedTaskQueue : public httplib::TaskQueue {
public:
    BoundedTaskQueue(std::size_t threads, std::size_t max_waiting, std::shared_ptr<void> keep_alive);
    ~BoundedTaskQueue() override;
    BoundedTaskQueue(const BoundedTaskQueue&) = delete;
    BoundedTaskQueue& operator=(const BoundedTaskQueue&) = delete;

    // Blocks the accepting thread while max_waiting connections already wait: further clients
    // then queue in the kernel's listen backlog instead of in memory.
    void enqueue(std::function<void()> fn) override;
    // Workers finish what is queued (each job owns an accepted socket) and then exit; returns at once.
    void shutdown() override;
    // The same shutdown, callable from any thread for as long as the process lives (after the
    // queue itself is gone it does nothing): it frees an accepting thread blocked in enqueue.
    std::function<void()> shutdown_handle() const;

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable work;
        std::condition_variable space;
        std::deque<std::function<void()>> jobs;
        std::size_t max_waiting = 0;
        bool stopping = false;
    };
    static void run_worker(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
};

}  // namespace orvenmark::service
