#pragma once
// The card of a product-local workflow (one the maker ships for the local engine): whether its
// models and custom nodes are present in the managed engine's folder, one action button that sets
// the workflow up, completes, verifies or repairs its setup, or cancels a running setup, and Delete
// for the downloaded models. While a setup runs the card shows a progress bar, paints a translucent
// fill across itself and keeps a log window open.
//
// The run itself lives in manager/workflows/local_workflow_setup on a worker; the card follows it
// through the process-wide registry of runs, so a card rebuilt by a page reload during a run comes
// up Running, shows that run's reports (its end too, when it ends meanwhile) and can cancel it,
// and a second run of the workflow never starts. The log window belongs to the card that shows
// it: a rebuilt card takes over the window of the run it follows, and a card takes its window
// along when it goes.
#include "gui/workflows/workflow_card.h"
#include "manager/app/tasks.h"
#include "manager/workflows/local_workflow_requirements.h"
#include "manager/workflows/local_workflow_setup.h"

#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace orvenmark::gui {

// What the card needs of the engine; the page fills it from its main window. Each is called on
// the UI thread only.
struct LocalEngineView {
    std::function<bool()> managed_active;  // the managed engine is the selected source
    std::function<std::string()> url;      // the active engine's URL, no trailing "/"
    std::function<local_workflow_setup::RestartAnswer()> restart;  // the Engine page's start
};
// From the configuration alone; restart answers "Manager context not found.".
LocalEngineView default_local_engine_view();

class LocalWorkflowCard : public WorkflowCard {
    Q_OBJECT

public:
    using ConfirmFn = std::function<bool(QWidget* parent, const QString& title, const QString& text)>;
    using InformFn = std::function<void(QWidget* parent, const QString& title, const QString& text)>;

    LocalWorkflowCard(Json wf_info, std::filesystem::path bridge_dir, std::filesystem::path comfyui_dir,
                      QWidget* parent = nullptr, LocalEngineView engine = default_local_engine_view(),
                      std::string gpu_platform = local_workflow_requirements::detect_gpu_platform());
    ~LocalWorkflowCard() override;

    const std::filesystem::path& comfyui_dir() const { return requirements_->comfyui_dir(); }
    const local_workflow_requirements::LocalWorkflowRequirements& requirements() const {
        return *requirements_;
    }
    // The entry's path, else the cached copy, else the shipped file.
    std::optional<std::filesystem::path> workflow_file() const override {
        return requirements_->workflow_json_path();
    }

    bool running() const { return downloading_; }
    bool cancelling() const { return cancelling_; }
    bool repair_required() const { return force_setup_required_; }
    double download_progress() const { return download_progress_; }

    void update_button_state(bool set_status = true);
    void handle_download_button();
    void cancel_active_download();
    void set_download_progress(double fraction);
    void download_models();
    void delete_models();
    // The required node types the active engine lacks, with an error text (blocking: call from a worker).
    local_workflow_setup::MissingNodes missing_runtime_nodes(double timeout_s = 10.0) const;

    void set_confirm(ConfirmFn confirm) { confirm_ = std::move(confirm); }
    void set_inform(InformFn inform) { inform_ = std::move(inform); }

    QPushButton* download_btn() const { return download_btn_; }
    QPushButton* delete_btn() const { return delete_btn_; }
    QProgressBar* activity_bar() const { return activity_bar_; }
    QLabel* activity_label() const { return activity_label_; }
    QLabel* models_lbl() const { return models_lbl_; }
    QLabel* custom_nodes_lbl() const { return custom_nodes_lbl_; }
    QDialog* log_window() const { return log_window_; }
    QPlainTextEdit* log_view() const { return log_view_; }
    QLabel* log_status() const { return log_status_; }

signals:
    // The run this card follows has ended and the card shows its outcome ("" success).
    void run_finished(const QString& outcome);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string run_key() const;
    void follow(const std::shared_ptr<local_workflow_setup::SetupRun>& run);
    void on_run_event(const local_workflow_setup::RunEvent& event);
    void finish_run(const std::string& outcome);
    void set_status(const QString& look, const QString& text);
    void show_progress_text(const QString& text, std::optional<double> fraction);
    void apply_action_style(bool cancel, bool disabled);

    // Takes over the log window of the run this card follows, when an earlier card left one.
    void adopt_run_window();
    bool owns_log_window() const;
    void show_nodes_live_log(bool clear = true, const QString& title = QString());
    void append_nodes_live_log(const QString& text);
    // Tone: running, ok, error or muted (the theme colours each).
    void set_nodes_live_log_status(const QString& text, const QString& tone = QStringLiteral("muted"));
    void finish_nodes_live_log(bool ok, const QString& message);

    std::shared_ptr<local_workflow_requirements::LocalWorkflowRequirements> requirements_;
    LocalEngineView engine_;
    ConfirmFn confirm_;
    InformFn inform_;
    tasks::UICallbackBridge* ui_bridge_ = nullptr;
    std::shared_ptr<local_workflow_setup::SetupRun> run_;
    std::uint64_t attachment_ = 0;

    bool downloading_ = false;
    bool cancelling_ = false;
    bool force_setup_required_ = false;
    double download_progress_ = 0.0;

    QLabel* models_lbl_ = nullptr;
    QLabel* custom_nodes_lbl_ = nullptr;
    QProgressBar* activity_bar_ = nullptr;
    QLabel* activity_label_ = nullptr;
    QPushButton* download_btn_ = nullptr;
    QPushButton* delete_btn_ = nullptr;
    QPointer<QDialog> log_window_;
    QPlainTextEdit* log_view_ = nullptr;
    QLabel* log_status_ = nullptr;
    QPushButton* log_close_btn_ = nullptr;
};

}  // namespace orvenmark::gui
