// The ComfyUI launcher restarting: a start queued behind a stop waits for the old run, a second stop calls
// it off, and a stop while a start is still probing abandons it.
//
// The cases that start real child processes are split over five executables by theme, so ctest runs them
// side by side; the fixtures are in launcher_fixture.h.
#include "launcher_fixture.h"

using namespace launcher_fixture;

class TestComfyuiLauncherRestart : public QObject {
    Q_OBJECT
private slots:
    void a_restart_waits_for_the_old_run() {
        FakeEngineFolder engine;
        Recorder rec;
        auto launcher = make_launcher(engine.path(), testkit::free_tcp_port(), rec);
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("ready"), 1, 40000);
        const long long first = launcher->pid();
        // The queued start waits a second after the stop before it checks the port again.
        QElapsedTimer clock;
        qint64 stopped_at = -1, checking_again_at = -1;
        QObject::connect(launcher.get(), &ComfyUILauncher::stopped, [&] { stopped_at = clock.elapsed(); });
        QObject::connect(launcher.get(), &ComfyUILauncher::output_line, [&](const QString& line) {
            if (stopped_at >= 0 && checking_again_at < 0 && line.startsWith("Checking port"))
                checking_again_at = clock.elapsed();
        });
        clock.start();
        launcher->stop();
        QVERIFY(launcher->start());  // begins once the old run has ended
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("ready"), 2, 20000);
        QVERIFY2(checking_again_at - stopped_at >= 990,
                 qPrintable(QString::number(checking_again_at - stopped_at)));
        QCOMPARE(rec.events, (std::vector<std::string>{"started", "ready", "stopped", "started", "ready"}));
        QVERIFY(launcher->pid() != first);
        QVERIFY(!testkit::process_alive(first));
        launcher->stop();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("stopped"), 2, 10000);
        QCOMPARE(rec.count("error"), 0);
    }

    void a_stop_during_the_pause_calls_off_the_queued_start() {
        FakeEngineFolder engine;
        Recorder rec;
        auto launcher = make_launcher(engine.path(), testkit::free_tcp_port(), rec);
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("ready"), 1, 40000);
        launcher->stop();
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("stopped"), 1, 10000);
        QVERIFY(launcher->is_stopping());  // the queued start is still to come
        launcher->stop();
        QVERIFY(!launcher->is_stopping());
        run_events_for(1500);  // nothing more happens: longer than the one-second pause before a queued start
        QCOMPARE(rec.events, (std::vector<std::string>{"started", "ready", "stopped"}));
        QVERIFY(!launcher->is_running() && !launcher->is_starting());
    }

    void stop_abandons_a_start_still_probing() {
        FakeEngineFolder engine;
        const int port = testkit::free_tcp_port();
        Recorder rec;
        auto launcher = make_launcher(engine.path(), port, rec);
        launcher->start();
        QVERIFY(launcher->is_starting());
        launcher->stop();
        QCOMPARE(rec.events, std::vector<std::string>{"stopped"});
        run_events_for(1200);  // nothing more happens: longer than the probe that was still out
        QCOMPARE(rec.events, std::vector<std::string>{"stopped"});
        // Nothing listens there: a bind test would also fail when another test's outgoing connection
        // happens to hold the same number as its local port.
        QVERIFY(!accepts_connections(port));
        QVERIFY(!launcher->is_running());
    }
};

QTEST_GUILESS_MAIN(TestComfyuiLauncherRestart)
#include "test_comfyui_launcher_restart.moc"
