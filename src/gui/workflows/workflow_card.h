#pragma once
// The card of one hosted or user workflow on the Workflows page: name, category, version,
// description, required nodes, a status badge and a callout the page fills, and for user
// workflows the actions Open File, Reveal, Setup / Edit Setup and Edit in ComfyUI with a version
// selector. The card decides which actions are enabled; the page decides what the texts say.
#include "support/json_io.h"

#include <QFrame>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;

namespace orvenmark::gui {

class StatusLabel;

class WorkflowCard : public QFrame {
    Q_OBJECT

public:
    using Json = support::Json;
    using EditHandler = std::function<void(const Json& wf_info)>;
    using SetupHandler = std::function<void(WorkflowCard* card)>;
    // Called with the card's entry after the card changed its name or version, so the published
    // copy of the entry (matched by id and source) carries the change into the next save.
    using EntryWriter = std::function<void(const Json& wf_info)>;

    WorkflowCard(Json wf_info, std::filesystem::path bridge_dir, QWidget* parent = nullptr,
                 EditHandler edit_handler = {}, SetupHandler setup_handler = {},
                 EntryWriter entry_writer = {});

    const Json& wf_info() const { return wf_info_; }
    const std::filesystem::path& bridge_dir() const { return bridge_dir_; }

    void set_display_name(const QString& name);
    // kind "ok", "warn", anything else the info look.
    void set_status_badge(const QString& kind, const QString& text);
    void set_mapping_meta(const QString& text, const QString& kind = QStringLiteral("info"));
    // Whether the saved mapping is ready, as the page's evaluation of the workflow found.
    void set_mapping_ready(bool ready);
    bool mapping_ready() const { return mapping_ready_; }

    // The entry's path when that file exists (no fallback when it does not); without a path,
    // <id>.json in the shipped workflows folder for a plain-name id.
    virtual std::optional<std::filesystem::path> workflow_file() const;
    std::optional<std::filesystem::path> workflow_sidecar_file() const;

    void refresh_version_display();
    void refresh_local_actions();

    QLabel* name_lbl() const { return name_lbl_; }
    QLabel* category_lbl() const { return category_lbl_; }
    QLabel* ver_lbl() const { return ver_lbl_; }
    QComboBox* version_combo() const { return version_combo_; }
    QLabel* desc_lbl() const { return desc_lbl_; }
    QLabel* nodes_lbl() const { return nodes_lbl_; }
    StatusLabel* status_lbl() const { return status_lbl_; }
    QLabel* meta_lbl() const { return meta_lbl_; }
    QPushButton* open_workflow_file_btn() const { return open_workflow_file_btn_; }
    QPushButton* reveal_workflow_file_btn() const { return reveal_workflow_file_btn_; }
    QPushButton* setup_btn() const { return setup_btn_; }
    QPushButton* edit_btn() const { return edit_btn_; }

private:
    void on_version_changed(int index);
    void open_workflow_file();
    void reveal_workflow_file();
    void warn(const QString& title, const QString& text);
    void write_entry();

    Json wf_info_;
    std::filesystem::path bridge_dir_;
    EditHandler edit_handler_;
    SetupHandler setup_handler_;
    EntryWriter entry_writer_;
    bool updating_version_ = false;
    bool mapping_ready_ = false;

    QLabel* name_lbl_ = nullptr;
    QLabel* category_lbl_ = nullptr;
    QLabel* ver_lbl_ = nullptr;
    QComboBox* version_combo_ = nullptr;
    QLabel* desc_lbl_ = nullptr;
    QLabel* nodes_lbl_ = nullptr;
    StatusLabel* status_lbl_ = nullptr;
    QLabel* meta_lbl_ = nullptr;
    QPushButton* open_workflow_file_btn_ = nullptr;
    QPushButton* reveal_workflow_file_btn_ = nullptr;
    QPushButton* setup_btn_ = nullptr;
    QPushButton* edit_btn_ = nullptr;
};

}  // namespace orvenmark::gui
