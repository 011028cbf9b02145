/*
 * Wraps plain text with QTextLayout, both as free functions and as a QLabel subclass. layout_lines
 * serves measuring and drawing alike, so for the same width the reported size and the painted
 * lines agree. WrappingLabel asks own_layout() on each call whether to use this layout or
 * QLabel's, and its elide mode replaces the wrapped paragraph with a single shortened line.
 */
#include "gui/widgets/wrapping_label.h"

#include "gui/widgets/text_helpers.h"

#include <QEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace orvenmark::gui {

namespace {

// Like QLabel's word-wrapped labels: the preferred width is at most this many average characters,
// so a long message asks for a paragraph, not a line as wide as the message.
constexpr int kPreferredChars = 80;
// The narrowest a label asks to be, in average characters; wrapping anywhere allows any width.
constexpr int kMinimumChars = 8;

// A line width no paragraph reaches, for the unwrapped layout.
constexpr qreal kUnwrapped = 1e7;

// Lays out every paragraph at text_width (negative: unwrapped) and hands each laid-out paragraph
// to visit. Returns the size the lines cover.
template <typename Visit>
QSize layout_lines(const QString& text, const QFont& font, Qt::Alignment alignment, int text_width,
                   Visit visit) {
    QTextOption option(alignment);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Runs on across paragraphs: every line's position already holds its distance from the top of
    // the whole text, so all layouts are drawn from one origin.
    qreal top = 0;
    qreal widest = 0;
    // One QTextLayout holds one paragraph, so the text is split at newlines; "a\n\nb" gives three
    // layouts, the middle one empty.
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // Setting the width is what fills the line with text, so height and natural width can
            // be read only after it.
            line.setLineWidth(text_width >= 0 ? text_width : kUnwrapped);
            line.setPosition(QPointF(0, top));
            top += line.height();
            widest = std::max(widest, line.naturalTextWidth());
        }
        layout.endLayout();
        // The layout lives for this pass of the loop only; visit must use it at once and not keep
        // the reference.
        visit(layout);
    }
    // Rounded up so that no part of a pixel is cut off: 20.2 becomes 21.
    return {static_cast<int>(std::ceil(widest)), static_cast<int>(std::ceil(top))};
}

}  // namespace

QSize wrapped_text_size(const QString& text, const QFont& font, int text_width) {
    return layout_lines(text, font, Qt::AlignLeft, text_width, [](const QTextLayout&) {});
}

void draw_wrapped_text(QPainter& painter, const QRect& area, const QString& text, const QFont& font,
                       Qt::Alignment alignment) {
    // Never below 1: a negative width would switch the wrapping off.
    const int text_width = std::max(area.width(), 1);
    // The text is laid out twice, because its full height must be known before the first line can
    // be placed.
    const QSize covered = wrapped_text_size(text, font, text_width);
    int top = area.top();
    if (alignment & Qt::AlignVCenter) {
        // Text 40 high in an area of 100 starts 30 down; text taller than the area gives a
        // negative shift and runs over both ends equally.
        top += (area.height() - covered.height()) / 2;
    } else if (alignment & Qt::AlignBottom) {
        top += area.height() - covered.height();
    }
    // The text option aligns each line within text_width, so the origin stays at the area's left
    // edge for every horizontal alignment.
    layout_lines(text, font, alignment, text_width,
                 [&](const QTextLayout& layout) { layout.draw(&painter, QPointF(area.left(), top)); });
}

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    // Set before the text, so markup in it is never taken for rich text.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setText(text);
}

void WrappingLabel::set_elide_mode(Qt::TextElideMode mode) {
    elide_mode_ = mode;
    // QLabel's own wrapping follows the mode, since its layout takes over whenever own_layout() is
    // false.
    setWordWrap(mode == Qt::ElideNone);
    updateGeometry();
    update();
}

bool WrappingLabel::elided() const {
    // Compares the one-line width with the width paintEvent elides to, so the tooltip appears just
    // when something was cut.
    return elide_mode_ != Qt::ElideNone && own_layout() &&
           fontMetrics().horizontalAdvance(text()) > text_area().width();
}

bool WrappingLabel::own_layout() const {
    // Worked out afresh each time, since format, pixmap, text and flags can all change after
    // construction. Automatic format counts as rich only when the text looks like markup.
    if (textFormat() == Qt::RichText || (textFormat() == Qt::AutoText && Qt::mightBeRichText(text()))) {
        return false;
    }
    if (!pixmap().isNull() || text().isEmpty()) {
        return false;
    }
    return (textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard)) == 0;
}

int WrappingLabel::horizontal_margins() const {
    const QMargins m = contentsMargins();
    // A negative indent, QLabel's default, counts as none here. With no contents margins, a margin
    // of 4 and an indent of 10 this is 18.
    return m.left() + m.right() + 2 * margin() + std::max(indent(), 0);
}

int WrappingLabel::vertical_margins() const {
    const QMargins m = contentsMargins();
    return m.top() + m.bottom() + 2 * margin();
}

QRect WrappingLabel::text_area() const {
    // Must take off the same amounts as the two margin sums, or heightForWidth() would wrap at
    // another width than paintEvent().
    return contentsRect().adjusted(margin() + std::max(indent(), 0), margin(), -margin(), -margin());
}

QSize WrappingLabel::sizeHint() const {
    if (!own_layout()) {
        return QLabel::sizeHint();
    }
    const QSize natural = wrapped_text_size(text(), font(), -1);
    if (elide_mode_ != Qt::ElideNone) {
        return {natural.width() + horizontal_margins(), fontMetrics().height() + vertical_margins()};
    }
    const int preferred = std::min(natural.width(), fontMetrics().averageCharWidth() * kPreferredChars);
    // A text of newlines alone is not empty, yet its natural width is 0; hence the lower bound.
    const QSize wrapped = wrapped_text_size(text(), font(), std::max(preferred, 1));
    return {preferred + horizontal_margins(), wrapped.height() + vertical_margins()};
}

QSize WrappingLabel::minimumSizeHint() const {
    const int narrowest = fontMetrics().averageCharWidth() * kMinimumChars;
    if (!own_layout()) {
        QSize hint = QLabel::minimumSizeHint();
        // Selectable or rich outside text still must not hold its column wider than the window.
        hint.setWidth(std::min(hint.width(), narrowest));
        return hint;
    }
    const int natural = wrapped_text_size(text(), font(), -1).width();
    return {std::min(natural, narrowest) + horizontal_margins(), fontMetrics().height() + vertical_margins()};
}

bool WrappingLabel::hasHeightForWidth() const {
    // An elided label is one line high at any width.
    if (elide_mode_ != Qt::ElideNone) {
        return false;
    }
    return own_layout() || QLabel::hasHeightForWidth();
}

int WrappingLabel::heightForWidth(int width) const {
    if (!own_layout() || elide_mode_ != Qt::ElideNone) {
        return QLabel::heightForWidth(width);
    }
    // Margins come off before wrapping and go back on after: a width of 200 with 18 of margins
    // wraps at 182.
    return wrapped_text_size(text(), font(), std::max(width - horizontal_margins(), 1)).height() +
           vertical_margins();
}

bool WrappingLabel::event(QEvent* event) {
    // An elided line's tooltip is its whole text, unless the page set a tooltip of its own.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty() && elided()) {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), plain_text_tooltip(text()), this);
        return true;
    }
    return QLabel::event(event);
}

void WrappingLabel::paintEvent(QPaintEvent* event) {
    if (!own_layout()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    drawFrame(&painter);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    const QRect area = text_area();
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    if (elide_mode_ != Qt::ElideNone) {
        painter.setFont(font());
        // The single-line flag draws a newline as a space, so the text stays on one line.
        painter.drawText(area, static_cast<int>(align | Qt::TextSingleLine),
                         fontMetrics().elidedText(text(), elide_mode_, area.width()));
        return;
    }
    draw_wrapped_text(painter, area, text(), font(), align);
}

}  // namespace orvenmark::gui
