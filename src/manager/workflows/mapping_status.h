#pragma once
// Judges a user workflow's saved mapping against the workflow file: whether the file changed,
// which mapped nodes and inputs it no longer offers, and the texts a workflow card shows for that
// (badge, callout, tooltip, readiness). A refresh evaluates each workflow once
// (evaluate_workflow_mapping) and derives every text from that one report.
#include "core/workflow_parser.h"
#include "support/json_io.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::mapping_status {

using support::Json;

inline constexpr double ENGINE_PROBE_TIMEOUT_S = 0.75;
inline constexpr double ENGINE_DEFINITIONS_TIMEOUT_S = 1.5;

// The engine consulted when an editor-format workflow gives no params without node definitions.
struct EngineProbe {
    std::function<std::string()> url;  // the selected engine's address, without trailing "/"
    std::function<bool(const std::string& url, double timeout_s)> check_server;
    // Throws when the definitions cannot be fetched.
    std::function<Json(const std::string& url, double timeout_s)> get_node_definitions;
};
// The selected engine from the configuration, queried through the ComfyUI client.
EngineProbe default_engine_probe();
// The selected engine's URL as the configuration gives it (no main window at hand).
std::string configured_engine_url();

struct RawWidgetCapabilities {
    bool prompt = false;
    bool model = false;
    bool seed = false;
};

struct StatusBadge {
    std::string kind;  // "ok" or "warn"
    std::string text;
};

// Target readers shared with the other sidecar readers.
std::string workflow_target_token(const Json& target);
std::optional<std::pair<std::string, std::string>> workflow_param_target(const Json& target);

std::vector<std::string> workflow_mapping_problems(const std::filesystem::path& workflow_file,
                                                   const Json& sidecar,
                                                   const EngineProbe& probe = default_engine_probe());
std::vector<std::string> workflow_mapping_problem_labels(const std::vector<std::string>& problems);
RawWidgetCapabilities workflow_raw_widget_capabilities(const std::filesystem::path& workflow_file);
std::string workflow_format_note(const std::filesystem::path& workflow_file);
std::vector<std::string> workflow_expected_setup_bits(const std::filesystem::path& workflow_file,
                                                      const Json& entry = Json());
std::vector<std::string> workflow_optional_setup_bits(const std::filesystem::path& workflow_file,
                                                      const Json& entry = Json());
std::vector<std::string> workflow_setup_notes(const std::filesystem::path& workflow_file,
                                              const Json& entry = Json());
std::string workflow_mapping_summary(const Json& sidecar);
std::string workflow_mapping_details(const Json& sidecar);
std::string workflow_mapping_details_for_workflow(const std::filesystem::path& workflow_file,
                                                  const Json& sidecar,
                                                  const EngineProbe& probe = default_engine_probe());

// Everything the card texts need for one workflow file, computed once.
struct WorkflowMappingReport {
    std::filesystem::path workflow_file;
    std::filesystem::path sidecar_path;
    Json sidecar = Json::object();  // empty: no saved setup
    bool readable = false;          // the file could be read
    bool ui_format = false;
    std::string stored_hash, current_hash, stored_fingerprint, current_fingerprint;
    bool changed_structurally = false;
    std::vector<std::string> problems;       // only computed when there is a sidecar
    std::vector<std::string> expected_bits;  // searched by the file's stem
    std::vector<std::string> setup_notes;
    std::string format_note;
    std::string summary;
    std::string details_for_workflow;

    bool has_sidecar() const { return !sidecar.empty(); }
};

WorkflowMappingReport evaluate_workflow_mapping(const std::filesystem::path& workflow_file,
                                                const EngineProbe& probe = default_engine_probe());

StatusBadge report_status(const WorkflowMappingReport& report);
std::string report_card_text(const WorkflowMappingReport& report);
std::string report_card_state(const WorkflowMappingReport& report);
bool report_ready(const WorkflowMappingReport& report);
std::string report_tooltip(const WorkflowMappingReport& report);

// The same texts for callers that judge a single file once.
StatusBadge workflow_mapping_status(const std::filesystem::path& workflow_file);
std::string workflow_mapping_actionable_card_text(const std::filesystem::path& workflow_file);
std::string workflow_mapping_actionable_state(const std::filesystem::path& workflow_file);
bool workflow_mapping_ready(const std::filesystem::path& workflow_file);
std::string workflow_mapping_tooltip(const std::filesystem::path& workflow_file);

}  // namespace orvenmark::mapping_status
