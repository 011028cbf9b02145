/*
 * Checks the tray's menu, clicks, balloons and icon without needing a real system tray. Tests that
 * build a tray themselves give it the callbacks of a Fixture, which write each request into a
 * list, so a triggered action ends as a text that can be compared. The fixture also supplies the
 * clock and the result of the update check, and a test sets both by hand. Restarts and update
 * checks finish later, through the event loop, so their results are polled. The last test takes
 * the tray of a real window instead and reads the saved service state after quitting.
 */
#include "gui/shell/main_window.h"
#include "gui/shell/tray.h"
#include "manager/app/config.h"
#include "manager/service/state.h"
#include "testkit/fake_http_server.h"
#include "testkit/quiet_window.h"
#include "testkit/temp_home.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <thread>

using namespace orvenmark;
using orvenmark::gui::MacMenuAction;
using orvenmark::gui::OrvenmarkTray;
using orvenmark::gui::TrayHost;
using orvenmark::testkit::quiet_services;
using orvenmark::testkit::TempHome;
using namespace std::chrono_literals;

namespace {

// A tray whose engine calls land on whichever recording "page" is current when they run.
struct Fixture {
    QStringList calls;
    // Empty stands for having no main view, and start_comfy then throws.
    QString current_page = QStringLiteral("page1");
    // Seconds, moved on by hand, so the 0.3 s rule of the macOS menu is tested without waiting.
    // The start lies far above 0.3, so a menu that was never hidden does not look like one hidden
    // a moment ago.
    double clock = 100.0;
    updater::UpdateCheckResult check;
    // Time the update check blocks the thread it runs on; set it before the check is started.
    std::chrono::milliseconds check_takes{0};
    bool check_throws = false;

    // The callbacks capture this fixture, so it has to outlive the tray that calls them. The tests
    // declare it before the tray for that reason.
    TrayHost host(support::Platform platform = support::Platform::Linux) {
        TrayHost h;
        h.platform = platform;
        h.start_comfy = [this] {
            if (current_page.isEmpty()) throw std::runtime_error("no main view");
            calls << QStringLiteral("start@") + current_page;
        };
        h.stop_comfy = [this] { calls << QStringLiteral("stop@") + current_page; };
        h.open_window = [this] { calls << QStringLiteral("open"); };
        h.quit = [this] { calls << QStringLiteral("quit"); };
        // Reads the fixture while the check runs, so a test sets the result first and leaves it
        // alone until the balloon has come.
        h.check_for_update = [this] {
            std::this_thread::sleep_for(check_takes);
            if (check_throws) throw std::runtime_error("worker crashed");
            return check;
        };
        h.monotonic_seconds = [this] { return clock; };
        return h;
    }
};

// Writes a separator as --- and puts (off) before a disabled entry, so order, wording and state
// are compared in one list.
QStringList menu_texts(const QMenu* menu) {
    QStringList out;
    for (const QAction* a : menu->actions()) {
        out << (a->isSeparator() ? QStringLiteral("---")
                                 : (a->isEnabled() ? QString() : QStringLiteral("(off) ")) + a->text());
    }
    return out;
}

}  // namespace

class TestTray : public QObject {
    Q_OBJECT

private slots:
    void menu_follows_the_engine_state() {
        Fixture f;
        // Declared before the tray, so the tray is destroyed first and leaves its parent's list of
        // children. A parent that went first would delete an object that lives on the stack.
        QObject parent;
        OrvenmarkTray tray(f.host(), &parent);
        // A new tray starts stopped.
        QCOMPARE(menu_texts(tray.menu()),
                 (QStringList{"(off) ComfyUI: Stopped", "---", "Start ComfyUI", "(off) Stop ComfyUI",
                              "(off) Restart ComfyUI", "---", "(off) Orvenmark v3.0.217", "Check for Updates",
                              "---", "Open Orvenmark", "Quit Orvenmark"}));
        QCOMPARE(tray.toolTip(), QString::fromUtf8("Orvenmark \u2014 ComfyUI Stopped"));
        QCOMPARE(tray.contextMenu(), tray.menu());
        // With Qt's default role, macOS may move an entry to the application menu because of its
        // text, such as one that begins with Quit. NoRole keeps both entries in the tray menu.
        QCOMPARE(tray.open_action()->menuRole(), QAction::NoRole);
        QCOMPARE(tray.quit_action()->menuRole(), QAction::NoRole);

        tray.update_comfy_status(true);
        // The first five entries are the status line, a separator and the three engine actions,
        // the part that changes with the engine.
        QCOMPARE(menu_texts(tray.menu()).mid(0, 5),
                 (QStringList{"(off) ComfyUI: Running", "---", "(off) Start ComfyUI", "Stop ComfyUI",
                              "Restart ComfyUI"}));
        QCOMPARE(tray.toolTip(), QString::fromUtf8("Orvenmark \u2014 ComfyUI Running"));
        tray.update_comfy_status(false);
        QCOMPARE(menu_texts(tray.menu()).mid(0, 5),
                 (QStringList{"(off) ComfyUI: Stopped", "---", "Start ComfyUI", "(off) Stop ComfyUI",
                              "(off) Restart ComfyUI"}));

        // The menu has not been shown yet, so it is given its proper size before it is grabbed.
        tray.menu()->adjustSize();
        const QString png =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tray_menu.png"));
        QVERIFY(tray.menu()->grab().save(png));
    }

    void actions_reach_the_current_page() {
        Fixture f;
        QObject parent;
        TrayHost host = f.host();
        // Shorter than the default, to keep the test quick; the test after this one covers the
        // full two seconds.
        host.restart_delay = 300ms;
        OrvenmarkTray tray(host, &parent);
        // Stop and Restart are disabled while the engine is stopped, and trigger() does nothing on
        // a disabled action, so the engine has to be reported as running first.
        tray.update_comfy_status(true);
        tray.stop_action()->trigger();
        tray.open_action()->trigger();
        tray.quit_action()->trigger();
        QCOMPARE(f.calls, (QStringList{"stop@page1", "open", "quit"}));
        f.calls.clear();

        QElapsedTimer clock;
        clock.start();
        tray.restart_action()->trigger();
        QCOMPARE(f.calls, QStringList{"stop@page1"});  // the stop at once, the start later
        f.current_page = QStringLiteral("page2");      // the main view was rebuilt meanwhile
        QTRY_COMPARE(f.calls, (QStringList{"stop@page1", "start@page2"}));
        // The 10 ms below the delay allow for a timer that fires slightly early.
        QVERIFY(clock.elapsed() >= 290);

        // Without a main view the engine calls fail quietly.
        f.current_page.clear();
        f.calls.clear();
        // Makes Start available again. On a disabled action trigger() would do nothing, and the
        // empty list below would prove nothing.
        tray.update_comfy_status(false);
        tray.start_action()->trigger();
        // start_comfy has thrown because the page is empty. The exception must end inside the
        // tray, so nothing is recorded and the test carries on.
        QVERIFY(f.calls.isEmpty());
    }

    void restart_waits_two_seconds() {
        Fixture f;
        QObject parent;
        OrvenmarkTray tray(f.host(), &parent);
        tray.update_comfy_status(true);
        QElapsedTimer clock;
        clock.start();
        tray.restart_comfy();
        // Two entries are there only when the start has followed the stop; 4000 leaves twice the
        // expected delay.
        QTRY_COMPARE_WITH_TIMEOUT(f.calls.size(), 2, 4000);
        QVERIFY2(clock.elapsed() >= 1990, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(f.calls, (QStringList{"stop@page1", "start@page1"}));
    }

    void trigger_opens_the_window_elsewhere_than_macos_data() {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("opens");
        // Trigger is the only reason that opens the window; a double click must not ask for it by
        // itself.
        QTest::newRow("single click") << int(QSystemTrayIcon::Trigger) << true;
        QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << false;
        QTest::newRow("context") << int(QSystemTrayIcon::Context) << false;
        QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << false;
    }
    void trigger_opens_the_window_elsewhere_than_macos() {
        QFETCH(int, reason);
        QFETCH(bool, opens);
        Fixture f;
        QObject parent;
        OrvenmarkTray tray(f.host(), &parent);
        // Emitting the signal takes the place of a click on the icon, so this works without a
        // system tray.
        emit tray.activated(QSystemTrayIcon::ActivationReason(reason));
        QCOMPARE(f.calls, opens ? QStringList{"open"} : QStringList{});
        QVERIFY(!tray.menu()->isVisible());
    }

    void macos_menu_decision_data() {
        QTest::addColumn<bool>("visible");
        QTest::addColumn<double>("now");
        QTest::addColumn<double>("hidden_at");
        QTest::addColumn<int>("action");
        // Visibility decides before the times do: 0.1 s since the last hiding would otherwise lead
        // to Ignore.
        QTest::newRow("open menu: hide it") << true << 50.0 << 49.9 << int(MacMenuAction::Hide);
        // 50.0 - 49.75 is 0.25 s, still within the limit. A click on the icon can close an open
        // menu before the tray hears of it, and must not open it again.
        QTest::newRow("just closed: the closing click does not reopen")
            << false << 50.0 << 49.75 << int(MacMenuAction::Ignore);
        // 50.35 - 50.0 is 0.35 s, just past the limit, so the click counts as a new one.
        QTest::newRow("closed over 0.3 s ago: pop") << false << 50.35 << 50.0 << int(MacMenuAction::Pop);
        QTest::newRow("never hidden") << false << 12.0 << 0.0 << int(MacMenuAction::Pop);
    }
    void macos_menu_decision() {
        QFETCH(bool, visible);
        QFETCH(double, now);
        QFETCH(double, hidden_at);
        QFETCH(int, action);
        QCOMPARE(int(gui::mac_menu_action(visible, now, hidden_at)), action);
    }

    void macos_menu_position() {
        // The menu hangs from the lower left corner of the icon: x 200, and y 0 plus the height
        // 24. An empty rectangle has no such corner, so the given point is used, as the next line
        // checks.
        QCOMPARE(gui::mac_menu_position(QRect(200, 0, 22, 24), QPoint(5, 5)), QPoint(200, 24));
        QCOMPARE(gui::mac_menu_position(QRect(), QPoint(5, 7)), QPoint(5, 7));
    }

    void macos_clicks_pop_and_hide_the_menu() {
        Fixture f;
        QObject parent;
        OrvenmarkTray tray(f.host(support::Platform::MacOS), &parent);
        QVERIFY(!tray.contextMenu());  // popped by hand, never attached
        emit tray.activated(QSystemTrayIcon::Trigger);
        QTRY_VERIFY(tray.menu()->isVisible());
        emit tray.activated(QSystemTrayIcon::Trigger);  // a click while it is open closes it
        QTRY_VERIFY(!tray.menu()->isVisible());
        // The clock has stood still since the menu was hidden, so only 0.1 s have passed and the
        // click is ignored.
        f.clock += 0.1;
        emit tray.activated(QSystemTrayIcon::Trigger);
        QVERIFY(!tray.menu()->isVisible());
        // Now 0.4 s have passed since the hiding, more than 0.3, so the click opens the menu
        // again.
        f.clock += 0.3;
        emit tray.activated(QSystemTrayIcon::Trigger);
        QTRY_VERIFY(tray.menu()->isVisible());
        tray.menu()->hide();
        // On macOS the clicks concern the menu alone; open was not called, as it would be for a
        // single click elsewhere.
        QVERIFY(f.calls.isEmpty());
    }

    // The balloon column joins the signal's four arguments with |, among them the title, the text
    // and the time in milliseconds. The third is 2 when the check could not run and 1 in the other
    // rows.
    void update_check_balloons_data() {
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("balloon");
        QTest::newRow("available")
            << true << "https://updates.example/m.zip"
            << ""
            << QString::fromUtf8(
                   "Orvenmark Update|Version 3.1.0 is available. Open Orvenmark to update.|1|5000");
        // A newer version without a download address is reported as being up to date, since there
        // is nothing to fetch.
        QTest::newRow("available without a package") << true << ""
                                                     << ""
                                                     << "Orvenmark|You're up to date (v3.0.217).|1|3000";
        QTest::newRow("nothing newer") << false << ""
                                       << ""
                                       << "Orvenmark|You're up to date (v3.0.217).|1|3000";
        QTest::newRow("check could not run")
            << false << ""
            << "The update service did not answer."
            << "Orvenmark|Could not check for updates. Try again later.|2|5000";
    }
    void update_check_balloons() {
        QFETCH(bool, available);
        QFETCH(QString, url);
        QFETCH(QString, error);
        QFETCH(QString, balloon);
        Fixture f;
        f.check.available = available;
        // Set in all rows, also where nothing is newer, so the version number alone must not bring
        // up the update balloon.
        f.check.latest = "3.1.0";
        f.check.url = url.toStdString();
        f.check.error = error.toStdString();
        QObject parent;
        OrvenmarkTray tray(f.host(), &parent);
        QSignalSpy spy(&tray, &OrvenmarkTray::balloon_shown);
        tray.update_action()->trigger();
        // The check ends after trigger() has returned, so the balloon is polled and not expected
        // at once.
        QTRY_COMPARE(spy.count(), 1);
        const auto args = spy.takeFirst();
        QCOMPARE(QStringLiteral("%1|%2|%3|%4")
                     .arg(args[0].toString(), args[1].toString())
                     .arg(args[2].toInt())
                     .arg(args[3].toInt()),
                 balloon);
    }

    void a_slow_update_check_leaves_the_ui_running() {
        Fixture f;
        f.check_takes = 1500ms;
        QObject parent;
        OrvenmarkTray tray(f.host(), &parent);
        QSignalSpy spy(&tray, &OrvenmarkTray::balloon_shown);
        int ticks = 0;
        QTimer ui;
        // Counts only while the event loop runs, so the number tells whether the check held up the
        // GUI thread.
        connect(&ui, &QTimer::timeout, [&] { ++ticks; });
        ui.start(10);
        tray.check_for_updates();
        // The call returns before there is a result; a check made on this thread would have shown
        // its balloon by now.
        QCOMPARE(spy.count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
        // 1500 ms with a tick every 10 ms gives about 150. Asking for more than 50 leaves room for
        // a slow machine, while a blocked event loop would stay far below.
        QVERIFY2(ticks > 50, qPrintable(QString::number(ticks)));

        // A check whose worker fails shows no balloon.
        spy.clear();
        f.check_takes = 0ms;
        f.check_throws = true;
        tray.check_for_updates();
        // There is no signal to wait for, so a fixed pause gives the failing worker time to end
        // and a wrong balloon time to appear.
        QTest::qWait(200);
        QCOMPARE(spy.count(), 0);
    }

    void icon_lookup_data() {
        QTest::addColumn<int>("platform");
        QTest::addColumn<bool>("with_resources");
        QTest::addColumn<QString>("found");  // relative to the packaged folder, or a resource path
        // The packaged copies exist in these rows too, so the result also shows that the resource
        // folder is searched before them.
        QTest::newRow("ours, elsewhere")
            << int(support::Platform::Linux) << true << ":/tray/tray_icon_win.png";
        QTest::newRow("ours, macOS") << int(support::Platform::MacOS) << true << ":/tray/tray_icon_mac.png";
        QTest::newRow("packaged data")
            << int(support::Platform::Windows) << false << "manager/tray_icon_win.png";
        QTest::newRow("macOS bundle")
            << int(support::Platform::MacOS) << false << "../Resources/manager/tray_icon_mac.png";
    }
    void icon_lookup() {
        QFETCH(int, platform);
        QFETCH(bool, with_resources);
        QFETCH(QString, found);
        const auto p = support::Platform(platform);
        QTemporaryDir dir;
        const QString packaged = dir.filePath(QStringLiteral("share"));
        const QString exe_dir = dir.filePath(QStringLiteral("MacOS"));
        // Lays out both packaged forms side by side: share/manager, and a MacOS folder next to
        // Resources as in a macOS bundle.
        QDir().mkpath(packaged + QStringLiteral("/manager"));
        QDir().mkpath(exe_dir);
        QDir().mkpath(dir.filePath(QStringLiteral("Resources/manager")));
        QFile::copy(QStringLiteral(":/tray/tray_icon_win.png"),
                    packaged + QStringLiteral("/manager/tray_icon_win.png"));
        QFile::copy(QStringLiteral(":/tray/tray_icon_mac.png"),
                    dir.filePath(QStringLiteral("Resources/manager/tray_icon_mac.png")));
        // Takes the platform as an argument, so the search of each system can be followed on any
        // of them.
        QStringList dirs = gui::tray_icon_dirs(p, packaged, exe_dir);
        // Without the resource entry the search has to go on to the packaged folders.
        if (!with_resources) dirs.removeAll(QStringLiteral(":/tray"));
        const QString path = gui::find_tray_icon_path(p, dirs);
        const QString expected =
            found.startsWith(QLatin1Char(':'))
                ? found
                : QDir(found.startsWith(QLatin1String("..")) ? exe_dir : packaged).filePath(found);
        // Canonical paths resolve the .. in the expected bundle path. For a file that does not
        // exist both sides would be empty and still equal, so the next line asks for a path as
        // well.
        QCOMPARE(QFileInfo(path).canonicalFilePath(), QFileInfo(expected).canonicalFilePath());
        QVERIFY(!path.isEmpty());
        QVERIFY(gui::find_tray_icon_path(p, {dir.filePath(QStringLiteral("nothing"))}).isEmpty());
    }

    void tray_icon_has_our_icon_and_copes_without_a_system_tray() {
        Fixture f;
        QObject parent;
        OrvenmarkTray tray(f.host(), &parent);
        QVERIFY(!tray.icon().isNull());
        // Depends on the machine: these two checks run only where the system offers no tray.
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            QVERIFY(!tray.isVisible());
            QVERIFY(!tray.can_show_messages());
        }
        // A balloon asked for without a tray is still reported, never an error.
        QSignalSpy spy(&tray, &OrvenmarkTray::balloon_shown);
        tray.show_tray_message(QStringLiteral("T"), QStringLiteral("M"), 5000);
        QCOMPARE(spy.count(), 1);
    }

    void the_managers_own_update_check_reports_that_it_could_not_check() {
        TempHome home;
        Fixture f;
        TrayHost host = f.host();
        host.check_for_update = nullptr;  // the Manager's own check, as the window's tray uses it
        QObject parent;
        OrvenmarkTray tray(host, &parent);
        QSignalSpy spy(&tray, &OrvenmarkTray::balloon_shown);
        tray.update_action()->trigger();
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.first().at(1).toString(),
                 QStringLiteral("Could not check for updates. Try again later."));
    }

    void window_tray_opens_and_quits() {
        TempHome home;
        // Written before the window is built, so that it starts with these values. With autostart
        // off, the window does not launch an engine that could change the status checked below.
        config::update_config([](config::ConfigDocument& doc) {
            doc["port"] = testkit::refused_port();
            doc["autostart_comfyui"] = false;
        });
        gui::DaroveZoverid window(quiet_services());
        OrvenmarkTray* tray = window.tray();
        QVERIFY(tray);
        // The window is the tray's parent and deletes it, so this pointer is good only as long as
        // the window exists.
        QCOMPARE(tray->parent(), &window);
        QCOMPARE(tray->status_action()->text(), QStringLiteral("ComfyUI: Stopped"));

        // Qt counts a minimized window as visible, so isVisible() alone would not show that the
        // window came back; the window state is checked too.
        window.showMinimized();
        tray->open_action()->trigger();
        QVERIFY(window.isVisible());
        QVERIFY(!(window.windowState() & Qt::WindowMinimized));

        tray->quit_action()->trigger();
        QVERIFY(!window.isVisible());
        // Loads the saved state afresh and does not ask the window, so quitting must have stored
        // it by the time trigger() returns.
        const auto state = service::ServiceState::load();
        QVERIFY(!state.running);
        QVERIFY(!state.comfyui_ready);
    }
};

QTEST_MAIN(TestTray)
#include "test_tray.moc"
