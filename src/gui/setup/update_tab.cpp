/*
 * Shows the page that checks for a newer Manager and displays a log of update output. A click on
 * the button starts the check on a worker through tasks::run_in_thread, and either the result
 * callback or the error callback then writes the outcome to the status label. The log view is
 * filled through append_update_output and takes no part in the check.
 */
#include "gui/setup/update_tab.h"

#include "manager/app/config.h"
#include "manager/app/tasks.h"
#include "manager/updates/self_update.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvenmark::gui {

UpdateTab::UpdateTab(DaroveZoverid*)
    : PlaceholderPage(QStringLiteral("Updates"), QStringLiteral("The Updates page is not available in this build yet.")) {
    check_btn_ = new QPushButton(QStringLiteral("Check for updates"), this);
    status_ = new QLabel(this);
    // The label shows text taken from the check's result or error; as plain text, anything that
    // looks like HTML appears literally.
    status_->setTextFormat(Qt::PlainText);
    auto* box = static_cast<QVBoxLayout*>(layout());
    // Inserting at count() - 1 keeps the layout's last item last. The count is read again for the
    // label, so it lands below the button: with 3 items the button gets index 2 and the label
    // index 3.
    box->insertWidget(box->count() - 1, check_btn_, 0, Qt::AlignLeft);
    box->insertWidget(box->count() - 1, status_);
    update_output_ = add_log_view();
    connect(check_btn_, &QPushButton::clicked, this, &UpdateTab::check_manager_update);
}

void UpdateTab::append_update_output(const QString& line) { update_output_->appendPlainText(line); }
QString UpdateTab::update_output_text() const { return update_output_->toPlainText(); }
QString UpdateTab::check_status_text() const { return status_->text(); }

void UpdateTab::check_manager_update() {
    // Stays disabled while a check runs, so clicks cannot start a second one; both callbacks must
    // enable it again.
    check_btn_->setEnabled(false);
    status_->setText(QStringLiteral("Checking..."));
    tasks::run_in_thread(
        [] { return updater::check_for_update(std::string(config::APP_VERSION)); },
        [this](const updater::UpdateCheckResult& check) {
            check_btn_->setEnabled(true);
            if (!check.error.empty()) {
                status_->setText(QStringLiteral("Check failed: ") + QString::fromStdString(check.error));
            } else if (check.available) {
                status_->setText(QStringLiteral("Update available: v") + QString::fromStdString(check.latest));
            } else {
                status_->setText(QStringLiteral("Up to date (v") + QString::fromStdString(check.latest) + QStringLiteral(")"));
            }
        },
        [this](const QString& error) {
            check_btn_->setEnabled(true);
            status_->setText(QStringLiteral("Check failed: ") + error);
        },
        this);
}

}  // namespace orvenmark::gui
