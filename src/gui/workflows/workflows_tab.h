#pragma once
// The Workflows page: the hosted and product-local workflows of the workflows manifest and the
// user's own workflow files, one card each in three collapsible sections; publishes the list into
// state.json, links the folder of user workflows, runs a user workflow's mapping setup, checks the
// engine for missing node types and hands workflows to ComfyUI's editor.
//
// A load does its disk and engine work on one worker (workflow_library); the UI thread only swaps
// the cards, a few per event-loop turn. One load runs at a time (until its last card is built): a
// request during a load queues one more, whose answer replaces the superseded one.
#include "gui/workflows/local_workflow_card.h"
#include "gui/workflows/workflow_setup_dialog.h"
#include "manager/app/tasks.h"
#include "manager/workflows/comfy_editor_handoff.h"
#include "manager/workflows/mapping_status.h"
#include "manager/workflows/missing_nodes.h"
#include "manager/workflows/workflow_library.h"
#include "support/json_io.h"
#include "support/paths.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;

namespace orvenmark::service {
struct ServiceState;
}

namespace orvenmark::gui {

class CollapsibleSection;
class PathPicker;
class StatusLabel;
class WorkflowCard;

// What the page uses of the main window and the outside world. The main window's constructor
// fills it in; tests build the page from one directly.
struct WorkflowsTabHost {
    service::ServiceState* state = nullptr;
    // The selected engine's URL (Engine page, else state, else configuration), no trailing "/".
    std::function<std::string()> engine_url;
    // The node check's engine: the state's comfyui_url, else the Engine page's URL.
    std::function<std::string()> node_check_url;
    std::function<mapping_status::EngineProbe()> mapping_probe = [] {
        return mapping_status::default_engine_probe();
    };
    missing_nodes::NodeCheckEngine node_check_engine = missing_nodes::default_node_check_engine();
    comfy_editor_handoff::HandoffEngine handoff_engine = comfy_editor_handoff::default_handoff_engine();
    // Run once per page on a worker; its answer is ignored.
    std::function<void()> refresh_model_catalog;
    WorkflowSetupDialogFn setup_dialog = exec_workflow_setup_dialog;
    support::Platform platform = support::current_platform();
    // The engine as the product-local cards see it (which source is active, its URL, the restart).
    LocalEngineView local_engine = default_local_engine_view();
};

class WorkflowsTab : public QWidget, public tasks::AsyncCallbackOwner {
    Q_OBJECT

public:
    explicit WorkflowsTab(WorkflowsTabHost host, QWidget* parent = nullptr);
    ~WorkflowsTab() override;

    // Rebuilds the list, the cards and the published state (in the background).
    void load_workflows();
    // The Load / Unload button.
    void toggle_local_workflows();
    void set_local_wf_loaded(bool loaded);
    void check_missing_nodes();
    // The card's Setup / Edit Setup action.
    void open_workflow_setup(WorkflowCard* card);
    // Edit in ComfyUI of a user workflow card, and the mapping dialog's Open in ComfyUI.
    void open_local_workflow_in_comfy(const support::Json& entry);
    void open_workflow_in_comfy(const QString& name, const QString& workflow_id,
                                const support::Json& document);
    void set_setup_dialog(WorkflowSetupDialogFn dialog) { host_.setup_dialog = std::move(dialog); }

    bool loading() const { return loading_; }
    const std::vector<QPointer<WorkflowCard>>& cards() const { return cards_; }
    CollapsibleSection* local_section() const { return local_section_; }
    CollapsibleSection* user_section() const { return user_section_; }
    CollapsibleSection* cloud_section() const { return cloud_section_; }
    PathPicker* local_wf_picker() const { return picker_; }
    QPushButton* local_wf_btn() const { return load_btn_; }
    StatusLabel* local_wf_status() const { return folder_status_; }
    QLabel* local_wf_hint() const { return hint_lbl_; }
    QPushButton* check_nodes_btn() const { return check_btn_; }
    QPushButton* refresh_btn() const { return refresh_btn_; }
    QGroupBox* missing_box() const { return missing_box_; }
    QPlainTextEdit* missing_text() const { return missing_text_; }

    bool accept_async_callback() override { return true; }
    std::vector<tasks::WorkerSignalsPtr>* active_signals() override { return &active_signals_; }

signals:
    // A load's cards are in place (or the load found nothing and changed nothing).
    void workflows_loaded();
    // A message box the page opened (tests read and close it).
    void message_shown(const QString& title, const QString& text);

private:
    void build_layout();
    void refresh_model_catalog_in_background();
    void apply_load(const workflow_library::LibraryLoadPtr& load);
    void build_card_batch();
    void finish_cards(const workflow_library::LibraryLoad& load);
    void end_load();
    void clear_cards();
    void add_cloud_notice();
    WorkflowCard* add_user_card(const workflow_library::UserWorkflow& workflow);
    void apply_report(WorkflowCard* card, const mapping_status::WorkflowMappingReport& report);
    void update_state_entry(const support::Json& wf_info);
    void save_state();
    void finish_setup(const std::filesystem::path& workflow_file, QPointer<WorkflowCard> card,
                      const WorkflowSetupRequest& request);
    void refresh_card_after_save(const std::filesystem::path& workflow_file, QPointer<WorkflowCard> card,
                                 const QString& display_name);
    void run_handoff(std::function<comfy_editor_handoff::HandoffResult()> handoff);
    void show_handoff_result(const comfy_editor_handoff::HandoffResult& result);
    void warn(const QString& title, const QString& text);

    WorkflowsTabHost host_;
    std::vector<tasks::WorkerSignalsPtr> active_signals_;
    std::vector<QPointer<WorkflowCard>> cards_;
    bool catalog_refresh_started_ = false;
    bool loading_ = false;
    bool reload_pending_ = false;
    // The answer whose cards are being built, the next one to build, whether it was saved.
    workflow_library::LibraryLoadPtr building_;
    std::size_t next_card_ = 0;
    bool published_ = true;
    tasks::UICallbackBridge* save_bridge_ = nullptr;
    int save_generation_ = 0;
    std::vector<QPointer<WorkflowCard>> retired_cards_;

    QScrollArea* scroll_ = nullptr;
    QPushButton* check_btn_ = nullptr;
    QPushButton* refresh_btn_ = nullptr;
    CollapsibleSection* local_section_ = nullptr;
    CollapsibleSection* user_section_ = nullptr;
    CollapsibleSection* cloud_section_ = nullptr;
    QWidget* user_cards_ = nullptr;
    PathPicker* picker_ = nullptr;
    QPushButton* load_btn_ = nullptr;
    StatusLabel* folder_status_ = nullptr;
    QLabel* hint_lbl_ = nullptr;
    QGroupBox* missing_box_ = nullptr;
    QPlainTextEdit* missing_text_ = nullptr;
};

}  // namespace orvenmark::gui
