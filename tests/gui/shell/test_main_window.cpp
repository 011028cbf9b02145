/*
 * Runs the real main window in a temporary home and checks its life from start-up to shut-down.
 * Most checks read what the window leaves behind, namely the saved state, the configuration and
 * the diagnostic log, and not only its members. Failures are injected through the services handed
 * to the constructor, which can replace a step or throw just before the main view is built. Each
 * switch between sign-in view and main view raises a generation number, and the tests use it to
 * tell the views apart. Parts of a switch finish only in the event loop, hence the QTRY checks
 * after it.
 */
#include "gui/account/sign_in_screen.h"
#include "gui/shell/icon_sidebar.h"
#include "gui/shell/main_window.h"
#include "gui/shell/theme_sheets.h"
#include "gui/spotlight/spotlight_tab.h"
#include "gui/updates/update_tab.h"
#include "gui/workflows/workflows_tab.h"
#include "manager/app/tasks.h"
#include "manager/service/state.h"
#include "testkit/quiet_window.h"
#include "testkit/temp_home.h"
#include "testkit/written_state.h"

#include <QApplication>
#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace orvenmark;
using orvenmark::gui::DaroveZoverid;
using orvenmark::gui::MainWindowServices;
using orvenmark::testkit::quiet_services;
using orvenmark::testkit::TempHome;

namespace {
// Returns the log without the first space-separated field of each line, so lines can be compared
// whole. The empty piece that split leaves after the last newline is dropped, and a log that
// cannot be opened gives an empty list.
QStringList diag_lines(const TempHome& home) {
    QFile f(QString::fromStdString((home.data_dir() / "manager_startup.log").string()));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList out;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.isEmpty()) out << QString::fromUtf8(line).section(' ', 1);
    return out;
}

// Takes only direct children of the status bar, so labels nested inside other widgets do not
// disturb the count.
QStringList status_bar_texts(DaroveZoverid& w) {
    QStringList out;
    for (QLabel* l : w.statusBar()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        out << l->text();
    return out;
}
}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void start_up_writes_state_and_cleans_the_configuration() {
        TempHome home;
        // One configuration with a case for each rule: two keys that must go, an unknown one that
        // must stay, a path with a tilde, an escaped character, an untidy e-mail address, and an
        // empty r2_bucket beside a filled cloudflare_r2_bucket.
        home.write(
            ".config/orvenmark-comfyui-bridge/config.json",
            "{\"recraft_api_key\": \"r\", \"worldlabs_api_key\": \"w\", \"zz_unknown\": {\"keep\": [1]},"
            " \"comfyui_path\": \"~/Comfy\", \"note\": \"caf\\u00e9\", \"comfyui_api_key\": \"ck\","
            " \"license\": {\"email\": \"  Artist@Example.COM \", \"key\": \"k\"}, \"r2_bucket\": \"\","
            " \"cloudflare_r2_bucket\": \"bucket-b\"}");
        DaroveZoverid w(quiet_services());
        QVERIFY(w.startup_issues().isEmpty());
        // Read back from what was saved, so this shows that start-up wrote the state and did not
        // merely fill it in memory.
        const auto state = testkit::written_state();
        QVERIFY(state.running);
        QCOMPARE(state.pid, std::int64_t(QCoreApplication::applicationPid()));
        QCOMPARE(state.manager_version, std::string("3.0.217"));
        QCOMPARE(state.comfyui_api_key, std::string("ck"));
        QCOMPARE(state.account_email, std::string("artist@example.com"));
        // The empty r2_bucket does not count as set, so the value comes from cloudflare_r2_bucket.
        QCOMPARE(state.r2_bucket, std::string("bucket-b"));
        // The file supplied "w", yet the state must not carry it.
        QCOMPARE(state.worldlabs_api_key, std::string(""));
        // Filled although the configuration above names no such address.
        QVERIFY(!state.supabase_url.empty());

        const std::string config = home.read(".config/orvenmark-comfyui-bridge/config.json");
        QVERIFY(config.find("recraft_api_key") == std::string::npos);
        QVERIFY(config.find("worldlabs_api_key") == std::string::npos);
        QVERIFY(config.find("\"~/Comfy\"") != std::string::npos);
        QVERIFY(config.find("caf\\u00e9") != std::string::npos);
        QVERIFY(config.find("zz_unknown") != std::string::npos);
        // Every step succeeded: the only diagnostic is the first view's generation.
        QCOMPARE(diag_lines(home),
                 QStringList{QStringLiteral("startup_id=%1 stage=ui_generation gen=1 reason=main_tabs")
                                 .arg(w.startup_diagnostic_id())});
    }

    void closing_marks_the_state_not_running() {
        TempHome home;
        int api_stops = 0;
        auto services = quiet_services();
        services.stop_manager_api_server = [&] { ++api_stops; };
        DaroveZoverid w(services);
        // Saved as running first, so the cleared values found below can only come from the
        // shut-down.
        w.state().comfyui_ready = true;
        w.state().comfyui_pid = 4242;
        w.state().save();
        w.show();
        w.close();
        w.shutdown();  // the about-to-quit hook runs it again
        // One stop from close() and one from shutdown(): the steps run again on a second call, so
        // each of them has to bear being repeated.
        QCOMPARE(api_stops, 2);
        const auto state = testkit::written_state();
        QVERIFY(!state.running);
        QVERIFY(!state.comfyui_ready);
        // The engine's process id is reset to 0, while the window's own id stays in the file next
        // to running = false.
        QCOMPARE(state.comfyui_pid, std::int64_t(0));
        QCOMPARE(state.pid, std::int64_t(QCoreApplication::applicationPid()));
    }

    void shutdown_waits_for_a_task_still_running() {
        TempHome home;
        DaroveZoverid w(quiet_services());
        // The task shares ownership of both flags, so it can still write to them if it should
        // outlast this function.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto started = std::make_shared<std::atomic<bool>>(false);
        tasks::run_in_thread([started, finished] {
            *started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            *finished = true;
        });
        // Without this wait the shut-down might meet a task that is still queued, which is a
        // different case from one already running.
        QTRY_VERIFY(started->load());
        w.shutdown();
        // The task sleeps 300 ms before it sets the flag, so the flag is true here only if
        // shutdown() waited.
        QVERIFY2(finished->load(), "the shut-down returned before the task ended");
    }

    void failed_steps_are_recorded_and_hinted() {
        TempHome home;
        auto services = quiet_services();
        services.sync_state_workflows = [](service::ServiceState&) -> bool {
            throw std::runtime_error("manifest broken");
        };
        services.start_manager_api_server = [] { return false; };
        DaroveZoverid w(services);
        // Two steps fail but one issue is counted: the step that throws becomes an issue, while
        // the server that returns false is only logged as a warning.
        QCOMPARE(w.startup_issues().size(), 1);
        const QString id = w.startup_diagnostic_id();
        QCOMPARE(w.startup_issues().first(),
                 QStringLiteral("startup_id=%1 stage=sync_state_workflows error=manifest broken").arg(id));
        const QString hint = w.statusBar()->currentMessage();
        // The hint carries the diagnostic ID and the log's path, so a user can match the message
        // to the lines in the file.
        QVERIFY2(hint.startsWith("Startup recovered with 1 issue(s). Diagnostic ID: " + id + ". Log: "),
                 qPrintable(hint));
        QVERIFY(hint.endsWith("manager_startup.log"));
        const QStringList lines = diag_lines(home);
        QVERIFY(lines.contains(w.startup_issues().first()));
        QVERIFY(lines.contains(
            QStringLiteral("startup_id=%1 stage=manager_api_server_start warning=server_not_started")
                .arg(id)));
    }

    void a_failing_main_view_falls_back_to_the_sign_in_view() {
        TempHome home;
        auto services = quiet_services();
        // Throws at the point where the main view is about to be built, after the earlier start-up
        // steps.
        services.before_main_view = [] { throw std::runtime_error("page exploded"); };
        DaroveZoverid w(services);
        QVERIFY(w.sign_in_view());
        QVERIFY(!w.pages());
        const QString id = w.startup_diagnostic_id();
        QVERIFY(w.startup_issues().first().contains("stage=show_main_tabs error=page exploded"));
        const QStringList lines = diag_lines(home);
        // The failed attempt has already used up generation 1, so the sign-in view is number 2.
        // indexOf gives -1 for a line that is absent, which the check below rules out for both:
        // gen1 directly, gen2 by being larger.
        const int gen1 = static_cast<int>(lines.indexOf(
            QStringLiteral("startup_id=%1 stage=ui_generation gen=1 reason=main_tabs").arg(id)));
        const int gen2 = static_cast<int>(lines.indexOf(
            QStringLiteral("startup_id=%1 stage=ui_generation gen=2 reason=sign_in_screen").arg(id)));
        QVERIFY(gen1 >= 0 && gen2 > gen1);
        QCOMPARE(w.sign_in_view()->status_label()->text(),
                 QStringLiteral("Startup recovered. Diagnostic ID: %1").arg(id));
        QVERIFY(w.statusBar()->currentMessage().contains(id));
    }

    // After sign-in the old view is already gone: a main view that fails must not leave an empty
    // frameless window behind.
    void a_main_view_failing_after_sign_in_brings_the_sign_in_view_back() {
        TempHome home;
        auto services = quiet_services();
        // Shared with the hook, so the same window can build its first main view, fail the next
        // one and succeed again later.
        auto failing = std::make_shared<bool>(false);
        services.before_main_view = [failing] {
            if (*failing) throw std::runtime_error("page <b>exploded</b>");
        };
        DaroveZoverid w(services);
        w.show_sign_in_screen();
        *failing = true;
        QPointer<gui::SignInScreen> first = w.sign_in_view();
        emit first->activated();
        // The screen that sent the signal is replaced, not reused; the wait ends when there is a
        // sign-in view other than the first.
        QTRY_VERIFY(w.sign_in_view() && w.sign_in_view() != first.data());
        QVERIFY(w.titlebar());
        QVERIFY(!w.pages());
        QLabel* label = w.sign_in_view()->status_label();
        QCOMPARE(label->text(), QString("Could not open the main view: page <b>exploded</b>"));
        // The error text contains tags. As plain text they are shown as typed, whereas a label
        // left to detect the format could render them.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(diag_lines(home).contains("[unhandled] building the main view: page <b>exploded</b>"));

        // Signing in again once the fault is gone opens the main view.
        *failing = false;
        emit w.sign_in_view()->activated();
        QTRY_VERIFY(w.pages() != nullptr);
    }

    void main_view_pages_and_fade() {
        TempHome home;
        DaroveZoverid w(quiet_services());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The Spotlight page stands first.
        QCOMPARE(w.pages()->count(), 7);
        QCOMPARE(w.pages()->widget(0), static_cast<QWidget*>(w.spotlight_tab()));
        // Page and sidebar button share one index, so the two numbers compared here must move
        // together when a page is added.
        QCOMPARE(w.tab_index_updates(), 4);
        QCOMPARE(w.pages()->currentIndex(), 0);
        QCOMPARE(w.sidebar()->updates_index(), w.tab_index_updates());

        // Button 1 stands for page 1, by the same shared index.
        auto* engine_button = w.sidebar()->buttons()[1].data();
        QTest::mouseClick(engine_button, Qt::LeftButton);
        QCOMPARE(w.pages()->currentIndex(), 1);
        QWidget* engine_page = w.pages()->widget(1);
        // The fade works through an opacity effect set on the page. The effect is taken off at the
        // end, so its absence tells that the fade is over.
        QVERIFY(qobject_cast<QGraphicsOpacityEffect*>(engine_page->graphicsEffect()));
        QVERIFY(w.fade_anim());
        QTRY_VERIFY_WITH_TIMEOUT(engine_page->graphicsEffect() == nullptr, 3000);

        // A click on the page already shown does not fade it again.
        QTest::mouseClick(engine_button, Qt::LeftButton);
        QVERIFY(engine_page->graphicsEffect() == nullptr);
    }

    void rebuilds_replace_the_view_and_its_timers() {
        TempHome home;
        DaroveZoverid w(quiet_services());
        w.show();
        // These pointers turn null when the object is deleted, which distinguishes a view that was
        // destroyed from one the window merely no longer points to.
        QPointer<QTimer> old_poll = w.poll_timer();
        QPointer<gui::IconSidebar> old_sidebar = w.sidebar();
        QVERIFY(old_poll && old_poll->isActive());
        QCOMPARE(w.ui_generation_token(), 1);
        // The live feed's client is made once at start-up, not per view.
        const auto client = w.spotlight_api();
        QVERIFY(client);
        QPointer<gui::SpotlightTab> old_spotlight = w.spotlight_tab();

        w.show_sign_in_screen();
        QCOMPARE(w.ui_generation_token(), 2);
        QVERIFY(!w.poll_timer());
        QVERIFY(!w.sidebar());
        // The window drops its own pointers at once, but the old objects go only when the event
        // loop runs, so this has to wait.
        QTRY_VERIFY(!old_poll && !old_sidebar);

        emit w.sign_in_view()->activated();
        QTRY_VERIFY(w.pages() != nullptr);
        QCOMPARE(w.ui_generation_token(), 3);
        QCOMPARE(w.spotlight_api(), client);
        QVERIFY(w.spotlight_tab() && w.spotlight_tab() != old_spotlight.data());
        // The count has reached 3, so work begun under view 1 can find out that its view is gone.
        QVERIFY(!w.is_current_ui_generation(1));
        // One of each status-bar item, however often the view is rebuilt.
        QTRY_COMPARE(status_bar_texts(w).size(), 3);
        QCOMPARE(status_bar_texts(w).filter("Support").size(), 1);
        QCOMPARE(status_bar_texts(w).filter("Documentation").size(), 1);
        QCOMPARE(status_bar_texts(w).filter("3.0.217").size(), 1);
    }

    void update_check_that_cannot_run_is_not_up_to_date() {
        TempHome home;
        DaroveZoverid w(quiet_services());
        w.update_tab()->check_manager_update();
        // A check that fails must say so; reporting "Up to date" would hide that nothing was
        // compared.
        QTRY_VERIFY(w.update_tab()->manager_status()->text().startsWith("Check failed: "));
        QVERIFY(!w.update_tab()->manager_status()->text().contains("Up to date"));
    }

    void grabs_in_both_themes() {
        const QString out = QDir(QCoreApplication::applicationDirPath()).filePath("shots");
        QDir().mkpath(out);
        // Each theme gets a fresh home and window, and the style sheet is set before the window is
        // built. The pictures end up as main_window_dark.png and main_window_mono.png in "shots"
        // beside the test program.
        for (const QString& theme : {QStringLiteral("Dark"), QStringLiteral("Mono")}) {
            TempHome home;
            qApp->setStyleSheet(themes::get_theme(theme));
            DaroveZoverid w(quiet_services());
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            QTest::mouseClick(w.sidebar()->buttons()[1].data(), Qt::LeftButton);
            // Gives the page time to fade in before the picture is taken.
            QTest::qWait(700);
            const QImage image = w.grab().toImage();
            QVERIFY(image.save(QDir(out).filePath("main_window_" + theme.toLower() + ".png")));
            w.close();
        }
        // The style sheet belongs to the whole application and would otherwise outlast this test.
        qApp->setStyleSheet(QString());
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
