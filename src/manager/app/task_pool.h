#pragma once
// The threads that background work runs on. One bounded pool serves the short tasks (network
// calls, probes, disk walks, the keyring); work that runs for minutes (the engine install) gets a
// thread of its own from the same pool, so it never holds a slot a short task waits for. Every
// thread belongs to the pool and is joined when it ends: the application drains its pool at
// shut-down with a time bound and names in the log what was still running then.
//
// The application owns its pool (the QApplication subclass holds it and installs it); a process
// that installs none (tests, tools) gets a process-wide pool that is never destroyed.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvenmark::tasks {

// How long shut-down waits for the tasks still running: long enough for a probe or a small
// download to end cleanly, short enough that quitting never feels stuck.
inline constexpr std::chrono::milliseconds kShutdownDrain{3000};
// The last wait when the application's pool is destroyed: shut-down has waited for what ran then,
// so what still runs gets only a short last chance before it is abandoned.
inline constexpr std::chrono::milliseconds kFinalDrain{1000};

// The bound of the short tasks. The pages start only a few tasks at a time, but some of them
// (a plugin's single install, a workflow's setup run, a plugin download) run for a minute or more
// and may be started side by side; this leaves room for those and for the quick checks behind them.
// Tasks past the bound wait for a free thread.
inline constexpr int kTaskThreads = 24;

enum class TaskLength {
    Short,  // runs on one of the pool's bounded threads
    Long,   // gets a thread of its own (joined like the others), outside the bound
};

class TaskPool {
public:
    // final_drain bounds the destructor's wait for tasks still running; the rest is abandoned.
    explicit TaskPool(int max_threads = kTaskThreads, std::chrono::milliseconds final_drain = kShutdownDrain);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Runs work later on a pool thread. The name (short, for the log) says what it is. An exception
    // that leaves work is logged under that name. Callable from any thread.
    void start(std::string name, std::function<void()> work, TaskLength length = TaskLength::Short);

    // Waits up to timeout until no task runs or waits. Answers what still did then, running tasks
    // first, each a name ("... (waiting)" for one not yet begun); empty when the pool drained.
    std::vector<std::string> drain(std::chrono::milliseconds timeout);

    int max_threads() const;

private:
    struct State;
    static void work_loop(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
    std::chrono::milliseconds final_drain_;
};

// The pool start_task uses while it is installed; nullptr puts the process-wide pool back. The
// caller keeps ownership and uninstalls before destroying it.
void set_application_pool(TaskPool* pool);

// Starts work on the installed pool (or the process-wide one).
void start_task(std::string name, std::function<void()> work, TaskLength length = TaskLength::Short);

// Drains the installed pool with the bound and, when something still ran, writes one warning that
// names it. Answers whether everything ended.
bool drain_tasks(std::chrono::milliseconds timeout = kShutdownDrain);

// Where a task was started, taken at the caller as a default argument. Not std::source_location:
// clang before 15 cannot build libstdc++'s, and the fuzz build uses clang 14.
struct TaskSite {
    const char* file = "";
    unsigned line = 0;
    static constexpr TaskSite current(const char* file = __builtin_FILE(),
                                      unsigned line = __builtin_LINE()) noexcept {
        return TaskSite{file, line};
    }
};

// A task's name from the place that started it: "gui/updates/update_tab.cpp:437".
std::string task_name_at(const TaskSite& where);

}  // namespace orvenmark::tasks
