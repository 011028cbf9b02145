#pragma once
// The colours our own code paints (QPainter), in one table. Everything a style sheet can reach is
// in resources/themes instead; these are drawn by hand because no sheet can colour them: the
// splash before the sheet is loaded, indicators drawn as shapes, placeholders for images.
#include <QRgb>

namespace orvenmark::gui::theme_colors {

// The brand accent: the splash's progress, the checked dot of the sign-in box.
inline constexpr QRgb ACCENT = 0xfe2e09;

// The splash card, its texts and the track of its progress bar.
inline constexpr QRgb SPLASH_CARD = 0x111111;
inline constexpr QRgb SPLASH_NAME = 0xd0d0d0;
inline constexpr QRgb SPLASH_VERSION = 0x666666;
inline constexpr QRgb SPLASH_TRACK = 0x222222;

// The setup wizard's step dots.
inline constexpr QRgb STEP_DOT_CURRENT = 0xd0d0d0;
inline constexpr QRgb STEP_DOT = 0x333333;

// The sign-in view's "remember" box, drawn as a dot in a rounded square.
inline constexpr QRgb DOT_BOX_GROUND = 0x1a1a1a;
inline constexpr QRgb DOT_BOX_BORDER = 0x3a3a3a;
inline constexpr QRgb DOT_BOX_BORDER_HOVER = 0x666666;
inline constexpr QRgb DOT_BOX_BORDER_CHECKED = 0x4a4a4a;
inline constexpr QRgb DOT_BOX_TEXT = 0x8a8a8a;

// Spotlight placeholders while an image loads: card tiles and the article's inline images.
inline constexpr QRgb SPOTLIGHT_CARD_PLACEHOLDERS[] = {0x8f8f8f, 0x969696, 0xa0a0a0, 0x888888, 0x9a9a9a};
inline constexpr QRgb SPOTLIGHT_ARTICLE_PLACEHOLDERS[] = {0x737373, 0x7b7b7b, 0x6f6f6f, 0x787878, 0x828282};
// Spotlight's drawn arrows: the article view's back triangle, the dialogs' chevron.
inline constexpr QRgb SPOTLIGHT_BACK_ARROW = 0x9a9aa2;
inline constexpr QRgb SPOTLIGHT_CHEVRON = 0xf0f0f4;

}  // namespace orvenmark::gui::theme_colors
