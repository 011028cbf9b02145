/*
 * Keeps the tray icon, its menu and its balloons in step with ComfyUI and passes menu choices on
 * to the callbacks of a TrayHost. A choice runs a slot, which calls the host through swallow, so
 * an exception ends in the debug log. The slots do not touch the shown state: that changes when
 * update_comfy_status is called. Outside macOS the system opens the menu; on macOS pop_mac_menu
 * does, using the time at which the menu last closed. Icon lookup, menu placement and balloon
 * wording are free functions that work from their arguments.
 */
#include "gui/shell/tray.h"

#include "gui/engine/engine_tab.h"
#include "gui/shell/main_window.h"
#include "manager/app/bridge_dir.h"
#include "manager/app/config.h"
#include "manager/app/tasks.h"
#include "support/log.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QTimer>

#include <chrono>

namespace orvenmark::gui {

namespace {

// Seconds from an arbitrary start: only differences between two readings mean something, and
// setting the system time does not disturb them.
double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

QString text_of(bool running) {
    return running ? QStringLiteral("ComfyUI: Running") : QStringLiteral("ComfyUI: Stopped");
}

QString tooltip_of(bool running) {
    return running ? QStringLiteral("Orvenmark \u2014 ComfyUI Running")
                   : QStringLiteral("Orvenmark \u2014 ComfyUI Stopped");
}

// Errors of the engine calls are the Engine page's to report; the tray only must not fall over.
void swallow(const char* what, const std::function<void()>& fn) {
    // A host may leave a callback unset; its menu entry then does nothing.
    if (!fn) return;
    try {
        fn();
    } catch (const std::exception& e) {
        qCDebug(lcGui, "Tray %s failed: %s", what, e.what());
    } catch (...) {
        qCDebug(lcGui, "Tray %s failed", what);
    }
}

// The callbacks hold a QPointer, which becomes null when the window is destroyed, so a late call
// such as the delayed start of a restart never follows a dangling pointer. Without a window or an
// Engine page, start and stop throw, which swallow logs; open_window does nothing; quit still ends
// the application.
TrayHost host_of(DaroveZoverid* window) {
    TrayHost host;
    const QPointer<DaroveZoverid> guarded(window);
    host.start_comfy = [guarded] {
        EngineTab* page = guarded ? guarded->engine_tab() : nullptr;
        if (!page) throw std::runtime_error("no main view");
        page->start_comfy();
    };
    host.stop_comfy = [guarded] {
        EngineTab* page = guarded ? guarded->engine_tab() : nullptr;
        if (!page) throw std::runtime_error("no main view");
        page->stop_comfy();
    };
    host.open_window = [guarded] {
        if (!guarded) return;
        guarded->setVisible(true);
        // Clears the minimised bit alone, so a window that was maximised before comes back
        // maximised.
        guarded->setWindowState(guarded->windowState() & ~Qt::WindowMinimized);
        guarded->raise();
        guarded->activateWindow();
    };
    host.quit = [guarded] {
        if (guarded) guarded->close();
        QApplication::quit();
    };
    return host;
}

}  // namespace

QStringList tray_icon_dirs(support::Platform platform, const QString& packaged_data_dir,
                           const QString& executable_dir) {
    QStringList dirs{QStringLiteral(":/tray")};
    // An empty folder is skipped because QDir would take it for the current directory and look for
    // `manager` there.
    if (!packaged_data_dir.isEmpty()) dirs << QDir(packaged_data_dir).filePath(QStringLiteral("manager"));
    if (platform == support::Platform::MacOS && !executable_dir.isEmpty()) {
        // <bundle>/Contents/MacOS/<program>: the bundle's data sits in Contents/Resources.
        dirs << QDir(executable_dir).filePath(QStringLiteral("../Resources/manager"));
    }
    return dirs;
}

QString find_tray_icon_path(support::Platform platform, const QStringList& dirs) {
    const QString name = platform == support::Platform::MacOS ? QStringLiteral("tray_icon_mac.png")
                                                              : QStringLiteral("tray_icon_win.png");
    for (const QString& dir : dirs) {
        const QString path = QDir(dir).filePath(name);
        // QFileInfo understands the ":/" resource paths as well as disk paths, and isFile() passes
        // over a folder of that name.
        if (QFileInfo(path).isFile()) return path;
    }
    return {};
}

MacMenuAction mac_menu_action(bool menu_visible, double now_s, double last_hidden_s) {
    if (menu_visible) return MacMenuAction::Hide;
    if (now_s - last_hidden_s < MAC_MENU_REOPEN_GUARD_S) return MacMenuAction::Ignore;
    return MacMenuAction::Pop;
}

QPoint mac_menu_position(const QRect& icon_geometry, const QPoint& cursor) {
    if (!icon_geometry.isValid() || icon_geometry.isEmpty()) return cursor;
    // QRect::bottom() is the last row inside the rectangle: an icon with top 0 and height 22 has
    // bottom 21, so the menu starts at row 22.
    return QPoint(icon_geometry.left(), icon_geometry.bottom() + 1);
}

TrayBalloon update_check_balloon(const updater::UpdateCheckResult& check) {
    // Tested first, so an error decides the answer whatever the other fields hold.
    if (!check.error.empty()) {
        // A check that did not run must not read as "up to date".
        return {QStringLiteral("Orvenmark"), QStringLiteral("Could not check for updates. Try again later."),
                QSystemTrayIcon::Warning, 5000};
    }
    if (check.available && !check.url.empty()) {
        return {QStringLiteral("Orvenmark Update"),
                QStringLiteral("Version %1 is available. Open Orvenmark to update.")
                    .arg(QString::fromStdString(check.latest)),
                QSystemTrayIcon::Information, 5000};
    }
    return {QStringLiteral("Orvenmark"),
            QStringLiteral("You're up to date (v%1).").arg(QString::fromUtf8(config::APP_VERSION)),
            QSystemTrayIcon::Information, 3000};
}

// The window is also the QObject parent, so the tray is destroyed with it at the latest.
OrvenmarkTray::OrvenmarkTray(DaroveZoverid* main_window) : OrvenmarkTray(host_of(main_window), main_window) {}

OrvenmarkTray::OrvenmarkTray(TrayHost host, QObject* parent)
    : QSystemTrayIcon(parent), host_(std::move(host)) {
    // These two callbacks are called without a check further on, so they get their defaults before
    // anything can use them. The other callbacks may stay empty, as swallow tests for that.
    if (!host_.monotonic_seconds) host_.monotonic_seconds = steady_seconds;
    if (!host_.check_for_update) host_.check_for_update = [] { return updater::check_for_update(); };
    ui_bridge_ = new tasks::UICallbackBridge(this);
    setIcon(find_tray_icon());
    // The menu must exist before update_comfy_status, which writes to its actions.
    build_menu();
    update_comfy_status(false);
    connect(this, &QSystemTrayIcon::activated, this, &OrvenmarkTray::on_activated);
    // Without a system tray the icon cannot appear; the menu and the notifications still work.
    if (QSystemTrayIcon::isSystemTrayAvailable()) show();
}

OrvenmarkTray::~OrvenmarkTray() {
    // Done first, so that the notifications let go of this tray while it is still a complete
    // object.
    notifications::forget_tray_icon(this);
    delete menu_;
}

QIcon OrvenmarkTray::find_tray_icon() const {
    const QString packaged = QString::fromStdString(bridge::packaged_data_dir().string());
    const QString path = find_tray_icon_path(
        host_.platform, tray_icon_dirs(host_.platform, packaged, QCoreApplication::applicationDirPath()));
    // A null icon is the result when no folder has the file; the menu does not depend on it.
    if (path.isEmpty()) return {};
    QIcon icon(path);
    // The menu bar tints a mask image to match light and dark mode.
    if (host_.platform == support::Platform::MacOS) icon.setIsMask(true);
    return icon;
}

void OrvenmarkTray::build_menu() {
    menu_ = new QMenu;
    status_action_ = menu_->addAction(text_of(false));
    // Disabled for good: this row, like the version row below, only displays text.
    status_action_->setEnabled(false);
    menu_->addSeparator();
    start_action_ = menu_->addAction(QStringLiteral("Start ComfyUI"), this, &OrvenmarkTray::start_comfy);
    stop_action_ = menu_->addAction(QStringLiteral("Stop ComfyUI"), this, &OrvenmarkTray::stop_comfy);
    restart_action_ =
        menu_->addAction(QStringLiteral("Restart ComfyUI"), this, &OrvenmarkTray::restart_comfy);
    menu_->addSeparator();
    version_action_ =
        menu_->addAction(QStringLiteral("Orvenmark v%1").arg(QString::fromUtf8(config::APP_VERSION)));
    version_action_->setEnabled(false);
    update_action_ =
        menu_->addAction(QStringLiteral("Check for Updates"), this, &OrvenmarkTray::check_for_updates);
    menu_->addSeparator();
    open_action_ = menu_->addAction(QStringLiteral("Open Orvenmark"), this, &OrvenmarkTray::open_window);
    quit_action_ = menu_->addAction(QStringLiteral("Quit Orvenmark"), this, &OrvenmarkTray::quit);
    // Without a role macOS leaves both in this menu instead of moving them to the application menu.
    open_action_->setMenuRole(QAction::NoRole);
    quit_action_->setMenuRole(QAction::NoRole);

    // On macOS the menu is not attached to the icon, since pop_mac_menu decides when and where it
    // opens. The closing time is noted however the menu closes, which lets the click that closed
    // it be recognised.
    if (host_.platform == support::Platform::MacOS) {
        connect(menu_, &QMenu::aboutToHide, this, [this] { menu_hidden_at_ = host_.monotonic_seconds(); });
    } else {
        setContextMenu(menu_);
    }
}

// The one place that changes running_, so text, tooltip and enabled entries always agree. Start is
// enabled exactly when stop and restart are not.
void OrvenmarkTray::update_comfy_status(bool running) {
    running_ = running;
    status_action_->setText(text_of(running));
    start_action_->setEnabled(!running);
    stop_action_->setEnabled(running);
    restart_action_->setEnabled(running);
    setToolTip(tooltip_of(running));
}

void OrvenmarkTray::register_for_notifications() {
    notifications::set_tray_icon(this, ui_bridge_->handle());
}

void OrvenmarkTray::show_balloon(const TrayBalloon& balloon) {
    if (can_show_messages()) showMessage(balloon.title, balloon.message, balloon.icon, balloon.timeout_ms);
    emit balloon_shown(balloon.title, balloon.message, static_cast<int>(balloon.icon), balloon.timeout_ms);
}

// Two separate conditions: a tray may exist and still take no messages.
bool OrvenmarkTray::can_show_messages() const {
    return QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages();
}

void OrvenmarkTray::show_tray_message(const QString& title, const QString& message, int timeout_ms) {
    show_balloon({title, message, QSystemTrayIcon::Information, timeout_ms});
}

void OrvenmarkTray::start_comfy() {
    swallow("start", host_.start_comfy);
}

void OrvenmarkTray::stop_comfy() {
    swallow("stop", host_.stop_comfy);
}

// A stop that throws is swallowed, so the start follows after the delay all the same. The timer
// has the tray as its context and does not fire once the tray is destroyed.
void OrvenmarkTray::restart_comfy() {
    swallow("stop", host_.stop_comfy);
    // The page current 2 s from now does the start, whichever main view that is.
    QTimer::singleShot(host_.restart_delay, Qt::PreciseTimer, this,
                       [this] { swallow("start", host_.start_comfy); });
}

void OrvenmarkTray::check_for_updates() {
    // The worker gets its own copy of the callback and so reads no member of the tray from its
    // thread.
    auto check = host_.check_for_update;
    tasks::run_in_thread(
        [check] { return check(); },
        tasks::ResultCallback<updater::UpdateCheckResult>([this](const updater::UpdateCheckResult& result) {
            if (!result.error.empty())
                qCInfo(lcUpdater, "Manager update check did not run: %s", result.error.c_str());
            show_balloon(update_check_balloon(result));
        }),
        [](const QString& error) {
            // A failure that arrives here is logged without a balloon; one reported inside the
            // result is logged and also shown.
            qCWarning(lcUpdater, "Manager update check failed: %s", qUtf8Printable(error));
        },
        this);
}

void OrvenmarkTray::open_window() {
    swallow("open", host_.open_window);
}

void OrvenmarkTray::quit() {
    swallow("quit", host_.quit);
}

void OrvenmarkTray::on_activated(QSystemTrayIcon::ActivationReason reason) {
    // Outside macOS a plain click opens the window and the other reasons are left alone, the
    // context menu being the system's to open. On macOS every reason leads to the menu.
    if (host_.platform != support::Platform::MacOS) {
        if (reason == QSystemTrayIcon::Trigger) open_window();
        return;
    }
    pop_mac_menu();
}

void OrvenmarkTray::pop_mac_menu() {
    switch (mac_menu_action(menu_->isVisible(), host_.monotonic_seconds(), menu_hidden_at_)) {
        case MacMenuAction::Hide:
            // Hiding also stamps menu_hidden_at_ through aboutToHide, so another click within the
            // guard time is ignored.
            menu_->hide();
            return;
        case MacMenuAction::Ignore:
            return;
        case MacMenuAction::Pop:
            // popup() returns at once, whereas exec() would hold up this handler until the menu
            // closed.
            menu_->popup(mac_menu_position(geometry(), QCursor::pos()));
            return;
    }
}

}  // namespace orvenmark::gui
