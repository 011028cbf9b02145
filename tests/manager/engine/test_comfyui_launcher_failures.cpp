// The ComfyUI launcher's failures: no program to start, an engine that exits or dies, one that never gets
// ready, and the .env the engine is given.
//
// The cases that start real child processes are split over five executables by theme, so ctest runs them
// side by side; the fixtures are in launcher_fixture.h.
#include "launcher_fixture.h"

using namespace launcher_fixture;

// Starts a real launcher on a temporary folder, lets the Qt event loop run until the Recorder has
// counted the expected event, then compares the recorded events and error text. Each case builds
// its own folder, free port, Recorder and launcher, so the cases share no state and can run in any
// order. Where a fake engine runs, the .env in its folder carries the FAKE_COMFY_ settings that
// tell it how to misbehave, so that file has to be written before start(). The Recorder is
// declared before the launcher and is therefore destroyed after it.
class TestComfyuiLauncherFailures : public QObject {
    Q_OBJECT
private slots:
    // Both rows fail before a process exists, but at different steps: finding the interpreter for
    // main.py, and starting a comfyui file that was found.
    void spawn_failures_data() {
        QTest::addColumn<bool>("binary");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("no interpreter anywhere") << false << "Python/binary not found: ";
        QTest::newRow("program not executable") << true << "Failed to start: ";
    }
    void spawn_failures() {
        QFETCH(bool, binary);
        QFETCH(QString, prefix);
        QTemporaryDir dir;
        const fs::path folder = fs::canonical(dir.path().toStdString());
        testkit::write_file(folder / (binary ? "comfyui" : "main.py"), "print('never runs')\n");
        // The optional keeps the fake tools in place until the function returns, and leaves them
        // out of the row that needs no interpreter.
        std::optional<testkit::FakeTools> no_python;
        if (!binary) no_python.emplace(testkit::FakeTools::PathMode::only);
        Recorder rec;
        auto launcher = make_launcher(folder, testkit::free_tcp_port(), rec);
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("error"), 1, 10000);
        // rfind with position 0 matches only at the start of the text, so this is a prefix test;
        // the rest of the message differs from machine to machine.
        QVERIFY2(rec.error().rfind(prefix.toStdString(), 0) == 0, rec.error().c_str());
        run_events_for(300);  // nothing more happens after the error
        // One event in total also proves that no "started" came before the error.
        QCOMPARE(rec.events.size(), size_t(1));
        QVERIFY(!launcher->is_running());
    }

    void an_engine_that_exits_at_once_is_one_error() {
        FakeEngineFolder engine;
        engine.write_dotenv("FAKE_COMFY_EXIT=3\n");
        Recorder rec;
        auto launcher = make_launcher(engine.path(), testkit::free_tcp_port(), rec);
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("error"), 1, 15000);
        run_events_for(400);  // nothing more happens: one error, no started or stopped
        QCOMPARE(rec.events.size(), size_t(1));
        // The 3 is the value from the .env. The lines the engine printed before it died are
        // appended to the message, so the user sees the cause.
        QCOMPARE(rec.error(), std::string("ComfyUI exited immediately (code: 3)\n"
                                          "Total VRAM 24576 MB, total RAM 65536 MB\n"
                                          "Traceback (most recent call last):\n"
                                          "RuntimeError: Found no NVIDIA driver on your system."));
        QVERIFY(!launcher->is_running());
        // The grace-period lines belong to the error, not to the log.
        QVERIFY(!rec.said("Traceback"));

        // Idle again: a second start runs and fails the same way.
        launcher->start();
        // The Recorder's count adds up over both runs, so 2 means one new error.
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("error"), 2, 15000);
    }

    void an_unexpected_exit_is_an_error_then_stopped() {
        FakeEngineFolder engine;
        // The engine has to live long enough to be seen as ready, because the expected list has
        // "ready" before the error.
        engine.write_dotenv("FAKE_COMFY_DIE_AFTER=1.5\n");
        Recorder rec;
        auto launcher = make_launcher(engine.path(), testkit::free_tcp_port(), rec);
        launcher->start();
        // Waits for "stopped" because it comes last; waiting for the error could compare the list
        // one event too early.
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("stopped"), 1, 15000);
        QCOMPARE(rec.events,
                 (std::vector<std::string>{"started", "ready", "error: ComfyUI exited unexpectedly (code: 7)",
                                           "stopped"}));
        QVERIFY(!launcher->is_running());
    }

    void a_missing_engine_is_reported() {
        QTemporaryDir dir;
        // The folder is never created, so fs::canonical, which throws on a missing path, cannot be
        // used here.
        const fs::path folder = fs::path(dir.path().toStdString()) / "nothing_here";
        Recorder rec;
        auto launcher = make_launcher(folder, testkit::free_tcp_port(), rec);
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("error"), 1, 10000);
        QCOMPARE(
            rec.error(),
            "Cannot find ComfyUI at: " + folder.string() +
                "\nExpected either main.py or a comfyui binary.\nCheck the ComfyUI path in the Setup tab.");
        QVERIFY(rec.said("  main.py exists: False"));
        // A folder that does not exist is listed as empty instead of raising a second error.
        QVERIFY(rec.said("  Directory contents: []"));
    }

    void dotenv_reaches_the_child_and_never_the_log() {
        FakeEngineFolder engine;
        // Four of these six lines count as pairs: the comment and "not a pair" are skipped. The
        // token has a second "=" to show that only the first one splits name from value.
        engine.write_dotenv(
            "# tokens for the model hosts\n"
            "HUGGINGFACE_HUB_TOKEN=\"hf_secret=123\"\n"
            "QUOTED='single quoted'\n"
            "MIXED=\"half'\n"
            "not a pair\n"
            "FAKE_COMFY_REPORT_ENV=HF_TOKEN,HUGGINGFACE_HUB_TOKEN,QUOTED,MIXED,PYTHONUNBUFFERED\n");
        // Both names are unset for the length of the case; a token inherited from the developer's
        // shell could otherwise hide what the .env supplies.
        ScopedEnv inherited_hf("HF_TOKEN", std::nullopt);
        ScopedEnv inherited_hub("HUGGINGFACE_HUB_TOKEN", std::nullopt);
        Recorder rec;
        auto launcher = make_launcher(engine.path(), testkit::free_tcp_port(), rec);
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("ready"), 1, 40000);
        const auto seen = engine.env_seen();
        QVERIFY(seen);
        QCOMPARE((*seen)["HUGGINGFACE_HUB_TOKEN"].get<std::string>(), std::string("hf_secret=123"));
        // HF_TOKEN is not in the .env: the child gets it filled from HUGGINGFACE_HUB_TOKEN.
        QCOMPARE((*seen)["HF_TOKEN"].get<std::string>(), std::string("hf_secret=123"));
        QCOMPARE((*seen)["QUOTED"].get<std::string>(), std::string("single quoted"));
        // Quotes are removed only as a matching pair, so a value that opens with a double and ends
        // with a single quote keeps both.
        QCOMPARE((*seen)["MIXED"].get<std::string>(), std::string("\"half'"));
        QVERIFY(rec.said("Loaded 4 env var(s) from " + (engine.path() / ".env").string()));
        for (const auto& line : rec.output)
            QVERIFY2(line.find("hf_secret") == std::string::npos, line.c_str());
        launcher->stop();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("stopped"), 1, 10000);
    }

    void an_engine_that_never_gets_ready_is_given_up() {
        FakeEngineFolder engine;
        engine.write_dotenv("FAKE_COMFY_STATUS=500\n");
        Recorder rec;
        auto launcher = make_launcher(engine.path(), testkit::free_tcp_port(), rec);
        auto timings = fast_timings();
        // Six checks 50 ms apart use up the waiting time in well under a second of pauses. The
        // timings have to be set before start().
        timings.health_attempts = 6;
        timings.health_interval = std::chrono::milliseconds(50);
        launcher->set_timings(timings);
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("error"), 1, 15000);
        // With "started" and "stopped" in the first two places, the third event is the error:
        // giving up reports the stop first, the reverse of an unexpected exit.
        QCOMPARE(rec.events.size(), size_t(3));
        QCOMPARE(rec.events[0], std::string("started"));
        QCOMPARE(rec.events[1], std::string("stopped"));
        QVERIFY(rec.error().rfind("ComfyUI did not become ready within ", 0) == 0);
        QVERIFY(rec.error().find("\nIt may be stuck during startup (e.g. GPU initialization).\n"
                                 "Try restarting your machine if this persists.") != std::string::npos);
        QVERIFY(rec.said("Still waiting for ComfyUI to start ("));
        QVERIFY(rec.said("s — killing process."));
        QVERIFY(!launcher->is_running());
    }
};

QTEST_GUILESS_MAIN(TestComfyuiLauncherFailures)
#include "test_comfyui_launcher_failures.moc"
