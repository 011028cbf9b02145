/*
 * Keeps the chosen engine source, the ports, the launcher and the status display in step. The
 * constructor loads the settings, builds the widgets from them, connects the launcher and, after a
 * delay, starts the managed engine or probes the active address. Start and Stop send requests to
 * the launcher; its queued events come back through the on_ handlers, which redraw the page and,
 * when the engine becomes ready or stops, update the shared state record and call the
 * engine_running hook. Probes run on a worker and bring their answer back to the page. source_
 * decides which port and controls apply, so it has to change before anything is saved, redrawn or
 * probed.
 */
#include "gui/engine/engine_tab.h"

#include "gui/engine/comfy_source_card.h"
#include "gui/widgets/status_label.h"
#include "gui/widgets/style_hooks.h"
#include "manager/app/config.h"
#include "manager/app/exception_hooks.h"
#include "manager/app/translations.h"
#include "manager/engine/comfy_api.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/engine/comfyui_setup.h"
#include "manager/service/state.h"
#include "manager/updates/plugin_releases.h"
#include "support/log.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

namespace orvenmark::gui {

namespace {

using comfyui_paths::DEFAULT_LOCAL_PORT;
using comfyui_paths::DEFAULT_MANAGED_PORT;
using comfyui_paths::SOURCE_LOCAL;
using comfyui_paths::SOURCE_MANAGED;
// QObject::tr would shadow the table lookup inside the page's members.
QString text(const char* key) {
    return translations::tr(key);
}

// Returns a JSON object in every case, so callers can look up keys without checking. A read error
// is logged; a document whose root is no object is replaced by an empty one without a warning.
support::Json load_config_or_empty() {
    try {
        support::Json doc = config::load_config();
        if (doc.is_object()) return doc;
    } catch (const std::exception& e) {
        qCWarning(lcGui) << "Could not read the configuration:" << e.what();
    }
    return support::Json::object();
}

// Failures are logged and not passed on: the page then goes on with the value it holds in memory
// although the file was not updated.
void update_config_logged(const std::function<void(config::ConfigDocument&)>& change) {
    try {
        config::update_config([&](config::ConfigDocument& doc) {
            // The callers set keys by name, so a root of another kind is replaced by an empty
            // object first, which drops whatever it held.
            if (!doc.is_object()) doc = config::ConfigDocument::object();
            change(doc);
        });
    } catch (const std::exception& e) {
        qCWarning(lcGui) << "Could not save the configuration:" << e.what();
    }
}

}  // namespace

// The order matters: the release states are refreshed before the configuration is read, the ports
// and the source are set before build_layout uses them, and the widgets exist before a launcher
// event or the start-up step can touch them. A failing refresh is logged and the page is built all
// the same.
EngineTab::EngineTab(EngineTabHost host, QWidget* parent) : QWidget(parent), host_(std::move(host)) {
    if (host_.refresh_release_states) {
        try {
            host_.refresh_release_states();
        } catch (const std::exception& e) {
            qCWarning(lcGui) << "Release-state refresh failed:" << e.what();
        }
    }

    const support::Json doc = load_config_or_empty();
    orvenmark_port_ = comfyui_paths::configured_port(doc, config::key::PORT);
    local_port_ = comfyui_paths::configured_port(doc, config::key::LOCAL_COMFYUI_PORT);
    // Anything other than the local source, including an unknown value, counts as the managed
    // engine, so source_ holds one of two known values from here on.
    source_ = config::get(doc, config::key::COMFYUI_SOURCE) == SOURCE_LOCAL ? SOURCE_LOCAL : SOURCE_MANAGED;

    build_layout();
    // Checking the box through its handler writes the default back into the configuration.
    autostart_chk_->setChecked(config::get(doc, config::key::AUTOSTART_COMFYUI));
    update_source_cards();
    refresh_engine_controls();
    connect_launcher_signals();

    // The page is the timer's context, so a page deleted within the delay never runs on_startup.
    // The step reads the members when it fires and so follows a source switched in the meantime.
    QTimer::singleShot(host_.startup_delay, this, [this] { on_startup(); });
}

EngineTab::~EngineTab() = default;

void EngineTab::build_layout() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 16, 20, 16);
    layout->setSpacing(16);

    auto* status_row = new QHBoxLayout();
    conn_status_ = new StatusLabel(text("engine.status.not_connected"), QStringLiteral("info"), this);
    status_row->addWidget(conn_status_);
    status_row->addStretch(1);
    check_btn_ = new QPushButton(text("engine.btn.check_connection"), this);
    connect(check_btn_, &QPushButton::clicked, this, [this] { check_connection(); });
    status_row->addWidget(check_btn_);
    toggle_btn_ = new QPushButton(text("engine.btn.start"), this);
    set_button_role(toggle_btn_, ButtonRole::Primary);
    connect(toggle_btn_, &QPushButton::clicked, this, [this] { toggle_comfy(); });
    status_row->addWidget(toggle_btn_);
    layout->addLayout(status_row);

    auto* source_row = new QHBoxLayout();
    source_row->setSpacing(12);
    orvenmark_card_ =
        new ComfySourceCard(QStringLiteral("Orvenmark ComfyUI"),
                            QStringLiteral("Managed by Orvenmark and recommended for most users."),
                            QStringLiteral("Recommended"), this);
    local_card_ = new ComfySourceCard(
        QStringLiteral("Local ComfyUI"),
        QStringLiteral("Use an existing local ComfyUI server if you already run one yourself."),
        QStringLiteral("Advanced"), this);
    // A click on a card only asks for the source; update_source_cards does the selecting, so the
    // cards show what source_ holds.
    connect(orvenmark_card_, &ComfySourceCard::clicked, this, [this] { set_comfy_source(SOURCE_MANAGED); });
    connect(local_card_, &ComfySourceCard::clicked, this, [this] { set_comfy_source(SOURCE_LOCAL); });

    auto* managed_row = new QHBoxLayout();
    managed_row->setContentsMargins(0, 0, 0, 0);
    managed_row->setSpacing(8);
    autostart_chk_ = new QCheckBox(text("engine.chk.autostart"), orvenmark_card_->extra_container());
    autostart_chk_->setObjectName(QStringLiteral("engine_autostart"));
    autostart_chk_->setToolTip(QStringLiteral("Auto-start managed Orvenmark ComfyUI on app launch."));
    // Connected before the constructor sets the box. A stored true therefore toggles it and runs
    // the handler, while a stored false leaves the new, unchecked box unchanged and emits nothing.
    connect(autostart_chk_, &QCheckBox::toggled, this,
            [this](bool checked) { on_autostart_toggled(checked); });
    managed_row->addWidget(autostart_chk_);
    managed_row->addStretch(1);
    orvenmark_card_->extra_layout()->addLayout(managed_row);

    auto* local_row = new QHBoxLayout();
    local_row->setContentsMargins(0, 0, 0, 0);
    local_row->setSpacing(8);
    auto* port_label = new QLabel(QStringLiteral("Local Port"), local_card_->extra_container());
    port_label->setObjectName(QStringLiteral("engine_port_label"));
    local_row->addWidget(port_label);
    local_port_spin_ = new QSpinBox(local_card_->extra_container());
    local_port_spin_->setRange(1024, 65535);
    local_port_spin_->setFixedWidth(110);
    // Set before valueChanged is connected, so filling in the stored port neither saves the
    // configuration nor starts a probe.
    local_port_spin_->setValue(local_port_);
    local_port_spin_->setObjectName(QStringLiteral("engine_local_port"));
    connect(local_port_spin_, &QSpinBox::valueChanged, this, [this](int value) { set_local_port(value); });
    local_row->addWidget(local_port_spin_);
    local_row->addStretch(1);
    local_card_->extra_layout()->addLayout(local_row);

    source_row->addWidget(orvenmark_card_, 1);
    source_row->addWidget(local_card_, 1);
    layout->addLayout(source_row);

    log_output_ = new QPlainTextEdit(this);
    log_output_->setReadOnly(true);
    layout->addWidget(log_output_, 1);
    layout->addStretch();
}

// Redraws both cards and the port box from source_ and the two ports. Call it after changing any
// of them.
void EngineTab::update_source_cards() {
    orvenmark_card_->set_selected(source_ == SOURCE_MANAGED);
    local_card_->set_selected(source_ == SOURCE_LOCAL);
    orvenmark_card_->set_meta(
        QStringLiteral("Routes to Orvenmark-managed ComfyUI on port %1").arg(orvenmark_port_));
    local_card_->set_meta(QStringLiteral("Routes to your external ComfyUI on port %1").arg(local_port_));
    orvenmark_card_->set_extra_visible(true);
    local_card_->set_extra_visible(true);
    if (local_port_spin_->value() != local_port_) {
        // The box can lag behind when set_local_port is called from code: with 8188 in the box and
        // a call for 9000, this sets 9000 quietly. Without the blocker valueChanged would enter
        // set_local_port again, saving a second time and, with the local source active, probing
        // twice.
        const QSignalBlocker quiet(local_port_spin_);
        local_port_spin_->setValue(local_port_);
    }
}

void EngineTab::show_running_look() {
    toggle_btn_->setText(text("engine.btn.stop"));
    set_button_role(toggle_btn_, ButtonRole::Danger);
    toggle_btn_->setEnabled(true);
}

void EngineTab::show_stopped_look() {
    toggle_btn_->setText(text("engine.btn.start"));
    set_button_role(toggle_btn_, ButtonRole::Primary);
    toggle_btn_->setEnabled(true);
}

// Derives the button from the launcher's present state instead of remembering one, so any handler
// may call it at any time. Without a launcher the button shows Start.
void EngineTab::refresh_engine_controls() {
    // Only the managed engine can be started and stopped from here, so the button is hidden for
    // the local source.
    toggle_btn_->setVisible(source_ == SOURCE_MANAGED);
    auto* launcher = host_.launcher;
    if (launcher && launcher->is_running())
        show_running_look();
    else
        show_stopped_look();
    // The launcher starts and stops without holding the UI thread; while it is between states the
    // button would only queue a second request, so it waits.
    const bool between =
        launcher && (launcher->is_stopping() || (launcher->is_starting() && !launcher->is_running()));
    // Has to come last, because both looks enable the button. An engine that is starting and not
    // yet running gets a disabled Start; one that counts as running while still starting keeps a
    // usable Stop.
    toggle_btn_->setEnabled(!between);
}

std::string EngineTab::get_comfyui_url() const {
    return comfyui_paths::engine_url(source_ == SOURCE_MANAGED ? orvenmark_port_ : local_port_);
}

// Sets just these three keys in the document that update_config hands over; the autostart setting
// has its own writer in on_autostart_toggled.
void EngineTab::save_engine_config() {
    const std::string source = source_;
    const int local = local_port_;
    const int managed = orvenmark_port_;
    update_config_logged([&](config::ConfigDocument& doc) {
        doc[config::key::COMFYUI_SOURCE.name] = source;
        doc[config::key::LOCAL_COMFYUI_PORT.name] = local;
        doc[config::key::PORT.name] = managed;
    });
}

// An unknown source or the one already active returns before anything is saved or probed.
// Switching does not stop the managed engine: it keeps running while the page points at the local
// one, and its events still arrive.
void EngineTab::set_comfy_source(const std::string& source) {
    if (source != SOURCE_LOCAL && source != SOURCE_MANAGED) return;
    if (source == source_) return;
    source_ = source;
    save_engine_config();
    update_source_cards();
    refresh_engine_controls();
    append_log(source_ == SOURCE_MANAGED
                   ? QStringLiteral("Switched active ComfyUI source to Orvenmark ComfyUI")
                   : QStringLiteral("Switched active ComfyUI source to Local ComfyUI"));
    silent_check();
}

// Runs for every valid value the box reports, also while the user types: 12345 passes through
// 1234, and both are saved. The coerced port is what gets stored, and update_source_cards puts it
// back into the box if it differs from the value given.
void EngineTab::set_local_port(int value) {
    local_port_ = comfyui_paths::coerce_port(support::Json(value), DEFAULT_LOCAL_PORT);
    save_engine_config();
    update_source_cards();
    // With the managed source active this port is not part of the current address, so there is
    // nothing new to probe.
    if (source_ == SOURCE_LOCAL) silent_check();
}

void EngineTab::on_autostart_toggled(bool checked) {
    update_config_logged(
        [&](config::ConfigDocument& doc) { doc[config::key::AUTOSTART_COMFYUI.name] = checked; });
}

// Starts the engine only if the managed source is active, autostart is checked and the engine is
// installed. In all other cases it just probes, which can still find and adopt a server that is
// already up.
void EngineTab::on_startup() {
    auto* launcher = host_.launcher;
    if (source_ == SOURCE_MANAGED && autostart_chk_->isChecked() && comfyui_setup::is_installed()) {
        // A page built again (after sign-in or sign-out) finds the engine of the previous page still
        // running: it takes it over as it is instead of restarting it.
        if (launcher && (launcher->is_running() || launcher->is_starting())) {
            refresh_engine_controls();
            // An engine still coming up is not shown as connected yet; its ready event does that
            // through on_ready.
            if (launcher->is_running() && !launcher->is_starting())
                conn_status_->set_ok(text("engine.status.connected"));
            return;
        }
        start_comfy();
        return;
    }
    silent_check();
}

// Applies the change to the record in memory and then saves the whole record. Without a state
// record the change is never called.
void EngineTab::write_state(const std::function<void(service::ServiceState&)>& change) {
    if (!host_.state) return;
    change(*host_.state);
    service::state_writer().save(*host_.state);
}

// The hook is foreign code, so its exceptions end here and do not break the launcher event being
// handled. Callers use it last, once the page and the record are up to date.
void EngineTab::tell_engine_running(bool running) {
    if (!host_.engine_running) return;
    try {
        host_.engine_running(running);
    } catch (const std::exception& e) {
        qCWarning(lcGui) << "Engine status hook failed:" << e.what();
    }
}

// Asks the active address whether an engine answers and applies the result to the page. The
// address is copied before the worker starts, so the worker touches no member of the page.
void EngineTab::probe(bool adopt_and_restyle) {
    const std::string url = get_comfyui_url();
    QPointer<EngineTab> self(this);
    tasks::run_in_thread([url] { return comfy_api::check_server(url, 5.0); },
                         [self, url, adopt_and_restyle](bool up) {
                             // The page can be deleted while the request is out; the guarded
                             // pointer is null then and the answer is dropped.
                             if (!self) return;
                             EngineTab& page = *self;
                             const bool managed = page.source_ == SOURCE_MANAGED;
                             if (up)
                                 page.conn_status_->set_ok(text("engine.status.connected"));
                             else
                                 page.conn_status_->set_error(text("engine.status.not_reachable"));
                             // For Check Connection, or with the local source active, the launcher
                             // and the button stay as they are; just the status label and the
                             // state record follow the answer.
                             if (adopt_and_restyle && managed) {
                                 auto* launcher = page.host_.launcher;
                                 if (up && launcher) launcher->adopt_running_server();
                                 // A server we only adopted and that no longer answers is gone as far as the
                                 // page knows: Start, not Stop. Our own child that still runs keeps Stop, the
                                 // way to end it.
                                 if (!up && launcher && launcher->is_adopted() && !launcher->is_stopping()) {
                                     // Released before refresh_engine_controls below, which draws
                                     // the button from what the launcher then reports.
                                     launcher->release_adopted_server();
                                 }
                                 if (up)
                                     page.show_running_look();
                                 else
                                     page.refresh_engine_controls();
                             }
                             // Records the address that was actually asked. A probe learns no
                             // process id, so comfyui_pid is left untouched.
                             page.write_state([&](service::ServiceState& s) {
                                 s.comfyui_ready = up;
                                 s.comfyui_url = url;
                             });
                             // Emitted last, so a listener finds the label, the button and the
                             // record already updated.
                             emit page.probe_finished(up);
                         },
                         {}, this);
}

void EngineTab::silent_check() {
    probe(true);
}

// Shows that a check is under way, unlike silent_check, which leaves the old status standing until
// the answer comes.
void EngineTab::check_connection() {
    conn_status_->set_info(text("engine.status.checking"));
    probe(false);
}

// Goes by the launcher's state and not by the button's label. Without a launcher it ends in
// start_comfy, which can still show the local hint or the not-installed box before it gives up.
void EngineTab::toggle_comfy() {
    if (host_.launcher && host_.launcher->is_running())
        stop_comfy();
    else
        start_comfy();
}

void EngineTab::connect_launcher_signals() {
    if (!host_.launcher) return;
    // Every event is handled later on the page's own turn of the event loop (queued), and dropped
    // when the page is gone by then (the page is the connection's context).
    using comfyui_launcher::ComfyUILauncher;
    using exception_hooks::guarded;
    auto* launcher = host_.launcher;
    // This removes every connection from the launcher to the page, so a new one has to be made in
    // this function; made elsewhere, it would be gone after the next start.
    disconnect(launcher, nullptr, this, nullptr);  // each start connects again: never twice
    const auto queued = Qt::QueuedConnection;
    connect(launcher, &ComfyUILauncher::started, this, guarded([this] { on_started(); }), queued);
    connect(launcher, &ComfyUILauncher::ready, this, guarded([this] { on_ready(); }), queued);
    connect(launcher, &ComfyUILauncher::stopped, this, guarded([this] { on_stopped(); }), queued);
    connect(launcher, &ComfyUILauncher::error_reported, this,
            guarded([this](const QString& m) { on_error(m.toStdString()); }), queued);
    connect(launcher, &ComfyUILauncher::output_line, this,
            guarded([this](const QString& l) { on_output(l.toStdString()); }), queued);
}

// Checks in turn for the local source, a missing installation and a missing launcher, and returns
// before touching the engine if one applies. After that a running engine is stopped, the launcher
// gets its folder and port, and the start is requested.
void EngineTab::start_comfy() {
    if (source_ == SOURCE_LOCAL) {
        conn_status_->set_info(
            QStringLiteral("Local ComfyUI is external \u2014 use Check Connection to verify it."));
        return;
    }
    if (!comfyui_setup::is_installed()) {
        // The box deletes itself on close, which clears the guarded pointer. Until then further
        // clicks on Start open no second box.
        if (!not_installed_box_) {
            // Not exec(): the event loop, and with it the engine's callbacks, keeps running.
            auto* box = new QMessageBox(QMessageBox::Warning, text("engine.dialog.not_installed_title"),
                                        text("engine.dialog.not_installed_body"), QMessageBox::Ok, this);
            box->setAttribute(Qt::WA_DeleteOnClose);
            not_installed_box_ = box;
            box->open();
        }
        return;
    }
    auto* launcher = host_.launcher;
    if (!launcher) return;
    const std::filesystem::path folder = comfyui_paths::get_configured_comfyui_dir();
    save_engine_config();
    if (launcher->is_running()) {
        // The launcher begins the new start once this stop has finished.
        append_log(QStringLiteral("Restarting ComfyUI (stopping previous instance)..."));
        launcher->stop();
    }
    // The folder and the port have to be in place before start() below is called.
    launcher->set_comfyui_path(folder);
    launcher->set_port(orvenmark_port_);
    connect_launcher_signals();
    log_output_->clear();
    append_log("Starting ComfyUI from: " + folder.string());
    append_log(QStringLiteral("Orvenmark ComfyUI port: %1").arg(orvenmark_port_));
    // Blocks a second click while the start is under way; the launcher's events enable the button
    // again. If start() returns false, the button is given back right here without waiting for
    // one.
    toggle_btn_->setEnabled(false);
    if (!launcher->start()) toggle_btn_->setEnabled(true);
}

void EngineTab::stop_comfy() {
    append_log(QStringLiteral("Stopping ComfyUI..."));
    auto* launcher = host_.launcher;
    if (!launcher) return;
    // Read before stop(), because the stop itself can change both answers.
    const bool something_to_stop = launcher->is_running() || launcher->is_starting();
    launcher->stop();
    // Disabled only while the stop is still in progress; on_stopped, or on_error if it fails, then
    // redraws the button.
    if (something_to_stop && launcher->is_stopping()) toggle_btn_->setEnabled(false);
}

// Offers Stop as soon as the engine has started, so a slow start can be ended. The connection
// status and the state record wait for on_ready.
void EngineTab::on_started() {
    show_running_look();
}

void EngineTab::on_ready() {
    conn_status_->set_ok(text("engine.status.connected"));
    refresh_engine_controls();
    append_log(text("engine.log.ready"));
    const std::string url = get_comfyui_url();
    // Stays 0 when the page has no launcher, the same value on_stopped writes for no process.
    const long long pid = host_.launcher ? host_.launcher->pid() : 0;
    write_state([&](service::ServiceState& s) {
        s.comfyui_ready = true;
        s.comfyui_url = url;
        s.comfyui_pid = pid;
    });
    tell_engine_running(true);
}

// Shown as information and not as an error. The record loses its readiness and process id but
// keeps the last address.
void EngineTab::on_stopped() {
    conn_status_->set_info(text("engine.status.stopped"));
    refresh_engine_controls();
    append_log(text("engine.log.stopped"));
    write_state([](service::ServiceState& s) {
        s.comfyui_ready = false;
        s.comfyui_pid = 0;
    });
    tell_engine_running(false);
}

void EngineTab::on_error(const std::string& message) {
    // This local hides the text() lookup for the rest of the function, so a translated string
    // cannot be fetched here by that name.
    const QString text = QString::fromStdString(message);
    conn_status_->set_error(text);
    append_log(QStringLiteral("ERROR: ") + text);
    // A refused stop leaves the engine running: the button keeps offering Stop.
    refresh_engine_controls();
}

void EngineTab::on_output(const std::string& line) {
    append_log(line);
}

// Lines that come before build_layout has created the log are dropped. The view jumps to the end
// after each line, also when the user has scrolled up.
void EngineTab::append_log(const QString& text) {
    if (!log_output_) return;
    log_output_->appendPlainText(text);
    if (auto* bar = log_output_->verticalScrollBar()) bar->setValue(bar->maximum());
}

}  // namespace orvenmark::gui
