/*
 * Opens and closes an explanation card for a small question-mark button. A click runs toggle,
 * which either closes the visible card or builds a new one from the stored hint; show_near then
 * sizes the card, gets its position from popup_position and shows it. The card is a separate
 * top-level window that paints its own background, and the button owns it.
 */
#include "gui/widgets/hint_button.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QStyleOption>
#include <QVBoxLayout>

namespace orvenmark::gui {

// For a 16 by 16 button at (100, 50), a 200 by 80 popup and a 1920 by 1080 area from (0, 0), x is
// 100 - 200 + 16 = -84, pulled in to 8, and y is 65 + 6 = 71.
QPoint popup_position(const QRect& widget_rect, const QSize& popup_size, const QRect& available) {
    const QPoint anchor = widget_rect.bottomLeft();
    int x = anchor.x() - popup_size.width() + widget_rect.width();
    int y = anchor.y() + 6;
    if (x + popup_size.width() > available.right()) {
        x = available.right() - popup_size.width() - 8;
    }
    // Checked after the right edge, so the left edge wins when the popup is wider than the area.
    if (x < available.left()) {
        x = available.left() + 8;
    }
    if (y + popup_size.height() > available.bottom()) {
        y = anchor.y() - widget_rect.height() - popup_size.height() - 4;
    }
    return {x, y};
}

TooltipPopup::TooltipPopup(const QString& text) : QFrame(nullptr, Qt::Popup | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("TooltipPopup"));
    // The rounded corners need the window itself to be see-through outside the frame; such a
    // window skips its styled background, so paintEvent draws it.
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    label_ = new QLabel(this);
    label_->setTextFormat(Qt::PlainText);
    label_->setText(text);
    label_->setWordWrap(true);
    label_->setMaximumWidth(420);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label_->setCursor(Qt::IBeamCursor);
    layout->addWidget(label_);
}

void TooltipPopup::paintEvent(QPaintEvent* event) {
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    // QFrame may open its own painter on this widget, and only one can be active at a time.
    painter.end();
    QFrame::paintEvent(event);
}

void TooltipPopup::show_near(QWidget* widget) {
    // The position depends on size(), so the layout must settle first.
    adjustSize();
    const QRect widget_rect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    QRect available = widget_rect;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        available = screen->availableGeometry();
    }
    move(popup_position(widget_rect, size(), available));
    show();
}

HintButton::HintButton(const QString& hint, QWidget* parent)
    : QPushButton(QStringLiteral("?"), parent), hint_(hint) {
    setFixedSize(16, 16);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(QStringLiteral("hint_button"));
    connect(this, &QPushButton::clicked, this, &HintButton::toggle);
}

HintButton::~HintButton() {
    // The popup has no parent to delete it; the pointer is null if it is already gone.
    delete popup_.data();
}

void HintButton::toggle() {
    if (popup_ && popup_->isVisible()) {
        popup_->close();
        delete popup_.data();
        return;
    }
    // A popup the platform closed (a click outside it) is still here but hidden: replace it.
    delete popup_.data();
    popup_ = new TooltipPopup(hint_);
    popup_->show_near(this);
}

}  // namespace orvenmark::gui
