/*
 * Builds a scroll area and a separate content widget, both marked with the clear_background
 * property.
 */
#include "gui/spotlight/spotlight_scroll.h"

namespace orvenmark::gui {

QScrollArea* make_clear_scroll_area(const QString& name, QWidget* parent, QWidget** content) {
    auto* scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    QWidget* viewport = scroll->viewport();
    viewport->setAutoFillBackground(false);
    viewport->setObjectName(name + QStringLiteral("_viewport"));
    viewport->setProperty("clear_background", true);
    // Has no parent yet: the caller fills it and passes it to setWidget(), which takes ownership.
    auto* inner = new QWidget;
    inner->setObjectName(name + QStringLiteral("_content"));
    inner->setProperty("clear_background", true);
    if (content) *content = inner;
    return scroll;
}

}  // namespace orvenmark::gui
