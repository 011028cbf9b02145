#pragma once
#include "gui/shell/placeholder_page.h"

#include <QMap>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace orvenmark::gui {

class DaroveZoverid;

class SpotlightTab : public PlaceholderPage {
    Q_OBJECT
public:
    explicit SpotlightTab(DaroveZoverid* main_window);
    // The widget the sidebar's first button lines up with, and the feed's scroll position.
    QWidget* alignment_target() const { return nullptr; }
    int feed_scroll_value() const { return 0; }
};

}  // namespace orvenmark::gui
