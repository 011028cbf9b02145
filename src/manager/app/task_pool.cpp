/*
 * Runs background work on threads: short tasks queue for a bounded set of workers, while each long
 * one gets a thread of its own outside that bound. Everything mutable in State is guarded by its
 * mutex, and each thread holds State through a shared_ptr, so a thread abandoned at shut-down can
 * outlive the pool. The free functions send work to the installed application pool, or to a
 * process-wide one when none is set. Tasks are never interrupted: shutting down waits for a
 * bounded time, then drops what is queued and lets go of what still runs.
 */
#include "manager/app/task_pool.h"

#include "manager/app/exception_hooks.h"
#include "support/log.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace orvenmark::tasks {

struct TaskPool::State {
    struct Job {
        std::uint64_t id = 0;
        std::string name;
        std::function<void()> work;
    };

    // At least one worker is allowed, since with zero or fewer a queued job would never run.
    explicit State(int max) : max_threads(std::max(max, 1)) {}

    const int max_threads;
    std::mutex mutex;
    std::condition_variable work_queued;  // a job waits, or the pool stops
    std::condition_variable task_ended;
    std::deque<Job> queue;
    std::map<std::uint64_t, std::string> running;  // by id, so in start order
    std::list<std::thread> threads;
    std::set<std::thread::id> busy;   // threads inside a task
    std::set<std::thread::id> ended;  // own-thread tasks that have returned, still to be joined
    std::uint64_t next_id = 1;
    int workers = 0;
    // Workers free for a job, counted from their creation and lowered only when a job is taken, so
    // a woken worker still counts as idle until it has the mutex.
    int idle = 0;
    bool stopping = false;

    // Joins the own-thread tasks that have ended. Called with the mutex held; their threads no
    // longer need it, so the joins return at once.
    void reap_ended() {
        for (auto it = threads.begin(); it != threads.end();) {
            if (ended.erase(it->get_id()) != 0) {
                it->join();
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }
};

namespace {

// Nothing thrown by the task may leave here, because an exception escaping a thread's function
// ends the process.
void run_named(const std::string& name, std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        qCWarning(lcOrvenmark).noquote()
            << QStringLiteral("Background task %1 failed: %2")
                   .arg(QString::fromStdString(name), exception_hooks::current_exception_message());
    }
    // The task's captures end here, on its own thread.
    work = nullptr;
}

}  // namespace

TaskPool::TaskPool(int max_threads, std::chrono::milliseconds final_drain)
    : state_(std::make_shared<State>(max_threads)), final_drain_(final_drain) {}

int TaskPool::max_threads() const {
    return state_->max_threads;
}

void TaskPool::start(std::string name, std::function<void()> work, TaskLength length) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    // A pool being destroyed takes no more work: its threads are being joined or let go.
    if (s.stopping) return;
    s.reap_ended();
    const std::uint64_t id = s.next_id++;
    if (length == TaskLength::Long) {
        // Entered before the thread exists, so a drain sees the task from the start; the catch
        // takes it back if no thread can be made.
        s.running.emplace(id, name);
        try {
            s.threads.emplace_back([state = state_, id, name, work = std::move(work)]() mutable {
                run_named(name, work);
                std::lock_guard inner(state->mutex);
                state->busy.erase(std::this_thread::get_id());
                state->running.erase(id);
                // A thread cannot join itself, so it leaves its id for the next start, drain or
                // destructor to join.
                state->ended.insert(std::this_thread::get_id());
                state->task_ended.notify_all();
            });
        } catch (...) {
            s.running.erase(id);
            throw;
        }
        // The new thread cannot erase its id before this insert, because it needs the mutex we
        // still hold.
        s.busy.insert(s.threads.back().get_id());
        return;
    }
    s.queue.push_back({id, std::move(name), std::move(work)});
    // Compares waiting jobs with idle workers. With a limit of 2, a first job makes a worker (1 >
    // 0); a second one queued before that worker wakes makes another (2 > 1); a third waits, as
    // the limit is reached.
    if (static_cast<int>(s.queue.size()) > s.idle && s.workers < s.max_threads) {
        try {
            s.threads.emplace_back([state = state_] { work_loop(state); });
            ++s.workers;
            ++s.idle;
        } catch (...) {
            // Without any thread the job would wait forever; with one it only waits longer.
            if (s.workers == 0) {
                s.queue.pop_back();
                throw;
            }
        }
    }
    s.work_queued.notify_one();
}

void TaskPool::work_loop(const std::shared_ptr<State>& state) {
    State& s = *state;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.work_queued.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
        // Stopping wins over a filled queue; the destructor drops the jobs left there.
        if (s.stopping) return;
        State::Job job = std::move(s.queue.front());
        s.queue.pop_front();
        --s.idle;
        s.running.emplace(job.id, job.name);
        s.busy.insert(std::this_thread::get_id());
        // The task runs unlocked, so other jobs can go on and the task itself may call start.
        lock.unlock();
        run_named(job.name, job.work);
        lock.lock();
        s.busy.erase(std::this_thread::get_id());
        s.running.erase(job.id);
        ++s.idle;
        s.task_ended.notify_all();
    }
}

std::vector<std::string> TaskPool::drain(std::chrono::milliseconds timeout) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // Waits for queued jobs as well as running ones. A task draining its own pool would sit out
    // the whole timeout, since its own entry stays in running.
    s.task_ended.wait_for(lock, timeout, [&] { return s.running.empty() && s.queue.empty(); });
    s.reap_ended();
    std::vector<std::string> left;
    for (const auto& [id, name] : s.running) left.push_back(name);
    for (const State::Job& job : s.queue) left.push_back(job.name + " (waiting)");
    return left;
}

TaskPool::~TaskPool() {
    // Draining comes before stopping is set, so queued jobs still get their chance within the
    // bound.
    const std::vector<std::string> left = drain(final_drain_);
    std::deque<State::Job> dropped;
    std::list<std::thread> threads;
    std::set<std::thread::id> busy;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        // Swapped out so that the dropped jobs' captures are destroyed at the end of this
        // destructor, without the mutex held.
        dropped.swap(state_->queue);
        threads.swap(state_->threads);
        // Copied under the same lock as stopping: a worker not in this set can take no further
        // job, so joining it is short.
        busy = state_->busy;
    }
    state_->work_queued.notify_all();
    if (!left.empty()) {
        QStringList names;
        for (const std::string& name : left) names << QString::fromStdString(name);
        qCWarning(lcOrvenmark).noquote() << "Background tasks abandoned:" << names.join(QStringLiteral(", "));
    }
    for (std::thread& thread : threads) {
        if (busy.count(thread.get_id()) != 0) {
            // Still inside a task past the bound: it holds the pool's state, not the pool, and ends
            // by itself. Waiting longer would keep the process from exiting.
            thread.detach();
        } else {
            // Idle workers wake, see stopping and return; ended own-thread tasks have nothing left
            // to do.
            thread.join();
        }
    }
}

namespace {

std::shared_mutex& installed_mutex() {
    static std::shared_mutex mutex;
    return mutex;
}

TaskPool*& installed() {
    static TaskPool* pool = nullptr;
    return pool;
}

// Never destroyed: without an application pool nobody drains it, and tasks may still be running
// while the process exits.
TaskPool& process_pool() {
    static auto* pool = new TaskPool();
    return *pool;
}

// Call with installed_mutex held, and keep it held while using the result, so that the pool cannot
// be replaced meanwhile.
TaskPool& current_pool() {
    TaskPool* pool = installed();
    return pool ? *pool : process_pool();
}

}  // namespace

void set_application_pool(TaskPool* pool) {
    // Waits for calls in progress on the old pool, so once this returns, start_task and
    // drain_tasks no longer use it and its owner may destroy it. A running drain_tasks can hold
    // this up for its whole timeout.
    std::unique_lock lock(installed_mutex());
    installed() = pool;
}

void start_task(std::string name, std::function<void()> work, TaskLength length) {
    // Shared, so threads can start tasks side by side, even while another one drains.
    std::shared_lock lock(installed_mutex());
    current_pool().start(std::move(name), std::move(work), length);
}

bool drain_tasks(std::chrono::milliseconds timeout) {
    std::vector<std::string> left;
    {
        std::shared_lock lock(installed_mutex());
        left = current_pool().drain(timeout);
    }
    if (left.empty()) return true;
    QStringList names;
    for (const std::string& name : left) names << QString::fromStdString(name);
    qCWarning(lcOrvenmark).noquote() << QStringLiteral("Still running after %1 ms at shut-down: %2")
                                            .arg(QString::number(timeout.count()),
                                                 names.join(QStringLiteral(", ")));
    return false;
}

std::string task_name_at(const TaskSite& where) {
    std::string_view file = where.file;
    const std::size_t src = file.rfind("/src/");
    if (src != std::string_view::npos) {
        file.remove_prefix(src + 5);
    } else if (const std::size_t slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
        file.remove_prefix(slash + 1);
    }
    return std::string(file) + ":" + std::to_string(where.line);
}

}  // namespace orvenmark::tasks
