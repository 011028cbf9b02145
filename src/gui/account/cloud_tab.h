#pragma once
#include "gui/shell/placeholder_page.h"

#include <QMap>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace orvenmark::gui {

class DaroveZoverid;

class CloudTab : public PlaceholderPage {
    Q_OBJECT
public:
    explicit CloudTab(DaroveZoverid* main_window);
};

}  // namespace orvenmark::gui
