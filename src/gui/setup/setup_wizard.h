#pragma once
// The setup wizard: an overlay over the main area that walks through the data policy, the managed
// ComfyUI engine and the bridge plugins, then restarts the Manager. Pages by index: 0 welcome,
// 1 data and privacy, 2 ComfyUI engine, 3 plugin installation, 4 account and API key (built, never
// reached by the navigation).
//
// The installs are the Applications page's own runs (the engine run, the full install run), so the
// registry of running installs sees them: a restart, a decline or a close while one goes never cuts
// it off without asking. Reports that arrive after the wizard is deleted are dropped; the runs go on.
#include "gui/engine/engine_run_controller.h"
#include "gui/widgets/restart_countdown.h"
#include "manager/app/config.h"
#include "manager/app/tasks.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/installer/path_validation.h"
#include "manager/installer/plugin_install_run.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTextEdit;
class QVBoxLayout;

namespace orvenmark::service {
struct ServiceState;
}

namespace orvenmark::gui {
class PathPicker;
class StatusLabel;

// What the wizard needs of the world; the defaults are the product's, tests replace pieces.
struct SetupWizardHost {
    std::function<void()> refresh_release_states;  // runs on a worker
    std::function<void()> restart;                 // starts the Manager anew and quits
    std::function<void()> quit;                    // ends the Manager through its normal shut-down
    std::function<bool(const QString& url)> open_url;
    // The decline message; returns when the user closed it.
    std::function<void(QWidget* parent, const QString& title, const QString& text)> show_warning;
    // A yes/no question (installs still running); true for yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> ask;
    std::function<bool(QWidget* parent, const std::filesystem::path& folder)> confirm_reinstall;
    std::function<bool(const std::filesystem::path& folder)> engine_running_from;
    std::function<comfyui_setup::InstallOptions(const std::filesystem::path& folder)> engine_options;
    // The ComfyUI folder dialog; answers the chosen folder or an empty text.
    std::function<QString(QWidget* parent, const QString& start_dir)> choose_comfyui_dir;
    std::function<std::filesystem::path()> bridge_dir;
    installer::FullInstallFunction full_install = installer::default_full_install();
    installer::ValidationProbes probes = installer::default_validation_probes();
    service::ServiceState* state = nullptr;  // the window's shared state, saved with the API key
    int tick_ms = 1000;                      // countdowns and the elapsed-time line

    static SetupWizardHost defaults();
};

// The progress dots above the title.
class StepDots : public QWidget {
    Q_OBJECT
public:
    explicit StepDots(int total, QWidget* parent = nullptr);
    void set_current(int index);
    int current() const { return current_; }
    int total() const { return total_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int total_;
    int current_ = 0;
};

class SetupWizard : public QWidget, public tasks::AsyncCallbackOwner {
    Q_OBJECT
public:
    static constexpr int TOTAL_STEPS = 3;
    enum Page { Welcome = 0, Privacy = 1, Engine = 2, Plugins = 3, Account = 4 };

    explicit SetupWizard(SetupWizardHost host, QWidget* parent = nullptr);
    ~SetupWizard() override;

    std::vector<tasks::WorkerSignalsPtr>* active_signals() override { return &active_signals_; }

    int current_step() const { return current_step_; }
    bool verified(int page) const;
    // Whether the release-state refresh and the folder detection have been applied (tests wait).
    bool settled() const { return release_refresh_applied_ && detection_applied_; }
    bool engine_run_going() const { return comfy_state_ != EngineRun::Idle; }
    bool plugin_run_going() const { return plugins_running_; }

    void show_step(int index);
    void on_next();
    void on_back();
    void on_skip();
    void dismiss_wizard();
    void on_verify();
    void on_lang_changed(int index);
    void on_privacy_toggled(bool checked);
    void on_privacy_decline();
    void complete_setup_with_restart();

    void verify_comfyui();
    void wiz_install_comfyui(bool preserve_log);
    void wiz_reinstall_comfyui();
    void comfy_done();
    void update_install_timer();
    void choose_wizard_comfyui_dir();
    void copy_comfy_log();
    void copy_install_log();
    void verify_plugins();

    // Controls, for the main window and tests.
    QFrame* card() const { return card_; }
    StepDots* step_dots() const { return dots_; }
    QStackedWidget* stack() const { return stack_; }
    QLabel* title_label() const { return title_; }
    QLabel* subtitle_label() const { return subtitle_; }
    QLabel* status_line() const { return status_; }
    QPushButton* close_button() const { return close_btn_; }
    QPushButton* skip_button() const { return skip_btn_; }
    QPushButton* back_button() const { return back_btn_; }
    QPushButton* install_button() const { return install_btn_; }
    QPushButton* next_button() const { return next_btn_; }
    QComboBox* language_combo() const { return lang_combo_; }
    QLabel* welcome_description() const { return welcome_desc_; }
    QCheckBox* privacy_checkbox() const { return privacy_check_; }
    QPushButton* decline_button() const { return decline_btn_; }
    PathPicker* comfy_picker() const { return comfy_picker_; }
    StatusLabel* comfy_status() const { return comfy_status_; }
    QPushButton* comfy_install_button() const { return comfy_install_btn_; }
    QPushButton* comfy_reinstall_button() const { return comfy_reinstall_btn_; }
    QProgressBar* comfy_progress_bar() const { return comfy_bar_; }
    QLabel* comfy_stage_label() const { return comfy_stage_; }
    QTextEdit* comfy_log() const { return comfy_log_; }
    QPushButton* comfy_copy_button() const { return comfy_copy_btn_; }
    PathPicker* plugin_picker(const std::string& dcc_id) const;
    StatusLabel* install_status() const { return install_status_; }
    QTextEdit* install_log() const { return install_log_; }
    QPushButton* install_copy_button() const { return install_copy_btn_; }
    QLineEdit* api_key_field() const { return api_key_field_; }
    QLabel* api_status_note() const { return api_status_; }
    QLabel* api_badge() const { return api_badge_; }
    QDialog* success_dialog() const { return success_dialog_; }
    QLabel* countdown_label() const { return countdown_label_; }

signals:
    void finished();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    enum class EngineRun { Idle, Installing, Removing };
    struct PluginRow {
        std::string dcc_id;
        std::string validation_key;
        std::string config_key;
        PathPicker* picker = nullptr;
    };

    void build_card(const config::ConfigDocument& stored);
    void build_steps(const config::ConfigDocument& stored);
    QWidget* build_welcome_page();
    QWidget* build_privacy_page();
    QWidget* build_engine_page();
    QWidget* build_plugin_page(const config::ConfigDocument& stored);
    QWidget* build_account_page(const config::ConfigDocument& stored);
    void renew_language_texts();
    void apply_navigation();
    void fit_navigation();
    void set_status(const QString& text, const QString& tone);
    void set_look(QPushButton* button, const char* look);
    bool leave_running_installs(const QString& action);
    void apply_release_gate();
    void start_release_refresh();
    void start_detection(const config::ConfigDocument& stored);
    void update_api_status();
    void refresh_engine_buttons();

    EngineRunView comfy_run_view();
    void begin_engine_install_view(bool preserve_log);
    void comfy_log_line(const QString& html);
    void comfy_install_failed(const QString& message);
    void comfy_removal_failed(const QString& error, bool attempted = true);
    void stop_install_timer();
    void install_log_line(const QString& html);
    void apply_plugin_results(const std::vector<installer::InstallStep>& steps);
    void apply_plugin_error(const QString& error);

    void show_success_screen();
    void wait_for_runs_then_quit();

    SetupWizardHost host_;
    std::vector<tasks::WorkerSignalsPtr> active_signals_;
    std::map<int, bool> verified_{{Engine, false}, {Plugins, false}, {Account, false}};
    int current_step_ = 0;

    QFrame* card_ = nullptr;
    StepDots* dots_ = nullptr;
    QFrame* divider_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* close_btn_ = nullptr;
    QPushButton* skip_btn_ = nullptr;
    QLabel* lang_label_ = nullptr;
    QComboBox* lang_combo_ = nullptr;
    QPushButton* back_btn_ = nullptr;
    QPushButton* install_btn_ = nullptr;
    QPushButton* next_btn_ = nullptr;

    QLabel* welcome_desc_ = nullptr;
    std::vector<QLabel*> welcome_steps_;
    QLabel* docs_link_ = nullptr;
    QLabel* privacy_desc_ = nullptr;
    QCheckBox* privacy_check_ = nullptr;
    QPushButton* decline_btn_ = nullptr;

    PathPicker* comfy_picker_ = nullptr;
    StatusLabel* comfy_status_ = nullptr;
    QPushButton* comfy_install_btn_ = nullptr;
    QPushButton* comfy_reinstall_btn_ = nullptr;
    QProgressBar* comfy_bar_ = nullptr;
    QLabel* comfy_stage_ = nullptr;
    QTextEdit* comfy_log_ = nullptr;
    QPushButton* comfy_copy_btn_ = nullptr;
    EngineRun comfy_state_ = EngineRun::Idle;
    EngineRunController engine_runs_;
    QElapsedTimer install_started_;
    QTimer install_timer_;

    std::vector<PluginRow> rows_;
    StatusLabel* install_status_ = nullptr;
    QTextEdit* install_log_ = nullptr;
    QPushButton* install_copy_btn_ = nullptr;
    bool plugins_running_ = false;

    QLineEdit* api_key_field_ = nullptr;
    QLabel* api_status_ = nullptr;
    QLabel* api_badge_ = nullptr;

    QPointer<QDialog> success_dialog_;
    QPointer<QLabel> countdown_label_;
    RestartCountdown countdown_;
    QTimer quit_wait_timer_;

    bool release_refresh_applied_ = false;
    bool detection_applied_ = false;
};

}  // namespace orvenmark::gui
