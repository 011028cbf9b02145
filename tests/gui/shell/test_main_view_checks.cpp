/*
 * Checks the background work that starts with the main view: the ffmpeg check, the notification
 * poll and the device registration. The first test calls start_main_view_checks directly with a
 * Host whose callbacks write into local lists. The second builds a whole window against a fake
 * HTTP server and shortens the delays through adjust_main_view_checks. Both steer by delays: work
 * that must stay out is pushed an hour away, and work that must be proven absent is followed by a
 * later check that can be waited for.
 */
#include "gui/shell/main_view_checks.h"
#include "gui/shell/main_window.h"
#include "gui/shell/tray.h"
#include "manager/app/config.h"
#include "testkit/fake_http_server.h"
#include "testkit/fake_tools.h"
#include "testkit/quiet_window.h"
#include "testkit/temp_home.h"

#include <QTimer>
#include <QtTest>

#include <atomic>

using namespace orvenmark;
using orvenmark::testkit::FakeHttpServer;
using orvenmark::testkit::quiet_services;
using orvenmark::testkit::ScopedEnv;
using orvenmark::testkit::TempHome;
namespace checks = orvenmark::gui::main_view_checks;
using namespace std::chrono_literals;

class TestMainViewChecks : public QObject {
    Q_OBJECT

private slots:
    void ffmpeg_check_runs_once_per_process_data() {
        QTest::addColumn<QString>("outcome");  // ok, missing, throws
        QTest::newRow("present") << "ok";
        QTest::newRow("missing") << "missing";
        QTest::newRow("check fails") << "throws";
    }
    void ffmpeg_check_runs_once_per_process() {
        QFETCH(QString, outcome);
        TempHome home;
        QObject owner;
        QStringList install_log, update_output, status_messages;
        bool ffmpeg_started = false;
        std::atomic<int> calls{0};
        checks::Host host;
        // One object owns all three parts of the host.
        host.engine.owner = host.notifications.owner = host.owner = &owner;
        // An hour is far beyond the test's run, so the start-up check, the first notification and
        // the registration stay out and ffmpeg is the only check that fires.
        host.engine.timings.startup_check = host.notifications.timings.first_notification =
            host.notifications.timings.device_registration = 1h;
        host.append_install_log = [&](const QString& l) { install_log << l; };
        host.append_update_output = [&](const QString& l) { update_output << l; };
        // Folds the display time into the text, so one comparison covers both, as in "... then
        // restart (12000)".
        host.show_status_message = [&](const QString& t, int ms) {
            status_messages << QStringLiteral("%1 (%2)").arg(t).arg(ms);
        };
        // The flag lives outside the host and is handed over by pointer, so it keeps its value
        // from one start to the next. That is what limits three starts to one check.
        host.ffmpeg_started = &ffmpeg_started;
        host.ffmpeg_check = 20ms;
        // The counter is atomic so that the check may run on another thread than the one reading
        // it.
        host.ensure_ffmpeg = [&calls, outcome]() -> std::pair<bool, std::string> {
            ++calls;
            if (outcome == "throws") throw std::runtime_error("disk on fire");
            return {outcome == "ok", outcome == "ok" ? "/opt/ffmpeg" : "no build for this system"};
        };
        // Each turn stands for one build of the main view, with the timers of the previous build
        // already deleted.
        for (int build = 0; build < 3; ++build) {
            const auto timers = checks::start_main_view_checks(host);
            QVERIFY(timers.poll_timer && timers.notif_timer);
            QCOMPARE(timers.poll_timer->interval(), 10000);
            QCOMPARE(timers.notif_timer->interval(), 300000);
            delete timers.poll_timer;  // a root view switch stops them
            delete timers.notif_timer;
        }
        const QString result = outcome == "ok"        ? "[OK] ffmpeg runtime: /opt/ffmpeg"
                               : outcome == "missing" ? "[WARN] ffmpeg runtime: no build for this system"
                                                      : "[WARN] ffmpeg runtime check failed: disk on fire";
        // The list must hold exactly this one line; a second run of the check would add another.
        QTRY_COMPARE(update_output, QStringList{result});
        QCOMPARE(calls.load(), 1);
        QCOMPARE(install_log, (QStringList{"[RUN] Checking ffmpeg runtime...", result}));
        // Only a missing runtime is announced in the status bar. A check that throws leaves a
        // warning in the two logs and no message.
        QCOMPARE(status_messages, outcome == "missing"
                                      ? QStringList{"ffmpeg runtime missing: install ffmpeg or set "
                                                    "ORVENMARK_FFMPEG_PATH, then restart (12000)"}
                                      : QStringList{});
    }

    void main_window_polls_and_registers_for_a_stored_account_data() {
        QTest::addColumn<bool>("signed_in");
        QTest::newRow("stored account") << true;
        QTest::newRow("no account") << false;
    }
    void main_window_polls_and_registers_for_a_stored_account() {
        QFETCH(bool, signed_in);
        // Declared before the window, so it is destroyed after it and can answer as long as the
        // window lives. Both replies are set up for both rows, so a request made without an
        // account would be recorded and not go unnoticed.
        FakeHttpServer service;
        service.reply("GET", "/api/notifications", 200,
                      R"([{"id": "w1", "title": "Welcome", "message": "Hi there"}])");
        service.reply("POST", "/api/devices/register", 200, R"({"ok": true})");
        ScopedEnv base("ORVENMARK_UPDATE_BASE_URL", service.url());
        TempHome home;
        testkit::FakeTools tools;  // offscreen has no tray: the message goes to the system tool
        tools.add("notify-send", "exit 0");
        // Written before the window is built, so start-up already finds the license. The signed-in
        // row alone has one.
        config::update_config([&](config::ConfigDocument& doc) {
            doc["port"] = testkit::refused_port();
            doc["autostart_comfyui"] = false;
            if (signed_in) doc["license"] = {{"email", "artist@example.com"}, {"key", "K-1"}};
        });
        std::atomic<bool> later_check_ran{false};
        auto services = quiet_services();
        // The callbacks hold references to locals of this test, which are therefore declared
        // before the window.
        services.adjust_main_view_checks = [&](checks::Host& host) {
            host.notifications.timings.first_notification = 30ms;
            host.notifications.timings.device_registration = 20ms;
            host.ffmpeg_check = 60ms;  // scheduled after both: once it ran, they had their turn
            host.ensure_ffmpeg = [&]() -> std::pair<bool, std::string> {
                later_check_ran = true;
                return {true, "ok"};
            };
        };
        gui::DaroveZoverid window(services);
        // That a request was not sent cannot be waited for. The ffmpeg check is due at 60 ms,
        // after the 20 ms and 30 ms ones, so once it ran a count of 0 means something.
        QTRY_VERIFY(later_check_ran.load());
        if (!signed_in) {
            // (The pages' release-state refresh reads the plugin manifest from the same service.)
            QCOMPARE(service.requests("/api/notifications").size() +
                         service.requests("/api/devices/register").size(),
                     std::size_t(0));
            return;
        }
        QTRY_COMPARE(service.requests("/api/notifications").size(), std::size_t(1));
        QTRY_COMPARE(service.requests("/api/devices/register").size(), std::size_t(1));
        QCOMPARE(service.requests("/api/notifications").front().header("X-License-Key"), std::string("K-1"));
        // The one notification served leads to exactly one call, with its title "Welcome" and its
        // message "Hi there" as arguments.
        QTRY_COMPARE(tools.call_lines("notify-send"),
                     std::vector<std::string>{"--app-name=Orvenmark -- Welcome Hi there"});
        QVERIFY(!window.tray()->isVisible());
        window.shutdown();
    }
};

QTEST_MAIN(TestMainViewChecks)
#include "test_main_view_checks.moc"
