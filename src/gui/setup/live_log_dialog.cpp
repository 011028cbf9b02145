/*
 * Shows the output of a longer task in a window that does not block the rest of the application. A
 * run begins with show_run, feeds its lines through append and ends with finish, which gives the
 * outcome and frees the Close button. The same dialog can serve several runs, since closing only
 * hides it.
 */
#include "gui/setup/live_log_dialog.h"

#include "gui/widgets/style_hooks.h"
#include "gui/widgets/wrapping_label.h"

#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

namespace orvenmark::gui {

LiveLogDialog::LiveLogDialog(const QString& title, QWidget* parent) : QDialog(parent) {
    setModal(false);
    setWindowTitle(title);
    resize(860, 520);
    setObjectName(QStringLiteral("live_log_dialog"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(8);

    status_ = new WrappingLabel(QString(), this);
    layout->addWidget(status_);
    set_status(QStringLiteral("Idle"));

    log_ = new QPlainTextEdit(this);
    log_->setReadOnly(true);
    // Long lines stay on one row and scroll sideways, so each output line keeps its shape.
    log_->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(11);
    log_->setFont(mono);
    log_->setObjectName(QStringLiteral("live_log"));
    layout->addWidget(log_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    copy_btn_ = new QPushButton(QStringLiteral("Copy Log"), this);
    close_btn_ = new QPushButton(QStringLiteral("Close"), this);
    buttons->addWidget(copy_btn_);
    buttons->addWidget(close_btn_);
    layout->addLayout(buttons);
    connect(copy_btn_, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(log_->toPlainText()); });
    // Hiding keeps the log text, so it is still there when the dialog is shown again.
    connect(close_btn_, &QPushButton::clicked, this, &QDialog::hide);
}

// With clear false the new lines follow those of the previous run, which suits a task of several
// steps.
void LiveLogDialog::show_run(const QString& title, bool clear) {
    setWindowTitle(title);
    if (clear) log_->clear();
    // Close stays disabled until finish() is called, so every run has to end there, failed ones
    // too.
    close_btn_->setEnabled(false);
    set_status(QStringLiteral("Running..."), QString::fromLatin1(LOG_COLOR_RUNNING));
    show();
    raise();
    activateWindow();
}

// The color is stored as the label's tone property; an empty one means the idle tone.
void LiveLogDialog::set_status(const QString& text, const QString& color) {
    status_->setText(text);
    set_style_property(status_, "tone", color.isEmpty() ? QString::fromLatin1(LOG_COLOR_IDLE) : color);
}

void LiveLogDialog::finish(bool ok, const QString& message) {
    set_status(message, QString::fromLatin1(ok ? LOG_COLOR_SUCCESS : LOG_COLOR_FAILURE));
    close_btn_->setEnabled(true);
}

void LiveLogDialog::append(const QString& line) {
    log_->appendPlainText(line);
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

QString LiveLogDialog::status_text() const {
    return status_->text();
}
QString LiveLogDialog::log_text() const {
    return log_->toPlainText();
}

}  // namespace orvenmark::gui
