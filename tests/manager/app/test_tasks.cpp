// Background tasks: delivery on the UI thread, the owner rules, tasks that outlive their owner,
// callbacks that throw, and the UI callback bridge.
#include "manager/app/tasks.h"
#include "support/rotating_log.h"
#include "testkit/gate.h"
#include "testkit/temp_home.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace orvenmark;
using tasks::WorkerSignalsPtr;
using testkit::Gate;

namespace {

// A configurable owner for the delivery tests: the flags choose whether it accepts, refuses or
// throws when asked, and whether it offers a list for the signals of its running tasks.
class Owner : public QObject, public tasks::AsyncCallbackOwner {
public:
    bool accept = true;
    bool check_throws = false;
    bool offer_list = true;
    std::vector<WorkerSignalsPtr> list;

    bool accept_async_callback() override {
        if (check_throws) throw std::runtime_error("check failed");
        return accept;
    }
    // A null return stands for an owner that keeps no list, which the tests use to show that
    // destruction is noticed without one.
    std::vector<WorkerSignalsPtr>* active_signals() override { return offer_list ? &list : nullptr; }
};

// Gives up the caller's share of a task's signals and waits (running the event loop) until the set
// is deleted: its done has been delivered, the clean-up ran, and the task's thread let go.
bool wait_done(WorkerSignalsPtr task_signals) {
    // The weak pointer is taken before the share is released, since afterwards nothing here could
    // name the object. Callers must move their pointer in: a copy left behind would keep the set
    // alive and the wait would fail after 10 seconds.
    QPointer<tasks::WorkerSignals> watched(task_signals.get());
    task_signals.reset();
    return QTest::qWaitFor([&] { return watched.isNull(); }, 10000);
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

class TestTasks : public QObject {
    Q_OBJECT

private slots:
    void result_arrives_on_the_ui_thread_before_the_clean_up() {
        Owner owner;
        QThread* ui = QThread::currentThread();
        // Atomic because the task's thread writes it; the variables below are plain because the
        // callback that writes them runs on the test's own thread.
        std::atomic<QThread*> task_thread{nullptr};
        QThread* delivered_on = nullptr;
        int value = 0;
        std::size_t listed_during_callback = 0;
        auto task_signals = tasks::run_in_thread(
            [&task_thread] {
                task_thread = QThread::currentThread();
                return 42;
            },
            [&](int v) {
                value = v;
                delivered_on = QThread::currentThread();
                // Read inside the callback to fix the order: the signals are still listed while
                // the result is delivered, and the list is empty only after clean-up.
                listed_during_callback = owner.list.size();
            },
            {}, &owner);
        // The task is listed as soon as run_in_thread returns, before the event loop has had a
        // chance to run.
        QCOMPARE(owner.list.size(), std::size_t(1));
        QVERIFY(wait_done(std::move(task_signals)));
        QCOMPARE(value, 42);
        QCOMPARE(delivered_on, ui);
        QVERIFY(task_thread.load() != ui);
        QCOMPARE(listed_during_callback, std::size_t(1));
        QVERIFY(owner.list.empty());
    }

    void error_text_and_void_results() {
        QString error;
        bool result_called = false;
        // The explicit int return type is needed because a lambda that only throws would be
        // deduced as void and would not match the callback's int parameter.
        auto failing =
            tasks::run_in_thread([]() -> int { throw std::runtime_error("boom"); },
                                 [&](int) { result_called = true; }, [&](const QString& e) { error = e; });
        QVERIFY(wait_done(std::move(failing)));
        QCOMPARE(error, QStringLiteral("boom"));
        QVERIFY(!result_called);

        int void_results = 0;
        // Work that returns nothing pairs with a callback that takes no argument.
        auto nothing = tasks::run_in_thread([] {}, [&] { ++void_results; });
        QVERIFY(wait_done(std::move(nothing)));
        QCOMPARE(void_results, 1);

        // Results of any copyable type travel, not only Qt's own.
        std::vector<std::string> lines;
        auto listing = tasks::run_in_thread(
            [] {
                return std::vector<std::string>{"a", "b"};
            },
            [&](std::vector<std::string> v) { lines = std::move(v); });
        QVERIFY(wait_done(std::move(listing)));
        QCOMPARE(lines, (std::vector<std::string>{"a", "b"}));
    }

    void owner_decides_delivery_data() {
        QTest::addColumn<QString>("owner_kind");
        QTest::addColumn<bool>("task_fails");
        QTest::addColumn<bool>("delivered");
        // Seven owner kinds, each with a task that succeeds and one that fails, give 14 rows; a
        // failing task must follow the same owner rules as a successful one.
        for (bool fails : {false, true}) {
            const char* suffix = fails ? " (error)" : " (result)";
            QTest::newRow(qPrintable(QString("no owner") + suffix)) << "none" << fails << true;
            QTest::newRow(qPrintable(QString("accepting owner") + suffix)) << "accepting" << fails << true;
            // A plain QObject has no acceptance check to ask, so being alive is enough for
            // delivery.
            QTest::newRow(qPrintable(QString("plain QObject owner") + suffix)) << "plain" << fails << true;
            QTest::newRow(qPrintable(QString("refusing owner") + suffix)) << "refusing" << fails << false;
            // An exception from the check counts as a refusal, so neither callback runs.
            QTest::newRow(qPrintable(QString("owner whose check throws") + suffix))
                << "throwing" << fails << false;
            QTest::newRow(qPrintable(QString("owner destroyed mid-task") + suffix))
                << "destroyed" << fails << false;
            QTest::newRow(qPrintable(QString("owner without list destroyed mid-task") + suffix))
                << "destroyed-no-list" << fails << false;
        }
    }
    void owner_decides_delivery() {
        QFETCH(QString, owner_kind);
        QFETCH(bool, task_fails);
        QFETCH(bool, delivered);

        std::unique_ptr<QObject> owner;
        if (owner_kind == "plain") {
            owner = std::make_unique<QObject>();
        } else if (owner_kind != "none") {
            auto typed = std::make_unique<Owner>();
            // The flags are set through the typed pointer before it is moved into the QObject
            // pointer, which no longer exposes them.
            typed->accept = owner_kind != "refusing";
            typed->check_throws = owner_kind == "throwing";
            typed->offer_list = owner_kind != "destroyed-no-list";
            owner = std::move(typed);
        }
        // The gate fixes the order of events: the task can't finish before the owner has been
        // destroyed below.
        auto gate = std::make_shared<Gate>();
        int calls = 0;
        auto task_signals = tasks::run_in_thread(
            [gate, task_fails]() -> QString {
                gate->wait();
                if (task_fails) throw std::runtime_error("boom");
                return QStringLiteral("value");
            },
            [&calls](const QString&) { ++calls; }, [&calls](const QString&) { ++calls; }, owner.get());
        // The prefix matches both "destroyed" and "destroyed-no-list". For the other kinds the
        // owner lives until the end of the test.
        if (owner_kind.startsWith("destroyed")) owner.reset();
        gate->open();
        // This must succeed in the rows without delivery too, since clean-up may not depend on a
        // callback having run.
        QVERIFY(wait_done(std::move(task_signals)));
        // Both callbacks raise the same counter, so 1 means exactly one of them ran, once, and 0
        // means neither did.
        QCOMPARE(calls, delivered ? 1 : 0);
    }

    void many_tasks_some_orphaned() {
        constexpr int count = 40;
        std::vector<std::unique_ptr<Owner>> owners;
        std::vector<WorkerSignalsPtr> started;
        std::vector<int> delivered(count, 0);
        auto gate = std::make_shared<Gate>();
        for (int i = 0; i < count; ++i) {
            owners.push_back(std::make_unique<Owner>());
            started.push_back(tasks::run_in_thread(
                [gate, i] {
                    gate->wait();
                    return i;
                },
                [&delivered](int v) { ++delivered[v]; }, {}, owners.back().get()));
        }
        // Removes the owners at odd indexes, 20 of 40, while every task is still held at the gate,
        // so none of them can have delivered yet.
        for (int i = 1; i < count; i += 2) owners[i].reset();
        gate->open();
        for (auto& s : started) QVERIFY(wait_done(std::move(s)));
        for (int i = 0; i < count; ++i) QCOMPARE(delivered[i], i % 2 == 0 ? 1 : 0);
        // Steps over the odd indexes because those pointers are now null.
        for (int i = 0; i < count; i += 2) QVERIFY(owners[i]->list.empty());
    }

    void a_throwing_callback_is_recorded_and_later_tasks_still_deliver_data() {
        QTest::addColumn<bool>("in_error_callback");
        QTest::newRow("on_result") << false;
        QTest::newRow("on_error") << true;
    }
    void a_throwing_callback_is_recorded_and_later_tasks_still_deliver() {
        QFETCH(bool, in_error_callback);
        testkit::TempHome home;
        support::install_log_handler(std::make_shared<support::RotatingLog>(home.data_dir() / "manager.log"));
        const char* which = in_error_callback ? "on_error" : "on_result";
        // Both callbacks throw the same text, so the row only decides which of them is reached;
        // the log entries must then name the right one.
        auto throwing = tasks::run_in_thread(
            [in_error_callback]() -> int {
                if (in_error_callback) throw std::runtime_error("task failed");
                return 1;
            },
            [](int) { throw std::logic_error("callback broke"); },
            [](const QString&) { throw std::logic_error("callback broke"); });
        QVERIFY(wait_done(std::move(throwing)));

        int later = 0;
        // Runs after the exception to show that it did not stop the event loop or the delivery of
        // later results.
        auto next = tasks::run_in_thread([] { return 7; }, [&later](int v) { later = v; });
        QVERIFY(wait_done(std::move(next)));
        support::uninstall_log_handler();
        QCOMPARE(later, 7);

        // The failure is recorded in two places: a start-up diagnostics file, read here, and the
        // regular log, read below.
        const std::string diag = home.read(".orvenmark/manager_startup.log");
        QCOMPARE(
            count_of(diag, std::string("[thread-callback:") + which + "] std::logic_error: callback broke"),
            1);
        // One line break in the whole file means one entry: the callback's exception is written
        // once and the later, successful task adds nothing.
        QCOMPARE(count_of(diag, "\n"), 1);
        const std::string log = home.read(".orvenmark/manager.log");
        QVERIFY2(
            log.find(std::string("[ERROR] orvenmark.manager.gui: Unhandled exception in run_in_thread ") +
                     which + " callback") != std::string::npos,
            log.c_str());
    }

    void bridge_runs_calls_on_the_ui_thread_until_it_is_destroyed() {
        auto parent = std::make_unique<QObject>();
        // Created with new because the parent owns it and deletes it; the handle is a separate
        // value that the worker threads copy and that outlives the bridge.
        auto* bridge = new tasks::UICallbackBridge(parent.get());
        const tasks::UICallbackBridge::Handle handle = bridge->handle();
        QThread* ran_on = nullptr;
        // Joining before the check makes it conclusive: invoke() has returned, yet the callable
        // can't have run, because this thread has not gone back to its event loop.
        std::thread([handle, &ran_on] {
            handle.invoke([&ran_on] { ran_on = QThread::currentThread(); });
        }).join();
        QVERIFY(ran_on == nullptr);  // never inline on the worker
        QTRY_COMPARE(ran_on, QThread::currentThread());

        // A call queued before the card is destroyed, and calls made after, never run.
        bool ran_late = false;
        std::thread([handle, &ran_late] { handle.invoke([&ran_late] { ran_late = true; }); }).join();
        // Destroys the bridge while the first call is still queued, as no event loop has run since
        // it was posted. The thread after it then uses a handle whose bridge is gone.
        parent.reset();
        std::thread([handle, &ran_late] { handle.invoke([&ran_late] { ran_late = true; }); }).join();
        // Runs the event loop, so a late call that had survived would get its chance to run and be
        // caught.
        QTest::qWait(50);
        QVERIFY(!ran_late);

        // A callable that throws is dropped; the bridge goes on.
        tasks::UICallbackBridge survivor;
        int after = 0;
        // Posted from the UI thread itself this time, ahead of the counting call, so the exception
        // is met first.
        survivor.handle().invoke([] { throw std::runtime_error("ignored"); });
        survivor.handle().invoke([&after] { ++after; });
        QTRY_COMPARE(after, 1);
    }

    void object_liveness() {
        QPointer<QObject> none;
        // A null guard and a literal nullptr both count as not alive.
        QVERIFY(!tasks::qt_object_alive(none));
        QVERIFY(!tasks::qt_object_alive(nullptr));
        auto* object = new QObject;
        QPointer<QObject> guarded(object);
        QVERIFY(tasks::qt_object_alive(guarded));
        delete object;
        QVERIFY(!tasks::qt_object_alive(guarded));
        // Values that are not QObjects have no lifetime to track, so they always count as alive.
        QVERIFY(tasks::qt_object_alive(42));
        QVERIFY(tasks::qt_object_alive(std::string("plain value")));
    }
};

QTEST_GUILESS_MAIN(TestTasks)
#include "test_tasks.moc"
