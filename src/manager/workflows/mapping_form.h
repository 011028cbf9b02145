#pragma once
// The thinking behind the mapping dialog, without a widget: the candidates of every drop-down and
// checklist, the initial selection (from the stored sidecar, else suggestions), the readers that
// turn the current selection into sidecar targets, the mapping it assembles, and every text and
// gate of the live evaluation. The dialog keeps a MappingFormState in step with its widgets and
// shows what these functions answer.
#include "core/workflow_parser.h"
#include "manager/workflows/model_catalog.h"
#include "support/json_io.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::mapping_form {

using core::workflow_parser::ParsedWorkflow;
using core::workflow_parser::WorkflowParam;
using support::Json;

// What the dialog is given once, gathered by the page's background parse, so no change in the
// form reads a file again.
struct MappingFormInputs {
    std::filesystem::path workflow_file;
    std::string workflow_name;
    ParsedWorkflow parsed;
    Json sidecar = Json::object();  // empty: the workflow has no sidecar yet
    Json entry = Json::object();    // the page's WorkflowEntry, empty when none
    Json policy = Json::object();   // the manifest's resolution policy, empty when none
    std::string engine_label = "Orvenmark ComfyUI";
    std::string engine_url;
    std::vector<std::string> expected_bits;  // lower-case words
    std::vector<std::string> optional_bits;
    std::vector<std::string> setup_notes;
    bool ui_format = false;  // the file is in the editor's UI/workflow format
    // The merged model catalog, ready for look-ups; null when none was gathered (each look-up
    // then reads the catalog files).
    std::shared_ptr<const model_catalog::CatalogIndex> catalog;
};

// Gathers everything above besides parsed, sidecar, engine label and URL from the files
// (expected and optional bits, notes, policy, format flag, catalog). Throws when the workflow file
// cannot be read as JSON.
void gather_file_inputs(MappingFormInputs& inputs);

struct Candidate {
    std::string label;
    std::string value;
};
using CandidateList = std::vector<Candidate>;

struct CheckItem {
    std::string label;
    std::string value;  // node key, or "<node key>:<input name>" for controls
    bool checked = false;
    std::string role = "auto";  // outputs only: "auto" or a role name
};

// The form as its widgets show it: each drop-down's current data value ("" for "None").
struct MappingFormState {
    std::string prompt, prompt_owner = "workflow", seed, seed_owner = "workflow", model,
                        model_owner = "workflow";
    std::string primary, reference, style, alpha, depth, normal, background, objects;
    std::string resolution_mode = "patch_node_inputs", resolution_width, resolution_height;
    std::string hero_output;
    std::vector<CheckItem> outputs, video_inputs, exposed_params;
    std::string display_name;

    // The image role drop-downs in their fixed order.
    std::string& image_role(std::size_t index);
    const std::string& image_role(std::size_t index) const;
};

inline constexpr std::size_t IMAGE_ROLE_COUNT = 8;
// primary, reference, style, alpha, depth, normal, background, objects
const std::vector<std::string>& image_role_names();

struct SuggestedState {
    std::string prompt, prompt_owner, seed, seed_owner, model, model_owner;
    std::vector<std::string> image_roles = std::vector<std::string>(IMAGE_ROLE_COUNT);
    std::string resolution_mode, resolution_width, resolution_height;
    std::vector<std::string> video_inputs, outputs;
    std::string hero_output;
    std::map<std::string, std::string> output_roles;  // stored roles only
    std::vector<std::string> exposed_params;
};

// Labels.
std::string param_label(const WorkflowParam& param);
std::string input_label(const std::string& node_title, const std::string& node_key);
std::string output_label(const core::workflow_parser::WorkflowOutput& output);
// The value a stored target stands for: "<node key>:<input>", "<node key>", or "".
std::string target_to_combo_value(const Json& entry_spec);
// The node key and input name of a parameter value: split at the last ":" (ComfyUI names the
// nodes of subgraphs "12:5", so the input name is what follows the last one).
std::pair<std::string, std::string> split_param_value(const std::string& value);

std::string suggest_output_role(const std::string& node_title, const std::string& node_type);
std::string suggest_primary_output_key(const std::vector<core::workflow_parser::WorkflowOutput>& outputs);

struct ModelStatus {
    std::string kind;  // "ok", "warn" or "info"
    std::string text;
};

struct FieldHint {
    std::string kind;  // "ok", "warn" or "info"; an empty text hides the hint
    std::string text;
};

// Everything one evaluation shows.
struct Evaluation {
    std::string preview, ownership, targets, coverage;
    std::vector<std::string> warnings;
    std::string validation_text;  // "" hides the warnings block
    FieldHint prompt_hint, seed_hint, model_hint, images_hint, video_hint, resolution_hint, outputs_hint;
    std::string download_state;  // "download", "api" or "missing"
    std::string download_tooltip;
    std::string download_url;  // the first catalog row's URL when it has one
    std::vector<std::string> missing;
    std::optional<std::string> save_problem;
    std::string readiness_text;
    std::string readiness_case;  // "blocked", "warnings" or "ready"
    std::string readiness_tone;  // "warn" or "ok"
    std::string save_tooltip;
    bool save_enabled = false;
};

// The candidates, look-ups and suggestions of one workflow, computed once.
class MappingForm {
public:
    explicit MappingForm(MappingFormInputs inputs);

    const MappingFormInputs& inputs() const { return inputs_; }
    bool has_existing_setup() const { return !inputs_.sidecar.empty(); }

    const CandidateList& prompt_items() const { return prompt_items_; }
    const CandidateList& seed_items() const { return seed_items_; }
    const CandidateList& model_items() const { return model_items_; }
    const CandidateList& width_items() const { return width_items_; }
    const CandidateList& height_items() const { return height_items_; }
    const CandidateList& exposable_items() const { return exposable_items_; }
    CandidateList image_items() const;
    CandidateList output_items() const;

    const WorkflowParam* param_by_value(const std::string& value) const;
    const std::vector<std::string>& recommended_exposed() const { return recommended_exposed_; }
    const std::map<std::string, std::string>& saved_output_roles() const { return saved_output_roles_; }
    const SuggestedState& suggested_state() const { return suggested_; }
    // (model-like parameters, of which with options)
    std::pair<int, int> model_param_options_summary() const;

    // The form as it opens: the initial selection, then the resolution policy.
    MappingFormState initial_state() const;
    // The state "Reset to Suggestions" gives (display name kept from current).
    MappingFormState suggested_form_state(const MappingFormState& current) const;
    // The resolution policy's defaults applied to state; true when the policy locks the
    // resolution drop-downs.
    bool apply_resolution_policy_defaults(MappingFormState& state) const;
    bool resolution_locked() const;
    std::string resolution_tooltip() const;  // "" when the policy has no owner default

    // Actions on checklists and roles.
    void apply_recommended_output_roles(MappingFormState& state) const;
    void apply_recommended_image_roles(MappingFormState& state) const;
    void apply_recommended_exposed_params(MappingFormState& state) const;

    // Readers.
    std::optional<Json> param_target(const std::string& value, bool is_prompt = false) const;
    std::optional<Json> image_target(const std::string& value) const;
    const WorkflowParam* selected_model_param(const MappingFormState& state) const;
    Json selected_outputs(const MappingFormState& state) const;
    Json selected_video_inputs(const MappingFormState& state) const;
    Json selected_exposed_params(const MappingFormState& state) const;
    // The model status; *matches receives the catalog matches of the selected model's value.
    ModelStatus selected_model_engine_status(const MappingFormState& state,
                                             std::vector<Json>* matches = nullptr) const;
    Json build_mapping(const MappingFormState& state) const;

    // The live evaluation and its parts.
    Evaluation evaluate(const MappingFormState& state) const;
    std::string mapping_preview_text(const MappingFormState& state) const;
    std::string mapping_coverage_text(const MappingFormState& state) const;
    std::vector<std::string> live_mapping_warnings(const MappingFormState& state) const;
    std::vector<std::string> current_missing_requirements(const MappingFormState& state) const;
    std::optional<std::string> validate_before_save(const MappingFormState& state) const;

    // The catalog matches of one model value, looked up once per value.
    const std::vector<Json>& catalog_matches(const std::string& model_value) const;

private:
    std::string resolve_saved_param_value(const Json& entry_spec) const;
    template <typename Item>
    std::string resolve_saved_node_key(const Json& entry_spec,
                                       const std::map<std::string, const Item*>& items) const;
    std::string default_image_key(const std::vector<const char*>& tokens, bool fallback_first) const;
    void compute_initial();
    std::string output_role_for(const std::string& key, const std::string& explicit_role) const;
    bool has_expected(const char* word) const;

    MappingFormInputs inputs_;
    std::vector<WorkflowParam> prompt_targets_;  // prompt target records not among the params
    std::vector<std::pair<std::string, const WorkflowParam*>> param_order_;
    std::map<std::string, const WorkflowParam*> param_by_value_;
    std::map<std::string, const core::workflow_parser::ImageInput*> image_by_key_;
    std::map<std::string, const core::workflow_parser::VideoInput*> video_by_key_;
    std::map<std::string, const core::workflow_parser::WorkflowOutput*> output_by_key_;
    CandidateList prompt_items_, seed_items_, model_items_, width_items_, height_items_, exposable_items_;
    std::vector<std::string> recommended_exposed_;
    std::map<std::string, std::string> saved_output_roles_;
    SuggestedState suggested_;
    MappingFormState initial_;
    mutable std::map<std::string, std::vector<Json>> catalog_cache_;
};

// "Source of truth: prompt=…  |  seed=…  |  model=…  |  res=…"
std::string ownership_text(const MappingFormState& state);
// Target texts of the targets line.
std::string param_target_text(const std::optional<Json>& target);
std::string image_target_text(const std::optional<Json>& target);

}  // namespace orvenmark::mapping_form
