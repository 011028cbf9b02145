#include "gui/workflows/workflow_setup_dialog.h"

namespace orvenmark::gui {

WorkflowSetupOutcome exec_workflow_setup_dialog(QWidget*, const WorkflowSetupRequest&) {
    WorkflowSetupOutcome outcome;
    outcome.error = QStringLiteral("The mapping dialog is not available in this build yet.");
    return outcome;
}

}  // namespace orvenmark::gui
