// The main window's side of updates: the start-up check for a newer Manager (banner or forced-update
// overlay), its download with a progress dialog and the countdown that ends this process, and the
// silent workflow pack update of each main view build.
#include "gui/shell/main_window.h"

#include "gui/shell/icon_sidebar.h"
#include "gui/shell/update_banner.h"
#include "gui/updates/update_tab.h"
#include "gui/widgets/restart_countdown.h"
#include "gui/workflows/workflows_tab.h"
#include "manager/app/diagnostics.h"
#include "manager/app/translations.h"
#include "support/log.h"

#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include <cstdio>

namespace orvenmark::gui {

namespace {

constexpr double kMegabyte = 1048576.0;

// Gives one decimal without a unit: 1572864 bytes becomes "1.5", and 0 becomes "0.0".
QString megabytes(std::int64_t bytes) {
    return QString::number(static_cast<double>(bytes) / kMegabyte, 'f', 1);
}

QString countdown_text(int seconds) {
    return QStringLiteral("Manager update installed successfully. Restarting in %1 seconds...").arg(seconds);
}

}  // namespace

// This and the two getters below read QPointers, so they return null once the widget is destroyed;
// callers must test the result.
UpdateBanner* DaroveZoverid::update_banner() const {
    return update_banner_;
}
ForceUpdateOverlay* DaroveZoverid::force_update_overlay() const {
    return force_update_overlay_;
}
QProgressDialog* DaroveZoverid::update_progress_dialog() const {
    return update_progress_;
}

void DaroveZoverid::check_for_app_update() {
    if (!services_.check_for_app_update) return;
    // The callable is copied so that the worker lambda does not touch the window; only the result
    // callback uses its members.
    auto check = services_.check_for_app_update;
    tasks::run_in_thread(
        [check] { return check(); },
        tasks::ResultCallback<updater::UpdateCheckResult>([this](const updater::UpdateCheckResult& result) {
            // No answer (service unreachable, nothing verifiable) shows nothing here.
            if (!result.error.empty()) {
                qCInfo(lcUpdater, "Manager update check: %s", result.error.c_str());
                return;
            }
            // An offer without a URL counts as no update, and leaves the pending URL and hash as
            // they were.
            if (!result.available || result.url.empty()) return;
            pending_update_url_ = result.url;
            pending_update_sha256_ = result.sha256;
            const QString latest = QString::fromStdString(result.latest);
            // A forced update skips the banner. The overlay gets its own URL and hash, since its
            // button starts the download directly.
            if (result.force_required) {
                show_force_update_overlay(latest, result.url, result.sha256,
                                          QString::fromStdString(result.reason));
                return;
            }
            // The answer can arrive while no main view exists. The offer is then only logged,
            // though the pending URL and hash stay set.
            if (!update_banner_) {
                diagnostics::append_manager_diag(
                    QStringLiteral("startup_id=%1 stage=check_for_app_update info=banner_not_ready")
                        .arg(startup_diagnostic_id_));
                return;
            }
            QPushButton* button = update_banner_->button();
            // Drops earlier connections from this button to the window. Without it, a second check
            // would add a second handler and one click would open the tab twice.
            button->disconnect(this);
            set_update_ui_state(
                QStringLiteral("Update available (v%1) — A new version of Orvenmark is ready.").arg(latest),
                QStringLiteral("Open Updates"), true, true);
            connect(button, &QPushButton::clicked, this, &DaroveZoverid::open_update_tab);
        }),
        {}, this);
}

// The sidebar mark and the page stack are moved separately, and both are needed to keep the marked
// icon and the visible page in step. Each widget is tested because the main view may be gone.
void DaroveZoverid::open_update_tab() {
    // set_current emits no page_changed: neither the fade nor the page hook runs.
    if (sidebar_) sidebar_->set_current(sidebar_->updates_index());
    if (pages_ && update_tab_) pages_->setCurrentWidget(update_tab_);
    if (update_tab_) update_tab_->check_manager_update();
}

void DaroveZoverid::hide_update_banner() {
    if (update_banner_) update_banner_->hide();
}

// An empty optional leaves that part of the banner as it is, and show=false does not hide it.
// Progress reports rely on this: they pass no enabled value, so the button stays disabled as
// apply_app_update left it.
void DaroveZoverid::set_update_ui_state(const std::optional<QString>& label,
                                        const std::optional<QString>& button_text,
                                        const std::optional<bool>& enabled, bool show) {
    if (!update_banner_) return;
    if (label) update_banner_->label()->setText(*label);
    if (button_text) update_banner_->button()->setText(*button_text);
    if (enabled) update_banner_->button()->setEnabled(*enabled);
    if (show) update_banner_->show();
}

void DaroveZoverid::show_force_update_overlay(const QString& latest, const std::string& url,
                                              const std::string& sha256, const QString& reason) {
    // The old overlay is deleted later by the event loop, while the member already points to the
    // new one.
    if (force_update_overlay_) force_update_overlay_->deleteLater();
    auto* overlay = new ForceUpdateOverlay(latest, QString::fromLatin1(updater::VERSION), reason, this);
    force_update_overlay_ = overlay;
    overlay->show();
    overlay->raise();
    // URL and hash are captured by value, so a retry after a failure uses the same pair. The
    // button is disabled first, which keeps a second click from starting a parallel download.
    connect(overlay->button(), &QPushButton::clicked, this, [this, overlay, url, sha256] {
        overlay->button()->setEnabled(false);
        overlay->button()->setText(translations::tr("main.btn.downloading"));
        apply_app_update(url, sha256);
    });
}

// Shows the dialog, then runs the download on a worker. Progress returns through the bridge to
// update_download_progress, success starts the countdown that quits the process, and failure gives
// the buttons back for another attempt.
void DaroveZoverid::apply_app_update(const std::string& url, const std::string& sha256) {
    set_update_ui_state(QStringLiteral("Downloading manager update..."),
                        translations::tr("main.btn.downloading"), false, true);
    if (update_progress_) update_progress_->deleteLater();
    // The range 0 to 0 shows a busy bar, used until a report with a known total arrives.
    auto* dialog = new QProgressDialog(translations::tr("main.progress.downloading"),
                                       QStringLiteral("Cancel"), 0, 0, this);
    dialog->setWindowTitle(translations::tr("main.progress.title"));
    dialog->setWindowModality(Qt::WindowModal);
    // Shows the dialog at once instead of after Qt's default delay.
    dialog->setMinimumDuration(0);
    // With auto close or auto reset, reaching 100 would hide or reset the dialog, although the
    // apply may still be running and the countdown writes to this same dialog.
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setMinimumWidth(420);
    dialog->setLabelText(QStringLiteral("Preparing download..."));
    if (auto* label = dialog->findChild<QLabel*>()) label->setTextFormat(Qt::PlainText);
    // Cancel only closes the dialog: the download goes on and so does the countdown after it.
    disconnect(dialog, &QProgressDialog::canceled, dialog, &QProgressDialog::cancel);
    connect(dialog, &QProgressDialog::canceled, dialog, &QWidget::hide);
    update_progress_ = dialog;
    dialog->show();

    // The worker gets copies and guarded pointers, because window and dialog can both be destroyed
    // during the download. They are tested inside the invoked lambda, just before use.
    const auto handle = update_bridge_->handle();
    QPointer<DaroveZoverid> self(this);
    QPointer<QProgressDialog> dialog_ref(dialog);
    auto apply = services_.apply_app_update;
    tasks::run_in_thread(
        [apply, url, sha256, handle, self, dialog_ref] {
            // A normal return means success and leads to the countdown and quit, so a missing step
            // has to throw.
            if (!apply) throw std::runtime_error("No update step is configured.");
            // Both start values lie outside what a report can produce: percent is -1 for an
            // unknown total, so -2 lets the first report through in either case.
            int last_percent = -2;
            std::int64_t last_tenths = -1;
            // This callback holds the two counters by reference, so it may only be called while
            // apply is running.
            apply(url, sha256, [&](std::int64_t received, std::int64_t total) {
                // Multiplying first keeps the integer division useful: 52428800 of 209715200 bytes
                // gives 25, while dividing first would give 0.
                const int percent = total > 0 ? static_cast<int>(received * 100 / total) : -1;
                // Tenths of a megabyte, so 1572864 bytes gives 15. They matter only without a
                // total; with one, a new percent is required, and a 200 MB package updates its
                // text about every 2 MB.
                const std::int64_t tenths = received * 10 / static_cast<std::int64_t>(kMegabyte);
                // A large package reports thousands of chunks: only what the texts show crosses over.
                if (percent == last_percent && (percent >= 0 || tenths == last_tenths)) return;
                last_percent = percent;
                last_tenths = tenths;
                handle.invoke([self, dialog_ref, percent, received, total] {
                    if (self) self->update_download_progress(dialog_ref, percent, received, total);
                });
            });
        },
        tasks::ResultCallback<void>(
            [this, dialog_ref] { start_app_update_restart_countdown(dialog_ref, 5); }),
        [this, dialog_ref](const QString& error) {
            if (dialog_ref) dialog_ref->close();
            // Enables the banner button again, which apply_app_update had disabled.
            set_update_ui_state(QStringLiteral("Manager update failed. Please try again."),
                                translations::tr("main.btn.update_now"), true);
            // The overlay covers the banner: its own button offers the next attempt.
            if (force_update_overlay_) {
                force_update_overlay_->button()->setEnabled(true);
                force_update_overlay_->button()->setText(force_update_overlay_->button_text());
            }
            auto* box =
                new QMessageBox(QMessageBox::Warning, translations::tr("main.dialog.update_failed"),
                                QStringLiteral("Could not apply update:\n") + error, QMessageBox::Ok, this);
            // The error text comes from outside this function, so it is shown literally and not
            // read as rich text.
            box->setTextFormat(Qt::PlainText);
            // open() returns at once and does not block this callback, so the box must delete
            // itself when closed.
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setObjectName(QStringLiteral("update_failed_box"));
            box->open();
        },
        this);
}

// A null dialog is accepted: the banner still gets its text. The two branches follow the report,
// so the bar can switch between busy and percent in either direction.
void DaroveZoverid::update_download_progress(QProgressDialog* dialog, int percent, std::int64_t received,
                                             std::int64_t total) {
    const QString downloading = translations::tr("main.btn.downloading");
    QString text;
    QString button;
    if (percent >= 0 && total > 0) {
        // The range is changed only when the bar is still busy, so later reports just move the
        // value.
        if (dialog && dialog->maximum() == 0) dialog->setRange(0, 100);
        if (dialog) dialog->setValue(percent);
        // The first arg call fills %1 and %2 together and the second fills %3; the last percent
        // sign stays. With 50 of 200 MB received, the text ends in "50.0 / 200.0 MB (25%)".
        text = QStringLiteral("Downloading manager update... %1 / %2 MB (%3%)")
                   .arg(megabytes(received), megabytes(total))
                   .arg(percent);
        button = downloading + QStringLiteral(" %1%").arg(percent);
    } else {
        if (dialog && dialog->maximum() != 0) dialog->setRange(0, 0);
        text = QStringLiteral("Downloading manager update... %1 MB").arg(megabytes(received));
        button = downloading + QStringLiteral(" %1 MB").arg(megabytes(received));
    }
    if (dialog) dialog->setLabelText(text);
    set_update_ui_state(text, button, std::nullopt);
}

void DaroveZoverid::start_app_update_restart_countdown(QProgressDialog* dialog, int seconds) {
    // Made once, owned by the window and reused by later countdowns.
    if (!app_restart_) app_restart_ = new RestartCountdown(this);
    QPointer<QProgressDialog> dialog_ref(dialog);
    // Captures by value because the tick step keeps a copy that outlives this function. It writes
    // the same remaining time to the dialog, the banner and the overlay, skipping whichever is
    // gone.
    const auto show = [this, dialog_ref](int left, const std::optional<bool>& enabled, bool show_banner) {
        if (dialog_ref) dialog_ref->setLabelText(countdown_text(left));
        set_update_ui_state(countdown_text(left), QStringLiteral("Restarting in %1s").arg(left), enabled,
                            show_banner);
        if (force_update_overlay_)
            force_update_overlay_->button()->setText(QStringLiteral("Restarting in %1s").arg(left));
    };
    RestartCountdown::Steps steps;
    steps.seconds = seconds;
    steps.interval_ms = services_.update_countdown_interval_ms;
    // Ticks change only the texts, so a banner hidden during the countdown is not brought back.
    steps.tick = [show](int left) { show(left, std::nullopt, false); };
    steps.restart = [this, dialog_ref] {
        if (dialog_ref) dialog_ref->close();
        // Every system only quits: the apply started the new version (or the update process,
        // which must be able to overwrite this executable once we are gone).
        if (services_.quit_after_update) services_.quit_after_update();
    };
    app_restart_->start(std::move(steps));
    // The countdown can no longer be cancelled from the dialog, and a bar left busy by an unknown
    // total is shown full.
    if (dialog) {
        dialog->setCancelButton(nullptr);
        dialog->setRange(0, 100);
        dialog->setValue(100);
    }
    // Comes after start because it reads the remaining seconds from the countdown. This first
    // display also disables the banner button and shows the banner.
    show(app_restart_->seconds_left(), false, true);
}

void DaroveZoverid::auto_update_workflows() {
    if (!services_.auto_update_workflows) return;
    auto update = services_.auto_update_workflows;
    tasks::run_in_thread(
        [update] { return update(); },
        tasks::ResultCallback<std::optional<std::string>>([this](const std::optional<std::string>& version) {
            // No version means nothing was installed. The tab may also have been destroyed while
            // the worker ran, and then there is no list to reload.
            if (!version || !workflows_tab_) return;
            workflows_tab_->load_workflows();
            std::printf("[Orvenmark] Workflows auto-updated to v%s\n", version->c_str());
            // Stdout may be buffered when it is not a terminal; flushing makes the line appear at
            // once.
            std::fflush(stdout);
        }),
        // A failed silent update says nothing; the next main view build tries again.
        [](const QString& error) {
            qCInfo(lcUpdater, "Workflow pack auto update failed: %s", qUtf8Printable(error));
        },
        this);
}

}  // namespace orvenmark::gui
