#pragma once
// Geometry of the Spotlight page's card-to-article transition: rectangles, the widened card width
// and the lane scroll values that keep a card centred.
#include <QRect>

#include <optional>

class QWidget;
class QGraphicsOpacityEffect;

namespace orvenmark::gui {

class SpotlightAutoRow;
class SpotlightBentoCard;

namespace spotlight_transition {

// A rectangle the flight can start from or land on: wider and taller than 6 px.
bool rect_is_usable(const QRect& rect);
QRect widget_global_rect(const QWidget* widget);
QRect map_global_rect_to_parent(const QRect& rect, const QWidget* parent);
// The nearest lane around a card, or nothing.
SpotlightAutoRow* find_row_for_card(const QWidget* card);
QList<SpotlightBentoCard*> row_cards(const SpotlightAutoRow* row);
QGraphicsOpacityEffect* ensure_opacity_effect(QWidget* widget);

// The widened width for a card of base width in a lane whose viewport is that wide.
int expanded_card_width(int base_width, std::optional<int> viewport_width);
int expanded_card_width(int base_width, const SpotlightAutoRow* row);
int clamp_scroll_value(const SpotlightAutoRow* row, double value);
int scroll_value(const SpotlightAutoRow* row);
// The lane scroll value that centres the card, as if it were future_width wide.
int card_center_scroll_target(const SpotlightAutoRow* row, const SpotlightBentoCard* card,
                              std::optional<int> future_width = std::nullopt);
std::optional<int> compute_split_drift_target(const SpotlightAutoRow* row, const SpotlightBentoCard* card,
                                              int expanded_width);

}  // namespace spotlight_transition
}  // namespace orvenmark::gui
