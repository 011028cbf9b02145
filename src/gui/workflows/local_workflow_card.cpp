/*
 * Shows a workflow that is set up on this machine and drives that setup. download_models() claims
 * a run for the workflow's key, follow() attaches the card to it, and a worker publishes events
 * that on_run_event() turns into badge, bar and log window until finish_run(). The run belongs to
 * the key and not to the card, so a rebuilt card can pick up both the run and its window. The
 * buttons are derived from downloading_, cancelling_ and force_setup_required_, so a change to
 * these needs update_button_state() after it.
 */
#include "gui/workflows/local_workflow_card.h"

#include "gui/widgets/flow_layout.h"
#include "gui/widgets/status_label.h"
#include "gui/widgets/style_hooks.h"
#include "gui/widgets/text_helpers.h"
#include "gui/widgets/theme_colors.h"
#include "gui/widgets/wrapping_label.h"
#include "manager/app/bridge_dir.h"
#include "manager/app/config.h"
#include "manager/app/config_keys.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/workflows/model_catalog.h"
#include "support/json_text.h"
#include "support/log.h"
#include "support/qt_text.h"
#include "support/text.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

namespace orvenmark::gui {

namespace fs = std::filesystem;
namespace setup = local_workflow_setup;
using json_text::member_text;

namespace {

using text::q;

QLabel* small_label(const QString& text, QWidget* parent) {
    auto* label = new WrappingLabel(QString(), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    label->setObjectName(QStringLiteral("local_workflow_small"));
    return label;
}

// The log window of each run going, by run key, for the card rebuilt during it (UI thread only).
QHash<QString, QPointer<QDialog>>& run_windows() {
    // An entry turns null when its window is deleted, so a lookup must test the pointer as well as
    // the key.
    static QHash<QString, QPointer<QDialog>> windows;
    return windows;
}

// The property on a log window that names the card owning it; ownership moves by rewriting it.
constexpr const char* kWindowOwner = "om_log_owner";

std::string workflow_name(const support::Json& entry, const char* fallback) {
    const std::string name = member_text(entry, "name");
    return name.empty() ? fallback : name;
}

}  // namespace

LocalEngineView default_local_engine_view() {
    LocalEngineView view;
    view.managed_active = [] {
        try {
            // Whatever is not "local" after trimming and lowercasing counts as managed, and so
            // does a configuration that throws while it is read.
            return text::lower(text::trim(config::get(config::load_config(), config::key::COMFYUI_SOURCE))) !=
                   "local";
        } catch (const std::exception&) {
            return true;
        }
    };
    view.url = [] { return comfyui_paths::get_local_comfyui_url(); };
    // Stands in where the caller supplies no restart of its own: it restarts nothing and answers
    // with a failure and this text.
    view.restart = [] { return setup::RestartAnswer{false, "Manager context not found.", {}}; };
    return view;
}

// wf_info and bridge_dir are not moved into the base, because requirements_ is built from them
// right after. requirements_ is a shared pointer since the worker's inputs hold it too: a run must
// be able to outlast the card that started it.
LocalWorkflowCard::LocalWorkflowCard(Json wf_info, fs::path bridge_dir, fs::path comfyui_dir, QWidget* parent,
                                     LocalEngineView engine, std::string gpu_platform)
    : WorkflowCard(wf_info, bridge_dir, parent),
      requirements_(std::make_shared<local_workflow_requirements::LocalWorkflowRequirements>(
          wf_info, bridge_dir, std::move(comfyui_dir), std::move(gpu_platform))),
      engine_(std::move(engine)) {
    const LocalEngineView fallback = default_local_engine_view();
    // Each hook is filled in separately, so a caller may set only some of them and the rest of the
    // class calls all three without testing them.
    if (!engine_.managed_active) engine_.managed_active = fallback.managed_active;
    if (!engine_.url) engine_.url = fallback.url;
    if (!engine_.restart) engine_.restart = fallback.restart;
    // No is the default button, so pressing Enter by habit does not confirm.
    confirm_ = [](QWidget* owner, const QString& title, const QString& text) {
        return QMessageBox::question(owner, title, text, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    };
    inform_ = [](QWidget* owner, const QString& title, const QString& text) {
        QMessageBox::information(owner, title, text);
    };
    ui_bridge_ = new tasks::UICallbackBridge(this);

    // Title row: the version with a "v" in front, else the category.
    const std::string version = json_text::member_text(requirements_->wf_info(), "version");
    if (!version.empty()) {
        // "1.2" is shown as "v1.2", while "v1.2" and "V2" stay as they are.
        const bool has_v = version.front() == 'v' || version.front() == 'V';
        ver_lbl()->setText(q(has_v ? version : "v" + version));
        set_style_property(ver_lbl(), "local", true);
        ver_lbl()->show();
        category_lbl()->hide();
    } else {
        ver_lbl()->hide();
        category_lbl()->show();
    }
    if (nodes_lbl()) nodes_lbl()->hide();
    meta_lbl()->hide();

    auto* layout = qobject_cast<QVBoxLayout*>(this->layout());
    const auto models = requirements_->resolve_models();
    const auto nodes = requirements_->resolve_custom_nodes();
    // The count lines go above the status line, which the base card added last but one.
    int at = layout->count() - 1;
    if (!models.empty()) {
        models_lbl_ = small_label(QStringLiteral("%1 model file(s) required — %2 detected")
                                      .arg(models.size())
                                      .arg(q(text::upper(requirements_->gpu_platform()))),
                                  this);
        // With six items in the layout, at is 5 and the status line sits at index 4: inserting at
        // 4 pushes it down to 5. Raising at then puts the nodes line at 5, below this one and
        // still above the status line.
        layout->insertWidget(at - 1, models_lbl_);
        ++at;
    }
    if (!nodes.empty()) {
        custom_nodes_lbl_ = small_label(QStringLiteral("%1 custom node(s) required").arg(nodes.size()), this);
        layout->insertWidget(at - 1, custom_nodes_lbl_);
    }

    auto* progress_row = new QHBoxLayout;
    progress_row->setSpacing(8);
    activity_bar_ = new QProgressBar(this);
    activity_bar_->setRange(0, 100);
    activity_bar_->setValue(0);
    activity_bar_->setTextVisible(false);
    activity_bar_->setFixedHeight(8);
    activity_bar_->setObjectName(QStringLiteral("local_workflow_activity"));
    activity_label_ = new QLabel(QStringLiteral("0%"), this);
    activity_label_->setObjectName(QStringLiteral("local_workflow_activity_label"));
    // A fixed width keeps the bar's length steady while the label changes between "0%", "100%" and
    // "Stopping".
    activity_label_->setFixedWidth(56);
    activity_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    progress_row->addWidget(activity_bar_, 1);
    progress_row->addWidget(activity_label_);
    activity_bar_->hide();
    activity_label_->hide();
    layout->addLayout(progress_row);

    auto* row_host = new QWidget(this);
    row_host->setObjectName(QStringLiteral("local_workflow_actions"));
    auto* row = new FlowLayout(row_host, 0, 8);
    download_btn_ = new QPushButton(QStringLiteral("Download"), row_host);
    download_btn_->setObjectName(QStringLiteral("local_workflow_action"));
    download_btn_->setCursor(Qt::PointingHandCursor);
    delete_btn_ = new QPushButton(QStringLiteral("Delete"), row_host);
    delete_btn_->setCursor(Qt::PointingHandCursor);
    delete_btn_->setObjectName(QStringLiteral("local_workflow_action"));
    delete_btn_->setProperty("look", QStringLiteral("cancel"));
    row->addWidget(download_btn_);
    row->addWidget(delete_btn_);
    layout->addWidget(row_host);
    connect(download_btn_, &QPushButton::clicked, this, &LocalWorkflowCard::handle_download_button);
    connect(delete_btn_, &QPushButton::clicked, this, &LocalWorkflowCard::delete_models);

    // Gives the card its idle look first; follow() replaces it if a run turns up.
    update_button_state();
    // A run of this workflow that a card before a page reload started goes on: follow it.
    if (auto run = setup::find_run(run_key())) follow(run);
}

LocalWorkflowCard::~LocalWorkflowCard() {
    // Detaching does not cancel: the run goes on, and a later card with the same key can attach to
    // it.
    if (run_) run_->detach(attachment_);
    // Taken over by a rebuilt card: it is that card's now. Otherwise it goes with this card, so
    // no window is left saying "Running..." for a run nothing follows.
    if (owns_log_window()) delete log_window_.data();
}

bool LocalWorkflowCard::owns_log_window() const {
    // Holding the pointer is not enough, the window must also name this card. The first test
    // covers a window already deleted, for instance along with its parent.
    return log_window_ && log_window_->property(kWindowOwner).value<QObject*>() == this;
}

void LocalWorkflowCard::adopt_run_window() {
    const auto it = run_windows().constFind(q(run_key()));
    // Nothing to take over when no window is registered, when it has been deleted, or when this
    // card holds it already.
    if (it == run_windows().constEnd() || !it.value() || it.value() == log_window_) return;
    QDialog* window = it.value();
    // The parts are found by the object names show_nodes_live_log() gives them; a name changed
    // only there would make every takeover stop at the check below.
    auto* view = window->findChild<QPlainTextEdit*>(QStringLiteral("log_view"));
    auto* status = window->findChild<QLabel*>(QStringLiteral("log_status"));
    auto* close = window->findChild<QPushButton*>(QStringLiteral("log_close"));
    if (!view || !status || !close) return;
    // A card holds one log window at a time, so its own earlier one goes before the pointer is
    // overwritten.
    if (owns_log_window()) delete log_window_.data();
    // The card that showed it lets go, so it never writes into a window it no longer holds.
    if (auto* previous = qobject_cast<LocalWorkflowCard*>(window->property(kWindowOwner).value<QObject*>());
        previous && previous != this) {
        previous->log_window_ = nullptr;
        previous->log_view_ = nullptr;
        previous->log_status_ = nullptr;
        previous->log_close_btn_ = nullptr;
    }
    // A card standing alone is the window's parent; the window must outlive the card it leaves.
    if (window->parentWidget() != this->window()) {
        const bool shown = window->isVisible();
        // setParent() hides a widget, and without the flags it would turn the window into an
        // embedded child; so the flags are passed on and the visible state is put back.
        window->setParent(this->window(), window->windowFlags());
        if (shown) window->show();
    }
    log_window_ = window;
    log_view_ = view;
    log_status_ = status;
    log_close_btn_ = close;
    // From here on this card's destructor is the one that deletes the window.
    window->setProperty(kWindowOwner, QVariant::fromValue(static_cast<QObject*>(this)));
}

std::string LocalWorkflowCard::run_key() const {
    const std::string id = member_text(requirements_->wf_info(), "id");
    // The prefix keeps a name from matching another workflow's id: without an id, "Upscale" gives
    // "name:Upscale". Runs and log windows are both looked up by this key, so it must come out the
    // same for a rebuilt card.
    return id.empty() ? "name:" + member_text(requirements_->wf_info(), "name") : id;
}

void LocalWorkflowCard::apply_action_style(bool cancel, bool disabled) {
    // disabled matters only together with cancel; without cancel the look is "download" either
    // way.
    const char* look = !cancel ? "download" : disabled ? "stopping" : "cancel";
    set_style_property(download_btn_, "look", QString::fromLatin1(look));
}

void LocalWorkflowCard::set_status(const QString& look, const QString& text) {
    if (look != QLatin1String("error")) {
        set_status_badge(look, text);
        return;
    }
    // The badge has no error tone of its own: the warn pill, marked as an error for the theme.
    set_status_badge(QStringLiteral("warn"), text);
    status_lbl()->set_error(text.trimmed());
}

// Works out the buttons from the requirements and the run flags on every call. Pass false when the
// caller writes its own status next, or that text would be replaced here. During a run the method
// returns before the status line, whatever is passed.
void LocalWorkflowCard::update_button_state(bool set_status_line) {
    const auto models = requirements_->resolve_models();
    const auto nodes = requirements_->resolve_custom_nodes();
    const bool has_models = !models.empty(), has_nodes = !nodes.empty();
    const bool product_local =
        text::lower(member_text(requirements_->wf_info(), "source")) == "orvenmarklocal";
    const bool metadata_missing = product_local && !has_models && !has_nodes;
    // A workflow from this source keeps its button even with both lists empty, so that the missing
    // metadata can be reported and setup tried.
    const bool offered = has_models || has_nodes || product_local;
    // An empty list counts as fulfilled, so a workflow that needs only nodes is judged by its
    // nodes alone.
    const bool models_ok = has_models ? requirements_->all_models_installed() : true;
    const bool nodes_ok = has_nodes ? requirements_->all_custom_nodes_installed() : true;
    const bool ready = models_ok && nodes_ok;

    // A failed run outranks what is installed. Otherwise missing models give "Download", whether
    // or not nodes are missing too, and "Complete Setup" means that only nodes are missing.
    QString label = QStringLiteral("Verify Setup");
    if (force_setup_required_)
        label = QStringLiteral("Repair Setup");
    else if (!ready)
        label = models_ok ? QStringLiteral("Complete Setup") : QStringLiteral("Download");

    if (downloading_) {
        activity_bar_->show();
        activity_label_->show();
        download_btn_->show();
        delete_btn_->hide();
        if (cancelling_) {
            download_btn_->setEnabled(false);
            download_btn_->setText(QStringLiteral("Cancelling..."));
            apply_action_style(true, true);
            activity_label_->setText(QStringLiteral("Stopping"));
        } else {
            download_btn_->setEnabled(true);
            download_btn_->setText(QStringLiteral("Cancel"));
            apply_action_style(true, false);
            // The bar holds the last percentage, so it is read back from there.
            activity_label_->setText(QStringLiteral("%1%").arg(activity_bar_->value()));
        }
        return;
    }
    activity_bar_->hide();
    activity_label_->hide();
    download_btn_->setVisible(offered);
    download_btn_->setEnabled(true);
    download_btn_->setText(label);
    apply_action_style(false, false);
    // has_models is needed as well, since models_ok is also true for an empty list.
    delete_btn_->setVisible(has_models && models_ok);
    if (!set_status_line) return;
    // The order of the cases matters: with both lists empty ready is true, so metadata_missing
    // must be tested before it or the card would claim "Installed — models ready".
    if (force_setup_required_)
        set_status(QStringLiteral("warn"), QStringLiteral("Setup incomplete — click Repair Setup"));
    else if (metadata_missing)
        set_status(QStringLiteral("warn"), QStringLiteral("Setup metadata missing — click Verify Setup"));
    else if (ready && has_models && has_nodes)
        set_status(QStringLiteral("ok"), QStringLiteral("Installed — models and custom nodes ready"));
    else if (ready && has_nodes)
        set_status(QStringLiteral("ok"), QStringLiteral("Installed — custom nodes ready"));
    else if (ready)
        set_status(QStringLiteral("ok"), QStringLiteral("Installed — models ready"));
    else {
        // With both kinds missing the line ends in "models + custom nodes".
        QStringList parts;
        if (!models_ok) parts << QStringLiteral("models");
        if (!nodes_ok) parts << QStringLiteral("custom nodes");
        set_status(QStringLiteral("info"),
                   QStringLiteral("Not installed — setup missing: ") + parts.join(QStringLiteral(" + ")));
    }
}

void LocalWorkflowCard::handle_download_button() {
    if (downloading_)
        cancel_active_download();
    else
        download_models();
}

void LocalWorkflowCard::cancel_active_download() {
    // A second click while stopping changes nothing.
    if (!downloading_ || cancelling_) return;
    // Only a request: the worker sees it through its cancelled hook, and downloading_ stays true
    // until the run's end arrives in finish_run().
    if (run_) run_->request_cancel();
    cancelling_ = true;
    update_button_state(false);
    set_status(QStringLiteral("warn"), QStringLiteral("Cancelling download — removing partial files..."));
}

void LocalWorkflowCard::set_download_progress(double fraction) {
    // The finite test comes first because clamp() lets NaN through, and converting that to int is
    // undefined. Infinity becomes 0 too, not 1.
    download_progress_ = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
    // Ties go to the even whole number (the default rounding mode).
    const int percent = static_cast<int>(std::nearbyint(download_progress_ * 100.0));
    if (activity_bar_->minimum() != 0 || activity_bar_->maximum() != 100) activity_bar_->setRange(0, 100);
    activity_bar_->setValue(percent);
    // While stopping, the label keeps the word set by update_button_state().
    if (!cancelling_) activity_label_->setText(QStringLiteral("%1%").arg(percent));
    // The card's tint is painted from download_progress_, so it needs a repaint besides the bar's
    // own.
    update();
}

void LocalWorkflowCard::paintEvent(QPaintEvent* event) {
    // The base card goes first, as the tint lies over it; child widgets are painted after this and
    // stay on top.
    WorkflowCard::paintEvent(event);
    if (download_progress_ <= 0.0) return;
    const QRectF inner = QRectF(rect()).adjusted(1, 1, -1, -1);
    // A card 402 wide has an inner width of 400, so a fraction of 0.25 fills 100 pixels.
    const int fill = static_cast<int>(std::floor(download_progress_ * inner.width()));
    if (fill <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The full rounded shape is drawn and clipped to the filled part, so the left corners keep
    // their curve and the moving edge stays straight.
    painter.setClipRect(QRectF(inner.left(), inner.top(), fill, inner.height()));
    painter.setPen(Qt::NoPen);
    QColor colour(theme_colors::ACCENT);
    colour.setAlphaF(0.15);
    painter.setBrush(colour);
    painter.drawRoundedRect(inner, 6, 6);
}

void LocalWorkflowCard::show_progress_text(const QString& text, std::optional<double> fraction) {
    // Late progress must not replace the cancelling message on the card; the log window's status
    // still follows it. Without a fraction the bar stays where it is.
    if (!cancelling_) set_status(QStringLiteral("info"), text);
    set_nodes_live_log_status(text, QStringLiteral("running"));
    if (fraction) set_download_progress(*fraction);
}

// Attaches the card to a run, either one just begun or one already under way. attach() returns
// what happened so far, which is replayed here, and later events come through the listener.
void LocalWorkflowCard::follow(const std::shared_ptr<setup::SetupRun>& run) {
    run_ = run;
    downloading_ = true;
    adopt_run_window();
    QPointer<LocalWorkflowCard> self(this);
    const tasks::UICallbackBridge::Handle handle = ui_bridge_->handle();
    // Events are published from the worker, so the listener touches no widget and only passes them
    // on through the bridge. The card is tested inside the invoked call, because it may be deleted
    // while the event is waiting.
    const setup::SetupRun::History history = run->attach([handle, self](const setup::RunEvent& event) {
        handle.invoke([self, event] {
            if (self) self->on_run_event(event);
        });
    });
    attachment_ = history.attachment;
    cancelling_ = history.cancel_requested;
    // A run with nothing to show yet opens no window by itself; download_models() has opened one
    // beforehand.
    if (log_window_ || !history.lines.empty() || !history.progress_text.empty()) {
        // Cleared before the replay, since a window taken over already contains the earlier lines.
        show_nodes_live_log(true, QStringLiteral("Model Download Log — ") +
                                      q(workflow_name(requirements_->wf_info(), "Workflow")));
        for (const std::string& line : history.lines) append_nodes_live_log(q(line));
    }
    // Registered under the key so that the next card built for this workflow can find it.
    if (log_window_) run_windows().insert(q(run_key()), log_window_);
    update_button_state(false);
    if (cancelling_)
        set_status(QStringLiteral("warn"), QStringLiteral("Cancelling download — removing partial files..."));
    else if (!history.progress_text.empty())
        show_progress_text(q(history.progress_text), std::nullopt);
    // The fraction is restored separately, as the replayed progress text carries none.
    set_download_progress(history.fraction);
    // The run ended between finding it and attaching: its end is in the history, not on the way.
    if (history.outcome) finish_run(*history.outcome);
}

void LocalWorkflowCard::on_run_event(const setup::RunEvent& event) {
    switch (event.kind) {
        case setup::RunEvent::Kind::Log:
            append_nodes_live_log(q(event.text));
            break;
        case setup::RunEvent::Kind::Progress:
            show_progress_text(q(event.text), event.fraction);
            break;
        case setup::RunEvent::Kind::Restart: {
            setup::RestartAnswer answer;
            try {
                // The engine hook runs here and not in the worker. An exception is turned into a
                // failed answer, so the reply below is still sent.
                answer = engine_.restart();
            } catch (const std::exception& error) {
                answer = {false, error.what(), {}};
            }
            if (event.restart_reply) event.restart_reply(answer);
            break;
        }
        case setup::RunEvent::Kind::Finished:
            // For this event the text is the outcome: empty on success, otherwise the cancel
            // marker or an error.
            finish_run(event.text);
            break;
    }
}

// Starts a setup run. The run is claimed before anything else, so two cards of one workflow cannot
// both start a worker.
void LocalWorkflowCard::download_models() {
    if (downloading_) return;
    auto run = setup::begin_run(run_key());
    if (!run) {
        // Another card of the same workflow is running it; follow that run instead.
        if (auto existing = setup::find_run(run_key())) follow(existing);
        return;
    }
    // Must come before follow(), which registers the window only if it exists by then.
    show_nodes_live_log(true, QStringLiteral("Model Download Log — ") +
                                  q(workflow_name(requirements_->wf_info(), "Workflow")));
    force_setup_required_ = false;
    follow(run);
    cancelling_ = false;
    set_download_progress(0.0);
    update_button_state(false);

    setup::SetupInputs inputs;
    inputs.requirements = requirements_;
    inputs.models = requirements_->resolve_models();
    inputs.token = requirements_->huggingface_token();
    // The token is stored under both variable names. A failed write is only a warning in the log,
    // and the setup goes on.
    if (!inputs.token.empty() && !requirements_->upsert_comfy_env(
                                     {{"HF_TOKEN", inputs.token}, {"HUGGINGFACE_HUB_TOKEN", inputs.token}}))
        append_nodes_live_log(
            QStringLiteral("[WARN] Could not write the Hugging Face token into the engine's .env"));
    // The worker never touches the Engine page: what it needs is taken here, on the UI thread.
    inputs.custom_nodes = requirements_->resolve_custom_nodes();
    inputs.managed_active = engine_.managed_active();
    inputs.engine_url = engine_.url();
    inputs.hf_host = model_catalog::huggingface_host();

    // The worker captures the run and the inputs by value and never the card, so neither
    // disappears if the card is deleted during the setup.
    tasks::run_in_thread(
        [run, inputs]() {
            setup::SetupHooks hooks;
            hooks.log = [run](const std::string& line) {
                run->publish({setup::RunEvent::Kind::Log, line, std::nullopt, {}});
            };
            hooks.progress = [run](const std::string& text, std::optional<double> fraction) {
                run->publish({setup::RunEvent::Kind::Progress, text, fraction, {}});
            };
            hooks.cancelled = [run] { return run->cancel_requested(); };
            const std::string url = inputs.engine_url;
            hooks.restart_managed = [run, url] {
                // The worker cannot restart the engine itself: it publishes an event that carries
                // a reply function, and on_run_event() calls the hook and answers through it.
                return setup::restart_managed_comfyui(
                    [run](setup::RestartReply reply) {
                        return run->publish(
                            {setup::RunEvent::Kind::Restart, {}, std::nullopt, std::move(reply)});
                    },
                    url);
            };
            // What run_local_setup() returns becomes the outcome that finish_run() sorts into
            // success, cancelled or failed.
            run->finish(setup::run_local_setup(inputs, hooks));
        },
        {}, {}, this);
}

// Brings the card back to idle and shows how the run ended. It is reached from the Finished event,
// or directly from follow() when the history already holds the outcome.
void LocalWorkflowCard::finish_run(const std::string& outcome) {
    if (run_) run_->detach(attachment_);
    run_.reset();
    // Only this card's own window is taken off the list; one that another card has registered
    // under the key since then stays.
    if (const auto it = run_windows().find(q(run_key()));
        it != run_windows().end() && it.value() == log_window_)
        run_windows().erase(it);
    downloading_ = false;
    cancelling_ = false;
    set_download_progress(0.0);
    // The outcome decides, not the cancel flag: a run that completed in spite of a cancel request
    // is shown as complete.
    if (outcome.empty()) {
        force_setup_required_ = false;
        // The status line is left to the requirements check, so even after a successful run it
        // names whatever is still missing.
        update_button_state(true);
        finish_nodes_live_log(true, QStringLiteral("Model download complete"));
    } else if (outcome == bridge::DOWNLOAD_CANCELLED_SENTINEL) {
        force_setup_required_ = false;
        update_button_state(false);
        const QString text =
            QStringLiteral("Download cancelled — temporary files removed, completed files kept");
        set_status(QStringLiteral("warn"), text);
        append_nodes_live_log(QStringLiteral("[WARN] ") + text);
        finish_nodes_live_log(false, QStringLiteral("Download cancelled"));
    } else {
        // Turns the button into "Repair Setup" until a new run starts or the assets are deleted.
        force_setup_required_ = true;
        update_button_state(false);
        set_status(QStringLiteral("error"), QStringLiteral("Download failed: ") + q(outcome));
        append_nodes_live_log(QStringLiteral("[FAIL] Download failed: ") + q(outcome));
        finish_nodes_live_log(false, QStringLiteral("Download failed"));
    }
    // Emitted last, so a handler finds the card idle with its final status.
    emit run_finished(q(outcome));
}

void LocalWorkflowCard::delete_models() {
    // Files are not deleted under a running setup, even if this is called other than by the
    // button, which is hidden then.
    if (downloading_) return;
    const QString name = q(workflow_name(requirements_->wf_info(), "this workflow"));
    const QString title = QStringLiteral("Delete Workflow Assets");
    if (!confirm_(
            this, title,
            QStringLiteral("Delete downloaded assets for '%1'?\n\nThis removes cached models/files for this "
                           "workflow and can require re-download later.")
                .arg(name)))
        return;
    const setup::DeleteResult result = setup::delete_workflow_assets(*requirements_);
    QStringList notes;
    if (!result.kept.empty()) {
        // The empty string becomes a blank line between the heading and the list.
        notes << QStringLiteral("Kept the models other workflows still use:") << QString();
        for (const std::string& kept : result.kept) notes << q(kept);
    }
    if (!result.failed.empty()) {
        if (!notes.isEmpty()) notes << QString();
        notes << QStringLiteral("Could not remove:");
        for (const std::string& failed : result.failed) notes << q(failed);
    }
    // The user gets a message only if something was kept or could not be removed.
    if (!notes.isEmpty()) inform_(this, title, notes.join(QLatin1Char('\n')));
    force_setup_required_ = false;
    // Models kept for other workflows may still be there, so the state is checked again instead of
    // assumed to be "not installed".
    update_button_state(true);
}

setup::MissingNodes LocalWorkflowCard::missing_runtime_nodes(double timeout_s) const {
    // The engine's address is asked for on each call, so a change of it takes effect without
    // rebuilding the card.
    return setup::missing_runtime_nodes(requirements_->required_runtime_nodes(), engine_.url(), timeout_s);
}

void LocalWorkflowCard::show_nodes_live_log(bool clear, const QString& title) {
    // Built once and then reused; the test also covers a window that was deleted in the meantime.
    if (!log_window_) {
        // The parent is the top-level window rather than the card, so that replacing the card
        // inside its page does not by itself destroy the log.
        log_window_ = new QDialog(window(), Qt::Window | Qt::WindowStaysOnTopHint);
        log_window_->setModal(false);
        log_window_->resize(860, 520);
        log_window_->setObjectName(QStringLiteral("nodes_log_window"));
        auto* layout = new QVBoxLayout(log_window_);
        layout->setContentsMargins(14, 14, 14, 14);
        layout->setSpacing(8);
        log_window_->setProperty(kWindowOwner, QVariant::fromValue(static_cast<QObject*>(this)));
        log_status_ = new WrappingLabel(QStringLiteral("Idle"), log_window_);
        log_status_->setObjectName(QStringLiteral("log_status"));
        log_status_->setTextFormat(Qt::PlainText);
        log_view_ = new QPlainTextEdit(log_window_);
        log_view_->setObjectName(QStringLiteral("log_view"));
        log_view_->setReadOnly(true);
        log_view_->setLineWrapMode(QPlainTextEdit::NoWrap);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setFamilies(
            {QStringLiteral("SF Mono"), QStringLiteral("Menlo"), QStringLiteral("Consolas"), mono.family()});
        mono.setPixelSize(11);
        log_view_->setFont(mono);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto* copy = new QPushButton(QStringLiteral("Copy Log"), log_window_);
        log_close_btn_ = new QPushButton(QStringLiteral("Close"), log_window_);
        log_close_btn_->setObjectName(QStringLiteral("log_close"));
        buttons->addWidget(copy);
        buttons->addWidget(log_close_btn_);
        layout->addWidget(log_status_);
        layout->addWidget(log_view_, 1);
        layout->addLayout(buttons);
        QPointer<QPlainTextEdit> view(log_view_);
        // The handler depends on the window and its view, not on the card, so copying still works
        // after another card has taken the window over.
        connect(copy, &QPushButton::clicked, log_window_, [view] {
            if (view) QApplication::clipboard()->setText(view->toPlainText());
        });
        // Closing only hides the window: its text stays, and later lines are still added to it.
        connect(log_close_btn_, &QPushButton::clicked, log_window_, &QDialog::hide);
    }
    QString shown = title.trimmed();
    if (shown.isEmpty())
        shown =
            QStringLiteral("Workflow Setup Log — ") + q(workflow_name(requirements_->wf_info(), "Workflow"));
    log_window_->setWindowTitle(shown);
    if (clear) log_view_->clear();
    // Disabled during the run; finish_nodes_live_log() enables it again, so each path that opens
    // the log must end there.
    log_close_btn_->setEnabled(false);
    set_nodes_live_log_status(QStringLiteral("Running..."), QStringLiteral("running"));
    log_window_->show();
    log_window_->raise();
    log_window_->activateWindow();
}

void LocalWorkflowCard::append_nodes_live_log(const QString& text) {
    // Without a log window the line is dropped, so callers need not check for one.
    if (!log_view_) return;
    log_view_->appendPlainText(text);
    // Keeps the newest line in view, even if the user had scrolled up.
    log_view_->verticalScrollBar()->setValue(log_view_->verticalScrollBar()->maximum());
}

void LocalWorkflowCard::set_nodes_live_log_status(const QString& text, const QString& tone) {
    if (!log_status_) return;
    log_status_->setText(text);
    set_style_property(log_status_, "tone", tone);
}

void LocalWorkflowCard::finish_nodes_live_log(bool ok, const QString& message) {
    if (!log_status_) return;
    // ok chooses only the tone; a cancelled run is passed as false and so gets the error tone,
    // with its own message.
    set_nodes_live_log_status(message, ok ? QStringLiteral("ok") : QStringLiteral("error"));
    log_close_btn_->setEnabled(true);
}

}  // namespace orvenmark::gui
