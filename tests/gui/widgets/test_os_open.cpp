// Opening and revealing paths with the system: which program each platform runs, how a path is
// resolved, and a real start of a fake xdg-open that records the arguments it received.
#include "gui/widgets/os_open.h"
#include "testkit/fake_tools.h"
#include "testkit/temp_home.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace orvenmark;
using gui::OsLaunch;
using support::Platform;

Q_DECLARE_METATYPE(support::Platform)
Q_DECLARE_METATYPE(gui::OsLaunch)

namespace {

// A hostile but legal file name: it looks like options and shell syntax.
const QString HOSTILE = QStringLiteral("-rf $(touch pwned); echo 'x' & y.json");

QString make_file(const QString& dir, const QString& name) {
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qFatal("cannot create %s", qPrintable(path));
    }
    return path;
}

}  // namespace

class TestOsOpen : public QObject {
    Q_OBJECT

private slots:
    void each_platform_runs_its_own_program_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<bool>("reveal");
        QTest::addColumn<QString>("path");
        QTest::addColumn<OsLaunch>("launch");
        const QString mac = QStringLiteral("/Users/me/-n flow.json");
        const QString win = QStringLiteral("C:/Users/me/-n flow.json");
        QTest::newRow("Windows open")
            << Platform::Windows << false << win << OsLaunch{OsLaunch::Kind::ShellOpen, {}, {win}};
        QTest::newRow("Windows reveal")
            << Platform::Windows << true << win
            << OsLaunch{OsLaunch::Kind::Program, "explorer", {"/select,", "C:\\Users\\me\\-n flow.json"}};
        QTest::newRow("macOS open") << Platform::MacOS << false << mac
                                    << OsLaunch{OsLaunch::Kind::Program, "open", {mac}};
        QTest::newRow("macOS reveal")
            << Platform::MacOS << true << mac << OsLaunch{OsLaunch::Kind::Program, "open", {"-R", mac}};
        QTest::newRow("Linux open") << Platform::Linux << false << "/home/me/-n flow.json"
                                    << OsLaunch{
                                           OsLaunch::Kind::Program, "xdg-open", {"/home/me/-n flow.json"}};
        QTest::newRow("Linux reveal opens the parent")
            << Platform::Linux << true << "/home/me/-n flow.json"
            << OsLaunch{OsLaunch::Kind::Program, "xdg-open", {"/home/me"}};
    }
    void each_platform_runs_its_own_program() {
        QFETCH(Platform, platform);
        QFETCH(bool, reveal);
        QFETCH(QString, path);
        QFETCH(OsLaunch, launch);
        const OsLaunch actual =
            reveal ? gui::reveal_command(platform, path) : gui::open_command(platform, path);
        QCOMPARE(actual.program, launch.program);
        QCOMPARE(actual.arguments, launch.arguments);
        QVERIFY(actual.kind == launch.kind);
    }

    void paths_resolve_to_existing_absolute_paths() {
        testkit::TempHome home;
        const QString home_dir = QString::fromStdString(home.home().string());
        const QString in_home = make_file(home_dir, HOSTILE);
        QCOMPARE(gui::resolve_existing_path("~/" + HOSTILE), std::optional<QString>(in_home));
        QCOMPARE(gui::resolve_existing_path(QStringLiteral("~")),
                 std::optional<QString>(QDir::cleanPath(home_dir)));

        // A relative name that starts with "-" becomes an absolute path, never a bare option.
        const QString previous = QDir::currentPath();
        QDir::setCurrent(home_dir);
        const auto relative = gui::resolve_existing_path(HOSTILE);
        QDir::setCurrent(previous);
        QCOMPARE(relative, std::optional<QString>(in_home));
        QVERIFY(relative->startsWith(QLatin1Char('/')));

        QCOMPARE(gui::resolve_existing_path(home_dir + "/missing.json"), std::nullopt);
        QCOMPARE(gui::resolve_existing_path(QString()), std::nullopt);
        QCOMPARE(gui::resolve_existing_path(in_home + QChar(u'\0') + "tail"), std::nullopt);
    }

    void a_real_start_hands_the_exact_path_over() {
        testkit::TempHome home;
        testkit::FakeTools tools(testkit::FakeTools::PathMode::prepend);
        tools.add("xdg-open", "exit 0\n");
        const QString root = QString::fromStdString(home.home().string());
        const QString target = make_file(root + "/flows", HOSTILE);
        auto args_of_call = [&](std::size_t index) {
            const auto calls = tools.calls("xdg-open");
            return calls.size() > index ? calls[index].args : std::vector<std::string>{};
        };

        QVERIFY(gui::open_path_in_os(target));
        QTRY_COMPARE(args_of_call(0), std::vector<std::string>{target.toStdString()});
        QVERIFY(gui::reveal_path_in_os(target));
        QTRY_COMPARE(args_of_call(1), std::vector<std::string>{(root + "/flows").toStdString()});

        QVERIFY(!gui::open_path_in_os(root + "/flows/missing.json"));
        QVERIFY(!QFile::exists(root + "/flows/pwned"));
        QVERIFY(!QFile::exists(root + "/pwned"));

        tools.remove("xdg-open");
        testkit::ScopedEnv no_tools("PATH", (root + "/empty").toStdString());
        QVERIFY(!gui::open_path_in_os(target));
        QCOMPARE(tools.calls("xdg-open").size(), std::size_t(2));
    }
};

QTEST_MAIN(TestOsOpen)
#include "test_os_open.moc"
