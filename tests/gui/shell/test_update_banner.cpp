/*
 * Runs the main window through the app-update flow with its outside services replaced by lambdas:
 * the check returns a result chosen by the test, the apply step runs the test's own function, and
 * quitting only raises a counter. An optional update leads to the banner and the Updates page,
 * while a forced one puts an overlay over the whole window. The answers arrive through the event
 * loop, so the tests poll with the QTRY macros instead of reading state straight after
 * construction. A test that builds a Window creates its temporary home, or the fake service
 * holding one, first, so that the window is gone before the home is.
 */
#include "gui/shell/icon_sidebar.h"
#include "gui/shell/main_window.h"
#include "gui/shell/theme_sheets.h"
#include "gui/shell/update_banner.h"
#include "gui/updates/update_tab.h"
#include "manager/updates/workflow_pack.h"
#include "testkit/save_grab.h"
#include "testkit/update_service.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

#include <cstdio>
#include <thread>

using namespace orvenmark;
using orvenmark::gui::DaroveZoverid;
using orvenmark::gui::MainWindowServices;
using testkit::ArchiveEntry;

namespace {

using testkit::save_grab;

// Builds an answer that offers 3.0.218; forced picks the overlay over the banner. The digest is
// just 64 letters, enough to pass the stub apply step, which only rejects an empty one.
updater::UpdateCheckResult found(bool forced, const std::string& reason = "A required update is available.") {
    updater::UpdateCheckResult r;
    r.available = true;
    r.latest = "3.0.218";
    r.url = "https://cdn.example.test/Orvenmark-3.0.218.AppImage";
    r.sha256 = std::string(64, 'a');
    r.force_required = forced;
    r.reason = reason;
    return r;
}

// A window that starts nothing outside the process and answers the update check with result.
struct Window {
    int quits = 0;
    // Raised before apply runs, so the function sees 1 on the first attempt and 2 on the retry.
    int applies = 0;
    // Looked up at the moment of the update, so a test may set it after the window is built. Left
    // empty, the update succeeds at once; an exception from it makes the attempt fail.
    std::function<void(const updater::DownloadProgress&)> apply;
    std::unique_ptr<DaroveZoverid> w;

    // Without a result the check stays as a default MainWindowServices has it. The lambdas hold
    // this, so the object has to stay where it was built; the unique_ptr and the declared
    // destructor leave it neither copyable nor movable.
    explicit Window(std::optional<updater::UpdateCheckResult> result, bool sign_in_first = false,
                    std::function<void(MainWindowServices&)> adjust = {}) {
        MainWindowServices s;
        s.start_manager_api_server = [] { return true; };
        if (result) s.check_for_app_update = [result] { return *result; };
        s.apply_app_update = [this](const std::string&, const std::string& sha,
                                    const updater::DownloadProgress& progress) {
            ++applies;
            // Fails the attempt if the window loses the digest between the check's answer and the
            // apply call.
            if (sha.empty()) throw updater::UpdateError("no digest");
            if (apply) apply(progress);
        };
        s.quit_after_update = [this] { ++quits; };
        // At 25 ms a step, the five countdown texts pass in roughly an eighth of a second, yet
        // each stays up long enough for the 2 ms sampling in TextLog.
        s.update_countdown_interval_ms = 25;
        // Runs last, so a test can replace any service set above.
        if (adjust) adjust(s);
        w = std::make_unique<DaroveZoverid>(s);
        // Before the check's answer comes back: the sign-in view is the root view.
        if (sign_in_first) w->show_sign_in_screen();
        w->resize(1000, 640);
        w->show();
    }
    // Shuts the window down while the counters and the apply function still exist. Since w is the
    // last member it is also destroyed first, before the things its lambdas refer to.
    ~Window() {
        if (w) w->shutdown();
    }
    gui::UpdateBanner* banner() const { return w->update_banner(); }
};

// Returns the startup log without the first space-separated field of each line, so "a b c" becomes
// "b c". A log that can't be opened gives an empty list, which lets callers poll before it has
// been written.
QStringList diag_lines(const testkit::TempHome& home) {
    QFile f(QString::fromStdString((home.data_dir() / "manager_startup.log").string()));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList out;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.isEmpty()) out << QString::fromUtf8(line).section(' ', 1);
    return out;
}

// Collects the distinct texts a label shows while the event loop runs.
struct TextLog {
    QStringList texts;
    QTimer timer;
    // Only a change from the last entry is added: readings A, A, B, A give A, B, A. A text that is
    // replaced between two ticks is missed, so whatever is being watched must hold each text for
    // longer than the 2 ms interval.
    explicit TextLog(const std::function<QString()>& read) {
        QObject::connect(&timer, &QTimer::timeout, [this, read] {
            const QString text = read();
            if (texts.isEmpty() || texts.last() != text) texts << text;
        });
        timer.start(2);
    }
};

}  // namespace

class TestUpdateBanner : public QObject {
    Q_OBJECT

private slots:
    // Applied once, before the first window, so that sizes and saved pictures come from the same
    // theme throughout.
    void initTestCase() { qApp->setStyleSheet(themes::get_theme(QStringLiteral("Dark"))); }

    void no_newer_version_shows_nothing() {
        testkit::TempHome home;
        updater::UpdateCheckResult none;
        none.latest = "3.0.217";
        Window win(none);
        // Something that must not appear can't be polled for, so the check simply gets 100 ms to
        // answer.
        QTest::qWait(100);
        QVERIFY(win.banner()->isHidden());
        QVERIFY(!win.w->force_update_overlay());
        QVERIFY(diag_lines(home).filter("check_for_app_update").isEmpty());
    }

    void optional_update_opens_the_updates_page() {
        testkit::TempHome home;
        Window win(found(false));
        QTRY_VERIFY(!win.banner()->isHidden());
        QCOMPARE(win.banner()->label()->text(),
                 QString("Update available (v3.0.218) — A new version of Orvenmark is ready."));
        QCOMPARE(win.banner()->button()->text(), QString("Open Updates"));
        QVERIFY(!win.w->force_update_overlay());
        save_grab(win.w.get(), QStringLiteral("update_banner.png"));

        // The click moves the sidebar to the Updates entry without page_changed being emitted, and
        // the page switches at once, with no fade running.
        QSignalSpy page_changed(win.w->sidebar(), &gui::IconSidebar::page_changed);
        QTest::mouseClick(win.banner()->button(), Qt::LeftButton);
        QCOMPARE(win.w->pages()->currentWidget(), static_cast<QWidget*>(win.w->update_tab()));
        QCOMPARE(win.w->sidebar()->current_index(), win.w->sidebar()->updates_index());
        QCOMPARE(page_changed.count(), 0);
        QVERIFY(!win.w->fade_anim());
        // The page runs its own check (the service here is unreachable).
        QTRY_VERIFY(win.w->update_tab()->manager_status()->text().startsWith("Check failed: "));
        // Neither opening the page nor its failed check takes the banner away; the dismiss click
        // does.
        QVERIFY(!win.banner()->isHidden());
        QTest::mouseClick(win.banner()->dismiss_button(), Qt::LeftButton);
        QVERIFY(win.banner()->isHidden());
    }

    void optional_update_behind_the_sign_in_view_is_only_noted() {
        testkit::TempHome home;
        Window win(found(false), true);
        // The sign-in view is put up before the event loop can deliver the answer, so the window
        // has no banner ready. The update then leaves exactly one log line and no overlay.
        QTRY_COMPARE(diag_lines(home).filter("stage=check_for_app_update").size(), 1);
        QVERIFY(
            diag_lines(home).filter("stage=check_for_app_update").first().endsWith("info=banner_not_ready"));
        QVERIFY(!win.w->force_update_overlay());
    }

    void forced_update_covers_the_window_data() {
        QTest::addColumn<bool>("sign_in_first");
        QTest::newRow("main view") << false;
        QTest::newRow("sign-in view") << true;
    }
    void forced_update_covers_the_window() {
        QFETCH(bool, sign_in_first);
        testkit::TempHome home;
        // The reason holds a tag and an ampersand, both of which must reach the user as typed; the
        // label is therefore checked for plain text format as well as for its content.
        Window win(found(true, "<b>Security</b> fix & more"), sign_in_first);
        QTRY_VERIFY(win.w->force_update_overlay());
        auto* overlay = win.w->force_update_overlay();
        QCOMPARE(overlay->objectName(), QString("ForceUpdateOverlay"));
        QCOMPARE(overlay->reason_label()->textFormat(), Qt::PlainText);
        QCOMPARE(overlay->reason_label()->text(), QString("<b>Security</b> fix & more"));
        // A doubled ampersand is how Qt button text shows a single one; alone it would mark a
        // shortcut key.
        QCOMPARE(overlay->button()->text(), QString("Download && Install v3.0.218"));
        QCOMPARE(overlay->geometry(), win.w->rect());
        const QStringList texts = [&] {
            QStringList out;
            for (QLabel* label : overlay->findChildren<QLabel*>()) out << label->text();
            return out;
        }();
        QVERIFY(texts.contains("Update Required — v3.0.218"));
        QVERIFY(texts.contains("Your version: 3.0.217  →  Required: 3.0.218"));
        if (!sign_in_first) save_grab(win.w.get(), QStringLiteral("force_update_overlay.png"));
        // The overlay has to follow the window's new size, otherwise a strip of the window beneath
        // would be uncovered. The change may take another turn of the event loop, hence the
        // polling.
        win.w->resize(1200, 700);
        QTRY_COMPARE(overlay->geometry(), win.w->rect());
    }

    // The reason wraps at 440 px, or at what a narrower window leaves; it never overflows.
    void forced_update_reason_fits_the_window() {
        QWidget window;
        window.resize(1000, 600);
        // The reason is 300 letters without a space, so wrapping at words alone could not keep it
        // inside. The overlay is declared after the window it is given and so is destroyed before
        // it.
        gui::ForceUpdateOverlay overlay(QStringLiteral("3.0.218"), QStringLiteral("3.0.217"),
                                        QString(300, QLatin1Char('x')), &window);
        window.show();
        QTRY_COMPARE(overlay.reason_label()->width(), 440);
        window.resize(320, 600);
        QTRY_COMPARE(overlay.width(), 320);
        QVERIFY(overlay.reason_label()->width() <= 320);
        QVERIFY(overlay.reason_label()->width() > 200);
        // Widening again must bring back 440, which shows that the narrow width was not kept as a
        // new limit.
        window.resize(900, 600);
        QTRY_COMPARE(overlay.reason_label()->width(), 440);
    }

    void failed_forced_update_can_be_retried_and_ends_in_one_quit() {
        testkit::TempHome home;
        Window win(found(true));
        // The first attempt throws and the second reports 25 of 50 MB, then all of it: 26214400 /
        // 1048576 = 25.0.
        win.apply = [&win](const updater::DownloadProgress& progress) {
            if (win.applies == 1) throw updater::UpdateError("disk <full>");
            // Paced, so the UI thread shows each step before the next.
            progress(26214400, 52428800);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            progress(52428800, 52428800);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        };
        QTRY_VERIFY(win.w->force_update_overlay());
        QPushButton* button = win.w->force_update_overlay()->button();
        QTest::mouseClick(button, Qt::LeftButton);
        // Compared without waiting: the click itself must change the caption and disable the
        // button, before the worker's result is in.
        QCOMPARE(button->text(), QString("Downloading…"));
        QVERIFY(!button->isEnabled());
        QMessageBox* box = nullptr;
        QTRY_VERIFY((box = win.w->findChild<QMessageBox*>("update_failed_box")) != nullptr);
        QCOMPARE(box->text(), QString("Could not apply update:\ndisk <full>"));
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QCOMPARE(box->windowTitle(), QString("Update Failed"));
        // After the failure no progress dialog may remain in view, and the button gets its caption
        // and enabled state back, which the second click below relies on.
        QVERIFY(!win.w->update_progress_dialog() || !win.w->update_progress_dialog()->isVisible());
        QCOMPARE(win.banner()->label()->text(), QString("Manager update failed. Please try again."));
        QVERIFY(button->isEnabled());
        QCOMPARE(button->text(), QString("Download && Install v3.0.218"));
        box->close();

        // Started before the click so that no early text is lost. Its first entry may still be the
        // failure message, which is why the countdown is filtered out below.
        TextLog banner([&] { return win.banner()->label()->text(); });
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_COMPARE(win.quits, 1);
        QVERIFY(banner.texts.contains("Downloading manager update... 25.0 / 50.0 MB (50%)"));
        QStringList countdown = banner.texts.filter("Restarting in");
        // Comparing the whole list fixes the order and rules out repeats, gaps and a text for zero
        // seconds.
        QCOMPARE(countdown,
                 (QStringList{"Manager update installed successfully. Restarting in 5 seconds...",
                              "Manager update installed successfully. Restarting in 4 seconds...",
                              "Manager update installed successfully. Restarting in 3 seconds...",
                              "Manager update installed successfully. Restarting in 2 seconds...",
                              "Manager update installed successfully. Restarting in 1 seconds..."}));
        QVERIFY(!win.banner()->button()->isEnabled());
        // Four more countdown intervals pass, enough for a timer left running to cause a second
        // quit.
        QTest::qWait(100);
        QCOMPARE(win.quits, 1);
        QCOMPARE(win.applies, 2);
    }

    void progress_texts_data() {
        QTest::addColumn<int>("percent");
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("maximum");
        QTest::newRow("half of 50 MB") << 50 << qint64(26214400) << qint64(52428800)
                                       << "Downloading manager update... 25.0 / 50.0 MB (50%)"
                                       << "Downloading… 50%" << 100;
        // With the length unknown, both percent and total are -1. The texts then give only the
        // amount, 13107200 / 1048576 = 12.5 MB, and the maximum of 0 makes Qt show a busy bar.
        QTest::newRow("no length") << -1 << qint64(13107200) << qint64(-1)
                                   << "Downloading manager update... 12.5 MB"
                                   << "Downloading… 12.5 MB" << 0;
    }
    void progress_texts() {
        QFETCH(int, percent);
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(QString, text);
        QFETCH(QString, button);
        QFETCH(int, maximum);
        testkit::TempHome home;
        Window win(std::nullopt);
        QProgressDialog dialog(win.w.get());
        // Starts as a busy bar, so the maximum of 100 in the first row must come from the call
        // under test.
        dialog.setRange(0, 0);
        win.w->update_download_progress(&dialog, percent, received, total);
        QCOMPARE(dialog.labelText(), text);
        QCOMPARE(win.banner()->label()->text(), text);
        QCOMPARE(win.banner()->button()->text(), button);
        QCOMPARE(dialog.maximum(), maximum);
    }

    void newer_workflow_pack_is_installed_at_each_main_view_build() {
        testkit::FakeUpdateService service;
        service.publish_workflow_pack("1.5.0");
        // Standard output goes to a file for the scope.
        const std::string out_path = (service.home().home() / "stdout.txt").string();
        // Emptied first, so that text printed earlier still goes to the real output; the
        // duplicated descriptor is what brings that output back at the end.
        std::fflush(stdout);
        const int saved = ::dup(fileno(stdout));
        QVERIFY(std::freopen(out_path.c_str(), "w", stdout));
        {
            // Takes the workflow updater from defaults() in place of the stub window's own
            // setting. The window lives in an inner block, so what it prints while closing still
            // lands in the file.
            Window win(std::nullopt, false, [](MainWindowServices& s) {
                s.auto_update_workflows = MainWindowServices::defaults().auto_update_workflows;
            });
            QTRY_VERIFY(updater::workflow_install_is_healthy());
            QTRY_VERIFY(testkit::read_file(out_path).find("[Orvenmark] Workflows auto-updated to v1.5.0") !=
                        std::string::npos);
            QVERIFY(win.w->findChildren<QMessageBox*>().isEmpty());
            // Back from the sign-in view: the next build checks again (now up to date).
            const std::size_t before =
                service.server().requests("/api/updates/workflows/manifest.json").size();
            // The request count is taken first, and any rise after on_activated shows that
            // rebuilding the main view asked for the manifest again.
            win.w->show_sign_in_screen();
            win.w->on_activated();
            QTRY_VERIFY(service.server().requests("/api/updates/workflows/manifest.json").size() > before);
        }
        // Must come before the descriptor is restored, or buffered text would end up on the real
        // output.
        std::fflush(stdout);
        ::dup2(saved, fileno(stdout));
        ::close(saved);
    }
};

// The class is declared in a .cpp file, so the moc output has to be included here for its slots to
// be found and linked.
QTEST_MAIN(TestUpdateBanner)
#include "test_update_banner.moc"
