/*
 * Shows, raises and activates the hidden main window when the application is activated, then
 * passes the event on unconsumed.
 */
#include "gui/shell/dock_click_filter.h"

#include <QEvent>

namespace orvenmark::gui {

bool DockClickFilter::eventFilter(QObject* watched, QEvent* event) {
    // window_ becomes null once the window is destroyed, so a late activation does nothing.
    if (event->type() == QEvent::ApplicationActivate && window_ && !window_->isVisible()) {
        window_->setVisible(true);
        window_->raise();
        window_->activateWindow();
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace orvenmark::gui
