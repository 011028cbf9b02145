#pragma once
// Where the Workflows page opens the mapping dialog of a user workflow. The page calls it through
// a replaceable member (WorkflowsTab::set_setup_dialog), so tests can answer for the dialog.
#include "core/workflow_parser.h"
#include "support/json_io.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

class QWidget;

namespace orvenmark::gui {

struct WorkflowSetupRequest {
    std::filesystem::path workflow_file;
    QString workflow_name;
    core::workflow_parser::ParsedWorkflow parsed;
    support::Json sidecar = support::Json::object();
    support::Json entry = support::Json::object();
};

struct WorkflowSetupOutcome {
    std::optional<support::Json> mapping;  // Save: the mapping to write
    QString error;                         // the dialog could not be shown; nothing is written
    // Neither: the user cancelled.
};

using WorkflowSetupDialogFn = std::function<WorkflowSetupOutcome(QWidget* parent, const WorkflowSetupRequest&)>;

// Runs the mapping dialog modally and answers what the user chose. This build has no mapping
// dialog yet: it answers an error and shows nothing.
WorkflowSetupOutcome exec_workflow_setup_dialog(QWidget* parent, const WorkflowSetupRequest& request);

}  // namespace orvenmark::gui
