/*
 * Takes the Manager from process start to the end of its event loop. run_manager prepares the data
 * folder, the log and the module settings, then manager_main takes the single-instance lock,
 * creates the application and the splash, and hands over to show_main_window_and_run, which builds
 * the window and runs the loop. The order carries meaning: logging is in place before the later
 * steps report through it, and the lock is held before any window appears. Failures go to whatever
 * channel exists by then: standard error first, then the log, then a message box.
 */
#include "gui/shell/app_main.h"

#include "gui/shell/dock_click_filter.h"
#include "gui/shell/macos_app_name.h"
#include "gui/shell/main_window.h"
#include "gui/shell/manager_application.h"
#include "gui/shell/quit_signals.h"
#include "gui/shell/splash.h"
#include "gui/shell/theme_sheets.h"
#include "gui/shell/wheel_guard.h"
#include "gui/widgets/icons.h"
#include "manager/account/credential_store.h"
#include "manager/app/bridge_dir.h"
#include "manager/app/ca_bundle.h"
#include "manager/app/config.h"
#include "manager/app/diagnostics.h"
#include "manager/app/exception_hooks.h"
#include "manager/app/instance_lock.h"
#include "manager/app/restart.h"
#include "manager/app/stale_files.h"
#include "manager/service/recraft.h"
#include "manager/service/state.h"
#include "manager/spotlight/spotlight_switches.h"
#include "manager/updates/interrupted_updates.h"
#include "manager/updates/self_update.h"
#include "support/log.h"
#include "support/rotating_log.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QMessageBox>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace orvenmark::gui {

namespace fs = std::filesystem;

namespace {

QString to_qstring(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// What the start-up program fixes before main: the settings read from the environment, the state
// paths with the one-time legacy copy, the switches, and the bridge folder (before the icon paths
// that depend on it).
void initialise_modules() {
    (void)config::settings();
    service::migrate_legacy_state_dir();
    service::connect_desktop_backend();
    (void)spotlight_switches::SPOTLIGHT_STATIC_WELCOME_MODE();
    const fs::path& bridge_dir = bridge::BRIDGE_DIR();
    qCInfo(lcGui).noquote() << "Bridge folder:" << to_qstring(bridge_dir);
    init_app_icon_path(to_qstring(bridge_dir));
}

// What was handed to a background writer before quitting still lands: the last state.json and a
// change of the remembered sign-in.
void finish_background_writes() {
    // A write that misses its time only logs a warning; the exit status stays as it was.
    if (!service::state_writer().flush()) qCWarning(lcGui, "state.json was not written in time at exit");
    if (!account::wait_for_credential_jobs(account::KeychainCredentialStore::kDefaultTimeout))
        qCWarning(lcGui, "The remembered sign-in was not stored in time at exit");
}

void log_uncaught(const QString& description) {
    support::log_direct(support::LogLevel::Critical, "orvenmark",
                        QStringLiteral("Uncaught exception: ") + description);
}

void default_fatal_presenter(const QString& title, const QString& text) {
    // The cast gives null both when no application exists and when it is not a QApplication. A
    // message box needs a QApplication, so in those cases the text goes to standard output,
    // without the title.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QMessageBox::critical(nullptr, title, text);
        return;
    }
    QByteArray bytes = text.toUtf8();
    std::fprintf(stdout, "%s\n", bytes.constData());
    std::fflush(stdout);
}

int manager_main(int argc, char** argv, const fs::path& data_dir) {
    // After a restart the previous process may still be ending and holding the lock, so its id is
    // passed to the lock attempt. Otherwise wait_for is empty.
    std::optional<long long> wait_for = instance_lock::take_restart_wait_pid();
    if (wait_for)
        qCInfo(lcOrvenmark) << "Waiting for the previous Manager, process" << *wait_for << ", to end";
    const fs::path lock_file = data_dir / "manager.lock";
    instance_lock::LockAttempt attempt = instance_lock::acquire_single_instance(lock_file, wait_for);
    // Another running instance is a normal outcome, not an error: that one is brought forward and
    // this process ends with 0.
    if (attempt.outcome == instance_lock::LockOutcome::HeldElsewhere) {
        instance_lock::bring_existing_to_front();
        std::fputs("Orvenmark Manager is already running.\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    if (attempt.outcome == instance_lock::LockOutcome::Unavailable) {
        // Not a second instance: the lock itself is unusable, so say why instead of claiming one runs.
        qCCritical(lcOrvenmark).noquote()
            << "Single-instance lock unavailable:" << QString::fromStdString(attempt.error);
        std::fprintf(stderr, "Orvenmark Manager cannot start: %s\n", attempt.error.c_str());
        return 1;
    }
    // Declared before app, so it is destroyed after it: the lock is held until the application
    // object is gone.
    instance_lock::InstanceLock lock = std::move(attempt.lock);

#ifdef Q_OS_MACOS
    set_macos_app_name(config::APP_NAME, argc, argv);
#endif
    ManagerApplication app(argc, argv);
    // A signal that arrives before the event loop runs is kept and acted on once it does.
    install_quit_on_signals(app);
    exception_hooks::install_global_exception_hook();
    // Failures are caught here rather than in run_manager because app still exists at this point;
    // letting the exception leave this function would destroy app before anything is reported.
    try {
        QApplication::setApplicationName(QString::fromUtf8(config::APP_NAME));
        QApplication::setApplicationDisplayName(QString::fromUtf8(config::APP_NAME));
        // By default Qt quits once the last visible window is closed. With this off, the loop
        // keeps running with no window on screen until something asks the application to quit.
        QApplication::setQuitOnLastWindowClosed(false);
        // The splash comes first, before the style sheet (parsed at the first polish, tens of
        // milliseconds) and the rest of the start: the user sees the Manager starting at once.
        const QString& app_icon = APP_ICON_PATH();
        std::unique_ptr<ManagerSplash> splash(
            create_splash(splash_icon_path(bridge::BRIDGE_DIR(), app_icon)));
        // Measures from the moment the splash exists, so the clean-up, the style sheet and the
        // window's construction all count towards its time on screen.
        QElapsedTimer since_splash;
        since_splash.start();

        // Clean-up and repair are optional for the start: each has its own try block, so a failure
        // in the first neither stops the start nor skips the second.
        try {
            stale_files::remove_stale_temporary_files();
        } catch (...) {
            qCWarning(lcOrvenmark) << "Stale temporary files not cleared:"
                                   << exception_hooks::describe_current_exception();
        }
        try {
            updater::repair_interrupted_updates();
        } catch (...) {
            qCWarning(lcOrvenmark) << "Interrupted updates not repaired:"
                                   << exception_hooks::describe_current_exception();
        }
        // Installed on the application object, the filter sees events for all objects in the main
        // thread. app is its parent and deletes it.
        app.installEventFilter(new WheelGuard(&app));
        const QString theme = QString::fromStdString(config::get(config::load_config(), config::key::THEME));
        app.setStyleSheet(themes::get_theme(theme));
#ifndef Q_OS_MACOS
        if (!app_icon.isEmpty()) QApplication::setWindowIcon(QIcon(app_icon));
#endif
        // No presenter is passed, so a fatal message goes through default_fatal_presenter.
        return show_main_window_and_run(app, std::move(splash), since_splash, build_main_window);
    } catch (...) {
        exception_hooks::report_unhandled(exception_hooks::describe_current_exception());
        return 1;
    }
}

}  // namespace

std::unique_ptr<QWidget> build_main_window() {
    return std::make_unique<DaroveZoverid>();
}

QString fatal_startup_message(const QString& diagnostics_path) {
    return QStringLiteral("Orvenmark could not complete startup.\n\nDiagnostic log: ") + diagnostics_path +
           QStringLiteral("\n\nPlease send this file to support.");
}

void show_fatal_startup_message(const QString& error_text, const FatalPresenter& present) {
    // The error is recorded before anything is shown, because the message itself names only the
    // log file and not the error.
    diagnostics::append_manager_diag(QStringLiteral("[fatal-startup] ") + error_text);
    QString path;
    try {
        // Finding the path can throw as well; the bare file name then stands in so that the
        // message still appears.
        path = to_qstring(diagnostics::manager_diag_log_path());
    } catch (...) {
        path = QStringLiteral("manager_startup.log");
    }
    const QString title = QStringLiteral("Orvenmark Startup Error");
    const QString text = fatal_startup_message(path);
    try {
        // An empty std::function tests false, which selects the default presenter. If the chosen
        // presenter throws, the handler below prints the text instead.
        if (present)
            present(title, text);
        else
            default_fatal_presenter(title, text);
    } catch (...) {
        QByteArray bytes = text.toUtf8();
        std::fprintf(stdout, "%s\n", bytes.constData());
        std::fflush(stdout);
    }
}

int show_main_window_and_run(QApplication& app, const QString& splash_icon, const MainWindowFactory& build,
                             const FatalPresenter& present) {
    // Creates its own splash and starts the clock right after it, then follows the same path as
    // the other overload.
    std::unique_ptr<ManagerSplash> splash(create_splash(splash_icon));
    QElapsedTimer since_splash;
    since_splash.start();
    return show_main_window_and_run(app, std::move(splash), since_splash, build, present);
}

int show_main_window_and_run(QApplication& app, std::unique_ptr<ManagerSplash> splash,
                             const QElapsedTimer& since_splash, const MainWindowFactory& build,
                             const FatalPresenter& present) {
    // The splash is used without a test, so callers must pass one that is not null.
    splash->update_bar(0.15);

    std::unique_ptr<QWidget> window;
    try {
        window = build();
        // Turns a null result into an exception, so a factory that returns nothing and one that
        // throws end the same way: message shown, status 1.
        if (!window) throw std::runtime_error("the main window was not built");
    } catch (...) {
        const QString error = exception_hooks::describe_current_exception();
        qCCritical(lcGui).noquote() << "Building the main window failed:" << error;
        // Closed before the message, which waits for the user; the splash would otherwise stay up
        // all that time.
        splash->close();
        show_fatal_startup_message(error, present);
        return 1;
    }
    splash->update_bar(0.6);

    // Every way of quitting runs the window's own shut-down.
    QWidget* window_ptr = window.get();
    // window_ptr is also the connection's context object, so Qt drops the connection when the
    // window is destroyed and the captured raw pointer is not used after that.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, window_ptr,
                     exception_hooks::guarded([window_ptr] { window_ptr->close(); }));
#ifdef Q_OS_MACOS
    app.installEventFilter(new DockClickFilter(window_ptr, &app));
#endif
    splash->update_bar(0.85);

    // Must stay in scope until app.exec() returns. Being declared after splash and window, it is
    // also destroyed before both of them.
    SplashSteps steps(splash.get(), window_ptr);
    // Passes the milliseconds the splash has already been up: if the start took 700 ms so far, the
    // steps begin with about 700.
    steps.start(since_splash.elapsed());
    // A signal that came during the start ends it here. The loop never runs, so aboutToQuit is not
    // emitted and the window has to be closed by hand before the writes are finished.
    if (quit_signal_received()) {
        window_ptr->close();
        finish_background_writes();
        return 0;
    }
    const int status = app.exec();
    // Comes after the loop because aboutToQuit closes the window, and whatever that hands to the
    // background writers must be waited for too.
    finish_background_writes();
    return status;
}

int run_manager(int argc, char** argv) {
    fs::path data_dir;
    try {
        data_dir = config::get_orvenmark_data_dir();
        std::error_code ec;
        fs::create_directories(data_dir, ec);
    } catch (...) {
        std::fprintf(stderr, "Orvenmark Manager cannot create its data folder: %s\n",
                     exception_hooks::describe_current_exception().toUtf8().constData());
        return 1;
    }
    auto log = std::make_shared<support::RotatingLog>(data_dir / "manager.log");
    // A log that cannot be opened is not fatal: the problem goes to standard error and the start
    // continues.
    if (!log->is_open())
        std::fprintf(stderr, "Orvenmark Manager cannot open %s\n", log->path().string().c_str());
    // Installed ahead of the update flag and module set-up so that their messages reach the log as
    // well.
    support::install_log_handler(log);
    exception_hooks::install_first_exception_hook();
    try {
        // An update process only replaces the old executable and starts it: it never takes the lock.
        std::vector<std::string> args;
        // Starts at 1 because argv[0] is the program itself, not an argument.
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        if (updater::handle_update_flag(args)) return 0;
    } catch (...) {
        log_uncaught(exception_hooks::describe_current_exception());
        return 1;
    }
    try {
        qCInfo(lcOrvenmark) << "Orvenmark Manager starting";
        const fs::path executable = fs::path(restart::manager_executable().toStdString());
        ca_bundle::apply_shipped_ca_bundle(
            ca_bundle::shipped_ca_bundle_candidates(executable.parent_path(), bridge::packaged_data_dir()));
        initialise_modules();
    } catch (...) {
        log_uncaught(exception_hooks::describe_current_exception());
        return 1;
    }
    try {
        return manager_main(argc, argv, data_dir);
    } catch (...) {
        // Only reachable before the application's hook is in place; afterwards manager_main reports.
        log_uncaught(exception_hooks::describe_current_exception());
        return 1;
    }
}

}  // namespace orvenmark::gui
