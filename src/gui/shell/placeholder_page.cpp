/*
 * Shows a bold title over a word-wrapped notice, both as plain text, so markup in them appears
 * literally. A stretch at the end of the layout keeps them at the top.
 */
#include "gui/shell/placeholder_page.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace orvenmark::gui {

PlaceholderPage::PlaceholderPage(const QString& title, const QString& detail, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 28, 32, 28);
    layout->setSpacing(10);
    title_ = new QLabel(title, this);
    title_->setTextFormat(Qt::PlainText);
    QFont f = title_->font();
    f.setPointSize(16);
    f.setBold(true);
    title_->setFont(f);
    message_ = new QLabel(detail, this);
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setProperty("status", QStringLiteral("info"));
    layout->addWidget(title_);
    layout->addWidget(message_);
    layout->addStretch(1);
}

QString PlaceholderPage::title() const {
    return title_->text();
}
QString PlaceholderPage::message() const {
    return message_->text();
}

QPlainTextEdit* PlaceholderPage::add_log_view() {
    auto* log = new QPlainTextEdit(this);
    log->setReadOnly(true);
    log->setMinimumHeight(120);
    // The cast and the index rely on the constructor's layout, whose last item is the stretch.
    // With title, notice and stretch the count is 3, so the log goes in at 2; a second log would
    // land below the first.
    auto* box = static_cast<QVBoxLayout*>(layout());
    box->insertWidget(box->count() - 1, log, 1);
    return log;
}

}  // namespace orvenmark::gui
