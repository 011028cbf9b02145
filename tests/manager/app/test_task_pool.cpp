// The task pool: its bound, own threads for long work beside it, the timed drain and what it names,
// and a pool destroyed while a task is still blocked.
#include "manager/app/task_pool.h"
#include "manager/app/tasks.h"
#include "support/rotating_log.h"
#include "testkit/gate.h"
#include "testkit/temp_home.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvenmark;
using namespace std::chrono_literals;
using tasks::TaskLength;
using tasks::TaskPool;
using testkit::Gate;

namespace {

// Counts the tasks inside their work and the most seen at once.
struct Concurrency {
    // A task counts here between enter() and leave(); the fields are atomic because pool threads
    // change them while the test thread reads them.
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    void enter() {
        // The new count is kept in a local so each thread compares its own value. If two tasks
        // enter together and the one with 2 stores first, the one with 1 reads 2 and leaves the
        // loop, so the maximum never drops. A failed exchange reloads seen, which is why the loop
        // needs no load of its own.
        const int n = ++now;
        int seen = most.load();
        while (n > seen && !most.compare_exchange_weak(seen, n)) {
        }
    }
    void leave() {
        --now;
        ++finished;
    }
};

bool wait_until(const std::function<bool()>& condition) {
    // Runs the event loop while it polls and gives false after 5000 ms, so a condition that never
    // holds fails the test instead of hanging it.
    return QTest::qWaitFor(condition, 5000);
}

// A short pause after a positive check, in which nothing more may happen.
void nothing_more_happens() {
    QTest::qWait(100);
}

std::vector<std::string> names(std::initializer_list<const char*> list) {
    return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace

class TestTaskPool : public QObject {
    Q_OBJECT

private slots:
    void short_tasks_keep_to_the_bound_and_long_ones_run_beside_them() {
        TaskPool pool(2);
        auto gate = std::make_shared<Gate>();
        auto count = std::make_shared<Concurrency>();
        for (int i = 0; i < 5; ++i) {
            pool.start("short " + std::to_string(i), [gate, count] {
                count->enter();
                // Holding each task here makes the count settle: of five tasks two can enter, and
                // the other three must stay queued until the gate opens.
                gate->wait();
                count->leave();
            });
        }
        QVERIFY(wait_until([&] { return count->now == 2; }));
        nothing_more_happens();
        QCOMPARE(count->now.load(), 2);

        // Both threads are taken; work on a thread of its own still runs.
        std::atomic<bool> long_ran{false};
        pool.start(
            "long", [&long_ran] { long_ran = true; }, TaskLength::Long);
        QVERIFY(wait_until([&] { return long_ran.load(); }));

        gate->open();
        // An empty list means nothing was left running or waiting, so the counters can be read
        // without a further wait.
        QCOMPARE(pool.drain(5s), std::vector<std::string>{});
        QCOMPARE(count->finished.load(), 5);
        // Checked again after the queue has emptied, because the bound must also hold while the
        // three queued tasks take over freed threads.
        QCOMPARE(count->most.load(), 2);
    }

    void drain_names_what_still_runs_or_waits() {
        TaskPool pool(1);
        auto gate = std::make_shared<Gate>();
        std::atomic<int> ran{0};
        pool.start("blocked", [gate, &ran] {
            gate->wait();
            ++ran;
        });
        // The pool's single thread is held at the gate by the first task, so this one can't begin
        // and has to be reported as waiting.
        pool.start("behind", [&ran] { ++ran; });
        pool.start(
            "own thread",
            [gate, &ran] {
                gate->wait();
                ++ran;
            },
            TaskLength::Long);

        QElapsedTimer timer;
        timer.start();
        // Running tasks come first, on the pool's thread and on their own, then queued ones with
        // the suffix "(waiting)".
        QCOMPARE(pool.drain(150ms), names({"blocked", "own thread", "behind (waiting)"}));
        QVERIFY(timer.elapsed() >= 150);
        QVERIFY2(timer.elapsed() < 2000, "the drain kept to its bound");

        // A task that ends within the bound is waited for, not named.
        gate->open();
        QCOMPARE(pool.drain(5s), std::vector<std::string>{});
        // The tasks hold ran by reference, so the pool must be drained before this function
        // returns.
        QCOMPARE(ran.load(), 3);
    }

    void a_throwing_task_is_logged_by_name_and_the_pool_goes_on() {
        testkit::TempHome home;
        support::install_log_handler(std::make_shared<support::RotatingLog>(home.data_dir() / "manager.log"));
        TaskPool pool(1);
        pool.start("faulty probe", [] { throw std::runtime_error("probe broke"); });
        std::atomic<bool> next_ran{false};
        pool.start("next", [&next_ran] { next_ran = true; });
        QCOMPARE(pool.drain(5s), std::vector<std::string>{});
        // The handler is taken out before the log is read and before the temporary home goes away.
        support::uninstall_log_handler();
        QVERIFY(next_ran.load());
        const std::string log = home.read(".orvenmark/manager.log");
        QVERIFY2(log.find("Background task faulty probe failed: probe broke") != std::string::npos,
                 log.c_str());
    }

    void a_pool_destroyed_with_a_blocked_task_abandons_it_within_its_bound() {
        testkit::TempHome home;
        support::install_log_handler(std::make_shared<support::RotatingLog>(home.data_dir() / "manager.log"));
        // The gate and both flags are shared, and the tasks capture copies of the pointers,
        // because the blocked task goes on after the pool is destroyed. References to locals would
        // tie it to this function's lifetime.
        auto gate = std::make_shared<Gate>();
        auto blocked_done = std::make_shared<std::atomic<bool>>(false);
        auto dropped_ran = std::make_shared<std::atomic<bool>>(false);
        QElapsedTimer timer;
        {
            TaskPool pool(1, 150ms);
            pool.start("stuck download", [gate, blocked_done] {
                gate->wait();
                *blocked_done = true;
            });
            pool.start("never begun", [dropped_ran] { *dropped_ran = true; });
            // Started as the last statement of the block, so the time measured is that of the
            // pool's destructor alone.
            timer.start();
        }
        QVERIFY2(timer.elapsed() < 2000, "the destructor kept to its bound");
        const std::string log = home.read(".orvenmark/manager.log");
        QVERIFY2(log.find("Background tasks abandoned: stuck download, never begun (waiting)") !=
                     std::string::npos,
                 log.c_str());

        // The abandoned task ends later on its own, using only what it holds; the dropped one never runs.
        gate->open();
        QVERIFY(wait_until([&] { return blocked_done->load(); }));
        nothing_more_happens();
        QVERIFY(!dropped_ran->load());
        support::uninstall_log_handler();
    }

    void shutdown_drain_logs_the_tasks_by_where_they_started() {
        testkit::TempHome home;
        support::install_log_handler(std::make_shared<support::RotatingLog>(home.data_dir() / "manager.log"));
        TaskPool application_pool;
        // The pool is a local registered by address, so it has to be unregistered before this
        // function returns.
        tasks::set_application_pool(&application_pool);
        auto gate = std::make_shared<Gate>();
        int delivered = 0;
        // clang-format off
        const int line = __LINE__; auto started = tasks::run_in_thread([gate] { gate->wait(); return 1; }, [&delivered](int) { ++delivered; });
        // clang-format on
        QVERIFY(!tasks::drain_tasks(150ms));
        const std::string log = home.read(".orvenmark/manager.log");
        // No name is passed to run_in_thread, so the task is reported by the file and line of the
        // call. The call shares a source line with __LINE__ for that reason, and splitting them
        // would make the expected text wrong.
        const std::string expected =
            "Still running after 150 ms at shut-down: test_task_pool.cpp:" + std::to_string(line);
        QVERIFY2(log.find(expected) != std::string::npos, log.c_str());

        gate->open();
        QVERIFY(tasks::drain_tasks(5s));
        tasks::set_application_pool(nullptr);
        // Draining waits for the work, not for the callback. The result still has to pass through
        // the event loop, which this macro runs; delivered can be a plain int because the callback
        // runs on this thread.
        QTRY_COMPARE(delivered, 1);
        support::uninstall_log_handler();
    }
};

QTEST_GUILESS_MAIN(TestTaskPool)
#include "test_task_pool.moc"
