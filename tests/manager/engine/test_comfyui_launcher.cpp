#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/engine_port.h"
#include "testkit/fake_engine.h"
#include "testkit/fake_tools.h"
#include "testkit/std_to_string.h"
#include "testkit/temp_home.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using namespace orvenmark;
using orvenmark::comfyui_launcher::ComfyUILauncher;
using orvenmark::testkit::FakeEngineFolder;
using orvenmark::testkit::ScopedEnv;
namespace fs = std::filesystem;

Q_DECLARE_METATYPE(std::string)

namespace {

comfyui_launcher::LauncherTimings fast_timings() {
    comfyui_launcher::LauncherTimings t;
    t.probe_timeout = std::chrono::milliseconds(700);
    t.spawn_grace =
        std::chrono::milliseconds(1500);  // longer than a slow python start, so "exited at once" stays that
    t.marker_probe_delay = std::chrono::milliseconds(50);
    t.health_interval = std::chrono::milliseconds(100);
    t.health_attempts = 300;  // a loaded machine (sanitizers, parallel tests) starts python slowly
    t.stop_grace = std::chrono::milliseconds(3000);
    t.kill_wait = std::chrono::milliseconds(2000);
    t.port_tool_timeout = std::chrono::milliseconds(5000);
    t.after_kill_wait = std::chrono::milliseconds(100);
    t.after_free_wait = std::chrono::milliseconds(50);
    return t;
}

// Everything a launcher reports, in order: its signals as "started", "ready", "stopped", "error: ...";
// output lines separately.
struct Recorder {
    std::vector<std::string> events;
    std::vector<std::string> output;

    void listen_to(ComfyUILauncher& launcher) {
        QObject::connect(&launcher, &ComfyUILauncher::started, [this] { events.push_back("started"); });
        QObject::connect(&launcher, &ComfyUILauncher::ready, [this] { events.push_back("ready"); });
        QObject::connect(&launcher, &ComfyUILauncher::stopped, [this] { events.push_back("stopped"); });
        QObject::connect(&launcher, &ComfyUILauncher::error_reported,
                         [this](const QString& m) { events.push_back("error: " + m.toStdString()); });
        QObject::connect(&launcher, &ComfyUILauncher::output_line,
                         [this](const QString& l) { output.push_back(l.toStdString()); });
    }
    int count(const std::string& event) const {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
            return e == event || (event == "error" && e.rfind("error: ", 0) == 0);
        }));
    }
    bool said(const std::string& needle) const {
        return std::any_of(output.begin(), output.end(),
                           [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    }
    std::string error() const {
        for (const auto& e : events) {
            if (e.rfind("error: ", 0) == 0) return e.substr(7);
        }
        return {};
    }
};

std::unique_ptr<ComfyUILauncher> make_launcher(const fs::path& folder, int port, Recorder& recorder) {
    auto launcher = std::make_unique<ComfyUILauncher>(folder, "127.0.0.1", port,
                                                      std::vector<std::string>{"--enable-cors-header"});
    launcher->set_timings(fast_timings());
    recorder.listen_to(*launcher);
    return launcher;
}

bool accepts_connections(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    const bool connected = socket.waitForConnected(200);
    socket.abort();
    return connected;
}

// The fake engine started by someone else (an earlier session, or the user) on a port.
class OutsideEngine {
public:
    OutsideEngine(const fs::path& script, int port, const QStringList& env = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString& pair : env) environment.insert(pair.section('=', 0, 0), pair.section('=', 1));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QString::fromStdString(FakeEngineFolder::python().string()),
                       {QString::fromStdString(script.string()), "--listen", "127.0.0.1", "--port",
                        QString::number(port)});
        process_.waitForStarted(10000);
        pid_ = process_.processId();
        // Wait by connecting, not by test-binding: a bind probe holds the port for a moment and can
        // make the engine's own bind fail.
        for (int i = 0; i < 400 && !accepts_connections(port); ++i) QTest::qWait(25);
    }
    ~OutsideEngine() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    long long pid() const { return pid_; }
    bool alive() const { return testkit::process_alive(pid_); }

private:
    QProcess process_;
    long long pid_ = 0;
};

// Lets the event loop run for ms, so late events (or their absence) show before the next check.
void run_events_for(int ms) {
    QTest::qWait(ms);
}

}  // namespace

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
        run_events_for(300);
        QCOMPARE(rec.events, (std::vector<std::string>{"started", "ready", "stopped"}));
        launcher->stop();  // nothing to stop: no callback
        run_events_for(100);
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
        run_events_for(300);
        QCOMPARE(rec.events, (std::vector<std::string>{"started", "ready"}));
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
        run_events_for(200);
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
        run_events_for(200);
        QVERIFY(rec.events.empty());
        QVERIFY(outside.alive());
    }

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
            run_events_for(300);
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
        std::optional<testkit::FakeTools> no_python;
        if (!binary) no_python.emplace(testkit::FakeTools::PathMode::only);
        Recorder rec;
        auto launcher = make_launcher(folder, testkit::free_tcp_port(), rec);
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("error"), 1, 10000);
        QVERIFY2(rec.error().rfind(prefix.toStdString(), 0) == 0, rec.error().c_str());
        run_events_for(300);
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
        run_events_for(400);
        QCOMPARE(rec.events.size(), size_t(1));
        QCOMPARE(rec.error(), std::string("ComfyUI exited immediately (code: 3)\n"
                                          "Total VRAM 24576 MB, total RAM 65536 MB\n"
                                          "Traceback (most recent call last):\n"
                                          "RuntimeError: Found no NVIDIA driver on your system."));
        QVERIFY(!launcher->is_running());
        // The grace-period lines belong to the error, not to the log.
        QVERIFY(!rec.said("Traceback"));

        // Idle again: a second start runs and fails the same way.
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("error"), 2, 15000);
    }

    void an_unexpected_exit_is_an_error_then_stopped() {
        FakeEngineFolder engine;
        engine.write_dotenv("FAKE_COMFY_DIE_AFTER=1.5\n");
        Recorder rec;
        auto launcher = make_launcher(engine.path(), testkit::free_tcp_port(), rec);
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("stopped"), 1, 15000);
        QCOMPARE(rec.events,
                 (std::vector<std::string>{"started", "ready", "error: ComfyUI exited unexpectedly (code: 7)",
                                           "stopped"}));
        QVERIFY(!launcher->is_running());
    }

    void a_missing_engine_is_reported() {
        QTemporaryDir dir;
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
        QVERIFY(rec.said("  Directory contents: []"));
    }

    void dotenv_reaches_the_child_and_never_the_log() {
        FakeEngineFolder engine;
        engine.write_dotenv(
            "# tokens for the model hosts\n"
            "HUGGINGFACE_HUB_TOKEN=\"hf_secret=123\"\n"
            "QUOTED='single quoted'\n"
            "MIXED=\"half'\n"
            "not a pair\n"
            "FAKE_COMFY_REPORT_ENV=HF_TOKEN,HUGGINGFACE_HUB_TOKEN,QUOTED,MIXED,PYTHONUNBUFFERED\n");
        ScopedEnv inherited_hf("HF_TOKEN", std::nullopt);
        ScopedEnv inherited_hub("HUGGINGFACE_HUB_TOKEN", std::nullopt);
        Recorder rec;
        auto launcher = make_launcher(engine.path(), testkit::free_tcp_port(), rec);
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("ready"), 1, 40000);
        const auto seen = engine.env_seen();
        QVERIFY(seen);
        QCOMPARE((*seen)["HUGGINGFACE_HUB_TOKEN"].get<std::string>(), std::string("hf_secret=123"));
        QCOMPARE((*seen)["HF_TOKEN"].get<std::string>(), std::string("hf_secret=123"));
        QCOMPARE((*seen)["QUOTED"].get<std::string>(), std::string("single quoted"));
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
        timings.health_attempts = 6;
        timings.health_interval = std::chrono::milliseconds(50);
        launcher->set_timings(timings);
        launcher->start();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("error"), 1, 15000);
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
        run_events_for(1500);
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
        run_events_for(1200);
        QCOMPARE(rec.events, std::vector<std::string>{"stopped"});
        QVERIFY(engine_port::can_bind("127.0.0.1", port));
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

QTEST_GUILESS_MAIN(TestComfyuiLauncher)
#include "test_comfyui_launcher.moc"
