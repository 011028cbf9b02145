/*
 * Filters two kinds of event for combo boxes, spin boxes and sliders. When a control is polished
 * it loses the focus-by-wheel policy; when the wheel turns over it, the turn either stays with the
 * control or goes to the surrounding scroll area. The second step relies on the first: Qt would
 * otherwise focus the control on the turn, and it would pass the focus test.
 */
#include "gui/shell/wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QScrollBar>
#include <QSlider>
#include <QWheelEvent>

#include <cstdlib>

namespace orvenmark::gui {

namespace {

// qobject_cast accepts subclasses, so date and double spin boxes are covered too.
bool is_guarded_kind(const QWidget* widget) {
    return qobject_cast<const QComboBox*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget) ||
           qobject_cast<const QSlider*>(widget);
}

QAbstractScrollArea* enclosing_scroll_area(QWidget* widget) {
    for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(up)) return area;
        // Stops at the control's own window, so a dialog never scrolls the window behind it.
        if (up->isWindow()) break;
    }
    return nullptr;
}

void scroll_instead(QWidget* control, QWheelEvent* wheel) {
    QAbstractScrollArea* area = enclosing_scroll_area(control);
    if (!area) return;
    const QPoint turn = wheel->angleDelta();
    // The stronger axis picks the bar: a turn of (120, 40) goes to the horizontal one, a tie to
    // the vertical one.
    QScrollBar* bar =
        std::abs(turn.x()) > std::abs(turn.y()) ? area->horizontalScrollBar() : area->verticalScrollBar();
    if (!bar) return;
    QWheelEvent forwarded(wheel->position(), wheel->globalPosition(), wheel->pixelDelta(),
                          wheel->angleDelta(), wheel->buttons(), wheel->modifiers(), wheel->phase(),
                          wheel->inverted(), wheel->source(), wheel->pointingDevice());
    // This passes the application's filters again, but a QScrollBar is not a QSlider, so
    // WheelGuard lets it through and no loop arises.
    QCoreApplication::sendEvent(bar, &forwarded);
}

}  // namespace

bool WheelGuard::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    // An application-wide filter sees the events of every object, so the cheap test on the type
    // comes first.
    if (type != QEvent::Wheel && type != QEvent::Polish) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !is_guarded_kind(widget)) return false;

    if (type == QEvent::Polish) {
        if (widget->focusPolicy() == Qt::WheelFocus) widget->setFocusPolicy(Qt::StrongFocus);
        return false;
    }
    const bool is_combo = qobject_cast<QComboBox*>(widget) != nullptr;
    if (!is_combo && widget->hasFocus()) return false;
    scroll_instead(widget, static_cast<QWheelEvent*>(event));
    // Accepted as well as filtered, so the turn does not travel on to the control's parents.
    event->accept();
    return true;
}

}  // namespace orvenmark::gui
