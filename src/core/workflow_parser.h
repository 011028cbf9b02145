#pragma once
// Reads ComfyUI workflow files in both of their shapes: the API graph that the engine's /prompt
// takes (node key -> {class_type, inputs, _meta}) and the editor's graph (nodes with widget values,
// links between node slots) that the ComfyUI editor saves. An editor graph is turned into the API
// graph the editor itself sends when it queues it: primitives' values copied onto their targets,
// reroutes, bypassed and muted nodes looked through, subgraphs expanded with compound node ids;
// with the engine's /object_info definitions the widget values get their input names.
#include "support/json_io.h"

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvenmark::core::workflow_parser {

using support::Json;

// One input of the API graph that holds a literal value the plugins may set.
struct WorkflowParam {
    std::string node_key;
    std::string input_name;
    std::string node_title;
    std::string node_type;      // the node's class type
    std::string value_type;     // "INT", "FLOAT", "STRING", "BOOLEAN", "COMBO" or the engine's own type name
    std::vector<Json> options;  // the choices of a COMBO input; empty otherwise or when unknown
    Json default_value;         // the value the workflow holds
    Json min_val;               // null when unknown
    Json max_val;               // null when unknown
};

struct ImageInput {
    std::string node_key;
    std::string node_title;
    std::string node_type;
    std::string current_image;  // the file the loader names now
};

struct VideoInput {
    std::string node_key;
    std::string node_title;
    std::string node_type;
    std::string current_video;
};

struct WorkflowOutput {
    std::string node_key;
    std::string node_title;
    std::string node_type;
};

struct ParsedWorkflow {
    Json prompt = Json::object();  // the API graph
    std::vector<WorkflowParam> params;
    std::vector<ImageInput> image_inputs;
    std::vector<VideoInput> video_inputs;
    std::vector<WorkflowOutput> outputs;
    // Some node's stored widget values could not all be given their input names (an editor file
    // read without the engine's definitions, or a node type they lack): `params` is partial.
    bool incomplete = false;
    // With definitions: the node types of an editor file that they lack (frontend-only nodes of
    // custom packs, packs not installed), each once, in file order.
    std::vector<std::string> unknown_node_types;
};

// A workflow that cannot be read or understood; what() is a sentence fit to show the user.
class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Documents nested deeper than this are refused: no workflow comes near it, and every later
// copy, comparison or dump of such a value would recurse that deep.
inline constexpr std::size_t MAX_NESTING = 256;

// True for the parsed JSON of an editor-format file: an object whose `nodes` is an array of
// objects that each have a text `type`. False for every other value; never throws.
bool is_workflow_format(const Json& value) noexcept;

// Reads and parses a workflow file. node_defs is the engine's /object_info answer; a value that is
// not a non-empty object means "no definitions", and then an editor-format file may give no params.
// Throws ParseError.
ParsedWorkflow parse_workflow(const std::filesystem::path& path, const Json& node_defs = Json());
// The same for a document already loaded.
ParsedWorkflow parse_workflow_document(const Json& document, const Json& node_defs = Json());

// The API graph of a workflow in either format; an empty object when it cannot be converted.
Json workflow_to_prompt(const Json& workflow, const Json& node_defs = Json());

// The literal inputs of an API graph, in graph order and then input order; the same list on every call.
std::vector<WorkflowParam> extract_params(const Json& graph, const Json& node_defs = Json());
std::vector<ImageInput> find_image_inputs(const Json& graph);
std::vector<VideoInput> find_video_inputs(const Json& graph);
std::vector<WorkflowOutput> find_outputs(const Json& graph, const Json& node_defs = Json());

// True when value holds containers nested more than limit levels deep. Iterative, so it is safe on
// any document the JSON reader accepted.
bool nesting_exceeds(const Json& value, std::size_t limit);

}  // namespace orvenmark::core::workflow_parser
