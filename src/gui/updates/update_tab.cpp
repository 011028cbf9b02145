/*
 * Builds the page that checks for and installs updates of the manager, the workflow pack and the
 * plugins, and drives the restart that can follow. A check runs on a worker thread and its
 * callback stores what was found and reveals the action button; the action then runs on another
 * worker and reports into the shared output box. Plugin rows are redrawn from the configuration
 * and catalog_, which a successful plugin check fills. Controls are switched off before a worker
 * starts and must be switched on again by every ending that does not lead to a restart.
 */
#include "gui/updates/update_tab.h"

#include "gui/widgets/style_hooks.h"
#include "gui/widgets/wrapping_label.h"
#include "manager/app/config.h"
#include "manager/app/restart.h"
#include "manager/app/translations.h"
#include "manager/installer/install_runs.h"
#include "manager/updates/workflow_pack.h"
#include "support/json_text.h"
#include "support/log.h"
#include "support/qt_text.h"
#include "support/text.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <optional>

namespace orvenmark::gui {

namespace {

using text::q;

constexpr int kCountdownStart = 5;
constexpr int kMegabyte = 1048576;

// The order here is the order of the rows in the grid. Ids must be lower case, because row_for
// lowers the id it is given before comparing it with these.
const std::vector<std::pair<std::string, QString>>& dcc_names() {
    static const std::vector<std::pair<std::string, QString>> names = {
        {"houdini", QStringLiteral("Houdini")},
        {"nuke", QStringLiteral("Nuke")},
        {"cinema4d", QStringLiteral("Cinema 4D")},
        {"unreal", QStringLiteral("Unreal Engine")},
        {"blender", QStringLiteral("Blender")},
        {"maya", QStringLiteral("Maya")},
        {"aftereffects", QStringLiteral("After Effects")},
        {"photoshop", QStringLiteral("Photoshop")},
        {"figma", QStringLiteral("Figma")},
    };
    return names;
}

QString coming_soon_message(const QString& name) {
    return name + QStringLiteral(" is coming soon and is currently unavailable in the manager.");
}

// Packs a release into the picker's item data. The version, filename and sha256 keys are read back
// by name in set_install_button, on_picker_changed and install_selected, so a renamed key has to
// change there too; a missing key would simply read as an empty string.
QVariantMap release_data(const updater::PluginRelease& release) {
    return {{QStringLiteral("version"), q(release.version)},
            {QStringLiteral("filename"), q(release.filename)},
            {QStringLiteral("sha256"), q(release.sha256)},
            {QStringLiteral("label"), q(release.label)}};
}

// The default argument is evaluated anew at each call, so a call without a document sees the
// configuration as it is then. The temporary pointer behind it lives until the calling expression
// ends, which is long enough because the result is a separate string. Without a "workflows" entry
// the built-in WORKFLOW_VERSION is used.
QString installed_pack_version(const config::ConfigDocument& doc = *config::read_config()) {
    const support::Json installed = config::get_installed_versions(doc);
    const support::Json* version = json_text::member(installed, "workflows");
    return q(version ? text::trim(json_text::text_of(*version)) : std::string(config::WORKFLOW_VERSION));
}

QFrame* separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Carries the version from the worker to the callback, so the row is labelled with what was
// installed even if the picker has moved on since.
struct PluginInstallResult {
    std::string version;
    updater::ReinstallResult reinstall;
};

// One line of the Update All report. A non-empty error means the install threw and reinstall holds
// nothing but its defaults; the callback therefore tests error before it looks at the outcome.
struct PluginUpdateAllLine {
    std::string id;
    std::string name;
    std::string version;
    std::string error;  // the download failed
    updater::ReinstallResult reinstall;
};

struct PluginCheckResult {
    updater::PluginUpdateCheck check;
    updater::PluginCatalogResult catalog;
};

}  // namespace

// Turns byte counts into the progress line. For 5242880 of 20971520 bytes it gives "Downloading...
// 5.0 / 20.0 MB (25%)". A total of zero or less means the size is not known, so only the received
// amount is shown and there is no division.
QString manager_download_progress_text(std::int64_t received, std::int64_t total) {
    const double received_mb = static_cast<double>(received) / kMegabyte;
    if (total > 0) {
        // Integer division rounds down, so 99.9 percent stays at 99 and the "complete" text cannot
        // appear before received has reached total.
        const std::int64_t percent = received * 100 / total;
        const double total_mb = static_cast<double>(total) / kMegabyte;
        if (percent >= 100)
            return QStringLiteral("Download complete (%1 MB) — applying update, please wait...")
                .arg(static_cast<long long>(std::llround(total_mb)));
        return QStringLiteral("Downloading... %1 / %2 MB (%3%)")
            .arg(received_mb, 0, 'f', 1)
            .arg(total_mb, 0, 'f', 1)
            .arg(static_cast<long long>(percent));
    }
    return QStringLiteral("Downloading... %1 MB").arg(received_mb, 0, 'f', 1);
}

// Fills the services with the real updater, restart and install-run calls. reload_workflows and
// countdown_interval_ms are not set here and keep whatever the struct gives them, which is why
// update_workflows tests reload_workflows before calling it.
UpdateTabServices UpdateTabServices::defaults() {
    UpdateTabServices services;
    services.check_manager = [] { return updater::check_for_update(std::string(updater::VERSION)); };
    services.apply_manager_update = [](const std::string& url, const std::string& sha256,
                                       const updater::DownloadProgress& progress) {
        updater::download_and_apply_update(url, sha256, progress);
    };
    services.reinstall = updater::ReinstallServices::defaults();
    services.restart_manager = [] { restart::restart_manager(); };
    services.quit_manager = [] { QCoreApplication::quit(); };
    services.installs_running = [] { return installer::install_runs().any_running(); };
    return services;
}

// The order matters: build creates the rows, and refresh_plugin_release_controls then fills their
// pickers and versions. At this point no check has run, so the pickers can offer only the fallback
// entry for the installed version.
UpdateTab::UpdateTab(UpdateTabServices services) : QWidget(nullptr), services_(std::move(services)) {
    setObjectName(QStringLiteral("UpdateTab"));
    bridge_ = new tasks::UICallbackBridge(this);
    build();
    refresh_plugin_release_controls();
}

UpdateTab::~UpdateTab() = default;

// Stores the look as a string property through set_style_property. The name starts as "neutral",
// so a value without a case of its own would also end up neutral.
void UpdateTab::set_look(QLabel* label, Look look) {
    const char* name = "neutral";
    switch (look) {
        case Look::Neutral:
            break;
        case Look::Good:
            name = "good";
            break;
        case Look::Failed:
            name = "failed";
            break;
        case Look::Disabled:
            name = "disabled";
            break;
        case Look::Installed:
            name = "installed";
            break;
        case Look::Fresh:
            name = "fresh";
            break;
    }
    set_style_property(label, "look", QString::fromLatin1(name));
}

// Creates the widgets once: three section lines, the plugin grid and the output box. Everything
// hangs in a resizable scroll area, and the trailing stretch keeps the content at the top when the
// page is taller than it needs.
void UpdateTab::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(12, 16, 20, 16);
    layout->setSpacing(12);
    auto* group = new QWidget(content);
    auto* box = new QVBoxLayout(group);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(12);
    layout->addWidget(group);
    layout->addStretch(1);

    // Builds one section line and hands the new widgets back through the pointers, which are the
    // addresses of the tab's members. version may be null, as it is for Plugins, where every row
    // shows its own version. The action button starts hidden and is revealed by a check that finds
    // something to install.
    const auto section_row = [&](const QString& title, QLabel** version, QLabel** status, QPushButton** check,
                                 QPushButton** action, const QString& action_text) {
        auto* row = new QHBoxLayout;
        row->addWidget(plain_label(title, group));
        if (version) {
            *version = plain_label(QString(), group);
            set_look(*version, Look::Disabled);
            row->addWidget(*version);
        }
        *status = new WrappingLabel(QString(), group);
        set_look(*status, Look::Neutral);
        row->addWidget(*status);
        row->addStretch(1);
        *check = new QPushButton(QStringLiteral("Check"), group);
        *action = new QPushButton(action_text, group);
        (*action)->hide();
        row->addWidget(*check);
        row->addWidget(*action);
        box->addLayout(row);
    };
    section_row(QStringLiteral("Manager"), &manager_version_, &manager_status_, &manager_check_,
                &manager_update_, QStringLiteral("Update"));
    manager_version_->setText(QStringLiteral("v") + QString::fromLatin1(updater::VERSION));
    box->addWidget(separator(group));
    section_row(QStringLiteral("Workflows"), &workflow_version_, &workflow_status_, &workflow_check_,
                &workflow_update_, QStringLiteral("Update"));
    // The shared pointer is kept in a local because doc is only a reference into it; doc is used
    // down to the end of the plugin loop.
    const auto shared = config::read_config();
    const config::ConfigDocument& doc = *shared;
    workflow_version_->setText(QStringLiteral("v") + installed_pack_version(doc));
    box->addWidget(separator(group));
    section_row(QStringLiteral("Plugins"), nullptr, &plugins_status_, &plugins_check_, &update_all_,
                QStringLiteral("Update All"));

    auto* grid = new QGridLayout;
    grid->setSpacing(6);
    grid->setHorizontalSpacing(10);
    const std::set<std::string> disabled = config::get_softlaunch_disabled_plugin_ids(doc, std::nullopt);
    int line = 0;
    for (const auto& [id, name] : dcc_names()) {
        PluginRow row;
        row.id = id;
        row.name = name;
        const bool off = disabled.count(id) > 0;
        row.name_button = new QPushButton(name, group);
        row.name_button->setFlat(true);
        row.name_button->setObjectName(QStringLiteral("plugin_name_button"));
        row.name_button->setProperty("off", off);
        row.name_button->setCursor(off ? Qt::ArrowCursor : Qt::PointingHandCursor);
        row.name_button->setEnabled(!off);
        row.version = plain_label(QString(), group);
        row.picker = new QComboBox(group);
        row.picker->setObjectName(QStringLiteral("release_picker"));
        row.picker->setMinimumWidth(170);
        row.picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        row.install = new QPushButton(QStringLiteral("Install"), group);
        // Nothing is installable until refresh_plugin_release_controls has filled the picker and
        // set_install_button has compared the choice with the installed version.
        row.install->setEnabled(false);
        if (off) {
            row.install->setText(QStringLiteral("Coming Soon"));
            row.install->setToolTip(coming_soon_message(name));
        }
        grid->addWidget(row.name_button, line, 0);
        grid->addWidget(row.version, line, 1);
        grid->addWidget(row.picker, line, 2);
        grid->addWidget(row.install, line, 3);
        // row is a local that is copied into rows_ at the end of the pass, so the lambdas must not
        // refer to it. The size before push_back is the position the copy will get: the first row
        // captures 0, the second 1. This holds as long as rows are only appended and never
        // reordered.
        const std::size_t index = rows_.size();
        connect(row.name_button, &QPushButton::clicked, this, [this, index] {
            // The name acts as a second handle for the picker. It opens nothing when the picker is
            // disabled, which is the case when there is no version other than the installed one to
            // choose.
            if (rows_[index].picker->isEnabled()) rows_[index].picker->showPopup();
        });
        connect(row.picker, &QComboBox::currentIndexChanged, this,
                [this, index](int) { on_picker_changed(rows_[index]); });
        connect(row.install, &QPushButton::clicked, this, [this, index] { install_selected(rows_[index]); });
        rows_.push_back(row);
        ++line;
    }
    // Column 4 holds no widget; giving it the stretch makes it take the spare width, so columns 0
    // to 3 stay together on the left.
    grid->setColumnStretch(4, 1);
    box->addLayout(grid);

    update_output_ = new QPlainTextEdit(group);
    update_output_->setReadOnly(true);
    update_output_->setMaximumHeight(100);
    update_output_->setObjectName(QStringLiteral("update_output"));
    // The box takes no room until the first action calls show_output.
    update_output_->hide();
    box->addWidget(update_output_);

    connect(manager_check_, &QPushButton::clicked, this, &UpdateTab::check_manager_update);
    connect(manager_update_, &QPushButton::clicked, this, &UpdateTab::update_manager);
    connect(workflow_check_, &QPushButton::clicked, this, &UpdateTab::check_workflow_update);
    connect(workflow_update_, &QPushButton::clicked, this, &UpdateTab::update_workflows);
    connect(plugins_check_, &QPushButton::clicked, this, &UpdateTab::check_plugin_updates);
    connect(update_all_, &QPushButton::clicked, this, &UpdateTab::update_all_plugins);
}

void UpdateTab::show_output() {
    update_output_->show();
}

// Adds to what is already in the box, whereas the install and update methods clear it when they
// begin.
void UpdateTab::append_update_output(const QString& line) {
    show_output();
    update_output_->appendPlainText(line);
}

// Looks up a row by id, ignoring case and surrounding blanks, so " Nuke " finds "nuke". It returns
// null for an id that has no row, and callers have to test for that. The pointer leads into rows_,
// so it should be used at once and not stored.
UpdateTab::PluginRow* UpdateTab::row_for(const std::string& id) {
    const std::string wanted = text::lower(text::trim(id));
    for (auto& row : rows_)
        if (row.id == wanted) return &row;
    return nullptr;
}

// Switching off applies to all rows, but switching on is a fresh decision for each one:
// set_install_button leaves a row disabled if it is on soft launch or its chosen version is
// already installed. One configuration document serves the whole loop.
void UpdateTab::set_install_buttons_enabled(bool enabled) {
    if (!enabled) {
        for (auto& row : rows_) row.install->setEnabled(false);
        return;
    }
    const auto doc = config::read_config();
    for (auto& row : rows_) set_install_button(row, *doc);
}

// ---- Plugin rows ----

void UpdateTab::refresh_plugin_release_controls() {
    // Rebuilds each row from the current configuration and catalog_. It runs at construction,
    // after a successful check and after an install, so it must cope with an empty catalogue. It
    // also overwrites the version label and its look, so a caller that wants to mark a row as
    // fresh has to do so afterwards.
    const auto shared = config::read_config();
    const config::ConfigDocument& document = *shared;
    const std::set<std::string> disabled = config::get_softlaunch_disabled_plugin_ids(document, std::nullopt);
    for (auto& row : rows_) {
        // Clearing, filling and selecting would each emit currentIndexChanged, and
        // on_picker_changed would then save a half-built choice as if the user had made it. The
        // blocker lasts until the end of this pass of the loop, including the early continue.
        const QSignalBlocker block(row.picker);
        row.picker->clear();
        if (disabled.count(row.id)) {
            row.version->setText(QStringLiteral("Coming Soon"));
            set_look(row.version, Look::Disabled);
            // This entry carries no item data, so reading a version or filename from it gives
            // empty strings.
            row.picker->addItem(QStringLiteral("Coming Soon"));
            row.picker->setEnabled(false);
            set_install_button(row, document);
            continue;
        }
        // The two values have different jobs: installed is compared with the releases below, while
        // shown only decides the text of the label.
        const std::string installed = updater::installed_plugin_version(document, row.id);
        const std::string shown = updater::shown_plugin_version(document, row.id);
        row.version->setText(shown.empty() ? translations::tr("setup.status.not_installed")
                                           : QStringLiteral("Installed: v") + q(shown));
        set_look(row.version, Look::Installed);
        std::vector<updater::PluginRelease> options;
        std::string latest;
        if (const auto it = catalog_.find(row.id); it != catalog_.end()) {
            latest = it->second.latest_version;
            std::set<std::pair<std::string, std::string>> seen;
            for (const auto& release : it->second.releases) {
                if (release.version.empty() || release.filename.empty()) continue;
                // Duplicates are judged by version and filename together. The same version with
                // two different files stays as two entries, while an exact repeat of the pair is
                // dropped and the first one keeps its place.
                if (seen.insert({release.version, release.filename}).second) options.push_back(release);
            }
        }
        // With no usable release in the catalogue, the picker still shows the installed version.
        // The empty filename marks the entry as something that cannot be installed, so the button
        // stays disabled and install_selected returns early.
        if (options.empty()) options.push_back({installed, "", "", ""});
        for (const auto& release : options) {
            // Collects the notes that go in brackets after the version. With 1.4.0 installed and
            // 1.5.0 the latest, the entries read "v1.4.0 (installed)" and "v1.5.0 (latest)"; a
            // release label of "beta" on the second makes it "v1.5.0 (latest, beta)".
            QStringList words;
            if (release.version == installed) words << QStringLiteral("installed");
            if (!latest.empty() && release.version == latest) words << QStringLiteral("latest");
            if (!release.label.empty()) words << q(release.label);
            QString label = QStringLiteral("v") + q(release.version);
            if (!words.isEmpty())
                label += QStringLiteral(" (") + words.join(QStringLiteral(", ")) + QStringLiteral(")");
            row.picker->addItem(label, release_data(release));
        }
        const std::string preferred = config::get_selected_plugin_version(document, row.id);
        // A stored choice goes before the installed version. With entries 1.5.0, 1.4.0 and 1.3.0,
        // 1.4.0 installed and nothing stored, selected becomes 1 and differs becomes true. A
        // wanted version that is no longer listed leaves the selection at 0, and if two entries
        // share the wanted version, the later one is selected.
        const std::string wanted = preferred.empty() ? installed : preferred;
        int selected = 0;
        bool differs = false;
        for (int i = 0; i < row.picker->count(); ++i) {
            const std::string version =
                row.picker->itemData(i).toMap().value(QStringLiteral("version")).toString().toStdString();
            if (version == wanted) selected = i;
            if (version != installed) differs = true;
        }
        row.picker->setCurrentIndex(selected);
        row.picker->setEnabled(differs);
        // This has to follow setCurrentIndex, because it reads the picker's current data, and has
        // to be called directly, because the blocked signal will not trigger it.
        set_install_button(row, document);
    }
}

// Reads the configuration for a single row. Loops over the rows use the other overload, so that
// they read it once and judge every row against the same document.
void UpdateTab::set_install_button(PluginRow& row) {
    set_install_button(row, *config::read_config());
}

void UpdateTab::set_install_button(PluginRow& row, const config::ConfigDocument& doc) {
    if (!config::is_plugin_softlaunch_enabled(doc, row.id)) {
        row.install->setEnabled(false);
        row.install->setText(QStringLiteral("Coming Soon"));
        row.install->setToolTip(coming_soon_message(row.name));
        return;
    }
    const QVariantMap chosen = row.picker->currentData().toMap();
    const std::string version = chosen.value(QStringLiteral("version")).toString().toStdString();
    const std::string filename = chosen.value(QStringLiteral("filename")).toString().toStdString();
    const std::string installed = updater::installed_plugin_version(doc, row.id);
    // The button is live only for an entry that names a version and a file and differs from what
    // is installed. The test is plain inequality, so an older release can be installed as well as
    // a newer one: with 1.4.0 installed, both 1.3.0 and 1.5.0 enable it.
    if (!version.empty() && !filename.empty() && version != installed) {
        row.install->setEnabled(true);
        row.install->setText(QStringLiteral("Install"));
        row.install->setToolTip(QString());
    } else {
        row.install->setEnabled(false);
        row.install->setText(QStringLiteral("Installed"));
        row.install->setToolTip(QStringLiteral("This version is already installed."));
    }
}

void UpdateTab::on_picker_changed(PluginRow& row) {
    if (!config::is_plugin_softlaunch_enabled(row.id)) return;
    const std::string version =
        row.picker->currentData().toMap().value(QStringLiteral("version")).toString().toStdString();
    // A choice that cannot be saved is only logged. The button below is still updated, and
    // install_selected reads the picker rather than the configuration, so the choice can be
    // installed; the next refresh, however, goes back to the stored value.
    try {
        config::set_selected_plugin_version(row.id, version);
    } catch (const std::exception& error) {
        qCWarning(lcUpdater, "Could not store the chosen release of %s: %s", row.id.c_str(), error.what());
    }
    set_install_button(row);
}

// ---- Plugins: check, install, update all ----

void UpdateTab::check_plugin_updates() {
    // Check is disabled so that a second run cannot be started from it while this one is under
    // way, and Update All is hidden because its list is about to be replaced. Both callbacks must
    // enable Check again.
    plugins_check_->setEnabled(false);
    update_all_->hide();
    plugins_status_->setText(QStringLiteral("Checking..."));
    set_look(plugins_status_, Look::Neutral);
    tasks::run_in_thread(
        [] {
            // The update list and the release catalogue are fetched together on the worker, so the
            // callback can apply both in one step. No widget is touched here.
            PluginCheckResult result;
            result.check = updater::check_plugin_updates();
            result.catalog = updater::get_plugin_release_catalog();
            return result;
        },
        tasks::ResultCallback<PluginCheckResult>([this](const PluginCheckResult& result) {
            plugins_check_->setEnabled(true);
            // One error from either half is enough to reject the whole result, and the check's own
            // error is reported first. Returning here leaves plugin_updates_ and catalog_ as the
            // last successful check set them, with Update All still hidden.
            const std::string error = !result.check.error.empty() ? result.check.error : result.catalog.error;
            if (!error.empty()) {
                plugins_status_->setText(QStringLiteral("Check failed: ") + q(error));
                set_look(plugins_status_, Look::Failed);
                return;
            }
            plugin_updates_ = result.check.items;
            catalog_ = result.catalog.catalog;
            // catalog_ must already hold the new data, since the refresh builds the pickers from
            // it.
            refresh_plugin_release_controls();
            if (!plugin_updates_.empty()) {
                QStringList parts;
                for (const auto& item : plugin_updates_)
                    parts << q(item.name) + QStringLiteral(" → v") + q(item.available_version);
                // The text lists every item, for example "Updates available: Nuke → v2.1, Maya →
                // v3.0".
                plugins_status_->setText(QStringLiteral("Updates available: ") +
                                         parts.join(QStringLiteral(", ")));
                set_look(plugins_status_, Look::Good);
                update_all_->show();
            } else {
                plugins_status_->setText(QStringLiteral("All plugins up to date"));
                set_look(plugins_status_, Look::Neutral);
            }
        }),
        [this](const QString& error) {
            // Reached when the worker itself fails, as opposed to returning a result with its
            // error field set; the user sees the same wording for both.
            plugins_check_->setEnabled(true);
            plugins_status_->setText(QStringLiteral("Check failed: ") + error);
            set_look(plugins_status_, Look::Failed);
        },
        this);
}

// Installs the release chosen in one row. The path is: read the picker, register the run, disable
// the controls, install on a worker, then either start the restart countdown or hand over to
// after_plugin_install.
void UpdateTab::install_selected(PluginRow& row) {
    if (!config::is_plugin_softlaunch_enabled(row.id)) return;
    const QVariantMap chosen = row.picker->currentData().toMap();
    const std::string version = chosen.value(QStringLiteral("version")).toString().toStdString();
    const std::string filename = chosen.value(QStringLiteral("filename")).toString().toStdString();
    const std::string sha256 = chosen.value(QStringLiteral("sha256")).toString().toStdString();
    // Rejects entries that are only there for display, such as the fallback for the installed
    // version, which has no filename.
    if (version.empty() || filename.empty()) return;
    const QString name = row.name;
    update_output_->clear();
    show_output();
    // Another page may be writing this plugin's folders: one writer at a time, and a restart
    // countdown anywhere waits for this run.
    std::string refusal;
    installer::InstallRunHandle registration = installer::register_install_run(
        {installer::InstallRunKind::Single, row.id, name.toStdString() + " update"}, &refusal);
    // The controls are still untouched at this point, so a refusal needs nothing restored. That is
    // why they are disabled only after the registration has succeeded.
    if (!registration) {
        update_output_->appendPlainText(QStringLiteral("[FAIL] %1: %2").arg(name, q(refusal)));
        return;
    }
    update_all_->setEnabled(false);
    plugins_check_->setEnabled(false);
    set_install_buttons_enabled(false);
    update_output_->appendPlainText(QStringLiteral("Installing %1 v%2...").arg(name, q(version)));
    // The worker gets copies of everything it needs, so it never reads rows_ or the picker from
    // its own thread.
    const std::string id = row.id;
    const updater::ReinstallServices reinstall = services_.reinstall;
    tasks::run_in_thread(
        [id, filename, version, sha256, reinstall, registration]() mutable {
            PluginInstallResult result;
            result.version = version;
            result.reinstall = updater::install_plugin_release(id, filename, version, sha256,
                                                               config::load_config(), reinstall);
            // The handle is given up before the result is delivered. The callback may start a
            // countdown that waits while installs are running, and this finished run should not be
            // what holds it back.
            registration.reset();
            return result;
        },
        tasks::ResultCallback<PluginInstallResult>([this, id, name](const PluginInstallResult& result) {
            PluginRow* installed_row = row_for(id);
            const QString message = q(result.reinstall.message);
            switch (result.reinstall.outcome) {
                case updater::ReinstallOutcome::Reinstalled:
                    update_output_->appendPlainText(
                        QStringLiteral("[OK] %1 installed: %2").arg(name, message));
                    // The refresh comes first because it rewrites the version label with the
                    // Installed look; the lines below then replace that with the new version and
                    // the Fresh look. The countdown comes last because it disables the buttons
                    // which the refresh has just evaluated.
                    refresh_plugin_release_controls();
                    if (installed_row) {
                        installed_row->version->setText(QStringLiteral("Installed: v") + q(result.version));
                        set_look(installed_row->version, Look::Fresh);
                    }
                    start_plugin_restart_countdown();
                    // Returns instead of breaking, since after_plugin_install would enable the
                    // controls again while the countdown is running.
                    return;
                case updater::ReinstallOutcome::Failed:
                    update_output_->appendPlainText(
                        QStringLiteral("[FAIL] %1 reinstall failed: %2").arg(name, message));
                    break;
                case updater::ReinstallOutcome::NoTarget:
                    update_output_->appendPlainText(QStringLiteral("[SKIP] %1: %2").arg(name, message));
                    break;
            }
            after_plugin_install();
        }),
        [this, name](const QString& error) {
            update_output_->appendPlainText(QStringLiteral("[FAIL] %1: %2").arg(name, error));
            after_plugin_install();
        },
        this);
}

// Restores the controls after an install that does not end in a restart. Update All is enabled
// only if the last successful check left items, and the refresh decides again for each row whether
// Install applies.
void UpdateTab::after_plugin_install() {
    update_all_->setEnabled(!plugin_updates_.empty());
    plugins_check_->setEnabled(true);
    refresh_plugin_release_controls();
}

// Installs each item the last check found, one after another on a single worker, under one
// registered run of kind All. A failed item is reported and the others still go ahead; one
// successful reinstall is enough to start the restart countdown.
void UpdateTab::update_all_plugins() {
    if (plugin_updates_.empty()) return;
    update_output_->clear();
    show_output();
    std::string refusal;
    installer::InstallRunHandle registration =
        installer::register_install_run({installer::InstallRunKind::All, "", "Update All"}, &refusal);
    if (!registration) {
        update_output_->appendPlainText(QStringLiteral("Plugin update failed: ") + q(refusal));
        return;
    }
    update_all_->setEnabled(false);
    plugins_check_->setEnabled(false);
    set_install_buttons_enabled(false);
    // Copied for the worker, so that plugin_updates_ stays with the UI thread.
    const std::vector<updater::PluginUpdateItem> items = plugin_updates_;
    const updater::ReinstallServices reinstall = services_.reinstall;
    tasks::run_in_thread(
        [items, reinstall, registration]() mutable {
            // Loaded once, so all items are installed against the same configuration, even though
            // earlier items in the list may have changed what is stored.
            const support::Json document = config::load_config();
            std::vector<PluginUpdateAllLine> lines;
            for (const auto& item : items) {
                PluginUpdateAllLine line{item.id, item.name, item.available_version, {}, {}};
                // Caught for each item separately: an exception that left the loop would end the
                // run in the general error callback, and the lines already collected for other
                // plugins would be lost.
                try {
                    line.reinstall = updater::install_plugin_release(
                        item.id, item.filename, item.available_version, {}, document, reinstall);
                } catch (const std::exception& error) {
                    line.error = error.what();
                    // An empty error is read as success by the callback, so an exception without a
                    // message needs some text to be recognised as a failure.
                    if (line.error.empty()) line.error = "unknown error";
                }
                lines.push_back(std::move(line));
            }
            // Released before the lines are returned, for the same reason as in install_selected:
            // the countdown should not wait for the run that led to it.
            registration.reset();
            return lines;
        },
        tasks::ResultCallback<std::vector<PluginUpdateAllLine>>(
            [this](const std::vector<PluginUpdateAllLine>& lines) {
                bool any_reinstalled = false;
                for (const auto& line : lines) {
                    const QString name = q(line.name);
                    if (!line.error.empty()) {
                        update_output_->appendPlainText(
                            QStringLiteral("[FAIL] %1: %2").arg(name, q(line.error)));
                        // Skips the version label too, so a plugin that failed keeps the version
                        // it showed before.
                        continue;
                    }
                    // A plugin without an error gets this line first and then one for its
                    // reinstall, so "[OK] Nuke package updated to v2.1" may be followed by a
                    // [FAIL] or [SKIP] line about the same plugin.
                    update_output_->appendPlainText(
                        QStringLiteral("[OK] %1 package updated to v%2").arg(name, q(line.version)));
                    const QString message = q(line.reinstall.message);
                    switch (line.reinstall.outcome) {
                        case updater::ReinstallOutcome::Reinstalled:
                            any_reinstalled = true;
                            update_output_->appendPlainText(
                                QStringLiteral("[OK] %1 reinstalled: %2").arg(name, message));
                            break;
                        case updater::ReinstallOutcome::Failed:
                            update_output_->appendPlainText(
                                QStringLiteral("[FAIL] %1 reinstall failed: %2").arg(name, message));
                            break;
                        case updater::ReinstallOutcome::NoTarget:
                            // Having no target is not an error, so it is mentioned only when there
                            // is a message to explain it.
                            if (!message.isEmpty())
                                update_output_->appendPlainText(
                                    QStringLiteral("[SKIP] %1: %2").arg(name, message));
                            break;
                    }
                    if (PluginRow* row = row_for(line.id)) {
                        row->version->setText(name + QStringLiteral("  v") + q(line.version));
                        set_look(row->version, Look::Fresh);
                    }
                }
                // Leaves before the controls are restored below, because the countdown needs them
                // disabled.
                if (any_reinstalled) {
                    start_plugin_restart_countdown();
                    return;
                }
                // The button is hidden but also enabled again, because the next successful check
                // only shows it and does not enable it.
                update_all_->hide();
                update_all_->setEnabled(true);
                plugins_status_->setText(QStringLiteral("Plugins updated"));
                set_look(plugins_status_, Look::Neutral);
                plugins_check_->setEnabled(true);
                set_install_buttons_enabled(true);
            }),
        [this](const QString& error) {
            // Covers a failure outside the per-item handling, such as in loading the
            // configuration. Update All stays visible and is enabled, so the same list can be
            // tried again.
            update_output_->appendPlainText(QStringLiteral("Plugin update failed: ") + error);
            update_all_->setEnabled(true);
            plugins_check_->setEnabled(true);
            set_install_buttons_enabled(true);
        },
        this);
}

// Announces the restart and hands it to plugin_countdown_. Both install paths end here after a
// successful reinstall, and the controls are disabled again because install_selected has just
// refreshed the rows.
void UpdateTab::start_plugin_restart_countdown() {
    update_all_->setEnabled(false);
    plugins_check_->setEnabled(false);
    set_install_buttons_enabled(false);
    update_output_->appendPlainText(QString());
    update_output_->appendPlainText(
        QStringLiteral("Plugin update installed successfully. Restarting Orvenmark Manager in %1 seconds...")
            .arg(kCountdownStart));
    plugins_status_->setText(QStringLiteral("Restarting in %1 seconds...").arg(kCountdownStart));
    set_look(plugins_status_, Look::Good);
    // Starts from the part shared with the manager's countdown, then adds what differs: the text
    // for each tick, a real restart and the handling of a failed one.
    RestartCountdown::Steps steps = restart_steps(plugins_status_);
    steps.tick = [this](int left) {
        plugins_status_->setText(QStringLiteral("Restarting in %1 seconds...").arg(left));
        update_output_->appendPlainText(QStringLiteral("Restarting in %1...").arg(left));
    };
    steps.restart = services_.restart_manager;
    // If the restart fails, the tab lives on, so Check is enabled again; a successful check then
    // refreshes the rows and their install buttons.
    steps.failed = [this](const QString& error) {
        update_output_->appendPlainText(QStringLiteral("Restart failed: ") + error);
        plugins_status_->setText(QStringLiteral("Restart failed"));
        set_look(plugins_status_, Look::Failed);
        plugins_check_->setEnabled(true);
    };
    plugin_countdown_.start(std::move(steps));
}

// Prepares the steps that both countdowns share; the caller adds tick and restart, and failed if
// it needs it. may_restart is set only when the installs_running service exists, and answers true
// once no install is running. The status label is captured as a plain pointer, so it has to
// outlive the countdown.
RestartCountdown::Steps UpdateTab::restart_steps(QLabel* status) {
    RestartCountdown::Steps steps;
    steps.seconds = kCountdownStart;
    steps.interval_ms = services_.countdown_interval_ms;
    // An install still copying into an application's folder finishes before the Manager restarts.
    if (services_.installs_running)
        steps.may_restart = [running = services_.installs_running] { return !running(); };
    steps.waiting = [status] {
        status->setText(QStringLiteral("Waiting for the running install to finish..."));
    };
    return steps;
}

// ---- Manager ----

void UpdateTab::check_manager_update() {
    manager_check_->setEnabled(false);
    manager_update_->hide();
    manager_status_->setText(QStringLiteral("Checking..."));
    set_look(manager_status_, Look::Neutral);
    // Copied so that the worker does not reach into services_. An empty service falls back to the
    // updater's own check for the built-in version.
    auto check = services_.check_manager;
    tasks::run_in_thread(
        [check] { return check ? check() : updater::check_for_update(std::string(updater::VERSION)); },
        tasks::ResultCallback<updater::UpdateCheckResult>([this](const updater::UpdateCheckResult& result) {
            manager_check_->setEnabled(true);
            if (!result.error.empty()) {
                manager_status_->setText(QStringLiteral("Check failed: ") + q(result.error));
                set_look(manager_status_, Look::Failed);
            } else if (result.available) {
                manager_status_->setText(QStringLiteral("Update available: v") + q(result.latest));
                set_look(manager_status_, Look::Good);
                // The address and checksum are kept for update_manager, which takes no arguments.
                // The button depends on the address: an available version without one is still
                // announced, but offers nothing to click.
                manager_url_ = result.url;
                manager_sha256_ = result.sha256;
                manager_update_->setVisible(!manager_url_.empty());
            } else {
                manager_status_->setText(QStringLiteral("Up to date (v") + q(result.latest) +
                                         QStringLiteral(")"));
                set_look(manager_status_, Look::Neutral);
            }
        }),
        [this](const QString& error) {
            manager_check_->setEnabled(true);
            manager_status_->setText(QStringLiteral("Check failed: ") + error);
            set_look(manager_status_, Look::Failed);
        },
        this);
}

void UpdateTab::update_manager() {
    if (manager_url_.empty()) return;
    // Both buttons stay off through the download and the countdown; only the error callback turns
    // them on again.
    manager_update_->setEnabled(false);
    manager_check_->setEnabled(false);
    update_output_->clear();
    show_output();
    update_output_->appendPlainText(QStringLiteral("Downloading manager update..."));
    // The handle carries progress texts from the worker to the UI thread. The QPointer turns null
    // if the tab is destroyed, so a text that arrives late can be dropped.
    const auto handle = bridge_->handle();
    QPointer<UpdateTab> self(this);
    const auto apply = services_.apply_manager_update;
    const std::string url = manager_url_;
    const std::string sha256 = manager_sha256_;
    tasks::run_in_thread(
        [apply, url, sha256, handle, self] {
            // Only a changed text crosses to the UI thread: a large package reports thousands of chunks.
            QString last;
            // last is captured by reference and lives on the worker's stack, so progress is valid
            // only while this lambda runs and must not be kept by the code that receives it. As
            // the megabytes have one decimal, several 16 KB chunks in a row can produce the same
            // text and are skipped; a new text comes about every 0.1 MB.
            const updater::DownloadProgress progress = [&last, handle, self](std::int64_t received,
                                                                             std::int64_t total) {
                QString text = manager_download_progress_text(received, total);
                if (text == last) return;
                last = text;
                handle.invoke([self, text] {
                    if (!self) return;
                    self->manager_status_->setText(text);
                    // Replaces the whole text, so the box shows one changing line instead of a
                    // growing list.
                    self->update_output_->setPlainText(text);
                });
            };
            if (apply)
                apply(url, sha256, progress);
            else
                updater::download_and_apply_update(url, sha256, progress);
        },
        tasks::ResultCallback<void>([this] { start_manager_restart_countdown(); }),
        [this](const QString& error) {
            // The stored address and checksum are still there, so pressing Update again repeats
            // the same download.
            update_output_->setPlainText(QStringLiteral("Update failed: ") + error);
            manager_update_->setEnabled(true);
            manager_check_->setEnabled(true);
        },
        this);
}

// Runs after the apply call has returned without throwing. Unlike the plugin countdown it ends by
// quitting, and it sets no failed step.
void UpdateTab::start_manager_restart_countdown() {
    manager_update_->setEnabled(false);
    manager_check_->setEnabled(false);
    // One source for the sentence, used for the starting value and for each tick, so the text in
    // the box keeps its wording and only the number changes.
    const auto line = [](int left) {
        return QStringLiteral("Manager update installed successfully. Restarting in %1 seconds...").arg(left);
    };
    update_output_->setPlainText(line(kCountdownStart));
    manager_status_->setText(QStringLiteral("Restarting in %1 seconds...").arg(kCountdownStart));
    RestartCountdown::Steps steps = restart_steps(manager_status_);
    steps.tick = [this, line](int left) {
        manager_status_->setText(QStringLiteral("Restarting in %1 seconds...").arg(left));
        update_output_->setPlainText(line(left));
    };
    // The new version has been started by the apply (or the update process): only quit.
    steps.restart = services_.quit_manager;
    manager_countdown_.start(std::move(steps));
}

// ---- Workflow pack ----

void UpdateTab::check_workflow_update() {
    // Follows the same course as the other two checks, but stores nothing: update_workflows needs
    // no data from the result, so showing the button is enough.
    workflow_check_->setEnabled(false);
    workflow_update_->hide();
    workflow_status_->setText(QStringLiteral("Checking..."));
    set_look(workflow_status_, Look::Neutral);
    tasks::run_in_thread(
        [] { return updater::check_workflow_updates(); },
        tasks::ResultCallback<updater::WorkflowUpdateCheck>([this](
                                                                const updater::WorkflowUpdateCheck& result) {
            workflow_check_->setEnabled(true);
            if (!result.error.empty()) {
                workflow_status_->setText(QStringLiteral("Check failed: ") + q(result.error));
                set_look(workflow_status_, Look::Failed);
            } else if (result.available) {
                workflow_status_->setText(QStringLiteral("Update available: v") + q(result.remote_version));
                set_look(workflow_status_, Look::Good);
                workflow_update_->show();
            } else {
                workflow_status_->setText(QStringLiteral("Up to date (v") + q(result.installed_version) +
                                          QStringLiteral(")"));
                set_look(workflow_status_, Look::Neutral);
            }
        }),
        [this](const QString& error) {
            workflow_check_->setEnabled(true);
            workflow_status_->setText(QStringLiteral("Check failed: ") + error);
            set_look(workflow_status_, Look::Failed);
        },
        this);
}

void UpdateTab::update_workflows() {
    workflow_update_->setEnabled(false);
    // Check is disabled along with Update, so that a check cannot show or hide the button while
    // the pack is being replaced.
    workflow_check_->setEnabled(false);
    update_output_->clear();
    show_output();
    update_output_->appendPlainText(QStringLiteral("Downloading workflow update..."));
    tasks::run_in_thread(
        [] { return QString::fromStdString(updater::download_workflow_update().string()); },
        tasks::ResultCallback<QString>([this](const QString& folder) {
            update_output_->appendPlainText(QStringLiteral("Workflows updated at ") + folder);
            // Read again from the configuration instead of taken from the earlier check, so the
            // label shows the version that is recorded after the download.
            workflow_version_->setText(QStringLiteral("v") + installed_pack_version());
            workflow_status_->setText(QStringLiteral("Workflows updated"));
            set_look(workflow_status_, Look::Neutral);
            workflow_update_->hide();
            // Enabled while hidden, so that it can be used as soon as a later check shows it.
            workflow_update_->setEnabled(true);
            workflow_check_->setEnabled(true);
            // Called last, when the new pack is in place and the controls are back; the service is
            // optional and may be empty.
            if (services_.reload_workflows) services_.reload_workflows();
        }),
        [this](const QString& error) {
            update_output_->appendPlainText(QStringLiteral("Workflow update failed: ") + error);
            workflow_update_->setEnabled(true);
            workflow_check_->setEnabled(true);
        },
        this);
}

// Each call starts its own worker and returns at once, so the results can arrive in any order.
// That does no harm to the display, because each check writes only to the widgets of its own
// section.
void UpdateTab::check_all_updates() {
    check_manager_update();
    check_plugin_updates();
    check_workflow_update();
}

}  // namespace orvenmark::gui
