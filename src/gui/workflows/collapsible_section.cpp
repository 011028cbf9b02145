/*
 * Stacks a flat header button above a content widget and folds the section by hiding that widget.
 * expanded_ is the state behind it: the content's visibility and the header's arrow are both
 * derived from it, and callers put their cards into content_layout().
 */
#include "gui/workflows/collapsible_section.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace orvenmark::gui {

CollapsibleSection::CollapsibleSection(const QString& title, QWidget* parent, bool expanded)
    : QWidget(parent), expanded_(expanded), title_(title) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    header_ = new QPushButton(this);
    header_->setObjectName(QStringLiteral("collapsible_header"));
    header_->setFlat(true);
    header_->setCursor(Qt::PointingHandCursor);
    header_->setObjectName(QStringLiteral("section_header"));
    header_->setText(arrow() + QStringLiteral("  ") + title_);
    connect(header_, &QPushButton::clicked, this, &CollapsibleSection::toggle);
    layout->addWidget(header_);

    content_ = new QWidget(this);
    content_layout_ = new QVBoxLayout(content_);
    content_layout_->setContentsMargins(0, 4, 0, 0);
    content_layout_->setSpacing(8);
    content_->setVisible(expanded_);
    layout->addWidget(content_);
}

QString CollapsibleSection::arrow() const {
    return expanded_ ? QStringLiteral("▾") : QStringLiteral("▸");
}

void CollapsibleSection::set_count(int count) {
    // Built anew from title_ instead of added to the button's text, so a second call replaces the
    // count; 0 is shown as "(0)".
    header_->setText(arrow() + QStringLiteral("  ") + title_ + QStringLiteral("  (") +
                     QString::number(count) + QStringLiteral(")"));
}

void CollapsibleSection::toggle() {
    // Flipped first, because arrow() below reads it.
    expanded_ = !expanded_;
    content_->setVisible(expanded_);
    header_->setText(arrow() + QStringLiteral("  ") + title_);
}

}  // namespace orvenmark::gui
