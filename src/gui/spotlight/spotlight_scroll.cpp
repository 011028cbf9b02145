#include "gui/spotlight/spotlight_scroll.h"

namespace orvenmark::gui {

QScrollArea* make_clear_scroll_area(const QString& name, QWidget* parent, QWidget** content) {
    auto* scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    QWidget* viewport = scroll->viewport();
    viewport->setAutoFillBackground(false);
    viewport->setObjectName(name + QStringLiteral("_viewport"));
    viewport->setStyleSheet(QStringLiteral("#%1 { background: transparent; }").arg(viewport->objectName()));
    auto* inner = new QWidget;
    inner->setObjectName(name + QStringLiteral("_content"));
    inner->setStyleSheet(QStringLiteral("#%1 { background: transparent; }").arg(inner->objectName()));
    if (content) *content = inner;
    return scroll;
}

}  // namespace orvenmark::gui
