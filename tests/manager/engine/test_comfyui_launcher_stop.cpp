// The ComfyUI launcher, stopping: the escalation to SIGKILL, the silent kill at exit, a foreign server left
// running, and a launcher destroyed mid-run.
//
// The cases that start real child processes are split over five executables by theme, so ctest runs them
// side by side; the fixtures are in launcher_fixture.h.
#include "launcher_fixture.h"

using namespace launcher_fixture;

class TestComfyuiLauncherStop : public QObject {
    Q_OBJECT
private slots:
    void stop_escalates_to_sigkill() {
        FakeEngineFolder engine;
        engine.write_dotenv("FAKE_COMFY_IGNORE_TERM=1\n");
        Recorder rec;
        auto launcher = make_launcher(engine.path(), testkit::free_tcp_port(), rec);
        auto timings = fast_timings();
        timings.stop_grace = std::chrono::milliseconds(400);
        launcher->set_timings(timings);
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("ready"), 1, 40000);
        const long long pid = launcher->pid();
        QElapsedTimer clock;
        clock.start();
        launcher->stop();
        QVERIFY(launcher->is_stopping());
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("stopped"), 1, 10000);
        QVERIFY(clock.elapsed() >= 350);
        QVERIFY(!testkit::process_alive(pid));
        QCOMPARE(rec.count("error"), 0);
    }

    void force_kill_is_silent() {
        FakeEngineFolder engine;
        Recorder rec;
        auto launcher = make_launcher(engine.path(), testkit::free_tcp_port(), rec);
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("ready"), 1, 40000);
        const long long pid = launcher->pid();
        launcher->force_kill();
        QVERIFY(!launcher->is_running());
        QTRY_VERIFY(!testkit::process_alive(pid));
        run_events_for(300);  // nothing more happens: a kill at exit reports nothing
        QCOMPARE(rec.events, (std::vector<std::string>{"started", "ready"}));
    }

    void stopping_an_adopted_foreign_server_leaves_it_running() {
        FakeEngineFolder engine;
        FakeEngineFolder elsewhere;
        const int port = testkit::free_tcp_port();
        OutsideEngine users_own(elsewhere.main_py(), port);
        Recorder rec;
        auto launcher = make_launcher(engine.path(), port, rec);
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("ready"), 1, 40000);
        launcher->stop();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("error"), 1, 10000);
        run_events_for(300);  // nothing more happens: no stop is reported for a server still running
        QCOMPARE(rec.events,
                 (std::vector<std::string>{"ready", "error: The ComfyUI on port " + std::to_string(port) +
                                                        " was not started by Orvenmark (PID " +
                                                        std::to_string(users_own.pid()) +
                                                        "), so it was left running."}));
        QVERIFY(users_own.alive());
        QVERIFY(launcher->is_adopted());
        QVERIFY(launcher->is_running());
        QVERIFY(!launcher->is_stopping());
    }

    void destroying_the_launcher_mid_run_is_safe() {
        FakeEngineFolder engine;
        {
            Recorder rec;
            auto launcher = make_launcher(engine.path(), testkit::free_tcp_port(), rec);
            launcher->start();  // its probe is still out on a worker
        }
        Recorder rec;
        long long pid = 0;
        {
            auto launcher = make_launcher(engine.path(), testkit::free_tcp_port(), rec);
            launcher->start();
            QTRY_COMPARE_WITH_TIMEOUT(rec.count("started"), 1, 15000);
            pid = launcher->pid();
        }
        QTRY_VERIFY(!testkit::process_alive(pid));
        run_events_for(1000);  // late worker answers find no launcher
    }
};

QTEST_GUILESS_MAIN(TestComfyuiLauncherStop)
#include "test_comfyui_launcher_stop.moc"
