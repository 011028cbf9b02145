/*
 * Turns the workflows listed in the state record into JSON payloads for the Figma plugin, each
 * with a prompt graph and the inputs a user can fill. For an entry, the workflow file is located,
 * read together with its mapping sidecar and converted to a graph. The sidecar's choices come
 * first; what it leaves open is inferred from the graph. An entry without a usable file, graph or
 * prompt target yields null and is left out. Results are not kept between calls, so each
 * collection reads the files and asks ComfyUI again.
 */
#include "manager/service/figma_payloads.h"

#include "core/workflow_parser.h"
#include "manager/app/bridge_dir.h"
#include "manager/engine/comfy_api.h"
#include "manager/workflows/workflow_cache.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/json_text.h"
#include "support/log.h"
#include "support/paths.h"

#include <QString>

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace orvenmark::service {

namespace fs = std::filesystem;
namespace parser = core::workflow_parser;
using json_text::lower;
using json_text::member;
using json_text::member_text;
using json_text::trim;
using json_text::upper;
using support::Json;

namespace {

constexpr const char* kDefaultComfyUrl = "http://127.0.0.1:8288";
// In seconds. Both are short because collect_figma_workflows waits for these calls before it
// builds the first payload; a server too slow for them only means that conversion goes on without
// node definitions.
constexpr double kProbeTimeoutS = 0.75;
constexpr double kDefinitionsTimeoutS = 1.5;

// Every letter after a non-letter (or at the start) upper-cased, every other letter lower-cased.
std::string title_form(const std::string& text) {
    const QString source = QString::fromStdString(text);
    QString out;
    bool after_letter = false;
    // Walks whole code points, not UTF-16 units, so a letter stored as a surrogate pair is mapped
    // as one. Digits count as non-letters: "sd3x model" becomes "Sd3X Model".
    for (const char32_t code : source.toUcs4()) {
        char32_t mapped = code;
        if (QChar::isLetter(code)) {
            mapped = after_letter ? QChar::toLower(code) : QChar::toUpper(code);
            after_letter = true;
        } else {
            after_letter = false;
        }
        out += QString::fromUcs4(&mapped, 1);
    }
    return out.toStdString();
}

std::string underscores_to_blanks(std::string text) {
    for (char& c : text) {
        if (c == '_') c = ' ';
    }
    return text;
}

Json target_of(const std::string& node_key, const std::string& input_name) {
    return Json{{"node_key", node_key}, {"input_name", input_name}};
}

// A target: an object whose node_key and input_name are both non-blank; anything else is none.
Json normalize_param_target(const Json* value) {
    // A null JSON value stands for "no target"; callers test is_null() and then fall back or skip
    // the item.
    if (!value || !value->is_object()) return nullptr;
    const std::string node_key = member_text(*value, "node_key");
    const std::string input_name = member_text(*value, "input_name");
    if (node_key.empty() || input_name.empty()) return nullptr;
    return target_of(node_key, input_name);
}

// One slot the user fills. The targets are a list because a single role may feed several nodes.
Json input_group(const std::string& key, const std::string& label, Json targets) {
    return Json{{"key", key}, {"label", label}, {"targets", std::move(targets)}};
}

Json group_target(const std::string& node_key, const char* input_name, const std::string& node_title,
                  const std::string& node_type) {
    return Json{{"node_key", node_key},
                {"input_name", input_name},
                {"node_title", node_title},
                {"node_type", node_type}};
}

// The lookup is case-sensitive, so the role must already be lower case. A role outside the table
// is labelled from its own name: "mood_board" gives "Mood Board".
std::string image_role_label(const std::string& role) {
    static const std::map<std::string, std::string, std::less<>> labels = {
        {"primary", "Primary image"},
        {"reference", "Reference image"},
        {"reference_images", "Reference image"},
        {"style", "Style image"},
        {"style_image", "Style image"},
        {"alpha", "Alpha image"},
        {"alpha_image", "Alpha image"},
        {"depth", "Depth image"},
        {"depth_image", "Depth image"},
        {"normal", "Normal image"},
        {"normal_image", "Normal image"},
        {"background", "Background image"},
        {"background_image", "Background image"},
        {"objects", "Objects image"},
        {"objects_image", "Objects image"},
        {"foreground", "Foreground image"},
    };
    const auto it = labels.find(role);
    return it != labels.end() ? it->second : title_form(underscores_to_blanks(role));
}

// The objects a role holds: one object, or the objects of a list.
std::vector<const Json*> role_objects(const Json& value) {
    std::vector<const Json*> out;
    if (value.is_object()) {
        out.push_back(&value);
    } else if (value.is_array()) {
        for (const Json& item : value) {
            if (item.is_object()) out.push_back(&item);
        }
    }
    return out;
}

// ----- Mapping from the sidecar -------------------------------------------------------------

Json build_figma_mapped_image_inputs(const Json& sidecar) {
    Json groups = Json::array();
    const Json* image_inputs = member(sidecar, "image_inputs");
    if (!image_inputs || !image_inputs->is_object()) return groups;
    // Roles already turned into a group. Names are compared trimmed and in lower case, so "Style"
    // and "style " are the same role and the first one with a usable target wins.
    std::set<std::string> taken;
    for (const auto& [name, value] : image_inputs->items()) {
        const std::string role = lower(trim(name));
        if (role.empty() || taken.count(role)) continue;
        Json targets = Json::array();
        for (const Json* item : role_objects(value)) {
            const std::string node_key = member_text(*item, "node_key");
            if (node_key.empty()) continue;
            targets.push_back(group_target(node_key, "image", member_text(*item, "node_title"),
                                           member_text(*item, "node_type")));
        }
        if (targets.empty()) continue;
        // Marked only once a target was found; a role without any node_key does not block a later
        // spelling of the same name.
        taken.insert(role);
        groups.push_back(input_group(role, image_role_label(role), std::move(targets)));
    }
    return groups;
}

Json build_figma_video_inputs(const Json& sidecar) {
    Json groups = Json::array();
    const Json* video_inputs = member(sidecar, "video_inputs");
    if (!video_inputs || !video_inputs->is_array()) return groups;
    std::set<std::string> seen;
    for (const Json& item : *video_inputs) {
        const std::string node_key = member_text(item, "node_key");
        // The insert both tests and records the key, so a node listed twice gives one group,
        // described by its first listing. The node key also serves as the group's key.
        if (node_key.empty() || !seen.insert(node_key).second) continue;
        const std::string title = member_text(item, "node_title");
        std::string type = member_text(item, "node_type");
        if (type.empty()) type = "LoadVideo";
        groups.push_back(input_group(node_key, title.empty() ? "Driving video" : title,
                                     Json::array({group_target(node_key, "video", title, type)})));
    }
    return groups;
}

// Gives the first object in the list that names a node; those after it are not considered here.
// Anything but a list yields null.
Json first_keyed_object_in_list(const Json* value) {
    if (!value || !value->is_array()) return nullptr;
    for (const Json& item : *value) {
        if (!item.is_object()) continue;
        if (const std::string node_key = member_text(item, "node_key"); !node_key.empty()) {
            return target_of(node_key, "image");
        }
    }
    return nullptr;
}

// Treats the same values as empty that Python counts as false: null, "", [], {}, false and zero.
bool is_empty_value(const Json* value) {
    if (!value || value->is_null()) return true;
    if (value->is_string() || value->is_array() || value->is_object()) return value->empty();
    if (value->is_boolean()) return !value->get<bool>();
    if (value->is_number_float()) return value->get<double>() == 0.0;
    if (value->is_number()) return value->get<std::int64_t>() == 0;
    return false;
}

// Picks the single image target. "primary" counts here only as an object with a node_key;
// otherwise the first keyed object of the reference list is taken. On null,
// build_figma_workflow_payload falls back on the first image group.
Json figma_image_target_from_sidecar(const Json& sidecar) {
    const Json* image_inputs = member(sidecar, "image_inputs");
    if (!image_inputs || !image_inputs->is_object()) return nullptr;
    if (const Json* primary = member(*image_inputs, "primary"); primary && primary->is_object()) {
        if (const std::string node_key = member_text(*primary, "node_key"); !node_key.empty()) {
            return target_of(node_key, "image");
        }
    }
    const Json* reference = member(*image_inputs, "reference");
    // An empty "reference", such as [], must not hide a filled "reference_images", so being
    // present is not enough to be chosen.
    if (is_empty_value(reference)) reference = member(*image_inputs, "reference_images");
    return first_keyed_object_in_list(reference);
}

// Gathers the nodes of every role, whatever its name, so that build_figma_additional_image_inputs
// can leave them out.
std::set<std::string> sidecar_image_node_keys(const Json& sidecar) {
    std::set<std::string> keys;
    const Json* image_inputs = member(sidecar, "image_inputs");
    if (!image_inputs || !image_inputs->is_object()) return keys;
    for (const auto& [name, value] : image_inputs->items()) {
        for (const Json* item : role_objects(value)) {
            if (std::string node_key = member_text(*item, "node_key"); !node_key.empty())
                keys.insert(std::move(node_key));
        }
    }
    return keys;
}

// Lists the graph's image inputs that the sidecar does not mention: with nodes 4, 7 and 9 in the
// graph and 7 mapped, 4 and 9 remain.
Json build_figma_additional_image_inputs(const std::vector<parser::ImageInput>& images, const Json& sidecar) {
    Json out = Json::array();
    const std::set<std::string> mapped = sidecar_image_node_keys(sidecar);
    for (const auto& image : images) {
        const std::string node_key = trim(image.node_key);
        if (node_key.empty() || mapped.count(node_key)) continue;
        out.push_back(Json{{"node_key", node_key},
                           {"input_name", "image"},
                           {"node_title", trim(image.node_title)},
                           {"current_image", trim(image.current_image)}});
    }
    return out;
}

Json normalize_resolution_mapping(const Json& sidecar) {
    const Json* resolution = member(sidecar, "resolution");
    if (!resolution || !resolution->is_object())
        return Json{{"mode", "workflow_owned"}, {"targets", Json::array()}};
    // The mode is passed on as written, without a check against known names; only a blank one
    // becomes "workflow_owned". Targets lacking a node_key or input_name are dropped without
    // affecting the others.
    std::string mode = member_text(*resolution, "mode");
    if (mode.empty()) mode = "workflow_owned";
    Json targets = Json::array();
    if (const Json* items = member(*resolution, "targets"); items && items->is_array()) {
        for (const Json& item : *items) {
            Json target = normalize_param_target(&item);
            if (!target.is_null()) targets.push_back(std::move(target));
        }
    }
    return Json{{"mode", mode}, {"targets", std::move(targets)}};
}

// The literal value of an input in the graph; nothing for a missing node or input, or for a link.
Json get_prompt_input_value(const Json& graph, const std::string& node_key, const std::string& input_name) {
    const Json* node = member(graph, node_key);
    const Json* inputs = node ? member(*node, "inputs") : nullptr;
    const Json* value = inputs ? member(*inputs, input_name) : nullptr;
    // ComfyUI's prompt format writes a link as an array of node id and output slot, so an array
    // here is a connection and not a value to offer as default.
    if (!value || value->is_array()) return nullptr;
    return *value;
}

// Limits that are not known are left out rather than written as null, so a reader has to test for
// the member. The pointer is null when the sidecar names an input that the parser did not report.
void add_param_limits(Json& out, const parser::WorkflowParam* param) {
    if (!param) return;
    if (!param->options.empty()) out["options"] = Json(param->options);
    if (!param->min_val.is_null()) out["min_value"] = param->min_val;
    if (!param->max_val.is_null()) out["max_value"] = param->max_val;
}

// The first non-blank type wins and is upper-cased, so " int " gives "INT"; with both blank the
// result is "STRING".
std::string value_type_or_string(const std::string& first, const std::string& second) {
    std::string type = upper(trim(first));
    if (type.empty()) type = upper(trim(second));
    return type.empty() ? "STRING" : type;
}

std::string first_non_blank(std::initializer_list<std::string> texts) {
    for (const std::string& text : texts) {
        if (std::string t = trim(text); !t.empty()) return t;
    }
    return {};
}

// Follows the order of the sidecar's list. Text the sidecar gives wins over what the parser
// reported, while default values and limits are not read from the sidecar at all.
Json build_figma_exposed_params(const Json& sidecar, const Json& graph,
                                const std::vector<parser::WorkflowParam>& params) {
    Json out = Json::array();
    const Json* items = member(sidecar, "exposed_params");
    if (!items || !items->is_array()) return out;
    // Holds pointers into params, which must stay unchanged while this map is in use.
    std::map<std::pair<std::string, std::string>, const parser::WorkflowParam*> by_pair;
    for (const auto& param : params)
        by_pair[{param.node_key, param.input_name}] = &param;  // the later one counts
    std::set<std::pair<std::string, std::string>> seen;
    for (const Json& item : *items) {
        const Json target = normalize_param_target(&item);
        if (target.is_null()) continue;
        const std::string node_key = target["node_key"].get<std::string>();
        const std::string input_name = target["input_name"].get<std::string>();
        // For a repeated node and input the first sidecar item counts, unlike the parser's list
        // above, where the later one does.
        if (!seen.insert({node_key, input_name}).second) continue;
        const auto found = by_pair.find({node_key, input_name});
        const parser::WorkflowParam* param = found != by_pair.end() ? found->second : nullptr;

        std::string label =
            first_non_blank({member_text(item, "label"), param ? param->input_name : "", input_name});
        if (label.empty()) label = input_name;
        Json entry = Json::object();
        entry["node_key"] = node_key;
        entry["input_name"] = input_name;
        entry["label"] = label;
        entry["node_title"] =
            first_non_blank({member_text(item, "node_title"), param ? param->node_title : ""});
        entry["node_type"] = first_non_blank({member_text(item, "node_type"), param ? param->node_type : ""});
        entry["value_type"] =
            value_type_or_string(member_text(item, "value_type"), param ? param->value_type : "");
        // Without a parser entry the value is read straight from the graph, which gives null when
        // the input is linked or does not exist.
        entry["default_value"] =
            param ? param->default_value : get_prompt_input_value(graph, node_key, input_name);
        add_param_limits(entry, param);
        out.push_back(std::move(entry));
    }
    return out;
}

// ----- Inference from the graph ---------------------------------------------------------------

Json infer_figma_prompt_target(const std::vector<parser::WorkflowParam>& params) {
    // The name must be exactly "prompt" apart from case and surrounding blanks, so
    // "negative_prompt" is not taken by mistake. The first match in the parser's order wins, and
    // the target keeps the input's own spelling.
    for (const auto& param : params) {
        const std::string node_key = trim(param.node_key);
        const std::string input_name = trim(param.input_name);
        if (lower(input_name) == "prompt" && !node_key.empty()) return target_of(node_key, input_name);
    }
    return nullptr;
}

// Where several nodes have a seed, the first in the parser's order becomes the target.
Json infer_figma_seed_target(const std::vector<parser::WorkflowParam>& params) {
    for (const auto& param : params) {
        const std::string node_key = trim(param.node_key);
        if (lower(trim(param.input_name)) == "seed" && !node_key.empty()) return target_of(node_key, "seed");
    }
    return nullptr;
}

Json infer_figma_image_inputs(const std::vector<parser::ImageInput>& images) {
    Json groups = Json::array();
    // Position alone decides the role: three images give "primary", "reference_1" and
    // "reference_2", the last labelled "Reference image 2". A changed parser order would therefore
    // change which image is primary.
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::string key = i == 0 ? "primary" : "reference_" + std::to_string(i);
        const std::string label = i == 0 ? "Primary image" : "Reference image " + std::to_string(i);
        groups.push_back(input_group(key, label,
                                     Json::array({group_target(trim(images[i].node_key), "image",
                                                               trim(images[i].node_title), "LoadImage")})));
    }
    return groups;
}

// Builds groups of the same form as build_figma_video_inputs, so a reader of the payload need not
// know whether the sidecar or the graph supplied them.
Json infer_figma_video_inputs(const std::vector<parser::VideoInput>& videos) {
    Json groups = Json::array();
    for (const auto& video : videos) {
        const std::string node_key = trim(video.node_key);
        if (node_key.empty()) continue;
        const std::string title = trim(video.node_title);
        groups.push_back(input_group(node_key, title.empty() ? "Driving video" : title,
                                     Json::array({group_target(node_key, "video", title, "LoadVideo")})));
    }
    return groups;
}

Json infer_figma_exposed_params(const std::vector<parser::WorkflowParam>& params) {
    Json out = Json::array();
    for (const auto& param : params) {
        const std::string input_name = trim(param.input_name);
        const std::string name = lower(input_name);
        // Without a mapping just these two inputs are offered; other parameters keep the values
        // they have in the graph.
        if (name != "seed" && name != "resolution") continue;
        Json entry = Json::object();
        entry["node_key"] = trim(param.node_key);
        entry["input_name"] = input_name;
        entry["label"] = title_form(underscores_to_blanks(input_name));
        entry["node_title"] = trim(param.node_title);
        entry["node_type"] = trim(param.node_type);
        entry["value_type"] = value_type_or_string(param.value_type, "");
        entry["default_value"] = param.default_value;
        add_param_limits(entry, &param);
        out.push_back(std::move(entry));
    }
    return out;
}

// ----- Files ----------------------------------------------------------------------------------

bool ends_with_json(const std::string& text) {
    // The length test must come first: for a shorter text size() - 5 would wrap around to a huge
    // offset and substr would throw.
    return text.size() >= 5 && lower(std::string_view(text).substr(text.size() - 5)) == ".json";
}

using support::is_file;

// Tries the entry's own path first, then its id in the search folders. A path that has gone stale
// or does not end in .json is no failure yet, as the id may still lead to a file.
std::optional<fs::path> resolve_workflow_path(const Json& entry) {
    const std::string raw = member_text(entry, "path");
    if (!raw.empty()) {
        const fs::path path =
            support::expand_user(raw, support::home_dir().string(), support::current_platform());
        if (ends_with_json(raw) && is_file(path)) return path;
    }
    const std::string id = member_text(entry, "id");
    // The id names a file inside the search folders; it may not step out of them.
    if (id.empty() || !support::is_plain_name(id + ".json")) return std::nullopt;
    // The order of the folders is the order of preference; the first one that holds the file wins,
    // so a cached copy hides a shipped workflow of the same name.
    for (const fs::path& dir : workflow_search_dirs()) {
        const auto candidate = support::safe_join(dir, id + ".json");
        if (candidate && is_file(*candidate)) return *candidate;
    }
    return std::nullopt;
}

// Returns null for an entry that cannot be offered. Exceptions are left to
// collect_figma_workflows, which skips the entry.
Json build_figma_workflow_payload(const Json& entry, const Json& node_definitions) {
    const auto path = resolve_workflow_path(entry);
    if (!path) return nullptr;
    // The Workflows page caches a manifest workflow without its sidecar, and the cache copy is
    // found first: its mapping is still the one beside the file it was copied from.
    const Json sidecar = workflow_mapping::load_workflow_mapping_sidecar(
        workflow_cache::sidecar_workflow_file(*path, path->stem().string()));
    const auto workflow = support::read_json_file(*path, support::JsonTop::Object);
    if (!workflow) return nullptr;

    // ComfyUI's editor format stores widget values by position, so naming them calls for the node
    // definitions. A workflow in another form is converted with null in their place.
    const bool editor_format = parser::is_workflow_format(*workflow);
    const Json graph = parser::workflow_to_prompt(*workflow, editor_format ? node_definitions : Json());
    if (!graph.is_object() || graph.empty()) return nullptr;
    const std::vector<parser::WorkflowParam> params = parser::extract_params(graph, node_definitions);

    // The one target a payload cannot do without. It is settled before the other inputs, so a
    // workflow without a prompt drops out before they are worked out.
    Json prompt_target = normalize_param_target(member(sidecar, "prompt"));
    if (prompt_target.is_null()) prompt_target = infer_figma_prompt_target(params);
    if (prompt_target.is_null()) return nullptr;

    const std::vector<parser::ImageInput> images = parser::find_image_inputs(graph);
    // Sidecar and inference are not mixed: one usable role in the sidecar suppresses all inferred
    // image groups. Image nodes it leaves out are then reported under additional_image_inputs. The
    // video groups follow the same rule.
    Json image_groups = build_figma_mapped_image_inputs(sidecar);
    if (image_groups.empty()) image_groups = infer_figma_image_inputs(images);
    Json video_groups = build_figma_video_inputs(sidecar);
    if (video_groups.empty()) video_groups = infer_figma_video_inputs(parser::find_video_inputs(graph));

    Json image_input = figma_image_target_from_sidecar(sidecar);
    // A sidecar that maps only "style", say, still yields a single image target here: the first
    // target of its first group. With inferred groups this is the first image input found in the
    // graph.
    if (image_input.is_null() && !image_groups.empty()) {
        const Json& targets = image_groups[0]["targets"];
        if (!targets.empty()) {
            const std::string node_key = member_text(targets[0], "node_key");
            std::string input_name = member_text(targets[0], "input_name");
            if (!node_key.empty())
                image_input = target_of(node_key, input_name.empty() ? "image" : input_name);
        }
    }

    Json seed_target = normalize_param_target(member(sidecar, "seed"));
    if (seed_target.is_null()) seed_target = infer_figma_seed_target(params);

    // As with the images, one valid exposed parameter in the sidecar replaces the inferred seed
    // and resolution entries altogether.
    Json exposed = build_figma_exposed_params(sidecar, graph, params);
    if (exposed.empty()) exposed = infer_figma_exposed_params(params);

    const auto version = workflow_mapping::workflow_version_from_sidecar(sidecar);
    const std::string stem = path->stem().string();
    std::string id = member_text(entry, "id");
    // An entry found by its path may lack an id; the file name without extension then stands in.
    if (id.empty()) id = stem;
    // The sidecar's display name goes before the entry's name. With neither, the file name is
    // used: "style_transfer.json" becomes "Style Transfer".
    std::string name = member_text(sidecar, "display_name");
    if (name.empty()) name = member_text(entry, "name");
    if (name.empty()) name = title_form(underscores_to_blanks(stem));
    std::string source = member_text(entry, "source");
    if (source.empty()) source = "Local";
    std::string description = member_text(entry, "description");
    // For "a.json" without a description or source and with version 3, the finished text is
    // "Custom workflow: a.json • Local • v3". The source and version are also appended to a
    // description the entry brings itself.
    if (description.empty()) description = "Custom workflow: " + path->filename().string();
    description += " \u2022 " + source;
    if (version) description += " \u2022 v" + std::to_string(*version);

    Json payload = Json::object();
    payload["id"] = id;
    payload["name"] = name;
    payload["description"] = description;
    payload["source"] = source;
    payload["workflow_version"] = version ? Json(*version) : Json(nullptr);
    payload["prompt"] = graph;
    payload["prompt_target"] = std::move(prompt_target);
    payload["seed_target"] = std::move(seed_target);
    // The groups are moved away here, so whatever is derived from them, such as image_input, has
    // to be complete before this point.
    payload["image_inputs"] = std::move(image_groups);
    payload["video_inputs"] = std::move(video_groups);
    payload["image_input"] = std::move(image_input);
    payload["additional_image_inputs"] = build_figma_additional_image_inputs(images, sidecar);
    payload["resolution"] = normalize_resolution_mapping(sidecar);
    payload["exposed_params"] = std::move(exposed);
    return payload;
}

// The node definitions of a ComfyUI that answers at once; nothing (null) otherwise.
Json probe_node_definitions(const std::string& base) {
    // The shorter probe goes first, so a server that is down does not cost the longer wait for
    // definitions. An exception counts as no answer, because payloads can still be built with null
    // definitions.
    try {
        if (!comfy_api::check_server(base, kProbeTimeoutS)) return nullptr;
        return comfy_api::get_node_definitions(base, kDefinitionsTimeoutS);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

// The order matters: resolve_workflow_path takes the first match, so the cache's workflows folder
// goes before the cache itself, and both before the shipped workflows.
std::vector<fs::path> workflow_search_dirs() {
    std::vector<fs::path> out;
    std::vector<fs::path> seen;
    using workflow_cache::WORKFLOW_CACHE_DIR;
    for (const fs::path& dir : {WORKFLOW_CACHE_DIR() / "workflows", WORKFLOW_CACHE_DIR(),
                                workflow_cache::shipped_workflows_dir()}) {
        std::error_code ec;
        if (dir.empty() || !fs::is_directory(dir, ec)) continue;
        // The canonical form serves for comparison only; the folder is returned as it was given.
        // Two paths that reach the same folder through a link are thus searched once. If the form
        // cannot be worked out, the plain path is compared instead.
        const fs::path canonical = fs::weakly_canonical(dir, ec);
        const fs::path& key = ec ? dir : canonical;
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        out.push_back(dir);
    }
    return out;
}

Json collect_figma_workflows(const ServiceState& state) {
    Json payloads = Json::array();
    // Leaves before the probe, so an empty list costs no wait for ComfyUI.
    if (!state.workflows.is_array() || state.workflows.empty()) return payloads;

    std::string base = state.comfyui_url.empty() ? std::string(kDefaultComfyUrl) : state.comfyui_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Asked once and shared by all entries, so the time spent waiting does not grow with the
    // number of workflows.
    const Json definitions = probe_node_definitions(base);

    std::set<std::string> ids;
    for (const Json& entry : state.workflows) {
        if (!entry.is_object()) continue;
        Json payload;
        // Caught for each entry, so one workflow that cannot be converted does not take the rest
        // of the list with it.
        try {
            payload = build_figma_workflow_payload(entry, definitions);
        } catch (const std::exception& e) {
            qCDebug(lcService) << "Workflow skipped for the Figma plugin:" << e.what();
            continue;
        }
        if (payload.is_null()) continue;
        const std::string id = payload["id"].get<std::string>();
        // Ids are unique in the result. When two entries share one, for instance because both fell
        // back on the same file name, the earlier entry is kept.
        if (id.empty() || !ids.insert(id).second) continue;
        payloads.push_back(std::move(payload));
    }
    return payloads;
}

}  // namespace orvenmark::service
