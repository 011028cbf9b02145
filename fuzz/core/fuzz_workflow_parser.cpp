// The workflow parser on a workflow file (editor or API format) and, after a "%%" line, the
// engine's node definitions: conversion to the API graph, params, image and video inputs, outputs,
// with and without the definitions. Only ParseError may leave the parser.
#include "fuzz_kit.h"

#include "core/workflow_parser.h"
#include "support/json_io.h"

namespace parser = orvenmark::core::workflow_parser;
using orvenmark::support::Json;
using namespace orvenmark;

namespace {

bool same_params(const std::vector<parser::WorkflowParam>& a, const std::vector<parser::WorkflowParam>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].node_key != b[i].node_key || a[i].input_name != b[i].input_name ||
            a[i].value_type != b[i].value_type || a[i].default_value != b[i].default_value) {
            return false;
        }
    }
    return true;
}

void run(const Json& document, const Json& definitions) {
    (void)parser::is_workflow_format(document);
    try {
        const parser::ParsedWorkflow parsed = parser::parse_workflow_document(document, definitions);
        // The params are a function of the graph: the same list on every call.
        FUZZ_CHECK(same_params(parser::extract_params(parsed.prompt, definitions),
                               parser::extract_params(parsed.prompt, definitions)));
        (void)parser::find_image_inputs(parsed.prompt);
        (void)parser::find_video_inputs(parsed.prompt);
        (void)parser::find_outputs(parsed.prompt, definitions);
        // Parsing is deterministic.
        FUZZ_CHECK(parser::parse_workflow_document(document, definitions).prompt == parsed.prompt);
    } catch (const parser::ParseError&) {
    }
    const Json prompt = parser::workflow_to_prompt(document, definitions);
    FUZZ_CHECK(prompt.is_object());
    (void)parser::extract_params(prompt, definitions);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parts = fuzz::split_parts(input, 2);
    const auto document = support::parse_json_text(parts[0], support::JsonTop::Any);
    if (!document) return 0;
    const auto definitions = support::parse_json_text(parts[1], support::JsonTop::Any);
    run(*document, Json());
    if (definitions) run(*document, *definitions);
    return 0;
}
