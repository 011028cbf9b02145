// manager_startup.log entries, the exception hooks that write them, and the start-up environment
// (the CA bundle, the Spotlight switch).
#include "manager/app/ca_bundle.h"
#include "manager/app/diagnostics.h"
#include "manager/app/exception_hooks.h"
#include "manager/spotlight/spotlight_switches.h"
#include "support/rotating_log.h"
#include "testkit/temp_home.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace orvenmark;
namespace fs = std::filesystem;

// Each case checks an outward effect: file contents, a returned value, an environment variable or
// how a child process ends. A slot ending in _data fills the table that Qt Test reads before it
// calls the slot of the same name once per row, so the column names there must match the QFETCH
// names.
class TestDiagnostics : public QObject {
    Q_OBJECT

private slots:
    void entries_are_stamped_trimmed_and_appended() {
        testkit::TempHome home;
        const fs::path file = home.data_dir() / "manager_startup.log";
        // Blank text must not even create the file. This has to run before the first real entry,
        // which does create it.
        diagnostics::append_manager_diag(QStringLiteral("   \n\t "));
        QVERIFY(!fs::exists(file));

        diagnostics::append_manager_diag(QStringLiteral("  first entry \n"));
        diagnostics::append_manager_diag(
            QStringLiteral("[unhandled] std::runtime_error: boom\n  at frame one\n"));
        QCOMPARE(diagnostics::manager_diag_log_path(), file);
        const QString text = QString::fromStdString(testkit::read_file(file));
        // The pattern starts at the top of the file and holds both entries in order, which shows
        // that the second call appended. "  first entry \n" becomes a stamp, a space, "first
        // entry" and one line end. Only the ends are trimmed, so the indent before "at frame one"
        // inside the second entry survives.
        const QRegularExpression shape(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ first entry\\n"
                           "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ \\[unhandled\\] std::runtime_error: "
                           "boom\\n  at frame one\\n$"));
        QVERIFY2(shape.match(text).hasMatch(), qPrintable(text));
    }

    void a_failing_write_is_ignored() {
        QTemporaryDir dir;
        const fs::path blocker = fs::path(dir.path().toStdString()) / "file";
        testkit::write_file(blocker, "x");
        // The parent path runs through a regular file, so the folder cannot be created whatever
        // the user's permissions, even for root. The call has to return normally, because an
        // exception leaving it would fail the case.
        diagnostics::append_manager_diag_to(blocker / "sub" / "manager_startup.log", QStringLiteral("lost"));
        QCOMPARE(testkit::read_file(blocker), std::string("x"));
    }

    void exceptions_are_described_with_their_type() {
        QCOMPARE(exception_hooks::describe_exception(std::make_exception_ptr(std::runtime_error("boom"))),
                 QStringLiteral("std::runtime_error: boom"));
        // An int has no what() text, so the description is the type name alone, without a colon.
        QCOMPARE(exception_hooks::describe_exception(std::make_exception_ptr(42)), QStringLiteral("int"));
    }

    // An exception that escapes everything ends the process; the hooks leave their record first.
    void uncaught_exceptions_leave_a_record_data() {
        QTest::addColumn<bool>("application_hook");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("expected");
        // The two hooks write to different places: the first one's record arrives in manager.log
        // through the log handler, the other's in manager_startup.log. The expected texts are
        // substrings, since a time stamp precedes them; the second row starts at the stamp's
        // closing Z and runs on to the trace below the message.
        QTest::newRow("before the application")
            << false << "manager.log"
            << "[CRITICAL] orvenmark: Uncaught exception: std::runtime_error: escaped";
        QTest::newRow("after the application") << true << "manager_startup.log"
                                               << "Z [unhandled] std::runtime_error: escaped\nTrace";
    }
    void uncaught_exceptions_leave_a_record() {
        QFETCH(bool, application_hook);
        QFETCH(QString, file);
        QFETCH(QString, expected);
        testkit::TempHome home;
        fs::create_directories(home.data_dir());
        auto log = std::make_shared<support::RotatingLog>(home.data_dir() / "manager.log");
        // The crash needs a process of its own, as it would otherwise end the test run. The
        // handlers are installed after the fork, so the parent keeps its own.
        pid_t child = ::fork();
        if (child == 0) {
            support::install_log_handler(log);
            if (application_hook)
                exception_hooks::install_global_exception_hook();
            else
                exception_hooks::install_first_exception_hook();
            // An exception leaving a thread's function goes straight to std::terminate, whereas
            // one thrown in this slot would first unwind into the test framework's frames. The
            // exit after it is reached only if the process survived, and the signal check in the
            // parent then fails.
            std::thread([] { throw std::runtime_error("escaped"); }).join();
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // Death by SIGABRT shows that the hook records the exception and still lets the process
        // abort instead of swallowing it. Waiting first also means the child has finished writing
        // before its file is read.
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGABRT);
        const std::string text = home.read(".orvenmark/" + file.toStdString());
        QVERIFY2(text.find(expected.toStdString()) != std::string::npos, text.c_str());
    }

    void ca_bundle_only_when_unset_data() {
        QTest::addColumn<bool>("preset");
        QTest::addColumn<QString>("bundle_at");  // "exe", "packaged", "both", "none"
        // The outcome travels as an int, so rows and comparison both cast the enum.
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("expected");  // the variable afterwards; "<unset>"
        using O = ca_bundle::CaBundleOutcome;
        // A bundle exists beside the executable here, yet the user's value must win.
        QTest::newRow("set by the user") << true << "exe" << int(O::AlreadySet) << "/user/bundle.pem";
        // With a bundle in both places the one beside the executable is chosen, so the order of
        // the candidates matters.
        QTest::newRow("beside the executable") << false << "both" << int(O::PointedAtShipped) << "exe";
        QTest::newRow("in the packaged data")
            << false << "packaged" << int(O::PointedAtShipped) << "packaged";
        QTest::newRow("none shipped") << false << "none" << int(O::NoneShipped) << "<unset>";
    }
    void ca_bundle_only_when_unset() {
        QFETCH(bool, preset);
        QFETCH(QString, bundle_at);
        QFETCH(int, outcome);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const fs::path exe = fs::path(dir.path().toStdString()) / "bin";
        const fs::path packaged = fs::path(dir.path().toStdString()) / "share";
        if (bundle_at == "exe" || bundle_at == "both") testkit::write_file(exe / "cacert.pem", "pem");
        if (bundle_at == "packaged" || bundle_at == "both")
            testkit::write_file(packaged / "cacert.pem", "pem");
        // The rows without a bundle beside the executable still get an empty bin folder, so a
        // candidate can be absent although its folder exists.
        fs::create_directories(exe);
        // Without a preset the variable must be absent, or a value inherited from the shell
        // running the tests would turn the other rows into AlreadySet. It has to be in place
        // before the call below.
        testkit::ScopedEnv env("SSL_CERT_FILE",
                               preset ? std::optional<std::string>("/user/bundle.pem") : std::nullopt);

        auto result =
            ca_bundle::apply_shipped_ca_bundle(ca_bundle::shipped_ca_bundle_candidates(exe, packaged));
        QCOMPARE(int(result), outcome);
        const char* now = std::getenv("SSL_CERT_FILE");
        QString actual = now ? QString::fromUtf8(now) : QStringLiteral("<unset>");
        // The table is built before the temporary folder exists, so "exe" and "packaged" are
        // placeholders that become real paths here. "/user/bundle.pem" and "<unset>" are compared
        // as they stand.
        if (expected == "exe") expected = QString::fromStdString((exe / "cacert.pem").string());
        if (expected == "packaged") expected = QString::fromStdString((packaged / "cacert.pem").string());
        QCOMPARE(actual, expected);
    }

    void spotlight_static_switch_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("on");
        QTest::newRow("1") << "1" << true;
        // Surrounding blanks and letter case are ignored.
        QTest::newRow("upper case with blanks") << "  TRUE " << true;
        QTest::newRow("yes") << "Yes" << true;
        QTest::newRow("on") << "on" << true;
        QTest::newRow("0") << "0" << false;
        QTest::newRow("empty") << "" << false;
        // Only the known words switch it on; a word that merely sounds positive leaves it off.
        QTest::newRow("other word") << "enabled" << false;
    }
    void spotlight_static_switch() {
        QFETCH(QString, text);
        QFETCH(bool, on);
        const std::string bytes = text.toStdString();
        QCOMPARE(spotlight_switches::is_truthy_switch(std::string_view(bytes)), on);
    }
};

QTEST_GUILESS_MAIN(TestDiagnostics)
#include "test_diagnostics.moc"
