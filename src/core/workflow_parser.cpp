#include "core/workflow_parser.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace orvenmark::core::workflow_parser {

namespace {

// Nodes the editor draws but never sends to the engine.
constexpr std::array<std::string_view, 4> DISPLAY_ONLY_TYPES = {"Note", "MarkdownNote", "Reroute",
                                                                "PrimitiveNode"};
// The values of the editor's "control after generate" widget that follows a seed.
constexpr std::array<std::string_view, 4> CONTROL_WORDS = {"fixed", "increment", "decrement", "randomize"};
constexpr std::array<std::string_view, 5> WIDGET_KINDS = {"INT", "FLOAT", "STRING", "BOOLEAN", "COMBO"};
constexpr std::array<std::string_view, 4> UPLOAD_FLAGS = {"image_upload", "video_upload", "audio_upload",
                                                          "animated_image_upload"};

// Editor node modes that keep a node out of the run.
constexpr long long MODE_MUTED = 2;
constexpr long long MODE_BYPASSED = 4;

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

using text::contains;
using text::lower;

std::string string_member(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A double that holds a whole number a long long can take; casting any other double is undefined.
std::optional<long long> whole_number(double d) {
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<long long>(d);
}

// A node id or link id as the key text the API graph uses.
std::string id_text(const Json& id) {
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
    if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
    if (id.is_number_float()) {
        if (const auto whole = whole_number(id.get<double>())) return std::to_string(*whole);
    }
    return {};
}

std::optional<long long> integer_of(const Json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) return whole_number(value.get<double>());
    return std::nullopt;
}

bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_string()) return !value.get<std::string>().empty();
    if (value.is_number()) return value.get<double>() != 0.0;
    return false;
}

const Json EMPTY_OBJECT = Json::object();

// An input a definition declares: [type or choices, options].
struct InputSpec {
    std::string name;
    std::string kind;               // a widget kind of WIDGET_KINDS, or the socket type
    const Json* choices = nullptr;  // the COMBO choices, when listed
    const Json* options = &EMPTY_OBJECT;
    bool required = true;

    const Json* option(const char* key) const {
        auto it = options->find(key);
        return it == options->end() ? nullptr : &*it;
    }
    bool flag(const char* key) const {
        const Json* v = option(key);
        return v && truthy(*v);
    }
};

// The engine's /object_info answer, indexed once per parse: real engines define thousands of node
// types, and a workflow uses the same few types many times.
class Definitions {
public:
    explicit Definitions(const Json& node_defs) {
        if (!node_defs.is_object()) return;
        index_.reserve(node_defs.size());
        for (auto it = node_defs.begin(); it != node_defs.end(); ++it)
            if (it->is_object()) index_.emplace(it.key(), &*it);
    }

    bool empty() const { return index_.empty(); }

    const Json* find(const std::string& class_type) const {
        auto it = index_.find(class_type);
        return it == index_.end() ? nullptr : it->second;
    }

    // The inputs a definition declares, required before optional, in the order the engine gives.
    const std::vector<InputSpec>& inputs(const std::string& class_type) const {
        auto cached = specs_.find(class_type);
        if (cached != specs_.end()) return cached->second;
        std::vector<InputSpec>& out = specs_[class_type];
        const Json* definition = find(class_type);
        if (definition) out = declared_inputs(*definition);
        return out;
    }

private:
    static std::vector<InputSpec> declared_inputs(const Json& definition) {
        std::vector<InputSpec> out;
        auto input_it = definition.find("input");
        if (input_it == definition.end() || !input_it->is_object()) return out;
        const Json& input = *input_it;
        const Json* order = nullptr;
        if (auto o = definition.find("input_order"); o != definition.end() && o->is_object()) order = &*o;
        for (const char* group : {"required", "optional"}) {
            auto g = input.find(group);
            if (g == input.end() || !g->is_object()) continue;
            std::vector<std::string> names;
            if (order) {
                auto listed = order->find(group);
                if (listed != order->end() && listed->is_array()) {
                    for (const auto& n : *listed)
                        if (n.is_string() && g->contains(n.get<std::string>()))
                            names.push_back(n.get<std::string>());
                }
            }
            if (names.empty())
                for (auto it = g->begin(); it != g->end(); ++it) names.push_back(it.key());
            for (const auto& name : names) {
                const Json& input_def = g->at(name);
                if (!input_def.is_array() || input_def.empty()) continue;
                InputSpec s;
                s.name = name;
                s.required = std::string_view(group) == "required";
                if (input_def.size() > 1 && input_def[1].is_object()) s.options = &input_def[1];
                if (input_def[0].is_array()) {
                    s.kind = "COMBO";
                    s.choices = &input_def[0];
                } else if (input_def[0].is_string()) {
                    s.kind = input_def[0].get<std::string>();
                    const Json* listed = s.option("options");
                    if (s.kind == "COMBO" && listed && listed->is_array()) s.choices = listed;
                } else {
                    continue;
                }
                out.push_back(std::move(s));
            }
        }
        return out;
    }

    std::unordered_map<std::string, const Json*> index_;
    mutable std::unordered_map<std::string, std::vector<InputSpec>> specs_;
};

// An input value of the API graph that points at another node's output: [node key, output index].
bool is_link(const Json& value) {
    return value.is_array() && value.size() == 2 && (value[0].is_string() || value[0].is_number_integer()) &&
           value[1].is_number_integer();
}

// ----- editor graph -----

// The ids the editor gives a subgraph's own input and output nodes inside its definition.
constexpr std::string_view SUBGRAPH_INPUT_ID = "-10";
constexpr std::string_view SUBGRAPH_OUTPUT_ID = "-20";
// Subgraphs nest a few levels in practice; a definition that contains itself is refused, and this
// bounds the expansion of any other document.
constexpr std::size_t MAX_SUBGRAPH_DEPTH = 64;

struct EditorLink {
    std::string origin_key;
    long long origin_slot = 0;
};

// One level of the editor's graph: the top-level graph or a subgraph definition.
struct EditorGraph {
    std::vector<const Json*> nodes;                           // in file order, objects only
    std::unordered_map<std::string, const Json*> by_key;      // first node of each id
    std::unordered_map<std::string, EditorLink> links;        // link id -> origin
    std::unordered_map<long long, std::string> output_links;  // subgraph output slot -> the link feeding it
};

EditorGraph index_editor_graph(const Json& graph) {
    EditorGraph g;
    if (auto nodes = graph.find("nodes"); nodes != graph.end() && nodes->is_array()) {
        for (const auto& node : *nodes) {
            if (!node.is_object()) continue;
            g.nodes.push_back(&node);
            std::string key = id_text(node.value("id", Json()));
            if (!key.empty()) g.by_key.emplace(key, &node);
        }
    }
    if (auto links = graph.find("links"); links != graph.end() && links->is_array()) {
        for (const auto& link : *links) {
            // [id, origin_id, origin_slot, target_id, target_slot, type], or the same as named members.
            Json id, origin, slot, target, target_slot;
            if (link.is_array() && link.size() >= 3) {
                id = link[0];
                origin = link[1];
                slot = link[2];
                if (link.size() >= 5) {
                    target = link[3];
                    target_slot = link[4];
                }
            } else if (link.is_object()) {
                id = link.value("id", Json());
                origin = link.value("origin_id", Json());
                slot = link.value("origin_slot", Json());
                target = link.value("target_id", Json());
                target_slot = link.value("target_slot", Json());
            } else {
                continue;
            }
            std::string link_key = id_text(id);
            std::string origin_key = id_text(origin);
            auto origin_slot = integer_of(slot);
            if (link_key.empty() || origin_key.empty() || !origin_slot) continue;
            g.links.emplace(link_key, EditorLink{origin_key, *origin_slot});
            if (id_text(target) == SUBGRAPH_OUTPUT_ID)
                if (auto output_slot = integer_of(target_slot))
                    g.output_links.emplace(*output_slot, link_key);
        }
    }
    return g;
}

// The subgraph definitions by id. The editor keeps every level's definitions in the top level's
// `definitions`; definitions found inside a definition count as well.
void collect_subgraphs(const Json& graph, std::unordered_map<std::string, const Json*>& out) {
    auto defs = graph.find("definitions");
    if (defs == graph.end() || !defs->is_object()) return;
    auto subgraphs = defs->find("subgraphs");
    if (subgraphs == defs->end() || !subgraphs->is_array()) return;
    for (const auto& sg : *subgraphs) {
        std::string id = string_member(sg, "id");
        if (!id.empty() && out.emplace(id, &sg).second) collect_subgraphs(sg, out);
    }
}

long long node_mode(const Json& node) {
    return integer_of(node.value("mode", Json(0))).value_or(0);
}

const Json& node_inputs(const Json& node) {
    static const Json empty = Json::array();
    auto it = node.find("inputs");
    return (it != node.end() && it->is_array()) ? *it : empty;
}

std::string input_widget_name(const Json& entry) {
    auto w = entry.find("widget");
    if (w == entry.end() || !w->is_object()) return {};
    return string_member(*w, "name");
}

// A widget's value as the editor sends it: a list would read as a link, so it goes boxed (the
// engine unboxes it).
Json widget_value(const Json& value) {
    if (value.is_array()) return Json{{"__value__", value}};
    return value;
}

// Where a link really comes from once reroutes, primitives, bypassed nodes and subgraph
// boundaries are looked through.
struct Origin {
    enum Kind { None, Link, Value } kind = None;
    EditorLink link;  // origin_key is the node's key in the API graph
    Json value;
};

// One widget value position of a node, in the order the editor stores widget values.
struct WidgetSlot {
    std::string name;
    // Socket: an input forced to a socket that an older editor stored a value for; that value is
    // never sent, the input only takes what a link brings.
    enum Kind { Widget, Control, Upload, Socket } kind = Widget;
    bool definite = true;  // false: only a guess without definitions
};

std::vector<WidgetSlot> widget_layout(const Json& node, const std::vector<InputSpec>* declared) {
    std::vector<WidgetSlot> slots;
    std::unordered_set<std::string> socket_widgets;
    std::vector<std::pair<std::string, std::string>>
        entry_widgets;  // (name, type) from the node's own inputs
    for (const auto& entry : node_inputs(node)) {
        if (!entry.is_object()) continue;
        std::string name = input_widget_name(entry);
        if (name.empty()) continue;
        socket_widgets.insert(name);
        entry_widgets.emplace_back(name, string_member(entry, "type"));
    }
    if (declared) {
        bool upload = false;
        bool upload_placed = false;
        for (const auto& input_def : *declared) {
            if (!input_def.required && upload && !upload_placed) {
                slots.push_back({"", WidgetSlot::Upload, true});
                upload_placed = true;
            }
            if (!one_of(input_def.kind, WIDGET_KINDS)) continue;
            // An input forced to a socket has no widget value, unless an older editor saved it as a
            // converted widget (then the node lists it with its widget name).
            if (input_def.flag("forceInput")) {
                if (socket_widgets.count(input_def.name))
                    slots.push_back({input_def.name, WidgetSlot::Socket, false});
                continue;
            }
            slots.push_back({input_def.name, WidgetSlot::Widget, true});
            bool control;
            if (const Json* c = input_def.option("control_after_generate"))
                control = truthy(*c);
            else
                control =
                    input_def.kind == "INT" && (input_def.name == "seed" || input_def.name == "noise_seed");
            if (control) slots.push_back({"", WidgetSlot::Control, true});
            for (auto flag : UPLOAD_FLAGS)
                if (input_def.required && input_def.flag(flag.data())) upload = true;
        }
        if (upload && !upload_placed) slots.push_back({"", WidgetSlot::Upload, true});
        return slots;
    }
    // Without definitions only editors that list every widget among the node's inputs tell the names.
    for (const auto& [name, type] : entry_widgets) {
        slots.push_back({name, WidgetSlot::Widget, true});
        if (type == "INT") slots.push_back({"", WidgetSlot::Control, name == "seed" || name == "noise_seed"});
    }
    return slots;
}

// Puts the node's stored widget values under their input names. Returns false when some values
// could not be named: then the layout does not fit the values, and without definitions the names
// are not known well enough to be trusted.
bool assign_widget_values(const Json& node, const std::vector<WidgetSlot>& slots, bool defined,
                          Json& inputs) {
    auto wv_it = node.find("widgets_values");
    if (wv_it == node.end()) return true;
    const Json& values = *wv_it;
    if (values.is_object()) {
        // Every stored name is a widget the editor sends, custom frontends' own widgets included;
        // objects are the state of previews and other display widgets.
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (it->is_object()) continue;
            bool socket = std::any_of(slots.begin(), slots.end(), [&](const WidgetSlot& s) {
                return s.kind == WidgetSlot::Socket && s.name == it.key();
            });
            if (!socket) inputs[it.key()] = widget_value(*it);
        }
        return true;
    }
    if (!values.is_array()) return true;
    std::size_t widget_count = 0;
    for (const auto& slot : slots)
        if (slot.kind == WidgetSlot::Widget) ++widget_count;
    // Values beyond one per widget belong to the control, upload and forced-socket widgets; guessed
    // positions may only use that surplus, so a missing control value never shifts the widgets after it.
    std::size_t surplus = values.size() > widget_count ? values.size() - widget_count : 0;
    std::size_t i = 0;
    std::size_t named = 0;
    for (const auto& slot : slots) {
        if (i >= values.size()) break;
        const Json& v = values[i];
        switch (slot.kind) {
            case WidgetSlot::Widget:
                inputs[slot.name] = widget_value(v);
                ++named;
                ++i;
                break;
            case WidgetSlot::Control:
                if (v.is_string() && one_of(v.get<std::string>(), CONTROL_WORDS) &&
                    (slot.definite || surplus > 0)) {
                    ++i;
                    if (surplus > 0) --surplus;
                }
                break;
            case WidgetSlot::Upload:
                if (v.is_string() && surplus > 0) {
                    ++i;
                    --surplus;
                }
                break;
            case WidgetSlot::Socket:
                if (surplus > 0) {
                    ++i;
                    --surplus;
                }
                break;
        }
    }
    const std::size_t left = values.size() - i;
    if (defined) return left <= 1;
    // Without definitions a single text left over is an upload button's value; anything else means
    // the node lists only some of its widgets, and each value may sit under another widget's name.
    if (named < widget_count || (widget_count == 0 && !values.empty())) return false;
    return left == 0 || (left == 1 && values.back().is_string());
}

// The value of a subgraph node's own widget for one of its inputs that nothing feeds from outside.
// The node stores one value per input that carries a widget, in input order; when the count
// differs (control values), the positions cannot be told and the inner widget keeps its own value.
Origin promoted_value(const Json& instance, std::size_t slot) {
    const Json& inputs = node_inputs(instance);
    if (slot >= inputs.size() || !inputs[slot].is_object()) return {};
    std::string name = input_widget_name(inputs[slot]);
    auto wv = instance.find("widgets_values");
    if (name.empty() || wv == instance.end()) return {};
    Origin o;
    if (wv->is_object()) {
        auto v = wv->find(name);
        if (v == wv->end() || v->is_object()) return {};
        o.kind = Origin::Value;
        o.value = *v;
        return o;
    }
    if (!wv->is_array()) return {};
    std::size_t index = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!inputs[i].is_object() || input_widget_name(inputs[i]).empty()) continue;
        if (i < slot) ++index;
        ++count;
    }
    if (count != wv->size()) return {};
    o.kind = Origin::Value;
    o.value = (*wv)[index];
    return o;
}

// A level of the expansion: the top-level graph, or one subgraph node's definition, whose inner
// nodes take the editor's compound ids ("<subgraph node id>:<inner id>", nested "5:3:2").
struct Scope {
    EditorGraph g;
    std::string prefix;              // the subgraph node's compound id and ":"; "" at the top
    const Scope* parent = nullptr;   // the level holding the subgraph node
    const Json* instance = nullptr;  // the subgraph node, in the parent
    std::vector<std::string> chain;  // the subgraph ids from the top down to this level
};

struct ConversionNotes {
    bool incomplete = false;
    std::vector<std::string> unknown_node_types;
};

// Turns an editor graph into the graph the editor itself sends to /prompt when it queues it.
class EditorConverter {
public:
    EditorConverter(const Json& workflow, const Definitions& defs, ConversionNotes& notes)
        : workflow_(workflow), defs_(defs), notes_(notes) {
        collect_subgraphs(workflow, subgraphs_);
        if (auto extra = workflow.find("extra"); extra != workflow.end() && extra->is_object()) {
            auto groups = extra->find("groupNodes");
            if (groups != extra->end() && groups->is_object()) group_nodes_ = &*groups;
        }
    }

    Json run() {
        Scope& top = scopes_.emplace_back();
        top.g = index_editor_graph(workflow_);
        // The object's members live in a vector whose keys are const: growing it copies every node
        // converted so far, so make room once.
        prompt_.get_ref<Json::object_t&>().reserve(top.g.nodes.size());
        emit(top);
        return std::move(prompt_);
    }

private:
    void emit(const Scope& s) {
        for (const Json* np : s.g.nodes) {
            const Json& node = *np;
            std::string type = string_member(node, "type");
            if (one_of(type, DISPLAY_ONLY_TYPES)) continue;
            long long mode = node_mode(node);
            if (mode == MODE_MUTED || mode == MODE_BYPASSED) continue;
            std::string key = id_text(node.value("id", Json()));
            if (key.empty())
                throw ParseError("A node of type \"" + type + "\" has no id; the workflow file is damaged.");
            std::string id = s.prefix + key;
            if (!emitted_.insert(id).second) continue;
            if (auto sg = subgraphs_.find(type); sg != subgraphs_.end()) {
                emit(child_of(s, key, node, *sg->second));
                continue;
            }
            refuse_group_node(type, id);
            convert_node(s, id, node, type);
        }
    }

    // Group nodes of older editors ("workflow>Name") keep their inner nodes in `extra.groupNodes`.
    void refuse_group_node(const std::string& type, const std::string& id) const {
        if (!group_nodes_) return;
        for (const char* prefix : {"workflow>", "workflow/"}) {
            std::string_view p(prefix);
            if (type.size() <= p.size() || type.compare(0, p.size(), p) != 0) continue;
            std::string name = type.substr(p.size());
            if (!group_nodes_->contains(name)) continue;
            throw ParseError("The workflow uses the group node \"" + name + "\" (node " + id +
                             ") of an older ComfyUI editor; convert it to nodes in ComfyUI's editor and "
                             "save the workflow again.");
        }
    }

    const Scope& child_of(const Scope& s, const std::string& key, const Json& node, const Json& definition) {
        std::string id = s.prefix + key;
        if (auto it = children_.find(id); it != children_.end()) return *it->second;
        std::string type = string_member(node, "type");
        if (std::find(s.chain.begin(), s.chain.end(), type) != s.chain.end() ||
            s.chain.size() >= MAX_SUBGRAPH_DEPTH) {
            std::string name = string_member(definition, "name");
            throw ParseError("The workflow's subgraph \"" + (name.empty() ? type : name) +
                             "\" contains itself (node " + id + "); the workflow file is damaged.");
        }
        Scope& c = scopes_.emplace_back();
        c.g = index_editor_graph(definition);
        c.prefix = id + ":";
        c.parent = &s;
        c.instance = &node;
        c.chain = s.chain;
        c.chain.push_back(type);
        children_.emplace(id, &c);
        return c;
    }

    void convert_node(const Scope& s, const std::string& id, const Json& node, const std::string& type) {
        const Json* definition = defs_.find(type);
        if (!definition && !defs_.empty() &&
            std::find(notes_.unknown_node_types.begin(), notes_.unknown_node_types.end(), type) ==
                notes_.unknown_node_types.end())
            notes_.unknown_node_types.push_back(type);
        Json inputs = Json::object();
        Json widgets = Json::object();
        bool named =
            assign_widget_values(node, widget_layout(node, definition ? &defs_.inputs(type) : nullptr),
                                 definition != nullptr, widgets);
        if (!named) notes_.incomplete = true;
        // Values put under guessed names would be shifted, so without definitions such a node keeps
        // only its links.
        if (named || definition) inputs = std::move(widgets);
        for (const auto& entry : node_inputs(node)) {
            if (!entry.is_object()) continue;
            std::string name = string_member(entry, "name");
            Json link = entry.value("link", Json());
            if (name.empty() || link.is_null()) continue;
            Origin o = resolve(s, link, string_member(entry, "type"));
            if (o.kind == Origin::Link)
                inputs[name] = Json::array({o.link.origin_key, o.link.origin_slot});
            else if (o.kind == Origin::Value)
                // The editor copies a primitive's value over every widget it feeds before it sends.
                inputs[name] = widget_value(o.value);
        }
        std::string title = string_member(node, "title");
        if (title.empty() && definition) title = string_member(*definition, "display_name");
        if (title.empty()) title = type;
        Json out = Json::object();
        out["inputs"] = std::move(inputs);
        out["class_type"] = type;
        out["_meta"] = Json{{"title", title}};
        prompt_[id] = std::move(out);
    }

    Origin resolve(const Scope& start, const Json& link_id, const std::string& wanted_type) {
        const Scope* s = &start;
        Json current = link_id;
        std::unordered_set<std::string> seen;  // compound ids of the nodes passed
        while (true) {
            auto l = s->g.links.find(id_text(current));
            if (l == s->g.links.end()) return {};
            const EditorLink link = l->second;
            if (link.origin_key == SUBGRAPH_INPUT_ID) {
                // Out through the subgraph's input: on to what feeds the subgraph node outside.
                if (!s->parent || link.origin_slot < 0) return {};
                auto slot = static_cast<std::size_t>(link.origin_slot);
                const Json& outer_inputs = node_inputs(*s->instance);
                if (slot >= outer_inputs.size() || !outer_inputs[slot].is_object()) return {};
                Json outer = outer_inputs[slot].value("link", Json());
                if (outer.is_null()) return promoted_value(*s->instance, slot);
                current = std::move(outer);
                s = s->parent;
                continue;
            }
            auto n = s->g.by_key.find(link.origin_key);
            if (n == s->g.by_key.end()) return {};
            std::string compound = s->prefix + n->first;
            if (!seen.insert(compound).second)
                throw ParseError("The workflow's links form a loop through node " + compound + ".");
            const Json& origin = *n->second;
            std::string type = string_member(origin, "type");
            const Json& inputs = node_inputs(origin);
            if (type == "Reroute") {
                if (inputs.empty() || !inputs[0].is_object()) return {};
                current = inputs[0].value("link", Json());
                if (current.is_null()) return {};
                continue;
            }
            if (type == "PrimitiveNode") {
                Origin o;
                auto wv = origin.find("widgets_values");
                if (wv != origin.end() && wv->is_array() && !wv->empty()) {
                    o.kind = Origin::Value;
                    o.value = (*wv)[0];
                }
                return o;
            }
            long long mode = node_mode(origin);
            if (mode == MODE_BYPASSED) {
                // A bypassed node hands on the input whose type matches what the consumer expects,
                // preferring the input at the same position as the output that was used.
                std::vector<std::size_t> order;
                if (link.origin_slot >= 0) order.push_back(static_cast<std::size_t>(link.origin_slot));
                for (std::size_t i = 0; i < inputs.size(); ++i) order.push_back(i);
                bool found = false;
                for (std::size_t i : order) {
                    if (i >= inputs.size() || !inputs[i].is_object()) continue;
                    if (string_member(inputs[i], "type") != wanted_type) continue;
                    current = inputs[i].value("link", Json());
                    found = true;
                    break;
                }
                if (!found || current.is_null()) return {};
                continue;
            }
            if (mode == MODE_MUTED || one_of(type, DISPLAY_ONLY_TYPES)) return {};
            if (auto sg = subgraphs_.find(type); sg != subgraphs_.end()) {
                // In through the subgraph's output: on to the inner node that feeds it.
                const Scope& inner = child_of(*s, n->first, origin, *sg->second);
                auto out = inner.g.output_links.find(link.origin_slot);
                if (out == inner.g.output_links.end()) return {};
                current = Json(out->second);
                s = &inner;
                continue;
            }
            Origin o;
            o.kind = Origin::Link;
            o.link = EditorLink{compound, link.origin_slot};
            return o;
        }
    }

    const Json& workflow_;
    const Definitions& defs_;
    ConversionNotes& notes_;
    std::unordered_map<std::string, const Json*> subgraphs_;
    const Json* group_nodes_ = nullptr;
    std::deque<Scope> scopes_;  // stable addresses: scopes point at their parents
    std::unordered_map<std::string, const Scope*> children_;
    std::unordered_set<std::string> emitted_;
    Json prompt_ = Json::object();
};

Json convert_editor_graph(const Json& workflow, const Definitions& defs, ConversionNotes& notes) {
    return EditorConverter(workflow, defs, notes).run();
}

// The nodes of an API-format document: the members that are objects with a text class_type.
Json api_nodes(const Json& document) {
    Json prompt = Json::object();
    prompt.get_ref<Json::object_t&>().reserve(document.size());
    for (auto it = document.begin(); it != document.end(); ++it) {
        if (it->is_object() && it->contains("class_type") && (*it)["class_type"].is_string())
            prompt[it.key()] = *it;
    }
    return prompt;
}

// A graph whose links loop can never run; say which node closes the loop.
void check_acyclic(const Json& prompt) {
    enum class Mark : unsigned char { Unseen, Active, Done };
    std::unordered_map<std::string, Mark> marks;
    std::unordered_map<std::string, std::vector<std::string>> upstream;
    for (auto it = prompt.begin(); it != prompt.end(); ++it) {
        auto& ups = upstream[it.key()];
        auto in = it->find("inputs");
        if (in == it->end() || !in->is_object()) continue;
        for (const auto& v : *in)
            if (is_link(v)) ups.push_back(id_text(v[0]));
    }
    for (auto it = prompt.begin(); it != prompt.end(); ++it) {
        if (marks[it.key()] != Mark::Unseen) continue;
        std::vector<std::pair<std::string, std::size_t>> stack{{it.key(), 0}};
        marks[it.key()] = Mark::Active;
        while (!stack.empty()) {
            auto& [key, next] = stack.back();
            const auto& ups = upstream[key];
            if (next >= ups.size()) {
                marks[key] = Mark::Done;
                stack.pop_back();
                continue;
            }
            const std::string& up = ups[next++];
            if (!upstream.count(up)) continue;
            Mark& m = marks[up];
            if (m == Mark::Active)
                throw ParseError("The workflow's links form a loop through node " + up + ".");
            if (m == Mark::Unseen) {
                m = Mark::Active;
                stack.emplace_back(up, 0);
            }
        }
    }
}

std::string node_title_of(const Json& node, const std::string& class_type) {
    auto meta = node.find("_meta");
    if (meta != node.end() && meta->is_object()) {
        std::string t = string_member(*meta, "title");
        if (!t.empty()) return t;
    }
    return class_type;
}

std::string literal_type(const Json& value) {
    if (value.is_boolean()) return "BOOLEAN";
    if (value.is_number_integer()) return "INT";
    if (value.is_number_float()) return "FLOAT";
    return "STRING";
}

bool looks_like_output_type(const std::string& class_type) {
    std::string t = lower(class_type);
    return t.rfind("save", 0) == 0 || t.rfind("preview", 0) == 0 || contains(t, "videocombine") ||
           contains(t, "saveimage") || contains(t, "savevideo") || contains(t, "previewimage");
}

template <typename Fn>
void for_each_node(const Json& graph, Fn&& fn) {
    if (!graph.is_object()) return;
    for (auto it = graph.begin(); it != graph.end(); ++it) {
        if (!it->is_object()) continue;
        std::string class_type = string_member(*it, "class_type");
        static const Json no_inputs = Json::object();
        auto in = it->find("inputs");
        const Json& inputs = (in != it->end() && in->is_object()) ? *in : no_inputs;
        fn(it.key(), *it, class_type, inputs);
    }
}

std::string literal_text(const Json& inputs, const char* name) {
    auto it = inputs.find(name);
    if (it == inputs.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

bool nesting_exceeds(const Json& value, std::size_t limit) {
    std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 0}};
    while (!stack.empty()) {
        auto [v, depth] = stack.back();
        stack.pop_back();
        if (!v->is_structured()) continue;
        if (depth + 1 > limit) return true;
        for (const auto& child : *v)
            if (child.is_structured()) stack.emplace_back(&child, depth + 1);
    }
    return false;
}

bool is_workflow_format(const Json& value) noexcept {
    if (!value.is_object()) return false;
    auto nodes = value.find("nodes");
    if (nodes == value.end() || !nodes->is_array()) return false;
    for (const auto& node : *nodes) {
        if (!node.is_object()) return false;
        auto type = node.find("type");
        if (type == node.end() || !type->is_string()) return false;
    }
    return true;
}

ParsedWorkflow parse_workflow(const std::filesystem::path& path, const Json& node_defs) {
    std::string error;
    auto document = support::read_json_file(path, support::JsonTop::Any, &error);
    if (!document) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec))
            throw ParseError("The workflow file " + path.filename().string() + " does not exist.");
        throw ParseError("Could not read the workflow file " + path.filename().string() + ": " + error);
    }
    return parse_workflow_document(*document, node_defs);
}

namespace {

std::vector<WorkflowParam> params_of(const Json& graph, const Definitions& defs) {
    std::vector<WorkflowParam> params;
    for_each_node(graph, [&](const std::string& key, const Json& node, const std::string& class_type,
                             const Json& inputs) {
        const std::vector<InputSpec>& specs = defs.inputs(class_type);
        std::string title = node_title_of(node, class_type);
        for (auto it = inputs.begin(); it != inputs.end(); ++it) {
            const Json& value = *it;
            if (!value.is_primitive() || value.is_null()) continue;
            WorkflowParam p;
            p.node_key = key;
            p.input_name = it.key();
            p.node_title = title;
            p.node_type = class_type;
            p.default_value = value;
            auto input_def = std::find_if(specs.begin(), specs.end(),
                                          [&](const InputSpec& s) { return s.name == it.key(); });
            if (input_def != specs.end()) {
                p.value_type = input_def->kind;
                if (input_def->choices)
                    p.options.assign(input_def->choices->begin(), input_def->choices->end());
                if (const Json* mn = input_def->option("min"); mn && mn->is_number()) p.min_val = *mn;
                if (const Json* mx = input_def->option("max"); mx && mx->is_number()) p.max_val = *mx;
            } else {
                p.value_type = literal_type(value);
            }
            params.push_back(std::move(p));
        }
    });
    return params;
}

std::vector<WorkflowOutput> outputs_of(const Json& graph, const Definitions& defs) {
    std::vector<WorkflowOutput> out;
    for_each_node(graph,
                  [&](const std::string& key, const Json& node, const std::string& class_type, const Json&) {
                      bool is_output;
                      const Json* def = defs.find(class_type);
                      if (def && def->contains("output_node"))
                          is_output = truthy(def->at("output_node"));
                      else
                          is_output = looks_like_output_type(class_type);
                      if (is_output) out.push_back({key, node_title_of(node, class_type), class_type});
                  });
    return out;
}

}  // namespace

ParsedWorkflow parse_workflow_document(const Json& document, const Json& node_defs) {
    if (nesting_exceeds(document, MAX_NESTING))
        throw ParseError("The workflow file is nested more than " + std::to_string(MAX_NESTING) +
                         " levels deep and is not a ComfyUI workflow.");
    if (!document.is_object()) throw ParseError("The workflow file does not hold a JSON object.");
    const Definitions defs(node_defs);
    ParsedWorkflow parsed;
    if (is_workflow_format(document)) {
        ConversionNotes notes;
        parsed.prompt = convert_editor_graph(document, defs, notes);
        parsed.incomplete = notes.incomplete;
        parsed.unknown_node_types = std::move(notes.unknown_node_types);
        if (parsed.prompt.empty() && !document.at("nodes").empty())
            throw ParseError("The workflow has no node that runs: every node is muted, bypassed or a note.");
    } else {
        parsed.prompt = api_nodes(document);
    }
    if (parsed.prompt.empty()) throw ParseError("The file holds no ComfyUI nodes.");
    check_acyclic(parsed.prompt);
    parsed.params = params_of(parsed.prompt, defs);
    parsed.image_inputs = find_image_inputs(parsed.prompt);
    parsed.video_inputs = find_video_inputs(parsed.prompt);
    parsed.outputs = outputs_of(parsed.prompt, defs);
    return parsed;
}

Json workflow_to_prompt(const Json& workflow, const Json& node_defs) {
    try {
        if (nesting_exceeds(workflow, MAX_NESTING) || !workflow.is_object()) return Json::object();
        ConversionNotes notes;
        Json prompt = is_workflow_format(workflow)
                          ? convert_editor_graph(workflow, Definitions(node_defs), notes)
                          : api_nodes(workflow);
        check_acyclic(prompt);
        return prompt;
    } catch (const ParseError&) {
        return Json::object();
    }
}

std::vector<WorkflowParam> extract_params(const Json& graph, const Json& node_defs) {
    return params_of(graph, Definitions(node_defs));
}

std::vector<ImageInput> find_image_inputs(const Json& graph) {
    std::vector<ImageInput> out;
    for_each_node(graph, [&](const std::string& key, const Json& node, const std::string& class_type,
                             const Json& inputs) {
        if (!contains(lower(class_type), "loadimage")) return;
        auto image = inputs.find("image");
        if (image == inputs.end() || is_link(*image)) return;
        out.push_back({key, node_title_of(node, class_type), class_type, literal_text(inputs, "image")});
    });
    return out;
}

std::vector<VideoInput> find_video_inputs(const Json& graph) {
    std::vector<VideoInput> out;
    for_each_node(graph, [&](const std::string& key, const Json& node, const std::string& class_type,
                             const Json& inputs) {
        if (!contains(lower(class_type), "loadvideo")) return;
        std::string current = literal_text(inputs, "video");
        if (current.empty()) current = literal_text(inputs, "file");
        out.push_back({key, node_title_of(node, class_type), class_type, current});
    });
    return out;
}

std::vector<WorkflowOutput> find_outputs(const Json& graph, const Json& node_defs) {
    return outputs_of(graph, Definitions(node_defs));
}

}  // namespace orvenmark::core::workflow_parser
