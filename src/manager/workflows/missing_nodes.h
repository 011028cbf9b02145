#pragma once
// The missing-node check of the Workflows page without widgets: which node types each shown
// workflow needs, which of them the engine lacks, and the texts the page shows for that.
#include "support/json_io.h"

#include <QMetaType>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvenmark::missing_nodes {

using support::Json;

// What the check needs of one card, taken on the UI thread before the check starts.
struct NodeCheckCard {
    std::string name;  // "?" when the entry has none
    bool hosted = false;
    std::vector<std::string> required_nodes;
    std::optional<std::filesystem::path> workflow_file;
};
NodeCheckCard snapshot_card(const Json& entry, const std::optional<std::filesystem::path>& workflow_file);

// The card's required_nodes together with the node types of its workflow file (a file that does
// not parse adds nothing).
std::set<std::string> required_node_types(const NodeCheckCard& card);

struct NodeCheckEngine {
    std::function<bool(const std::string& url)> check_server;
    // Throws when the node types cannot be fetched.
    std::function<std::set<std::string>(const std::string& url)> installed_node_types;
};
// The ComfyUI client with its default time-outs.
NodeCheckEngine default_node_check_engine();

struct NodeCheckResult {
    bool asked_engine = false;
    std::set<std::string> installed;
    // Missing type -> names of the workflows that use it, in card order. Ordered by code point.
    std::map<std::string, std::vector<std::string>> missing;
    // Per card of the snapshot, in its order: the types it lacks (empty for hosted cards).
    std::vector<std::vector<std::string>> missing_per_card;
};

// Throws std::runtime_error when the engine is needed and does not answer.
NodeCheckResult check_missing_nodes(const std::vector<NodeCheckCard>& cards, const std::string& engine_url,
                                    const NodeCheckEngine& engine = default_node_check_engine());

// "Missing 7 node(s): A, B, C, D, E..." for a card that lacks types; "" when it lacks none.
std::string card_missing_text(const std::vector<std::string>& missing);
// One line per missing type: "  Type  (used by: a, b)".
std::string missing_box_text(const std::map<std::string, std::vector<std::string>>& missing);

using NodeCheckResultPtr = std::shared_ptr<const NodeCheckResult>;

}  // namespace orvenmark::missing_nodes

Q_DECLARE_METATYPE(orvenmark::missing_nodes::NodeCheckResultPtr)
