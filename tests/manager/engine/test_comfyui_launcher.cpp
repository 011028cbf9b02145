// The ComfyUI launcher: its pure parts (the .env reader, the token mirror, the command) and starting: a run
// of its own, readiness, adopting a server that already answers.
//
// The cases that start real child processes are split over five executables by theme, so ctest runs them
// side by side; the fixtures are in launcher_fixture.h.
#include "launcher_fixture.h"

using namespace launcher_fixture;

class TestComfyuiLauncher : public QObject {
    Q_OBJECT
private slots:
    // ---- pure parts ----

    void env_file_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");  // "<absent>" when the key must not be there
        const QByteArray file =
            "# comment line\n"
            "  # indented comment = not a pair\n"
            "no equals sign here\n"
            "=value without key\n"
            "DQ=\"a=b=c\"\r\n"
            "SQ='single'\n"
            "MIXED=\"opened'\n"
            "ONEQUOTE=\"\n"
            "  SPACED  =   padded value   \n"
            "TWICE=first\n"
            "TWICE=second\n"
            "export EXPORTED=kept as written\n"
            "EMPTY=\n";
        QTest::newRow("double quotes keep inner =") << file << "DQ"
                                                    << "a=b=c";
        QTest::newRow("single quotes") << file << "SQ"
                                       << "single";
        QTest::newRow("mixed quotes stay") << file << "MIXED"
                                           << "\"opened'";
        QTest::newRow("lone quote becomes empty") << file << "ONEQUOTE"
                                                  << "";
        QTest::newRow("key and value trimmed") << file << "SPACED"
                                               << "padded value";
        QTest::newRow("last value wins") << file << "TWICE"
                                         << "second";
        QTest::newRow("no export handling") << file << "export EXPORTED"
                                            << "kept as written";
        QTest::newRow("empty value") << file << "EMPTY"
                                     << "";
        QTest::newRow("comment skipped") << file << "# indented comment"
                                         << "<absent>";
        QTest::newRow("empty key skipped") << file << ""
                                           << "<absent>";
        QTest::newRow("not utf-8 gives nothing") << QByteArray("GOOD=1\nBAD=\xff\n") << "GOOD"
                                                 << "<absent>";
    }
    void env_file() {
        QFETCH(QByteArray, text);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QTemporaryDir dir;
        const fs::path path = fs::path(dir.path().toStdString()) / ".env";
        testkit::write_file(path, text.toStdString());
        const auto pairs = comfyui_launcher::load_env_file(path);
        const auto it = pairs.find(key.toStdString());
        if (value == "<absent>") {
            QVERIFY(it == pairs.end());
        } else {
            QVERIFY(it != pairs.end());
            QCOMPARE(it->second, value.toStdString());
        }
        QCOMPARE(comfyui_launcher::load_env_file(fs::path(dir.path().toStdString()) / "missing").size(),
                 size_t(0));
    }

    void token_mirror_data() {
        QTest::addColumn<QString>("hf");
        QTest::addColumn<QString>("hub");
        QTest::addColumn<QString>("want_hf");
        QTest::addColumn<QString>("want_hub");
        QTest::newRow("only hub") << ""
                                  << "hub-token"
                                  << "hub-token"
                                  << "hub-token";
        QTest::newRow("only hf, trimmed") << " hf-token "
                                          << "<unset>"
                                          << " hf-token "
                                          << "hf-token";
        QTest::newRow("both kept") << "a"
                                   << "b"
                                   << "a"
                                   << "b";
        QTest::newRow("blank counts as empty") << "   "
                                               << "x"
                                               << "x"
                                               << "x";
        QTest::newRow("neither") << "<unset>"
                                 << "<unset>"
                                 << "<unset>"
                                 << "<unset>";
    }
    void token_mirror() {
        QFETCH(QString, hf);
        QFETCH(QString, hub);
        QFETCH(QString, want_hf);
        QFETCH(QString, want_hub);
        std::map<std::string, std::string> base{{"PATH", "/bin"}, {"PYTHONUNBUFFERED", "0"}};
        if (hf != "<unset>") base["HF_TOKEN"] = hf.toStdString();
        if (hub != "<unset>") base["HUGGINGFACE_HUB_TOKEN"] = hub.toStdString();
        const auto env = comfyui_launcher::child_environment(base, {});
        const auto get = [&](const char* k) {
            return env.count(k) ? QString::fromStdString(env.at(k)) : "<unset>";
        };
        QCOMPARE(get("HF_TOKEN"), want_hf);
        QCOMPARE(get("HUGGINGFACE_HUB_TOKEN"), want_hub);
        QCOMPARE(get("PYTHONUNBUFFERED"), QString("1"));
        QCOMPARE(get("PATH"), QString("/bin"));
    }

    void dotenv_replaces_the_inherited_value() {
        const auto env = comfyui_launcher::child_environment({{"HF_TOKEN", "inherited"}, {"KEEP", "1"}},
                                                             {{"HF_TOKEN", "from-file"}});
        QCOMPARE(env.at("HF_TOKEN"), std::string("from-file"));
        QCOMPARE(env.at("HUGGINGFACE_HUB_TOKEN"), std::string("from-file"));
        QCOMPARE(env.at("KEEP"), std::string("1"));
    }

    void engine_command() {
        FakeEngineFolder with_venv;
        const auto cmd = comfyui_launcher::find_comfyui_cmd(with_venv.path(), support::Platform::Linux);
        const std::string python = (with_venv.path() / ".venv" / "bin" / "python").string();
        QCOMPARE(cmd.argv, (std::vector<std::string>{python, with_venv.main_py().string()}));
        QCOMPARE(cmd.report, std::vector<std::string>{"Found main.py, using Python: " + python});

        FakeEngineFolder without_venv(false);
        const auto fallback =
            comfyui_launcher::find_comfyui_cmd(without_venv.path(), support::Platform::Linux);
        QCOMPARE(fallback.argv.size(), size_t(2));
        QVERIFY(fs::path(fallback.argv[0]).filename().string().rfind("python", 0) == 0);

        QTemporaryDir binary_dir;
        const fs::path binary_folder = binary_dir.path().toStdString();
        testkit::write_file(binary_folder / "comfyui", "#!/bin/sh\n");
        const auto binary = comfyui_launcher::find_comfyui_cmd(binary_folder, support::Platform::Linux);
        QCOMPARE(binary.argv, std::vector<std::string>{(binary_folder / "comfyui").string()});
        QCOMPARE(binary.report,
                 std::vector<std::string>{"Found comfyui binary: " + (binary_folder / "comfyui").string()});
    }

    void no_engine_in_the_folder_data() {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("listing");
        QTest::newRow("missing folder") << QStringList{"<none>"} << "[]";
        QTest::newRow("main.py is a folder")
            << QStringList{"main.py/", "b.txt", "a.txt"} << "['a.txt', 'b.txt', 'main.py']";
        QStringList many;
        QString names;
        for (int i = 0; i < 25; ++i) {
            many << QString("f%1").arg(i, 2, 10, QChar('0'));
            if (i < 20) names += QString(i ? ", 'f%1'" : "'f%1'").arg(i, 2, 10, QChar('0'));
        }
        QTest::newRow("first twenty") << many << "[" + names + "]";
    }
    void no_engine_in_the_folder() {
        QFETCH(QStringList, entries);
        QFETCH(QString, listing);
        QTemporaryDir dir;
        const fs::path folder = fs::path(dir.path().toStdString()) / "engine";
        if (entries != QStringList{"<none>"}) {
            fs::create_directories(folder);
            for (const QString& e : entries) {
                if (e.endsWith('/')) {
                    fs::create_directories(folder / e.toStdString());
                } else {
                    testkit::write_file(folder / e.toStdString(), "x");
                }
            }
        }
        const auto cmd = comfyui_launcher::find_comfyui_cmd(folder, support::Platform::Linux);
        QVERIFY(cmd.argv.empty());
        const std::vector<std::string> expected{"ComfyUI path: " + folder.string(), "  main.py exists: False",
                                                "  comfyui binary exists: False",
                                                "  Directory contents: " + listing.toStdString()};
        QCOMPARE(cmd.report, expected);
    }

    // ---- against the fake engine ----

    // ---- against the fake engine ----

    void start_ready_output_and_stop() {
        FakeEngineFolder engine;
        engine.write_dotenv("FAKE_COMFY_REPORT_ENV=PYTHONUNBUFFERED\n");
        const int port = testkit::free_tcp_port();
        Recorder rec;
        auto launcher = make_launcher(engine.path(), port, rec);
        QSignalSpy ready_spy(launcher.get(), &ComfyUILauncher::ready);

        QVERIFY(launcher->start());
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("ready"), 1, 40000);
        QCOMPARE(rec.events, (std::vector<std::string>{"started", "ready"}));
        QCOMPARE(ready_spy.count(), 1);
        QVERIFY(launcher->is_running());
        QVERIFY(!launcher->is_adopted());
        const long long pid = launcher->pid();
        QVERIFY(pid > 0);
        QVERIFY(rec.said("Checking port " + std::to_string(port) + "..."));
        QVERIFY(rec.said("Found main.py, using Python: "));
        QVERIFY(
            rec.said("main.py --listen 127.0.0.1 --port " + std::to_string(port) + " --enable-cors-header"));
        QVERIFY(rec.said("Process started (PID " + std::to_string(pid) + "), waiting for output..."));
        // The engine's own lines, trailing blanks removed and blank lines passed on.
        QVERIFY(std::find(rec.output.begin(), rec.output.end(), "Total VRAM 24576 MB, total RAM 65536 MB") !=
                rec.output.end());
        QVERIFY(std::find(rec.output.begin(), rec.output.end(), "") != rec.output.end());
        QCOMPARE(engine.env_seen().value()["PYTHONUNBUFFERED"].get<std::string>(), std::string("1"));

        // A second start while it runs only says so.
        QVERIFY(launcher->start());
        QVERIFY(rec.said("ComfyUI already running (PID " + std::to_string(pid) + ")"));

        launcher->stop();
        launcher->stop();  // the same run: nothing more
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("stopped"), 1, 10000);
        QVERIFY(!launcher->is_running());
        QCOMPARE(launcher->pid(), 0LL);
        QTRY_VERIFY(!testkit::process_alive(pid));
        run_events_for(300);  // nothing more happens: no second stop
        QCOMPARE(rec.events, (std::vector<std::string>{"started", "ready", "stopped"}));
        launcher->stop();     // nothing to stop: no callback
        run_events_for(100);  // nothing more happens
        QCOMPARE(rec.count("stopped"), 1);
    }

    void ready_through_the_health_poll() {
        FakeEngineFolder engine;
        engine.write_dotenv("FAKE_COMFY_NO_MARKER=1\n");
        Recorder rec;
        auto launcher = make_launcher(engine.path(), testkit::free_tcp_port(), rec);
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("ready"), 1, 40000);
        QVERIFY(rec.said("ComfyUI is ready (detected via health poll)."));
        run_events_for(400);  // the poll ends once readiness is reported
        QCOMPARE(rec.count("ready"), 1);
        launcher->stop();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("stopped"), 1, 10000);
    }

    void adopts_a_server_that_already_answers() {
        FakeEngineFolder engine;
        const int port = testkit::free_tcp_port();
        OutsideEngine outside(engine.main_py(), port);
        Recorder rec;
        auto launcher = make_launcher(engine.path(), port, rec);
        QVERIFY(launcher->start());
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("ready"), 1, 40000);
        QCOMPARE(rec.events, std::vector<std::string>{"ready"});
        QVERIFY(rec.said("ComfyUI is already running on port " + std::to_string(port) + " — adopting it."));
        QVERIFY(launcher->is_adopted());
        QVERIFY(launcher->is_running());
        QCOMPARE(launcher->pid(), 0LL);

        QVERIFY(launcher->start());
        QVERIFY(rec.said("ComfyUI already running (PID 0)"));

        launcher->force_kill();  // an adopted server is not ours to kill at exit
        QVERIFY(launcher->is_adopted());
        QVERIFY(outside.alive());

        // Stop ends it: its command line runs this folder's main.py.
        launcher->stop();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("stopped"), 1, 10000);
        QVERIFY(rec.said("Stopping adopted ComfyUI instance..."));
        QVERIFY(
            rec.said("Killed process " + std::to_string(outside.pid()) + " on port " + std::to_string(port)));
        QTRY_VERIFY(!outside.alive());
        QVERIFY(!launcher->is_adopted());
        run_events_for(200);  // nothing more happens after the stop
        QCOMPARE(rec.events, (std::vector<std::string>{"ready", "stopped"}));
    }

    void release_forgets_an_adopted_server_without_touching_it() {
        FakeEngineFolder engine;
        const int port = testkit::free_tcp_port();
        OutsideEngine outside(engine.main_py(), port);
        Recorder rec;
        auto launcher = make_launcher(engine.path(), port, rec);
        QVERIFY(!launcher->release_adopted_server());
        launcher->adopt_running_server();
        QVERIFY(launcher->is_running());
        QVERIFY(launcher->release_adopted_server());
        QVERIFY(!launcher->is_running());
        launcher->stop();
        run_events_for(200);  // nothing more happens: no signal for a released server
        QVERIFY(rec.events.empty());
        QVERIFY(outside.alive());
    }
};

QTEST_GUILESS_MAIN(TestComfyuiLauncher)
#include "test_comfyui_launcher.moc"
