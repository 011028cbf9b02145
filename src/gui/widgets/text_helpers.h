#pragma once
// Turning outside text (workflow names, paths, notes) into label content. Everything that is not
// our own markup is escaped before it reaches a rich-text label, so a name such as
// "<img src=x>" shows as those characters.
#include <QString>

class QLabel;

namespace orvenmark::gui {

// & < > " ' as character references, like Python's html.escape.
QString html_escape(const QString& text);

// Escaped text with a zero-width break opportunity after each of / \ _ - . ( ), so long names
// and paths wrap inside a card instead of widening it. Escaping comes first, so no break lands
// inside a character reference. A null text gives an empty one.
QString break_friendly_text(const QString& text);

// Rich text from break_friendly_text; the tooltip carries the text itself.
void set_wrapping_label_text(QLabel* label, const QString& text);

// A tooltip showing text literally. Qt renders a tooltip as rich text when it looks like HTML,
// so such text is escaped and wrapped; other text is returned unchanged.
QString plain_text_tooltip(const QString& text);

// Callout blocks for a note: "Head: body" lines become a pill and a body, "• item" lines a bullet,
// other lines plain blocks; blank lines are dropped. Tone is info, warn or ok (anything else: info).
// An empty or all-blank note gives an empty text.
QString format_callout_html(const QString& text, const QString& tone = QStringLiteral("info"));

}  // namespace orvenmark::gui
