// The real Manager starts the sidecar it finds in the plugin cache when it starts, and ends it
// when it closes.
#include "support/json_io.h"
#include "testkit/manager_process.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <csignal>
#include <filesystem>

using namespace orvenmark;
namespace fs = std::filesystem;

namespace {
// Runs the Manager as a separate process in a temporary home whose plugin cache holds a Photoshop
// script but no After Effects one. The script reports its pid, session and arguments in
// started.json, which the test waits for before it reads the log, sends the Manager SIGTERM and
// checks that the child and both port files are gone. This limit bounds the waits for start-up and
// for the Manager's exit.
constexpr int kTimeoutMs = 30000;  // the sanitizer build starts slowly

// The record is written under a .part name and then renamed, so started.json is complete as soon
// as it exists and the test can read it without retrying.
const char* kScript =
    "import json, os, sys, time\n"
    "here = os.path.dirname(os.path.abspath(__file__))\n"
    "with open(os.path.join(here, 'started.json.part'), 'w') as f:\n"
    "    json.dump({'pid': os.getpid(), 'sid': os.getsid(0), 'argv': sys.argv}, f)\n"
    "os.replace(os.path.join(here, 'started.json.part'), os.path.join(here, 'started.json'))\n"
    "print('listening', flush=True)\n"
    "while True: time.sleep(0.1)\n";
}  // namespace

class TestSidecarsE2E : public QObject {
    Q_OBJECT
private slots:
    void the_manager_runs_its_sidecars_while_it_runs() {
        testkit::TempHome home;
        const fs::path script = home.write(
            ".orvenmark/plugins/photoshop/photoshop/com.orvenmark.bridge.ps/sidecar/server.py", kScript);
        home.write(".orvenmark/ps_sidecar_port", "49849");
        home.write(".orvenmark/ae_sidecar_port", "49850");  // left over, with no After Effects sidecar
        const fs::path started = script.parent_path() / "started.json";

        auto manager = testkit::start_manager();
        QVERIFY(manager->waitForStarted());
        QVERIFY(QTest::qWaitFor([&] { return fs::exists(started); }, kTimeoutMs));
        const auto info = *support::read_json_file(started, support::JsonTop::Object);
        QCOMPARE(info["argv"], support::Json::array({script.string(), "--port", "49849"}));
        QCOMPARE(info["sid"], info["pid"]);
        const auto child = static_cast<pid_t>(info["pid"].get<long long>());
        // The script prints only after its record is in place, so the log text may arrive later
        // and needs a wait of its own.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return testkit::read_file(home.data_dir() / "ps_sidecar.log").find("listening") !=
                       std::string::npos;
            },
            kTimeoutMs));
        QVERIFY(!fs::exists(home.data_dir() / "ae_sidecar.log"));  // no script, no log

        ::kill(static_cast<pid_t>(manager->processId()), SIGTERM);
        QVERIFY(manager->waitForFinished(kTimeoutMs));
        // QProcess reports death by a signal as a crash, so this shows that the Manager handled
        // SIGTERM and exited by itself.
        QCOMPARE(manager->exitStatus(), QProcess::NormalExit);
        // The sidecar is not this process's own child and cannot be waited for, so its pid is
        // probed until it no longer exists.
        QVERIFY(QTest::qWaitFor([&] { return ::kill(child, 0) != 0; }, 5000));
        QVERIFY(!fs::exists(home.data_dir() / "ps_sidecar_port"));
        QVERIFY(!fs::exists(home.data_dir() / "ae_sidecar_port"));

        // The Manager's standard output tells what it did.
        const QString out = QString::fromUtf8(manager->readAllStandardOutput());
        QVERIFY2(out.contains(QStringLiteral("[Orvenmark] PS sidecar started (pid %1)\n").arg(child)),
                 qPrintable(out));
        QVERIFY(out.contains(QStringLiteral("[Orvenmark] AE sidecar script not found\n")));
    }
};

QTEST_GUILESS_MAIN(TestSidecarsE2E)
#include "test_sidecars_e2e.moc"
