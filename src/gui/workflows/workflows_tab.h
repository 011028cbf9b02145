#pragma once
#include "gui/shell/placeholder_page.h"

#include <QMap>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace orvenmark::gui {

class DaroveZoverid;

class WorkflowsTab : public PlaceholderPage {
    Q_OBJECT
public:
    explicit WorkflowsTab(DaroveZoverid* main_window);
    // Reloads the workflow list from its sources; nothing to reload until the page exists.
    void load_workflows();
};

}  // namespace orvenmark::gui
