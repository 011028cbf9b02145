/*
 * Builds the card's labels and its initially hidden extra area, and reports left clicks. The card
 * never selects itself: it emits clicked, and its owner answers with set_selected, which stores
 * the flag and passes it to the style as a property.
 */
#include "gui/engine/comfy_source_card.h"

#include "gui/widgets/style_hooks.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace orvenmark::gui {

namespace {

// The format is set before the text, so markup in a title or description is shown as typed.
QLabel* plain_label(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

}  // namespace

ComfySourceCard::ComfySourceCard(const QString& title, const QString& description, const QString& badge,
                                 QWidget* parent)
    : QFrame(parent) {
    // The frame's rules name it, so they do not reach the labels and controls inside.
    setObjectName(QStringLiteral("comfy_source_card"));
    setMinimumHeight(132);
    setCursor(Qt::PointingHandCursor);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(6);

    auto* title_row = new QHBoxLayout();
    title_row->setContentsMargins(0, 0, 0, 0);
    title_row->setSpacing(8);
    title_lbl_ = plain_label(title, "comfy_source_title", this);
    title_row->addWidget(title_lbl_);
    title_row->addStretch(1);
    badge_lbl_ = plain_label(badge, "comfy_source_badge", this);
    // Decided once, from the constructor's text; a badge text set later through badge_lbl() does
    // not make the label appear.
    badge_lbl_->setVisible(!badge.isEmpty());
    title_row->addWidget(badge_lbl_);
    layout->addLayout(title_row);

    desc_lbl_ = plain_label(description, "comfy_source_desc", this);
    desc_lbl_->setWordWrap(true);
    layout->addWidget(desc_lbl_);

    meta_lbl_ = plain_label({}, "comfy_source_meta", this);
    layout->addWidget(meta_lbl_);

    // Stays hidden until set_extra_visible(true), so a card without controls takes no space for
    // them.
    extra_container_ = new QWidget(this);
    extra_container_->setObjectName(QStringLiteral("comfy_source_card_extra"));
    extra_layout_ = new QVBoxLayout(extra_container_);
    extra_layout_->setContentsMargins(0, 4, 0, 0);
    extra_layout_->setSpacing(6);
    extra_container_->setVisible(false);
    layout->addWidget(extra_container_);

    // Gives the style property its first value, so rules for the unselected state match from the
    // start.
    restyle();
}

void ComfySourceCard::set_selected(bool selected) {
    selected_ = selected;
    restyle();
}

void ComfySourceCard::set_meta(const QString& text) {
    meta_lbl_->setText(text);
}

void ComfySourceCard::set_extra_visible(bool visible) {
    extra_container_->setVisible(visible);
}

void ComfySourceCard::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Fires on the press, not the release. Accepting the event keeps it from reaching the
        // parent widget; other buttons take the default path.
        emit clicked();
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void ComfySourceCard::restyle() {
    set_style_property(this, "selected", selected_);
}

}  // namespace orvenmark::gui
