/*
 * Judges by names, titles and types whether an input holds prompt text or picks a model, and
 * applies similar rules to an API graph. PromptSearch starts at inputs named like prompts, takes
 * literals where they stand and follows links upstream; both routes end in offer, which filters,
 * drops repeats and records. Retargeting a mapping looks one link upstream and asks
 * manager_is_prompt_like_param about the inputs there.
 */
#include "manager/workflows/prompt_heuristics.h"

#include <set>
#include <utility>

namespace orvenmark::prompt_heuristics {

using json_text::contains;
using json_text::contains_any;
using json_text::lower;
using json_text::member;
using json_text::text_of;
using json_text::trim;
using json_text::upper;

namespace {

// walk starts at depth 0 and stops once depth is above this, so depths 0 to 8 are looked at: nine
// nodes along one chain.
constexpr int MAX_WALK_DEPTH = 8;

template <std::size_t N>
bool contains_member_of(std::string_view hay, const std::array<std::string_view, N>& tokens) {
    for (auto t : tokens)
        if (contains(hay, t)) return true;
    return false;
}

// A list value of an API graph input: a link to another node (first element: the node key).
bool is_nonempty_link(const Json* value) {
    return value && value->is_array() && !value->empty();
}

std::string node_type_of(const Json& node) {
    const Json* t = member(node, "class_type");
    return t ? text_of(*t) : std::string();
}

std::string node_title_of(const Json& node, const std::string& type) {
    if (const Json* meta = member(node, "_meta")) {
        std::string title = json_text::member_text(*meta, "title");
        if (!title.empty()) return title;
    }
    return type;
}

// The first non-empty text among the keys.
std::string first_text(const Json& target, std::initializer_list<std::string_view> keys) {
    for (auto k : keys) {
        std::string v = json_text::member_text(target, k);
        if (!v.empty()) return v;
    }
    return {};
}

class PromptSearch {
public:
    explicit PromptSearch(const Json& graph) : graph_(graph) {}

    // The records are moved out at the end, so a PromptSearch serves a single run.
    std::vector<WorkflowParam> run() {
        for (auto it = graph_.begin(); it != graph_.end(); ++it) {
            if (!it->is_object()) continue;
            const Json* inputs = member(*it, "inputs");
            if (!inputs || !inputs->is_object()) continue;
            std::string type = node_type_of(*it);
            std::string title = node_title_of(*it, type);
            for (auto in = inputs->begin(); in != inputs->end(); ++in) {
                if (!in_name_set(in.key(), MANAGER_PROMPT_ENTRY_NAMES)) continue;
                if (is_nonempty_link(&*in)) {
                    // A fresh set for each entry input: a node feeding both positive and negative
                    // is walked twice, and seen_ keeps its texts from being recorded twice.
                    std::set<std::string> visited;
                    walk(text_of((*in)[0]), visited, 0);
                } else {
                    offer(it.key(), title, type, in.key(), *in);
                }
            }
        }
        return std::move(records_);
    }

private:
    // The visited set ends cycles. For positive = ["6", 0], node 6 is looked up at depth 0; if its
    // conditioning input links to node 4, node 4 follows at depth 1 and its inputs are offered
    // there.
    void walk(const std::string& raw_key, std::set<std::string>& visited, int depth) {
        std::string key = trim(raw_key);
        if (key.empty() || visited.count(key) || depth > MAX_WALK_DEPTH) return;
        visited.insert(key);
        const Json* node = member(graph_, key);
        if (!node || !node->is_object()) return;
        const Json* inputs = member(*node, "inputs");
        if (!inputs || !inputs->is_object()) return;
        std::string type = node_type_of(*node);
        std::string title = node_title_of(*node, type);
        // Offered before any link is followed, so a node's own texts come ahead of those further
        // upstream.
        for (auto in = inputs->begin(); in != inputs->end(); ++in) offer(key, title, type, in.key(), *in);
        for (auto in = inputs->begin(); in != inputs->end(); ++in) {
            if (is_nonempty_link(&*in) && in_name_set(in.key(), MANAGER_PROMPT_WALK_INPUT_NAMES))
                walk(text_of((*in)[0]), visited, depth + 1);
        }
    }

    void offer(const std::string& node_key, const std::string& title, const std::string& type,
               const std::string& input_name, const Json& value) {
        if (value.is_array()) return;
        if (trim(node_key).empty() || trim(input_name).empty()) return;
        std::string shown = title.empty() ? type : title;
        std::string name = lower(trim(input_name));
        if (name == "system_prompt" || !value.is_string()) return;
        std::string lt = lower(shown);
        // Other names are refused on a node titled for a url, file, path or video: text on "Load
        // Video Path" is dropped, while on "Video Prompt" it stays because the title also says
        // prompt.
        if (name != "prompt" && name != "negative" && name != "positive" &&
            contains_any(lt, {"url", "file", "path", "video"}) && !contains(lt, "prompt"))
            return;
        // One of three signs is enough. A literal negative on a node with type and title KSampler
        // has none and is left out; on a node titled "Prompt Pair" it is kept.
        bool keep = in_name_set(name, MANAGER_PROMPT_STRING_INPUT_NAMES) || contains(lt, "prompt") ||
                    contains_member_of(lower(type), MANAGER_PROMPT_NODE_TYPE_TOKENS);
        if (!keep) return;
        // Marked only after the filters pass; the first find keeps its place in the result.
        if (!seen_.insert({node_key, input_name}).second) return;
        WorkflowParam p;
        p.node_key = node_key;
        p.node_title = !shown.empty() ? shown : node_key;
        p.node_type = type;
        p.input_name = input_name;
        p.value_type = "STRING";
        p.default_value = value;
        records_.push_back(std::move(p));
    }

    const Json& graph_;
    std::set<std::pair<std::string, std::string>> seen_;
    std::vector<WorkflowParam> records_;
};

}  // namespace

// The order of the tests matters: prompt is accepted and system_prompt refused before the value
// type counts, while text, value and string also need a telling node type or title. Example: value
// of type INT on node type PromptBox matches the token prompt, but value_ok is false, so the
// answer is no.
bool manager_is_prompt_like_param(std::string_view node_title, std::string_view node_type,
                                  std::string_view input_name, std::string_view value_type) {
    const std::string name = lower(trim(input_name));
    const std::string type = lower(trim(node_type));
    const std::string title = lower(trim(node_title));
    const std::string vt = upper(trim(value_type));
    const bool value_ok = vt.empty() || vt == "STRING" || contains(type, "string") || contains(type, "text");
    if (name == "prompt") return true;
    if (name == "system_prompt") return false;
    const bool string_name = in_name_set(name, MANAGER_PROMPT_STRING_INPUT_NAMES);
    if (string_name && contains_member_of(type, MANAGER_PROMPT_NODE_TYPE_TOKENS)) return value_ok;
    if (contains(title, "prompt") && string_name) return value_ok;
    if ((title == "text prompt" || title == "negative prompt" || title == "positive prompt") &&
        (name == "text" || name == "value" || name == "string"))
        return true;
    return false;
}

// A listed name settles it whatever the value type; the looser substring tests count for COMBO
// params alone, so a STRING input called model_notes is not taken.
bool manager_is_model_like_param(const WorkflowParam& param) {
    const std::string name = lower(trim(param.input_name));
    if (in_name_set(name, MANAGER_MODEL_INPUT_NAMES)) return true;
    if (upper(trim(param.value_type)) != "COMBO") return false;
    if (contains_any(name, {"model", "checkpoint", "unet", "ckpt"})) return true;
    if (contains_any(lower(trim(param.node_title)), {"model", "checkpoint", "loader", "unet"})) return true;
    if (contains_member_of(lower(trim(param.node_type)), MANAGER_MODEL_NODE_TYPE_TOKENS)) return true;
    for (const auto& option : param.options)
        if (contains_member_of(lower(trim(text_of(option))), MANAGER_MODEL_FILENAME_TOKENS)) return true;
    return false;
}

std::vector<WorkflowParam> manager_find_prompt_targets(const Json& prompt) {
    if (!prompt.is_object()) return {};
    return PromptSearch(prompt).run();
}

// Example: the target is node 3, input text, where text is ["7", 0] and node 7 is a
// PrimitiveStringMultiline with a literal value. The type holds the token string, so the result
// names node 7, input value.
std::optional<Json> normalize_manager_prompt_target(const Json& prompt, const Json& target) {
    if (!target.is_object()) return std::nullopt;
    const std::string node_key = first_text(target, {"node_key", "node"});
    const std::string input = first_text(target, {"input_name", "input"});
    if (node_key.empty() || input.empty()) return std::nullopt;
    const Json* node = member(prompt, node_key);
    if (!node || !node->is_object()) return target;
    const Json* inputs = member(*node, "inputs");
    const Json* value = inputs ? member(*inputs, input) : nullptr;
    if (!is_nonempty_link(value)) return target;
    const std::string up_key = trim(text_of((*value)[0]));
    const Json* up = up_key.empty() ? nullptr : member(prompt, up_key);
    if (!up || !up->is_object()) return target;
    const std::string up_type = node_type_of(*up);
    const std::string up_title = node_title_of(*up, up_type);
    const Json* up_inputs = member(*up, "inputs");
    // The first name that fits wins, so value is preferred to text when the node has both.
    for (const char* name : {"value", "text", "string", "prompt", "positive", "negative"}) {
        const Json* candidate = up_inputs ? member(*up_inputs, name) : nullptr;
        if (!candidate || candidate->is_array()) continue;
        if (!manager_is_prompt_like_param(up_title, up_type, name, "STRING")) continue;
        Json retargeted = Json::object();
        retargeted["node_key"] = up_key;
        retargeted["input_name"] = name;
        retargeted["node_title"] = up_title;
        retargeted["node_type"] = up_type;
        retargeted["value_type"] = "STRING";
        retargeted["label"] = name;
        return retargeted;
    }
    return target;
}

}  // namespace orvenmark::prompt_heuristics
