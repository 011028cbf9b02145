#pragma once
// DaroveZoverid: the Manager's one top-level window. Its constructor is the start-up sequence, its
// close handler the shut-down sequence; the pages reach the rest of the system through it.
#include "gui/shell/main_view_checks.h"
#include "manager/app/config.h"
#include "manager/app/tasks.h"
#include "manager/service/state.h"
#include "manager/updates/self_update.h"

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QGraphicsBlurEffect;
class QLabel;
class QPropertyAnimation;
class QStackedWidget;
class QTimer;
class QVBoxLayout;
class QFrame;
class QProgressDialog;

namespace orvenmark::comfyui_launcher {
class ComfyUILauncher;
}
namespace orvenmark::spotlight_api {
class SpotlightApiClient;
}

namespace orvenmark::gui {

class AccountTab;
class CloudTab;
class EngineTab;
class IconSidebar;
class OrvenmarkTray;
class RestartCountdown;
class SetupTab;
class SetupWizard;
struct SetupWizardHost;
class SignInScreen;
class SpotlightTab;
class TitleBar;
class UpdateTab;
class UpdateBanner;
class ForceUpdateOverlay;
class WorkflowsTab;

// The neighbours the window calls at start-up and shut-down. The defaults are the real services;
// tests replace single members.
struct MainWindowServices {
    std::function<void()> refresh_plugin_release_states;
    std::function<bool(service::ServiceState&)> sync_state_workflows;
    std::function<bool()> start_manager_api_server;
    std::function<void()> stop_manager_api_server;
    std::function<bool()> start_ps_sidecar;
    std::function<void()> stop_ps_sidecar;
    std::function<bool()> start_ae_sidecar;
    std::function<void()> stop_ae_sidecar;
    // Runs inside the main view's build, before the pages; a throw fails the build.
    std::function<void()> before_main_view;
    // The Manager's own update: the start-up check, the download and apply, and the quit after
    // the countdown. Empty members do nothing (a check that is not run shows nothing).
    std::function<updater::UpdateCheckResult()> check_for_app_update;
    std::function<void(const std::string& url, const std::string& sha256,
                       const updater::DownloadProgress& progress)>
        apply_app_update;
    std::function<void()> quit_after_update;
    // The silent workflow pack update of each main view build: the installed version, or nothing.
    std::function<std::optional<std::string>()> auto_update_workflows;
    int update_countdown_interval_ms = 1000;
    // Sees each main view's checks before they start (tests shorten their timings).
    std::function<void(main_view_checks::Host&)> adjust_main_view_checks;
    // Sees each setup wizard's neighbours before it is built (tests record restarts and quits).
    std::function<void(SetupWizardHost&)> adjust_setup_wizard;

    static MainWindowServices defaults();
};

class DaroveZoverid : public QMainWindow, public tasks::AsyncCallbackOwner {
    Q_OBJECT
public:
    explicit DaroveZoverid(MainWindowServices services = MainWindowServices::defaults());
    ~DaroveZoverid() override;

    service::ServiceState& state() { return state_; }
    comfyui_launcher::ComfyUILauncher* launcher() const;
    OrvenmarkTray* tray() const;
    IconSidebar* sidebar() const;
    QStackedWidget* pages() const;
    QWidget* main_area() const;
    TitleBar* titlebar() const;
    SignInScreen* sign_in_view() const;
    EngineTab* engine_tab() const;
    SetupTab* setup_tab() const;
    WorkflowsTab* workflows_tab() const;
    UpdateTab* update_tab() const;
    CloudTab* cloud_tab() const;
    AccountTab* account_tab() const;
    SpotlightTab* spotlight_tab() const;
    SetupWizard* wizard() const;
    QTimer* poll_timer() const;
    QTimer* notif_timer() const;
    QPropertyAnimation* fade_anim() const;
    bool spotlight_enabled() const { return spotlight_enabled_; }
    // The Spotlight client, made once at start-up; null when the live feed is off or it failed.
    std::shared_ptr<const spotlight_api::SpotlightApiClient> spotlight_api() const { return spotlight_api_; }
    int tab_index_updates() const { return tab_index_updates_; }
    QMargins sidebar_column_margins() const;
    const QStringList& startup_issues() const { return startup_issues_; }
    const QString& startup_diagnostic_id() const { return startup_diagnostic_id_; }

    bool accept_async_callback() override;
    std::vector<tasks::WorkerSignalsPtr>* active_signals() override { return &active_signals_; }

    int next_ui_generation(const QString& reason);
    int ui_generation_token() const { return ui_generation_; }
    bool is_current_ui_generation(int generation) const { return generation == ui_generation_; }
    void stop_background_timers();

    bool show_main_tabs(const config::ConfigDocument& document);
    void show_sign_in_screen();
    void on_activated();
    void sync_account_state(const std::optional<support::Json>& account_record = std::nullopt);
    void queue_sidebar_spotlight_alignment();
    void align_sidebar_icons_with_spotlight_top(int remaining_retries = 8);
    void show_setup_wizard();
    void dismiss_setup_wizard();
    // The setup wizard's neighbours: this window's state, release refresh and engine launcher.
    SetupWizardHost setup_wizard_host();

    // The Manager's update from the window: banner, forced-update overlay, progress, countdown.
    UpdateBanner* update_banner() const;
    ForceUpdateOverlay* force_update_overlay() const;
    QProgressDialog* update_progress_dialog() const;
    void open_update_tab();
    void hide_update_banner();
    void show_force_update_overlay(const QString& latest, const std::string& url, const std::string& sha256,
                                   const QString& reason);
    void set_update_ui_state(const std::optional<QString>& label, const std::optional<QString>& button_text,
                             const std::optional<bool>& enabled, bool show = false);
    void apply_app_update(const std::string& url, const std::string& sha256);
    void update_download_progress(QProgressDialog* dialog, int percent, std::int64_t received,
                                  std::int64_t total);
    void start_app_update_restart_countdown(QProgressDialog* dialog, int seconds = 5);

    // The shut-down sequence; safe to run more than once.
    void shutdown();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    template <typename F>
    auto startup_step(const char* step_id, F&& operation, decltype(operation()) fallback)
        -> decltype(operation());
    void startup_step_void(const char* step_id, const std::function<void()>& operation);
    void record_startup_issue(const char* step_id, const QString& error);
    void show_startup_recovery_hint();
    void clear_root_layout();
    void reset_main_view_refs();
    void switch_page(int index);
    void on_tab_changed(int index);
    void rebuild_status_bar();
    void clear_status_bar_labels();
    void start_main_view_timers();
    main_view_checks::Host main_view_checks_host();
    void check_for_app_update();
    void auto_update_workflows();

    MainWindowServices services_;
    service::ServiceState state_;
    QPointer<comfyui_launcher::ComfyUILauncher> launcher_;
    QPointer<OrvenmarkTray> tray_;
    bool spotlight_enabled_ = false;
    std::shared_ptr<const spotlight_api::SpotlightApiClient> spotlight_api_;
    std::vector<tasks::WorkerSignalsPtr> active_signals_;
    QStringList startup_issues_;
    QString startup_diagnostic_id_;
    int ui_generation_ = 0;
    QPointer<QTimer> poll_timer_;
    QPointer<QTimer> notif_timer_;
    bool ffmpeg_runtime_ensure_started_ = false;

    QWidget* root_ = nullptr;
    QVBoxLayout* root_layout_ = nullptr;
    QPointer<TitleBar> titlebar_;
    QPointer<SignInScreen> sign_in_view_;
    QPointer<IconSidebar> sidebar_;
    QPointer<QStackedWidget> pages_;
    QPointer<QWidget> main_area_;
    QPointer<QVBoxLayout> sidebar_col_layout_;
    QPointer<UpdateBanner> update_banner_;
    QPointer<ForceUpdateOverlay> force_update_overlay_;
    QPointer<QProgressDialog> update_progress_;
    RestartCountdown* app_restart_ = nullptr;
    std::string pending_update_url_;
    std::string pending_update_sha256_;
    tasks::UICallbackBridge* update_bridge_ = nullptr;
    QPointer<EngineTab> engine_tab_;
    QPointer<SetupTab> setup_tab_;
    QPointer<WorkflowsTab> workflows_tab_;
    QPointer<UpdateTab> update_tab_;
    QPointer<CloudTab> cloud_tab_;
    QPointer<AccountTab> account_tab_;
    QPointer<SpotlightTab> spotlight_tab_;
    QPointer<SetupWizard> wizard_;
    QPointer<QPropertyAnimation> fade_anim_;
    int tab_index_updates_ = 0;
};

}  // namespace orvenmark::gui
