/*
 * Measures cards and lanes and turns the results into widths and scroll positions, holding no
 * state of its own. A caller can find the lane with find_row_for_card, get a width from
 * expanded_card_width and pass it to card_center_scroll_target or compute_split_drift_target,
 * whose computed positions go through clamp_scroll_value. Only ensure_opacity_effect changes a
 * widget, and unlike the others it needs a non-null one.
 */
#include "gui/spotlight/spotlight_transition.h"

#include "gui/spotlight/spotlight_auto_row.h"
#include "gui/spotlight/spotlight_card.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace orvenmark::gui::spotlight_transition {

bool rect_is_usable(const QRect& rect) {
    return rect.width() > 6 && rect.height() > 6;
}

QRect widget_global_rect(const QWidget* widget) {
    if (!widget) return {};
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

QRect map_global_rect_to_parent(const QRect& rect, const QWidget* parent) {
    if (!parent) return rect;
    return QRect(parent->mapFromGlobal(rect.topLeft()), rect.size());
}

SpotlightAutoRow* find_row_for_card(const QWidget* card) {
    for (QWidget* w = card ? card->parentWidget() : nullptr; w; w = w->parentWidget())
        if (auto* row = qobject_cast<SpotlightAutoRow*>(w)) return row;
    return nullptr;
}

QList<SpotlightBentoCard*> row_cards(const SpotlightAutoRow* row) {
    QList<SpotlightBentoCard*> out;
    if (!row) return out;
    QHBoxLayout* layout = row->track_layout();
    for (int k = 0; k < layout->count(); ++k)
        if (auto* card = qobject_cast<SpotlightBentoCard*>(layout->itemAt(k)->widget())) out << card;
    return out;
}

// A widget holds one graphics effect and Qt deletes the old one when another is set, so an effect
// of a different kind is replaced, while an existing opacity effect keeps its current opacity.
QGraphicsOpacityEffect* ensure_opacity_effect(QWidget* widget) {
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect())) return effect;
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(1.0);
    widget->setGraphicsEffect(effect);
    return effect;
}

int expanded_card_width(int base_width, std::optional<int> viewport_width) {
    const int b = std::max(120, base_width);
    int t = std::max(b + 220, static_cast<int>(b * 1.9));
    if (viewport_width) t = std::min(t, static_cast<int>(std::max(320, *viewport_width) * 0.84));
    // The minimum growth of 120 beats the viewport cap. Base 200 gives t = max(420, 380) = 420; a
    // 400 px viewport cuts that to 336, but a 300 px one counts as 320, cuts it to 268, and the
    // result is 320.
    return std::max(b + 120, t);
}

int expanded_card_width(int base_width, const SpotlightAutoRow* row) {
    return expanded_card_width(base_width,
                               row ? std::optional<int>(row->scroll()->viewport()->width()) : std::nullopt);
}

int clamp_scroll_value(const SpotlightAutoRow* row, double value) {
    if (!row) return 0;
    const int max = row->scroll()->horizontalScrollBar()->maximum();
    return std::clamp(static_cast<int>(std::lround(value)), 0, std::max(0, max));
}

int scroll_value(const SpotlightAutoRow* row) {
    return row ? row->scroll()->horizontalScrollBar()->value() : 0;
}

int card_center_scroll_target(const SpotlightAutoRow* row, const SpotlightBentoCard* card,
                              std::optional<int> future_width) {
    if (!row || !card) return 0;
    const int w = std::max(1, card->width());
    const int p = future_width ? std::max(1, *future_width) : w;
    // Growth moves the centre right by half the added width: x 500, width 200 and future width 420
    // give 600 + 110 = 710.
    const double centre = card->x() + w / 2.0 + std::max(0, p - w) / 2.0;
    return clamp_scroll_value(row, centre - row->scroll()->viewport()->width() / 2.0);
}

std::optional<int> compute_split_drift_target(const SpotlightAutoRow* row, const SpotlightBentoCard* card,
                                              int expanded_width) {
    if (!row || !card) return std::nullopt;
    const int d = std::max(0, expanded_width - std::max(120, card->width()));
    if (d == 0) return scroll_value(row);
    // Growing from 200 to 420 gives d = 220 and a drift of 128; the 28 px minimum matters only for
    // small growth.
    return clamp_scroll_value(row, scroll_value(row) + std::max(28L, std::lround(d * 0.58)));
}

}  // namespace orvenmark::gui::spotlight_transition
