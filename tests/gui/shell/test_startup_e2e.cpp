// The real orvenmark-manager, started offscreen with a temporary HOME: the single-instance lock,
// the restart hand-off, an unusable lock file, and what the start writes to manager.log.
#include "testkit/manager_process.h"
#include "testkit/temp_home.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <filesystem>
#include <memory>

#include <sys/wait.h>
#include <unistd.h>

using namespace orvenmark;
namespace fs = std::filesystem;

namespace {

constexpr int START_TIMEOUT_MS = 30000;  // generous: the sanitizer build starts slowly

using testkit::start_manager;

QString lock_content(const testkit::TempHome& home) {
    const fs::path file = home.data_dir() / "manager.lock";
    // No regular file gives an empty text and not an error, because the polling in lock_holds()
    // may start before the program has created the file.
    if (!fs::is_regular_file(file)) return {};
    return QString::fromStdString(testkit::read_file(file));
}

// Waits until the file holds the process id and nothing else, not even a line break. The process
// must still be running when this is called, as QProcess gives 0 for the id of one that has ended.
bool lock_holds(const testkit::TempHome& home, const QProcess& process) {
    const QString expected = QString::number(process.processId());
    return QTest::qWaitFor([&] { return lock_content(home) == expected; }, START_TIMEOUT_MS);
}

}  // namespace

// Each test declares its TempHome first, so the folder is there before a manager starts and is
// destroyed after the QProcess objects that use it.
class TestStartupE2E : public QObject {
    Q_OBJECT

private slots:
    void one_instance_at_a_time_and_a_killed_one_lets_go() {
        testkit::TempHome home;
        auto first = start_manager();
        QVERIFY(first->waitForStarted());
        // waitForStarted() only says that the process exists. Waiting for the lock as well makes
        // sure that the second start finds it taken.
        QVERIFY2(lock_holds(home, *first), qPrintable(lock_content(home)));

        auto second = start_manager();
        QVERIFY(second->waitForFinished(START_TIMEOUT_MS));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        // Being turned away is not a failure: the second start ends with code 0 and gives the
        // reason on standard output.
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(QString::fromUtf8(second->readAllStandardOutput()),
                 QStringLiteral("Orvenmark Manager is already running.\n"));
        // The refused start must leave the owner's id in the file and the owner running.
        QCOMPARE(lock_content(home), QString::number(first->processId()));
        QCOMPARE(first->state(), QProcess::Running);

        // kill() leaves the program no chance to tidy up, so the third start has to take over
        // whatever the first one left behind.
        first->kill();
        QVERIFY(first->waitForFinished());
        auto third = start_manager();
        QVERIFY(third->waitForStarted());
        QVERIFY2(lock_holds(home, *third), qPrintable(lock_content(home)));
        QCOMPARE(third->state(), QProcess::Running);

        // Every start logs, in the log's line format; the bridge folder is the build's own copy.
        const QString log = QString::fromStdString(home.read(".orvenmark/manager.log"));
        // The multiline option lets ^ and $ match at each line; without it they would match only
        // at the ends of the whole log.
        const QRegularExpression starting(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                         "\\[INFO\\] orvenmark: Orvenmark Manager starting$"),
                                          QRegularExpression::MultilineOption);
        // All three starts write to the log of the same home, the refused second one included.
        QCOMPARE(log.count(starting), 3);
        const QString bin = QFileInfo(QStringLiteral(OM_MANAGER_BINARY)).canonicalPath();
        QVERIFY2(log.contains(QStringLiteral("[INFO] orvenmark.manager.gui: Bridge folder: ") + bin),
                 qPrintable(log));
        QVERIFY(fs::exists(fs::path(bin.toStdString()) / "workflows" / "manifest.json"));
        third->terminate();
        QVERIFY(third->waitForFinished());
    }

    // Leftovers of writes that a kill cut short: an ended writer's go at the next start, a live one's stay.
    void a_start_removes_stale_temporary_files() {
        testkit::TempHome home;
        // The child ends at once and waitpid() reaps it, so its id no longer belongs to a process.
        // _exit() skips the exit handlers that the child inherited from the test.
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        QVERIFY(child > 0);
        QCOMPARE(::waitpid(child, nullptr, 0), child);
        // The name carries the document and the id of its writer: for state.json and id 4711 it is
        // .state.json.4711-0-0123456789abcdef.tmp.
        const auto temp_name = [](const char* document, long long pid) {
            return "." + std::string(document) + "." + std::to_string(pid) + "-0-0123456789abcdef.tmp";
        };
        const fs::path config_dir = home.home() / ".config" / "orvenmark-comfyui-bridge";
        const std::vector<fs::path> stale = {home.data_dir() / temp_name("state.json", child),
                                             config_dir / temp_name("config.json", child)};
        // The test's own id is that of a writer which is alive for the whole test.
        const fs::path live = home.data_dir() / temp_name("state.json", ::getpid());
        for (const auto& file : stale) testkit::write_file(file, "{\"comfyui_api_key\": \"k\"}");
        testkit::write_file(live, "{}");

        auto manager = start_manager();
        QVERIFY(manager->waitForStarted());
        QVERIFY(lock_holds(home, *manager));
        // The lock may be taken before the old files are gone, so their removal is polled. The
        // live writer's file is looked at only after that.
        QTRY_VERIFY_WITH_TIMEOUT(!fs::exists(stale[0]) && !fs::exists(stale[1]), START_TIMEOUT_MS);
        QVERIFY(fs::exists(live));
        manager->terminate();
        QVERIFY(manager->waitForFinished());
    }

    void a_restarted_manager_waits_for_the_old_one() {
        testkit::TempHome home;
        auto old_manager = start_manager();
        QVERIFY(old_manager->waitForStarted());
        QVERIFY(lock_holds(home, *old_manager));

        // The variable names the process to wait for. Without it this start would be turned away
        // like the second one in the first test.
        auto successor = start_manager(
            {{QStringLiteral("ORVENMARK_RESTART_WAIT_PID"), QString::number(old_manager->processId())}});
        QVERIFY(successor->waitForStarted());
        // Gives the successor time to meet the held lock; right after the start it would count as
        // running in either case.
        QTest::qWait(1000);
        QCOMPARE(successor->state(), QProcess::Running);  // waiting, not refused
        QCOMPARE(lock_content(home), QString::number(old_manager->processId()));

        old_manager->terminate();
        QVERIFY(old_manager->waitForFinished());
        QVERIFY2(lock_holds(home, *successor),
                 qPrintable(lock_content(home) + "\n" +
                            QString::fromStdString(home.read(".orvenmark/manager.log")) +
                            successor->readAllStandardOutput() + successor->readAllStandardError()));
        QCOMPARE(successor->state(), QProcess::Running);
        QVERIFY(!successor->readAllStandardOutput().contains("already running"));
        successor->terminate();
        QVERIFY(successor->waitForFinished());
    }

    void an_unusable_lock_file_is_an_error_not_another_instance() {
        testkit::TempHome home;
        // A folder in place of the lock file cannot be opened for writing, not even by root, so
        // the test does not depend on permissions.
        fs::create_directories(home.data_dir() / "manager.lock");
        auto manager = start_manager();
        QVERIFY(manager->waitForFinished(START_TIMEOUT_MS));
        // Unlike a second instance, which ends with 0 and a line on standard output, this ends
        // with 1 and writes only to standard error.
        QCOMPARE(manager->exitCode(), 1);
        QVERIFY(manager->readAllStandardOutput().isEmpty());
        const QString error = QString::fromUtf8(manager->readAllStandardError());
        QVERIFY2(error.contains(QStringLiteral("Orvenmark Manager cannot start: cannot open ") +
                                QString::fromStdString((home.data_dir() / "manager.lock").string())),
                 qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestStartupE2E)
#include "test_startup_e2e.moc"
