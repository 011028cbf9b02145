/*
 * Builds a scrollable page of workflow cards in three sections (product-local, user and cloud) and
 * runs the jobs started from it: loading, linking a folder, mapping setup, node checks and the
 * ComfyUI hand-off. Slow work goes to tasks::run_in_thread with copied values, and its callbacks
 * update the widgets. A load passes from load_workflows through apply_load and repeated
 * build_card_batch turns to finish_cards and end_load, with loading_ held throughout so that
 * requests arriving meanwhile merge into one reload. Cards are kept as QPointers because a reload
 * may delete them while a job or the modal dialog is still running. Setup parses in a worker,
 * shows the dialog, saves the mapping and then re-evaluates just that one card.
 */
#include "gui/workflows/workflows_tab.h"

#include "gui/widgets/flow_layout.h"
#include "gui/widgets/path_picker.h"
#include "gui/widgets/status_label.h"
#include "gui/widgets/style_hooks.h"
#include "gui/widgets/text_helpers.h"
#include "gui/workflows/collapsible_section.h"
#include "gui/workflows/local_workflow_card.h"
#include "gui/workflows/workflow_card.h"
#include "manager/app/config.h"
#include "manager/app/translations.h"
#include "manager/engine/comfy_api.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/service/state.h"
#include "manager/workflows/mapping_form.h"
#include "manager/workflows/model_catalog.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/http_client.h"
#include "support/json_text.h"
#include "support/log.h"
#include "support/qt_text.h"
#include "support/text.h"

#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>
#include <system_error>

namespace {

// Carries the worker's gathered inputs to the UI thread behind a shared pointer to const, so
// handing the result over copies a pointer and not the parsed workflow.
struct SetupParse {
    orvenmark::mapping_form::MappingFormInputs inputs;
};
using SetupParsePtr = std::shared_ptr<const SetupParse>;
using ReportPtr = std::shared_ptr<const orvenmark::mapping_status::WorkflowMappingReport>;

}  // namespace

// These macros specialize a Qt template in the global namespace, so they have to stay outside
// orvenmark::gui and come before the first use of the types as meta types.
Q_DECLARE_METATYPE(SetupParsePtr)
Q_DECLARE_METATYPE(ReportPtr)
Q_DECLARE_METATYPE(orvenmark::comfy_editor_handoff::HandoffResult)

namespace orvenmark::gui {

namespace fs = std::filesystem;
using json_text::member_text;
using support::Json;

namespace {

using text::q;

// finish_cards converts both hints with fromLatin1, so keep them plain ASCII: a multi-byte UTF-8
// character would show up as several wrong ones.
constexpr const char* kHintLinked =
    "Use Setup / Edit Setup on each local workflow card to map prompt, inputs, outputs, video, and exposed "
    "controls.";
constexpr const char* kHintUnlinked =
    "Pick a Local Workflow Folder above and click Load to enable User Local Workflows and the Setup / Edit "
    "Setup "
    "mapping flow.";

QString loaded_text(std::size_t count) {
    // The cast picks one exact QString::arg overload; a bare size_t can be ambiguous, depending on
    // the platform's integer types.
    return QStringLiteral("Loaded %1 workflow(s)").arg(static_cast<qulonglong>(count));
}

// The maker's /account page on the account portal's site.
QString account_page_url() {
    // Only scheme, host and port survive from the configured portal URL; its path and query are
    // dropped. A URL that does not parse, or is not http or https, gives the fixed address
    // instead.
    const auto parts = support::parse_url(config::ACCOUNT_PORTAL_URL());
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
        return QStringLiteral("https://orvenmark.com/account");
    QUrl url;
    url.setScheme(q(parts->scheme));
    url.setHost(q(parts->host));
    // A port that merely repeats the scheme's default is left out of the link: https with 443
    // gives no port, while https with 8443, or http with 443, keeps it.
    const bool default_port =
        (parts->scheme == "https" && parts->port == 443) || (parts->scheme == "http" && parts->port == 80);
    if (!default_port) url.setPort(parts->port);
    url.setPath(QStringLiteral("/account"));
    return url.toString();
}

// Empty text answers false before any path is built. The error_code overload makes an unreadable
// or missing path answer false too, where the plain overload could throw.
bool is_dir(const std::string& text) {
    std::error_code ec;
    return !text.empty() && fs::is_directory(fs::path(support::expand_path(text)), ec);
}

// Empties a layout from the front until takeAt answers null. Deleting an item frees only the
// layout's bookkeeping and not the widget, so the widget is handed to deleteLater separately; it
// is hidden first because it would otherwise stay on screen until the event loop gets to it.
void clear_layout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

}  // namespace

WorkflowsTab::WorkflowsTab(WorkflowsTabHost host, QWidget* parent) : QWidget(parent), host_(std::move(host)) {
    // The order matters: node_check_url copies engine_url, so the default for engine_url has to be
    // in place first. The layout must likewise exist before load_workflows, whose results are
    // written straight into its widgets.
    if (!host_.engine_url) host_.engine_url = [] { return comfyui_paths::get_local_comfyui_url(); };
    if (!host_.node_check_url) host_.node_check_url = host_.engine_url;
    build_layout();
    refresh_model_catalog_in_background();
    load_workflows();
}

WorkflowsTab::~WorkflowsTab() = default;

void WorkflowsTab::build_layout() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    outer->addWidget(scroll_);

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("workflows_content"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(12, 16, 20, 16);
    layout->setSpacing(12);
    scroll_->setWidget(content);

    auto* buttons = new QWidget(content);
    auto* button_row = new FlowLayout(buttons, 0, 8);
    check_btn_ = new QPushButton(translations::tr("workflows.btn.check_nodes"), buttons);
    refresh_btn_ = new QPushButton(translations::tr("workflows.btn.refresh"), buttons);
    for (QPushButton* b : {check_btn_, refresh_btn_}) {
        b->setCursor(Qt::PointingHandCursor);
        button_row->addWidget(b);
    }
    connect(check_btn_, &QPushButton::clicked, this, &WorkflowsTab::check_missing_nodes);
    connect(refresh_btn_, &QPushButton::clicked, this, &WorkflowsTab::load_workflows);
    layout->addWidget(buttons);

    local_section_ = new CollapsibleSection(QStringLiteral("Orvenmark Local Workflows"), content, true);
    user_section_ = new CollapsibleSection(QStringLiteral("User Local Workflows"), content, false);
    cloud_section_ = new CollapsibleSection(QStringLiteral("Orvenmark Cloud Workflows"), content, false);
    layout->addWidget(local_section_);
    layout->addWidget(user_section_);
    layout->addWidget(cloud_section_);

    QVBoxLayout* user = user_section_->content_layout();
    auto* info = new QLabel(translations::tr("setup.info.local_wf"), user_section_->content());
    info->setWordWrap(true);
    info->setTextFormat(Qt::PlainText);
    info->setObjectName(QStringLiteral("workflows_note"));
    user->addWidget(info);

    // The picker starts with the folder stored in the configuration, trimmed so that a value of
    // blanks counts as no folder.
    const Json config = config::load_config();
    const std::string linked = json_text::trim(config::get(config, config::key::LOCAL_WORKFLOWS_DIR));
    picker_ = new PathPicker(translations::tr("setup.label.local_wf"), q(linked), true,
                             translations::tr("setup.hint.local_wf"), QString(), user_section_->content());
    load_btn_ = new QPushButton(QStringLiteral("Load"), picker_);
    load_btn_->setFixedHeight(34);
    keep_width_as_minimum(load_btn_, 88);
    load_btn_->setCursor(Qt::PointingHandCursor);
    picker_->row()->addWidget(load_btn_);
    connect(load_btn_, &QPushButton::clicked, this, &WorkflowsTab::toggle_local_workflows);
    user->addWidget(picker_);

    folder_status_ = new StatusLabel(QString(), QStringLiteral("info"), user_section_->content());
    folder_status_->setWordWrap(true);
    folder_status_->setObjectName(QStringLiteral("folder_status"));
    user->addWidget(folder_status_);
    hint_lbl_ = new QLabel(user_section_->content());
    hint_lbl_->setWordWrap(true);
    hint_lbl_->setTextFormat(Qt::PlainText);
    hint_lbl_->setObjectName(QStringLiteral("workflows_note"));
    user->addWidget(hint_lbl_);
    user_cards_ = new QWidget(user_section_->content());
    auto* user_cards_layout = new QVBoxLayout(user_cards_);
    user_cards_layout->setContentsMargins(0, 4, 0, 0);
    user_cards_layout->setSpacing(8);
    user->addWidget(user_cards_);
    // Needs picker_ and load_btn_, so it comes after both are built. It is a first guess from the
    // disk; a load that finds workflows sets it again in finish_cards from the folder that was
    // really read.
    set_local_wf_loaded(is_dir(linked));

    missing_box_ = new QGroupBox(translations::tr("workflows.group.missing"), content);
    auto* missing_layout = new QVBoxLayout(missing_box_);
    missing_text_ = new QPlainTextEdit(missing_box_);
    missing_text_->setReadOnly(true);
    missing_text_->setMaximumHeight(120);
    missing_layout->addWidget(missing_text_);
    // Stays hidden until a node check has something to list, and is hidden again after a check
    // that finds nothing or after a mapping is saved.
    missing_box_->hide();
    layout->addWidget(missing_box_);
    layout->addStretch(1);
}

void WorkflowsTab::refresh_model_catalog_in_background() {
    // Runs at most once for each tab, and not at all when the host supplies no refresh function.
    // The result and error callbacks are both empty, so the page does not react to how it ends.
    if (catalog_refresh_started_ || !host_.refresh_model_catalog) return;
    catalog_refresh_started_ = true;
    tasks::run_in_thread(host_.refresh_model_catalog, tasks::ResultCallback<void>(), {}, this);
}

// Keeps the picker's lock, the button's caption and its colour in step: a linked folder cannot be
// edited until it is unloaded. Change the three together here and not at the call sites.
void WorkflowsTab::set_local_wf_loaded(bool loaded) {
    picker_->set_locked(loaded);
    load_btn_->setText(loaded ? QStringLiteral("Unload") : QStringLiteral("Load"));
    set_button_role(load_btn_, loaded ? ButtonRole::Danger : ButtonRole::Primary);
}

// ---- loading ----

void WorkflowsTab::load_workflows() {
    // One load runs at a time. Requests during a load only set a flag, so three clicks on Refresh
    // while one is running lead to a single further load, not three.
    if (loading_) {
        reload_pending_ = true;
        return;
    }
    loading_ = true;
    workflow_library::LoadOptions options;
    options.platform = host_.platform;
    if (host_.mapping_probe) {
        options.probe = host_.mapping_probe();
        // The probe asks the engine the page uses, not the configuration's guess.
        const std::string url = host_.engine_url();
        // The URL is read once on the UI thread and captured by value, so the worker uses a fixed
        // string for the whole load and does not call back into host_ for it.
        options.probe.url = [url] { return url; };
    }
    // Shared by success and failure, with a null load standing for failure. Either a failure or a
    // waiting reload leaves the present cards untouched and goes straight to end_load, which
    // starts the waiting reload if there is one.
    auto finish = [this](const workflow_library::LibraryLoadPtr& load) {
        if (reload_pending_ || !load) {
            // A newer request came in meanwhile: this answer may already be stale.
            end_load();
            return;
        }
        apply_load(load);
    };
    tasks::run_in_thread(
        [options] {
            return workflow_library::LibraryLoadPtr(std::make_shared<const workflow_library::LibraryLoad>(
                workflow_library::load_workflow_library(options)));
        },
        tasks::ResultCallback<workflow_library::LibraryLoadPtr>(finish),
        [finish](const QString& error) {
            qCWarning(lcGui) << "Workflow load failed:" << error;
            finish(nullptr);
        },
        this);
}

// loading_ has to be cleared before load_workflows is called again, or that call would return
// early and only set the pending flag. The signal is held back until no reload is waiting, and it
// is emitted after a failed load as well.
void WorkflowsTab::end_load() {
    loading_ = false;
    if (reload_pending_) {
        reload_pending_ = false;
        load_workflows();
        return;
    }
    emit workflows_loaded();
}

void WorkflowsTab::clear_cards() {
    // Hidden and out of the layouts at once; deleted a batch per event-loop turn.
    for (const QPointer<WorkflowCard>& card : cards_) {
        // The QPointer is null when the card has already been deleted elsewhere; such entries are
        // simply dropped.
        if (!card) continue;
        card->hide();
        if (QWidget* holder = card->parentWidget(); holder && holder->layout())
            holder->layout()->removeWidget(card);
        retired_cards_.push_back(card);
    }
    cards_.clear();
    // The cards have left the layouts by now, so clear_layout meets only what remains, such as the
    // cloud notice. Without that step it would queue every card for deletion at once and defeat
    // the batching.
    clear_layout(local_section_->content_layout());
    clear_layout(cloud_section_->content_layout());
    clear_layout(user_cards_->layout());
}

// The notice sits in the cloud section's layout, which clear_cards empties, so apply_load has to
// add it again after each clearing and before the first hosted card. The URL is escaped because it
// goes inside an HTML attribute of a rich-text label.
void WorkflowsTab::add_cloud_notice() {
    auto* notice = new QLabel(cloud_section_->content());
    notice->setTextFormat(Qt::RichText);
    notice->setWordWrap(true);
    notice->setOpenExternalLinks(true);
    notice->setObjectName(QStringLiteral("workflows_note"));
    notice->setText(
        QStringLiteral("Hosted workflows use your <a href=\"%1\" style=\"color: #bbbbbb;\">Orvenmark "
                       "account</a> and cloud balance. The ComfyUI API key in Settings is only used for "
                       "authenticated local ComfyUI servers.")
            .arg(html_escape(account_page_url())));
    cloud_section_->content_layout()->addWidget(notice);
}

void WorkflowsTab::apply_load(const workflow_library::LibraryLoadPtr& load) {
    for (const std::string& problem : load->problems) qCWarning(lcGui) << problem.c_str();
    clear_cards();
    add_cloud_notice();
    if (load->empty()) {
        // Nothing found: the published list stays as it was; the headers do not claim cards that
        // are no longer shown.
        for (CollapsibleSection* section : {local_section_, user_section_, cloud_section_})
            section->set_count(0);
        // Still needed with nothing to build: it deletes the retired cards and then reaches
        // end_load, without which loading_ would stay set and block later loads. building_ is null
        // here, since the previous load could end only after finish_cards had reset it.
        build_card_batch();
        return;
    }
    // Set before the save starts, because a failing save clears it again. finish_cards writes its
    // success text only while this holds, so a save error that arrives while cards are being built
    // is not overwritten.
    published_ = true;
    if (host_.state) {
        host_.state->workflows = load->published_workflows();
        host_.state->local_workflows_dir = load->linked_dir;
        save_state();
    }
    // The shared pointer keeps the load alive between event-loop turns, and next_card_ remembers
    // where the last turn stopped.
    building_ = load;
    next_card_ = 0;
    build_card_batch();
}

void WorkflowsTab::build_card_batch() {
    // A hundred cards at once hold the UI thread for a visible moment (each card styles a dozen
    // widgets), so cards are built, and old ones deleted, a few per event-loop turn.
    constexpr std::size_t kCardsPerTurn = 4;
    // Old cards go four at a time from the back, alongside the new ones. An entry whose card is
    // already gone holds null, and deleting null does nothing.
    for (std::size_t n = 0; n < kCardsPerTurn && !retired_cards_.empty(); ++n) {
        delete retired_cards_.back().data();
        retired_cards_.pop_back();
    }
    if (building_) {
        const workflow_library::LibraryLoad& load = *building_;
        const std::size_t hosted = load.hosted.size(), local = load.product_local.size();
        const std::size_t total = hosted + local + load.user.size();
        const fs::path bridge = workflow_mapping::bridge_dir();
        // next_card_ runs through hosted, product-local and user workflows as if they were one
        // list. With 3 hosted, 2 local and 5 user entries, index 4 is product_local[1] and index 5
        // is user[0]; the 10 cards take three turns of 4, 4 and 2.
        for (std::size_t n = 0; n < kCardsPerTurn && next_card_ < total; ++n, ++next_card_) {
            if (next_card_ < hosted) {
                // The two empty arguments are the places where add_user_card passes its open and
                // setup callbacks, so a hosted card gets neither; it only reports changes to its
                // entry.
                auto* card = new WorkflowCard(load.hosted[next_card_], bridge, cloud_section_->content(), {},
                                              {}, [this](const Json& wf) { update_state_entry(wf); });
                card->status_lbl()->hide();
                card->set_mapping_meta(QString());
                cloud_section_->content_layout()->addWidget(card);
                cards_.emplace_back(card);
            } else if (next_card_ < hosted + local) {
                auto* card = new LocalWorkflowCard(load.product_local[next_card_ - hosted], bridge,
                                                   comfyui_paths::COMFYUI_DIR(), local_section_->content(),
                                                   host_.local_engine);
                local_section_->content_layout()->addWidget(card);
                cards_.emplace_back(card);
            } else {
                add_user_card(load.user[next_card_ - hosted - local]);
            }
        }
        // finish_cards resets building_, so load must not be used after this call. It also runs
        // when the last card falls exactly on the end of a turn, which spares an empty turn.
        if (next_card_ >= total) finish_cards(load);
    }
    // Goes on while either side has work left, so a long list of retired cards can outlast the
    // building. Passing this as the timer's context cancels the pending turn if the tab is
    // destroyed.
    if (building_ || !retired_cards_.empty()) {
        QTimer::singleShot(0, this, &WorkflowsTab::build_card_batch);
        return;
    }
    // The load ends only here, after the last card is built and the last old one deleted. Until
    // then a new request waits, so two loads cannot interleave their cards.
    if (loading_) end_load();
}

void WorkflowsTab::finish_cards(const workflow_library::LibraryLoad& load) {
    local_section_->set_count(static_cast<int>(load.product_local.size()));
    user_section_->set_count(static_cast<int>(load.user.size()));
    cloud_section_->set_count(static_cast<int>(load.hosted.size()));
    user_section_->setVisible(true);

    // The folder that was actually loaded decides the linked state, not the text in the picker.
    const bool linked = !load.linked_dir.empty();
    set_local_wf_loaded(linked);
    if (linked) {
        hint_lbl_->setText(QString::fromLatin1(kHintLinked));
        if (published_) folder_status_->set_ok(loaded_text(load.user.size()));
    } else {
        hint_lbl_->setText(QString::fromLatin1(kHintUnlinked));
        if (published_) folder_status_->set_info(QStringLiteral("No folder set"));
    }
    hint_lbl_->show();
    // Has to stay the last step: load refers to the object building_ points to, and this may
    // release its last owner.
    building_.reset();
}

WorkflowCard* WorkflowsTab::add_user_card(const workflow_library::UserWorkflow& workflow) {
    // The card keeps these callbacks for its whole life, so they hold the tab weakly and do
    // nothing once it is gone.
    QPointer<WorkflowsTab> self(this);
    auto* card = new WorkflowCard(
        workflow.entry, workflow_mapping::bridge_dir(), user_cards_,
        [self](const Json& wf) {
            if (self) self->open_local_workflow_in_comfy(wf);
        },
        [self](WorkflowCard* c) {
            if (self) self->open_workflow_setup(c);
        },
        [self](const Json& wf) {
            if (self) self->update_state_entry(wf);
        });
    user_cards_->layout()->addWidget(card);
    cards_.emplace_back(card);
    // The report was evaluated during the load, so no disk or engine work happens here. A card
    // with no file on disk has no mapping to judge and keeps its initial look.
    if (card->workflow_file()) apply_report(card, workflow.report);
    return card;
}

// Turns one report into all the card shows of it: badge, tooltip, mapping text and readiness. The
// load and the refresh after a save both come through here, so the two cannot show the same report
// differently.
void WorkflowsTab::apply_report(WorkflowCard* card, const mapping_status::WorkflowMappingReport& report) {
    const mapping_status::StatusBadge badge = mapping_status::report_status(report);
    card->set_status_badge(q(badge.kind), q(badge.text));
    card->status_lbl()->setToolTip(plain_text_tooltip(q(mapping_status::report_tooltip(report))));
    card->set_mapping_meta(q(mapping_status::report_card_text(report)),
                           q(mapping_status::report_card_state(report)));
    card->set_mapping_ready(mapping_status::report_ready(report));
    card->refresh_version_display();
}

void WorkflowsTab::update_state_entry(const Json& wf_info) {
    if (!host_.state || !host_.state->workflows.is_array()) return;
    const std::string id = member_text(wf_info, "id");
    const std::string source = member_text(wf_info, "source");
    for (Json& entry : host_.state->workflows) {
        // Both id and source must match, so the same id from another source is left alone. The
        // search stops at the first match.
        if (!entry.is_object() || member_text(entry, "id") != id || member_text(entry, "source") != source)
            continue;
        if (wf_info.contains("name")) entry["name"] = wf_info["name"];
        // A missing version is erased from the entry so that an old one does not linger, while a
        // missing name leaves the stored name as it is. Only the list in memory changes;
        // save_state is not called.
        if (wf_info.contains("version"))
            entry["version"] = wf_info["version"];
        else
            entry.erase("version");
        return;
    }
}

// Dereferences host_.state, so the caller has to check it first, as apply_load does.
void WorkflowsTab::save_state() {
    // Written on the state writer's thread; a failure comes back here, and only the latest
    // publish's failure is shown.
    if (!save_bridge_) save_bridge_ = new tasks::UICallbackBridge(this);
    // Numbers each save so that late failures can be told apart: if save 1 fails after save 2 has
    // started, its callback carries 1, finds 2 and leaves the status alone.
    const int generation = ++save_generation_;
    const tasks::UICallbackBridge::Handle handle = save_bridge_->handle();
    QPointer<WorkflowsTab> self(this);
    service::state_writer().save(*host_.state, [handle, self, generation](const std::string& error) {
        handle.invoke([self, generation, error] {
            if (!self || generation != self->save_generation_) return;
            self->published_ = false;
            self->folder_status_->set_error(
                QStringLiteral("Could not save the workflow list for the plugins: ") + q(error));
        });
    });
}

// ---- linking ----

void WorkflowsTab::toggle_local_workflows() {
    const Json config = config::load_config();
    const std::string linked = json_text::trim(config::get(config, config::key::LOCAL_WORKFLOWS_DIR));
    // The stored folder, not the button's caption, decides the direction: a non-empty value means
    // unlink, an empty one means link what the picker holds. In both directions the configuration
    // is written before any widget changes, so a failed write leaves the picker and button as they
    // were.
    if (!linked.empty()) {
        try {
            config::update_config(
                [](config::ConfigDocument& doc) { doc[config::key::LOCAL_WORKFLOWS_DIR.name] = ""; });
        } catch (const std::exception& e) {
            qCWarning(lcGui) << "Could not save config.json:" << e.what();
            folder_status_->set_error(QStringLiteral("Could not save the settings: ") + q(e.what()));
            return;
        }
        picker_->set_path(QString());
        set_local_wf_loaded(false);
        folder_status_->set_info(QStringLiteral("No folder set"));
        load_workflows();
        return;
    }
    const QString text = picker_->path();
    if (text.isEmpty()) {
        folder_status_->set_info(QStringLiteral("No folder set"));
        return;
    }
    if (!is_dir(text.toStdString())) {
        folder_status_->set_error(QStringLiteral("Directory does not exist"));
        return;
    }
    try {
        config::update_config([&](config::ConfigDocument& doc) {
            // Stored as the picker gives it and expanded only when used, so the configuration
            // keeps the user's own spelling of the path.
            doc[config::key::LOCAL_WORKFLOWS_DIR.name] = text.toStdString();
        });
    } catch (const std::exception& e) {
        qCWarning(lcGui) << "Could not save config.json:" << e.what();
        folder_status_->set_error(QStringLiteral("Could not save the settings: ") + q(e.what()));
        return;
    }
    set_local_wf_loaded(true);
    const fs::path dir(support::expand_path(text.toStdString()));
    const support::Platform platform = host_.platform;
    // Counting files is much less work than a full load, so the count can appear before the cards
    // are rebuilt. The full load follows whether the count succeeds or fails, and finish_cards
    // later replaces the number with that of the user workflows loaded.
    tasks::run_in_thread(
        [dir, platform] {
            return static_cast<qulonglong>(workflow_library::count_workflow_files(dir, platform));
        },
        tasks::ResultCallback<qulonglong>([this](qulonglong count) {
            folder_status_->set_ok(loaded_text(count));
            load_workflows();
        }),
        [this](const QString&) { load_workflows(); }, this);
}

// ---- setup ----

void WorkflowsTab::open_workflow_setup(WorkflowCard* card) {
    if (!card) return;
    const auto file = card->workflow_file();
    if (!file) {
        warn(QStringLiteral("Workflow Setup"),
             QStringLiteral("Could not find the workflow JSON on disk for this local workflow."));
        return;
    }
    WorkflowSetupRequest request;
    request.workflow_file = *file;
    const std::string name = member_text(card->wf_info(), "name");
    // Falls back to the file name without its extension, so "portrait.json" with no name in its
    // entry is shown as "portrait".
    request.workflow_name = name.empty() ? file->stem().string() : name;
    request.entry = card->wf_info();
    const std::string url = host_.engine_url();
    request.engine_url = url;
    const fs::path path = *file;
    QPointer<WorkflowCard> card_ref(card);
    tasks::run_in_thread(
        [url, path, inputs = static_cast<const mapping_form::MappingFormInputs&>(request)]() mutable {
            // Stays an empty object when the engine does not answer or the request throws, so
            // setup still works with the engine switched off.
            Json definitions = Json::object();
            if (comfy_api::check_server(url)) {
                try {
                    definitions = comfy_api::get_node_definitions(url);
                } catch (const std::exception&) {
                    // Without definitions an editor-format workflow parses with fewer params.
                }
            }
            auto parse = std::make_shared<SetupParse>();
            inputs.parsed = core::workflow_parser::parse_workflow(path, definitions);
            inputs.sidecar = workflow_mapping::load_workflow_mapping_sidecar(path);
            // Everything the dialog reads from files is read here, once, off the UI thread: a
            // click in the dialog never waits on the disk or the model catalog.
            mapping_form::gather_file_inputs(inputs);
            inputs.engine_label = comfyui_paths::get_active_comfyui_source_label();
            parse->inputs = std::move(inputs);
            return SetupParsePtr(parse);
        },
        tasks::ResultCallback<SetupParsePtr>(
            [this, path, card_ref, request](const SetupParsePtr& parse) mutable {
                // The worker's copy started from this request, so assigning it back brings the
                // name, entry and URL along with everything gathered since.
                static_cast<mapping_form::MappingFormInputs&>(request) = parse->inputs;
                finish_setup(path, card_ref, request);
            }),
        [this](const QString& error) {
            warn(QStringLiteral("Workflow Setup"),
                 QStringLiteral("Could not parse the workflow for setup:\n") + error);
        },
        this);
}

void WorkflowsTab::finish_setup(const fs::path& workflow_file, QPointer<WorkflowCard> card,
                                const WorkflowSetupRequest& request) {
    // The dialog is modal: a reload meanwhile may replace the card, so it is held weakly.
    const WorkflowSetupOutcome outcome =
        host_.setup_dialog ? host_.setup_dialog(this, request) : WorkflowSetupOutcome{};
    if (!outcome.error.isEmpty()) {
        warn(QStringLiteral("Workflow Setup"), outcome.error);
        return;
    }
    if (!outcome.mapping) return;
    try {
        // The card is refreshed only after the file has been written, because the refresh
        // evaluates the mapping from the workflow's path. A failed write returns early and the
        // card keeps showing its previous state.
        workflow_mapping::save_workflow_mapping(workflow_file, *outcome.mapping);
    } catch (const std::exception& e) {
        warn(QStringLiteral("Workflow Setup"),
             QStringLiteral("Could not save the workflow mapping:\n") + q(e.what()));
        return;
    }
    refresh_card_after_save(workflow_file, card, q(json_text::member_text(*outcome.mapping, "display_name")));
}

void WorkflowsTab::refresh_card_after_save(const fs::path& workflow_file, QPointer<WorkflowCard> card,
                                           const QString& display_name) {
    // Drops the text of the last node check, then evaluates this one file again instead of
    // reloading the whole library. As in load_workflows, the probe is pinned to the page's engine
    // URL, here also when the host supplies no probe of its own.
    missing_box_->hide();
    missing_text_->clear();
    mapping_status::EngineProbe probe =
        host_.mapping_probe ? host_.mapping_probe() : mapping_status::default_engine_probe();
    const std::string url = host_.engine_url();
    probe.url = [url] { return url; };
    tasks::run_in_thread(
        [workflow_file, probe] {
            return ReportPtr(std::make_shared<const mapping_status::WorkflowMappingReport>(
                mapping_status::evaluate_workflow_mapping(workflow_file, probe)));
        },
        tasks::ResultCallback<ReportPtr>([this, workflow_file, card, display_name](const ReportPtr& report) {
            WorkflowCard* target = card.data();
            if (!target) {
                // A reload replaced the card meanwhile: refresh the one that shows this file now.
                for (const QPointer<WorkflowCard>& shown : cards_) {
                    const auto file = shown ? shown->workflow_file() : std::nullopt;
                    std::error_code ec;
                    // Compares the files themselves and not the path text, so two spellings of one
                    // path still match. With the error_code overload a file that has vanished
                    // counts as no match instead of throwing.
                    if (file && fs::equivalent(*file, workflow_file, ec)) {
                        target = shown.data();
                        break;
                    }
                }
            }
            if (!target) return;
            apply_report(target, *report);
            // A blank display name leaves the card's current name in place.
            if (!display_name.trimmed().isEmpty()) target->set_display_name(display_name);
            target->refresh_version_display();
            target->refresh_local_actions();
        }),
        {}, this);
}

// ---- node check ----

void WorkflowsTab::check_missing_nodes() {
    const std::string url = host_.node_check_url();
    check_btn_->setEnabled(false);
    std::vector<missing_nodes::NodeCheckCard> snapshot;
    std::vector<QPointer<WorkflowCard>> checked;
    for (const QPointer<WorkflowCard>& card : cards_) {
        if (!card) continue;
        // The two vectors grow together, so index i means the same card in both. The snapshot
        // gives the worker plain data, as widgets may not be touched off the UI thread, while the
        // weak pointers lead back to the cards that still exist afterwards.
        snapshot.push_back(missing_nodes::snapshot_card(card->wf_info(), card->workflow_file()));
        checked.push_back(card);
    }
    const missing_nodes::NodeCheckEngine engine = host_.node_check_engine;
    tasks::run_in_thread(
        [snapshot, url, engine] {
            return missing_nodes::NodeCheckResultPtr(std::make_shared<const missing_nodes::NodeCheckResult>(
                missing_nodes::check_missing_nodes(snapshot, url, engine)));
        },
        tasks::ResultCallback<missing_nodes::NodeCheckResultPtr>(
            [this, checked, snapshot](const missing_nodes::NodeCheckResultPtr& result) {
                check_btn_->setEnabled(true);
                // Results are matched to cards by position; the double bound guards against a
                // result list shorter than the cards. Cards deleted during the check are skipped
                // without shifting the others.
                for (std::size_t i = 0; i < checked.size() && i < result->missing_per_card.size(); ++i) {
                    WorkflowCard* card = checked[i].data();
                    if (!card) continue;
                    if (snapshot[i].hosted) {
                        card->status_lbl()->hide();
                        continue;
                    }
                    card->status_lbl()->show();
                    const auto& lacking = result->missing_per_card[i];
                    // This badge replaces the mapping badge on the card until the next
                    // apply_report sets that one again.
                    if (lacking.empty())
                        card->set_status_badge(QStringLiteral("ok"),
                                               translations::tr("workflows.card.all_installed"));
                    else
                        card->set_status_badge(QStringLiteral("warn"),
                                               q(missing_nodes::card_missing_text(lacking)));
                }
                if (result->missing.empty()) {
                    missing_box_->hide();
                } else {
                    missing_text_->setPlainText(q(missing_nodes::missing_box_text(result->missing)));
                    missing_box_->show();
                }
            }),
        [this](const QString& error) {
            qCInfo(lcGui) << "Missing-node check failed:" << error;
            // The failure path has to enable the button too, or one failed check would leave it
            // disabled.
            check_btn_->setEnabled(true);
        },
        this);
}

// ---- editor hand-off ----

void WorkflowsTab::open_local_workflow_in_comfy(const Json& entry) {
    const std::string url = host_.engine_url();
    const comfy_editor_handoff::HandoffEngine engine = host_.handoff_engine;
    run_handoff([url, entry, engine] {
        return comfy_editor_handoff::open_local_workflow_in_comfy(url, entry, engine);
    });
}

void WorkflowsTab::open_workflow_in_comfy(const QString& name, const QString& workflow_id,
                                          const Json& document) {
    // The engine URL and handoff engine are read here on the UI thread and captured by value, and
    // the strings are converted before the worker starts. Unlike the card's hand-off, this one
    // sends an already parsed document and not a library entry.
    const std::string url = host_.engine_url();
    const comfy_editor_handoff::HandoffEngine engine = host_.handoff_engine;
    run_handoff([url, name_text = name.toStdString(), id_text = workflow_id.toStdString(), document, engine] {
        return comfy_editor_handoff::open_workflow_in_comfy(url, name_text, id_text, document, engine);
    });
}

void WorkflowsTab::run_handoff(std::function<comfy_editor_handoff::HandoffResult()> handoff) {
    // The probe and up to eight uploads wait on the network: never on the UI thread.
    tasks::run_in_thread(
        std::move(handoff),
        tasks::ResultCallback<comfy_editor_handoff::HandoffResult>(
            [this](const comfy_editor_handoff::HandoffResult& result) { show_handoff_result(result); }),
        [this](const QString& error) {
            warn(QStringLiteral("Open in ComfyUI"),
                 QStringLiteral("Could not prepare the local ComfyUI editor page:\n") + error);
        },
        this);
}

void WorkflowsTab::show_handoff_result(const comfy_editor_handoff::HandoffResult& result) {
    if (!result.ok()) {
        qCWarning(lcGui) << "Open in ComfyUI:" << result.warning.c_str();
        warn(QStringLiteral("Open in ComfyUI"), q(result.warning));
        return;
    }
    // The URL check comes first, and the short-circuit keeps a rejected address from reaching the
    // desktop's URL handler. Either failure ends in the same message.
    if (!comfy_editor_handoff::is_openable_page_url(result.page_url) ||
        !QDesktopServices::openUrl(QUrl(q(result.page_url)))) {
        warn(QStringLiteral("Open in ComfyUI"),
             QStringLiteral("Could not open the ComfyUI editor page in the browser."));
    }
}

void WorkflowsTab::warn(const QString& title, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    // open() returns at once, unlike exec(), so no nested event loop runs here and the signal goes
    // out while the box is still showing; WA_DeleteOnClose frees it later. Plain text keeps angle
    // brackets in error messages from being read as markup.
    box->open();
    emit message_shown(title, text);
}

}  // namespace orvenmark::gui
