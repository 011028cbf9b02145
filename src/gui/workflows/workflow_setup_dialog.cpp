/*
 * Builds and runs a modal form that ties a workflow's nodes to roles such as prompt, seed, model,
 * images and outputs, and returns the finished mapping as JSON. The widgets hold the working
 * state: current_state() reads them into a MappingFormState, form_ does the reasoning on that
 * copy, and write_state() puts a changed copy back. Edits to mapped fields end in
 * update_mapping_preview(), which evaluates the state again and refreshes hints, readiness and the
 * Save button. quiet_ holds that refresh back while code changes many widgets. build_ui() must
 * create the widgets, write the initial state and connect signals in that order.
 */
#include "gui/workflows/workflow_setup_dialog.h"

#include "gui/widgets/os_open.h"
#include "gui/widgets/style_hooks.h"
#include "gui/widgets/text_helpers.h"
#include "gui/workflows/workflows_tab.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/json_text.h"
#include "support/qt_text.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

namespace orvenmark::gui {

using mapping_form::MappingFormState;
using support::Json;

namespace {

using text::q;
using text::u;

// Second data slot of a check list row. Qt::UserRole holds the item's value and this one its role
// string, so both stay with the row and read_list() can recover them without a side table.
constexpr int ROLE_DATA = Qt::UserRole + 1;

// `name` is the label's object name, which the theme's rules select on.
QLabel* plain_label(const QString& text, const char* name, QWidget* parent, bool wrap = true) {
    auto* label = new QLabel(text, parent);
    // Workflow names, paths and notes end up in these labels. With Qt's default format detection,
    // a name like "<b>x</b>" would be drawn as bold text instead of being shown as written.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

QPushButton* small_action_button(const QString& text, QWidget* parent, std::function<void()> handler) {
    auto* button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setObjectName(QStringLiteral("setup_small_button"));
    // The button doubles as the context object, so the connection ends with it. The handler itself
    // often captures the dialog object, which must therefore outlive the button.
    QObject::connect(button, &QPushButton::clicked, button, [handler = std::move(handler)] { handler(); });
    return button;
}

// Starts hidden and empty, so a form row made from it shows no text until set_field_hint() has
// something to say.
QLabel* field_hint_label(QWidget* parent) {
    auto* label = plain_label(QString(), "field_hint", parent);
    label->setProperty("tone", QStringLiteral("info"));
    label->hide();
    return label;
}

// Shows a hint under a field, or hides the label when the text is blank after trimming, so that a
// stale hint from an earlier evaluation cannot remain on screen.
void set_field_hint(QLabel* label, const mapping_form::FieldHint& hint) {
    const QString text = q(hint.text).trimmed();
    if (text.isEmpty()) {
        label->hide();
        return;
    }
    QString kind = q(hint.kind).trimmed().toLower();
    // The tone is limited to three values that style rules can match. " Warn " becomes "warn" in
    // the line above and is kept, while an unknown kind such as "error" falls back to "info".
    if (kind != QStringLiteral("ok") && kind != QStringLiteral("warn")) kind = QStringLiteral("info");
    // Goes through the helper rather than a bare setProperty(), because Qt does not restyle a
    // widget by itself when a property used in a style sheet selector changes.
    set_style_property(label, "tone", kind);
    label->setText(text);
    label->show();
}

QWidget* section_label_widget(const QString& title, const QString& subtitle, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 8, 0, 2);
    layout->setSpacing(2);
    layout->addWidget(plain_label(title, "setup_section_title", box, false));
    // The subtitle wraps but the title does not. With an empty subtitle no label is created, so no
    // spacing is left for it.
    if (!subtitle.isEmpty()) layout->addWidget(plain_label(subtitle, "setup_section_subtitle", box));
    return box;
}

QComboBox* build_combo(const mapping_form::CandidateList& items, QWidget* parent, bool wide = true) {
    auto* combo = new QComboBox(parent);
    if (wide) combo->setMinimumWidth(340);
    // Index 0 is an entry with empty data, meaning unmapped. select_value() falls back to index 0,
    // so clearing a field in the state, or giving a value that is not offered, shows "None", and
    // current_value() then returns an empty string.
    combo->addItem(QStringLiteral("None"), QString());
    for (const auto& item : items) combo->addItem(q(item.label), q(item.value));
    return combo;
}

// Makes a combo from literal label and data pairs, without a "None" entry. The order matters:
// select_value() picks the first pair when the state holds an unknown value, so that pair acts as
// the default.
QComboBox* fixed_combo(std::initializer_list<std::pair<const char*, const char*>> entries, QWidget* parent) {
    auto* combo = new QComboBox(parent);
    for (const auto& [text, value] : entries)
        combo->addItem(QString::fromUtf8(text), QString::fromUtf8(value));
    return combo;
}

// The state carries the second string of each pair, not the label. Changing a label affects the
// display alone, while changing a data string alters what form_ receives and which earlier values
// can be selected.
QComboBox* owner_combo(QWidget* parent) {
    return fixed_combo({{"DCC Override", "houdini"}, {"Workflow-Owned", "workflow"}}, parent);
}

// Selects the entry whose data equals value exactly, else the first entry.
void select_value(QComboBox* combo, const std::string& value) {
    // A value missing from the entries is not kept anywhere in the combo. The next current_state()
    // reads back the first entry's data in its place.
    const int index = combo->findData(q(value));
    combo->setCurrentIndex(index < 0 ? 0 : index);
}

std::string current_value(const QComboBox* combo) {
    return u(combo->currentData().toString());
}

// Creates one row per item, in the order given. write_list() later matches rows to items by
// position, so this order has to stay the same for the life of the dialog. Passing the list to the
// row's constructor appends the row and makes the list its owner.
QListWidget* check_list(const std::vector<mapping_form::CheckItem>& items, int max_height, QWidget* parent) {
    auto* list = new QListWidget(parent);
    list->setMaximumHeight(max_height);
    for (const auto& item : items) {
        auto* row = new QListWidgetItem(q(item.label), list);
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        row->setData(Qt::UserRole, q(item.value));
        row->setData(ROLE_DATA, q(item.role));
        // Setting a check state is also what makes the checkbox appear; the user-checkable flag
        // alone does not draw one.
        row->setCheckState(item.checked ? Qt::Checked : Qt::Unchecked);
    }
    return list;
}

// Rebuilds the items from the rows, including unticked ones and those hidden by a filter.
// Filtering therefore does not drop a choice from the mapping, and the result keeps the row order
// that write_list() relies on.
std::vector<mapping_form::CheckItem> read_list(const QListWidget* list) {
    std::vector<mapping_form::CheckItem> out;
    for (int i = 0; i < list->count(); ++i) {
        const QListWidgetItem* row = list->item(i);
        out.push_back({u(row->text()), u(row->data(Qt::UserRole).toString()),
                       row->checkState() == Qt::Checked, u(row->data(ROLE_DATA).toString())});
    }
    return out;
}

// Copies ticks and roles back by position and leaves labels and values alone, so a caller may edit
// items but must not reorder them. If the lengths differ, the shorter one wins: with three rows
// and two items, the third row stays as it was.
void write_list(QListWidget* list, const std::vector<mapping_form::CheckItem>& items) {
    // Stops itemChanged from firing for each tick and role. The view still repaints, because it
    // listens to the list's internal model, whose signals are not blocked. Callers must refresh
    // whatever depends on the rows themselves.
    const QSignalBlocker block(list);
    for (int i = 0; i < list->count() && i < static_cast<int>(items.size()); ++i) {
        QListWidgetItem* row = list->item(i);
        row->setCheckState(items[static_cast<std::size_t>(i)].checked ? Qt::Checked : Qt::Unchecked);
        row->setData(ROLE_DATA, q(items[static_cast<std::size_t>(i)].role));
    }
}

QWidget* button_row(std::initializer_list<QPushButton*> buttons, QWidget* parent, int top_margin) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, top_margin, 0, 0);
    layout->setSpacing(8);
    for (QPushButton* b : buttons) layout->addWidget(b);
    // The stretch takes up the spare width, which keeps the buttons at their natural size on the
    // left.
    layout->addStretch(1);
    return row;
}

QLineEdit* filter_edit(const QString& placeholder, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setPlaceholderText(placeholder);
    edit->setClearButtonEnabled(true);
    edit->setObjectName(QStringLiteral("setup_filter"));
    return edit;
}

QString join_q(const std::vector<std::string>& parts, const QString& sep) {
    QStringList list;
    for (const auto& p : parts) list << q(p);
    return list.join(sep);
}

}  // namespace

// Turns a std::exception thrown while building or running the dialog into an error text for the
// caller. Cancelling is not an error: it sets no error text, so the two endings can be told apart.
WorkflowSetupOutcome exec_workflow_setup_dialog(QWidget* parent, const WorkflowSetupRequest& request) {
    WorkflowSetupOutcome outcome;
    try {
        OpenInComfyFn open;
        if (auto* tab = qobject_cast<WorkflowsTab*>(parent)) {
            // The callback outlives this block and may be called while the dialog is open.
            // QPointer turns null if the tab is destroyed, and the callback then does nothing.
            // With a parent of another type, open stays empty and open_workflow_file() hands the
            // file to the operating system.
            QPointer<WorkflowsTab> page(tab);
            open = [page](const QString& name, const QString& id, const Json& document) {
                if (page) page->open_workflow_in_comfy(name, id, document);
            };
        }
        WorkflowSetupDialog dialog(parent, request, std::move(open));
        outcome.mapping = dialog.exec_and_get_mapping();
    } catch (const std::exception& e) {
        outcome.error = QStringLiteral("Could not open the mapping dialog:\n") + q(e.what());
    }
    return outcome;
}

// The inputs are moved into form_, so the body reads the workflow name through form_.inputs() and
// not from the emptied parameter. build_ui() comes last because its widgets need dialog_ as their
// parent.
WorkflowSetupDialog::WorkflowSetupDialog(QWidget* parent, mapping_form::MappingFormInputs inputs,
                                         OpenInComfyFn open_in_comfy)
    : form_(std::move(inputs)), open_in_comfy_(std::move(open_in_comfy)) {
    dialog_ = new QDialog(parent);
    dialog_->setWindowTitle(QStringLiteral("Workflow Setup \u2014 ") + q(form_.inputs().workflow_name));
    dialog_->resize(760, 620);
    dialog_->setMinimumSize(760, 560);
    dialog_->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    dialog_->setObjectName(QStringLiteral("workflow_setup_dialog"));
    build_ui();
}

WorkflowSetupDialog::~WorkflowSetupDialog() {
    // As a child of the caller's widget the dialog would otherwise live on until that widget goes.
    // Deleting it here also removes the child widgets and connections whose lambdas capture this
    // object.
    delete dialog_;
}

// Applies a change to the whole form as one step: read the widgets into a state, let change edit
// it, write it back, then refresh once. Without quiet_, a button such as Clear Images would
// trigger an evaluation for each combo that changes, with the form half updated.
template <typename Change>
void WorkflowSetupDialog::bulk(Change&& change) {
    quiet_ = true;
    MappingFormState state = current_state();
    change(state);
    write_state(state);
    quiet_ = false;
    // Has to be called by hand, because write_list() blocks the itemChanged signal that would
    // normally bring the role box up to date.
    sync_selected_output_role();
    update_mapping_preview();
}

void WorkflowSetupDialog::build_ui() {
    const auto& in = form_.inputs();
    const auto& parsed = in.parsed;
    // Used twice: check_list() makes its rows from it here, and write_state() later uses it to set
    // the combos. Both need the same item order.
    const MappingFormState initial = form_.initial_state();

    auto* root = new QVBoxLayout(dialog_);
    root->setContentsMargins(18, 16, 18, 16);
    root->setSpacing(12);
    auto* scroll = new QScrollArea(dialog_);
    scroll->setObjectName(QStringLiteral("workflow_setup_scroll"));
    // The scroll area polished its scroll bar when it made it, before it had the name its rules
    // select on.
    repolish(scroll->verticalScrollBar());
    // Lets the content follow the width of the viewport. As the horizontal scroll bar is off, long
    // text has to wrap to stay readable, which is why plain_label() wraps by default.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    root->addWidget(scroll, 1);
    // Placed in the outer layout and not in the scrolled content, so Save and Cancel stay in view
    // however long the form is.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, dialog_);
    save_btn = buttons->button(QDialogButtonBox::Save);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog_, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog_, &QDialog::reject);
    root->addWidget(buttons);

    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("workflow_setup_content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 8, 0);
    column->setSpacing(12);
    scroll->setWidget(content);

    column->addWidget(plain_label(q(in.workflow_name), "setup_title", content));
    {
        auto* name_form = new QFormLayout();
        // Filled here because write_state() does not write the display name. It is not connected
        // to the preview either; current_state() picks up the text whenever it runs, including on
        // Save.
        display_name_edit = new QLineEdit(q(initial.display_name), content);
        display_name_edit->setPlaceholderText(QStringLiteral("Display name shown in Orvenmark"));
        display_name_edit->setObjectName(QStringLiteral("setup_display_name"));
        name_form->addRow(plain_label(QStringLiteral("Workflow name"), "setup_name_label", content, false),
                          display_name_edit);
        column->addLayout(name_form);
    }
    column->addWidget(plain_label(q(in.workflow_file.string()), "setup_file", content));
    open_btn =
        small_action_button(QStringLiteral("Open in ComfyUI"), content, [this] { open_workflow_file(); });
    reveal_btn = small_action_button(QStringLiteral("Reveal"), content, [this] { reveal_workflow_file(); });
    // The suggestion is computed from the current state and replaces it as a whole. The name box
    // keeps its text, since write_state() leaves it alone.
    reset_btn = small_action_button(QStringLiteral("Reset to Suggestions"), content, [this] {
        bulk([this](MappingFormState& s) { s = form_.suggested_form_state(s); });
    });
    column->addWidget(button_row({open_btn, reveal_btn, reset_btn}, content, 0));
    column->addWidget(plain_label(
        QString::number(parsed.image_inputs.size()) + QStringLiteral(" image inputs \u2022 ") +
            QString::number(parsed.video_inputs.size()) + QStringLiteral(" video inputs \u2022 ") +
            QString::number(parsed.outputs.size()) + QStringLiteral(" outputs \u2022 ") +
            QString::number(parsed.params.size()) + QStringLiteral(" params"),
        "setup_counts", content));
    column->addWidget(plain_label(
        QStringLiteral(
            "Saved setup is read automatically by the Manager and supported DCCs, including Figma."),
        "setup_note", content));
    if (in.ui_format)
        column->addWidget(plain_label(
            QStringLiteral(
                "This workflow is in ComfyUI UI/workflow format. Mapping can be less reliable unless the "
                "active Engine "
                "exposes matching node definitions. Prompt-format JSON remains the most reliable option."),
            "setup_format_warning", content));
    const std::string policy_text = workflow_mapping::workflow_resolution_policy_text(in.policy);
    if (!policy_text.empty()) column->addWidget(plain_label(q(policy_text), "setup_policy", content));
    if (!in.setup_notes.empty())
        column->addWidget(plain_label(
            QStringLiteral("Setup notes: ") + join_q(in.setup_notes, QStringLiteral("  \u2022  ")),
            "setup_notes", content));
    {
        // The two counts fill the text in order, so 3 and 2 give "model targets 3 (2 with live
        // options)". Zero gets its own wording.
        const auto [models, with_options] = form_.model_param_options_summary();
        const QString model_part =
            models == 0
                ? QStringLiteral("model targets none detected")
                : QStringLiteral("model targets %1 (%2 with live options)").arg(models).arg(with_options);
        column->addWidget(plain_label(
            QStringLiteral("Active engine: ") + q(in.engine_label) + QStringLiteral(" \u2022 ") +
                q(in.engine_url) + QStringLiteral(" \u2022 reopen Setup after switching Engine \u2022 ") +
                model_part,
            "setup_engine", content));
    }
    readiness_label = new QLabel(content);
    readiness_label->setObjectName(QStringLiteral("setup_readiness"));
    // Rich text, unlike the other labels, because update_mapping_preview() fills it with HTML from
    // format_callout_html().
    readiness_label->setTextFormat(Qt::RichText);
    readiness_label->setWordWrap(true);
    column->addWidget(readiness_label);

    auto* form = new QFormLayout();
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignTop);
    form->setFormAlignment(Qt::AlignTop);
    form->setHorizontalSpacing(16);
    form->setVerticalSpacing(10);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    column->addLayout(form);
    auto row_label = [content](const QString& text) {
        return plain_label(text, "setup_row_label", content, false);
    };
    // Captures locals by reference, so it must not be stored or connected to a signal; it is valid
    // only while build_ui() runs.
    auto add = [&](const QString& label, QWidget* field) { form->addRow(row_label(label), field); };

    form->addRow(section_label_widget(QStringLiteral("Core Mapping"),
                                      QStringLiteral("Prompt, seed, model, and resolution ownership."),
                                      content));
    prompt_combo = build_combo(form_.prompt_items(), content);
    add(QStringLiteral("Prompt"), prompt_combo);
    prompt_owner_combo = owner_combo(content);
    add(QStringLiteral("Prompt Ownership"), prompt_owner_combo);
    prompt_field_hint = field_hint_label(content);
    form->addRow(prompt_field_hint);
    seed_combo = build_combo(form_.seed_items(), content);
    add(QStringLiteral("Seed"), seed_combo);
    seed_owner_combo = owner_combo(content);
    add(QStringLiteral("Seed Ownership"), seed_owner_combo);
    seed_field_hint = field_hint_label(content);
    form->addRow(seed_field_hint);
    {
        // A form row takes a single field widget, so this box joins the combo and the download
        // button. The combo has the stretch factor and takes the spare width.
        auto* box = new QWidget(content);
        auto* layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        model_combo = build_combo(form_.model_items(), box);
        model_download_btn = small_action_button(QStringLiteral("No Download"), box,
                                                 [this] { open_selected_model_catalog_download(); });
        // Text, state and enabled flag are placeholders until the first update_mapping_preview()
        // at the end of this method sets them from an evaluation.
        model_download_btn->setEnabled(false);
        model_download_btn->setObjectName(QStringLiteral("model_download"));
        model_download_btn->setProperty("state", QStringLiteral("missing"));
        layout->addWidget(model_combo, 1);
        layout->addWidget(model_download_btn);
        add(QStringLiteral("Model"), box);
    }
    model_owner_combo = owner_combo(content);
    add(QStringLiteral("Model Ownership"), model_owner_combo);
    model_field_hint = field_hint_label(content);
    form->addRow(model_field_hint);

    form->addRow(section_label_widget(
        QStringLiteral("Image Roles"),
        QStringLiteral("Map workflow image loaders to Orvenmark's primary/reference/style/AOV inputs."),
        content));
    // The order must match the index used by MappingFormState::image_role(), because combo, label
    // and role are tied together by position alone. If IMAGE_ROLE_COUNT grows without a new label
    // here, the extra slots are null and their rows get a blank label.
    const std::array<const char*, mapping_form::IMAGE_ROLE_COUNT> image_labels = {
        "Primary Image", "Reference Image", "Style Image",     "Alpha / Matte",
        "Depth",         "Normal",          "Background Only", "Objects Only"};
    // One candidate list serves all the role combos. Picking an image in one combo does not remove
    // it from the others, so two roles can point to the same image.
    const mapping_form::CandidateList images = form_.image_items();
    for (std::size_t i = 0; i < image_combos.size(); ++i) {
        image_combos[i] = build_combo(images, content);
        add(QString::fromUtf8(image_labels[i]), image_combos[i]);
    }
    recommend_images_btn = small_action_button(QStringLiteral("Recommend Images"), content, [this] {
        bulk([this](MappingFormState& s) { form_.apply_recommended_image_roles(s); });
    });
    clear_images_btn = small_action_button(QStringLiteral("Clear Images"), content, [this] {
        bulk([](MappingFormState& s) {
            // An empty string matches the data of the "None" entry, so write_state() shows these
            // combos as unmapped.
            for (std::size_t i = 0; i < mapping_form::IMAGE_ROLE_COUNT; ++i) s.image_role(i).clear();
        });
    });
    add(QStringLiteral("Image Actions"), button_row({recommend_images_btn, clear_images_btn}, content, 0));
    images_field_hint = field_hint_label(content);
    form->addRow(images_field_hint);

    form->addRow(section_label_widget(
        QStringLiteral("Video Inputs"),
        QStringLiteral("Pick which workflow video nodes the DCC should drive for local video workflows."),
        content));
    {
        auto* box = new QWidget(content);
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        video_filter_edit = filter_edit(QStringLiteral("Filter video inputs by node or title..."), box);
        video_filter_info = plain_label(QString(), "setup_filter_info", box, false);
        video_input_list = check_list(initial.video_inputs, 100, box);
        // Works on the rows the filter currently shows and leaves hidden rows as they are. With an
        // empty filter that means the whole list.
        select_visible_video_btn = small_action_button(
            QStringLiteral("Select Visible"), box, [this] { set_visible_checked(video_input_list, true); });
        clear_visible_video_btn = small_action_button(
            QStringLiteral("Clear Visible"), box, [this] { set_visible_checked(video_input_list, false); });
        layout->addWidget(video_filter_edit);
        layout->addWidget(video_filter_info);
        layout->addWidget(video_input_list);
        layout->addWidget(button_row({select_visible_video_btn, clear_visible_video_btn}, box, 6));
        add(QStringLiteral("Video Inputs"), box);
    }
    video_field_hint = field_hint_label(content);
    form->addRow(video_field_hint);
    resolution_mode_combo = fixed_combo({{"Patch mapped width / height", "patch_node_inputs"},
                                         {"Workflow-owned", "workflow_owned"},
                                         {"Legacy auto patch", "legacy_auto_patch"}},
                                        content);
    add(QStringLiteral("Resolution Mode"), resolution_mode_combo);
    resolution_width_combo = build_combo(form_.width_items(), content);
    add(QStringLiteral("Resolution Width"), resolution_width_combo);
    resolution_height_combo = build_combo(form_.height_items(), content);
    add(QStringLiteral("Resolution Height"), resolution_height_combo);
    resolution_field_hint = field_hint_label(content);
    form->addRow(resolution_field_hint);

    form->addRow(section_label_widget(
        QStringLiteral("Outputs"),
        QStringLiteral("Choose what the DCC should collect and how each output should be treated."),
        content));
    {
        auto* box = new QWidget(content);
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        output_filter_edit = filter_edit(QStringLiteral("Filter outputs by node or title..."), box);
        output_filter_info = plain_label(QString(), "setup_filter_info", box, false);
        output_list = check_list(initial.outputs, 120, box);
        recommend_output_roles_btn = small_action_button(QStringLiteral("Recommend Roles"), box, [this] {
            bulk([this](MappingFormState& s) { form_.apply_recommended_output_roles(s); });
        });
        select_visible_outputs_btn = small_action_button(QStringLiteral("Select Visible"), box,
                                                         [this] { set_visible_checked(output_list, true); });
        clear_visible_outputs_btn = small_action_button(QStringLiteral("Clear Visible"), box,
                                                        [this] { set_visible_checked(output_list, false); });
        layout->addWidget(output_filter_edit);
        layout->addWidget(output_filter_info);
        layout->addWidget(output_list);
        layout->addWidget(button_row(
            {recommend_output_roles_btn, select_visible_outputs_btn, clear_visible_outputs_btn}, box, 6));
        add(QStringLiteral("Outputs"), box);
    }
    // A separate choice from the ticks in the list above: picking an entry here starts a new
    // evaluation but ticks no row.
    primary_output_combo = build_combo(form_.output_items(), content);
    add(QStringLiteral("Hero Output"), primary_output_combo);
    // Edits the role stored in the current row of output_list and is not read by current_state()
    // itself. "auto" must stay first, because sync_selected_output_role() falls back to index 0
    // for a missing or unknown role.
    output_role_combo = fixed_combo({{"Auto", "auto"},
                                     {"Aux", "aux"},
                                     {"Preview", "preview"},
                                     {"Alpha", "alpha"},
                                     {"Depth", "depth"},
                                     {"Normal", "normal"},
                                     {"Video", "video"},
                                     {"Background", "background"},
                                     {"Objects", "objects"}},
                                    content);
    output_role_combo->setEnabled(false);
    add(QStringLiteral("Selected Output Role"), output_role_combo);
    outputs_field_hint = field_hint_label(content);
    form->addRow(outputs_field_hint);

    form->addRow(section_label_widget(
        QStringLiteral("Workflow Controls"),
        QStringLiteral("Expose workflow params back into the DCC for interactive tweaking."), content));
    {
        auto* box = new QWidget(content);
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        exposed_filter_edit = filter_edit(QStringLiteral("Filter controls by node or input name..."), box);
        exposed_filter_info = plain_label(QString(), "setup_filter_info", box, false);
        exposed_params_list = check_list(initial.exposed_params, 180, box);
        recommend_controls_btn = small_action_button(QStringLiteral("Recommend Controls"), box, [this] {
            bulk([this](MappingFormState& s) { form_.apply_recommended_exposed_params(s); });
        });
        clear_controls_btn = small_action_button(QStringLiteral("Clear Controls"), box, [this] {
            bulk([](MappingFormState& s) {
                for (auto& item : s.exposed_params) item.checked = false;
            });
        });
        layout->addWidget(exposed_filter_edit);
        layout->addWidget(exposed_filter_info);
        layout->addWidget(exposed_params_list);
        layout->addWidget(button_row({recommend_controls_btn, clear_controls_btn}, box, 6));
        add(QStringLiteral("Expose Params"), box);
    }

    preview_label = plain_label(QString(), "setup_preview", content);
    ownership_label = plain_label(QString(), "setup_ownership", content);
    targets_label = plain_label(QString(), "setup_targets", content);
    coverage_label = plain_label(QString(), "setup_coverage", content);
    validation_label = plain_label(QString(), "setup_validation", content);
    // Hidden until an evaluation returns a validation text, so no empty line shows under the form.
    validation_label->hide();
    for (QLabel* l : {preview_label, ownership_label, targets_label, coverage_label, validation_label})
        column->addWidget(l);
    column->addWidget(plain_label(
        QStringLiteral(
            "This creates a Orvenmark sidecar next to the workflow so DCC clients can load and render "
            "it deterministically."),
        "setup_file", content));
    column->addStretch(1);

    // Initial selection and the policy, before anything is wired.
    write_state(initial);
    apply_policy_lock();

    // Shared by the combo and list connections; it takes no arguments, and Qt lets a slot ignore
    // those a signal sends. The quiet_ check is what lets write_state() change combos without an
    // evaluation for each.
    const auto evaluate = [this] {
        if (!quiet_) update_mapping_preview();
    };
    for (QComboBox* combo :
         {prompt_combo, prompt_owner_combo, seed_combo, seed_owner_combo, model_combo, model_owner_combo,
          resolution_mode_combo, resolution_width_combo, resolution_height_combo, primary_output_combo})
        QObject::connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), dialog_, evaluate);
    for (QComboBox* combo : image_combos)
        QObject::connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), dialog_, evaluate);
    // The role box is brought up to date first, since ticking or unticking the current row decides
    // whether its role can be edited.
    QObject::connect(output_list, &QListWidget::itemChanged, dialog_, [this] {
        if (quiet_) return;
        sync_selected_output_role();
        update_mapping_preview();
    });
    // Moving to another row changes what the role box shows but nothing in the mapping, so no
    // evaluation is needed.
    QObject::connect(output_list, &QListWidget::currentItemChanged, dialog_,
                     [this] { sync_selected_output_role(); });
    // Reacts to picks by the user. sync_selected_output_role() blocks this combo's signals while
    // it sets the index, so showing a row's role does not write it back.
    QObject::connect(output_role_combo, qOverload<int>(&QComboBox::currentIndexChanged), dialog_,
                     [this] { apply_selected_output_role(); });
    QObject::connect(video_input_list, &QListWidget::itemChanged, dialog_, evaluate);
    QObject::connect(exposed_params_list, &QListWidget::itemChanged, dialog_, evaluate);
    QObject::connect(output_filter_edit, &QLineEdit::textChanged, dialog_, [this] {
        filter_list(output_list, output_filter_edit, output_filter_info, QStringLiteral("outputs"));
    });
    QObject::connect(video_filter_edit, &QLineEdit::textChanged, dialog_, [this] {
        filter_list(video_input_list, video_filter_edit, video_filter_info, QStringLiteral("video inputs"));
    });
    QObject::connect(exposed_filter_edit, &QLineEdit::textChanged, dialog_, [this] {
        filter_list(exposed_params_list, exposed_filter_edit, exposed_filter_info,
                    QStringLiteral("controls"));
    });

    // The filter boxes are still empty and have sent no signal, so these calls fill the info lines
    // for the first time. The final preview needs the widgets in place, as it reads the form and
    // sets the hints and Save button.
    filter_list(output_list, output_filter_edit, output_filter_info, QStringLiteral("outputs"));
    filter_list(video_input_list, video_filter_edit, video_filter_info, QStringLiteral("video inputs"));
    sync_selected_output_role();
    filter_list(exposed_params_list, exposed_filter_edit, exposed_filter_info, QStringLiteral("controls"));
    update_mapping_preview();
}

// Disables the three resolution fields when the policy fixes them. Disabling stops the user but
// not the code: write_state() can still set them and current_state() still reads them.
void WorkflowSetupDialog::apply_policy_lock() {
    const QString tooltip = q(form_.resolution_tooltip());
    if (!tooltip.isEmpty()) resolution_mode_combo->setToolTip(tooltip);
    if (form_.resolution_locked())
        for (QComboBox* combo : {resolution_mode_combo, resolution_width_combo, resolution_height_combo})
            combo->setEnabled(false);
}

// Takes a snapshot of the form from the data behind the widgets, not from the labels shown, except
// for the display name and the list labels. Changing the returned copy has no effect until it goes
// through write_state().
MappingFormState WorkflowSetupDialog::current_state() const {
    MappingFormState s;
    s.prompt = current_value(prompt_combo);
    s.prompt_owner = current_value(prompt_owner_combo);
    s.seed = current_value(seed_combo);
    s.seed_owner = current_value(seed_owner_combo);
    s.model = current_value(model_combo);
    s.model_owner = current_value(model_owner_combo);
    for (std::size_t i = 0; i < image_combos.size(); ++i) s.image_role(i) = current_value(image_combos[i]);
    s.resolution_mode = current_value(resolution_mode_combo);
    s.resolution_width = current_value(resolution_width_combo);
    s.resolution_height = current_value(resolution_height_combo);
    s.hero_output = current_value(primary_output_combo);
    s.outputs = read_list(output_list);
    s.video_inputs = read_list(video_input_list);
    s.exposed_params = read_list(exposed_params_list);
    s.display_name = u(display_name_edit->text());
    return s;
}

void WorkflowSetupDialog::write_state(const MappingFormState& s) {
    // The old flag is kept and restored because bulk() calls this with quiet_ already set. Setting
    // it to false at the end would cut the caller's quiet phase short. Combos still send their
    // signals here, and the flag makes the evaluate handler ignore them.
    const bool was_quiet = quiet_;
    quiet_ = true;
    select_value(prompt_combo, s.prompt);
    select_value(prompt_owner_combo, s.prompt_owner);
    select_value(seed_combo, s.seed);
    select_value(seed_owner_combo, s.seed_owner);
    select_value(model_combo, s.model);
    select_value(model_owner_combo, s.model_owner);
    for (std::size_t i = 0; i < image_combos.size(); ++i) select_value(image_combos[i], s.image_role(i));
    select_value(resolution_mode_combo, s.resolution_mode);
    select_value(resolution_width_combo, s.resolution_width);
    select_value(resolution_height_combo, s.resolution_height);
    select_value(primary_output_combo, s.hero_output);
    write_list(video_input_list, s.video_inputs);
    write_list(output_list, s.outputs);
    write_list(exposed_params_list, s.exposed_params);
    quiet_ = was_quiet;
}

// Hides rows that do not match and reports the counts. Ticks are left untouched, so a ticked row
// that is filtered out still belongs to the mapping.
void WorkflowSetupDialog::filter_list(QListWidget* list, QLineEdit* edit, QLabel* info, const QString& noun) {
    const QString needle = edit->text().trimmed().toLower();
    int visible = 0, checked_visible = 0, checked = 0;
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        // Matches a part of the label without regard to case: typing " Save " gives the needle
        // "save", which finds "SaveImage". An empty needle matches each row.
        const bool show = needle.isEmpty() || item->text().toLower().contains(needle);
        item->setHidden(!show);
        const bool ticked = item->checkState() == Qt::Checked;
        // A bool adds 1 or 0, so this counts ticks over the whole list, while checked_visible
        // below counts those in view.
        checked += ticked;
        if (show) {
            ++visible;
            checked_visible += ticked;
        }
    }
    if (needle.isEmpty())
        info->setText(
            QStringLiteral("Showing all %1 %2 \u2022 %3 selected").arg(list->count()).arg(noun).arg(checked));
    else
        info->setText(QStringLiteral("Showing %1/%2 %3 \u2022 %4 selected in view")
                          .arg(visible)
                          .arg(list->count())
                          .arg(noun)
                          .arg(checked_visible));
}

void WorkflowSetupDialog::set_visible_checked(QListWidget* list, bool checked) {
    {
        // Blocks itemChanged so that ticking many rows does not evaluate the form once per row.
        // The inner scope lifts the block before the refresh below, which then has to be called
        // directly.
        const QSignalBlocker block(list);
        for (int i = 0; i < list->count(); ++i)
            if (!list->item(i)->isHidden())
                list->item(i)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    }
    // Only the output list feeds the role box, which may need enabling or disabling if its current
    // row was just ticked or unticked.
    if (list == output_list) sync_selected_output_role();
    update_mapping_preview();
}

// Carries the role from the current output row to the combo; apply_selected_output_role() goes the
// other way. Without a current row the combo is disabled and shows "Auto".
void WorkflowSetupDialog::sync_selected_output_role() {
    // Without this block, showing a row could change it. A stored role that the combo does not
    // know is displayed as "Auto", and the index change would make apply_selected_output_role()
    // overwrite the stored role with "auto".
    const QSignalBlocker block(output_role_combo);
    QListWidgetItem* item = output_list->currentItem();
    if (!item) {
        output_role_combo->setEnabled(false);
        output_role_combo->setCurrentIndex(0);
        return;
    }
    // A role can be edited only while its output is ticked; the stored role of an unticked row is
    // still shown.
    output_role_combo->setEnabled(item->checkState() == Qt::Checked);
    QString role = item->data(ROLE_DATA).toString();
    if (role.isEmpty()) role = QStringLiteral("auto");
    const int index = output_role_combo->findData(role);
    output_role_combo->setCurrentIndex(index < 0 ? 0 : index);
}

// Stores the chosen role in the current output row, from which read_list() picks it up for the
// mapping. It does nothing when no row is current.
void WorkflowSetupDialog::apply_selected_output_role() {
    QListWidgetItem* item = output_list->currentItem();
    if (!item) return;
    QString role = output_role_combo->currentData().toString();
    if (role.isEmpty()) role = QStringLiteral("auto");
    {
        // setData() would send itemChanged, whose handler would set the combo again and run an
        // evaluation on top of the one below.
        const QSignalBlocker block(output_list);
        item->setData(ROLE_DATA, role);
    }
    output_role_combo->setEnabled(item->checkState() == Qt::Checked);
    update_mapping_preview();
}

// Evaluates a fresh snapshot and pushes the result into the labels, hints and buttons. It changes
// none of the widgets that current_state() reads, so it cannot set itself off again.
void WorkflowSetupDialog::update_mapping_preview() {
    // Kept as a member because open_selected_model_catalog_download() uses its URL later. The
    // download button thus follows the model chosen at the last evaluation.
    evaluation_ = form_.evaluate(current_state());
    const mapping_form::Evaluation& e = evaluation_;
    preview_label->setText(q(e.preview));
    ownership_label->setText(q(e.ownership));
    targets_label->setText(q(e.targets));
    const QString state = q(e.download_state);
    // Only "download" enables the button. "api" gets its own text, and other states read "No
    // Download", while the style property below receives the state unchanged.
    model_download_btn->setText(state == QStringLiteral("download") ? QStringLiteral("Download Model")
                                : state == QStringLiteral("api")    ? QStringLiteral("API Only")
                                                                    : QStringLiteral("No Download"));
    model_download_btn->setEnabled(state == QStringLiteral("download"));
    set_style_property(model_download_btn, "state", state);
    model_download_btn->setToolTip(plain_text_tooltip(q(e.download_tooltip)));
    coverage_label->setText(q(e.coverage));
    set_field_hint(prompt_field_hint, e.prompt_hint);
    set_field_hint(seed_field_hint, e.seed_hint);
    set_field_hint(model_field_hint, e.model_hint);
    set_field_hint(images_field_hint, e.images_hint);
    set_field_hint(video_field_hint, e.video_hint);
    set_field_hint(resolution_field_hint, e.resolution_hint);
    set_field_hint(outputs_field_hint, e.outputs_hint);
    if (e.validation_text.empty()) {
        validation_label->hide();
    } else {
        validation_label->setText(q(e.validation_text));
        validation_label->show();
    }
    // Narrows the case to the three names used for styling; an unlisted one is styled as "ready".
    // This affects the look alone, since Save is governed by save_enabled.
    const char* readiness = e.readiness_case == "blocked"    ? "blocked"
                            : e.readiness_case == "warnings" ? "warnings"
                                                             : "ready";
    set_style_property(readiness_label, "readiness", QString::fromLatin1(readiness));
    readiness_label->setText(format_callout_html(q(e.readiness_text), q(e.readiness_tone)));
    readiness_label->setToolTip(plain_text_tooltip(q(e.readiness_text)));
    save_btn->setEnabled(e.save_enabled);
    save_btn->setToolTip(plain_text_tooltip(q(e.save_tooltip)));
}

void WorkflowSetupDialog::warn(const QString& text) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Workflow Setup"), text, QMessageBox::Ok, dialog_);
    // Messages may contain exception text, which is shown as written even if it looks like markup.
    // The box is a child of dialog_, so it opens over that window, which itself stays on top.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// Reads the file from disk again, so it opens what is saved there and not the edits in this form.
// Reading comes before either way of opening, so a file that cannot be parsed gives a warning and
// nothing is opened.
void WorkflowSetupDialog::open_workflow_file() {
    const auto& in = form_.inputs();
    Json document;
    try {
        document = workflow_mapping::load_json_utf8(in.workflow_file);
    } catch (const std::exception& e) {
        warn(QStringLiteral("Could not read the workflow JSON:\n") + q(e.what()));
        return;
    }
    const QString stem = q(in.workflow_file.stem().string());
    if (open_in_comfy_) {
        // The file stem serves as the id and also as the name when the workflow has none:
        // "portrait.json" gives "portrait" for both.
        const QString name = in.workflow_name.empty() ? stem : q(in.workflow_name);
        open_in_comfy_(name, stem, document);
        return;
    }
    if (!open_path_in_os(q(in.workflow_file.string())))
        warn(QStringLiteral("Could not open the workflow file."));
}

void WorkflowSetupDialog::reveal_workflow_file() {
    if (!reveal_path_in_os(q(form_.inputs().workflow_file.string())))
        warn(QStringLiteral("Could not reveal the workflow file."));
}

void WorkflowSetupDialog::open_selected_model_catalog_download() {
    const QUrl url(q(evaluation_.download_url));
    const QString scheme = url.scheme().toLower();
    // Catalog rows come from outside: only web addresses are handed to the browser.
    if (evaluation_.download_url.empty() || !url.isValid() ||
        (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))) {
        warn(QStringLiteral("No downloadable model URL is available for the currently selected model."));
        return;
    }
    QDesktopServices::openUrl(url);
}

// Shows the dialog until the user cancels or a valid form is saved. Cancelling gives nullopt.
// Exceptions pass to the caller, and exec_workflow_setup_dialog() turns them into an error text.
std::optional<Json> WorkflowSetupDialog::exec_and_get_mapping() {
    while (true) {
        if (dialog_->exec() != QDialog::Accepted) return std::nullopt;
        // Accepting hides the dialog but keeps its widgets, so the values can still be read. When
        // validation finds a problem, the next exec() brings the same form back with the user's
        // edits intact.
        const MappingFormState state = current_state();
        if (auto problem = form_.validate_before_save(state)) {
            warn(q(*problem));
            continue;
        }
        // Builds from the very snapshot that was validated, so the check and the result cannot
        // differ.
        return form_.build_mapping(state);
    }
}

}  // namespace orvenmark::gui
