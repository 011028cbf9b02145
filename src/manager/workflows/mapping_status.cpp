/*
 * Compares the mapping saved in a workflow's sidecar with the targets the workflow file really
 * contains, and words the result as problems, a summary, details, a badge, card text and a
 * tooltip. The file is loaded into a LoadedWorkflow and parsed, and both are handed to the
 * internal helpers, so one evaluation works from one set of bytes. evaluate_workflow_mapping fills
 * a WorkflowMappingReport, and the report functions then read that report without going back to
 * the file. For editor-format files whose parameters cannot all be named, a running engine may be
 * asked for node definitions through the EngineProbe. Problems travel as plain text and are
 * shortened to labels later by substring, so the two wordings must stay in step.
 */
#include "manager/workflows/mapping_status.h"

#include "manager/engine/comfy_api.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/workflows/prompt_heuristics.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/json_text.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

namespace orvenmark::mapping_status {

namespace fs = std::filesystem;
namespace wp = core::workflow_parser;
using json_text::lower;
using json_text::member;
using json_text::member_text;
using json_text::text_of;
using json_text::trim;

namespace {

// The roles an output entry may store. The stored role is lower-cased before the search, so
// entries here must be lower case; an entry without a role is accepted without a look-up.
const std::array<std::string_view, 9> VALID_OUTPUT_ROLES = {
    "primary", "aux", "preview", "alpha", "depth", "normal", "video", "background", "objects"};

// A role that holds a single image: the problem to report when its target is gone, and the sidecar
// keys it may be stored under.
struct ImageRole {
    const char* problem;
    std::vector<const char*> keys;  // the role key first, then its read aliases
};

// The reference role is absent because it holds a list and is counted separately. The order here
// is also the order in which missing image roles are reported.
const std::vector<ImageRole>& image_roles() {
    static const std::vector<ImageRole> roles = {
        {"primary image missing", {"primary"}},
        {"style image missing", {"style", "style_image"}},
        {"alpha image missing", {"alpha", "alpha_image"}},
        {"depth image missing", {"depth", "depth_image"}},
        {"normal image missing", {"normal", "normal_image"}},
        {"background image missing", {"background", "background_image"}},
        {"objects image missing", {"objects", "objects_image", "foreground"}},
    };
    return roles;
}

// Maps a problem text to its short label by substring, so a leading count does not matter: "2
// output target(s) missing" contains "output target(s) missing" and becomes "outputs". A needle
// must be lower case and match the wording that problems_of produces; if they drift apart, the
// full problem text is shown as the label.
const std::vector<std::pair<std::string_view, std::string_view>>& problem_label_table() {
    static const std::vector<std::pair<std::string_view, std::string_view>> table = {
        {"prompt target missing", "prompt"},
        {"seed target missing", "seed"},
        {"model target missing", "model"},
        {"resolution target missing", "resolution"},
        {"primary image missing", "primary image"},
        {"style image missing", "style image"},
        {"alpha image missing", "alpha"},
        {"depth image missing", "depth"},
        {"normal image missing", "normal"},
        {"background image missing", "background"},
        {"objects image missing", "objects"},
        {"reference image target(s) missing", "reference images"},
        {"video input target(s) missing", "video inputs"},
        {"output target(s) missing", "outputs"},
        {"exposed control target(s) missing", "controls"},
        {"invalid output role(s)", "output roles"},
        {"workflow could not be parsed", "workflow parsing"},
    };
    return table;
}

// Reported alone when there is no parse to check against. The same words stand in the label table
// and have to be changed together.
constexpr const char* PARSE_PROBLEM = "workflow could not be parsed";
constexpr const char* BULLET = " \u2022 ";
constexpr const char* ELLIPSIS = "\u2026";

using text::join;

// Dropping empty parts here keeps join from leaving a doubled separator or a blank line.
void append_nonempty(std::vector<std::string>& parts, std::string part) {
    if (!part.empty()) parts.push_back(std::move(part));
}

// The role key's value, or its first alias's when the key is missing or null.
const Json* role_value(const Json& image_inputs, const std::vector<const char*>& keys) {
    for (const char* k : keys) {
        const Json* v = member(image_inputs, k);
        // Any value but null ends the search, whatever its type: an empty object under "style"
        // keeps "style_image" from being read.
        if (v && !v->is_null()) return v;
    }
    return nullptr;
}

// Null unless the chosen value is an array, so callers can pass the result straight to the
// counting helpers, which take null as an empty list.
const Json* reference_list(const Json& image_inputs) {
    const Json* v = role_value(image_inputs, {"reference", "reference_images"});
    return v && v->is_array() ? v : nullptr;
}

// Entries that are not objects are left out, so a list holding one object and one plain string
// counts as 1. A null pointer or a value that is not a list gives 0.
std::size_t count_objects(const Json* list) {
    std::size_t n = 0;
    if (list && list->is_array())
        for (const auto& item : *list)
            if (item.is_object()) ++n;
    return n;
}

// Distinct non-empty roles of the output entries, lower-cased, in order of first appearance.
std::vector<std::string> output_roles(const Json& sidecar) {
    std::vector<std::string> roles;
    const Json* outputs = member(sidecar, "outputs");
    if (!outputs || !outputs->is_array()) return roles;
    for (const auto& o : *outputs) {
        if (!o.is_object()) continue;
        std::string role = lower(member_text(o, "role"));
        if (!role.empty() && std::find(roles.begin(), roles.end(), role) == roles.end())
            roles.push_back(role);
    }
    return roles;
}

// With limit 3, the items a, b, c, d give "a, b, c…". The smaller of limit and size bounds the
// copy, so a short list is not read past its end.
std::string limited_list(const std::vector<std::string>& items, std::size_t limit) {
    std::vector<std::string> head(items.begin(), items.begin() + std::min(limit, items.size()));
    return join(head, ", ") + (items.size() > limit ? ELLIPSIS : "");
}

// The owners of prompt, seed, model and resolution as name=value pairs.
std::vector<std::string> owner_pairs(const Json& sidecar, const char* resolution_name, bool lower_values) {
    std::vector<std::string> pairs;
    const Json* ownership = member(sidecar, "ownership");
    if (!ownership || !ownership->is_object()) return pairs;
    for (const char* key : {"prompt", "seed", "model", "resolution"}) {
        std::string v = member_text(*ownership, key);
        if (v.empty()) continue;
        // The name of the resolution owner is the caller's choice: the details line uses the short
        // "res", the tooltip the full word. Owners that are not set have been skipped already.
        std::string name = std::string_view(key) == "resolution" ? resolution_name : key;
        pairs.push_back(name + "=" + (lower_values ? lower(v) : v));
    }
    return pairs;
}

// The workflow file read once: its bytes, its JSON and its format.
struct LoadedWorkflow {
    // Empty when the file could not be read; the report then says it is not readable and leaves
    // the current hash and fingerprint empty.
    std::optional<std::string> bytes;
    // Stays empty when there were no bytes. parse_once answers an empty document with nullopt.
    std::optional<Json> document;
    // Can be true only when document holds a value, which is why capabilities_of may dereference
    // the document after testing just this flag.
    bool ui_format = false;
};

LoadedWorkflow load_workflow(const fs::path& path) {
    LoadedWorkflow lw;
    lw.bytes = workflow_mapping::read_file_bytes(path);
    if (!lw.bytes) return lw;
    lw.document = support::parse_json_text(*lw.bytes);
    lw.ui_format = lw.document && wp::is_workflow_format(*lw.document);
    return lw;
}

// Turns a parser exception into nullopt, so callers handle a broken workflow as a value. With the
// default null node_defs the parse has only the document itself to go by.
std::optional<wp::ParsedWorkflow> parse_once(const LoadedWorkflow& lw, const Json& node_defs = Json()) {
    if (!lw.document) return std::nullopt;
    try {
        return wp::parse_workflow_document(*lw.document, node_defs);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The parse is taken by value because a better one may replace it below. Problems are added in a
// fixed order: prompt, seed, model, resolution, image roles, references, videos, outputs, output
// roles, controls. Details, labels and tooltip cut the list from the end, so this order decides
// what the user still sees.
std::vector<std::string> problems_of(const LoadedWorkflow& lw, std::optional<wp::ParsedWorkflow> parsed,
                                     const Json& sidecar, const EngineProbe& probe) {
    // Without a parse every stored target would look missing, so one problem stands for them all.
    if (!parsed) return {PARSE_PROBLEM};
    // A parse that could not name every widget value has only some of the params: judged against
    // it, a correct mapping would read as broken.
    auto names_unknown = [&](const wp::ParsedWorkflow& p) { return p.params.empty() || p.incomplete; };
    // An exception anywhere in this block is swallowed and leaves the first parse in place, so an
    // engine that fails costs parameter checks but not the whole evaluation.
    if (lw.ui_format && names_unknown(*parsed)) {
        // Editor files name their widget inputs only through the engine's node definitions.
        try {
            // Each function of the probe may be empty: without url the configured address is used,
            // and without either of the other two the engine is not asked at all. Trailing slashes
            // are cut so that both calls get the address in one form.
            std::string url = probe.url ? probe.url() : configured_engine_url();
            while (!url.empty() && url.back() == '/') url.pop_back();
            // The short reachability check comes first, so an engine that does not answer is not
            // also asked for its definitions.
            if (probe.check_server && probe.check_server(url, ENGINE_PROBE_TIMEOUT_S) &&
                probe.get_node_definitions) {
                Json defs = probe.get_node_definitions(url, ENGINE_DEFINITIONS_TIMEOUT_S);
                auto again = parse_once(lw, defs);
                // A second parse that failed or found no parameters is discarded, as it would be
                // no better than the first.
                if (again && !again->params.empty()) parsed = std::move(again);
            }
        } catch (const std::exception&) {
        }
    }

    // Node and input are kept as a pair: if the workflow has ("12", "seed"), a stored target
    // ("12", "text") is still missing although node 12 exists.
    std::set<std::pair<std::string, std::string>> params;
    for (const auto& p : parsed->params) {
        std::string k = trim(p.node_key), i = trim(p.input_name);
        if (!k.empty() && !i.empty()) params.emplace(k, i);
    }
    // Collects the node keys of images, videos and outputs alike. Blank keys are dropped, so they
    // cannot match anything.
    auto key_set = [](const auto& items) {
        std::set<std::string> keys;
        for (const auto& item : items) {
            std::string k = trim(item.node_key);
            if (!k.empty()) keys.insert(k);
        }
        return keys;
    };
    const std::set<std::string> images = key_set(parsed->image_inputs);
    const std::set<std::string> videos = key_set(parsed->video_inputs);
    const std::set<std::string> outputs = key_set(parsed->outputs);
    // Decided after the possible second parse. It silences prompt, seed, model, resolution and
    // control checks, while image, video and output checks still run. For files in the other
    // format an empty parameter set is taken at its word, and stored targets are reported.
    const bool skip_params = lw.ui_format && (params.empty() || parsed->incomplete);
    // A target that lacks its node or its input counts as not set rather than missing, so it
    // raises no problem here.
    auto param_missing = [&](const Json& target) {
        auto pt = workflow_param_target(target);
        return pt && !params.count(*pt);
    };
    // Counts entries, not distinct nodes: with key "9" present, a list naming 9, 12 and 12 gives
    // 2. Entries that name no node are passed over.
    auto count_missing_tokens = [](const Json* list, const std::set<std::string>& keys) {
        std::size_t n = 0;
        if (list && list->is_array())
            for (const auto& item : *list) {
                std::string token = workflow_target_token(item);
                if (!token.empty() && !keys.count(token)) ++n;
            }
        return n;
    };

    std::vector<std::string> problems;
    if (!skip_params) {
        for (const char* key : {"prompt", "seed", "model"}) {
            const Json* target = member(sidecar, key);
            // Builds texts such as "seed target missing", which the label table expects word for
            // word.
            if (target && param_missing(*target)) problems.push_back(std::string(key) + " target missing");
        }
        if (const Json* resolution = member(sidecar, "resolution"); resolution && resolution->is_object()) {
            const Json* targets = member(*resolution, "targets");
            // One missing target is enough, and the problem is reported once however many width
            // and height targets are gone.
            if (targets && targets->is_array() &&
                std::any_of(targets->begin(), targets->end(), param_missing))
                problems.push_back("resolution target missing");
        }
    }
    if (const Json* image_inputs = member(sidecar, "image_inputs");
        image_inputs && image_inputs->is_object()) {
        for (const auto& role : image_roles()) {
            const Json* v = role_value(*image_inputs, role.keys);
            // A role that is not stored gives an empty token, so an unmapped role is not a
            // problem; only a role that points at an absent image node is.
            std::string token = v ? workflow_target_token(*v) : std::string();
            if (!token.empty() && !images.count(token)) problems.push_back(role.problem);
        }
        if (std::size_t n = count_missing_tokens(reference_list(*image_inputs), images))
            problems.push_back(std::to_string(n) + " reference image target(s) missing");
    }
    if (std::size_t n = count_missing_tokens(member(sidecar, "video_inputs"), videos))
        problems.push_back(std::to_string(n) + " video input target(s) missing");
    if (const Json* outs = member(sidecar, "outputs"); outs && outs->is_array()) {
        if (std::size_t n = count_missing_tokens(outs, outputs))
            problems.push_back(std::to_string(n) + " output target(s) missing");
        // Reported once for the whole list. "Alpha" passes because the role is lower-cased first,
        // and entries without a role are skipped.
        bool invalid = std::any_of(outs->begin(), outs->end(), [](const Json& o) {
            if (!o.is_object()) return false;
            std::string role = lower(member_text(o, "role"));
            return !role.empty() && std::find(VALID_OUTPUT_ROLES.begin(), VALID_OUTPUT_ROLES.end(), role) ==
                                        VALID_OUTPUT_ROLES.end();
        });
        if (invalid) problems.push_back("invalid output role(s)");
    }
    if (!skip_params) {
        if (const Json* exposed = member(sidecar, "exposed_params"); exposed && exposed->is_array()) {
            auto n = std::count_if(exposed->begin(), exposed->end(), param_missing);
            if (n > 0) problems.push_back(std::to_string(n) + " exposed control target(s) missing");
        }
    }
    return problems;
}

// Guesses what an editor-format workflow offers from the position of its raw widget values, which
// works even when no widget can be named. Flags are only ever set, so one matching node is enough
// for the whole workflow.
RawWidgetCapabilities capabilities_of(const LoadedWorkflow& lw) {
    RawWidgetCapabilities caps;
    if (!lw.ui_format) return caps;
    for (const auto& node : lw.document->at("nodes")) {
        std::string type = lower(member_text(node, "type"));
        std::string title = lower(member_text(node, "title"));
        // An untitled node falls back to the name the editor stores in its properties, so the word
        // test below still has a name to look at.
        if (title.empty())
            if (const Json* props = member(node, "properties"))
                title = lower(member_text(*props, "Node name for S&R"));
        std::vector<Json> values;
        if (const Json* wv = member(node, "widgets_values")) {
            if (wv->is_array())
                values.assign(wv->begin(), wv->end());
            else if (wv->is_object())
                for (auto it = wv->begin(); it != wv->end(); ++it) values.emplace_back(it.key());
        }
        if (values.empty()) continue;
        bool counted = false;
        // Substring tests on lower-cased names, so the words must be lower case too; a type like
        // "LoadImageMask" counts because it contains "image". Nodes matching no word are ignored,
        // which keeps unrelated text widgets from being read as prompts.
        for (auto token : {"gemini", "flux", "kling", "image", "video", "nano", "banana"})
            if (json_text::contains(type, token) || json_text::contains(title, token)) counted = true;
        if (!counted) continue;
        auto nonblank_text = [](const Json& v) {
            return v.is_string() && !trim(v.get<std::string>()).empty();
        };
        // By position: a first value with text means prompt, a second value with text means model,
        // and an integer among the first six means seed. The values "a cat", "some-model", 42 set
        // all three, while 42.0 would not count as an integer.
        if (nonblank_text(values[0])) caps.prompt = true;
        if (values.size() > 1 && nonblank_text(values[1])) caps.model = true;
        for (std::size_t i = 0; i < values.size() && i < 6; ++i)
            if (values[i].is_number_integer()) caps.seed = true;
    }
    return caps;
}

// Trims each item and drops blank ones. A missing key or a value that is not an array gives an
// empty list, which callers read as nothing stated.
std::vector<std::string> cleaned_list(const Json& expectations, const char* key, bool lower_case) {
    std::vector<std::string> out;
    const Json* list = member(expectations, key);
    if (!list || !list->is_array()) return out;
    for (const auto& item : *list) {
        std::string v = trim(text_of(item));
        if (!v.empty()) out.push_back(lower_case ? lower(v) : v);
    }
    return out;
}

// Works from the most to the least certain source: a stated required list wins outright, then the
// parse together with the widget guesses, then the guesses alone. The result is not empty on any
// path, so the card's "Missing:" line has something to name.
std::vector<std::string> expected_bits_of(const Json& expectations, const LoadedWorkflow& lw,
                                          const std::optional<wp::ParsedWorkflow>& parsed) {
    std::vector<std::string> required = cleaned_list(expectations, "required", true);
    if (!required.empty()) return required;
    RawWidgetCapabilities caps = capabilities_of(lw);
    std::vector<std::string> bits;
    // With no parse, images, videos and outputs cannot be seen, so only the widget guesses count,
    // with prompt and outputs as the fallback.
    if (!parsed) {
        if (caps.prompt) bits.push_back("prompt");
        if (caps.model) bits.push_back("model");
        if (caps.seed) bits.push_back("seed");
        if (bits.empty()) bits = {"prompt", "outputs"};
        return bits;
    }
    const auto& params = parsed->params;
    // Either source is enough: the widget guess covers editor files whose inputs stay unnamed, the
    // heuristics cover graphs where the names are known.
    if (caps.prompt || !prompt_heuristics::manager_find_prompt_targets(parsed->prompt).empty())
        bits.push_back("prompt");
    if (caps.model ||
        std::any_of(params.begin(), params.end(), prompt_heuristics::manager_is_model_like_param))
        bits.push_back("model");
    if (caps.seed || std::any_of(params.begin(), params.end(), [](const wp::WorkflowParam& p) {
            return prompt_heuristics::in_name_set(p.input_name, prompt_heuristics::MANAGER_SEED_INPUT_NAMES);
        }))
        bits.push_back("seed");
    if (!parsed->image_inputs.empty()) bits.push_back("image roles");
    if (!parsed->video_inputs.empty()) bits.push_back("video inputs");
    if (!parsed->outputs.empty()) bits.push_back("outputs");
    if (bits.empty()) bits.push_back("outputs");
    return bits;
}

std::string format_note_of(const LoadedWorkflow& lw) {
    if (!lw.ui_format) return {};
    return "Note: this is UI/workflow-format JSON, so matching can depend on the active Engine exposing the "
           "right "
           "node definitions.";
}

std::string details_for(const Json& sidecar, bool fingerprint_changed,
                        const std::vector<std::string>& problems) {
    std::vector<std::string> parts;
    append_nonempty(parts, workflow_mapping_details(sidecar));
    // Without a sidecar there is nothing to have changed or broken, so neither note is added.
    if (!sidecar.empty()) {
        if (fingerprint_changed) parts.push_back("Workflow changed structurally");
        // Shows up to three problems: five of them give the first three followed by ", …".
        if (!problems.empty())
            parts.push_back(
                "Issues: " +
                join({problems.begin(), problems.begin() + std::min<std::size_t>(3, problems.size())}, ", ") +
                (problems.size() > 3 ? std::string(", ") + ELLIPSIS : ""));
    }
    return join(parts, BULLET);
}

// An empty result means the value was not stored; callers then skip the comparison instead of
// reporting a change.
std::string identity_text(const Json& sidecar, const char* key) {
    const Json* identity = member(sidecar, "workflow_identity");
    return identity && identity->is_object() ? member_text(*identity, key) : std::string();
}

}  // namespace

std::string configured_engine_url() {
    return comfyui_paths::get_local_comfyui_url();
}

// The address is looked up when url is called, not when the probe is built, so a probe kept for a
// while follows a changed setting.
EngineProbe default_engine_probe() {
    EngineProbe probe;
    probe.url = [] { return configured_engine_url(); };
    probe.check_server = [](const std::string& url, double timeout_s) {
        return comfy_api::check_server(url, timeout_s);
    };
    probe.get_node_definitions = [](const std::string& url, double timeout_s) {
        return comfy_api::get_node_definitions(url, timeout_s);
    };
    return probe;
}

// Finds the node a stored target names, trying the keys in order and taking the first with text:
// {"node_key": "12", "title": "Save"} gives "12". A target stored as plain text is its own token.
// An empty result means no target.
std::string workflow_target_token(const Json& target) {
    if (target.is_object()) {
        for (const char* key : {"node_key", "node", "target", "title", "name"}) {
            std::string v = member_text(target, key);
            if (!v.empty()) return v;
        }
        return {};
    }
    return trim(text_of(target));
}

// Both halves are required and each has two accepted spellings, which may be mixed: {"node_key":
// "12", "input": "seed"} gives ("12", "seed").
std::optional<std::pair<std::string, std::string>> workflow_param_target(const Json& target) {
    if (!target.is_object()) return std::nullopt;
    std::string node = member_text(target, "node_key");
    if (node.empty()) node = member_text(target, "node");
    std::string input = member_text(target, "input_name");
    if (input.empty()) input = member_text(target, "input");
    if (node.empty() || input.empty()) return std::nullopt;
    return std::make_pair(node, input);
}

std::vector<std::string> workflow_mapping_problems(const fs::path& workflow_file, const Json& sidecar,
                                                   const EngineProbe& probe) {
    // An unreadable file has no document and so no parse, and ends as the single parse problem.
    LoadedWorkflow lw = load_workflow(workflow_file);
    return problems_of(lw, parse_once(lw), sidecar, probe);
}

std::vector<std::string> workflow_mapping_problem_labels(const std::vector<std::string>& problems) {
    std::vector<std::string> labels;
    for (const auto& problem : problems) {
        std::string text = lower(trim(problem));
        // A problem that no needle matches keeps its own lower-cased text as the label, so it is
        // still shown.
        std::string label = text;
        for (const auto& [needle, name] : problem_label_table())
            if (json_text::contains(text, needle)) {
                label = std::string(name);
                break;
            }
        // Labels are unique and stop at four, so the card line stays short. Problems beyond that
        // can still be read in the tooltip.
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
        if (labels.size() == 4) break;
    }
    return labels;
}

RawWidgetCapabilities workflow_raw_widget_capabilities(const fs::path& workflow_file) {
    return capabilities_of(load_workflow(workflow_file));
}

std::string workflow_format_note(const fs::path& workflow_file) {
    return format_note_of(load_workflow(workflow_file));
}

std::vector<std::string> workflow_expected_setup_bits(const fs::path& workflow_file, const Json& entry) {
    Json expectations = workflow_mapping::workflow_setup_expectations(workflow_file, entry);
    // Asked before the file is loaded here, since a stated list makes the load and parse below
    // needless.
    if (!cleaned_list(expectations, "required", true).empty())
        return cleaned_list(expectations, "required", true);
    LoadedWorkflow lw = load_workflow(workflow_file);
    return expected_bits_of(expectations, lw, parse_once(lw));
}

std::vector<std::string> workflow_optional_setup_bits(const fs::path& workflow_file, const Json& entry) {
    return cleaned_list(workflow_mapping::workflow_setup_expectations(workflow_file, entry), "optional",
                        true);
}

// Notes are shown to the user as written, so unlike the expected and optional bits they keep their
// case.
std::vector<std::string> workflow_setup_notes(const fs::path& workflow_file, const Json& entry) {
    return cleaned_list(workflow_mapping::workflow_setup_expectations(workflow_file, entry), "notes", false);
}

// Builds a line like "prompt • seed • 2 image • 1 output (primary) • res mapped • owns prompt". It
// describes what the sidecar stores and does not check that the targets exist. It is empty for an
// empty sidecar, and the badge then leaves out its brackets.
std::string workflow_mapping_summary(const Json& sidecar) {
    if (!sidecar.is_object() || sidecar.empty()) return {};
    std::vector<std::string> parts;
    for (const char* key : {"prompt", "seed", "model"}) {
        const Json* v = member(sidecar, key);
        if (v && v->is_object()) parts.push_back(key);
    }
    if (const Json* images = member(sidecar, "image_inputs"); images && images->is_object()) {
        std::size_t n = 0;
        if (const Json* primary = member(*images, "primary"); primary && primary->is_object()) ++n;
        n += count_objects(reference_list(*images));
        for (const auto& role : image_roles()) {
            // Already counted above; without this skip one primary image would count as 2.
            if (std::string_view(role.keys[0]) == "primary") continue;
            // A role counts once even when it is stored under several of its keys: "depth" and
            // "depth_image" together add 1.
            bool any = std::any_of(role.keys.begin(), role.keys.end(), [&](const char* k) {
                const Json* v = member(*images, k);
                return v && v->is_object();
            });
            if (any) ++n;
        }
        if (n > 0) parts.push_back(std::to_string(n) + " image");
    }
    if (std::size_t n = count_objects(member(sidecar, "video_inputs")))
        parts.push_back(std::to_string(n) + " video");
    if (std::size_t n = count_objects(member(sidecar, "outputs"))) {
        std::string part = std::to_string(n) + " output";
        std::vector<std::string> roles = output_roles(sidecar);
        if (!roles.empty()) part += " (" + limited_list(roles, 3) + ")";
        parts.push_back(part);
    }
    if (std::size_t n = count_objects(member(sidecar, "exposed_params")))
        parts.push_back(std::to_string(n) + " control");
    if (const Json* resolution = member(sidecar, "resolution"); resolution && resolution->is_object()) {
        std::string mode = member_text(*resolution, "mode");
        // Known modes get a short wording; an unknown mode is shown under its own name rather than
        // hidden.
        if (mode == "patch_node_inputs")
            parts.push_back("res mapped");
        else if (mode == "workflow_owned")
            parts.push_back("res workflow");
        else if (mode == "legacy_auto_patch")
            parts.push_back("res legacy");
        else if (!mode.empty())
            parts.push_back("res " + mode);
    }
    if (const Json* ownership = member(sidecar, "ownership"); ownership && ownership->is_object()) {
        std::vector<std::string> owned;
        // Lists just the fields the DCC side drives, so a field owned by the workflow adds nothing
        // here. The comparison ignores case.
        for (const char* key : {"prompt", "seed", "model"})
            if (lower(member_text(*ownership, key)) == "houdini") owned.push_back(key);
        if (!owned.empty()) parts.push_back("owns " + join(owned, ", "));
    }
    return join(parts, BULLET);
}

// The longer companion of the summary, for example "Ownership: prompt=houdini, res=workflow •
// Outputs: primary, alpha". It needs no workflow file; details_for adds what depends on one.
std::string workflow_mapping_details(const Json& sidecar) {
    if (!sidecar.is_object() || sidecar.empty()) return {};
    std::vector<std::string> parts;
    std::vector<std::string> owners = owner_pairs(sidecar, "res", true);
    if (!owners.empty()) parts.push_back("Ownership: " + join(owners, ", "));
    std::vector<std::string> roles = output_roles(sidecar);
    if (!roles.empty()) parts.push_back("Outputs: " + limited_list(roles, 4));
    if (const Json* resolution = member(sidecar, "resolution")) {
        std::string mode = member_text(*resolution, "mode");
        if (!mode.empty()) parts.push_back("Resolution mode: " + mode);
    }
    return join(parts, BULLET);
}

std::string workflow_mapping_details_for_workflow(const fs::path& workflow_file, const Json& sidecar,
                                                  const EngineProbe& probe) {
    if (!sidecar.is_object() || sidecar.empty()) return workflow_mapping_details(sidecar);
    LoadedWorkflow lw = load_workflow(workflow_file);
    std::string stored = identity_text(sidecar, "graph_fingerprint");
    std::string current = lw.bytes ? workflow_mapping::graph_fingerprint_of_text(*lw.bytes) : std::string();
    // A change is claimed only when both fingerprints are known. The exact file hash is not
    // consulted here.
    bool changed = !stored.empty() && !current.empty() && stored != current;
    return details_for(sidecar, changed, problems_of(lw, parse_once(lw), sidecar, probe));
}

// Loads the file once and derives hash, fingerprint, format and parse from the same bytes, so
// these cannot disagree if the file is rewritten meanwhile. The problems must be filled in before
// the details, which quote them.
WorkflowMappingReport evaluate_workflow_mapping(const fs::path& workflow_file, const EngineProbe& probe) {
    WorkflowMappingReport r;
    r.workflow_file = workflow_file;
    r.sidecar_path = workflow_mapping::workflow_mapping_sidecar_path(workflow_file);
    r.sidecar = workflow_mapping::load_workflow_mapping_sidecar(workflow_file);
    LoadedWorkflow lw = load_workflow(workflow_file);
    r.readable = lw.bytes.has_value();
    r.ui_format = lw.ui_format;
    r.current_hash = lw.bytes ? workflow_mapping::graph_hash_of(*lw.bytes) : std::string();
    r.current_fingerprint = lw.bytes ? workflow_mapping::graph_fingerprint_of_text(*lw.bytes) : std::string();
    r.stored_hash = identity_text(r.sidecar, "graph_hash");
    r.stored_fingerprint = identity_text(r.sidecar, "graph_fingerprint");
    const bool fingerprints = !r.stored_fingerprint.empty() && !r.current_fingerprint.empty();
    const bool fingerprint_changed = fingerprints && r.stored_fingerprint != r.current_fingerprint;
    // Fingerprints decide when both exist, so a file whose bytes differ but whose fingerprint
    // matches counts as unchanged. The exact hash is the fallback, and with neither pair complete
    // no change is reported.
    if (fingerprints)
        r.changed_structurally = fingerprint_changed;
    else
        r.changed_structurally =
            !r.stored_hash.empty() && !r.current_hash.empty() && r.stored_hash != r.current_hash;

    std::optional<wp::ParsedWorkflow> parsed = parse_once(lw);
    // Skipped without a sidecar, which also spares the engine request that problems_of may make.
    if (r.has_sidecar()) r.problems = problems_of(lw, parsed, r.sidecar, probe);
    Json expectations = workflow_mapping::workflow_setup_expectations(workflow_file);
    r.expected_bits = expected_bits_of(expectations, lw, parsed);
    r.setup_notes = cleaned_list(expectations, "notes", false);
    r.format_note = format_note_of(lw);
    r.summary = workflow_mapping_summary(r.sidecar);
    // Gets the fingerprint result, not changed_structurally: a change known from the hash alone
    // sets the flag but adds no note to the details.
    r.details_for_workflow = details_for(r.sidecar, fingerprint_changed, r.problems);
    return r;
}

// The first case that applies wins, so a changed structure hides any problems. The summary is
// added in brackets when there is one, as in "Ready (prompt • 1 output)".
StatusBadge report_status(const WorkflowMappingReport& r) {
    auto with = [&](std::string text, const char* open, const char* close) {
        if (!r.summary.empty()) text += std::string(open) + r.summary + close;
        return text;
    };
    if (!r.has_sidecar()) return {"warn", "Setup required"};
    if (r.changed_structurally) return {"warn", with("Needs review", " (", ")")};
    if (!r.problems.empty()) return {"warn", with("Still blocked \u2014 mapping needs attention", " [", "]")};
    return {"ok", with("Ready", " (", ")")};
}

// Tests the cases in the same order as report_status, so the card and the badge tell the same
// story. Change both together.
std::string report_card_text(const WorkflowMappingReport& r) {
    std::vector<std::string> lines;
    if (!r.has_sidecar()) {
        lines = {"Missing: " + join(r.expected_bits, ", "),
                 "Next: open Setup, confirm the mapped fields, then Save."};
    } else if (r.changed_structurally) {
        lines = {"Review: workflow structure changed",
                 "Next: reopen Setup, confirm prompt / model / outputs, then Save."};
    } else if (!r.problems.empty()) {
        lines = {"Missing: " + join(workflow_mapping_problem_labels(r.problems), ", "),
                 "Next: fix the mapping in Setup, then Save again."};
    } else {
        // Returns early, so a confirmed setup shows its details but neither the setup note nor the
        // format note.
        lines = {"Ready: setup confirmed"};
        append_nonempty(lines, r.details_for_workflow);
        return join(lines, "\n");
    }
    // Only the first note fits the card; the report keeps the full list.
    if (!r.setup_notes.empty()) lines.push_back(r.setup_notes.front());
    append_nonempty(lines, r.format_note);
    return join(lines, "\n");
}

std::string report_card_state(const WorkflowMappingReport& r) {
    return report_status(r).kind;
}

// Stricter than the badge: when a prompt is expected but the sidecar has no prompt object, this is
// false although report_status may answer "ok".
bool report_ready(const WorkflowMappingReport& r) {
    if (!r.has_sidecar() || r.changed_structurally || !r.problems.empty()) return false;
    const bool prompt_expected =
        std::find(r.expected_bits.begin(), r.expected_bits.end(), "prompt") != r.expected_bits.end();
    const Json* prompt = member(r.sidecar, "prompt");
    return !(prompt_expected && !(prompt && prompt->is_object()));
}

std::string report_tooltip(const WorkflowMappingReport& r) {
    std::vector<std::string> lines = {"Workflow: " + r.workflow_file.string(),
                                      "Sidecar: " + r.sidecar_path.string()};
    // Ends here because the lines below all describe a saved setup.
    if (!r.has_sidecar()) {
        lines.push_back("Status: no DCC setup saved yet");
        return join(lines, "\n");
    }
    if (!r.summary.empty()) lines.push_back("Summary: " + r.summary);
    if (!r.details_for_workflow.empty()) lines.push_back("Details: " + r.details_for_workflow);
    // Both comparisons appear only when a value was stored. They can differ: a changed hash beside
    // a matching fingerprint means the bytes moved but the fingerprinted content did not. An
    // unreadable file shows as changed, since its current values are empty.
    if (!r.stored_hash.empty())
        lines.push_back(std::string("Exact file hash: ") +
                        (r.stored_hash == r.current_hash ? "match" : "changed"));
    if (!r.stored_fingerprint.empty())
        lines.push_back(std::string("Semantic fingerprint: ") +
                        (r.stored_fingerprint == r.current_fingerprint ? "match" : "changed"));
    // Uses the full word "resolution" and keeps the case as stored, unlike the details line.
    std::vector<std::string> owners = owner_pairs(r.sidecar, "resolution", false);
    if (!owners.empty()) lines.push_back("Ownership: " + join(owners, ", "));
    if (r.problems.empty()) {
        lines.push_back("Problems: none");
    } else {
        lines.push_back("Problems:");
        // Ten problems give eight lines and then "- +2 more".
        for (std::size_t i = 0; i < r.problems.size() && i < 8; ++i) lines.push_back("- " + r.problems[i]);
        if (r.problems.size() > 8) lines.push_back("- +" + std::to_string(r.problems.size() - 8) + " more");
    }
    return join(lines, "\n");
}

// This and the wrappers below each run a whole evaluation, with file reads and possibly an engine
// request. A caller that needs several of these texts should evaluate once and pass the report to
// the report functions.
StatusBadge workflow_mapping_status(const fs::path& workflow_file) {
    return report_status(evaluate_workflow_mapping(workflow_file));
}
std::string workflow_mapping_actionable_card_text(const fs::path& workflow_file) {
    return report_card_text(evaluate_workflow_mapping(workflow_file));
}
std::string workflow_mapping_actionable_state(const fs::path& workflow_file) {
    return report_card_state(evaluate_workflow_mapping(workflow_file));
}
bool workflow_mapping_ready(const fs::path& workflow_file) {
    return report_ready(evaluate_workflow_mapping(workflow_file));
}
std::string workflow_mapping_tooltip(const fs::path& workflow_file) {
    return report_tooltip(evaluate_workflow_mapping(workflow_file));
}

}  // namespace orvenmark::mapping_status
