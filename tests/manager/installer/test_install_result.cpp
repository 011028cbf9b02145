/*
 * Checks how an install result is put into one line of text and how paths and file contents are
 * reported as a status word. The first part is table driven: a row of flags decides which optional
 * parts are handed over and which line must come out. The second part builds a small tree in a
 * temporary home and asks about each kind of entry. The three status words "ok", "missing" and
 * "n/a" are plain strings throughout.
 */
#include "manager/installer/install_result.h"
#include "testkit/std_to_string.h"
#include "testkit/temp_home.h"

#include <QtTest>

using namespace orvenmark;
using installer::PathKind;
namespace fs = std::filesystem;

class TestInstallResult : public QObject {
    Q_OBJECT
private slots:
    void format_data() {
        QTest::addColumn<bool>("with_target");
        QTest::addColumn<bool>("with_extras");
        QTest::addColumn<bool>("with_checks");
        QTest::addColumn<QString>("expected");
        // Fixes the order of the parts: summary, target, extras in the order given, then the
        // checks joined with "; " under one "verify=".
        QTest::newRow("all parts") << true << true << true
                                   << QStringLiteral(
                                          "Done | target=/t | mode=copied | from=/x | verify=a=ok; b=n/a");
        QTest::newRow("summary only") << false << false << false << QStringLiteral("Done");
        QTest::newRow("no target") << false << false << true << QStringLiteral("Done | verify=a=ok; b=n/a");
        QTest::newRow("extras without checks")
            << true << true << false << QStringLiteral("Done | target=/t | mode=copied | from=/x");
    }
    void format() {
        QFETCH(bool, with_target);
        QFETCH(bool, with_extras);
        QFETCH(bool, with_checks);
        QFETCH(QString, expected);
        // Blank and missing extras are left out; the others are written trimmed.
        const std::vector<installer::ExtraItem> extras = {
            {"mode", " copied "}, {"blank", "  "}, {"missing", std::nullopt}, {"from", "/x"}};
        const std::vector<installer::CheckItem> checks = {{"a", "ok"}, {"b", "n/a"}};
        // The checks are passed before the extras, although the extras come first in the text.
        QCOMPARE(installer::format_install_result(
                     "Done", with_target ? std::optional<std::string>("/t") : std::nullopt,
                     with_checks ? checks : std::vector<installer::CheckItem>{},
                     with_extras ? extras : std::vector<installer::ExtraItem>{}),
                 expected.toStdString());
    }

    void statuses() {
        testkit::TempHome home;
        const fs::path dir = home.home() / "d";
        const fs::path file = home.home() / "f.py";
        fs::create_directories(dir);
        // The bytes 0xFF 0xFE are not valid UTF-8, so the search for the header line has to cope
        // with a file that does not decode as text.
        testkit::write_file(file, "# --- Orvenmark ---\n\xff\xfe binary tail");
        fs::create_symlink(file, home.home() / "link");
        QCOMPARE(installer::path_status(dir, PathKind::Dir), std::string("ok"));
        // An entry of the wrong kind counts as missing, just like one that does not exist.
        QCOMPARE(installer::path_status(dir, PathKind::File), std::string("missing"));
        QCOMPARE(installer::path_status(file, PathKind::File), std::string("ok"));
        // The link is followed to its target, a regular file.
        QCOMPARE(installer::path_status(home.home() / "link", PathKind::File), std::string("ok"));
        QCOMPARE(installer::path_status(home.home() / "gone"), std::string("missing"));
        // A path below a regular file fails with "not a directory" instead of "not found"; it must
        // still come back as a status and not as an exception.
        QCOMPARE(installer::path_status(file / "below_a_file"), std::string("missing"));
        QCOMPARE(installer::text_contains(file, "# --- Orvenmark ---"), std::string("ok"));
        QCOMPARE(installer::text_contains(file, "absent"), std::string("missing"));
        QCOMPARE(installer::text_contains(dir, "x"), std::string("missing"));
        QCOMPARE(installer::text_contains(home.home() / "gone", "x"), std::string("missing"));
    }
};

QTEST_GUILESS_MAIN(TestInstallResult)
#include "test_install_result.moc"
