/*
 * Runs the page where the user sets the engine folder and the plugin folders, checks them, and
 * installs one plugin, all plugins or the engine. The widgets are built first; then the release
 * refresh, the folder detection and the footprint check start and answer later through callbacks
 * on the page. Slow work gets copies of its input on a worker, and its callbacks update the rows,
 * the logs and the buttons. Generation and request numbers drop answers that a newer run has
 * overtaken. Flags for running installs, validation and the restart countdown decide which buttons
 * are enabled, so a flag has to change before the buttons are refreshed.
 */
#include "gui/setup/setup_tab.h"

#include "gui/setup/live_log_dialog.h"
#include "gui/setup/plugin_rows.h"
#include "gui/widgets/status_label.h"
#include "gui/widgets/style_hooks.h"
#include "gui/widgets/wrapping_label.h"
#include "manager/app/bridge_dir.h"
#include "manager/app/config.h"
#include "manager/app/restart.h"
#include "manager/app/translations.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/installer/install_runs.h"
#include "manager/installer/plugin_names.h"
#include "manager/installer/softlaunch.h"
#include "manager/updates/plugin_releases.h"
#include "support/log.h"
#include "support/qt_text.h"
#include "support/text.h"

#include <QApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <memory>

namespace fs = std::filesystem;

// Q_DECLARE_METATYPE belongs at global scope, outside the namespace, and must be seen before the
// constructor registers the two types.
Q_DECLARE_METATYPE(orvenmark::installer::SingleInstallResult)
Q_DECLARE_METATYPE(orvenmark::installer::ValidationResult)

namespace orvenmark::gui {

namespace {

using text::q;
using text::u;

using installer::InstallRunHandle;
using installer::InstallRunKind;

// Falls back to the id itself, so a DCC without a display name still gets a readable title and log
// line.
QString dcc_name(const std::string& dcc_id) {
    for (const auto& [id, name] : plugin_names::PLUGIN_DISPLAY_NAMES())
        if (id == dcc_id) return q(name);
    return q(dcc_id);
}

// The pickers of these two stay locked whatever the release gate says. build() locks them after
// the first gate pass, and apply_release_gate asks here before it unlocks a row.
bool always_locked(const std::string& dcc_id) {
    return dcc_id == "photoshop" || dcc_id == "figma";
}

const char* const kUnavailable = "This plugin is currently unavailable in this release channel.";
const char* const kNoPath = "No install path configured. Please set a path first.";
const char* const kWaiting = "Waiting for running installs to finish...";

QPushButton* action_button(const QString& text, QWidget* parent, bool primary) {
    auto* button = new QPushButton(text, parent);
    button->setFixedHeight(32);
    if (primary) set_button_role(button, ButtonRole::Primary);
    return button;
}

// The scroll bar is moved after the append because its maximum grows with the text. A reader who
// has scrolled up is taken back to the end by each new line.
void append_scrolled(QPlainTextEdit* edit, const QString& line) {
    edit->appendPlainText(line);
    edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
}

QString default_comfyui_chooser(QWidget* parent, const QString& start_dir) {
    return QFileDialog::getExistingDirectory(parent, QStringLiteral("Choose ComfyUI install location"),
                                             start_dir);
}

}  // namespace

// Deletion needs an explicit Yes: No is the default button, and an answer other than Yes counts as
// a refusal.
bool ask_engine_reinstall(QWidget* parent, const fs::path& folder) {
    const auto answer = QMessageBox::question(
        parent, QStringLiteral("Reinstall ComfyUI"),
        QStringLiteral(
            "Reinstall ComfyUI in\n%1?\n\nEverything in this folder except \"models\" will be deleted "
            "and installed anew.")
            .arg(q(folder.string())),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

// Fills in the actions that reach outside the page. The remaining fields keep the values
// SetupTabHost gives them, and a caller can replace single entries before handing the host to the
// constructor.
SetupTabHost SetupTabHost::defaults() {
    SetupTabHost host;
    host.refresh_release_states = [] { updater::refresh_plugin_release_states_for_ui(); };
    host.restart = [] { restart::restart_manager(); };
    host.confirm_reinstall = &ask_engine_reinstall;
    host.choose_comfyui_dir = &default_comfyui_chooser;
    return host;
}

// Returns an empty string when the user cancels, and also for a choice of blanks only. The result
// can differ from the folder picked, because install_location_for_choice maps the choice to the
// place where the engine goes.
QString prompt_for_comfyui_dir(QWidget* parent, const QString& current,
                               const std::function<QString(QWidget*, const QString&)>& chooser) {
    const QString start = q(comfyui_paths::prompt_start_dir(u(current)).string());
    const QString chosen = chooser ? chooser(parent, start) : default_comfyui_chooser(parent, start);
    if (chosen.trimmed().isEmpty()) return {};
    return q(comfyui_paths::install_location_for_choice(fs::path(u(chosen))));
}

SetupTab::SetupTab(SetupTabHost host, QWidget* parent) : QWidget(parent), host_(std::move(host)) {
    // Registered so that both result types can travel in queued signals from a worker thread to
    // the page.
    qRegisterMetaType<installer::SingleInstallResult>();
    qRegisterMetaType<installer::ValidationResult>();
    // The three timers are single-shot: a further start() before the timeout restarts the wait,
    // which is what turns a burst of edits into one refresh or check.
    validation_watchdog_.setSingleShot(true);
    connect(&validation_watchdog_, &QTimer::timeout, this, &SetupTab::validation_watchdog_fired);
    footprint_debounce_.setSingleShot(true);
    connect(&footprint_debounce_, &QTimer::timeout, this, &SetupTab::run_footprint_check);
    buttons_debounce_.setSingleShot(true);
    connect(&buttons_debounce_, &QTimer::timeout, this, &SetupTab::refresh_dcc_action_buttons);
    // build() has to come first. Without a refresh function in the host, start_release_refresh
    // runs its callback at once, and that already needs the rows and their buttons. Detection and
    // the footprint check read the pickers as well.
    build();
    start_release_refresh();
    // The stored Houdini folder is passed in from the config because its picker starts empty and
    // so cannot supply it.
    start_detection(q(config::get(*config::read_config(), config::key::HOUDINI_PREF_DIR)));
    schedule_footprint_check();
}

SetupTab::~SetupTab() = default;

void SetupTab::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(12, 16, 20, 16);
    layout->setSpacing(8);

    // The shared pointer is held in a local so that the document behind the reference lives until
    // the rows are built.
    const auto shared = config::read_config();
    const config::ConfigDocument& doc = *shared;
    build_comfy_row(content, layout);

    auto* group = new QVBoxLayout;
    group->setSpacing(9);
    layout->addLayout(group);
    for (const PluginRowSpec& row_spec : PLUGIN_ROWS) {
        Row r;
        r.dcc_id = row_spec.dcc_id;
        r.validation_key = validation_key_of(row_spec.dcc_id);
        r.config_key = row_spec.config_key;
        r.picker = make_plugin_picker(row_spec, false, doc, content);
        r.status = new StatusLabel(QString(), QStringLiteral("info"), content);
        r.status->setMinimumHeight(18);
        r.status->setContentsMargins(26, 0, 0, 0);  // under the field, past the row's icon
        r.status->setVisible(false);
        group->addWidget(r.picker);
        group->addWidget(r.status);
        // The row is copied into the vector. References to rows are taken in the loop further
        // down, once the vector has stopped growing, since growth would move the elements and
        // leave earlier references dangling.
        rows_.push_back(r);
    }
    // The first pass can lock rows but not unlock them. It works from the release states already
    // in the config; the refresh started by the constructor runs a second pass later.
    apply_release_gate(true);
    for (Row& r : rows_) {
        if (always_locked(r.dcc_id)) r.picker->set_locked(true);
        // Figma gets no buttons, so its install and reinstall pointers stay null. Other methods
        // use a null install pointer as the sign of a row that cannot be installed from here.
        if (r.dcc_id != "figma") attach_dcc_action_buttons(r);
    }
    // Needs the buttons attached above; it sets their first texts and visibility from the config
    // and the pickers.
    refresh_dcc_action_buttons();

    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    validate_btn_ = new QPushButton(translations::tr("setup.btn.validate"), content);
    validate_btn_->setToolTip(QStringLiteral("Validate paths and auto-detect installed DCC applications"));
    install_all_btn_ = new QPushButton(translations::tr("setup.btn.install_all"), content);
    install_all_btn_->setToolTip(QStringLiteral("Install all configured plugins in one run."));
    set_button_role(install_all_btn_, ButtonRole::Primary);
    for (QPushButton* b : {validate_btn_, install_all_btn_}) {
        b->setMinimumSize(170, 36);
        bottom->addWidget(b);
    }
    layout->addLayout(bottom);
    connect(validate_btn_, &QPushButton::clicked, this, [this] { validate_paths(); });
    connect(install_all_btn_, &QPushButton::clicked, this, [this] { run_install(); });

    summary_ = new StatusLabel(QString(), QStringLiteral("info"), content);
    summary_->setMinimumHeight(18);
    summary_->setVisible(false);
    layout->addWidget(summary_);
    install_log_ = new QPlainTextEdit(content);
    install_log_->setReadOnly(true);
    install_log_->setMaximumHeight(180);
    install_log_->setVisible(false);
    layout->addWidget(install_log_);
    layout->addStretch(1);
}

// Builds the engine's row and, below it, the area with status, progress, stage and log. The area
// stays hidden until show_comfy_area, which the install and reinstall paths call.
void SetupTab::build_comfy_row(QWidget* content, QVBoxLayout* layout) {
    comfy_picker_ = new PathPicker(
        QStringLiteral("ComfyUI Directory"), q(comfyui_paths::get_configured_comfyui_dir().string()), true,
        translations::tr("setup.info.comfyui"), QStringLiteral("comfyui"), content);
    // Replaces the picker's own folder dialog, so browsing starts at prompt_start_dir and the
    // choice is mapped to an install location. The two arguments are not needed: the page is the
    // parent and the current text is read from the picker.
    comfy_picker_->set_chooser([this](QWidget*, bool) {
        return prompt_for_comfyui_dir(this, comfy_picker_->path(), host_.choose_comfyui_dir);
    });
    comfy_reinstall_btn_ = action_button(translations::tr("setup.btn.reinstall"), content, false);
    comfy_install_btn_ = action_button(translations::tr("setup.btn.install_comfyui"), content, true);
    comfy_picker_->row()->addWidget(comfy_reinstall_btn_);
    comfy_picker_->row()->addWidget(comfy_install_btn_);
    connect(comfy_install_btn_, &QPushButton::clicked, this, [this] { install_comfyui(false); });
    connect(comfy_reinstall_btn_, &QPushButton::clicked, this, [this] { reinstall_comfyui(); });
    layout->addWidget(comfy_picker_);

    comfy_area_ = new QWidget(content);
    auto* area = new QVBoxLayout(comfy_area_);
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(4);
    comfy_status_ = new StatusLabel(QString(), QStringLiteral("info"), comfy_area_);
    comfy_progress_bar_ = new QProgressBar(comfy_area_);
    comfy_progress_bar_->setRange(0, comfyui_setup::INSTALL_TOTAL_STAGES);
    comfy_progress_bar_->setValue(0);
    comfy_progress_bar_->setTextVisible(false);
    comfy_progress_bar_->setFixedHeight(6);
    comfy_progress_bar_->setObjectName(QStringLiteral("comfy_progress"));
    comfy_stage_label_ = new WrappingLabel(QString(), comfy_area_);
    comfy_stage_label_->setTextFormat(Qt::PlainText);
    comfy_stage_label_->setObjectName(QStringLiteral("comfy_stage"));
    comfy_log_ = new QPlainTextEdit(comfy_area_);
    comfy_log_->setReadOnly(true);
    comfy_log_->setMaximumHeight(200);
    area->addWidget(comfy_status_);
    area->addWidget(comfy_progress_bar_);
    area->addWidget(comfy_stage_label_);
    area->addWidget(comfy_log_);
    comfy_area_->setVisible(false);
    layout->addWidget(comfy_area_);
    // Comes last because it sets both buttons made above. It does not touch the plugin rows, which
    // do not exist yet at this point of build().
    refresh_comfy_buttons();
}

// ---- rows ----

SetupTab::Row* SetupTab::row(const std::string& dcc_id) {
    // Gives a pointer into rows_, or null for an unknown id. The lookups below pass that null on,
    // and install_button and reinstall_button also give null for a row without buttons, so callers
    // have to check.
    for (Row& r : rows_)
        if (r.dcc_id == dcc_id) return &r;
    return nullptr;
}
const SetupTab::Row* SetupTab::row(const std::string& dcc_id) const {
    for (const Row& r : rows_)
        if (r.dcc_id == dcc_id) return &r;
    return nullptr;
}
PathPicker* SetupTab::picker(const std::string& dcc_id) const {
    const Row* r = row(dcc_id);
    return r ? r->picker : nullptr;
}
StatusLabel* SetupTab::status(const std::string& dcc_id) const {
    const Row* r = row(dcc_id);
    return r ? r->status : nullptr;
}
QPushButton* SetupTab::install_button(const std::string& dcc_id) const {
    const Row* r = row(dcc_id);
    return r ? r->install : nullptr;
}
QPushButton* SetupTab::reinstall_button(const std::string& dcc_id) const {
    const Row* r = row(dcc_id);
    return r ? r->reinstall : nullptr;
}

// Locks the rows whose plugin the release states disable, and unlocks them when a later pass finds
// them enabled. gate_locked records that the gate did the locking, so a row is locked and labelled
// once, and a status text set by something else is not cleared on every pass.
void SetupTab::apply_release_gate(bool initial) {
    const auto shared = config::read_config();
    const config::ConfigDocument& doc = *shared;
    for (Row& r : rows_) {
        const bool enabled = config::is_plugin_softlaunch_enabled(doc, r.dcc_id);
        if (!enabled && !r.gate_locked) {
            r.gate_locked = true;
            r.picker->set_locked(true);
            r.status->set_info(q(installer::plugin_softlaunch_message(r.dcc_id)));
            r.status->setVisible(true);
        } else if (enabled && r.gate_locked && !initial) {
            // The page's own refresh landed after it was built: build as if it had come first.
            r.gate_locked = false;
            // An opened gate does not free Photoshop or Figma; their lock has another cause and
            // stays.
            if (!always_locked(r.dcc_id)) r.picker->set_locked(false);
            r.status->clear();
            r.status->setVisible(false);
        }
    }
}

// The gate is applied before the buttons are refreshed, and both read the config the refresh may
// have changed. If the refresh fails, the same steps run with the states already stored.
void SetupTab::start_release_refresh() {
    refresh_release_states_then(
        host_.refresh_release_states,
        [this] {
            apply_release_gate(false);
            release_refresh_applied_ = true;
            refresh_dcc_action_buttons();
        },
        this);
}

// Looks for folders for the rows that are empty now. Filled rows are left out of the keys, and
// Figma is skipped.
void SetupTab::start_detection(const QString& houdini_stored) {
    std::vector<std::string> keys;
    for (const Row& r : rows_) {
        if (r.dcc_id == "figma") continue;
        if (r.picker->path().isEmpty()) keys.push_back(r.validation_key);
    }
    // Each start takes a new number. If detection 1 is still running when set_path_fields starts
    // detection 2, the counter is 2 and the late answer of 1 is dropped. detection_applied_ falls
    // back to false meanwhile, which save_setup_paths uses to tell an unknown Houdini folder from
    // a cleared one.
    const int generation = ++detection_generation_;
    detection_applied_ = false;
    detect_folders_then(
        u(houdini_stored.trimmed()), keys, host_.probes,
        [this, generation](const FoundFolders& found) {
            if (generation != detection_generation_) return;
            detection_applied_ = true;
            for (Row& r : rows_) {
                const auto it = found.find(r.validation_key);
                // The field is tested again because the user may have typed a folder while the
                // worker was searching; that text wins over the one found.
                if (it != found.end() && r.picker->path().isEmpty()) r.picker->set_path(q(it->second));
            }
            refresh_dcc_action_buttons();
        },
        this);
}

// Each call restarts the wait, so the check runs once after the last of several quick changes.
void SetupTab::schedule_footprint_check() {
    footprint_debounce_.start(host_.footprint_debounce_ms);
}

// Asks on a worker whether each row's folder lacks the plugin's files. The ids and folder texts
// are copied first, because the worker must not read widgets.
void SetupTab::run_footprint_check() {
    std::vector<std::pair<std::string, std::string>> folders;
    for (const Row& r : rows_)
        if (r.install) folders.emplace_back(r.dcc_id, u(r.picker->path()));
    const int generation = ++footprint_generation_;
    // A copy, so the worker does not reach into host_ while it runs.
    const installer::FootprintCheck check = host_.footprint;
    using Answers = std::vector<std::pair<std::string, std::pair<std::string, bool>>>;
    tasks::run_in_thread(
        [check, folders] {
            auto answers = std::make_shared<Answers>();
            for (const auto& [id, folder] : folders) {
                bool missing = false;
                try {
                    // An empty folder, an absent check or a check that throws all count as not
                    // missing. A doubtful answer therefore leaves the installed record standing
                    // instead of hiding it.
                    missing = check && !folder.empty() && check(id, folder);
                } catch (...) {
                    missing = false;
                }
                // The folder is kept with its answer, so that dcc_is_marked_installed can tell
                // whether the answer still fits the text in the field.
                answers->push_back({id, {folder, missing}});
            }
            return answers;
        },
        tasks::ResultCallback<std::shared_ptr<Answers>>(
            [this, generation](const std::shared_ptr<Answers>& answers) {
                // Answers of an overtaken check are dropped. No error callback is given, so a
                // failed task leaves the earlier answers in place.
                if (generation != footprint_generation_ || !answers) return;
                for (const auto& [id, answer] : *answers) footprint_missing_[id] = answer;
                refresh_dcc_action_buttons();
            }),
        {}, this);
}

std::pair<bool, QString> SetupTab::dcc_is_marked_installed(const std::string& dcc_id) const {
    // Reads the config for a single question. Loops should use the overload below with one
    // document for all rows.
    return dcc_is_marked_installed(dcc_id, *config::read_config());
}

std::pair<bool, QString> SetupTab::dcc_is_marked_installed(const std::string& dcc_id,
                                                           const config::ConfigDocument& doc) const {
    // A plugin counts as installed when a version is recorded and no check has found its files
    // missing in the folder now shown. Say 1.2 is recorded and /a was found to lack the files:
    // with /a in the field the answer is false. Once /b is typed, the stored folder no longer
    // matches and the answer is true until the next check covers /b.
    const std::string version = updater::marked_plugin_version(doc, dcc_id);
    if (version.empty()) return {false, QString()};
    if (const Row* r = row(dcc_id)) {
        const auto it = footprint_missing_.find(dcc_id);
        if (it != footprint_missing_.end() && it->second.first == u(r->picker->path()) && it->second.second) {
            return {false, QString()};  // the record is stale: the folder lacks the plugin's files
        }
    }
    return {true, q(version)};
}

void SetupTab::attach_dcc_action_buttons(Row& r) {
    r.reinstall = action_button(translations::tr("setup.btn.reinstall"), r.picker, false);
    r.install = action_button(translations::tr("setup.btn.install"), r.picker, true);
    r.picker->row()->addWidget(r.reinstall);
    r.picker->row()->addWidget(r.install);
    // The click handlers capture the id by value and look the row up again, since the parameter is
    // a reference that ends with this call.
    const std::string id = r.dcc_id;
    connect(r.install, &QPushButton::clicked, this, [this, id] { run_single_dcc_install(id, false); });
    connect(r.reinstall, &QPushButton::clicked, this, [this, id] { run_single_dcc_install(id, true); });
    connect(r.picker->line(), &QLineEdit::textChanged, this, [this] {
        // Each refresh reads config.json, which the credit-history caches make large: once per
        // pause in typing, not once per keystroke.
        buttons_debounce_.start(host_.footprint_debounce_ms);
        schedule_footprint_check();
    });
}

// Sets the buttons of every row that has them from the release gate, the countdown, the picker
// text and the installed record. Call it after a change to one of these.
void SetupTab::refresh_dcc_action_buttons() {
    // A refresh still waiting on the timer would repeat this work, so it is cancelled.
    buttons_debounce_.stop();
    const bool frozen = countdown_active();
    // Read once and shared by all rows, as each reading of the config costs time.
    const auto shared = config::read_config();
    const config::ConfigDocument& doc = *shared;
    for (Row& r : rows_) {
        if (!r.install) continue;
        // The gate is tested before busy, so a plugin that has become unavailable loses its
        // buttons even while its install runs.
        if (!config::is_plugin_softlaunch_enabled(doc, r.dcc_id)) {
            r.install->setVisible(false);
            r.reinstall->setVisible(false);
            continue;
        }
        // A busy row keeps the texts set_dcc_action_busy gave it, so a refresh caused by another
        // row does not make its buttons clickable again.
        if (r.busy) continue;
        const bool has_text = !r.picker->path().isEmpty();
        const auto [installed, version] = dcc_is_marked_installed(r.dcc_id, doc);
        r.reinstall->setText(translations::tr("setup.btn.reinstall"));
        r.reinstall->setVisible(installed);
        r.reinstall->setEnabled(installed && !frozen);
        r.reinstall->setToolTip(
            has_text
                ? QString()
                : QStringLiteral("Path is empty. Click to see a clear error and configure the target path."));
        r.install->setVisible(true);
        // Three cases result. Installed: Install is a disabled label with the version as its
        // tooltip, and Reinstall is offered. Not installed with a folder: Install is offered
        // alone. Not installed and empty: both are hidden. During a countdown the visible buttons
        // stay but are disabled.
        if (installed) {
            r.install->setText(translations::tr("setup.status.installed"));
            r.install->setEnabled(false);
            r.install->setToolTip(QStringLiteral("Installed version: v%1").arg(version));
        } else {
            r.install->setText(translations::tr("setup.btn.install"));
            r.install->setVisible(has_text);
            r.install->setEnabled(has_text && !frozen);
            r.install->setToolTip(has_text ? QString() : QStringLiteral("Select a target path first."));
        }
    }
}

void SetupTab::set_dcc_action_busy(const std::string& dcc_id, bool busy, bool reinstall) {
    Row* r = row(dcc_id);
    if (!r || !r->install) return;
    // Must be set before the refresh below, which skips busy rows and would otherwise leave the
    // running texts in place.
    r->busy = busy;
    if (!busy) {
        refresh_dcc_action_buttons();
        return;
    }
    // Both buttons are blocked, and the one that was clicked shows the progress: Install changes
    // its text for an install, Reinstall for a reinstall, where Install keeps its installed label.
    r->install->setEnabled(false);
    r->install->setText(reinstall ? translations::tr("setup.status.installed")
                                  : translations::tr("setup.status.installing"));
    r->reinstall->setEnabled(false);
    if (reinstall) r->reinstall->setText(QStringLiteral("Reinstall\u2026"));
}

std::string SetupTab::resolve_dcc_install_target_path(Row& r, const config::ConfigDocument& cfg) {
    // The typed folder wins over the stored one. An empty result means neither exists, and the
    // caller has to stop.
    const std::string typed = u(r.picker->path());
    if (!typed.empty()) return typed;
    const std::string stored = text::trim(config::get_string(cfg, r.config_key));
    // The stored folder is also put into the field because save_setup_paths runs next and writes
    // what the fields hold; an empty field would overwrite the folder just resolved.
    if (!stored.empty()) r.picker->set_path(q(stored));
    return stored;
}

// Writes the engine folder and the plugin folders to the config and returns the document as saved,
// so an install uses the same values. It can throw; both install paths catch that and report it
// before they start a worker.
config::ConfigDocument SetupTab::save_setup_paths() {
    const fs::path engine = comfyui_paths::set_configured_comfyui_dir(
        comfyui_paths::resolve_selected_comfyui_dir(u(comfy_picker_->path())));
    // Shows the folder that was really set, which may differ from the typed text after it has been
    // resolved.
    comfy_picker_->set_path(q(engine.string()));
    config::ConfigDocument saved;
    config::update_config([&](config::ConfigDocument& doc) {
        // A document that is not a JSON object is replaced by an empty one, because the
        // assignments by key below need an object.
        if (!doc.is_object()) doc = config::ConfigDocument::object();
        doc[config::key::COMFYUI_PATH.name] = engine.string();
        doc[config::key::COMFYUI_CUSTOM_PATH.name] = engine.string();
        for (const Row& r : rows_) {
            if (r.dcc_id == "figma") continue;  // read only: never written from here
            // Until the first detection has answered, an empty Houdini field only means "not yet known".
            if (r.dcc_id == "houdini" && !detection_applied_ && r.picker->path().isEmpty()) continue;
            // An empty field is written as an empty string, so clearing a field also clears the
            // stored folder.
            doc[r.config_key] = u(r.picker->path());
        }
        // Copied inside the update, so the caller gets the document with these changes already in
        // it.
        saved = doc;
    });
    return saved;
}

void SetupTab::set_bottom_buttons_enabled(bool enabled) {
    // True is a request, not an order: a countdown keeps both buttons disabled, as does a running
    // validation, and a running install of all plugins keeps its own button disabled. Callers
    // clear their own flag first, or the button stays off.
    const bool allowed = enabled && !countdown_active();
    validate_btn_->setEnabled(allowed && !validation_running_);
    install_all_btn_->setEnabled(allowed && !install_all_running_ && !validation_running_);
}

// ---- single install ----

void SetupTab::fail_single(Row& r, const QString& name, const QString& message) {
    // Ends an attempt that failed before its worker started. It leaves singles_running_ and the
    // busy mark alone, since run_single_dcc_install sets those after its last early return.
    r.status->set_error(message);
    r.status->setVisible(true);
    append_plugin_install_log(QStringLiteral("[FAIL] %1: %2").arg(name, message));
    ensure_plugin_live_log_dialog()->finish(false, message);
    refresh_dcc_action_buttons();
}

// Installs or reinstalls one plugin. Release gate, target folder, registration and saving are
// passed in that order, and each failure ends in fail_single. After that the worker runs, and
// finish_single or the error callback closes the run.
void SetupTab::run_single_dcc_install(const std::string& dcc_id, bool reinstall) {
    Row* r = row(dcc_id);
    if (!r || !r->install || countdown_active()) return;
    const QString action = reinstall ? QStringLiteral("Reinstalling") : QStringLiteral("Installing");
    const QString name = dcc_name(dcc_id);
    show_install_log();
    LiveLogDialog* dialog = ensure_plugin_live_log_dialog();
    dialog->show_run(QStringLiteral("%1 %2").arg(action, name), true);
    // Follows show_run, which puts its own running text into the status line.
    dialog->set_status(QStringLiteral("%1 %2...").arg(action, name), QString::fromLatin1(LOG_COLOR_RUNNING));
    append_plugin_install_log(QStringLiteral("[RUN] %1 %2...").arg(action, name));

    // Loaded at the click, so the gate is judged by the present release states and not by those
    // the buttons were drawn from.
    config::ConfigDocument cfg = config::load_config();
    if (!config::is_plugin_softlaunch_enabled(cfg, dcc_id)) {
        fail_single(*r, name, QString::fromUtf8(kUnavailable));
        return;
    }
    // Has to precede the save below, since it may fill the empty field that the save then writes.
    const std::string target = resolve_dcc_install_target_path(*r, cfg);
    if (target.empty()) {
        fail_single(*r, name, QString::fromUtf8(kNoPath));
        return;
    }
    // Receives the reason when the registration is refused; the handle is then empty and the text
    // goes to the user.
    std::string refusal;
    InstallRunHandle registration =
        installer::register_install_run({InstallRunKind::Single, dcc_id, u(name) + " install"}, &refusal);
    if (!registration) {
        fail_single(*r, name, q(refusal));
        return;
    }
    try {
        cfg = save_setup_paths();
    } catch (const std::exception& e) {
        fail_single(*r, name, QStringLiteral("Could not save the paths: %1").arg(q(e.what())));
        return;
    }

    // Counted after the last early return, so each increment is matched by one decrement, in
    // finish_single or in the error callback. It is a counter and not a flag because another row's
    // button can still be clicked during this install.
    ++singles_running_;
    set_bottom_buttons_enabled(false);
    set_dcc_action_busy(dcc_id, true, reinstall);

    // The worker emits its lines through this object, and the connection to the page brings them
    // to the page's thread, where the log widgets may be changed. Both callbacks capture the
    // pointer without using it, which keeps the object alive as long as they exist.
    const tasks::WorkerSignalsPtr log_signals = tasks::make_worker_signals();
    connect(log_signals.get(), &tasks::WorkerSignals::log, this,
            [this](const QString& line) { append_plugin_install_log(line); });
    // Taken from the saved document, so the plugin gets the resolved engine folder and not the raw
    // text of the field.
    const std::string comfy = config::get_string(cfg, config::key::COMFYUI_PATH.name);
    const installer::SingleInstallDeps deps = host_.single_install;
    // The registration is captured by the task although its body does not use it. The handle
    // thereby outlives this function and lasts as long as the work.
    tasks::run_in_thread(
        [dcc_id, target, comfy, deps, log_signals, registration] {
            const installer::InstallLog log = [log_signals](const std::string& line) {
                emit log_signals->log(q(line));
            };
            return installer::install_single_plugin(dcc_id, target, comfy, log, deps);
        },
        tasks::ResultCallback<installer::SingleInstallResult>(
            [this, dcc_id, reinstall, log_signals](const installer::SingleInstallResult& result) {
                finish_single(dcc_id, reinstall, result);
            }),
        [this, dcc_id, name, log_signals](const QString& error) {
            // The path for a task that broke off without a result. It undoes the same marks as
            // finish_single, but records no version and starts no countdown.
            --singles_running_;
            if (Row* row_now = row(dcc_id)) {
                row_now->status->set_error(error);
                row_now->status->setVisible(true);
            }
            append_plugin_install_log(QStringLiteral("[FAIL] %1: %2").arg(name, error));
            ensure_plugin_live_log_dialog()->finish(false, error);
            // With two installs running, the first to end takes the counter from 2 to 1 and leaves
            // the bottom buttons off; the second takes it to 0 and frees them.
            if (singles_running_ == 0) set_bottom_buttons_enabled(true);
            set_dcc_action_busy(dcc_id, false);
        },
        this);
}

void SetupTab::finish_single(const std::string& dcc_id, bool reinstall,
                             const installer::SingleInstallResult& result) {
    // Handles a task that returned a result, good or bad. The version is recorded before the busy
    // mark is lifted, because lifting it redraws the buttons from the config.
    --singles_running_;
    const QString name = dcc_name(dcc_id);
    const QString message = q(result.message);
    // A result without a version is not recorded. If the recording itself fails, the install still
    // counts as done and the log gets a warning.
    if (result.ok && !result.version.empty()) {
        try {
            config::set_installed_version("plugins", result.version, dcc_id);
        } catch (const std::exception& e) {
            append_plugin_install_log(
                QStringLiteral("[WARN] %1: installed version not recorded: %2").arg(name, q(e.what())));
        }
    }
    if (Row* r = row(dcc_id)) {
        result.ok ? r->status->set_ok(message) : r->status->set_error(message);
        r->status->setVisible(true);
    }
    append_plugin_install_log(
        QStringLiteral("%1 %2: %3")
            .arg(result.ok ? QStringLiteral("[OK]") : QStringLiteral("[FAIL]"), name, message));
    ensure_plugin_live_log_dialog()->finish(result.ok, message);
    if (singles_running_ == 0) set_bottom_buttons_enabled(true);
    set_dcc_action_busy(dcc_id, false);
    // The last answer for this same folder may still say that the files are missing, which would
    // hide the new record. A new check replaces it.
    schedule_footprint_check();
    // A successful reinstall leads to a restart; a first install does not. This comes last, so the
    // freeze is not undone by the button calls above.
    if (result.ok && reinstall) start_single_dcc_restart_countdown(5);
}

// ---- install of all plugins ----

void SetupTab::run_install() {
    // Installs every plugin that has a folder in one run. The paths are saved first, and the
    // request is then built from the saved document, not from the fields.
    if (countdown_active() || install_all_running_) return;
    config::ConfigDocument cfg;
    try {
        cfg = save_setup_paths();
    } catch (const std::exception& e) {
        summary_->set_error(QStringLiteral("Installation failed: %1").arg(q(e.what())));
        summary_->setVisible(true);
        return;
    }
    installer::FullInstallRequest request;
    request.bridge_dir = bridge::BRIDGE_DIR();
    const std::string comfy = text::trim(config::get_string(cfg, config::key::COMFYUI_PATH.name));
    // Left unset when no engine folder is saved, so the install can tell "none" from a path.
    if (!comfy.empty()) request.comfyui_dir = fs::path(comfy);
    for (const Row& r : rows_) {
        if (r.dcc_id == "figma") continue;
        // enabled_plugin_path gets the id and the trimmed folder. If it gives back an empty text,
        // the plugin stays in the list with no folder instead of being dropped.
        const std::string folder =
            installer::enabled_plugin_path(r.dcc_id, text::trim(config::get_string(cfg, r.config_key)));
        request.targets.emplace_back(r.dcc_id,
                                     folder.empty() ? std::nullopt : std::optional<fs::path>(folder));
    }

    // Cleared before the registration, so a refusal stands alone in the log and not under the
    // lines of an earlier run.
    install_log_->clear();
    install_log_->setVisible(true);
    std::string refusal;
    InstallRunHandle registration =
        installer::register_install_run({InstallRunKind::All, "", "Re-Install All"}, &refusal);
    if (!registration) {
        append_install_log(QStringLiteral("Error: %1").arg(q(refusal)));
        summary_->set_error(QStringLiteral("Installation failed: %1").arg(q(refusal)));
        summary_->setVisible(true);
        return;
    }
    // Set before the events are processed below: a click handled there finds the flag and the
    // disabled button and cannot start a second run.
    install_all_running_ = true;
    set_bottom_buttons_enabled(false);
    install_all_btn_->setText(translations::tr("setup.status.installing"));
    summary_->set_info(QStringLiteral("Installing plugins using the configured paths..."));
    summary_->setVisible(true);
    append_install_log(QStringLiteral("Info: ") + translations::tr("setup.info.plugin_install_eta"));
    append_install_log(QStringLiteral("Starting installation..."));
    // Paints the new texts at once. Other waiting events are handled here too, so the page's state
    // has to be complete by this line.
    QApplication::processEvents();

    const tasks::WorkerSignalsPtr log_signals = tasks::make_worker_signals();
    connect(log_signals.get(), &tasks::WorkerSignals::log, this,
            [this](const QString& line) { append_install_log(line); });
    // Copied out of host_, so the worker does not touch the page.
    const installer::FullInstallFunction run = host_.full_install;
    using Steps = std::shared_ptr<std::vector<installer::InstallStep>>;
    // Shared by both endings and called first in each. set_bottom_buttons_enabled reads
    // install_all_running_ and would keep this button off if the flag were still set.
    const auto finished = [this] {
        install_all_running_ = false;
        install_all_btn_->setText(translations::tr("setup.btn.install_all"));
    };
    tasks::run_in_thread(
        [run, request, log_signals, registration] {
            const installer::InstallLog log = [log_signals](const std::string& line) {
                emit log_signals->log(q(line));
            };
            return std::make_shared<std::vector<installer::InstallStep>>(run(request, log));
        },
        tasks::ResultCallback<Steps>([this, finished, log_signals](const Steps& steps) {
            finished();
            bool any_failed = false;
            // Each step is logged even after a failure, and one failed step is enough to prevent
            // the restart. With results ok, failed, ok the log shows three lines and the page
            // stays open for a retry.
            for (const installer::InstallStep& step : *steps) {
                any_failed = any_failed || !step.ok;
                append_install_log(QStringLiteral("%1 %2: %3")
                                       .arg(step.ok ? QStringLiteral("[OK]") : QStringLiteral("[FAIL]"),
                                            q(step.step), q(step.message)));
            }
            // The run may have recorded new versions and placed new files, so the buttons and the
            // footprint answers are both brought up to date.
            refresh_dcc_action_buttons();
            schedule_footprint_check();
            if (any_failed) {
                append_install_log(QString());
                append_install_log(
                    QStringLiteral("Installation completed with issues. Please fix failed items and retry."));
                set_bottom_buttons_enabled(true);
                return;
            }
            // The bottom buttons are not enabled on this path: they stay off from the run straight
            // into the countdown.
            start_setup_restart_countdown(5);
        }),
        [this, finished, log_signals](const QString& error) {
            finished();
            append_install_log(QStringLiteral("Error: %1").arg(error));
            set_bottom_buttons_enabled(true);
            summary_->set_error(QStringLiteral("Installation failed: %1").arg(error));
            summary_->setVisible(true);
            refresh_dcc_action_buttons();
        },
        this);
}

// ---- restart countdowns ----

bool SetupTab::countdown_active() const {
    // The common lock of the page: the install, reinstall and validation methods return at once
    // while it is true, and the button refreshes disable their buttons by it.
    return countdown_.active();
}

// The part both countdowns share. The caller adds its own tick, and may wrap a step, before
// passing the result to start_countdown.
RestartCountdown::Steps SetupTab::restart_steps(int seconds) {
    RestartCountdown::Steps steps;
    steps.seconds = seconds;
    steps.interval_ms = host_.tick_ms;
    // A restart never cuts a running install (the engine's, another page's, the wizard's) in half.
    steps.may_restart = [] { return !installer::install_runs_active(); };
    steps.waiting = [this] { append_plugin_install_log(QString::fromUtf8(kWaiting)); };
    steps.restart = host_.restart;
    // Asks again whether the countdown is active, so the buttons come back once it has ended and
    // the user can go on working after a failed restart.
    steps.failed = [this](const QString& error) {
        append_plugin_install_log(QStringLiteral("Restart failed: %1").arg(error));
        refresh_for_countdown();
    };
    return steps;
}

void SetupTab::start_countdown(RestartCountdown::Steps steps) {
    // The start comes before the refresh, because the refresh freezes the buttons by
    // countdown_active().
    countdown_.start(std::move(steps));
    refresh_for_countdown();
}

// The page's actions stay frozen while a countdown runs.
void SetupTab::refresh_for_countdown() {
    set_bottom_buttons_enabled(!countdown_active());
    refresh_dcc_action_buttons();
    refresh_comfy_buttons();
}

void SetupTab::start_setup_restart_countdown(int seconds) {
    RestartCountdown::Steps steps = restart_steps(seconds);
    steps.tick = [this](int left) { append_install_log(QStringLiteral("Restarting in %1...").arg(left)); };
    start_countdown(std::move(steps));
    append_install_log(QString());
    // Read from the countdown after its start, so the line shows the value it really runs with.
    append_install_log(
        QStringLiteral("Successful installation. Restarting Orvenmark Manager in %1 seconds...")
            .arg(countdown_.seconds_left()));
}

void SetupTab::start_single_dcc_restart_countdown(int seconds) {
    RestartCountdown::Steps steps = restart_steps(seconds);
    // One text for the ticks, the dialog's first status and the log, so they agree: line(5) ends
    // in "Restarting Orvenmark in 5 seconds...".
    const auto line = [](int left) {
        return QStringLiteral("Successful reinstall. Restarting Orvenmark in %1 seconds...").arg(left);
    };
    steps.tick = [this, line](int left) {
        ensure_plugin_live_log_dialog()->set_status(line(left), QString::fromLatin1(LOG_COLOR_SUCCESS));
    };
    // Extends the shared waiting step instead of replacing it. The capture copies the old function
    // before the assignment, so waiting() writes the log line and does not call this lambda again.
    steps.waiting = [this, waiting = steps.waiting] {
        waiting();
        ensure_plugin_live_log_dialog()->set_status(QString::fromUtf8(kWaiting),
                                                    QString::fromLatin1(LOG_COLOR_SUCCESS));
    };
    start_countdown(std::move(steps));
    LiveLogDialog* dialog = ensure_plugin_live_log_dialog();
    // finish() enabled Close again a moment ago; it is disabled once more while the countdown is
    // shown in this dialog.
    dialog->close_button()->setEnabled(false);
    dialog->set_status(line(countdown_.seconds_left()), QString::fromLatin1(LOG_COLOR_SUCCESS));
    append_plugin_install_log(line(countdown_.seconds_left()));
}

// ---- logs ----

void SetupTab::show_install_log() {
    install_log_->setVisible(true);
}

void SetupTab::append_install_log(const QString& line) {
    install_log_->setVisible(true);
    append_scrolled(install_log_, line);
}

QString SetupTab::install_log_text() const {
    return install_log_->toPlainText();
}

LiveLogDialog* SetupTab::ensure_plugin_live_log_dialog() {
    // Made on first use and then reused. The page is its Qt parent and deletes it.
    if (!plugin_dialog_) plugin_dialog_ = new LiveLogDialog(QStringLiteral("Plugin Install Log"), this);
    return plugin_dialog_;
}

LiveLogDialog* SetupTab::ensure_comfy_live_log_dialog() {
    if (!comfy_dialog_) comfy_dialog_ = new LiveLogDialog(QStringLiteral("ComfyUI Install Log"), this);
    return comfy_dialog_;
}

void SetupTab::append_plugin_install_log(const QString& text) {
    append_install_log(text);
    // Tests the pointer instead of calling the ensure method, so a log line does not create a
    // dialog by itself.
    if (plugin_dialog_) plugin_dialog_->append(text);
}

// Fills the fields from a map whose keys may be "comfyui", a DCC id or a config key. Keys that
// match no row are ignored, and rows without a key keep their text.
void SetupTab::set_path_fields(const QMap<QString, QString>& paths_by_key) {
    for (auto it = paths_by_key.begin(); it != paths_by_key.end(); ++it) {
        if (it.key() == QStringLiteral("comfyui")) {
            comfy_picker_->set_path(it.value());
            continue;
        }
        for (Row& r : rows_) {
            if (r.dcc_id == "figma") continue;
            const bool match = it.key() == q(r.config_key) || it.key() == q(r.dcc_id);
            if (!match) continue;
            // Houdini's folder shows only while usable; detection decides.
            r.picker->set_path(r.dcc_id == "houdini" ? QString() : it.value().trimmed());
        }
    }
    // Runs after the fields are set, because it searches for the rows that are empty at this
    // moment, Houdini among them when its key was given. It also overtakes a detection still under
    // way. Without a "houdini" entry the stored folder passed on is empty.
    start_detection(paths_by_key.value(QStringLiteral("houdini")));
    refresh_dcc_action_buttons();
}

// ---- engine section ----

void SetupTab::refresh_comfy_buttons() {
    // The running job sets its own button texts, and a refresh from elsewhere, such as a countdown
    // change, must not overwrite them.
    if (comfy_running_) return;
    const bool frozen = countdown_active();
    const bool installed = comfyui_setup::is_installed();
    // After a failure the first button offers a retry even if an engine is found, since that
    // folder may hold an unfinished install. Reinstall still requires one to be found.
    if (comfy_failed_) {
        comfy_install_btn_->setText(translations::tr("setup.status.retry"));
        comfy_install_btn_->setEnabled(!frozen);
        comfy_reinstall_btn_->setEnabled(installed && !frozen);
        return;
    }
    comfy_install_btn_->setText(installed ? translations::tr("setup.status.installed")
                                          : translations::tr("setup.btn.install_comfyui"));
    // Normally the two buttons exclude each other: without an engine Install is enabled, with one
    // Reinstall is, and during a countdown neither.
    comfy_install_btn_->setEnabled(!installed && !frozen);
    comfy_reinstall_btn_->setEnabled(installed && !frozen);
}

void SetupTab::show_comfy_area() {
    comfy_area_->setVisible(true);
}

void SetupTab::choose_comfyui_dir() {
    comfy_picker_->browse();
}

void SetupTab::comfy_log_append(const QString& text) {
    append_scrolled(comfy_log_, text);
    if (comfy_dialog_) comfy_dialog_->append(text);
}

void SetupTab::comfy_stage_update(int step, const QString& label, int total) {
    // At least 1, because a QProgressBar with the range 0 to 0 shows a busy animation instead of a
    // value.
    comfy_progress_bar_->setMaximum(std::max(1, total));
    // Steps count from 1 and the bar shows finished steps: at step 3 of 8 it stands at 2 of 8. The
    // last step thus leaves one part open, which comfy_install_done fills.
    comfy_progress_bar_->setValue(std::max(0, step - 1));
    const QString line = QStringLiteral("Step %1/%2: %3").arg(step).arg(total).arg(label);
    comfy_stage_label_->setText(line);
    ensure_comfy_live_log_dialog()->set_status(line, QString::fromLatin1(LOG_COLOR_RUNNING));
}

void SetupTab::comfy_install_failed(const QString& message) {
    // Cleared first, because refresh_comfy_buttons at the end returns at once while a run is
    // marked as running. With comfy_failed_ set, that refresh then shows the retry text.
    comfy_running_ = false;
    comfy_failed_ = true;
    comfy_status_->set_error(message);
    comfy_stage_label_->setText(translations::tr("setup.status.failed"));
    comfy_log_append(QStringLiteral("[FAIL] %1").arg(message));
    ensure_comfy_live_log_dialog()->finish(false, QStringLiteral("Install failed"));
    refresh_comfy_buttons();
}

void SetupTab::comfy_install_done() {
    comfy_running_ = false;
    comfy_failed_ = false;
    comfy_progress_bar_->setValue(comfy_progress_bar_->maximum());
    comfy_stage_label_->setText(translations::tr("setup.status.done"));
    comfy_status_->set_ok(translations::tr("setup.status.installed"));
    // Read back from the config, so the field shows the folder the engine is now configured to
    // use.
    comfy_picker_->set_path(q(comfyui_paths::get_configured_comfyui_dir().string()));
    comfy_log_append(QStringLiteral("[OK] ComfyUI installation completed."));
    ensure_comfy_live_log_dialog()->finish(true, QStringLiteral("ComfyUI installed"));
    comfy_install_btn_->setText(translations::tr("setup.status.installed"));
    // Set directly from the known success, without asking is_installed() as refresh_comfy_buttons
    // does.
    comfy_install_btn_->setEnabled(false);
    comfy_reinstall_btn_->setEnabled(!countdown_active());
}

void SetupTab::comfy_removal_failed(const QString& message) {
    // Ends a reinstall whose removal failed, and also one that was refused before it began, where
    // comfy_running_ is still false.
    comfy_running_ = false;
    comfy_failed_ = true;
    comfy_log_append(QStringLiteral("[FAIL] %1").arg(message));
    comfy_status_->set_error(message);
    comfy_stage_label_->setText(translations::tr("setup.status.failed"));
    ensure_comfy_live_log_dialog()->finish(false, QStringLiteral("Reinstall failed"));
    comfy_install_btn_->setText(translations::tr("setup.status.retry"));
    comfy_install_btn_->setEnabled(!countdown_active());
    // Enabled without asking is_installed(), unlike after a failed install, so the removal can be
    // repeated even when a partly emptied folder no longer counts as an engine.
    comfy_reinstall_btn_->setEnabled(!countdown_active());
}

// Connects an engine run to this page; install and reinstall use the same set. The callbacks hold
// the page's pointer, so they may run only while it exists.
EngineRunView SetupTab::comfy_run_view() {
    EngineRunView view;
    view.log = [this](const QString& line) { comfy_log_append(line); };
    view.stage = [this](int step, const QString& label, int total) {
        comfy_stage_update(step, label, total);
    };
    view.done = [this] { comfy_install_done(); };
    view.install_failed = [this](const QString& text) { comfy_install_failed(text); };
    view.removal_failed = [this](const QString& text) { comfy_removal_failed(text); };
    // The turning point of a reinstall: the old engine is gone and the install follows in the same
    // run. comfy_running_ stays true throughout, so no second run can start in between.
    view.removed = [this] {
        comfy_log_append(QStringLiteral("[OK] Existing installation removed."));
        comfy_status_->set_info(QStringLiteral("Removed. Installing fresh..."));
        // The fresh install, keeping the removal's lines in both logs.
        LiveLogDialog* dialog = ensure_comfy_live_log_dialog();
        dialog->show_run(QStringLiteral("ComfyUI Install Log"), false);
        comfy_progress_bar_->setValue(0);
        comfy_stage_label_->setText(translations::tr("setup.status.starting"));
        comfy_install_btn_->setText(translations::tr("setup.status.installing"));
        // Has to follow show_run, which sets the dialog's status itself.
        dialog->set_status(QStringLiteral("Installing ComfyUI..."), QString::fromLatin1(LOG_COLOR_RUNNING));
        comfy_log_append(QStringLiteral("[RUN] Starting ComfyUI installation..."));
    };
    return view;
}

// Starts an engine install into the folder of the field. With preserve_log both the page's log and
// the dialog's keep their earlier lines; otherwise both are emptied.
void SetupTab::install_comfyui(bool preserve_log) {
    if (comfy_running_ || countdown_active()) return;
    show_comfy_area();
    LiveLogDialog* dialog = ensure_comfy_live_log_dialog();
    dialog->show_run(QStringLiteral("ComfyUI Install Log"), !preserve_log);
    if (!preserve_log) comfy_log_->clear();
    // The run's first lines queue behind the texts set below.
    installer::EngineRunStart start = engine_runs_.install(
        comfy_picker_->path(),
        engine_run_hooks(host_.confirm_reinstall, host_.engine_running_from, host_.engine_options, this),
        comfy_run_view());
    // The run reports the folder it settled on, and the field shows it even when the start was
    // refused.
    comfy_picker_->set_path(q(start.folder.string()));
    // Nothing is running in this case, so the flags keep their values, the reason goes to the
    // status and the log, and the buttons return to their resting state.
    if (start.status != installer::EngineRunStatus::Started) {
        comfy_status_->set_error(q(start.message));
        comfy_log_append(QStringLiteral("[FAIL] %1").arg(q(start.message)));
        dialog->finish(false, QStringLiteral("Install failed"));
        refresh_comfy_buttons();
        return;
    }
    comfy_running_ = true;
    // Forgets an earlier failure, so a refresh after this run does not show the retry text for an
    // old error.
    comfy_failed_ = false;
    comfy_progress_bar_->setMaximum(comfyui_setup::INSTALL_TOTAL_STAGES);
    comfy_progress_bar_->setValue(0);
    comfy_stage_label_->setText(translations::tr("setup.status.starting"));
    comfy_install_btn_->setEnabled(false);
    comfy_install_btn_->setText(translations::tr("setup.status.installing"));
    comfy_status_->set_info(translations::tr("setup.status.installing_comfyui"));
    dialog->set_status(QStringLiteral("Installing ComfyUI..."), QString::fromLatin1(LOG_COLOR_RUNNING));
    comfy_log_append(QStringLiteral("[RUN] Starting ComfyUI installation..."));
    // Kept in a member, so the page still holds the run's signals after this method has returned.
    comfy_install_signals_ = start.run_signals;
}

void SetupTab::reinstall_comfyui() {
    if (comfy_running_ || countdown_active()) return;
    // Started before the log, the dialog or the area is touched, because the user may refuse in
    // the reinstall question; the page then looks as it did before the click.
    installer::EngineRunStart start = engine_runs_.reinstall(
        comfy_picker_->path(),
        engine_run_hooks(host_.confirm_reinstall, host_.engine_running_from, host_.engine_options, this),
        comfy_run_view());
    if (start.status == installer::EngineRunStatus::Declined) return;  // nothing touched
    comfy_picker_->set_path(q(start.folder.string()));
    show_comfy_area();
    comfy_log_->clear();
    LiveLogDialog* dialog = ensure_comfy_live_log_dialog();
    dialog->show_run(QStringLiteral("ComfyUI Reinstall Log"), true);
    if (start.status != installer::EngineRunStatus::Started) {
        comfy_removal_failed(q(start.message));
        return;
    }
    // comfy_failed_ may still be set from an earlier run. That does no harm meanwhile, as
    // refresh_comfy_buttons returns before reading it, and each ending of the run sets it anew.
    comfy_running_ = true;
    dialog->set_status(QStringLiteral("Removing existing installation..."),
                       QString::fromLatin1(LOG_COLOR_RUNNING));
    comfy_log_append(QStringLiteral("[RUN] Removing existing installation..."));
    comfy_status_->set_info(QStringLiteral("Removing existing ComfyUI installation..."));
    comfy_install_btn_->setEnabled(false);
    comfy_install_btn_->setText(translations::tr("setup.status.installing"));
    comfy_reinstall_btn_->setEnabled(false);
    comfy_reinstall_signals_ = start.run_signals;
}

// ---- validation ----

void SetupTab::validate_paths() {
    if (countdown_active()) return;
    // Switched off directly, before the events are processed below, so a click waiting there
    // cannot start a second validation.
    validate_btn_->setEnabled(false);
    install_all_btn_->setEnabled(false);
    validate_btn_->setText(QStringLiteral("Validating..."));
    summary_->set_info(QStringLiteral("Validating configured paths and auto-detecting DCCs..."));
    summary_->setVisible(true);
    install_log_->clear();
    append_install_log(QStringLiteral("Starting path validation..."));
    QApplication::processEvents();

    // The number marks the newest run. Log lines, results and errors carrying an older one are
    // ignored, so a slow earlier run cannot overwrite the fields.
    const int request_id = ++validation_request_id_;
    validation_running_ = true;
    validation_signals_ = tasks::make_worker_signals();
    const tasks::WorkerSignalsPtr log_signals = validation_signals_;
    connect(log_signals.get(), &tasks::WorkerSignals::log, this, [this, request_id](const QString& line) {
        if (request_id == validation_request_id_) append_install_log(line);
    });
    // Keyed by validation key, with "comfy" for the engine; the result's folders and statuses come
    // back under the same keys. Figma takes no part.
    std::map<std::string, std::string> starting;
    starting["comfy"] = u(comfy_picker_->path());
    for (const Row& r : rows_)
        if (r.dcc_id != "figma") starting[r.validation_key] = u(r.picker->path());
    validation_watchdog_.stop();
    // Begins anew for this run, so time used by an earlier one does not count against it.
    validation_watchdog_.start(host_.validation_watchdog_ms);
    const installer::ValidationProbes probes = host_.probes;
    tasks::run_in_thread(
        [request_id, starting, probes, log_signals] {
            return installer::run_path_validation(
                request_id, starting, probes,
                [log_signals](const std::string& line) { emit log_signals->log(q(line)); });
        },
        tasks::ResultCallback<installer::ValidationResult>(
            [this](const installer::ValidationResult& result) { apply_validation_result(result); }),
        [this, request_id](const QString& error) { apply_validation_error(request_id, error); }, this);
}

void SetupTab::apply_validation_result(const installer::ValidationResult& result) {
    // An overtaken result is dropped whole, before it can stop the watchdog of the newer run.
    if (result.request_id != validation_request_id_) return;
    validation_running_ = false;
    validation_watchdog_.stop();
    // A key missing from the result gives an empty text, which empties its field.
    const auto folder = [&](const std::string& key) {
        const auto it = result.folders.find(key);
        return it == result.folders.end() ? QString() : q(it->second);
    };
    comfy_picker_->set_path(folder("comfy"));
    for (Row& r : rows_)
        if (r.dcc_id != "figma") r.picker->set_path(folder(r.validation_key));
    // The kind is looked at first; success counts for the remaining kinds alone. It is optional,
    // and an unset value is shown as an error, just like false.
    const auto show = [](StatusLabel* label, const installer::RowStatus& st) {
        if (st.kind == "skip") {
            label->set_info(QStringLiteral("Skipped (path empty)"));
        } else if (st.kind == "info") {
            label->set_info(q(st.message));
        } else if (st.success.value_or(false)) {
            label->set_ok(q(st.message));
        } else {
            label->set_error(q(st.message));
        }
    };
    for (const auto& [key, st] : result.statuses) {
        if (key == "comfy") {
            show(comfy_status_, st);
            continue;
        }
        for (Row& r : rows_) {
            // Compared with the short key and not the DCC id: the status "c4d" belongs to the row
            // cinema4d.
            if (r.validation_key != key) continue;
            show(r.status, st);
            r.status->setVisible(true);
        }
    }
    // The lines logged during the run give way to the final details, so nothing appears twice.
    install_log_->clear();
    append_install_log(QStringLiteral("Validated configured paths."));
    for (const std::string& line : result.details) append_install_log(q(line));
    const QString summary = q(installer::validation_summary(result));
    // Failed folders give a warning here, not an error. The error style is left to
    // apply_validation_error, where the validation itself broke off.
    if (result.failed > 0 || result.warnings > 0)
        summary_->set_warn(summary);
    else
        summary_->set_ok(summary);
    summary_->setVisible(true);
    validate_btn_->setText(translations::tr("setup.btn.validate"));
    // A single install may have been started before or during the validation, and the bottom
    // buttons then stay off until it ends. The helper adds the other conditions.
    set_bottom_buttons_enabled(singles_running_ == 0);
    refresh_dcc_action_buttons();
}

void SetupTab::apply_validation_error(int request_id, const QString& error) {
    // The fields and row statuses stay as they were, since a broken run has no folders to offer.
    if (request_id != validation_request_id_) return;
    validation_running_ = false;
    validation_watchdog_.stop();
    append_install_log(QStringLiteral("Validation error: %1").arg(error));
    summary_->set_error(QStringLiteral("Validation failed: %1").arg(error));
    summary_->setVisible(true);
    validate_btn_->setText(translations::tr("setup.btn.validate"));
    set_bottom_buttons_enabled(singles_running_ == 0);
}

void SetupTab::validation_watchdog_fired() {
    // The timeout may arrive when the run has already ended, and the finished summary must then
    // stay.
    if (!validation_running_) return;
    validation_running_ = false;  // the buttons come back; the run's result still applies if latest
    validate_btn_->setText(translations::tr("setup.btn.validate"));
    // Only the page stops waiting; the worker is not interrupted and the request number stays. If
    // request 4 is late, its result still applies, but once the user has started request 5 it is
    // dropped.
    set_bottom_buttons_enabled(singles_running_ == 0);
    refresh_dcc_action_buttons();
    summary_->set_warn(
        QStringLiteral("Validation is taking unusually long. Please retry or continue with installation."));
    summary_->setVisible(true);
    append_install_log(
        QStringLiteral("Validation is still running in the background. This usually means one of the "
                       "detected paths is slow or blocked."));
}

}  // namespace orvenmark::gui
