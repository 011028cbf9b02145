#pragma once
// The card of a product-local workflow (one the maker ships for the local engine). For now it is a
// workflow card without actions; the setup of product-local workflows (models, custom nodes,
// engine restart) replaces this class with its own card.
#include "gui/workflows/workflow_card.h"

#include <filesystem>

namespace orvenmark::gui {

class LocalWorkflowCard : public WorkflowCard {
    Q_OBJECT

public:
    LocalWorkflowCard(Json wf_info, std::filesystem::path bridge_dir, std::filesystem::path comfyui_dir,
                      QWidget* parent = nullptr);

    const std::filesystem::path& comfyui_dir() const { return comfyui_dir_; }

private:
    std::filesystem::path comfyui_dir_;
};

}  // namespace orvenmark::gui
