/*
 * Keeps the look of a label in its dynamic property "status" and nowhere else, so status() reads
 * back what the style sheet matches on. The four shortcuts set the text, then pass their fixed
 * word to set_status, which re-polishes the label.
 */
#include "gui/widgets/status_label.h"

#include "gui/widgets/style_hooks.h"

namespace orvenmark::gui {

StatusLabel::StatusLabel(const QString& text, const QString& status, QWidget* parent)
    : WrappingLabel(text, parent) {
    set_status(status);
}

QString StatusLabel::status() const {
    return property("status").toString();
}

// Any word is accepted and stored as given.
void StatusLabel::set_status(const QString& status) {
    set_style_property(this, "status", status);
}

void StatusLabel::set_ok(const QString& text) {
    setText(text);
    set_status(QStringLiteral("ok"));
}

void StatusLabel::set_error(const QString& text) {
    setText(text);
    set_status(QStringLiteral("error"));
}

void StatusLabel::set_warn(const QString& text) {
    setText(text);
    set_status(QStringLiteral("warn"));
}

void StatusLabel::set_info(const QString& text) {
    setText(text);
    set_status(QStringLiteral("info"));
}

}  // namespace orvenmark::gui
