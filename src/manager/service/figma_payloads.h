#pragma once
// The workflows the Figma plugin can run, each as one payload: the API-format graph plus where its
// prompt, seed, images, videos, resolution and exposed controls go. Mapped values come from the
// workflow's mapping sidecar; what the sidecar leaves out is inferred from the graph.
#include "manager/service/state.h"
#include "support/json_io.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace orvenmark::service {

// The list for GET /orvenmark/figma/workflows, in the order of the state's workflows, the first
// payload of each id kept. Probes ComfyUI briefly for node definitions; never throws for bad input.
support::Json collect_figma_workflows(const ServiceState& state);

// Existing folders searched for <id>.json, in order, each once: <data>/workflows/workflows,
// <data>/workflows, the shipped workflows.
std::vector<std::filesystem::path> workflow_search_dirs();

}  // namespace orvenmark::service
