/*
 * Runs the application's start-up and shut-down around one frameless window, and swaps what that
 * window shows between the paged main view and the sign-in screen. Start-up steps run through
 * wrappers that record a failure and go on with a fallback, so the window can still appear. Both
 * views are built the same way: raise the UI generation, stop the old timers, empty the root
 * layout, clear the references, then create the new widgets. Callbacks handed to pages and checks
 * look widgets up when they run, so a late one meets the current view or nothing. Closing the
 * window runs the shut-down steps in a fixed order that ends with the saved service state.
 */
#include "gui/shell/main_window.h"

#include "gui/account/account_tab.h"
#include "gui/account/cloud_tab.h"
#include "gui/account/sign_in_screen.h"
#include "gui/engine/engine_tab.h"
#include "gui/setup/setup_tab.h"
#include "gui/setup/setup_wizard.h"
#include "gui/shell/icon_sidebar.h"
#include "gui/shell/main_view_checks.h"
#include "gui/shell/page_hosts.h"
#include "gui/shell/title_bar.h"
#include "gui/shell/tray.h"
#include "gui/shell/update_banner.h"
#include "gui/spotlight/spotlight_tab.h"
#include "gui/updates/update_tab.h"
#include "gui/widgets/icons.h"
#include "gui/widgets/style_hooks.h"
#include "gui/workflows/workflows_tab.h"
#include "manager/account/account.h"
#include "manager/app/diagnostics.h"
#include "manager/app/exception_hooks.h"
#include "manager/app/shell_state.h"
#include "manager/app/task_pool.h"
#include "manager/app/translations.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/service/account_sync.h"
#include "manager/spotlight/spotlight_api.h"
#include "manager/spotlight/spotlight_gates.h"
#include "manager/spotlight/spotlight_switches.h"
#include "support/log.h"
#include "support/qt_text.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEasingCurve>
#include <QGraphicsBlurEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include <unistd.h>

#include <chrono>
#include <exception>

namespace orvenmark::gui {

namespace {

using text::q;

const char* const kSupportUrl = "https://orvenmark.com/support";
const char* const kWebsiteUrl = "https://orvenmark.com";

// The sidebar widens while the pointer is over its column.
class HoverColumn : public QWidget {
public:
    // The hover area is the whole column, margins included, so moving over the gap around the
    // buttons does not collapse the sidebar. The pointer is guarded because the sidebar has a
    // lifetime of its own.
    HoverColumn(IconSidebar* sidebar, QWidget* parent) : QWidget(parent), sidebar_(sidebar) {
        setObjectName(QStringLiteral("sidebar_col"));
        setMouseTracking(true);
    }

protected:
    void enterEvent(QEnterEvent* event) override {
        if (sidebar_) sidebar_->expand();
        QWidget::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        if (sidebar_) sidebar_->collapse();
        QWidget::leaveEvent(event);
    }

private:
    QPointer<IconSidebar> sidebar_;
};

// Both parts are escaped because they are put into HTML: an ampersand in the address or the text
// would otherwise be read as markup.
QLabel* make_link(const QString& text, const QString& url, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::RichText);
    label->setText(QStringLiteral("<a href=\"%1\" style=\"color:#555555; text-decoration:none;\">%2</a>")
                       .arg(url.toHtmlEscaped(), text.toHtmlEscaped()));
    label->setOpenExternalLinks(true);
    label->setProperty("role", QStringLiteral("status_link"));
    return label;
}

QLabel* make_name_version_label(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::RichText);
    label->setText(
        QStringLiteral("<span style=\"color:#FE2E09;\">%1</span> <span style=\"color:#555555;\">v%2</span>")
            .arg(QString::fromUtf8(config::APP_NAME), QString::fromUtf8(config::APP_VERSION)));
    label->setProperty("role", QStringLiteral("status_version"));
    return label;
}

}  // namespace

DaroveZoverid::DaroveZoverid(MainWindowServices services) : services_(std::move(services)) {
    // The release states come from the update service; waiting for it here would freeze the first
    // paint for up to five seconds when the service is unreachable, so it runs beside the start-up.
    if (services_.refresh_plugin_release_states) {
        // The worker gets its own copy of the function, so it does not read services_ from another
        // thread.
        auto refresh = services_.refresh_plugin_release_states;
        tasks::run_in_thread([refresh] { refresh(); }, {}, {}, this);
    }

    update_bridge_ = new tasks::UICallbackBridge(this);
    setWindowTitle(QString::fromUtf8(config::APP_NAME));
    // Without a system frame, each view has to bring its own TitleBar, and resizeEvent rounds the
    // corners.
    setWindowFlag(Qt::FramelessWindowHint, true);
    setMinimumSize(960, 580);
    resize(1100, 720);
#ifndef Q_OS_MACOS
    if (!APP_ICON_PATH().isEmpty()) setWindowIcon(QIcon(APP_ICON_PATH()));
#endif

    // Seconds since the epoch and the process id, joined by a dash. Set before the first
    // startup_step, because record_startup_issue writes it into each of its lines.
    startup_diagnostic_id_ = QStringLiteral("%1-%2")
                                 .arg(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count())
                                 .arg(static_cast<long long>(::getpid()));

    state_ = startup_step(
        "service_state_load", [] { return service::ServiceState::load(); }, service::ServiceState{});
    // Overwrites what the loaded record said about an earlier run, so the saved state describes
    // this process.
    state_.running = true;
    state_.pid = static_cast<std::int64_t>(::getpid());
    state_.manager_version = config::APP_VERSION;

    config::ConfigDocument doc = startup_step(
        "load_config", [] { return config::load_config(); }, config::ConfigDocument::object());
    // A configuration file can hold valid JSON that is not an object; it is then treated as empty,
    // and the lookups below find their defaults.
    if (!doc.is_object()) doc = config::ConfigDocument::object();
    // Decides both whether the sidebar gets a Spotlight button and whether the stack gets its
    // page, so the two stay aligned.
    spotlight_enabled_ = spotlight_gates::spotlight_feature_enabled(doc);

    startup_step_void("init_language",
                      [&doc] { translations::init_language(q(config::get(doc, config::key::LANGUAGE))); });
    if (spotlight_gates::spotlight_live_feed_enabled(doc)) {
        startup_step_void("spotlight_api_init", [this] {
            spotlight_api_ = std::make_shared<const spotlight_api::SpotlightApiClient>();
        });
    }

    if (shell_state::remove_legacy_keys(doc))
        startup_step_void("save_config_cleanup", [] { shell_state::clean_up_legacy_keys(); });

    // Set before the service_state_save step, so that the save carries it.
    state_.comfyui_api_key = config::get(doc, config::key::COMFYUI_API_KEY);
    startup_step_void("sync_state_workflows", [this] {
        if (services_.sync_state_workflows) services_.sync_state_workflows(state_);
    });
    // The one save whose failure the start-up diagnostics record: written here, after anything
    // the writer still holds, so the order of saves stays.
    startup_step_void("service_state_save", [this] {
        service::state_writer().flush();
        state_.save();
    });

    const int port = comfyui_paths::configured_port(doc, config::key::PORT);
    // Bound to the loopback address and parented to the window. It is made before the main view,
    // whose checks receive this pointer.
    launcher_ = new comfyui_launcher::ComfyUILauncher(comfyui_paths::get_configured_comfyui_dir(),
                                                      "127.0.0.1", port, {"--enable-cors-header"}, this);

    const bool api_started = startup_step(
        "manager_api_server_start",
        [this] { return services_.start_manager_api_server ? services_.start_manager_api_server() : false; },
        false);
    // Reached both when the server reports false and when starting it throws. A plain false writes
    // just this warning and is not added to startup_issues_, so it does not trigger the recovery
    // hint.
    if (!api_started) {
        diagnostics::append_manager_diag(
            QStringLiteral("startup_id=%1 stage=manager_api_server_start warning=server_not_started")
                .arg(startup_diagnostic_id_));
    }
    // The two sidecars have separate steps, so a failure of the first does not keep the second
    // from starting.
    startup_step_void("ps_sidecar_start", [this] {
        if (services_.start_ps_sidecar) services_.start_ps_sidecar();
    });
    startup_step_void("ae_sidecar_start", [this] {
        if (services_.start_ae_sidecar) services_.start_ae_sidecar();
    });

    // Stays for the life of the window; a view switch only replaces what is inside root_layout_.
    root_ = new QWidget(this);
    root_->setObjectName(QStringLiteral("app_root"));
    root_layout_ = new QVBoxLayout(root_);
    root_layout_->setContentsMargins(0, 0, 0, 0);
    root_layout_->setSpacing(0);
    setCentralWidget(root_);

    // Must exist before show_main_tabs, which registers the tray for notifications while it runs;
    // without a tray that registration does nothing.
    tray_ = new OrvenmarkTray(this);

    const bool built = startup_step(
        "show_main_tabs", [this, &doc] { return show_main_tabs(doc); }, false);
    // show_main_tabs signals failure by throwing, which startup_step turns into false. The sign-in
    // screen then gives the window something usable.
    if (!built) startup_step_void("show_sign_in_screen_fallback", [this] { show_sign_in_screen(); });
    startup_step_void("check_for_app_update", [this] { check_for_app_update(); });
    // Comes last so that the count includes the steps above, and because building the main view
    // clears the status bar message.
    if (!startup_issues_.isEmpty()) show_startup_recovery_hint();
}

DaroveZoverid::~DaroveZoverid() = default;

comfyui_launcher::ComfyUILauncher* DaroveZoverid::launcher() const {
    return launcher_;
}
OrvenmarkTray* DaroveZoverid::tray() const {
    return tray_;
}
// This, pages(), main_area() and the tab accessors below give null while the sign-in screen is
// shown, so callers have to check.
IconSidebar* DaroveZoverid::sidebar() const {
    return sidebar_;
}
QStackedWidget* DaroveZoverid::pages() const {
    return pages_;
}
QWidget* DaroveZoverid::main_area() const {
    return main_area_;
}
TitleBar* DaroveZoverid::titlebar() const {
    return titlebar_;
}
// Null while the main view is shown.
SignInScreen* DaroveZoverid::sign_in_view() const {
    return sign_in_view_;
}
EngineTab* DaroveZoverid::engine_tab() const {
    return engine_tab_;
}
SetupTab* DaroveZoverid::setup_tab() const {
    return setup_tab_;
}
WorkflowsTab* DaroveZoverid::workflows_tab() const {
    return workflows_tab_;
}
UpdateTab* DaroveZoverid::update_tab() const {
    return update_tab_;
}
CloudTab* DaroveZoverid::cloud_tab() const {
    return cloud_tab_;
}
AccountTab* DaroveZoverid::account_tab() const {
    return account_tab_;
}
SpotlightTab* DaroveZoverid::spotlight_tab() const {
    return spotlight_tab_;
}
SetupWizard* DaroveZoverid::wizard() const {
    return wizard_;
}
// Null after a view switch until the new main view has started its own timers.
QTimer* DaroveZoverid::poll_timer() const {
    return poll_timer_;
}
QTimer* DaroveZoverid::notif_timer() const {
    return notif_timer_;
}
QPropertyAnimation* DaroveZoverid::fade_anim() const {
    return fade_anim_;
}

// Returns the operation's result, or the fallback when it throws anything at all. The fallback is
// an argument, so it is built before the operation runs, even when it is not needed.
template <typename F>
auto DaroveZoverid::startup_step(const char* step_id, F&& operation, decltype(operation()) fallback)
    -> decltype(operation()) {
    try {
        return operation();
    } catch (...) {
        record_startup_issue(step_id, exception_hooks::current_exception_message());
        return fallback;
    }
}

// The same rule for steps without a result: the exception ends here and the next step runs.
void DaroveZoverid::startup_step_void(const char* step_id, const std::function<void()>& operation) {
    try {
        operation();
    } catch (...) {
        record_startup_issue(step_id, exception_hooks::current_exception_message());
    }
}

void DaroveZoverid::record_startup_issue(const char* step_id, const QString& error) {
    // The three texts go in through one arg call, which fills the markers in a single pass; a %1
    // inside the error text therefore stays as it is.
    const QString issue = QStringLiteral("startup_id=%1 stage=%2 error=%3")
                              .arg(startup_diagnostic_id_, QString::fromLatin1(step_id), error);
    // The list is what the constructor checks to decide on the recovery hint, and its size is the
    // count shown there.
    startup_issues_.append(issue);
    qCCritical(lcGui, "Startup step failed: %s (%s)", step_id, qUtf8Printable(error));
    diagnostics::append_manager_diag(issue);
}

void DaroveZoverid::show_startup_recovery_hint() {
    try {
        // The log path and the id also go in through one arg call, so a percent sign in the path
        // is not taken for a marker.
        const QString log = QString::fromStdString(diagnostics::manager_diag_log_path().string());
        statusBar()->showMessage(
            QStringLiteral("Startup recovered with %1 issue(s). Diagnostic ID: %2. Log: %3")
                .arg(startup_issues_.size())
                .arg(startup_diagnostic_id_, log),
            20000);
        // Set here only when the main view failed and the fallback put up the sign-in screen; its
        // label then stays after the status bar message has expired.
        if (sign_in_view_) {
            QLabel* label = sign_in_view_->status_label();
            set_style_property(label, "tone", QStringLiteral("notice"));
            label->setText(
                QStringLiteral("Startup recovered. Diagnostic ID: %1").arg(startup_diagnostic_id_));
        }
    } catch (...) {
        qCWarning(lcGui, "Could not show the start-up recovery hint");
    }
}

bool DaroveZoverid::accept_async_callback() {
    return true;
}

// Both view builders call this first, so an answer that belongs to the old view is already out of
// date while that view is being taken down. The number only grows.
int DaroveZoverid::next_ui_generation(const QString& reason) {
    ++ui_generation_;
    diagnostics::append_manager_diag(QStringLiteral("startup_id=%1 stage=ui_generation gen=%2 reason=%3")
                                         .arg(startup_diagnostic_id_)
                                         .arg(ui_generation_)
                                         .arg(reason));
    return ui_generation_;
}

void DaroveZoverid::stop_background_timers() {
    for (QPointer<QTimer>* timer : {&poll_timer_, &notif_timer_}) {
        // Stopped at once but deleted later, so that a timer whose own slot led here is not
        // destroyed under it. The reference is cleared right away instead of waiting for that
        // deletion.
        if (*timer) {
            (*timer)->stop();
            (*timer)->deleteLater();
        }
        *timer = nullptr;
    }
}

void DaroveZoverid::clear_root_layout() {
    // takeAt hands the layout item over to the caller, so it is deleted here; the widget it held
    // is a separate object and is dealt with on its own.
    while (QLayoutItem* item = root_layout_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // The widget lives on until control returns to the event loop, and without hiding it
            // would stay visible beside the new view until then.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

// Needed although clear_root_layout has removed the widgets: their deletion is deferred, so the
// references would still lead to the old pages, and callbacks would write to them.
void DaroveZoverid::reset_main_view_refs() {
    sign_in_view_ = nullptr;
    sidebar_ = nullptr;
    pages_ = nullptr;
    main_area_ = nullptr;
    sidebar_col_layout_ = nullptr;
    update_banner_ = nullptr;
    engine_tab_ = nullptr;
    setup_tab_ = nullptr;
    workflows_tab_ = nullptr;
    update_tab_ = nullptr;
    cloud_tab_ = nullptr;
    account_tab_ = nullptr;
    spotlight_tab_ = nullptr;
}

// Can be called again at any time to rebuild the view. It has no failure return: a problem comes
// out as an exception, by which time the old view is already gone, so the caller must put up
// another one.
bool DaroveZoverid::show_main_tabs(const config::ConfigDocument& document) {
    next_ui_generation(QStringLiteral("main_tabs"));
    stop_background_timers();
    clear_root_layout();
    reset_main_view_refs();
    if (services_.before_main_view) services_.before_main_view();
    // The pages read the configuration they need themselves when they are built.
    (void)document;

    // Brings state_ in line with the stored account before the pages are created, since their
    // hosts are built from this window.
    sync_account_state(account::load_account_record());

    auto* banner = new UpdateBanner;
    banner->hide();
    update_banner_ = banner;

    auto* main_area = new QWidget;
    main_area->setObjectName(QStringLiteral("main_area"));
    main_area_ = main_area;
    auto* main_layout = new QHBoxLayout(main_area);
    main_layout->setContentsMargins(0, 0, 0, 0);
    main_layout->setSpacing(0);

    // Takes the same flag as the page stack below; if the two differed, every button would open
    // its neighbour's page.
    auto* sidebar = new IconSidebar(nullptr, spotlight_enabled_);
    sidebar_ = sidebar;
    auto* column = new HoverColumn(sidebar, main_area);
    auto* column_layout = new QVBoxLayout(column);
    column_layout->setContentsMargins(2, 10, 0, 10);
    column_layout->setSpacing(2);
    column_layout->addWidget(sidebar, 1);
    sidebar_col_layout_ = column_layout;

    auto* pages = new QStackedWidget;
    pages_ = pages;
    engine_tab_ = new EngineTab(engine_tab_host(this));
    setup_tab_ = new SetupTab(setup_tab_host(this));
    workflows_tab_ = new WorkflowsTab(workflows_tab_host(this));
    update_tab_ = new UpdateTab(update_tab_services(this));
    cloud_tab_ = new CloudTab(cloud_tab_host(this));
    account_tab_ = new AccountTab(account_tab_host(this));
    if (spotlight_enabled_) {
        spotlight_tab_ =
            new SpotlightTab(spotlight_api(), spotlight_switches::SPOTLIGHT_STATIC_WELCOME_MODE(), nullptr,
                             spotlight_sidebar_alignment(this));
        // Added ahead of the others because the sidebar puts its Spotlight button first.
        pages->addWidget(spotlight_tab_);
    }
    // page_changed carries a button's position straight to switch_page, so this order has to
    // follow the sidebar's. With Spotlight at 0, Engine is 1, Applications 2, Workflows 3, Updates
    // 4, Balance 5 and Account 6.
    for (QWidget* page : std::initializer_list<QWidget*>{engine_tab_, setup_tab_, workflows_tab_, update_tab_,
                                                         cloud_tab_, account_tab_}) {
        pages->addWidget(page);
    }
    tab_index_updates_ = spotlight_enabled_ ? 4 : 3;
    // The previous animation belonged to a page of the old view.
    fade_anim_ = nullptr;

    // Qt calls slots in the order they were connected: the page is already current when
    // on_tab_changed loads its content.
    connect(sidebar, &IconSidebar::page_changed, this, &DaroveZoverid::switch_page);
    connect(sidebar, &IconSidebar::page_changed, this, &DaroveZoverid::on_tab_changed);

    auto* right = new QWidget(main_area);
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(0, 0, 0, 0);
    right_layout->setSpacing(0);
    titlebar_ = new TitleBar(this);
    right_layout->addWidget(titlebar_);
    right_layout->addWidget(banner);
    right_layout->addWidget(pages, 1);
    main_layout->addWidget(column);
    main_layout->addWidget(right, 1);
    root_layout_->addWidget(main_area, 1);

    if (spotlight_enabled_ && spotlight_tab_) queue_sidebar_spotlight_alignment();
    auto_update_workflows();
    setFocus();
    rebuild_status_bar();
    start_main_view_timers();
    return true;
}

void DaroveZoverid::rebuild_status_bar() {
    QStatusBar* bar = statusBar();
    bar->setSizeGripEnabled(false);
    bar->clearMessage();
    // Runs first because the status bar outlives the views; without it, each rebuild would add
    // another set of links.
    clear_status_bar_labels();
    bar->addPermanentWidget(make_link(QStringLiteral("Support"), QString::fromLatin1(kSupportUrl), bar));
    bar->addPermanentWidget(make_link(translations::tr("main.link.docs"),
                                      QString::fromLatin1(kWebsiteUrl) + QStringLiteral("/docs"), bar));
    bar->addWidget(make_name_version_label(bar));
}

void DaroveZoverid::clear_status_bar_labels() {
    QStatusBar* bar = statusBar();
    // Restricted to direct children, so labels nested inside other widgets of the bar are left
    // alone.
    for (QLabel* label : bar->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        // removeWidget takes the label out of the bar without deleting it, hence the deleteLater
        // that follows.
        bar->removeWidget(label);
        label->deleteLater();
    }
}

void DaroveZoverid::start_main_view_timers() {
    // The engine status poll and the notification poll belong to this view and die with it.
    const main_view_checks::Timers timers = main_view_checks::start_main_view_checks(main_view_checks_host());
    poll_timer_ = timers.poll_timer;
    notif_timer_ = timers.notif_timer;
}

// Describes this window to the checks. The callbacks test their widget each time they run, because
// a check can finish after the page it reports to has been replaced or removed.
main_view_checks::Host DaroveZoverid::main_view_checks_host() {
    main_view_checks::Host host;
    engine_checks::Host& engine = host.engine;
    engine.owner = this;
    engine.state = &state_;
    engine.launcher = launcher_;
    engine.engine_tab = [this] { return engine_tab_.data(); };
    engine.ui_generation = [this] { return ui_generation_; };
    engine.engine_running = [this](bool running) {
        if (tray_) tray_->update_comfy_status(running);
        if (sidebar_) sidebar_->set_engine_running(running);
    };
    host.register_tray = [this] {
        if (tray_) tray_->register_for_notifications();
    };
    host.notifications.owner = this;
    // Both groups of checks compare against the same counter, so one view switch outdates the
    // answers of both.
    host.notifications.ui_generation = engine.ui_generation;
    host.notifications.notifications = notification_checks::NotificationService::defaults();
    host.owner = this;
    host.append_install_log = [this](const QString& line) {
        if (setup_tab_) setup_tab_->append_install_log(line);
    };
    host.append_update_output = [this](const QString& line) {
        if (update_tab_) update_tab_->append_update_output(line);
    };
    host.show_status_message = [this](const QString& text, int ms) { statusBar()->showMessage(text, ms); };
    // Points at a member of the window and not of the view, so rebuilding the main view does not
    // repeat the ffmpeg check.
    host.ffmpeg_started = &ffmpeg_runtime_ensure_started_;
    // Applied last, so that it can override what was filled in above.
    if (services_.adjust_main_view_checks) services_.adjust_main_view_checks(host);
    return host;
}

void DaroveZoverid::switch_page(int index) {
    // Picking the page that is already shown returns here, so it does not fade in again.
    if (!pages_ || index < 0 || index >= pages_->count() || index == pages_->currentIndex()) return;
    QWidget* page = pages_->widget(index);
    pages_->setCurrentIndex(index);
    auto* effect = new QGraphicsOpacityEffect(page);
    effect->setOpacity(0.0);
    // Setting an effect deletes the page's previous one, and with it the animation that is its
    // child; a fade still under way is thus dropped.
    page->setGraphicsEffect(effect);
    auto* anim = new QPropertyAnimation(effect, "opacity", effect);
    anim->setDuration(500);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    QPointer<QWidget> page_ref(page);
    QPointer<QGraphicsOpacityEffect> effect_ref(effect);
    // Queued: removing the effect deletes the animation, which must not happen inside its own signal.
    connect(
        anim, &QPropertyAnimation::finished, this,
        [page_ref, effect_ref] {
            // The comparison matters when the page got a newer effect before this queued call ran:
            // that one must keep running its own fade.
            if (page_ref && effect_ref && page_ref->graphicsEffect() == effect_ref)
                page_ref->setGraphicsEffect(nullptr);
        },
        Qt::QueuedConnection);
    fade_anim_ = anim;
    anim->start();
}

// Runs on each sidebar click, even on the current page, so clicking Workflows again reloads its
// list.
void DaroveZoverid::on_tab_changed(int index) {
    if (!pages_ || index < 0 || index >= pages_->count()) return;
    QWidget* page = pages_->widget(index);
    if (workflows_tab_ && page == workflows_tab_) workflows_tab_->load_workflows();
    if (spotlight_tab_ && page == spotlight_tab_) queue_sidebar_spotlight_alignment();
}

QMargins DaroveZoverid::sidebar_column_margins() const {
    return sidebar_col_layout_ ? sidebar_col_layout_->contentsMargins() : QMargins();
}

void DaroveZoverid::queue_sidebar_spotlight_alignment() {
    if (!spotlight_enabled_) return;
    // The position to align with can change while the feed loads and lays itself out, so it is
    // measured several times over 2.4 seconds. A pass that finds the icons in place changes
    // nothing.
    for (int delay : {0, 60, 180, 420, 900, 1500, 2400}) {
        QTimer::singleShot(delay, this, [this] { align_sidebar_icons_with_spotlight_top(); });
    }
}

// Moves the first sidebar button level with the Spotlight page's target by changing the column's
// top margin, then measures again. It gives up at once when a widget it needs is gone, and tries
// again later when they exist but are not laid out yet.
void DaroveZoverid::align_sidebar_icons_with_spotlight_top(int remaining_retries) {
    // Each retry passes on a count one lower, so the chain ends even if the layout never settles.
    auto retry = [this, remaining_retries](int delay) {
        if (remaining_retries > 0) {
            QTimer::singleShot(delay, this, [this, remaining_retries] {
                align_sidebar_icons_with_spotlight_top(remaining_retries - 1);
            });
        }
    };
    if (!spotlight_enabled_ || !sidebar_ || !spotlight_tab_ || !main_area_ || !sidebar_col_layout_) return;
    if (sidebar_->buttons().isEmpty() || !sidebar_->buttons().first()) return;
    SidebarButton* first = sidebar_->buttons().first();
    QWidget* target = spotlight_tab_->alignment_target();
    if (!target) {
        retry(220);
        return;
    }
    // Hidden or barely sized widgets have no meaningful position yet.
    if (!isVisible() || !main_area_->isVisible() || !target->isVisible() || !first->isVisible() ||
        target->width() <= 1 || target->height() <= 1 || first->height() <= 1) {
        retry(160);
        return;
    }
    const int scroll = spotlight_tab_->feed_scroll_value();
    // Adding the scroll offset gives the place the target has when the feed is at its top, so
    // scrolling does not drag the icons along.
    const int target_top = target->mapTo(main_area_, QPoint(0, 0)).y() + scroll;
    const int current_top = first->mapTo(main_area_, QPoint(0, 0)).y();
    if (target_top <= 0 || current_top <= 0) {
        retry(160);
        return;
    }
    const int diff = target_top - current_top;
    // A difference of one pixel counts as aligned, which keeps rounding from setting off endless
    // small corrections.
    if (std::abs(diff) <= 1) return;
    QMargins m = sidebar_col_layout_->contentsMargins();
    // With a margin of 10 the first button sits at 20; a target at 130 gives a difference of 110
    // and a new margin of 120. The limits keep the buttons from being pushed far down the column.
    const int new_top = std::clamp(m.top() + diff, 0, 260);
    // Also ends the chain when the limit is reached: at 260, a target further down changes nothing
    // more.
    if (new_top == m.top()) return;
    m.setTop(new_top);
    sidebar_col_layout_->setContentsMargins(m);
    sidebar_col_layout_->invalidate();
    sidebar_->updateGeometry();
    sidebar_->update();
    // The new margin takes effect in a later layout pass, so the result is checked after returning
    // to the event loop.
    retry(0);
}

void DaroveZoverid::sync_account_state(const std::optional<support::Json>& account_record) {
    // An empty argument does not mean signed out: the stored record is read again, and only if
    // that is empty too does the sync get no account.
    const std::optional<support::Json> record =
        account_record ? account_record : account::load_account_record();
    service::sync_account_state(state_, config::load_config(), record);
    service::state_writer().save(state_);
}

// Takes down whichever view is shown, with the same opening steps as show_main_tabs, and leaves
// the main view's references null.
void DaroveZoverid::show_sign_in_screen() {
    next_ui_generation(QStringLiteral("sign_in_screen"));
    stop_background_timers();
    clear_root_layout();
    reset_main_view_refs();
    titlebar_ = new TitleBar(this);
    root_layout_->addWidget(titlebar_);
    auto* view = new SignInScreen;
    sign_in_view_ = view;
    connect(view, &SignInScreen::activated, this, &DaroveZoverid::on_activated);
    root_layout_->addWidget(view, 1);
    // The status bar may still hold the main view's links; here it shows just the name and
    // version.
    clear_status_bar_labels();
    statusBar()->addWidget(make_name_version_label(statusBar()));
}

void DaroveZoverid::on_activated() {
    // Runs from a signal of the view it replaces: build the new view once that signal has returned.
    QTimer::singleShot(0, this, [this] {
        QString error;
        try {
            config::ConfigDocument doc = config::load_config();
            if (!doc.is_object()) doc = config::ConfigDocument::object();
            // Read again from the configuration because the constructor's value may be out of date
            // by now; it has to be set before show_main_tabs uses it.
            spotlight_enabled_ = spotlight_gates::spotlight_feature_enabled(doc);
            // A normal return ends the callback; everything below handles a failed build.
            if (show_main_tabs(doc)) return;
            error = QStringLiteral("the main view could not be built");
        } catch (...) {
            error = exception_hooks::current_exception_message();
        }
        qCCritical(lcGui, "Building the main view failed: %s", qUtf8Printable(error));
        diagnostics::append_manager_diag(QStringLiteral("[unhandled] building the main view: ") + error);
        // The old view is gone by now, and the frameless window has no title bar of its own:
        // bring the sign-in view back, as start-up does, with the error under its form.
        try {
            show_sign_in_screen();
            QLabel* label = sign_in_view_->status_label();
            // The error text can hold characters that look like markup; as plain text they are
            // shown as they are.
            label->setTextFormat(Qt::PlainText);
            set_style_property(label, "tone", QStringLiteral("notice"));
            label->setText(QStringLiteral("Could not open the main view: ") + error);
        } catch (...) {
            qCCritical(lcGui, "The sign-in view could not be shown again: %s",
                       qUtf8Printable(exception_hooks::current_exception_message()));
        }
    });
}

void DaroveZoverid::show_setup_wizard() {
    // A wizard that is already open is brought forward, so its progress is kept and the blur is
    // not applied twice.
    if (wizard_ && wizard_->isVisible()) {
        wizard_->raise();
        wizard_->activateWindow();
        return;
    }
    if (pages_) {
        // Dims the pages behind the wizard; dismiss_setup_wizard takes it off again.
        auto* blur = new QGraphicsBlurEffect(pages_);
        blur->setBlurRadius(15);
        pages_->setGraphicsEffect(blur);
    }
    QWidget* parent = main_area_ ? main_area_.data() : root_;
    wizard_ = new SetupWizard(setup_wizard_host(), parent);
    connect(wizard_, &SetupWizard::finished, this, &DaroveZoverid::dismiss_setup_wizard);
    // The wizard is a child laid over its parent and is in no layout, so its size is set by hand
    // here and again in resizeEvent.
    wizard_->setGeometry(parent->rect());
    wizard_->show();
    wizard_->raise();
}

SetupWizardHost DaroveZoverid::setup_wizard_host() {
    SetupWizardHost host = SetupWizardHost::defaults();
    host.state = &state_;
    host.refresh_release_states = services_.refresh_plugin_release_states;
    // The callback can be held longer than the window lives, so it goes through a guarded pointer
    // and answers false once the window is gone.
    const QPointer<DaroveZoverid> guarded(this);
    host.engine_running_from = [guarded](const std::filesystem::path& folder) {
        if (!guarded || !guarded->launcher() || !guarded->launcher()->is_running()) return false;
        std::error_code ec;
        const std::filesystem::path running = guarded->launcher()->comfyui_path();
        // equivalent() recognises one folder under two spellings, such as through a symbolic link.
        // It reports false through ec when a path cannot be examined, and the plain comparison
        // then decides.
        return std::filesystem::equivalent(running, folder, ec) || running == folder;
    };
    if (services_.adjust_setup_wizard) services_.adjust_setup_wizard(host);
    return host;
}

void DaroveZoverid::dismiss_setup_wizard() {
    if (pages_) pages_->setGraphicsEffect(nullptr);
    if (wizard_) {
        // Runs from the wizard's own finished signal, so the wizard is hidden now and deleted once
        // that signal has returned.
        wizard_->hide();
        wizard_->deleteLater();
    }
    wizard_ = nullptr;
    // Loaded afresh so that paths changed while the wizard was open reach the Applications page
    // and the launcher, which would otherwise keep the folder they started with.
    const config::ConfigDocument doc = config::load_config();
    if (setup_tab_) {
        QMap<QString, QString> paths;
        for (const auto& [field, path] :
             shell_state::setup_path_fields(doc, comfyui_paths::get_configured_comfyui_dir())) {
            paths.insert(q(field), q(path));
        }
        setup_tab_->set_path_fields(paths);
    }
    if (launcher_) launcher_->set_comfyui_path(comfyui_paths::get_configured_comfyui_dir());
}

void DaroveZoverid::resizeEvent(QResizeEvent* event) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    // The mask is a fixed shape, so it has to be rebuilt for each new size; an old one would cut
    // off the area gained by enlarging the window.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
    QMainWindow::resizeEvent(event);
    if (wizard_ && wizard_->isVisible() && wizard_->parentWidget())
        wizard_->setGeometry(wizard_->parentWidget()->rect());
    // Resizing can move the alignment target, so the sidebar is adjusted at once while Spotlight
    // is the visible page.
    if (spotlight_tab_ && pages_ && pages_->currentWidget() == spotlight_tab_)
        align_sidebar_icons_with_spotlight_top();
}

void DaroveZoverid::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // The window can be maximized by means other than the title bar's button, so the button
    // follows the state change itself.
    if (event->type() == QEvent::WindowStateChange && titlebar_) titlebar_->update_maximize_button();
}

// Order matters here: the engine and the services are stopped first, then running tasks get time
// to finish, and the state is written last. Each step has its own guard, so a failure is logged
// and the remaining steps still run.
void DaroveZoverid::shutdown() {
    auto guarded = [](const char* what, const std::function<void()>& step) {
        try {
            step();
        } catch (...) {
            qCCritical(lcGui, "Shut-down step failed: %s (%s)", what,
                       qUtf8Printable(exception_hooks::current_exception_message()));
        }
    };
    guarded("force_kill", [this] {
        if (launcher_) launcher_->force_kill();
    });
    guarded("stop_manager_api_server", [this] {
        if (services_.stop_manager_api_server) services_.stop_manager_api_server();
    });
    guarded("stop_ps_sidecar", [this] {
        if (services_.stop_ps_sidecar) services_.stop_ps_sidecar();
    });
    guarded("stop_ae_sidecar", [this] {
        if (services_.stop_ae_sidecar) services_.stop_ae_sidecar();
    });
    // Before the last state.json: a task that ends now may still have something to record.
    guarded("drain_tasks", [] { (void)tasks::drain_tasks(tasks::kShutdownDrain); });
    guarded("service_state_save", [this] {
        // These fields would otherwise keep their values from the session and describe an engine
        // that force_kill has just ended.
        state_.running = false;
        state_.comfyui_ready = false;
        state_.comfyui_pid = 0;
        // The last word on state.json: the plugins must not read a running Manager after it ends.
        service::state_writer().save(state_);
        // Waits for the queued save, since the process ends soon after; running out of time is
        // logged and does not hold up closing.
        if (!service::state_writer().flush())
            qCWarning(lcGui, "state.json was not written in time at shut-down");
    });
}

void DaroveZoverid::closeEvent(QCloseEvent* event) {
    // Runs to its end before the event is accepted, so the window closes after the final state
    // save has been attempted.
    shutdown();
    event->accept();
    // Ends the event loop explicitly, so the process does not depend on this having been the last
    // open window.
    QApplication::quit();
}

}  // namespace orvenmark::gui
