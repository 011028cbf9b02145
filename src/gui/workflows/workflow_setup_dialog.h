#pragma once
// The mapping dialog of a user workflow: ties the workflow's nodes and inputs to what the DCC
// plugins drive, evaluates the mapping after every change and answers the mapping on Save. The
// Workflows page opens it through a replaceable member (WorkflowsTab::set_setup_dialog), so tests
// can answer for the dialog. The thinking lives in manager/workflows/mapping_form; this class
// builds the widgets, keeps a MappingFormState in step with them and shows what the form answers.
#include "manager/workflows/mapping_form.h"
#include "support/json_io.h"

#include <QString>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>

class QComboBox;
class QDialog;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QWidget;

namespace orvenmark::gui {

// What the page hands the dialog: the workflow and everything its background parse gathered.
struct WorkflowSetupRequest : mapping_form::MappingFormInputs {};

struct WorkflowSetupOutcome {
    std::optional<support::Json> mapping;  // Save: the mapping to write
    QString error;                         // the dialog could not be shown; nothing is written
    // Neither: the user cancelled.
};

using WorkflowSetupDialogFn =
    std::function<WorkflowSetupOutcome(QWidget* parent, const WorkflowSetupRequest&)>;

// The page's editor hand-off: (workflow name, workflow id, parsed workflow JSON).
using OpenInComfyFn =
    std::function<void(const QString& name, const QString& workflow_id, const support::Json& document)>;

// Runs the mapping dialog modally and answers what the user chose. Open in ComfyUI goes through
// the Workflows page when parent is one.
WorkflowSetupOutcome exec_workflow_setup_dialog(QWidget* parent, const WorkflowSetupRequest& request);

class WorkflowSetupDialog {
public:
    // open_in_comfy empty: Open in ComfyUI opens the file with the system's default application.
    WorkflowSetupDialog(QWidget* parent, mapping_form::MappingFormInputs inputs,
                        OpenInComfyFn open_in_comfy = {});
    ~WorkflowSetupDialog();
    WorkflowSetupDialog(const WorkflowSetupDialog&) = delete;
    WorkflowSetupDialog& operator=(const WorkflowSetupDialog&) = delete;

    // Runs the dialog until Save with no save problem (the mapping) or Cancel (nothing).
    std::optional<support::Json> exec_and_get_mapping();

    QDialog* dialog() const { return dialog_; }
    const mapping_form::MappingForm& form() const { return form_; }
    // The form as the widgets show it now.
    mapping_form::MappingFormState current_state() const;
    const mapping_form::Evaluation& last_evaluation() const { return evaluation_; }

    // Widgets, for the page's tests.
    QComboBox* prompt_combo = nullptr;
    QComboBox* prompt_owner_combo = nullptr;
    QComboBox* seed_combo = nullptr;
    QComboBox* seed_owner_combo = nullptr;
    QComboBox* model_combo = nullptr;
    QComboBox* model_owner_combo = nullptr;
    std::array<QComboBox*, mapping_form::IMAGE_ROLE_COUNT> image_combos{};
    QComboBox* resolution_mode_combo = nullptr;
    QComboBox* resolution_width_combo = nullptr;
    QComboBox* resolution_height_combo = nullptr;
    QComboBox* primary_output_combo = nullptr;
    QComboBox* output_role_combo = nullptr;
    QListWidget* output_list = nullptr;
    QListWidget* video_input_list = nullptr;
    QListWidget* exposed_params_list = nullptr;
    QLineEdit* output_filter_edit = nullptr;
    QLineEdit* video_filter_edit = nullptr;
    QLineEdit* exposed_filter_edit = nullptr;
    QLabel* output_filter_info = nullptr;
    QLabel* video_filter_info = nullptr;
    QLabel* exposed_filter_info = nullptr;
    QLineEdit* display_name_edit = nullptr;
    QPushButton* model_download_btn = nullptr;
    QPushButton* open_btn = nullptr;
    QPushButton* reveal_btn = nullptr;
    QPushButton* reset_btn = nullptr;
    QPushButton* recommend_images_btn = nullptr;
    QPushButton* clear_images_btn = nullptr;
    QPushButton* recommend_output_roles_btn = nullptr;
    QPushButton* select_visible_outputs_btn = nullptr;
    QPushButton* clear_visible_outputs_btn = nullptr;
    QPushButton* select_visible_video_btn = nullptr;
    QPushButton* clear_visible_video_btn = nullptr;
    QPushButton* recommend_controls_btn = nullptr;
    QPushButton* clear_controls_btn = nullptr;
    QPushButton* save_btn = nullptr;
    QLabel* readiness_label = nullptr;
    QLabel* preview_label = nullptr;
    QLabel* ownership_label = nullptr;
    QLabel* targets_label = nullptr;
    QLabel* coverage_label = nullptr;
    QLabel* validation_label = nullptr;
    QLabel* prompt_field_hint = nullptr;
    QLabel* seed_field_hint = nullptr;
    QLabel* model_field_hint = nullptr;
    QLabel* images_field_hint = nullptr;
    QLabel* video_field_hint = nullptr;
    QLabel* resolution_field_hint = nullptr;
    QLabel* outputs_field_hint = nullptr;

private:
    void build_ui();
    void write_state(const mapping_form::MappingFormState& state);
    void update_mapping_preview();
    void sync_selected_output_role();
    void apply_selected_output_role();
    void filter_list(QListWidget* list, QLineEdit* edit, QLabel* info, const QString& noun);
    void set_visible_checked(QListWidget* list, bool checked);
    void apply_policy_lock();
    void open_workflow_file();
    void reveal_workflow_file();
    void open_selected_model_catalog_download();
    void warn(const QString& text);
    // Bulk changes write many items: their own signals stay quiet and one evaluation follows.
    template <typename Change>
    void bulk(Change&& change);

    mapping_form::MappingForm form_;
    OpenInComfyFn open_in_comfy_;
    QDialog* dialog_ = nullptr;
    mapping_form::Evaluation evaluation_;
    bool quiet_ = false;
};

}  // namespace orvenmark::gui
