/*
 * Measures and paints a check box in two parts: the style draws the indicator alone, and the text
 * is wrapped beside it with the functions WrappingLabel uses. indicator_room() is the text's left
 * offset for the size hints, heightForWidth() and paintEvent(), so measured and painted lines
 * break at the same places only while all of them use it.
 */
#include "gui/widgets/wrapping_check_box.h"

#include "gui/widgets/wrapping_label.h"

#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>

namespace orvenmark::gui {

namespace {

// The preferred and narrowest text widths, in average characters (as for WrappingLabel).
constexpr int kPreferredChars = 80;
constexpr int kMinimumChars = 8;

}  // namespace

WrappingCheckBox::WrappingCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    // A check box cannot shrink below its one-line text by default; this one wraps instead.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int WrappingCheckBox::indicator_room() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    const int indicator = style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, this);
    const int spacing = style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, this);
    // A 16 pixel indicator with a 6 pixel gap puts the text at 24.
    return indicator + spacing + 2;
}

int WrappingCheckBox::one_line_height() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    // With the text cleared, the style sizes its indicator against contents one font line high.
    return style()
        ->sizeFromContents(QStyle::CT_CheckBox, &option, QSize(0, fontMetrics().height()), this)
        .height();
}

QSize WrappingCheckBox::sizeHint() const {
    const QSize natural = wrapped_text_size(text(), font(), -1);
    // With an average character of 7 pixels the cap is 560: a 900 pixel text asks for 560, a 200
    // pixel one for 200.
    const int preferred = std::min(natural.width(), fontMetrics().averageCharWidth() * kPreferredChars);
    const QSize base = QCheckBox::sizeHint();
    return {std::min(base.width(), preferred + indicator_room()),
            heightForWidth(preferred + indicator_room())};
}

QSize WrappingCheckBox::minimumSizeHint() const {
    const int natural = wrapped_text_size(text(), font(), -1).width();
    const int narrowest = std::min(natural, fontMetrics().averageCharWidth() * kMinimumChars);
    return {narrowest + indicator_room(), one_line_height()};
}

bool WrappingCheckBox::hasHeightForWidth() const {
    return true;
}

int WrappingCheckBox::heightForWidth(int width) const {
    // At least 1, because wrapped_text_size reads a negative width as unwrapped: a width of 10
    // less a room of 24 would give -14.
    const int text_height = wrapped_text_size(text(), font(), std::max(width - indicator_room(), 1)).height();
    return std::max(text_height, one_line_height());
}

bool WrappingCheckBox::hitButton(const QPoint& pos) const {
    // Every wrapped line toggles the box, not just the area the style reckons for a one-line
    // label.
    return rect().contains(pos);
}

void WrappingCheckBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QString shown = option.text;
    // Cleared so that drawControl paints no text; the saved copy is drawn wrapped below.
    option.text.clear();
    // The indicator centred on the first line, the way a one-line check box shows it.
    option.rect.setHeight(one_line_height());
    painter.drawControl(QStyle::CE_CheckBox, option);
    const QRect area = rect().adjusted(indicator_room(), 0, 0, 0);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    const int first_line = fontMetrics().height();
    // Centres the first text line on the indicator's row: a row of 20 and a line of 16 start the
    // text 2 pixels down.
    const int offset = std::max(0, (option.rect.height() - first_line) / 2);
    draw_wrapped_text(painter, area.adjusted(0, offset, 0, 0), shown, font(),
                      QStyle::visualAlignment(layoutDirection(), Qt::AlignLeft | Qt::AlignTop));
}

}  // namespace orvenmark::gui
