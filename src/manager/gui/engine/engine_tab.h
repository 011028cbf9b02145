#pragma once
#include "manager/gui/shell/placeholder_page.h"

#include <QMap>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace orvenmark::gui {

class DaroveZoverid;

class EngineTab : public PlaceholderPage {
    Q_OBJECT
public:
    explicit EngineTab(DaroveZoverid* main_window);
};

}  // namespace orvenmark::gui
