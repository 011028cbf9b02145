#include "gui/workflows/local_workflow_card.h"

#include "gui/widgets/status_label.h"

namespace orvenmark::gui {

LocalWorkflowCard::LocalWorkflowCard(Json wf_info, std::filesystem::path bridge_dir, std::filesystem::path comfyui_dir,
                                     QWidget* parent)
    : WorkflowCard(std::move(wf_info), std::move(bridge_dir), parent), comfyui_dir_(std::move(comfyui_dir)) {
    set_status_badge(QStringLiteral("info"), QStringLiteral("Setup not available in this build yet"));
}

}  // namespace orvenmark::gui
