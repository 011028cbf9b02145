#include "manager/service/http_task_queue.h"

#include "support/log.h"

#include <exception>
#include <thread>
#include <utility>

namespace orvenmark::service {

BoundedTaskQueue::BoundedTaskQueue(std::size_t threads, std::size_t max_waiting, std::shared_ptr<void> keep_alive)
    : shared_(std::make_shared<Shared>()) {
    shared_->max_waiting = max_waiting == 0 ? 1 : max_waiting;
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) {
        std::thread([shared = shared_, keep_alive] { run_worker(shared); }).detach();
    }
}

BoundedTaskQueue::~BoundedTaskQueue() { shutdown(); }

void BoundedTaskQueue::enqueue(std::function<void()> fn) {
    std::unique_lock lock(shared_->mutex);
    shared_->space.wait(lock, [&] { return shared_->stopping || shared_->jobs.size() < shared_->max_waiting; });
    // Even when stopping the job is queued: it owns an accepted socket that only it closes.
    shared_->jobs.push_back(std::move(fn));
    shared_->work.notify_one();
}

namespace {
template <typename Shared>
void stop_shared(Shared& shared) {
    {
        std::lock_guard lock(shared.mutex);
        shared.stopping = true;
    }
    shared.work.notify_all();
    shared.space.notify_all();
}
}  // namespace

void BoundedTaskQueue::shutdown() { stop_shared(*shared_); }

std::function<void()> BoundedTaskQueue::shutdown_handle() const {
    return [weak = std::weak_ptr<Shared>(shared_)] {
        if (const auto shared = weak.lock()) stop_shared(*shared);
    };
}

void BoundedTaskQueue::run_worker(const std::shared_ptr<Shared>& shared) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(shared->mutex);
            shared->work.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
            if (shared->jobs.empty()) return;  // stopping and drained
            job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
        }
        shared->space.notify_one();
        try {
            job();
        } catch (const std::exception& e) {
            qCWarning(lcService) << "HTTP worker failed:" << e.what();
        } catch (...) {
            qCWarning(lcService) << "HTTP worker failed";
        }
    }
}

}  // namespace orvenmark::service
