#include "gui/workflows/workflows_tab.h"

namespace orvenmark::gui {

WorkflowsTab::WorkflowsTab(DaroveZoverid*)
    : PlaceholderPage(QStringLiteral("Workflows"), QStringLiteral("The Workflows page is not available in this build yet.")) {
}

void WorkflowsTab::load_workflows() {}

}  // namespace orvenmark::gui
