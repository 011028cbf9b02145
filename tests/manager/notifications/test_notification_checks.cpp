/*
 * Exercises the notification checks, device registration and their timers through a Host whose
 * account loader and service calls are lambdas, so the results depend only on values set here.
 * Each test fills a Host, starts the work and then polls with the QTRY macros, which keep the
 * event loop turning until the callbacks have left their mark. Callbacks can run off the test's
 * thread and capture locals by reference, so what they record is atomic or guarded by a mutex.
 */
#include "manager/notifications/notification_checks.h"
#include "testkit/temp_home.h"

#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <mutex>

using namespace orvenmark;
namespace checks = orvenmark::notification_checks;
using namespace std::chrono_literals;

class TestNotificationChecks : public QObject {
    Q_OBJECT

private slots:
    void notifications_need_a_stored_account() {
        testkit::TempHome home;
        QObject owner;
        std::mutex mutex;
        QStringList seen;
        // Starts as true so that the final check passes only if the registration callback really
        // ran and found itself on another thread.
        bool registration_on_ui_thread = true;
        checks::Host host;
        host.owner = &owner;
        // First case: no account record at all. The later loaders return a record with an empty
        // key, then a complete one.
        host.load_account_record = [] { return std::optional<support::Json>(); };
        host.notifications.check_and_show_notifications = [&](const std::string& email,
                                                              const std::string& key) {
            std::lock_guard lock(mutex);
            seen << QString::fromStdString("check " + email + " " + key);
            return 0;
        };
        host.notifications.register_device = [&](const std::string& email, const std::string& key,
                                                 const std::string& device, const std::string& token) {
            std::lock_guard lock(mutex);
            registration_on_ui_thread = QThread::currentThread() == qApp->thread();
            // Only the length of the device string is recorded, so the expected "16 []" means a
            // 16-character device value and an empty token.
            seen << QString::fromStdString("register " + email + " " + key + " " +
                                           std::to_string(device.size()) + " [" + token + "]");
            return true;
        };
        checks::check_notifications(host);
        checks::register_device(host);
        host.load_account_record = [] {
            return std::optional<support::Json>(support::Json{{"email", "a@b.c"}, {"key", ""}});
        };
        checks::check_notifications(host);
        checks::register_device(host);
        host.load_account_record = [] {
            return std::optional<support::Json>(support::Json{{"email", "a@b.c"}, {"key", "K"}});
        };
        checks::check_notifications(host);
        checks::register_device(host);
        // Only the calls with both e-mail and key reach the service.
        QTRY_COMPARE(([&] {
                         // The lock is taken afresh for each poll and released between polls;
                         // holding it across the wait would block the callbacks that have to
                         // append.
                         std::lock_guard lock(mutex);
                         return seen.size();
                     }()),
                     2);
        std::lock_guard lock(mutex);
        // The check and the registration may finish in either order, so the entries are looked up
        // by content and not by position.
        QVERIFY(seen.contains("check a@b.c K"));
        QVERIFY(seen.contains("register a@b.c K 16 []"));
        QVERIFY(!registration_on_ui_thread);

        // Without the service nothing is attempted at all.
        checks::Host bare;
        bare.owner = &owner;
        // The complete account is reused, which leaves the unset service callbacks as the only
        // reason to do nothing. Returning normally from both calls is the whole expectation.
        bare.load_account_record = host.load_account_record;
        checks::check_notifications(bare);
        checks::register_device(bare);
    }

    void timers_follow_their_timings() {
        testkit::TempHome home;
        QObject owner;
        std::atomic<int> checks_run{0}, registrations{0};
        checks::Host host;
        host.owner = &owner;
        host.load_account_record = [] {
            return std::optional<support::Json>(support::Json{{"email", "a@b.c"}, {"key", "K"}});
        };
        host.notifications.check_and_show_notifications = [&](const std::string&, const std::string&) {
            return ++checks_run;
        };
        // The incremented count is above zero from the first call on, so registration reports
        // success.
        host.notifications.register_device = [&](const std::string&, const std::string&, const std::string&,
                                                 const std::string&) { return ++registrations > 0; };
        // The delays are short and must be set before the start call. Registration is due at 10 ms
        // and the first check at 20 ms, while the timer repeats every 40 ms.
        host.timings.first_notification = 20ms;
        host.timings.notification_poll = 40ms;
        host.timings.device_registration = 10ms;
        const QPointer<QTimer> timer = checks::start_notification_checks(host);
        QVERIFY(timer && timer->isActive());
        QCOMPARE(timer->interval(), 40);
        QCOMPARE(timer->parent(), &owner);
        QTRY_COMPARE(registrations.load(), 1);  // once per build
        QTRY_VERIFY(checks_run.load() >= 3);    // the first check, then each round of the timer
        // Compared again after at least three checks, so a registration repeated along with the
        // polling would show up as a count above 1.
        QCOMPARE(registrations.load(), 1);
    }

    void a_failing_check_is_absorbed() {
        testkit::TempHome home;
        QObject owner;
        std::atomic<bool> ran{false};
        checks::Host host;
        host.owner = &owner;
        host.load_account_record = [] {
            return std::optional<support::Json>(support::Json{{"email", "a@b.c"}, {"key", "K"}});
        };
        // The explicit return type is needed because a body that only throws would be deduced as
        // void, which does not fit a callback returning a number.
        host.notifications.check_and_show_notifications = [&](const std::string&, const std::string&) -> int {
            ran = true;
            throw std::runtime_error("disk full");
        };
        // Wait for the warning the failure turns into, not only for the throw: the test's locals must
        // outlive the worker's whole run, or the worker races their destruction.
        static std::atomic<bool> warned{false};
        // Static storage outlives a run of the test, so the flag is cleared before the handler is
        // installed.
        warned = false;
        static QtMessageHandler previous = nullptr;
        // The handler is a plain function pointer, so the lambda cannot capture and reaches its
        // state through statics. It passes each message on to the earlier handler, and the null
        // test covers a message arriving before that pointer is assigned.
        previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& context, const QString& text) {
                // Tied to the wording of the warning: if that text changes, the flag stays false
                // and the wait below times out.
                if (type == QtWarningMsg && text.contains(QStringLiteral("Notification check failed")))
                    warned = true;
                if (previous) previous(type, context, text);
            });
        checks::check_notifications(host);
        QTRY_VERIFY(ran.load());
        QTRY_VERIFY(warned.load());
        qInstallMessageHandler(previous);
    }
};

// Supplies main and the application object behind qApp and the event loop. The moc include after
// it is needed because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestNotificationChecks)
#include "test_notification_checks.moc"
