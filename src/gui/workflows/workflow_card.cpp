/*
 * Builds the card of one workflow from its JSON entry and keeps that entry, the widgets and the
 * files on disk in step. The handlers given to the constructor decide which widgets exist: without
 * a setup or edit handler the card has no action row, so those members stay null and the refresh
 * methods test for that. workflow_file() finds the workflow's JSON file, and the sidecar path, the
 * shown version and the enabled buttons all follow from it. Changes to the name or version go into
 * wf_info_ first and then out through write_entry(). The outcome of the mapping check comes in
 * through set_mapping_ready().
 */
#include "gui/workflows/workflow_card.h"

#include "gui/widgets/flow_layout.h"
#include "gui/widgets/os_open.h"
#include "gui/widgets/status_label.h"
#include "gui/widgets/style_hooks.h"
#include "gui/widgets/text_helpers.h"
#include "manager/workflows/workflow_library.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/json_text.h"
#include "support/paths.h"
#include "support/qt_text.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <system_error>

namespace orvenmark::gui {

namespace fs = std::filesystem;
using json_text::member;
using json_text::member_text;
using json_text::text_of;
using json_text::trim;

namespace {

using text::q;

// The buttons share one object name; the file_action property tells Open File and Reveal apart
// from Setup and Edit in ComfyUI.
QPushButton* action_button(const QString& text, bool file_action, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setObjectName(QStringLiteral("workflow_card_action"));
    button->setProperty("file_action", file_action);
    return button;
}

QLabel* wrapping_label(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

// Uses the error_code overload, so a path that can't be examined counts as absent instead of
// throwing into the UI code. A directory also counts as existing.
bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

// An entry that isn't a JSON object is replaced by an empty one, so the later lookups and the
// writes by key into wf_info_ have an object to work on. The card then shows "Unknown" as its
// name.
WorkflowCard::WorkflowCard(Json wf_info, fs::path bridge_dir, QWidget* parent, EditHandler edit_handler,
                           SetupHandler setup_handler, EntryWriter entry_writer)
    : QFrame(parent),
      wf_info_(wf_info.is_object() ? std::move(wf_info) : Json::object()),
      bridge_dir_(std::move(bridge_dir)),
      edit_handler_(std::move(edit_handler)),
      setup_handler_(std::move(setup_handler)),
      entry_writer_(std::move(entry_writer)) {
    setObjectName(QStringLiteral("workflow_card"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(6);

    auto* title_row = new QHBoxLayout;
    title_row->setSpacing(8);
    std::string name = member_text(wf_info_, "name");
    name_lbl_ = wrapping_label("workflow_name", this);
    set_wrapping_label_text(name_lbl_, q(name.empty() ? "Unknown" : name));
    name_lbl_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    title_row->addWidget(name_lbl_, 1);
    title_row->addStretch(0);
    category_lbl_ = new QLabel(this);
    category_lbl_->setTextFormat(Qt::PlainText);
    category_lbl_->setText(q(member_text(wf_info_, "category")));
    category_lbl_->setObjectName(QStringLiteral("workflow_category"));
    title_row->addWidget(category_lbl_);
    ver_lbl_ = new QLabel(this);
    ver_lbl_->setTextFormat(Qt::PlainText);
    ver_lbl_->setObjectName(QStringLiteral("workflow_version"));
    title_row->addWidget(ver_lbl_);
    // The selector exists only together with a setup handler; otherwise ver_lbl_ shows the
    // version.
    if (setup_handler_) {
        version_combo_ = new QComboBox(this);
        version_combo_->setObjectName(QStringLiteral("workflow_version_combo"));
        version_combo_->setMinimumWidth(62);
        version_combo_->setCursor(Qt::PointingHandCursor);
        // Index 0 carries empty data and stands for "no known version"; the other items carry
        // their number as a string, which refresh_version_display() searches for with findData().
        version_combo_->addItem(QStringLiteral("v?"), QString());
        for (int v = 1; v <= 10; ++v)
            version_combo_->addItem(QStringLiteral("v%1").arg(v), QString::number(v));
        // Connected after the items are added, because adding the first item to an empty combo box
        // changes its current index and would already call on_version_changed().
        connect(version_combo_, &QComboBox::currentIndexChanged, this, &WorkflowCard::on_version_changed);
        title_row->addWidget(version_combo_);
    }
    layout->addLayout(title_row);

    desc_lbl_ = wrapping_label("workflow_desc", this);
    set_wrapping_label_text(desc_lbl_, q(member_text(wf_info_, "description")));
    layout->addWidget(desc_lbl_);

    const Json* required = member(wf_info_, "required_nodes");
    const bool hosted = workflow_library::is_hosted_runtime(wf_info_);
    // Hosted workflows get no node list, nor do entries whose required_nodes is missing, empty or
    // not an array. nodes_lbl_ is then null.
    if (required && required->is_array() && !required->empty() && !hosted) {
        QStringList names;
        for (const Json& node : *required) names << q(text_of(node));
        nodes_lbl_ = wrapping_label("workflow_nodes", this);
        set_wrapping_label_text(nodes_lbl_,
                                QStringLiteral("Required nodes: ") + names.join(QStringLiteral(", ")));
        layout->addWidget(nodes_lbl_);
    }

    status_lbl_ = new StatusLabel(QString(), QStringLiteral("info"), this);
    status_lbl_->setWordWrap(true);
    // A pill in the colours of its status (ok, warn, info).
    status_lbl_->setObjectName(QStringLiteral("workflow_badge"));
    // In a row with a stretch, so the pill keeps the width of its text and still wraps long texts.
    auto* status_row = new QHBoxLayout;
    status_row->setContentsMargins(0, 0, 0, 0);
    status_row->addWidget(status_lbl_);
    status_row->addStretch(1);
    layout->addLayout(status_row);

    meta_lbl_ = new QLabel(this);
    // Rich text because set_mapping_meta() fills it with the HTML from format_callout_html(),
    // unlike the plain-text category and version labels.
    meta_lbl_->setTextFormat(Qt::RichText);
    meta_lbl_->setWordWrap(true);
    meta_lbl_->setObjectName(QStringLiteral("workflow_callout"));
    meta_lbl_->setProperty("tone", QStringLiteral("info"));
    // Stays hidden until set_mapping_meta() brings a text that isn't blank.
    meta_lbl_->hide();
    layout->addWidget(meta_lbl_);

    if (edit_handler_ || setup_handler_) {
        auto* row_host = new QWidget(this);
        row_host->setObjectName(QStringLiteral("workflow_card_actions"));
        auto* row = new FlowLayout(row_host, 0, 8);
        if (setup_handler_) {
            open_workflow_file_btn_ = action_button(QStringLiteral("Open File"), true, row_host);
            reveal_workflow_file_btn_ = action_button(QStringLiteral("Reveal"), true, row_host);
            setup_btn_ = action_button(QStringLiteral("Setup"), false, row_host);
            connect(open_workflow_file_btn_, &QPushButton::clicked, this, &WorkflowCard::open_workflow_file);
            connect(reveal_workflow_file_btn_, &QPushButton::clicked, this,
                    &WorkflowCard::reveal_workflow_file);
            connect(setup_btn_, &QPushButton::clicked, this, [this] {
                if (setup_handler_) setup_handler_(this);
            });
            row->addWidget(open_workflow_file_btn_);
            row->addWidget(reveal_workflow_file_btn_);
            row->addWidget(setup_btn_);
        }
        if (edit_handler_) {
            edit_btn_ = action_button(QStringLiteral("Edit in ComfyUI"), false, row_host);
            connect(edit_btn_, &QPushButton::clicked, this, [this] {
                if (edit_handler_) edit_handler_(wf_info_);
            });
            row->addWidget(edit_btn_);
        }
        layout->addWidget(row_host);
        // mapping_ready_ is still false here, so Open File, Reveal and Edit in ComfyUI start
        // disabled until set_mapping_ready(true).
        refresh_local_actions();
    }
    // Calls entry_writer_ before the constructor returns, so the writer must not depend on the
    // finished card. The virtual workflow_file() resolves to this class's version during
    // construction, even when a subclass overrides it.
    refresh_version_display();
}

// A blank name keeps the current one, or becomes "Unknown" if there is none. Unlike in the
// constructor, that fallback is also stored in the entry.
void WorkflowCard::set_display_name(const QString& name) {
    QString value = name.trimmed();
    if (value.isEmpty()) {
        const std::string current = member_text(wf_info_, "name");
        value = q(current.empty() ? "Unknown" : current);
    }
    wf_info_["name"] = value.toStdString();
    set_wrapping_label_text(name_lbl_, value);
    write_entry();
}

// An empty kind, or one other than ok and warn, gets the info look. Case doesn't matter.
void WorkflowCard::set_status_badge(const QString& kind, const QString& text) {
    QString tone = kind.toLower();
    if (tone.isEmpty()) tone = QStringLiteral("info");
    const QString value = text.trimmed();
    // A word-wrapped label guesses a narrow width; a short badge should read on one line.
    QFont pill_font = status_lbl_->font();
    // Changes only a local copy of the font, used for measuring; the label's own font is left
    // alone.
    pill_font.setPixelSize(10);
    pill_font.setWeight(QFont::Bold);
    const int one_line = QFontMetrics(pill_font).horizontalAdvance(value) + 2 * 10 + 2 + 8;
    // The minimum is the text width plus 30 pixels, capped at 480: a text 100 pixels wide gives
    // 130, while one of 600 would give 630, gets 480 and can wrap.
    status_lbl_->setMinimumWidth(std::min(one_line, 480));
    if (tone == QLatin1String("ok"))
        status_lbl_->set_ok(value);
    else if (tone == QLatin1String("warn"))
        status_lbl_->set_warn(value);
    else
        status_lbl_->set_info(value);
}

void WorkflowCard::set_mapping_meta(const QString& text, const QString& kind) {
    const QString value = text.trimmed();
    const QString tone = kind.toLower();
    set_style_property(meta_lbl_, "tone", tone);
    meta_lbl_->setText(format_callout_html(value, tone));
    meta_lbl_->setToolTip(plain_text_tooltip(value));
    // A blank text takes the callout off the card.
    meta_lbl_->setVisible(!value.isEmpty());
}

void WorkflowCard::set_mapping_ready(bool ready) {
    mapping_ready_ = ready;
    refresh_local_actions();
}

std::optional<fs::path> WorkflowCard::workflow_file() const {
    const std::string path = member_text(wf_info_, "path");
    // A path in the entry is final: if its file is gone the result is empty, and the id isn't
    // tried.
    if (!path.empty()) {
        const fs::path file(path);
        if (file_exists(file)) return file;
        return std::nullopt;
    }
    const std::string id = member_text(wf_info_, "id");
    // The id becomes part of a file name below, so one that is empty or not a plain name finds no
    // file.
    if (id.empty() || !support::is_plain_name(id)) return std::nullopt;
    const fs::path shipped = workflow_mapping::bridge_dir() / "workflows" / (id + ".json");
    if (file_exists(shipped)) return shipped;
    return std::nullopt;
}

// Only derives the path from the workflow file; the sidecar itself may not exist, so callers check
// it with file_exists().
std::optional<fs::path> WorkflowCard::workflow_sidecar_file() const {
    const auto file = workflow_file();
    if (!file) return std::nullopt;
    return workflow_mapping::workflow_mapping_sidecar_path(*file);
}

// Works out the version anew, stores it in the entry as a string, or removes the key when there is
// none, and hands the entry to the writer on each call, changed or not.
void WorkflowCard::refresh_version_display() {
    const auto file = workflow_file();
    const auto version = workflow_mapping::workflow_display_version(wf_info_, file ? *file : fs::path());
    if (version) {
        wf_info_["version"] = std::to_string(*version);
        ver_lbl_->setText(QStringLiteral("v%1").arg(*version));
    } else {
        wf_info_.erase("version");
        ver_lbl_->setText(QStringLiteral("v?"));
    }
    write_entry();
    if (!version_combo_) {
        ver_lbl_->show();
        return;
    }
    ver_lbl_->hide();
    // setCurrentIndex() emits currentIndexChanged at once. Without this flag on_version_changed()
    // would take the refresh for a choice by the user and write the version to disk.
    updating_version_ = true;
    int index = version ? version_combo_->findData(QString::number(*version)) : 0;
    // A version the list lacks falls back to "v?": for 12, findData() returns -1 and index 0 is
    // selected, while the entry still holds "12".
    version_combo_->setCurrentIndex(index < 0 ? 0 : index);
    updating_version_ = false;
    const auto sidecar = workflow_sidecar_file();
    const bool has_sidecar = sidecar && file_exists(*sidecar);
    version_combo_->setEnabled(has_sidecar);
    version_combo_->setToolTip(
        has_sidecar ? QStringLiteral("Choose the saved workflow setup version.")
                    : QStringLiteral("Save Setup once to create versioned workflow metadata."));
}

void WorkflowCard::refresh_local_actions() {
    const auto file = workflow_file();
    // Opening, revealing and editing need both a file and a ready mapping. Setup needs just the
    // file, since a mapping that isn't ready yet is completed there.
    const bool ready = file && mapping_ready_;
    if (open_workflow_file_btn_) open_workflow_file_btn_->setEnabled(ready);
    if (reveal_workflow_file_btn_) reveal_workflow_file_btn_->setEnabled(ready);
    if (setup_btn_) {
        const auto sidecar = workflow_sidecar_file();
        setup_btn_->setText(sidecar && file_exists(*sidecar) ? QStringLiteral("Edit Setup")
                                                             : QStringLiteral("Setup"));
        setup_btn_->setEnabled(file.has_value());
    }
    if (edit_btn_) {
        edit_btn_->setEnabled(ready);
        edit_btn_->setToolTip(
            ready ? QString()
                  : QStringLiteral("Complete Setup and save a valid mapping before opening this "
                                   "workflow in ComfyUI."));
    }
}

// Saves the chosen version through write_workflow_version() and then refreshes. Each path that
// saves nothing also ends in a refresh, which puts the selector back to the version in effect.
void WorkflowCard::on_version_changed(int index) {
    if (updating_version_ || !version_combo_) return;
    const auto file = workflow_file();
    const auto sidecar = workflow_sidecar_file();
    const QString chosen = version_combo_->itemData(index).toString();
    // Choosing "v?" lands here through its empty data, as does a sidecar that vanished after the
    // selector was enabled.
    if (!file || !sidecar || !file_exists(*sidecar) || chosen.isEmpty()) {
        refresh_version_display();
        return;
    }
    std::string error;
    // The version is written as a JSON number, while the entry keeps it as a string. A failure
    // without an error text resets the selector without a message.
    if (!workflow_mapping::write_workflow_version(*file, Json(chosen.toULongLong()), &error)) {
        if (!error.empty())
            warn(QStringLiteral("Workflow Version"),
                 QStringLiteral("Could not save the version:\n") + q(error));
        refresh_version_display();
        return;
    }
    wf_info_["version"] = chosen.toStdString();
    write_entry();
    refresh_version_display();
}

void WorkflowCard::open_workflow_file() {
    const auto file = workflow_file();
    // A missing file and a failed launch give the same message; the order of the test keeps an
    // empty result from being dereferenced.
    if (!file || !open_path_in_os(QString::fromStdString(file->string())))
        warn(QStringLiteral("Open Workflow File"), QStringLiteral("Could not open the workflow file."));
}

void WorkflowCard::reveal_workflow_file() {
    const auto file = workflow_file();
    if (!file || !reveal_path_in_os(QString::fromStdString(file->string())))
        warn(QStringLiteral("Reveal Workflow File"), QStringLiteral("Could not reveal the workflow file."));
}

// open() returns at once, so the box must live on the heap; it deletes itself when closed, or goes
// with the card as its child. Plain text keeps markup in an error message from being rendered.
void WorkflowCard::warn(const QString& title, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->open();
}

// Without a writer the change stays in this card's wf_info_.
void WorkflowCard::write_entry() {
    if (entry_writer_) entry_writer_(wf_info_);
}

}  // namespace orvenmark::gui
