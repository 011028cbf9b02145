// Exceptions inside the running application: a throwing slot or event handler is reported once as
// "[unhandled]" and the event loop goes on; a main window that cannot be built ends the start with
// the fatal message.
#include "gui/shell/app_main.h"
#include "gui/shell/manager_application.h"
#include "manager/app/exception_hooks.h"
#include "testkit/temp_home.h"

#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <stdexcept>

using namespace orvenmark;

namespace {

// Counts log entries by the tag together with the "Z " before it, so an error text that merely
// contains "[unhandled]" is not counted. A log that does not exist yet counts as 0, which lets a
// test ask for the count before anything was written.
int unhandled_entries(const testkit::TempHome& home) {
    const auto path = home.data_dir() / "manager_startup.log";
    if (!std::filesystem::exists(path)) return 0;
    return QString::fromStdString(testkit::read_file(path)).count(QStringLiteral("Z [unhandled] "));
}

// Throws out of event() for QEvent::User alone; other events still go to QObject, so the object
// otherwise behaves normally.
class ThrowingReceiver : public QObject {
protected:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::User) throw std::runtime_error("handler broke");
        return QObject::event(event);
    }
};

// Stands in for the main window and notes when its shut-down (close) runs.
class ClosingProbe : public QWidget {
public:
    // The flag belongs to the caller and is written when the window closes, so it has to outlive
    // the probe.
    explicit ClosingProbe(bool* closed) : closed_(closed) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        *closed_ = true;
        QWidget::closeEvent(event);
    }

private:
    bool* closed_;
};

}  // namespace

class TestExceptionHooks : public QObject {
    Q_OBJECT

private slots:
    void a_throwing_button_slot_is_reported_and_the_application_goes_on() {
        testkit::TempHome home;
        QPushButton button(QStringLiteral("Go"));
        int after = 0;
        // The throwing slot is wrapped in guarded(), because an exception must not travel back
        // through Qt's signal emission. The report is written while the click is being delivered,
        // so the log can be read straight after it.
        connect(&button, &QPushButton::clicked, this,
                exception_hooks::guarded([] { throw std::runtime_error("slot broke"); }));
        // Qt calls slots in the order they were connected, so this one runs after the throwing
        // slot. It counts up only if the exception did not cut the emission short.
        connect(&button, &QPushButton::clicked, this, [&after] { ++after; });
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));

        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(unhandled_entries(home), 1);
        QVERIFY(
            home.read(".orvenmark/manager_startup.log").find("[unhandled] std::runtime_error: slot broke") !=
            std::string::npos);
        QCOMPARE(after, 1);

        // The loop still runs timers, and the button still works.
        bool timer_fired = false;
        QTimer::singleShot(0, this, [&timer_fired] { timer_fired = true; });
        QTRY_VERIFY(timer_fired);
        // The second click brings both counts to 2: each throw gets its own entry, and an earlier
        // report does not silence later ones.
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(after, 2);
        QCOMPARE(unhandled_entries(home), 2);
    }

    void an_event_handler_that_throws_is_caught_by_the_application() {
        testkit::TempHome home;
        ThrowingReceiver receiver;
        // postEvent takes ownership of the event, hence the plain new. Nothing is thrown here; the
        // handler runs once QTRY_VERIFY below turns the event loop, and the receiver has to live
        // until then.
        QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
        bool later = false;
        // Fires after the posted event had its turn, so reaching it shows that the loop outlived
        // the exception.
        QTimer::singleShot(20, this, [&later] { later = true; });
        QTRY_VERIFY(later);
        QCOMPARE(unhandled_entries(home), 1);
        QVERIFY(home.read(".orvenmark/manager_startup.log")
                    .find("std::runtime_error: handler broke (delivering event") != std::string::npos);
    }

    void a_main_window_that_cannot_be_built_ends_with_the_fatal_message() {
        testkit::TempHome home;
        QString title, text;
        // The factory throws before there is a window, and the last argument receives the title
        // and text, so they can be compared here.
        const int status = gui::show_main_window_and_run(
            *qApp, QString(), []() -> std::unique_ptr<QWidget> { throw std::runtime_error("window broke"); },
            [&](const QString& t, const QString& m) {
                title = t;
                text = m;
            });
        QCOMPARE(status, 1);
        QCOMPARE(title, QStringLiteral("Orvenmark Startup Error"));
        const QString path = QString::fromStdString((home.data_dir() / "manager_startup.log").string());
        QCOMPARE(text, QStringLiteral("Orvenmark could not complete startup.\n\nDiagnostic log: ") + path +
                           QStringLiteral("\n\nPlease send this file to support."));
        QVERIFY(home.read(".orvenmark/manager_startup.log")
                    .find("Z [fatal-startup] std::runtime_error: window broke\n") != std::string::npos);
        // The failure is logged under [fatal-startup] alone and must not be counted as an
        // unhandled exception as well.
        QCOMPARE(unhandled_entries(home), 0);
    }

    // Last: it runs and ends the application's own event loop.
    void the_built_window_shows_after_the_splash_and_closes_on_quit() {
        testkit::TempHome home;
        // Becomes null when the window is destroyed, so the watch timer below cannot reach a dead
        // widget.
        QPointer<QWidget> shown;
        QElapsedTimer clock;
        qint64 shown_after = -1;
        QTimer watch;
        // Looks for the window every 5 ms. Since shown_after starts at -1 and is set on the first
        // sighting, the time is taken once and quit is scheduled once.
        connect(&watch, &QTimer::timeout, this, [&] {
            if (shown && shown->isVisible() && shown_after < 0) {
                shown_after = clock.elapsed();
                QTimer::singleShot(100, qApp, &QCoreApplication::quit);
            }
        });
        // No tick can arrive before the event loop runs inside show_main_window_and_run, so the
        // clock is already started when the first tick reads it.
        watch.start(5);
        clock.start();
        bool closed = false;
        const int status = gui::show_main_window_and_run(*qApp, QString(), [&shown, &closed] {
            auto window = std::make_unique<ClosingProbe>(&closed);
            shown = window.get();
            return window;
        });
        QCOMPARE(status, 0);
        QVERIFY(shown_after >= 1500);  // the splash stays up about two seconds
        QVERIFY(closed);               // quitting ran the window's shut-down
    }
};

int main(int argc, char** argv) {
    // A main of its own instead of QTEST_MAIN, which would create a plain QApplication: the tests
    // need ManagerApplication and the global hook in place before the first one runs.
    gui::ManagerApplication app(argc, argv);
    exception_hooks::install_global_exception_hook();
    TestExceptionHooks test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_exception_hooks.moc"
