// Starting the Manager's successor: detached, without arguments, told which process to wait for.
#include "manager/app/instance_lock.h"
#include "manager/app/restart.h"
#include "testkit/temp_home.h"

#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <stdexcept>

#include <unistd.h>

using namespace orvenmark;
namespace fs = std::filesystem;

// A small shell script plays the Manager and reports what it was started with, so the launch is
// checked from the successor's side.
class TestRestart : public QObject {
    Q_OBJECT

private slots:
    void the_successor_is_told_our_pid_and_gets_no_arguments() {
        QTemporaryDir dir;
        const fs::path root(dir.path().toStdString());
        const fs::path report = root / "report";
        const fs::path program = root / "fake-manager";
        // The script writes its argument count and the variable to a .tmp file and then renames
        // it. A rename within one folder is atomic, so once the report exists it is complete.
        testkit::write_file(program, "#!/bin/sh\nprintf '%s %s' \"$#\" \"$ORVENMARK_RESTART_WAIT_PID\" > '" +
                                         report.string() + ".tmp'\nmv '" + report.string() + ".tmp' '" +
                                         report.string() + "'\n");
        // The script can only be started with its execute bit set.
        fs::permissions(program, fs::perms::owner_all);

        restart::start_successor(QString::fromStdString(program.string()));
        // The successor runs detached, so its report is the only sign that it ran.
        QVERIFY(QTest::qWaitFor([&] { return fs::exists(report); }, 10000));
        // For pid 4242 the report would read "0 4242": no arguments, then the pid to wait for.
        QCOMPARE(testkit::read_file(report), "0 " + std::to_string(::getpid()));
        // Our own environment is left alone: only the successor carries the variable.
        QVERIFY(qgetenv(instance_lock::RESTART_WAIT_PID_ENV).isNull());
    }

    void a_successor_that_cannot_start_is_an_error_for_the_caller() {
        QTemporaryDir dir;
        const QString missing = dir.filePath(QStringLiteral("no-such-manager"));
        try {
            restart::start_successor(missing);
            QFAIL("no error for a program that does not exist");
        } catch (const std::runtime_error& e) {
            // The message has to name the program, so the caller can show which one failed.
            QVERIFY2(QString::fromUtf8(e.what()).contains(missing), e.what());
        }
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, restart::start_successor(QString()));
    }
};

QTEST_GUILESS_MAIN(TestRestart)
#include "test_restart.moc"
