#pragma once
// The Updates page: the Manager's own update, the workflow pack and the plugins (a check, an
// update action, and per plugin a release picker with an Install button), over one output box.
// Every network and disk step runs on a worker owned by the page; results that arrive after the
// page is gone are dropped.
#include "gui/widgets/restart_countdown.h"
#include "manager/app/config.h"
#include "manager/app/tasks.h"
#include "manager/updates/plugin_reinstall.h"
#include "manager/updates/plugin_releases.h"
#include "manager/updates/self_update.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace orvenmark::gui {

// What the page calls beyond the update service's documents; tests replace single members.
struct UpdateTabServices {
    std::function<updater::UpdateCheckResult()> check_manager;
    std::function<void(const std::string& url, const std::string& sha256,
                       const updater::DownloadProgress& progress)>
        apply_manager_update;
    updater::ReinstallServices reinstall;
    std::function<void()> restart_manager;  // starts the Manager anew and quits this one
    std::function<void()> quit_manager;     // quits without starting anything
    std::function<void()> reload_workflows;
    std::function<bool()> installs_running;  // a restart or quit waits while this says yes
    int countdown_interval_ms = 1000;

    // The real update service, installers, restart and quit; reload_workflows stays empty.
    static UpdateTabServices defaults();
};

// "Downloading... 1.0 / 2.0 MB (50%)", the completion text at 100 %, or the size alone without a total.
QString manager_download_progress_text(std::int64_t received, std::int64_t total);

class UpdateTab : public QWidget, public tasks::AsyncCallbackOwner {
    Q_OBJECT
public:
    explicit UpdateTab(UpdateTabServices services);
    ~UpdateTab() override;

    std::vector<tasks::WorkerSignalsPtr>* active_signals() override { return &active_signals_; }

    void append_update_output(const QString& line);
    QPlainTextEdit* update_output() const { return update_output_; }

    void check_manager_update();
    void check_workflow_update();
    void check_plugin_updates();
    void check_all_updates();
    void refresh_plugin_release_controls();

    // Widgets, for the window and for tests.
    struct PluginRow {
        std::string id;
        QString name;
        QPushButton* name_button = nullptr;
        QLabel* version = nullptr;
        QComboBox* picker = nullptr;
        QPushButton* install = nullptr;
    };
    const std::vector<PluginRow>& plugin_rows() const { return rows_; }
    QLabel* manager_status() const { return manager_status_; }
    QPushButton* manager_check_button() const { return manager_check_; }
    QPushButton* manager_update_button() const { return manager_update_; }
    QLabel* workflow_version() const { return workflow_version_; }
    QLabel* workflow_status() const { return workflow_status_; }
    QPushButton* workflow_check_button() const { return workflow_check_; }
    QPushButton* workflow_update_button() const { return workflow_update_; }
    QLabel* plugins_status() const { return plugins_status_; }
    QPushButton* plugins_check_button() const { return plugins_check_; }
    QPushButton* update_all_button() const { return update_all_; }

private:
    enum class Look { Neutral, Good, Failed, Disabled, Installed, Fresh };
    static void set_look(QLabel* label, Look look);
    void build();
    void set_install_button(PluginRow& row);
    void set_install_button(PluginRow& row, const config::ConfigDocument& doc);
    void on_picker_changed(PluginRow& row);
    void install_selected(PluginRow& row);
    void update_all_plugins();
    void after_plugin_install();
    void start_plugin_restart_countdown();
    void update_manager();
    void start_manager_restart_countdown();
    RestartCountdown::Steps restart_steps(QLabel* status);
    void update_workflows();
    void show_output();
    void set_install_buttons_enabled(bool enabled);
    PluginRow* row_for(const std::string& id);

    UpdateTabServices services_;
    std::vector<tasks::WorkerSignalsPtr> active_signals_;
    tasks::UICallbackBridge* bridge_ = nullptr;

    std::string manager_url_;
    std::string manager_sha256_;
    std::vector<updater::PluginUpdateItem> plugin_updates_;
    updater::PluginReleaseCatalog catalog_;

    QLabel* manager_version_ = nullptr;
    QLabel* manager_status_ = nullptr;
    QPushButton* manager_check_ = nullptr;
    QPushButton* manager_update_ = nullptr;
    QLabel* workflow_version_ = nullptr;
    QLabel* workflow_status_ = nullptr;
    QPushButton* workflow_check_ = nullptr;
    QPushButton* workflow_update_ = nullptr;
    QLabel* plugins_status_ = nullptr;
    QPushButton* plugins_check_ = nullptr;
    QPushButton* update_all_ = nullptr;
    std::vector<PluginRow> rows_;
    QPlainTextEdit* update_output_ = nullptr;

    RestartCountdown manager_countdown_;
    RestartCountdown plugin_countdown_;
};

}  // namespace orvenmark::gui
