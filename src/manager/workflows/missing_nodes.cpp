/*
 * Works out which node types a set of workflow cards needs that an engine does not have, and words
 * the result. Each card is first copied into plain values, so the check itself touches no page
 * state. The check joins a card's listed nodes with those read from its file, then takes away the
 * engine's installed set. The engine comes in as two callables, so the same logic runs against
 * whatever implementation is passed.
 */
#include "manager/workflows/missing_nodes.h"

#include "manager/engine/comfy_api.h"
#include "manager/workflows/workflow_library.h"
#include "support/json_text.h"

#include <algorithm>
#include <stdexcept>

namespace orvenmark::missing_nodes {

namespace fs = std::filesystem;
using json_text::member;
using json_text::member_text;
using json_text::text_of;
using json_text::trim;

inline constexpr std::size_t MAX_TYPES_ON_CARD = 5;

NodeCheckCard snapshot_card(const Json& entry, const std::optional<fs::path>& workflow_file) {
    NodeCheckCard card;
    const Json* name = member(entry, "name");
    card.name = name && !name->is_null() ? text_of(*name) : "?";
    card.hosted = workflow_library::is_hosted_runtime(entry);
    if (const Json* required = member(entry, "required_nodes"); required && required->is_array()) {
        for (const Json& node : *required) {
            std::string type = trim(text_of(node));
            if (!type.empty()) card.required_nodes.push_back(std::move(type));
        }
    }
    card.workflow_file = workflow_file;
    return card;
}

// A type that is both listed and found in the file counts once. The set's sorted order carries
// through to the per-card lists and so to the card text.
std::set<std::string> required_node_types(const NodeCheckCard& card) {
    std::set<std::string> types(card.required_nodes.begin(), card.required_nodes.end());
    if (card.workflow_file) {
        try {
            const auto from_file = comfy_api::extract_workflow_node_types(*card.workflow_file);
            types.insert(from_file.begin(), from_file.end());
        } catch (const std::exception&) {
            // A file that does not parse adds nothing; its listed nodes are still checked.
        }
    }
    return types;
}

NodeCheckEngine default_node_check_engine() {
    NodeCheckEngine engine;
    engine.check_server = [](const std::string& url) { return comfy_api::check_server(url); };
    engine.installed_node_types = [](const std::string& url) {
        return comfy_api::get_installed_node_types(url);
    };
    return engine;
}

NodeCheckResult check_missing_nodes(const std::vector<NodeCheckCard>& cards, const std::string& engine_url,
                                    const NodeCheckEngine& engine) {
    NodeCheckResult result;
    // all_of is true for an empty range, so without the first test an empty card list would skip
    // the engine and leave the installed set unfilled.
    const bool all_hosted = !cards.empty() && std::all_of(cards.begin(), cards.end(),
                                                          [](const NodeCheckCard& c) { return c.hosted; });
    if (all_hosted) {
        result.missing_per_card.resize(cards.size());
        return result;
    }
    result.asked_engine = true;
    if (!engine.check_server(engine_url))
        throw std::runtime_error("ComfyUI is not reachable at " + engine_url);
    result.installed = engine.installed_node_types(engine_url);
    for (const NodeCheckCard& card : cards) {
        std::vector<std::string> lacking;
        if (!card.hosted) {
            for (const std::string& type : required_node_types(card)) {
                if (result.installed.count(type)) continue;
                lacking.push_back(type);
                // The name is added once per card, so two cards that share a name both appear
                // under the type.
                result.missing[type].push_back(card.name);
            }
        }
        // Hosted cards get an empty list too, which keeps entry i belonging to card i.
        result.missing_per_card.push_back(std::move(lacking));
    }
    return result;
}

std::string card_missing_text(const std::vector<std::string>& missing) {
    if (missing.empty()) return {};
    std::string text = "Missing " + std::to_string(missing.size()) + " node(s): ";
    for (std::size_t i = 0; i < missing.size() && i < MAX_TYPES_ON_CARD; ++i) {
        if (i) text += ", ";
        text += missing[i];
    }
    // The count in front covers every type, while five names at most follow. Exactly five types
    // get no dots.
    if (missing.size() > MAX_TYPES_ON_CARD) text += "...";
    return text;
}

std::string missing_box_text(const std::map<std::string, std::vector<std::string>>& missing) {
    std::string text;
    for (const auto& [type, users] : missing) {
        // The break goes before each line but the first, so the text has no trailing newline.
        if (!text.empty()) text += "\n";
        text += "  " + type + "  (used by: ";
        for (std::size_t i = 0; i < users.size(); ++i) text += (i ? ", " : "") + users[i];
        text += ")";
    }
    return text;
}

}  // namespace orvenmark::missing_nodes
