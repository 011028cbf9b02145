/*
 * Turns a parsed workflow and its stored mapping into an editable form state, and an edited state
 * back into the mapping JSON. gather_file_inputs first fills the inputs that come from files. The
 * MappingForm constructor then indexes the parameters, sorts them into candidate lists and works
 * out an initial state and a set of suggestions. After that the form holds no current state of its
 * own: the caller keeps a MappingFormState and passes it in, evaluate reports hints, warnings and
 * whether saving is allowed, and build_mapping writes the result. The lookup maps hold pointers
 * into the form's own parsed workflow and prompt target list, so neither may change after
 * construction.
 */
#include "manager/workflows/mapping_form.h"

#include "manager/workflows/mapping_status.h"
#include "manager/workflows/model_catalog.h"
#include "manager/workflows/prompt_heuristics.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/json_text.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <type_traits>

namespace orvenmark::mapping_form {

using core::workflow_parser::ImageInput;
using core::workflow_parser::VideoInput;
using core::workflow_parser::WorkflowOutput;
using json_text::contains;
using json_text::lower;
using json_text::member;
using json_text::member_text;
using json_text::text_of;
using json_text::trim;
using json_text::upper;

namespace {

// Compared with names that went through norm, so each entry must be lower case. The array size
// must follow the number of entries: too few entries would leave empty views at the end, and those
// would match a parameter with a blank input name.
constexpr std::array<std::string_view, 18> RECOMMENDED_CONTROL_NAMES = {
    "cfg",       "eta",       "blend",     "noise",       "shift",        "steps",
    "top_k",     "top_p",     "weight",    "denoise",     "guidance",     "strength",
    "cfg_scale", "num_steps", "scheduler", "temperature", "sampler_name", "guidance_scale"};

// Candidates are taken in workflow order, so when more than eight qualify the first eight win.
constexpr std::size_t MAX_RECOMMENDED_CONTROLS = 8;

// The form in which titles, types and input names are compared, so " Load Image " and "load image"
// count as equal. Node keys are not passed through it.
std::string norm(std::string_view text) {
    return lower(trim(text));
}

// The identifier under which a parameter appears in the drop-downs, the lookup map and the check
// lists. Node "12:5" with input "text" gives "12:5:text", which is why split_param_value cuts at
// the last colon.
std::string param_value(const WorkflowParam& p) {
    return p.node_key + ":" + p.input_name;
}

using text::join;

// The order of keys is their precedence. A key whose text is empty counts as absent, so the next
// one is tried.
std::string first_member_text(const Json& obj, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        std::string v = member_text(obj, k);
        if (!v.empty()) return v;
    }
    return {};
}

// A missing, null or wrongly typed member reads as an empty object, so callers can look up fields
// without checking first. The result is a reference, either into the document or to the static
// empty object, so it is good only while that document lives.
const Json& object_or_empty(const Json* value) {
    static const Json empty = Json::object();
    return value && value->is_object() ? *value : empty;
}

// The array counterpart of object_or_empty: a member that is not a list is looped over zero times.
const Json& list_or_empty(const Json* value) {
    static const Json empty = Json::array();
    return value && value->is_array() ? *value : empty;
}

bool contains_any_of(std::string_view hay, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(hay, n); });
}

// The role an output is saved with when its item says "auto" (no depth or normal step).
std::string fallback_output_role(const std::string& title_raw, const std::string& type_raw) {
    // The first matching test decides, so "Background Video" is "video" and not "background".
    // Unlike suggest_output_role, a title such as "Depth Pass" ends as "aux" here, and "Depth
    // Preview" as "preview".
    const std::string title = norm(title_raw), type = norm(type_raw);
    if (contains(type, "video") || contains(title, "video")) return "video";
    if (contains_any_of(title, {"object", "hero", "foreground"})) return "objects";
    if (contains(title, "background")) return "background";
    if (contains_any_of(title, {"alpha", "matte", "mask"})) return "alpha";
    if (contains(type, "preview") || contains(title, "preview")) return "preview";
    return "aux";
}

// Rank used by suggest_primary_output_key, where the lowest number wins. A role outside the table
// gets 9 and so comes after "video".
int role_priority(const std::string& role) {
    static const std::map<std::string, int> order = {{"primary", 0},    {"preview", 1}, {"objects", 2},
                                                     {"background", 3}, {"aux", 4},     {"depth", 5},
                                                     {"normal", 6},     {"alpha", 7},   {"video", 8}};
    auto it = order.find(role);
    return it == order.end() ? 9 : it->second;
}

bool has_candidate(const CandidateList& items, const std::string& value) {
    return std::any_of(items.begin(), items.end(), [&](const Candidate& c) { return c.value == value; });
}

// A drop-down shows "None" for a value that is not one of its entries.
std::string shown(const CandidateList& items, const std::string& value) {
    return has_candidate(items, value) ? value : std::string();
}

// Brings a stored owner down to the two values the form offers. Everything else, an empty text
// included, becomes "houdini"; owner_of reads an empty text the other way, as "workflow".
std::string shown_owner(const std::string& value) {
    return value == "houdini" || value == "workflow" ? value : std::string("houdini");
}

// An unknown or empty mode falls back to patching the node inputs, the same default mode_of gives
// an empty one.
std::string shown_mode(const std::string& value) {
    return value == "patch_node_inputs" || value == "workflow_owned" || value == "legacy_auto_patch"
               ? value
               : std::string("patch_node_inputs");
}

// Reads an owner from a form state: an empty one counts as "workflow", and other text passes
// through unchanged.
std::string owner_of(const std::string& value) {
    return value.empty() ? std::string("workflow") : value;
}
std::string mode_of(const std::string& value) {
    return value.empty() ? std::string("patch_node_inputs") : value;
}
// Resolution has no owner field in the state; its owner follows from the mode. "workflow_owned"
// gives "workflow", while patching and "legacy_auto_patch" both give "houdini".
std::string resolution_owner(const MappingFormState& s) {
    return mode_of(s.resolution_mode) == "workflow_owned" ? "workflow" : "houdini";
}

// The comparison is exact, so callers pass the mode through norm first.
bool is_locked_mode(const std::string& mode) {
    return mode == "input_locked" || mode == "video_locked" || mode == "realtime_locked";
}

// Replaces the ticks instead of adding to them: an item whose value is not listed is unticked,
// even if the user had ticked it. Both sides are trimmed, and blank values are dropped so that
// they can't tick an item with a blank value.
void set_checked_values(std::vector<CheckItem>& items, const std::vector<std::string>& values) {
    std::set<std::string> wanted;
    for (const auto& v : values)
        if (!trim(v).empty()) wanted.insert(trim(v));
    for (auto& item : items) item.checked = wanted.count(trim(item.value)) > 0;
}

std::string plural_s(std::size_t n) {
    return n == 1 ? "" : "s";
}

}  // namespace

// ---- state ----

const std::vector<std::string>& image_role_names() {
    // This order is the index used for image roles throughout: image_role, the roles and defaults
    // tables in compute_initial and the suggested roles rely on it, so a change here has to be
    // made in all of them. The names are also the keys build_mapping writes under "image_inputs".
    static const std::vector<std::string> names = {"primary", "reference", "style",      "alpha",
                                                   "depth",   "normal",    "background", "objects"};
    return names;
}

std::string& MappingFormState::image_role(std::size_t index) {
    // Must list the fields in the order of image_role_names, or a role would be read and saved
    // under another role's name.
    std::array<std::string*, IMAGE_ROLE_COUNT> roles = {&primary, &reference, &style,      &alpha,
                                                        &depth,   &normal,    &background, &objects};
    // An index of IMAGE_ROLE_COUNT or more throws std::out_of_range.
    return *roles.at(index);
}

const std::string& MappingFormState::image_role(std::size_t index) const {
    // Casting away const is sound here because the other overload only picks a field and changes
    // nothing, and the result goes back out as a const reference.
    return const_cast<MappingFormState*>(this)->image_role(index);
}

// ---- inputs ----

void gather_file_inputs(MappingFormInputs& inputs) {
    // The caller must have set workflow_file and entry, since everything below is derived from
    // them. The parsed workflow and the sidecar are not filled here. It has to run before the
    // inputs are moved into a MappingForm, which works out its initial state in the constructor.
    const Json document = workflow_mapping::load_json_utf8(inputs.workflow_file);
    inputs.ui_format = core::workflow_parser::is_workflow_format(document);
    inputs.policy = workflow_mapping::workflow_resolution_policy(inputs.entry, inputs.workflow_file);
    // The later readers take an empty object to mean that there is no policy.
    if (!inputs.policy.is_object()) inputs.policy = Json::object();
    inputs.expected_bits = mapping_status::workflow_expected_setup_bits(inputs.workflow_file, inputs.entry);
    inputs.optional_bits = mapping_status::workflow_optional_setup_bits(inputs.workflow_file, inputs.entry);
    inputs.setup_notes = mapping_status::workflow_setup_notes(inputs.workflow_file, inputs.entry);
    std::vector<Json> rows;
    // Without a usable "models" list the index is still created, just with no rows.
    // catalog_matches then searches this empty index and does not take its path for a missing
    // catalog.
    const Json catalog = model_catalog::load_model_catalog();
    if (const Json* models = member(catalog, "models"); models && models->is_array())
        for (const auto& row : *models) rows.push_back(row);
    inputs.catalog = std::make_shared<const model_catalog::CatalogIndex>(std::move(rows));
}

// ---- labels and small readers ----

std::string param_label(const WorkflowParam& param) {
    // The input name is added only when it says more than the title. Title "KSampler", input
    // "seed", key "3" gives "KSampler • seed [3]", while title "Steps" with input "steps" gives
    // "Steps [3]". Without a title the input name is used, and without that the key stands on both
    // sides.
    const std::string title = trim(param.node_title), input = trim(param.input_name),
                      key = trim(param.node_key);
    if (!title.empty() && !input.empty() && lower(title) != lower(input))
        return title + " \u2022 " + input + " [" + key + "]";
    if (!title.empty()) return title + " [" + key + "]";
    return (input.empty() ? key : input) + " [" + key + "]";
}

std::string input_label(const std::string& node_title, const std::string& node_key) {
    return node_title + " [" + node_key + "]";
}

std::string output_label(const WorkflowOutput& output) {
    return output.node_title + " (" + output.node_type + ") [" + output.node_key + "]";
}

// Reduces a saved target, in any of its accepted spellings, to the value a drop-down entry has.
// {"node": "3", "field": "seed"} gives "3:seed"; without an input it gives the bare node key,
// which is the form image, video and output entries use.
std::string target_to_combo_value(const Json& entry_spec) {
    if (entry_spec.is_object()) {
        const std::string key = first_member_text(entry_spec, {"node_key", "node", "target"});
        const std::string input = first_member_text(entry_spec, {"input_name", "input", "field"});
        if (!key.empty() && !input.empty()) return key + ":" + input;
        return key;
    }
    // Null means that no target was saved; anything else that is not an object is taken as its
    // trimmed text.
    if (entry_spec.is_null()) return {};
    return trim(text_of(entry_spec));
}

std::pair<std::string, std::string> split_param_value(const std::string& value) {
    // Cuts at the last colon because node keys may contain colons: "12:5:text" gives "12:5" and
    // "text". Without a colon the whole value is the node key and the input is empty.
    const auto at = value.rfind(':');
    if (at == std::string::npos) return {value, {}};
    return {value.substr(0, at), value.substr(at + 1)};
}

std::string suggest_output_role(const std::string& node_title, const std::string& node_type) {
    // The tests run from top to bottom and the first hit decides, so "Depth Mask" becomes "alpha"
    // and not "depth". The node type matters just for video and preview; the other roles come from
    // the title alone.
    const std::string title = norm(node_title), type = norm(node_type);
    if (contains(type, "video") || contains(title, "video")) return "video";
    if (contains_any_of(title, {"object", "hero", "foreground"})) return "objects";
    if (contains(title, "background")) return "background";
    if (contains_any_of(title, {"alpha", "matte", "mask"})) return "alpha";
    // A lone "z" or a closing " z" marks a depth pass, as in "Render Z". Searching for the letter
    // anywhere would also catch a title like "Resize".
    if (contains(title, "depth") || title.ends_with(" z") || title == "z") return "depth";
    if (contains(title, "normal")) return "normal";
    if (contains(type, "preview") || contains(title, "preview")) return "preview";
    return "aux";
}

// Picks the hero among all the given outputs, ticked or not, by the rank of their suggested roles.
// With a "Mask" (alpha, 7), a "Save Image" (aux, 4) and a "Preview" (preview, 1) the preview wins.
// The result is empty when no output has a node key.
std::string suggest_primary_output_key(const std::vector<WorkflowOutput>& outputs) {
    const WorkflowOutput* best = nullptr;
    int best_priority = 0;
    for (const auto& output : outputs) {
        if (trim(output.node_key).empty()) continue;
        const int priority = role_priority(suggest_output_role(output.node_title, output.node_type));
        // Equal ranks are settled by the smaller node key, which makes the choice independent of
        // the order of the outputs. Keys are compared as text, so "10" comes before "9".
        if (!best || priority < best_priority ||
            (priority == best_priority && output.node_key < best->node_key)) {
            best = &output;
            best_priority = priority;
        }
    }
    return best ? best->node_key : std::string();
}

std::string ownership_text(const MappingFormState& s) {
    return "Source of truth: prompt=" + owner_of(s.prompt_owner) + "  |  seed=" + owner_of(s.seed_owner) +
           "  |  model=" + owner_of(s.model_owner) + "  |  res=" + resolution_owner(s);
}

// Uses the most readable form the target allows: "KSampler.seed [3]" with a title, "3.seed"
// without one, the bare key when there is no input name, and "none" when nothing is left.
std::string param_target_text(const std::optional<Json>& target) {
    if (!target) return "none";
    const std::string title = member_text(*target, "node_title"), input = member_text(*target, "input_name"),
                      key = member_text(*target, "node_key");
    if (!title.empty() && !input.empty()) return title + "." + input + " [" + key + "]";
    if (!key.empty() && !input.empty()) return key + "." + input;
    return key.empty() ? "none" : key;
}

std::string image_target_text(const std::optional<Json>& target) {
    if (!target) return "none";
    const std::string title = member_text(*target, "node_title"), key = member_text(*target, "node_key");
    if (!title.empty() && !key.empty()) return title + " [" + key + "]";
    return key.empty() ? "none" : key;
}

// ---- the form ----

MappingForm::MappingForm(MappingFormInputs inputs) : inputs_(std::move(inputs)) {
    // From here on these three are objects, so their empty() can serve as a test. compute_initial
    // takes an empty sidecar to mean that no mapping has been saved yet.
    if (!inputs_.sidecar.is_object()) inputs_.sidecar = Json::object();
    if (!inputs_.entry.is_object()) inputs_.entry = Json::object();
    if (!inputs_.policy.is_object()) inputs_.policy = Json::object();
    // Must refer to the member, not to the constructor argument, which has been moved from. The
    // pointers stored below point into this data.
    const ParsedWorkflow& parsed = inputs_.parsed;

    // Two parameters with the same node key and input name share one value; the first is kept and
    // the later one is not indexed. param_order_ repeats the entries in workflow order, because
    // the map sorts them by text and the fallback searches need the first match in the workflow.
    for (const auto& p : parsed.params) {
        const std::string value = param_value(p);
        if (param_by_value_.emplace(value, &p).second) param_order_.emplace_back(value, &p);
    }
    std::vector<WorkflowParam> found = prompt_heuristics::manager_find_prompt_targets(parsed.prompt);
    for (auto& t : found)
        if (!param_by_value_.count(param_value(t))) prompt_targets_.push_back(std::move(t));
    // prompt_targets_ no longer grows: pointers into it stay valid.
    for (const auto& t : prompt_targets_) {
        // Indexed after the parsed parameters, so a search through param_order_ meets a parsed
        // parameter first.
        const std::string value = param_value(t);
        if (param_by_value_.emplace(value, &t).second) param_order_.emplace_back(value, &t);
    }
    // These maps are keyed by bare node key, without an input name. For a repeated key the first
    // item stays.
    for (const auto& i : parsed.image_inputs) image_by_key_.emplace(i.node_key, &i);
    for (const auto& v : parsed.video_inputs) video_by_key_.emplace(v.node_key, &v);
    for (const auto& o : parsed.outputs) output_by_key_.emplace(o.node_key, &o);

    // Each parameter lands in exactly one list, the first whose test it passes, so the order of
    // the tests counts. "noise_seed" becomes a seed candidate through its ending and "tile_width"
    // a width candidate, provided no earlier test took them. What passes no test can be offered as
    // an exposed control.
    for (const auto& p : parsed.params) {
        const Candidate c{param_label(p), param_value(p)};
        const std::string name = norm(p.input_name);
        if (prompt_heuristics::manager_is_prompt_like_param(p.node_title, p.node_type, p.input_name,
                                                            p.value_type))
            prompt_items_.push_back(c);
        else if (prompt_heuristics::in_name_set(name, prompt_heuristics::MANAGER_SEED_INPUT_NAMES) ||
                 name.ends_with("_seed"))
            seed_items_.push_back(c);
        else if (prompt_heuristics::manager_is_model_like_param(p))
            model_items_.push_back(c);
        else if (prompt_heuristics::in_name_set(name, prompt_heuristics::MANAGER_WIDTH_INPUT_NAMES) ||
                 name.ends_with("_width"))
            width_items_.push_back(c);
        else if (prompt_heuristics::in_name_set(name, prompt_heuristics::MANAGER_HEIGHT_INPUT_NAMES) ||
                 name.ends_with("_height"))
            height_items_.push_back(c);
        else
            exposable_items_.push_back(c);
    }
    for (const auto& t : found) {
        const std::string value = param_value(t);
        if (!has_candidate(prompt_items_, value)) prompt_items_.push_back({param_label(t), value});
    }

    // Recommendations come just from the parameters left over by the sorting above, so a seed or
    // model candidate isn't also recommended as a control. Drop-down (COMBO) and on/off (BOOLEAN)
    // inputs qualify by type, whatever their name; others need a name from the list.
    for (const auto& c : exposable_items_) {
        if (recommended_exposed_.size() >= MAX_RECOMMENDED_CONTROLS) break;
        const WorkflowParam* p = param_by_value(c.value);
        if (!p) continue;
        const std::string vt = upper(trim(p->value_type));
        const std::string name = norm(p->input_name);
        if (vt == "COMBO" || vt == "BOOLEAN" ||
            std::find(RECOMMENDED_CONTROL_NAMES.begin(), RECOMMENDED_CONTROL_NAMES.end(), name) !=
                RECOMMENDED_CONTROL_NAMES.end())
            recommended_exposed_.push_back(c.value);
    }
    // Has to come last: it reads the candidate lists, the lookup maps and the recommended controls
    // built above.
    compute_initial();
}

const WorkflowParam* MappingForm::param_by_value(const std::string& value) const {
    // The match is exact, so callers trim the value first. Null means that the value names no
    // known parameter, as with an empty selection.
    auto it = param_by_value_.find(value);
    return it == param_by_value_.end() ? nullptr : it->second;
}

CandidateList MappingForm::image_items() const {
    // The value of an image entry is the bare node key, and the order is that of the workflow.
    CandidateList out;
    for (const auto& i : inputs_.parsed.image_inputs)
        out.push_back({input_label(i.node_title, i.node_key), i.node_key});
    return out;
}

CandidateList MappingForm::output_items() const {
    CandidateList out;
    for (const auto& o : inputs_.parsed.outputs) out.push_back({output_label(o), o.node_key});
    return out;
}

std::pair<int, int> MappingForm::model_param_options_summary() const {
    // Counts parameters that look like a model and, second, those among them that carry an option
    // list. It runs over param_order_, so a repeated value counts once.
    int models = 0, with_options = 0;
    for (const auto& [value, p] : param_order_) {
        if (!prompt_heuristics::manager_is_model_like_param(*p)) continue;
        ++models;
        if (!p->options.empty()) ++with_options;
    }
    return {models, with_options};
}

std::string MappingForm::resolve_saved_param_value(const Json& raw) const {
    // Finds the present drop-down value for a saved target. The exact node key and input come
    // first; if they are gone, the saved input name, node title and node type are searched, which
    // keeps a mapping usable after node keys changed. A target saved as node "7", input "text",
    // title "Positive" resolves to "12:text" if that node is now "12". If nothing matches, the
    // saved value comes back as it was, and shown later turns it into None.
    Json entry_spec = raw;
    // The normalizing step may point the saved target to another node, so it has to run before the
    // lookup by key. It is applied to a copy; the sidecar stays as loaded.
    if (entry_spec.is_object())
        if (auto moved =
                prompt_heuristics::normalize_manager_prompt_target(inputs_.parsed.prompt, entry_spec))
            entry_spec = *moved;
    const std::string direct = target_to_combo_value(entry_spec);
    if (!direct.empty() && param_by_value_.count(direct)) return direct;
    // A target saved as plain text has no title or type to search by.
    if (!entry_spec.is_object()) return direct;
    const std::string input = norm(first_member_text(entry_spec, {"input_name", "input"}));
    const std::string title = norm(first_member_text(entry_spec, {"node_title", "title"}));
    const std::string type = norm(first_member_text(entry_spec, {"node_type", "type"}));
    // With all three blank, each test below would be skipped and the first parameter of the
    // workflow would match.
    if (input.empty() && title.empty() && type.empty()) return direct;
    // Saved fields that are blank don't take part, and those present must all agree. When several
    // parameters fit, the first in param_order_ wins.
    for (const auto& [value, p] : param_order_) {
        if (!input.empty() && norm(p->input_name) != input) continue;
        if (!title.empty() && norm(p->node_title) != title) continue;
        if (!type.empty() && norm(p->node_type) != type) continue;
        return value;
    }
    return direct;
}

template <typename Item>
std::string MappingForm::resolve_saved_node_key(const Json& entry_spec,
                                                const std::map<std::string, const Item*>& items) const {
    // The node-level version of resolve_saved_param_value, for images, videos and outputs: the
    // saved key first, then title and type, and in the end the saved value unchanged.
    const std::string direct = target_to_combo_value(entry_spec);
    if (items.count(direct)) return direct;
    if (!entry_spec.is_object()) return direct;
    const std::string title = norm(first_member_text(entry_spec, {"node_title", "title"}));
    const std::string type = norm(first_member_text(entry_spec, {"node_type", "type"}));
    // Without this, blank title and type would match the first item of the list.
    if (title.empty() && type.empty()) return direct;
    // In the workflow's own order, not the map's.
    auto matches = [&](const auto& item) {
        return (title.empty() || norm(item.node_title) == title) &&
               (type.empty() || norm(item.node_type) == type);
    };
    // Chooses the list that belongs to the item type at compile time. The last branch takes
    // whatever is neither an image nor a video as an output, so a new item type needs a branch of
    // its own.
    if constexpr (std::is_same_v<Item, ImageInput>) {
        for (const auto& i : inputs_.parsed.image_inputs)
            if (matches(i)) return i.node_key;
    } else if constexpr (std::is_same_v<Item, VideoInput>) {
        for (const auto& v : inputs_.parsed.video_inputs)
            if (matches(v)) return v.node_key;
    } else {
        for (const auto& o : inputs_.parsed.outputs)
            if (matches(o)) return o.node_key;
    }
    return direct;
}

std::string MappingForm::default_image_key(const std::vector<const char*>& tokens,
                                           bool fallback_first) const {
    // The order of the image inputs outranks the order of the tokens: the first input whose title
    // contains any token wins. With the tokens "load image" and "source", inputs titled "Source
    // Plate" and then "Load Image" give the first one, although its token comes second.
    const auto& items = inputs_.parsed.image_inputs;
    if (items.empty()) return {};
    std::vector<std::string> wanted;
    for (const char* t : tokens)
        if (!norm(t).empty()) wanted.push_back(norm(t));
    for (const auto& item : items) {
        const std::string title = norm(item.node_title);
        for (const auto& t : wanted)
            if (contains(title, t)) return item.node_key;
    }
    // Without a matching title the role stays empty, unless the caller asked for the first image
    // input instead.
    return fallback_first ? items.front().node_key : std::string();
}

void MappingForm::compute_initial() {
    // Resolves the stored mapping, fills gaps with defaults, and leaves two results. suggested_
    // keeps the resolved values even if no drop-down has them, while initial_ holds what the form
    // can show. It also fills saved_output_roles_, which suggested_form_state uses later.
    const Json& stored = inputs_.sidecar;
    // Decides whether ticks may be proposed. For a stored mapping, an empty list of videos,
    // outputs or exposed parameters stays empty, since it may be what was saved; proposals for
    // these are made just when nothing is stored.
    const bool is_new = stored.empty();
    const ParsedWorkflow& parsed = inputs_.parsed;
    // A missing field and a stored null, which build_mapping writes for an unmapped target, both
    // become an empty object, so they are resolved alike.
    auto stored_spec = [&](const char* key) -> Json {
        const Json* v = member(stored, key);
        return v && !v->is_null() ? *v : Json::object();
    };

    std::string prompt = resolve_saved_param_value(stored_spec("prompt"));
    std::string seed = resolve_saved_param_value(stored_spec("seed"));
    std::string model = resolve_saved_param_value(stored_spec("model"));

    const Json& ownership = object_or_empty(member(stored, "ownership"));
    // A stored owner wins. Without one, a target that was found means "houdini" and none means
    // "workflow". This must run before the first-candidate defaults are filled in below, or a new
    // mapping would count the guessed targets as saved ones and start with "houdini".
    auto owner = [&](const char* key, const std::string& resolved) {
        const std::string v = norm(member_text(ownership, key));
        if (!v.empty()) return v;
        return resolved.empty() ? std::string("workflow") : std::string("houdini");
    };
    const std::string prompt_owner = owner("prompt", prompt), seed_owner = owner("seed", seed),
                      model_owner = owner("model", model);

    // Stored resolution targets: one that resolves to a height candidate (and not a width one)
    // fills Height, one resolving to a width candidate fills Width, the rest go by position. A
    // mapping saved with only a height target stores it first, so reading by position alone would
    // lose it on the next save.
    const Json& resolution = object_or_empty(member(stored, "resolution"));
    std::string mode = member_text(resolution, "mode");
    if (mode.empty()) mode = "patch_node_inputs";
    std::string width, height;
    {
        const Json& targets = list_or_empty(member(resolution, "targets"));
        std::vector<std::string> resolved;
        for (const auto& t : targets) resolved.push_back(resolve_saved_param_value(t));
        // Marks targets already placed by their kind, so that the steps by position don't place
        // them a second time.
        std::vector<bool> used(resolved.size(), false);
        for (std::size_t i = 0; i < resolved.size(); ++i) {
            const bool is_w = has_candidate(width_items_, resolved[i]);
            const bool is_h = has_candidate(height_items_, resolved[i]);
            // For a single saved target "5:height", this sets height and marks it used. The step
            // by position then leaves width empty, where it would otherwise have put "5:height" in
            // Width.
            if (is_h && !is_w && height.empty()) {
                height = resolved[i];
                used[i] = true;
            } else if (is_w && width.empty()) {
                width = resolved[i];
                used[i] = true;
            }
        }
        // Targets found in neither list fall back to their position, first for width and second
        // for height, and only into a slot that is still empty. From the third target on, position
        // counts for nothing.
        if (resolved.size() >= 1 && !used[0] && width.empty()) width = resolved[0];
        if (resolved.size() >= 2 && !used[1] && height.empty()) height = resolved[1];
    }

    const Json& images = object_or_empty(member(stored, "image_inputs"));
    // The keys are alternative spellings in order of precedence. The first one present and not
    // null decides, even if it resolves to an empty key.
    auto image = [&](std::initializer_list<const char*> keys) {
        for (const char* k : keys) {
            const Json* v = member(images, k);
            if (v && !v->is_null()) return resolve_saved_node_key(*v, image_by_key_);
        }
        return std::string();
    };
    // The indexes below follow image_role_names.
    std::vector<std::string> roles(IMAGE_ROLE_COUNT);
    roles[0] = image({"primary"});
    // This role is stored as a list, but the form has one slot for it, so the first entry is read.
    // An empty "reference" list lets "reference_images" be tried.
    for (const char* key : {"reference", "reference_images"}) {
        const Json& list = list_or_empty(member(images, key));
        if (!list.empty()) {
            roles[1] = resolve_saved_node_key(list.front(), image_by_key_);
            break;
        }
    }
    roles[2] = image({"style", "style_image"});
    roles[3] = image({"alpha", "alpha_image"});
    roles[4] = image({"depth", "depth_image"});
    roles[5] = image({"normal", "normal_image"});
    roles[6] = image({"background", "background_image"});
    roles[7] = image({"objects", "objects_image", "foreground"});

    std::vector<std::string> videos;
    // A video whose node no longer exists keeps its saved key here. It reaches the suggestions but
    // ticks nothing, since the form lists just the videos of the parsed workflow.
    for (const auto& item : list_or_empty(member(stored, "video_inputs"))) {
        std::string key = resolve_saved_node_key(item, video_by_key_);
        if (!key.empty()) videos.push_back(std::move(key));
    }

    // Fills blank targets, for a stored mapping as well as for a new one. A saved target that
    // could not be resolved is not blank, so it is not replaced by a guess and will show as None.
    if (prompt.empty() && !prompt_items_.empty()) prompt = trim(prompt_items_.front().value);
    if (seed.empty() && !seed_items_.empty()) seed = trim(seed_items_.front().value);
    if (model.empty() && !model_items_.empty()) model = trim(model_items_.front().value);
    // Width and height are filled just when there is exactly one candidate; with two or more the
    // field stays empty for the user to decide.
    if (width.empty() && width_items_.size() == 1) width = width_items_.front().value;
    if (height.empty() && height_items_.size() == 1) height = height_items_.front().value;
    // One row for each role, in the order of image_role_names. The flag allows falling back to the
    // first image input, which is set for the primary image alone.
    const std::array<std::pair<std::vector<const char*>, bool>, IMAGE_ROLE_COUNT> defaults = {{
        {{"load image", "editor", "source"}, true},
        {{"reference"}, false},
        {{"style"}, false},
        {{"alpha", "mask"}, false},
        {{"depth", "z"}, false},
        {{"normal"}, false},
        {{"background"}, false},
        {{"object", "hero", "foreground"}, false},
    }};
    // Roles are filled independently, so one image input may serve several: a single input titled
    // "Mask Source" becomes both primary and alpha.
    for (std::size_t i = 0; i < IMAGE_ROLE_COUNT; ++i)
        if (roles[i].empty()) roles[i] = default_image_key(defaults[i].first, defaults[i].second);
    if (videos.empty() && is_new)
        for (const auto& v : parsed.video_inputs)
            if (!trim(v.node_key).empty()) videos.push_back(v.node_key);

    std::vector<std::string> ticked;
    std::string stored_hero;
    bool hero_found = false;
    // Collects the stored ticks, the hero and the other roles in one pass. The first output with
    // the role "primary" becomes the hero, and a later one with that role just stays ticked.
    // "primary" is not put in saved_output_roles_, because the hero has a field of its own in the
    // state.
    for (const auto& item : list_or_empty(member(stored, "outputs"))) {
        const std::string key = resolve_saved_node_key(item, output_by_key_);
        ticked.push_back(key);
        // An output stored as a plain key is ticked but carries no role.
        if (!item.is_object()) continue;
        const std::string role = norm(member_text(item, "role"));
        if (role.empty()) continue;
        if (role == "primary") {
            if (!hero_found) {
                stored_hero = key;
                hero_found = true;
            }
        } else if (!key.empty()) {
            saved_output_roles_[key] = role;
        }
    }
    if (ticked.empty() && is_new)
        for (const auto& o : parsed.outputs)
            if (!trim(o.node_key).empty()) ticked.push_back(o.node_key);
    std::string hero = stored_hero;
    // Runs only if something is ticked, so a stored mapping without outputs doesn't get a hero.
    if (hero.empty() && !ticked.empty()) hero = suggest_primary_output_key(parsed.outputs);

    std::vector<std::string> exposed;
    for (const auto& item : list_or_empty(member(stored, "exposed_params")))
        if (item.is_object()) exposed.push_back(resolve_saved_param_value(item));
    // Must stay limited to new mappings, or a user who saved with no exposed controls would find
    // the recommended ones ticked again.
    if (exposed.empty() && is_new) exposed = recommended_exposed_;

    // Values go in unfiltered; suggested_form_state passes them through the candidate lists when
    // they are used.
    suggested_ = SuggestedState{};
    suggested_.prompt = prompt;
    suggested_.prompt_owner = prompt_owner;
    suggested_.seed = seed;
    suggested_.seed_owner = seed_owner;
    suggested_.model = model;
    suggested_.model_owner = model_owner;
    suggested_.image_roles = roles;
    suggested_.resolution_mode = mode;
    suggested_.resolution_width = width;
    suggested_.resolution_height = height;
    suggested_.video_inputs = videos;
    suggested_.outputs = ticked;
    suggested_.hero_output = hero;
    suggested_.output_roles = saved_output_roles_;
    suggested_.exposed_params = exposed;

    // Unlike suggested_, this state holds just values the form can show. A saved target that
    // matches no candidate becomes empty here, so saving the state unchanged would store it as
    // unmapped.
    MappingFormState s;
    s.prompt = shown(prompt_items_, prompt);
    s.prompt_owner = shown_owner(prompt_owner);
    s.seed = shown(seed_items_, seed);
    s.seed_owner = shown_owner(seed_owner);
    s.model = shown(model_items_, model);
    s.model_owner = shown_owner(model_owner);
    const CandidateList image_list = image_items();
    for (std::size_t i = 0; i < IMAGE_ROLE_COUNT; ++i) s.image_role(i) = shown(image_list, roles[i]);
    s.resolution_mode = shown_mode(mode);
    s.resolution_width = shown(width_items_, width);
    s.resolution_height = shown(height_items_, height);
    s.hero_output = shown(output_items(), hero);
    const std::set<std::string> ticked_set(ticked.begin(), ticked.end());
    for (const auto& o : parsed.outputs) {
        // The role starts as "auto", which output_role_for settles at save time. A saved role
        // replaces it, and a new mapping gets a suggested role instead. The hero of a stored
        // mapping therefore usually shows "auto", and selected_outputs makes it "primary" again.
        CheckItem item{output_label(o), o.node_key, ticked_set.count(o.node_key) > 0, "auto"};
        if (auto it = saved_output_roles_.find(o.node_key); it != saved_output_roles_.end())
            item.role = it->second;
        else if (is_new)
            item.role = suggest_output_role(o.node_title, o.node_type);
        s.outputs.push_back(std::move(item));
    }
    const std::set<std::string> video_set(videos.begin(), videos.end());
    for (const auto& v : parsed.video_inputs)
        s.video_inputs.push_back(
            {input_label(v.node_title, v.node_key), v.node_key, video_set.count(v.node_key) > 0});
    const std::set<std::string> exposed_set(exposed.begin(), exposed.end());
    for (const auto& c : exposable_items_)
        s.exposed_params.push_back({c.label, c.value, exposed_set.count(c.value) > 0});

    // The stored name comes first, then the one in the workflow's entry, then the workflow name
    // given with the inputs. A name of blanks counts as missing.
    std::string name = workflow_mapping::workflow_display_name_from_sidecar(stored);
    if (trim(name).empty()) name = member_text(inputs_.entry, "name");
    if (trim(name).empty()) name = inputs_.workflow_name;
    s.display_name = name;
    // Comes after the stored mode has been set, because a locking policy has to override it.
    apply_resolution_policy_defaults(s);
    initial_ = std::move(s);
}

MappingFormState MappingForm::initial_state() const {
    return initial_;
}

bool MappingForm::resolution_locked() const {
    return is_locked_mode(norm(member_text(inputs_.policy, "mode")));
}

std::string MappingForm::resolution_tooltip() const {
    // Empty when the workflow has no policy or the policy names no default owner.
    const std::string owner = norm(member_text(inputs_.policy, "owner_default"));
    if (inputs_.policy.empty() || owner.empty()) return {};
    return "Workflow metadata default: " + owner + " owns resolution for this workflow.";
}

bool MappingForm::apply_resolution_policy_defaults(MappingFormState& state) const {
    // A locking policy sets "workflow_owned" whatever was stored or chosen. "explicit_dimensions"
    // is merely a default, so it leaves a mapping that already has a setup alone. The result is
    // true just for the locking case.
    if (inputs_.policy.empty()) return false;
    const std::string mode = norm(member_text(inputs_.policy, "mode"));
    if (is_locked_mode(mode)) {
        state.resolution_mode = "workflow_owned";
        return true;
    }
    if (mode == "explicit_dimensions" && !has_existing_setup()) state.resolution_mode = "patch_node_inputs";
    return false;
}

MappingFormState MappingForm::suggested_form_state(const MappingFormState& current) const {
    // Starts from the current state so that the display name, the item labels and the lists
    // themselves survive. Targets, owners, ticks and roles are overwritten, including those the
    // user has changed.
    const SuggestedState& g = suggested_;
    MappingFormState s = current;
    s.prompt = shown(prompt_items_, g.prompt);
    // An empty owner has to be replaced before shown_owner sees it, because that function would
    // turn it into "houdini".
    s.prompt_owner = shown_owner(g.prompt_owner.empty() ? "workflow" : g.prompt_owner);
    s.seed = shown(seed_items_, g.seed);
    s.seed_owner = shown_owner(g.seed_owner.empty() ? "workflow" : g.seed_owner);
    s.model = shown(model_items_, g.model);
    s.model_owner = shown_owner(g.model_owner.empty() ? "workflow" : g.model_owner);
    const CandidateList image_list = image_items();
    for (std::size_t i = 0; i < IMAGE_ROLE_COUNT; ++i) s.image_role(i) = shown(image_list, g.image_roles[i]);
    s.resolution_mode = shown_mode(g.resolution_mode.empty() ? "patch_node_inputs" : g.resolution_mode);
    s.resolution_width = shown(width_items_, g.resolution_width);
    s.resolution_height = shown(height_items_, g.resolution_height);
    s.hero_output = shown(output_items(), g.hero_output);
    set_checked_values(s.video_inputs, g.video_inputs);
    set_checked_values(s.outputs, g.outputs);
    // Output roles come from the suggestions, then from the saved roles, and otherwise go back to
    // "auto". For a new mapping both sources are empty, so roles that initial_state had proposed
    // become "auto" here.
    std::map<std::string, std::string> roles;
    for (const auto& [k, v] : g.output_roles)
        if (!trim(k).empty() && !trim(v).empty()) roles[trim(k)] = norm(v);
    for (auto& item : s.outputs) {
        const std::string key = trim(item.value);
        if (auto it = roles.find(key); it != roles.end())
            item.role = it->second;
        else if (auto st = saved_output_roles_.find(key); st != saved_output_roles_.end())
            item.role = st->second;
        else
            item.role = "auto";
    }
    set_checked_values(s.exposed_params, g.exposed_params);
    // The suggested mode may break a lock in the policy, so the policy is applied again at the
    // end.
    apply_resolution_policy_defaults(s);
    return s;
}

void MappingForm::apply_recommended_output_roles(MappingFormState& state) const {
    // Sets a role on each listed output, ticked or not, and leaves the ticks alone. This uses
    // suggest_output_role, so depth and normal are recognized, which "auto" would not do.
    for (auto& item : state.outputs) {
        auto it = output_by_key_.find(item.value);
        item.role = it == output_by_key_.end()
                        ? "auto"
                        : suggest_output_role(it->second->node_title, it->second->node_type);
    }
    const std::string hero = suggest_primary_output_key(inputs_.parsed.outputs);
    // The current hero stays if no output has a usable key.
    if (!hero.empty()) state.hero_output = shown(output_items(), hero);
}

void MappingForm::apply_recommended_image_roles(MappingFormState& state) const {
    // Overwrites each role, so one without a suggestion is cleared to None even if the user had
    // set it.
    const CandidateList image_list = image_items();
    for (std::size_t i = 0; i < IMAGE_ROLE_COUNT; ++i)
        state.image_role(i) = shown(image_list, suggested_.image_roles[i]);
}

void MappingForm::apply_recommended_exposed_params(MappingFormState& state) const {
    set_checked_values(state.exposed_params, recommended_exposed_);
}

// ---- readers ----

std::optional<Json> MappingForm::param_target(const std::string& raw, bool is_prompt) const {
    // Turns a drop-down value into the JSON target that is saved. Nothing comes back for a blank
    // value or one without a colon, such as "12", and the checks below take that as unmapped. A
    // value that names no known parameter still gives a target, holding just the key and input
    // split from the text.
    const std::string value = trim(raw);
    if (value.empty() || value.find(':') == std::string::npos) return std::nullopt;
    const WorkflowParam* p = param_by_value(value);
    // A known parameter names its own node key and input: node keys may hold colons ("12:5").
    const auto [key, input] = p ? std::pair(p->node_key, p->input_name) : split_param_value(value);
    Json target = Json::object();
    target["node_key"] = key;
    target["input_name"] = input;
    // The title and type are what resolve_saved_param_value searches by when the node key no
    // longer fits.
    if (p) {
        target["node_title"] = p->node_title;
        target["node_type"] = p->node_type;
        target["value_type"] = p->value_type;
        target["label"] = p->input_name;
    }
    // Applied just for the prompt: the heuristics may name a better node than the one selected,
    // and that one is saved. Callers that check or show the prompt pass the same flag, so they see
    // the target that will be stored.
    if (is_prompt)
        if (auto moved = prompt_heuristics::normalize_manager_prompt_target(inputs_.parsed.prompt, target))
            return *moved;
    return target;
}

std::optional<Json> MappingForm::image_target(const std::string& raw) const {
    // A key that is no longer in the workflow is still written, but without title and type.
    const std::string value = trim(raw);
    if (value.empty()) return std::nullopt;
    Json target = Json::object();
    target["node_key"] = value;
    if (auto it = image_by_key_.find(value); it != image_by_key_.end()) {
        target["node_title"] = it->second->node_title;
        target["node_type"] = "LoadImage";
    }
    return target;
}

const WorkflowParam* MappingForm::selected_model_param(const MappingFormState& state) const {
    return param_by_value(trim(state.model));
}

Json MappingForm::selected_video_inputs(const MappingFormState& state) const {
    // Takes ticked items in form order and drops those with a blank key. The title and type are
    // added only if the node is known.
    Json out = Json::array();
    for (const auto& item : state.video_inputs) {
        const std::string key = trim(item.value);
        if (!item.checked || key.empty()) continue;
        Json v = Json::object();
        v["node_key"] = key;
        if (auto it = video_by_key_.find(key); it != video_by_key_.end()) {
            v["node_title"] = it->second->node_title;
            v["node_type"] = "LoadVideo";
        }
        out.push_back(std::move(v));
    }
    return out;
}

Json MappingForm::selected_exposed_params(const MappingFormState& state) const {
    // Splits the value as param_target does, but without the prompt step. Ticked values without a
    // colon are left out because they name no input.
    Json out = Json::array();
    for (const auto& item : state.exposed_params) {
        const std::string value = trim(item.value);
        if (!item.checked || value.find(':') == std::string::npos) continue;
        const WorkflowParam* p = param_by_value(value);
        const auto [key, input] = p ? std::pair(p->node_key, p->input_name) : split_param_value(value);
        Json v = Json::object();
        v["node_key"] = key;
        v["input_name"] = input;
        if (p) {
            v["label"] = p->input_name;
            v["node_title"] = p->node_title;
            v["node_type"] = p->node_type;
            v["value_type"] = p->value_type;
        }
        out.push_back(std::move(v));
    }
    return out;
}

std::string MappingForm::output_role_for(const std::string& key, const std::string& explicit_role) const {
    // A key that isn't an output of this workflow gives "aux" even if a role was chosen. For a
    // known output the chosen role wins, and "auto" or a blank is settled from its title and type.
    auto it = output_by_key_.find(key);
    if (it == output_by_key_.end()) return "aux";
    const std::string role = norm(explicit_role);
    if (!role.empty() && role != "auto") return role;
    return fallback_output_role(it->second->node_title, it->second->node_type);
}

Json MappingForm::selected_outputs(const MappingFormState& state) const {
    // Builds the list of outputs to save. The outputs and their roles are kept in two lists of
    // equal length, so that the primary role can be settled once all are known and written at the
    // end.
    const std::string hero = trim(state.hero_output);
    std::vector<Json> outputs;
    std::vector<std::string> roles;
    for (const auto& item : state.outputs) {
        const std::string key = trim(item.value);
        if (!item.checked || key.empty()) continue;
        Json o = Json::object();
        o["node_key"] = key;
        o["enabled"] = true;
        if (auto it = output_by_key_.find(key); it != output_by_key_.end()) {
            o["node_title"] = it->second->node_title;
            o["node_type"] = it->second->node_type;
        }
        outputs.push_back(std::move(o));
        roles.push_back(output_role_for(key, item.role));
    }
    if (!hero.empty()) {
        // The hero's own role gives way to "primary". A hero that isn't ticked is not in the list
        // and marks nothing; validate_before_save refuses that state.
        for (std::size_t i = 0; i < outputs.size(); ++i)
            if (outputs[i]["node_key"] == hero) roles[i] = "primary";
    } else {
        // Without a hero the first "aux" output is promoted: preview, aux, aux becomes preview,
        // primary, aux. If none is "aux", the list has no primary output.
        for (auto& role : roles)
            if (role == "aux") {
                role = "primary";
                break;
            }
    }
    Json out = Json::array();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        outputs[i]["role"] = roles[i];
        out.push_back(std::move(outputs[i]));
    }
    return out;
}

const std::vector<Json>& MappingForm::catalog_matches(const std::string& model_value) const {
    // evaluate runs the same lookup for each state it is given, so results are kept by model
    // value, empty ones too. The returned reference points into this cache. The catalog is not
    // expected to change during the life of the form, since entries are not renewed.
    auto it = catalog_cache_.find(model_value);
    if (it != catalog_cache_.end()) return it->second;
    std::vector<Json> matches =
        inputs_.catalog ? model_catalog::find_model_catalog_matches(*inputs_.catalog, Json(model_value))
                        : model_catalog::find_model_catalog_matches(Json(model_value));
    return catalog_cache_.emplace(model_value, std::move(matches)).first->second;
}

ModelStatus MappingForm::selected_model_engine_status(const MappingFormState& state,
                                                      std::vector<Json>* matches_out) const {
    // Cleared first so that the early return for a missing model doesn't leave matches from an
    // earlier call with the caller.
    if (matches_out) matches_out->clear();
    const WorkflowParam* p = selected_model_param(state);
    if (!p) return {"info", "Model target: none selected yet."};
    const std::string target = param_label(*p);
    // The model checked is the value the workflow holds for that input, not something the user
    // types into the form.
    const std::string value = trim(text_of(p->default_value));
    std::vector<std::string> options;
    for (const auto& o : p->options)
        if (!trim(text_of(o)).empty()) options.push_back(trim(text_of(o)));
    // A shared empty list, so that both branches below give a reference to something that outlives
    // the statement. It also keeps a blank value from being looked up.
    static const std::vector<Json> none;
    const std::vector<Json>& matches = value.empty() ? none : catalog_matches(value);
    if (matches_out) *matches_out = matches;
    const std::string described = model_catalog::describe_model_catalog_matches(matches);
    const std::string hint = described.empty() ? std::string() : " " + described;
    // Just the first match is asked whether the model is API-only.
    const bool api_only = !matches.empty() && member_text(matches.front(), "availability") == "api_only";
    const std::string& engine = inputs_.engine_label;
    const std::string& url = inputs_.engine_url;
    // No options means the engine gave nothing to compare with. That is a warning, except for an
    // API-only model, for which it is plain information.
    if (options.empty()) {
        if (!value.empty() && api_only)
            return {"info", "Model target \"" + target + "\" uses \"" + value + "\". " + engine +
                                " did not expose local model options at " + url + "." + hint};
        if (!value.empty())
            return {"warn", "Model target \"" + target + "\" uses \"" + value + "\", but " + engine +
                                " did not expose live model options at " + url + "." + hint};
        return {"warn", "Model target \"" + target + "\" is mapped, but " + engine +
                            " did not expose live model options at " + url + "."};
    }
    if (value.empty())
        return {"info", "Model target \"" + target + "\" has " + std::to_string(options.size()) +
                            " engine option(s) available on " + engine + "."};
    // The comparison is exact, with case and folders included: "sdxl.safetensors" is not found in
    // a list that has "SDXL/sdxl.safetensors", and gives the warning below.
    if (std::find(options.begin(), options.end(), value) != options.end())
        return {"ok", "Model \"" + value + "\" is available on " + engine + " for target \"" + target +
                          "\"." + hint};
    return {"warn", "Model \"" + value + "\" is not currently available on " + engine + " for target \"" +
                        target + "\"." + hint};
}

Json MappingForm::build_mapping(const MappingFormState& state) const {
    // The stored version is carried over unchanged, and 1 is used when there is none. Saving
    // doesn't raise it here.
    const auto version = workflow_mapping::workflow_version_from_sidecar(inputs_.sidecar);
    const std::uint64_t v = version ? *version : 1;
    Json m = Json::object();
    m["orvenmark_mapping_version"] = workflow_mapping::MAPPING_FORMAT_VERSION;
    Json identity = Json::object();
    // The identity follows the file name, so renaming the file changes it: "portrait.json" gives
    // the id "portrait".
    identity["workflow_id"] = inputs_.workflow_file.stem().string();
    identity["filename"] = inputs_.workflow_file.filename().string();
    identity["version"] = v;
    m["workflow_identity"] = identity;
    m["workflow_version"] = v;
    Json ownership = Json::object();
    ownership["prompt"] = state.prompt_owner;
    ownership["seed"] = state.seed_owner;
    ownership["resolution"] = resolution_owner(state);
    ownership["model"] = state.model_owner;
    m["ownership"] = ownership;
    // Unmapped targets are written as null, so the key is present in the file; compute_initial
    // reads null like a missing field.
    auto or_null = [](const std::optional<Json>& t) { return t ? *t : Json(); };
    m["prompt"] = or_null(param_target(state.prompt, true));
    m["seed"] = or_null(param_target(state.seed));
    m["model"] = or_null(param_target(state.model));
    Json resolution = Json::object();
    resolution["mode"] = mode_of(state.resolution_mode);
    // Width goes before height, and a missing one is left out, not written as null. With just a
    // height the list has one entry, which compute_initial recognizes by the height candidates and
    // not by its place.
    Json targets = Json::array();
    if (auto w = param_target(state.resolution_width)) targets.push_back(*w);
    if (auto h = param_target(state.resolution_height)) targets.push_back(*h);
    resolution["targets"] = targets;
    m["resolution"] = resolution;
    Json images = Json::object();
    for (std::size_t i = 0; i < IMAGE_ROLE_COUNT; ++i) {
        const std::string& role = image_role_names()[i];
        std::optional<Json> t = image_target(state.image_role(i));
        // The one role stored as a list, empty when nothing is selected, matching how
        // compute_initial reads it.
        if (role == "reference") {
            Json list = Json::array();
            if (t) list.push_back(*t);
            images[role] = list;
        } else {
            images[role] = or_null(t);
        }
    }
    m["image_inputs"] = images;
    m["video_inputs"] = selected_video_inputs(state);
    m["outputs"] = selected_outputs(state);
    m["exposed_params"] = selected_exposed_params(state);
    const std::string name = trim(state.display_name);
    // A blank name is left out, so the next load falls back to the entry's name or the workflow
    // name.
    if (!name.empty()) m["display_name"] = name;
    return m;
}

// ---- evaluation ----

bool MappingForm::has_expected(const char* word) const {
    // The word must equal an expected bit exactly, such as "image roles"; a misspelled one would
    // silently count as not required.
    return std::find(inputs_.expected_bits.begin(), inputs_.expected_bits.end(), word) !=
           inputs_.expected_bits.end();
}

namespace {

// Lists the names of the filled roles, in the fixed role order.
std::vector<std::string> set_image_roles(const MappingFormState& s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < IMAGE_ROLE_COUNT; ++i)
        if (!s.image_role(i).empty()) out.push_back(image_role_names()[i]);
    return out;
}

std::size_t ticked_count(const std::vector<CheckItem>& items) {
    return static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const CheckItem& i) { return i.checked; }));
}

std::vector<std::string> roles_of(const Json& outputs) {
    std::vector<std::string> out;
    for (const auto& o : outputs) out.push_back(member_text(o, "role"));
    return out;
}

}  // namespace

std::string MappingForm::mapping_preview_text(const MappingFormState& s) const {
    const std::vector<std::string> images = set_image_roles(s);
    // Goes through selected_outputs, so the preview shows the roles as they would be saved, with
    // "auto" settled and the primary output chosen.
    const Json outputs = selected_outputs(s);
    const std::vector<std::string> roles = roles_of(outputs);
    std::string hero = "auto";
    if (!s.hero_output.empty()) {
        auto it = output_by_key_.find(s.hero_output);
        hero = it != output_by_key_.end() && !it->second->node_title.empty() ? it->second->node_title
                                                                             : s.hero_output;
    }
    const std::string mode = mode_of(s.resolution_mode);
    std::string res;
    if (mode == "workflow_owned")
        res = "workflow-owned";
    else if (mode == "legacy_auto_patch")
        res = "legacy auto patch";
    else if (!s.resolution_width.empty() && !s.resolution_height.empty())
        res = "mapped width+height";
    else
        res = "partial mapped";
    const std::string ownership = "prompt=" + owner_of(s.prompt_owner) + ", seed=" + owner_of(s.seed_owner) +
                                  ", model=" + owner_of(s.model_owner) + ", res=" + resolution_owner(s);
    return "Preview: images [" + (images.empty() ? std::string("none") : join(images, ", ")) +
           "] \u2022 videos [" + std::to_string(ticked_count(s.video_inputs)) + "] \u2022 outputs [" +
           std::to_string(outputs.size()) + ": " + (roles.empty() ? std::string("none") : join(roles, ", ")) +
           "] \u2022 hero [" + hero + "] \u2022 exposed params [" +
           std::to_string(ticked_count(s.exposed_params)) + "] \u2022 resolution [" + res +
           "] \u2022 ownership [" + ownership + "]";
}

std::vector<std::string> MappingForm::live_mapping_warnings(const MappingFormState& s) const {
    // These warnings don't block saving. They cover targets missing under workflow ownership; the
    // same gap under "houdini" is an error in validate_before_save, since an override needs
    // somewhere to write.
    std::vector<std::string> w;
    if (owner_of(s.prompt_owner) == "workflow" && !param_target(s.prompt, true))
        w.push_back("prompt is workflow-owned but not explicitly mapped");
    if (owner_of(s.seed_owner) == "workflow" && !param_target(s.seed))
        w.push_back("seed is workflow-owned but not explicitly mapped");
    if (owner_of(s.model_owner) == "workflow" && !param_target(s.model))
        w.push_back("model is workflow-owned but not explicitly mapped");
    if (const WorkflowParam* p = selected_model_param(s)) {
        if (p->options.empty()) {
            w.push_back("active engine did not provide live model options for the selected model target");
        } else {
            const std::string value = trim(text_of(p->default_value));
            // The same trimmed, case-sensitive comparison as in selected_model_engine_status, so
            // the warning and the model hint agree.
            const bool listed = std::any_of(p->options.begin(), p->options.end(),
                                            [&](const Json& o) { return trim(text_of(o)) == value; });
            if (!value.empty() && !listed)
                w.push_back("workflow model is not available on the active engine");
        }
    }
    // No warning when the policy locks resolution, because the user can't be asked to map what the
    // workflow keeps to itself.
    if (mode_of(s.resolution_mode) == "patch_node_inputs" &&
        (s.resolution_width.empty() || s.resolution_height.empty()) && !resolution_locked())
        w.push_back("resolution patch mode is active without both width and height targets");
    if (!inputs_.parsed.image_inputs.empty() && set_image_roles(s).empty())
        w.push_back("no workflow image inputs are mapped");
    return w;
}

std::string MappingForm::mapping_coverage_text(const MappingFormState& s) const {
    // Counts just the parts this workflow is expected to have, so an optional seed that is
    // unmapped doesn't lower the result. With prompt, seed and model expected and the seed
    // missing, the text says "core 2/3".
    int core_total = 0, core_done = 0;
    if (has_expected("prompt")) {
        ++core_total;
        if (param_target(s.prompt, true)) ++core_done;
    }
    if (has_expected("seed")) {
        ++core_total;
        if (param_target(s.seed)) ++core_done;
    }
    if (has_expected("model")) {
        ++core_total;
        if (param_target(s.model)) ++core_done;
    }
    if (has_expected("resolution")) {
        ++core_total;
        // Workflow-owned resolution counts as done without targets; otherwise both width and
        // height are needed.
        if (mode_of(s.resolution_mode) == "workflow_owned" ||
            (param_target(s.resolution_width) && param_target(s.resolution_height)))
            ++core_done;
    }
    // The first number counts filled roles and the second counts image inputs, so one input used
    // for two roles gives 2/1. The total is at least 1, to avoid showing a total of zero when the
    // workflow has no image inputs.
    const std::size_t image_done = set_image_roles(s).size();
    const std::size_t image_total = std::max<std::size_t>(1, inputs_.parsed.image_inputs.size());
    const bool image_counted = has_expected("image roles");
    const std::size_t video_done = ticked_count(s.video_inputs), video_total = s.video_inputs.size();
    const bool video_counted = has_expected("video inputs");
    const Json outputs = selected_outputs(s);
    const std::size_t output_done = outputs.size(), output_total = s.outputs.size();
    const bool output_counted = has_expected("outputs");
    std::size_t explicit_roles = 0;
    for (const auto& role : roles_of(outputs))
        if (!role.empty() && role != "auto") ++explicit_roles;
    const std::size_t exposed_done = ticked_count(s.exposed_params), exposed_total = s.exposed_params.size();

    std::string state;
    // A group that isn't expected can't hold back the state. "solid" also needs an empty warning
    // list, so a complete mapping with a model the engine lacks is merely "partial".
    const bool groups_ok = (!output_counted || output_done > 0) && (!image_counted || image_done > 0) &&
                           (!video_counted || video_done > 0);
    if (core_done == core_total && groups_ok && live_mapping_warnings(s).empty())
        state = "solid";
    else if (core_done > 0 || image_done > 0 || output_done > 0 || video_done > 0)
        state = "partial";
    else
        state = "minimal";

    std::vector<std::string> parts = {"Coverage: " + state};
    if (core_total > 0)
        parts.push_back("core " + std::to_string(core_done) + "/" + std::to_string(core_total));
    if (image_counted)
        parts.push_back("image roles " + std::to_string(image_done) + "/" + std::to_string(image_total));
    if (video_counted)
        parts.push_back("video " + std::to_string(video_done) + "/" + std::to_string(video_total));
    if (output_counted)
        parts.push_back("outputs " + std::to_string(output_done) + "/" + std::to_string(output_total));
    if (explicit_roles > 0) parts.push_back("explicit roles " + std::to_string(explicit_roles));
    if (exposed_total > 0)
        parts.push_back("controls " + std::to_string(exposed_done) + "/" + std::to_string(exposed_total));
    if (!inputs_.optional_bits.empty()) {
        // The set removes repeated words and sorts the rest, so the text doesn't depend on the
        // order in which they were found.
        const std::set<std::string> distinct(inputs_.optional_bits.begin(), inputs_.optional_bits.end());
        parts.push_back("optional " + join(std::vector<std::string>(distinct.begin(), distinct.end()), ", "));
    }
    return join(parts, "  |  ");
}

std::vector<std::string> MappingForm::current_missing_requirements(const MappingFormState& s) const {
    // Lists what blocks saving because the workflow is expected to have it. For images just the
    // primary role counts; other roles alone don't meet the requirement.
    std::vector<std::string> m;
    if (has_expected("prompt") && !param_target(s.prompt, true)) m.push_back("prompt target");
    if (has_expected("seed") && !param_target(s.seed)) m.push_back("seed target");
    if (has_expected("model") && !param_target(s.model)) m.push_back("model target");
    if (has_expected("image roles") && s.primary.empty()) m.push_back("primary image");
    if (has_expected("video inputs") && ticked_count(s.video_inputs) == 0) m.push_back("video input");
    if (has_expected("outputs") && selected_outputs(s).empty()) m.push_back("outputs");
    // True when exactly one of the two is set, whether or not resolution is expected. With both
    // empty there is nothing half done, and live_mapping_warnings mentions it instead.
    if (mode_of(s.resolution_mode) == "patch_node_inputs" &&
        (s.resolution_width.empty() != s.resolution_height.empty()))
        m.push_back("resolution width+height");
    return m;
}

std::optional<std::string> MappingForm::validate_before_save(const MappingFormState& s) const {
    // Returns the first problem found, or nothing if saving is allowed. The missing requirements
    // come first and are named together, so the later checks matter for parts the workflow treats
    // as optional.
    const std::vector<std::string> missing = current_missing_requirements(s);
    if (!missing.empty()) return "Missing required mapping: " + join(missing, ", ") + ".";
    // Choosing the DCC as owner makes a target necessary even where the mapping is optional,
    // because the override would have no input to go to.
    if (owner_of(s.prompt_owner) == "houdini" && !param_target(s.prompt, true))
        return std::string("Prompt ownership is set to DCC Override, but no prompt target is mapped.");
    if (owner_of(s.seed_owner) == "houdini" && !param_target(s.seed))
        return std::string("Seed ownership is set to DCC Override, but no seed target is mapped.");
    if (owner_of(s.model_owner) == "houdini" && !param_target(s.model))
        return std::string("Model ownership is set to DCC Override, but no model target is mapped.");
    const Json outputs = selected_outputs(s);
    // Holds whenever the workflow has outputs, even if "outputs" isn't among the expected parts.
    if (!inputs_.parsed.outputs.empty() && outputs.empty())
        return std::string("Select at least one output so the DCC knows what to collect.");
    // An unticked hero is absent from the saved outputs, and selected_outputs promotes no other
    // once a hero is set, so the mapping would have no primary output.
    if (!s.hero_output.empty()) {
        const bool enabled = std::any_of(outputs.begin(), outputs.end(), [&](const Json& o) {
            return member_text(o, "node_key") == s.hero_output;
        });
        if (!enabled) return std::string("The selected hero output must also be enabled in Outputs.");
    }
    return std::nullopt;
}

Evaluation MappingForm::evaluate(const MappingFormState& s) const {
    // Works out everything the form shows about a state in one go, without changing that state.
    // Since the pieces come from the same helpers that build_mapping uses, the texts describe what
    // would be saved.
    Evaluation e;
    e.preview = mapping_preview_text(s);
    e.ownership = ownership_text(s);

    const std::optional<Json> prompt = param_target(s.prompt, true), seed = param_target(s.seed),
                              model = param_target(s.model), width = param_target(s.resolution_width),
                              height = param_target(s.resolution_height);
    const WorkflowParam* model_param = selected_model_param(s);
    std::vector<std::string> parts = {"prompt \u2192 " + param_target_text(prompt),
                                      "seed \u2192 " + param_target_text(seed),
                                      "model \u2192 " + param_target_text(model)};
    if (model_param)
        parts.push_back("engine models \u2192 " + std::to_string(model_param->options.size()) + " option" +
                        plural_s(model_param->options.size()) + " on " + inputs_.engine_label);
    const std::string mode = mode_of(s.resolution_mode);
    // Width and height are listed just for the patching mode, because in the other modes these
    // targets don't decide who sets the resolution.
    if (mode == "patch_node_inputs")
        parts.push_back("res \u2192 " + param_target_text(width) + " / " + param_target_text(height));
    const std::vector<std::string> images = set_image_roles(s);
    if (!images.empty()) {
        std::vector<std::string> each;
        for (std::size_t i = 0; i < IMAGE_ROLE_COUNT; ++i)
            if (!s.image_role(i).empty())
                each.push_back(image_role_names()[i] + " \u2192 " +
                               image_target_text(image_target(s.image_role(i))));
        parts.push_back("images: " + join(each, "; "));
    }
    e.targets = "Mapped targets: " + join(parts, "  |  ");

    std::vector<Json> matches;
    // One call gives both the status text and the catalog matches, so the hint and the download
    // button refer to the same model.
    const ModelStatus status = selected_model_engine_status(s, &matches);
    // Just the first match is used. A link wins over the API-only mark, and without either the
    // button is in the "missing" state.
    if (!matches.empty() && !member_text(matches.front(), "url").empty()) {
        e.download_state = "download";
        e.download_url = member_text(matches.front(), "url");
        e.download_tooltip = e.download_url;
    } else if (!matches.empty() && lower(member_text(matches.front(), "availability")) == "api_only") {
        e.download_state = "api";
        e.download_tooltip = "This model is hosted/API-only and is not expected as a local ComfyUI download.";
    } else {
        e.download_state = "missing";
        e.download_tooltip = "No downloadable catalog match available for the currently selected model.";
    }
    e.coverage = mapping_coverage_text(s);

    const std::string p_owner = owner_of(s.prompt_owner), s_owner = owner_of(s.seed_owner);
    // The cases go from mapped, through optional, to missing. A mapped prompt is "ok" when the DCC
    // owns it and mere information when the workflow does, and an unmapped one is a warning only
    // if the workflow is expected to have it.
    if (prompt)
        e.prompt_hint = {
            p_owner == "houdini" ? "ok" : "info",
            "Prompt target confirmed: " + param_target_text(prompt) + ". Owner: " + p_owner + "."};
    else if (!has_expected("prompt"))
        e.prompt_hint = {"info", "Prompt mapping is optional for this workflow."};
    else if (p_owner == "houdini")
        e.prompt_hint = {
            "warn",
            "Prompt target missing. Pick the upstream text field that actually drives image generation."};
    else
        e.prompt_hint = {
            "warn",
            "No explicit prompt target selected yet. Map the real upstream prompt field before saving."};

    if (seed)
        e.seed_hint = {s_owner == "houdini" ? "ok" : "info",
                       "Seed target confirmed: " + param_target_text(seed) + ". Owner: " + s_owner + "."};
    else if (!has_expected("seed"))
        e.seed_hint = {"info", "Seed mapping is optional for this workflow."};
    else if (s_owner == "houdini")
        e.seed_hint = {"warn", "Seed target missing. Pick the workflow field that controls randomness."};
    else
        e.seed_hint = {
            "warn",
            "No explicit seed target selected yet. Map it if this workflow should sync seeds with the DCC."};

    // A selected model gets its engine status even when the mapping is optional; the optional note
    // is for the case where nothing is selected.
    if (!has_expected("model") && !model)
        e.model_hint = {"info", "Model mapping is optional for this workflow."};
    else
        e.model_hint = {status.kind, status.text};

    if (inputs_.parsed.image_inputs.empty())
        e.images_hint = {"info", "This workflow has no image loader nodes to map."};
    else if (!images.empty())
        e.images_hint = {s.primary.empty() ? "info" : "ok",
                         "Image roles confirmed: " + join(images, ", ") + "."};
    else
        e.images_hint = {"warn",
                         "No workflow image roles are mapped yet. Start with Primary Image, then add "
                         "reference/style/AOV roles if this workflow needs them."};

    const std::size_t videos = ticked_count(s.video_inputs);
    if (inputs_.parsed.video_inputs.empty())
        e.video_hint = {"info", "This workflow has no video inputs to map."};
    else if (videos > 0)
        e.video_hint = {"ok", "Video inputs confirmed: " + std::to_string(videos) + " selected."};
    else
        e.video_hint = {
            "warn",
            "No video inputs selected yet. Check the video nodes the DCC should drive for this workflow."};

    const auto& opt = inputs_.optional_bits;
    // Tested before the mode, but only while neither target is set. As soon as one is chosen, the
    // later cases apply, so a half-finished pair still gets its warning.
    if (!has_expected("resolution") && std::find(opt.begin(), opt.end(), "resolution") != opt.end() &&
        !width && !height)
        e.resolution_hint = {"info",
                             "Resolution mapping is optional here. This workflow already carries its own "
                             "policy/lock behavior."};
    else if (mode == "workflow_owned")
        e.resolution_hint = {
            "info",
            "Resolution is workflow-owned here. The DCC will not patch width or height for this workflow."};
    else if (width && height)
        e.resolution_hint = {"ok", "Resolution targets confirmed: " + param_target_text(width) + " / " +
                                       param_target_text(height) + "."};
    else if (width || height)
        e.resolution_hint = {"warn",
                             "Resolution mapping is incomplete. Select both width and height targets, or "
                             "switch to Workflow-owned."};
    else
        e.resolution_hint = {"warn",
                             "Resolution targets are not mapped yet. Select both width and height, or switch "
                             "to Workflow-owned."};

    const Json outputs = selected_outputs(s);
    if (outputs.empty())
        e.outputs_hint = {
            "warn", "No outputs selected yet. Choose at least one output so the DCC knows what to collect."};
    else
        e.outputs_hint = {"ok", "Outputs confirmed: " + std::to_string(outputs.size()) +
                                    " selected \u2022 roles: " + join(roles_of(outputs), ", ") + "."};

    e.warnings = live_mapping_warnings(s);
    // The text stays empty when there are no warnings.
    if (!e.warnings.empty())
        e.validation_text = "Review before save:\n\u2022 " + join(e.warnings, "\n\u2022 ");

    // save_problem already covers these, but the list is kept apart so that the readiness text can
    // name the missing fields one by one.
    e.missing = current_missing_requirements(s);
    e.save_problem = validate_before_save(s);
    const std::string optional_line = opt.empty() ? std::string() : "\n\u2022 Optional: " + join(opt, ", ");
    // Three outcomes in order of weight: a problem disables saving, warnings alone allow it with a
    // note, and otherwise the mapping is ready. Warnings are not repeated in the blocked text, as
    // validation_text carries them.
    if (e.save_problem) {
        if (!e.missing.empty())
            e.readiness_text = "Blocked before save:\n\u2022 Missing: " + join(e.missing, ", ") +
                               "\n\u2022 Next: finish the mapped fields above, then Save.";
        else
            e.readiness_text = "Blocked before save:\n\u2022 " + *e.save_problem;
        if (!inputs_.expected_bits.empty())
            e.readiness_text += "\n\u2022 Required: " + join(inputs_.expected_bits, ", ");
        e.readiness_text += optional_line;
        e.readiness_case = "blocked";
        e.readiness_tone = "warn";
        e.save_enabled = false;
        e.save_tooltip = *e.save_problem;
    } else if (!e.warnings.empty()) {
        e.readiness_text = "Ready to save, but review these warnings:\n\u2022 " +
                           join(e.warnings, "\n\u2022 ") + optional_line;
        e.readiness_case = "warnings";
        e.readiness_tone = "warn";
        e.save_enabled = true;
        e.save_tooltip = "Save is allowed, but review the warnings above.";
    } else {
        e.readiness_text =
            "Ready to save. The current mapping is complete enough for DCCs to use." + optional_line;
        e.readiness_case = "ready";
        e.readiness_tone = "ok";
        e.save_enabled = true;
    }
    return e;
}

}  // namespace orvenmark::mapping_form
