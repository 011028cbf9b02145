// The ComfyUI launcher and a port someone already holds: freed when the holder is the managed engine,
// refused otherwise.
//
// The cases that start real child processes are split over five executables by theme, so ctest runs them
// side by side; the fixtures are in launcher_fixture.h.
#include "launcher_fixture.h"

using namespace launcher_fixture;

class TestComfyuiLauncherPort : public QObject {
    Q_OBJECT
private slots:
    // Who holds the port decides: a leftover of the managed engine is ended, anything else is not.
    void a_held_port_data() {
        QTest::addColumn<bool>("same_folder");
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("foreign program") << false << false << false;
        QTest::newRow("stale managed engine") << true << false << true;
        QTest::newRow("pid recorded by an earlier session") << false << true << true;
    }
    void a_held_port() {
        QFETCH(bool, same_folder);
        QFETCH(bool, recorded);
        QFETCH(bool, replaced);
        FakeEngineFolder engine;
        FakeEngineFolder elsewhere;  // the same server from another folder: not the managed engine
        const int port = testkit::free_tcp_port();
        const std::string p = std::to_string(port);
        OutsideEngine holder((same_folder ? engine : elsewhere).main_py(), port, {"FAKE_COMFY_SILENT=1"});
        Recorder rec;
        auto launcher = make_launcher(engine.path(), port, rec);
        if (recorded) launcher->set_recorded_pid(holder.pid());
        launcher->start();
        if (!replaced) {
            QTRY_COMPARE_WITH_TIMEOUT(rec.count("error"), 1, 15000);
            QCOMPARE(rec.error(), "Port " + p + " is in use by another program (PID " +
                                      std::to_string(holder.pid()) +
                                      ").\nClose that program or choose another port for Orvenmark ComfyUI.");
            run_events_for(300);  // nothing more happens after the refusal
            QCOMPARE(rec.events.size(), size_t(1));
            QVERIFY(holder.alive());
            QVERIFY(!launcher->is_running());
            QVERIFY(!launcher->is_starting());
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("ready"), 1, 20000);
        QVERIFY(rec.said("Port " + p + " in use but ComfyUI not responding — killing stale process..."));
        QVERIFY(rec.said("Port " + p + " in use, killing existing process..."));
        QVERIFY(rec.said("Killed process " + std::to_string(holder.pid()) + " on port " + p));
        QVERIFY(!holder.alive());
        QVERIFY(launcher->pid() != holder.pid());
        QCOMPARE(rec.events, (std::vector<std::string>{"started", "ready"}));
        launcher->stop();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("stopped"), 1, 10000);
    }
};

QTEST_GUILESS_MAIN(TestComfyuiLauncherPort)
#include "test_comfyui_launcher_port.moc"
