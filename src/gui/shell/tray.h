#pragma once
// The system tray icon: whether ComfyUI runs, start, stop and restart of the managed engine through
// the Engine page, the Manager's version, an update check answered by a balloon, bringing the
// window up and quitting. Closing the window still ends the Manager: this is no hide-to-tray.
//
// Where the system has no tray (or a tray that takes no messages), the icon stays hidden but the
// object and its menu exist, and notifications go to the system's own tool instead.
#include "manager/notifications/notifications.h"
#include "manager/updates/self_update.h"
#include "support/paths.h"

#include <QIcon>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QSystemTrayIcon>

#include <chrono>
#include <functional>
#include <vector>

class QAction;
class QMenu;

namespace orvenmark::tasks {
class UICallbackBridge;
}

namespace orvenmark::gui {

class DaroveZoverid;

// What the tray uses of the main window; each call reaches what is current at that moment.
struct TrayHost {
    std::function<void()> start_comfy;  // the current main view's Engine page
    std::function<void()> stop_comfy;
    std::function<void()> open_window;  // make visible, un-minimise, raise, activate
    std::function<void()> quit;         // close the window (its shut-down), then quit
    // Runs on a worker. Default: updater::check_for_update with the running version.
    std::function<updater::UpdateCheckResult()> check_for_update;
    std::function<double()> monotonic_seconds;  // default: the steady clock
    std::chrono::milliseconds restart_delay{2000};
    support::Platform platform = support::current_platform();
};

// The icon's folders in lookup order: our compiled-in resources, then the packaged data folder's
// `manager` folder, then on macOS the application bundle's.
QStringList tray_icon_dirs(support::Platform platform, const QString& packaged_data_dir,
                           const QString& executable_dir);
// tray_icon_mac.png on macOS, tray_icon_win.png elsewhere; the first folder that has it. Empty when none.
QString find_tray_icon_path(support::Platform platform, const QStringList& dirs);

// The macOS menu decision on an activation: hide an open menu; ignore a click right after it closed
// (within 0.3 s, so the click that closed it does not reopen it); else pop it up.
enum class MacMenuAction { Hide, Ignore, Pop };
inline constexpr double MAC_MENU_REOPEN_GUARD_S = 0.3;
MacMenuAction mac_menu_action(bool menu_visible, double now_s, double last_hidden_s);
// The left edge of the icon, 1 px below it, when its area is known; else the pointer.
QPoint mac_menu_position(const QRect& icon_geometry, const QPoint& cursor);

struct TrayBalloon {
    QString title;
    QString message;
    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information;
    int timeout_ms = 0;
};
// The balloon that answers a finished update check.
TrayBalloon update_check_balloon(const updater::UpdateCheckResult& check);

class OrvenmarkTray : public QSystemTrayIcon,
                      public notifications::TrayMessages,
                      public tasks::AsyncCallbackOwner {
    Q_OBJECT
public:
    explicit OrvenmarkTray(DaroveZoverid* main_window);
    OrvenmarkTray(TrayHost host, QObject* parent);
    ~OrvenmarkTray() override;

    void update_comfy_status(bool running);
    bool comfy_running() const { return running_; }
    QIcon find_tray_icon() const;

    // Hands this tray to the notifications, so their messages appear as its balloons.
    void register_for_notifications();

    // Shows a balloon when the system can; balloon_shown tells what was asked for either way.
    void show_balloon(const TrayBalloon& balloon);

    bool can_show_messages() const override;
    void show_tray_message(const QString& title, const QString& message, int timeout_ms) override;

    QMenu* menu() const { return menu_; }
    QAction* status_action() const { return status_action_; }
    QAction* start_action() const { return start_action_; }
    QAction* stop_action() const { return stop_action_; }
    QAction* restart_action() const { return restart_action_; }
    QAction* version_action() const { return version_action_; }
    QAction* update_action() const { return update_action_; }
    QAction* open_action() const { return open_action_; }
    QAction* quit_action() const { return quit_action_; }

    void start_comfy();
    void stop_comfy();
    void restart_comfy();
    void check_for_updates();
    void open_window();
    void quit();

    // An activation of the icon, as the system reports it.
    void on_activated(QSystemTrayIcon::ActivationReason reason);

    bool accept_async_callback() override { return true; }
    std::vector<tasks::WorkerSignalsPtr>* active_signals() override { return &active_signals_; }

signals:
    void balloon_shown(const QString& title, const QString& message, int icon, int timeout_ms);

private:
    void build_menu();
    void pop_mac_menu();

    TrayHost host_;
    QMenu* menu_ = nullptr;  // owned here: a menu has no QObject parent to give it
    QAction* status_action_ = nullptr;
    QAction* start_action_ = nullptr;
    QAction* stop_action_ = nullptr;
    QAction* restart_action_ = nullptr;
    QAction* version_action_ = nullptr;
    QAction* update_action_ = nullptr;
    QAction* open_action_ = nullptr;
    QAction* quit_action_ = nullptr;
    tasks::UICallbackBridge* ui_bridge_ = nullptr;
    std::vector<tasks::WorkerSignalsPtr> active_signals_;
    bool running_ = false;
    double menu_hidden_at_ = 0.0;
};

}  // namespace orvenmark::gui
