#pragma once
// The Applications page: the managed ComfyUI engine's folder with its install area, one row per DCC
// application with its folder, Reinstall and Install, and Validate Paths / Re-Install All with the
// inline install log. Everything slow (release states, finders, footprint checks, installs,
// validation) runs on workers; the page only applies their answers.
#include "gui/engine/engine_run_controller.h"
#include "gui/widgets/path_picker.h"
#include "gui/widgets/restart_countdown.h"
#include "manager/app/config.h"
#include "manager/app/tasks.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/installer/engine_install_run.h"
#include "manager/installer/path_validation.h"
#include "manager/installer/plugin_install_run.h"

#include <QMap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QVBoxLayout;
class QPushButton;

namespace orvenmark::gui {
class LiveLogDialog;
class StatusLabel;

// What the page needs of the world; the defaults are the product's, tests replace pieces.
struct SetupTabHost {
    std::function<void()> refresh_release_states;  // runs on a worker
    std::function<void()> restart;                 // starts the Manager anew and quits
    std::function<bool(const std::filesystem::path& folder)> engine_running_from;
    std::function<bool(QWidget* parent, const std::filesystem::path& folder)> confirm_reinstall;
    std::function<comfyui_setup::InstallOptions(const std::filesystem::path& folder)> engine_options;
    // The ComfyUI folder dialog; answers the chosen folder or an empty text.
    std::function<QString(QWidget* parent, const QString& start_dir)> choose_comfyui_dir;
    installer::SingleInstallDeps single_install = installer::default_single_install_deps();
    installer::FullInstallFunction full_install = installer::default_full_install();
    installer::FootprintCheck footprint = installer::default_footprint_check();
    installer::ValidationProbes probes = installer::default_validation_probes();
    int tick_ms = 1000;
    int validation_watchdog_ms = 15000;
    int footprint_debounce_ms = 300;

    static SetupTabHost defaults();
};

// The ComfyUI folder dialog at the field's current text; the choice as the engine folder it stands
// for (the managed folder's name appended when it holds no ComfyUI), or an empty text.
QString prompt_for_comfyui_dir(QWidget* parent, const QString& current,
                               const std::function<QString(QWidget*, const QString&)>& chooser);

// The question before a reinstall wipes the engine folder (its models are kept); true for yes.
bool ask_engine_reinstall(QWidget* parent, const std::filesystem::path& folder);

class SetupTab : public QWidget, public tasks::AsyncCallbackOwner {
    Q_OBJECT
public:
    explicit SetupTab(SetupTabHost host, QWidget* parent = nullptr);
    ~SetupTab() override;

    std::vector<tasks::WorkerSignalsPtr>* active_signals() override { return &active_signals_; }

    // Lines of background checks (the main window's ffmpeg check) for the inline install log.
    void append_install_log(const QString& line);
    QString install_log_text() const;
    // Rewrites the fields from the configuration after the setup wizard closed: keys "comfyui",
    // "houdini" and the other rows' configuration keys. An unusable Houdini folder and empty rows
    // are filled by detection.
    void set_path_fields(const QMap<QString, QString>& paths_by_key);

    // Row access, by DCC id (houdini ... photoshop, figma).
    PathPicker* picker(const std::string& dcc_id) const;
    StatusLabel* status(const std::string& dcc_id) const;
    QPushButton* install_button(const std::string& dcc_id) const;
    QPushButton* reinstall_button(const std::string& dcc_id) const;
    PathPicker* comfy_picker() const { return comfy_picker_; }
    QPushButton* comfy_install_button() const { return comfy_install_btn_; }
    QPushButton* comfy_reinstall_button() const { return comfy_reinstall_btn_; }
    StatusLabel* comfy_status() const { return comfy_status_; }
    QProgressBar* comfy_progress_bar() const { return comfy_progress_bar_; }
    QLabel* comfy_stage_label() const { return comfy_stage_label_; }
    QPlainTextEdit* comfy_log() const { return comfy_log_; }
    QWidget* comfy_install_area() const { return comfy_area_; }
    QPushButton* validate_button() const { return validate_btn_; }
    QPushButton* install_all_button() const { return install_all_btn_; }
    StatusLabel* summary_label() const { return summary_; }
    QPlainTextEdit* install_log() const { return install_log_; }
    LiveLogDialog* plugin_log_dialog() const { return plugin_dialog_; }
    LiveLogDialog* comfy_log_dialog() const { return comfy_dialog_; }
    bool countdown_active() const;
    // Whether the first detection and the release-state refresh have been applied (tests wait on it).
    bool startup_settled() const { return detection_applied_ && release_refresh_applied_; }

    std::pair<bool, QString> dcc_is_marked_installed(const std::string& dcc_id) const;
    std::pair<bool, QString> dcc_is_marked_installed(const std::string& dcc_id,
                                                     const config::ConfigDocument& doc) const;
    void refresh_dcc_action_buttons();
    config::ConfigDocument save_setup_paths();
    void run_single_dcc_install(const std::string& dcc_id, bool reinstall = false);
    void run_install();
    void validate_paths();
    void install_comfyui(bool preserve_log = false);
    void reinstall_comfyui();
    void choose_comfyui_dir();
    void start_single_dcc_restart_countdown(int seconds = 5);
    void start_setup_restart_countdown(int seconds = 5);

private:
    struct Row {
        std::string dcc_id;
        std::string validation_key;
        std::string config_key;
        PathPicker* picker = nullptr;
        StatusLabel* status = nullptr;
        QPushButton* install = nullptr;
        QPushButton* reinstall = nullptr;
        bool gate_locked = false;
        bool busy = false;
    };

    void build();
    void build_comfy_row(QWidget* content, QVBoxLayout* layout);
    Row* row(const std::string& dcc_id);
    const Row* row(const std::string& dcc_id) const;
    void attach_dcc_action_buttons(Row& r);
    void set_dcc_action_busy(const std::string& dcc_id, bool busy, bool reinstall = false);
    std::string resolve_dcc_install_target_path(Row& r, const config::ConfigDocument& cfg);
    void set_bottom_buttons_enabled(bool enabled);
    void refresh_comfy_buttons();
    void apply_release_gate(bool initial);
    void start_release_refresh();
    void start_detection(const QString& houdini_stored);
    void schedule_footprint_check();
    void run_footprint_check();
    void fail_single(Row& r, const QString& name, const QString& message);
    void finish_single(const std::string& dcc_id, bool reinstall,
                       const installer::SingleInstallResult& result);

    void show_install_log();
    LiveLogDialog* ensure_plugin_live_log_dialog();
    LiveLogDialog* ensure_comfy_live_log_dialog();
    void append_plugin_install_log(const QString& text);
    void comfy_log_append(const QString& text);
    void comfy_stage_update(int step, const QString& label, int total);
    void comfy_install_failed(const QString& message);
    void comfy_install_done();
    void comfy_removal_failed(const QString& message);
    EngineRunView comfy_run_view();
    void show_comfy_area();

    void apply_validation_result(const installer::ValidationResult& result);
    void apply_validation_error(int request_id, const QString& error);
    void validation_watchdog_fired();
    RestartCountdown::Steps restart_steps(int seconds);
    void start_countdown(RestartCountdown::Steps steps);
    void refresh_for_countdown();

    SetupTabHost host_;
    std::vector<Row> rows_;
    std::vector<tasks::WorkerSignalsPtr> active_signals_;

    PathPicker* comfy_picker_ = nullptr;
    QPushButton* comfy_install_btn_ = nullptr;
    QPushButton* comfy_reinstall_btn_ = nullptr;
    QWidget* comfy_area_ = nullptr;
    StatusLabel* comfy_status_ = nullptr;
    QProgressBar* comfy_progress_bar_ = nullptr;
    QLabel* comfy_stage_label_ = nullptr;
    QPlainTextEdit* comfy_log_ = nullptr;
    bool comfy_running_ = false;
    bool comfy_failed_ = false;
    EngineRunController engine_runs_;
    tasks::WorkerSignalsPtr comfy_install_signals_;
    tasks::WorkerSignalsPtr comfy_reinstall_signals_;

    QPushButton* validate_btn_ = nullptr;
    QPushButton* install_all_btn_ = nullptr;
    StatusLabel* summary_ = nullptr;
    QPlainTextEdit* install_log_ = nullptr;
    LiveLogDialog* plugin_dialog_ = nullptr;
    LiveLogDialog* comfy_dialog_ = nullptr;
    int singles_running_ = 0;
    bool install_all_running_ = false;

    int validation_request_id_ = 0;
    bool validation_running_ = false;
    QTimer validation_watchdog_;
    tasks::WorkerSignalsPtr validation_signals_;

    QTimer footprint_debounce_;
    QTimer buttons_debounce_;  // a typed folder refreshes the buttons after the same pause
    std::map<std::string, std::pair<std::string, bool>> footprint_missing_;  // dcc id -> (folder, missing)
    int footprint_generation_ = 0;

    RestartCountdown countdown_;

    bool detection_applied_ = false;
    bool release_refresh_applied_ = false;
    int detection_generation_ = 0;
};

}  // namespace orvenmark::gui
