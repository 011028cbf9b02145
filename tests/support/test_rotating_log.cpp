// The rotating log: the rollover shift with a small limit, the line format, and which Qt messages
// reach the file.
#include "support/log.h"
#include "support/rotating_log.h"
#include "testkit/temp_home.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <thread>
#include <vector>

using namespace orvenmark;
namespace fs = std::filesystem;

// Stands for a library outside the application, whose debug messages the handler must leave out.
Q_LOGGING_CATEGORY(lcOutsider, "vendor.library")

namespace {

// A missing file yields a marker text, so a check on its content fails with something readable.
std::string read(const fs::path& p) {
    return fs::exists(p) ? testkit::read_file(p) : std::string("<missing>");
}

// Appends to the whole file name: manager.log with 1 becomes manager.log.1.
fs::path numbered(const fs::path& base, int n) {
    return fs::path(base.string() + "." + std::to_string(n));
}

}  // namespace

// Each test logs into its own temporary folder. The Qt message test also changes process-wide
// state, the message handler and the filter rules, and sets both back before it checks the file.
class TestRotatingLog : public QObject {
    Q_OBJECT

private slots:
    void rollover_shifts_backups_and_drops_the_oldest() {
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "manager.log";
        // Every record below is the same length, so the limit decides exactly how many fit.
        const std::string probe =
            support::format_log_record(support::LogLevel::Info, "orvenmark", "record-0") + "\n";
        // Includes the newline. The time stamp has a fixed width and the record numbers stay at
        // one digit, so this size holds for all nine records.
        const std::uint64_t record = probe.size();
        // Two records give exactly 2*record bytes; a limit of 3*record means the third would *reach* it.
        support::RotatingLog log(file, 3 * record, 3);
        // Records 2, 4, 6 and 8 each find two records in the file, and 2 + 1 reaches the limit of
        // 3, so each shifts first. After four shifts .1 holds 6-7, .2 holds 4-5, .3 holds 2-3, and
        // 8 is alone in the main file.
        for (int i = 0; i < 9; ++i)
            log.write(support::LogLevel::Info, "orvenmark", "record-" + std::to_string(i));

        // Two per file: 0-1 .. 6-7 were written; the fifth file's worth (0-1) was dropped.
        QCOMPARE(read(numbered(file, 3)).size(), std::size_t(2 * record));
        QVERIFY(read(numbered(file, 3)).find("record-2") != std::string::npos);
        QVERIFY(read(numbered(file, 3)).find("record-3") != std::string::npos);
        QVERIFY(read(numbered(file, 2)).find("record-4") != std::string::npos);
        QVERIFY(read(numbered(file, 1)).find("record-6") != std::string::npos);
        QVERIFY(read(numbered(file, 1)).find("record-7") != std::string::npos);
        QCOMPARE(read(file),
                 support::format_log_record(support::LogLevel::Info, "orvenmark", "record-8") + "\n");
        QVERIFY(!fs::exists(numbered(file, 4)));
        for (const fs::path& p : {file, numbered(file, 1), numbered(file, 2), numbered(file, 3)})
            QVERIFY(fs::file_size(p) < 3 * record);
    }

    void existing_file_counts_towards_the_limit_and_an_oversized_record_is_kept() {
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "manager.log";
        // 91 bytes are there before the log is opened. A log that counted from zero would append
        // "short", a record of 44 bytes, instead of rolling over.
        testkit::write_file(file, std::string(90, 'x') + "\n");
        {
            support::RotatingLog log(file, 100, 3);
            log.write(support::LogLevel::Info, "orvenmark", "short");  // 91 + record >= 100: rolls over first
        }
        QCOMPARE(read(numbered(file, 1)), std::string(90, 'x') + "\n");
        QVERIFY(read(file).find("short") != std::string::npos);

        // The second half needs a fresh start: no current file and no backup left from the first.
        fs::remove(file);
        fs::remove(numbered(file, 1));
        support::RotatingLog log(file, 50, 3);
        const std::string huge(200, 'h');
        log.write(support::LogLevel::Info, "orvenmark", huge);  // larger than the limit, into an empty file
        QVERIFY(read(file).find(huge) != std::string::npos);
        QVERIFY(!fs::exists(numbered(file, 1)));  // no pointless shift of an empty file
    }

    void records_from_many_threads_never_interleave() {
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "manager.log";
        support::RotatingLog log(file, 4096, 3);
        std::vector<std::thread> writers;
        // Each thread writes its own letter, so a mixed record shows. A record takes 79 bytes and
        // 51 fit below 4096, so the 1600 records force 31 rollovers while the threads compete.
        for (int t = 0; t < 8; ++t) {
            writers.emplace_back([&log, t] {
                for (int i = 0; i < 200; ++i)
                    log.write(support::LogLevel::Info, "orvenmark", std::string(40, char('a' + t)));
            });
        }
        for (auto& w : writers) w.join();
        // \1{39} demands the captured letter 39 more times, 40 in all. Two records run together or
        // a foreign letter inside one breaks the match.
        const QRegularExpression line_shape(QStringLiteral(
            "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[INFO\\] orvenmark: ([a-h])\\1{39}$"));
        // A file that does not exist reads as "<missing>" and fails the pattern, so all four must
        // be there.
        for (const fs::path& p : {file, numbered(file, 1), numbered(file, 2), numbered(file, 3)}) {
            const QStringList lines = QString::fromStdString(read(p)).split('\n', Qt::SkipEmptyParts);
            for (const QString& line : lines) QVERIFY2(line_shape.match(line).hasMatch(), qPrintable(line));
        }
    }

    void qt_messages_reach_the_file_by_category_and_level() {
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "manager.log";
        // Opens debug output for every category on Qt's side, so "outside debug" can only be held
        // back by the installed handler.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        support::install_log_handler(std::make_shared<support::RotatingLog>(file));
        qCDebug(lcOrvenmark) << "app debug";
        qCDebug(lcInstaller) << "child debug";
        qCDebug(lcOutsider) << "outside debug";
        qCInfo(lcOutsider) << "outside info";
        qWarning() << "plain warning";
        // Qt's critical level is written as ERROR; the CRITICAL line expected below comes from
        // log_direct.
        qCCritical(lcGui) << "gui error";
        support::log_direct(support::LogLevel::Critical, "orvenmark", QStringLiteral("critical direct"));
        support::uninstall_log_handler();
        QLoggingCategory::setFilterRules(QString());
        // Sent after the handler is gone, so it must not appear among the expected lines.
        qCInfo(lcOrvenmark) << "after uninstall";

        const QStringList lines = QString::fromStdString(read(file)).split('\n', Qt::SkipEmptyParts);
        QStringList tails;
        for (const QString& line : lines) tails << line.mid(20);  // drop "YYYY-MM-DD HH:MM:SS "
        QCOMPARE(tails, (QStringList{
                            QStringLiteral("[DEBUG] orvenmark: app debug"),
                            QStringLiteral("[DEBUG] orvenmark.installer: child debug"),
                            QStringLiteral("[INFO] vendor.library: outside info"),
                            QStringLiteral("[WARNING] root: plain warning"),
                            QStringLiteral("[ERROR] orvenmark.manager.gui: gui error"),
                            QStringLiteral("[CRITICAL] orvenmark: critical direct"),
                        }));
        // The cut above removed the time stamps, so their form is checked here on the first line.
        // The comparison before it has already shown that there is one.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\["))
                    .match(lines.front())
                    .hasMatch());
    }
};

int main(int argc, char** argv) {
    // The suite's environment silences debug output; these tests are about what passes.
    qunsetenv("QT_LOGGING_RULES");
    // Has to follow the unsetenv: Qt reads that variable as the application starts, and its rules
    // would outrank those from setFilterRules.
    QCoreApplication app(argc, argv);
    TestRotatingLog test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_rotating_log.moc"
