/*
 * Checks how workflow JSON, in the editor's form or the API's, becomes the graph sent to the
 * engine, along with the parameters, loaders and outputs found in it. Small graphs are written
 * inline and larger ones come from fixture files; both go through parse_workflow_document or
 * workflow_to_prompt, often with the engine's node definitions. Many results are compared as
 * dumped text, which makes key order and number spelling count unless a helper sorts the keys
 * first. The last tests feed in broken input and expect a ParseError with a readable message, or
 * an empty graph from the plain converter.
 */
#include "core/workflow_parser.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace orvenmark;
using namespace orvenmark::core::workflow_parser;
namespace fs = std::filesystem;

namespace {

// Reads a file below the fixtures folder fixed at build time. A missing file leaves an empty
// stream, on which the parser throws, so the calling test fails instead of going on with an empty
// document.
Json fixture(const std::string& relative) {
    std::ifstream in(fs::path(OM_TEST_FIXTURES) / relative);
    return Json::parse(in);
}

// Parsed on first use and then shared by the tests of this run. It is handed out as const, so a
// test that needs other definitions must change a copy.
const Json& object_info() {
    static const Json defs = fixture("engine/object_info.json");
    return defs;
}

// Builds the smallest editor graph: one active node with id 1 and no links. Its converted form is
// therefore found under the key "1".
Json one_node_editor_graph(const std::string& type, const Json& widgets_values,
                           const Json& inputs = Json::array()) {
    // A braced list made up only of pairs that start with a string becomes a JSON object. The node
    // list below uses Json::array to state outright that it is an array, even with one element.
    Json node = {
        {"id", 1}, {"type", type}, {"mode", 0}, {"inputs", inputs}, {"widgets_values", widgets_values}};
    return Json{{"nodes", Json::array({node})}, {"links", Json::array()}};
}

// Gives the first parameter that matches both node key and input name, or null. The pointer leads
// into the vector passed in, so that vector must outlive it and stay unchanged; a temporary one
// would leave it dangling.
const WorkflowParam* find_param(const std::vector<WorkflowParam>& params, const std::string& key,
                                const std::string& input) {
    auto it = std::find_if(params.begin(), params.end(), [&](const WorkflowParam& p) {
        return p.node_key == key && p.input_name == input;
    });
    return it == params.end() ? nullptr : &*it;
}

// The inputs of each node of an API graph, keyed by node; key order left out of comparisons.
nlohmann::json inputs_by_node(const Json& prompt) {
    // Plain nlohmann::json sorts its keys, nested objects included, so two dumps are equal
    // whenever the contents are. Each node must have an "inputs" entry, since the graph is read as
    // const; a node without any inputs carries an empty object.
    nlohmann::json out = nlohmann::json::object();
    for (auto it = prompt.begin(); it != prompt.end(); ++it) out[it.key()] = nlohmann::json((*it)["inputs"]);
    return out;
}

// object_info with the definitions of a video-combine node from a custom pack.
Json definitions_with_custom_nodes() {
    // Works on a copy, because object_info() is shared. The added node takes "images" from a link
    // and the other three inputs from widgets, which lets a row below store further widgets that
    // this definition does not list.
    Json defs = object_info();
    defs["VHS_VideoCombine"] = Json::parse(R"({"input": {"required": {"images": ["IMAGE"],
        "frame_rate": ["FLOAT", {"default": 8}], "filename_prefix": ["STRING", {"default": "clip"}],
        "format": [["image/gif", "video/h264-mp4"], {}]}}, "output_node": true})");
    return defs;
}

}  // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data is not a test itself:
// it fills the table for the slot of the same name, which then runs once per row and reads its
// columns with QFETCH. Column names and types must match between the two.
class WorkflowParserTest : public QObject {
    Q_OBJECT

private slots:
    // The rows pin down the rule: the document is an object, "nodes" is an array, and its entries
    // are objects with a type. An empty array still counts as an editor graph.
    void format_detection_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("editor");
        QTest::newRow("editor graph")
            << R"({"nodes": [{"id": 1, "type": "KSampler", "widgets_values": []}]})" << true;
        QTest::newRow("empty editor graph") << R"({"nodes": [], "links": []})" << true;
        QTest::newRow("api graph") << R"({"3": {"class_type": "KSampler", "inputs": {}}})" << false;
        // An API graph may use any string as a node key, even "nodes". Its value is then an object
        // and not an array, which is what tells the two forms apart.
        QTest::newRow("nodes is an object") << R"({"nodes": {"class_type": "Note", "inputs": {}}})" << false;
        QTest::newRow("untyped node") << R"({"nodes": [{"id": 1}]})" << false;
        QTest::newRow("node of another kind") << R"({"nodes": [3]})" << false;
        QTest::newRow("array") << R"([{"nodes": []}])" << false;
        QTest::newRow("text") << R"("nodes")" << false;
        QTest::newRow("null") << "null" << false;
    }
    void format_detection() {
        QFETCH(QString, json);
        QFETCH(bool, editor);
        QCOMPARE(is_workflow_format(Json::parse(json.toStdString())), editor);
    }

    // With definitions the editor's graph converts to exactly the graph the engine would be sent.
    void editor_graph_converts_to_the_api_graph() {
        // Comparing the dumps is stricter than comparing the values: it also catches a changed key
        // order, or 8 in place of 8.0, which compare as equal numbers.
        Json prompt = workflow_to_prompt(fixture("workflows/txt2img_editor.json"), object_info());
        Json expected = fixture("workflows/txt2img_api.json");
        QCOMPARE(QString::fromStdString(prompt.dump()), QString::fromStdString(expected.dump()));
    }

    // The widget value that follows a seed (control after generate) belongs to no input; treating it
    // as one shifts every later widget onto the wrong input.
    void widget_values_map_onto_inputs_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("values");
        QTest::addColumn<QString>("inputs");
        QTest::addColumn<QString>("expected");
        // Seven values for six inputs: 7 goes to seed, "randomize" is skipped, and 20 goes to
        // steps. Without the skip, steps would get "randomize" and each value after it would land
        // one input too late.
        QTest::newRow("control value after seed")
            << "KSampler"
            << R"([7, "randomize", 20, 7.5, "euler", "normal", 1.0])"
            << "[]"
            << R"({"seed":7,"steps":20,"cfg":7.5,"sampler_name":"euler","scheduler":"normal","denoise":1.0})";
        // The value after the seed is 20 and not a control word, so nothing may be skipped here.
        // Skipping by position alone would lose the steps and move 7.5 into their place.
        QTest::newRow("older file without the control value")
            << "KSampler"
            << R"([7, 20, 7.5, "euler", "normal", 1.0])"
            << "[]"
            << R"({"seed":7,"steps":20,"cfg":7.5,"sampler_name":"euler","scheduler":"normal","denoise":1.0})";
        // Here "increment" must be recognised without help from the definition; otherwise label
        // would become "increment" and flag "hello".
        QTest::newRow("seed without the definition's flag") << "OrvenmarkSeedProbe"
                                                            << R"([5, "increment", "hello", true])"
                                                            << "[]"
                                                            << R"({"seed":5,"label":"hello","flag":true})";
        // "pinned" is listed as a plain socket without a widget, so it takes no value from the
        // list. The four values are the seed, its control word, the label and the flag.
        QTest::newRow("input forced to a socket has no value")
            << "OrvenmarkSeedProbe"
            << R"([5, "fixed", "hello", false])"
            << R"([{"name": "pinned", "type": "INT", "link": null}])"
            << R"({"seed":5,"label":"hello","flag":false})";
        // The editor sends nothing for a forced socket without a link; nodes test it for None.
        QTest::newRow("older unlinked forced socket is not sent")
            << "OrvenmarkSeedProbe"
            << R"([5, "fixed", "hello", false, 9])"
            << R"([{"name": "pinned", "type": "INT", "link": null, "widget": {"name": "pinned"}}])"
            << R"({"seed":5,"label":"hello","flag":false})";
        // The second value, "image", belongs to the upload button and to no input, so it is
        // dropped and not sent under some made-up name.
        QTest::newRow("upload button after the image") << "LoadImage"
                                                       << R"(["portrait.png", "image"])"
                                                       << "[]"
                                                       << R"({"image":"portrait.png"})";
        // The button's value comes last, after channel, and not directly behind the image.
        // Skipping the value right after the image would lose "red".
        QTest::newRow("upload button after every required widget")
            << "LoadImageMask"
            << R"(["portrait.png", "red", "image"])"
            << "[]"
            << R"({"image":"portrait.png","channel":"red"})";
        // Values stored as an object need no matching by position. They keep the file's order,
        // height before width, and the unlisted "extra" passes through. batch_size is absent from
        // the file and is not filled in.
        QTest::newRow("values stored by name") << "EmptyLatentImage"
                                               << R"({"height": 640, "width": 832, "extra": 1})"
                                               << "[]"
                                               << R"({"height":640,"width":832,"extra":1})";
        // A bare ["a", 1] has the same shape as a link, such as ["6", 0], which names a node and
        // an output slot. Wrapping it under "__value__" keeps the engine from reading the text as
        // a link.
        QTest::newRow("list value is boxed") << "CLIPTextEncode"
                                             << R"([["a", 1]])"
                                             << "[]"
                                             << R"({"text":{"__value__":["a",1]}})";
    }
    void widget_values_map_onto_inputs() {
        QFETCH(QString, type);
        QFETCH(QString, values);
        QFETCH(QString, inputs);
        QFETCH(QString, expected);
        Json graph = one_node_editor_graph(type.toStdString(), Json::parse(values.toStdString()),
                                           Json::parse(inputs.toStdString()));
        Json prompt = workflow_to_prompt(graph, object_info());
        // The texts are compared, so the inputs must also come out in the expected order. The key
        // "1" is the id that one_node_editor_graph gives its node.
        QCOMPARE(QString::fromStdString(prompt["1"]["inputs"].dump()), expected);
    }

    // Each workflow gives the graph ComfyUI's editor sends to /prompt for it.
    void editor_graph_converts_as_the_editor_queues_it_data() {
        QTest::addColumn<QString>("workflow");  // JSON, or "fixture:" and a file of the fixtures
        QTest::addColumn<bool>("definitions");
        QTest::addColumn<QString>("expected");  // node key -> inputs
        QTest::addColumn<bool>("incomplete");
        // A fragment of a node list, not a document: the rows put the brackets and links around
        // it. The primitive's output names links 1 and 2, but a row with only one target defines
        // just link 1, so the links table decides what is connected.
        const QString primitive_nodes = R"(
            {"id": 10, "type": "PrimitiveNode", "title": "Seed", "mode": 0,
             "outputs": [{"name": "INT", "type": "INT", "widget": {"name": "seed"}, "links": [1, 2]}],
             "widgets_values": [46, "fixed"]},
            {"id": 5, "type": "OrvenmarkSeedProbe", "mode": 0,
             "inputs": [{"name": "seed", "type": "INT", "widget": {"name": "seed"}, "link": 1}],
             "widgets_values": [7, "randomize", "first", true]})";
        // Starts with a comma because it is appended directly after primitive_nodes inside the
        // same array.
        const QString second_target = R"(,
            {"id": 6, "type": "OrvenmarkSeedProbe", "mode": 0,
             "inputs": [{"name": "seed", "type": "INT", "widget": {"name": "seed"}, "link": 2}],
             "widgets_values": [1234, "increment", "second", false]})";
        // Link 1 runs from the primitive to the seed, so the primitive's 46 replaces the stored 7.
        // The old seed and its control word still take up two places in the value list, which is
        // why "first" lands on label. The primitive itself leaves no node.
        QTest::newRow("primitive over a stale target")
            << R"({"nodes": [)" + primitive_nodes + R"(], "links": [[1, 10, 0, 5, 0, "INT"]]})" << true
            << R"({"5": {"seed": 46, "label": "first", "flag": true}})" << false;
        // One primitive feeds both seeds: 46 replaces 7 in node 5 and 1234 in node 6, while each
        // node keeps its own label and flag.
        QTest::newRow("primitive over several targets")
            << R"({"nodes": [)" + primitive_nodes + second_target +
                   R"(], "links": [[1, 10, 0, 5, 0, "INT"], [2, 10, 0, 6, 0, "INT"]]})"
            << true << R"({"5": {"seed": 46, "label": "first", "flag": true},
                  "6": {"seed": 46, "label": "second", "flag": false}})"
            << false;
        // Without definitions only the seed has a known name, and its value comes through the
        // link. Nothing says where "first" and true belong, so they are left out and the result is
        // marked incomplete.
        QTest::newRow("primitive without definitions")
            << R"({"nodes": [)" + primitive_nodes + R"(], "links": [[1, 10, 0, 5, 0, "INT"]]})" << false
            << R"({"5": {"seed": 46}})" << true;
        // pix_fmt, crf and save_metadata are not in the definition but are still sent, since the
        // file stores them by name. The videopreview entry is state of the editor's own display
        // and must not be sent. The linked "images" input is added beside the widgets.
        QTest::newRow("named widgets with a custom widget and a preview") << R"({"nodes": [
            {"id": 2, "type": "LoadImage", "mode": 0, "widgets_values": ["portrait.png", "image"]},
            {"id": 3, "type": "VHS_VideoCombine", "mode": 0,
             "inputs": [{"name": "images", "type": "IMAGE", "link": 1}],
             "widgets_values": {"frame_rate": 12, "filename_prefix": "clip", "format": "video/h264-mp4",
               "pix_fmt": "yuv420p", "crf": 19, "save_metadata": true,
               "videopreview": {"hidden": false, "paused": false, "params": {"filename": "clip_00001.mp4"}}}}],
            "links": [[1, 2, 0, 3, 0, "IMAGE"]]})" << true << R"({"2": {"image": "portrait.png"},
                  "3": {"frame_rate": 12, "filename_prefix": "clip", "format": "video/h264-mp4",
                        "pix_fmt": "yuv420p", "crf": 19, "save_metadata": true, "images": ["2", 0]}})"
                                                                          << false;
        // The socket's own stored value, the trailing 0, gives way to the 640 that arrives over
        // link 4 from the primitive.
        QTest::newRow("forced socket fed by a link")
            << R"({"nodes": [
            {"id": 1, "type": "EmptyLatentImage", "mode": 0, "widgets_values": [512, 512, 1]},
            {"id": 2, "type": "OrvenmarkSeedProbe", "mode": 0,
             "inputs": [{"name": "pinned", "type": "INT", "widget": {"name": "pinned"}, "link": 4}],
             "widgets_values": [5, "fixed", "x", false, 0]},
            {"id": 3, "type": "PrimitiveNode", "mode": 0, "widgets_values": [640]}],
            "links": [[4, 3, 0, 2, 0, "INT"]]})"
            << true << R"({"1": {"width": 512, "height": 512, "batch_size": 1},
                  "2": {"seed": 5, "label": "x", "flag": false, "pinned": 640}})"
            << false;
        // An older editor lists only the widget that became a socket: [512, 0] holds two widgets.
        QTest::newRow("converted widget without definitions") << R"({"nodes": [
            {"id": 3, "type": "IntConstant", "mode": 0, "widgets_values": [768]},
            {"id": 4, "type": "CustomResize", "mode": 0,
             "inputs": [{"name": "image", "type": "IMAGE", "link": null},
                        {"name": "width_input", "type": "INT", "widget": {"name": "width_input"}, "link": 2}],
             "widgets_values": [512, 0]}],
            "links": [[2, 3, 0, 4, 1, "INT"]]})" << false << R"({"3": {}, "4": {"width_input": ["3", 0]}})"
                                                              << true;
        // Two values stand against one listed widget, as in the row above, but here the name is
        // used. The trailing "image" belongs to no input and does not make the result incomplete.
        QTest::newRow("every widget listed without definitions")
            << R"({"nodes": [
            {"id": 2, "type": "LoadImage", "mode": 0,
             "inputs": [{"name": "image", "type": "COMBO", "widget": {"name": "image"}, "link": null}],
             "widgets_values": ["portrait.png", "image"]}], "links": []})"
            << false << R"({"2": {"image": "portrait.png"}})" << false;
        // An inner node is keyed by the outer node's id and its own, so node 3 inside node 10
        // becomes "10:3". Links that cross the boundary end at real nodes on both sides, and node
        // 10 itself leaves no entry.
        QTest::newRow("subgraph with boundary links") << "fixture:subgraph_editor.json" << true
                                                      << R"({"1": {"ckpt_name": "sd15_base.safetensors"},
                  "10:3": {"text": "a red fox in snow", "clip": ["1", 1]},
                  "4": {"width": 512, "height": 768, "batch_size": 1},
                  "5": {"seed": 7, "steps": 20, "cfg": 8.0, "sampler_name": "euler", "scheduler": "normal",
                        "denoise": 1.0, "model": ["1", 0], "positive": ["10:3", 0], "negative": ["10:3", 0],
                        "latent_image": ["4", 0]}})" << false;
        // Each level adds one id to the key: "10:7:2" is node 2 inside node 7 inside node 10.
        // "10:2" is a different node with the same inner id, so the whole path is needed to keep
        // them apart.
        QTest::newRow("nested subgraph") << "fixture:nested_subgraph_editor.json" << true
                                         << R"({"1": {"ckpt_name": "sd15_base.safetensors"},
                  "10:7:2": {"text": "a lighthouse", "clip": ["1", 1]},
                  "10:2": {},
                  "6": {"text": "unused", "clip": ["10:7:2", 0]},
                  "9": {"seed": 3, "label": "after", "flag": true}})"
                                         << false;
    }
    void editor_graph_converts_as_the_editor_queues_it() {
        QFETCH(QString, workflow);
        QFETCH(bool, definitions);
        QFETCH(QString, expected);
        QFETCH(bool, incomplete);
        // "fixture:" is eight characters long, so mid(8) leaves the file name. Any other text is
        // parsed as the workflow itself.
        Json document = workflow.startsWith("fixture:")
                            ? fixture("workflows/" + workflow.mid(8).toStdString())
                            : Json::parse(workflow.toStdString());
        // A null Json stands for having no definitions.
        ParsedWorkflow parsed =
            parse_workflow_document(document, definitions ? definitions_with_custom_nodes() : Json());
        QCOMPARE(QString::fromStdString(inputs_by_node(parsed.prompt).dump()),
                 QString::fromStdString(nlohmann::json::parse(expected.toStdString()).dump()));
        QCOMPARE(parsed.incomplete, incomplete);
        // The shorter entry point must give the same graph as the full parse, so the two cannot
        // drift apart.
        QCOMPARE(workflow_to_prompt(document, definitions ? definitions_with_custom_nodes() : Json()),
                 parsed.prompt);
    }

    // Nodes inside a subgraph must be as visible as outer ones: they keep type and title, offer
    // their parameters, and count as outputs under their full key. The only output here, "10:2",
    // sits inside the subgraph.
    void inner_nodes_keep_their_own_type_and_title() {
        ParsedWorkflow parsed =
            parse_workflow_document(fixture("workflows/nested_subgraph_editor.json"), object_info());
        QCOMPARE(parsed.prompt["10:7:2"]["class_type"], Json("CLIPTextEncode"));
        QCOMPARE(parsed.prompt["10:7:2"]["_meta"]["title"], Json("Inner prompt"));
        QVERIFY(find_param(parsed.params, "10:7:2", "text"));
        QCOMPARE(parsed.outputs.size(), std::size_t(1));
        QCOMPARE(parsed.outputs[0].node_key, std::string("10:2"));
    }

    // Only with definitions can a node type be known to be missing from the engine.
    void node_types_the_engine_lacks_are_named() {
        // The raw string needs the delimiter j because the type name ends in a parenthesis
        // followed by a quote, which would close a plain raw string early.
        Json graph = Json::parse(R"j({"nodes": [
            {"id": 1, "type": "Fast Groups Bypasser (rgthree)", "mode": 0, "widgets_values": []},
            {"id": 2, "type": "EmptyLatentImage", "mode": 0, "widgets_values": [512, 512, 1]},
            {"id": 3, "type": "Fast Groups Bypasser (rgthree)", "mode": 0},
            {"id": 4, "type": "Note", "mode": 0, "widgets_values": ["x"]},
            {"id": 5, "type": "ImpactSwitch", "mode": 0}], "links": []})j");
        // Each missing type is named once, in order of first appearance, although nodes 1 and 3
        // share one. The Note is not reported, since it never reaches the engine.
        QCOMPARE(parse_workflow_document(graph, object_info()).unknown_node_types,
                 (std::vector<std::string>{"Fast Groups Bypasser (rgthree)", "ImpactSwitch"}));
        QVERIFY(parse_workflow_document(graph).unknown_node_types.empty());
    }

    void reroutes_primitives_and_bypassed_nodes_are_looked_through() {
        ParsedWorkflow parsed =
            parse_workflow_document(fixture("workflows/passthrough_editor.json"), object_info());
        const Json& p = parsed.prompt;
        // The keys are gathered in the graph's own order, so the comparison checks both which
        // nodes remain and how they are ordered.
        std::vector<std::string> keys;
        for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
        // Bypassed LoRA, reroute, primitive, notes and the muted preview leave no node.
        QCOMPARE(keys, (std::vector<std::string>{"1", "4", "5", "7", "8", "9", "10"}));
        QCOMPARE(p["8"]["inputs"]["model"], Json::array({"1", 0}));  // through the bypassed LoRA
        QCOMPARE(p["4"]["inputs"]["clip"], Json::array({"1", 1}));   // through the reroute, then the LoRA
        QCOMPARE(p["5"]["inputs"]["clip"], Json::array({"1", 1}));
        QCOMPARE(p["8"]["inputs"]["seed"], Json(42));  // the primitive's value, not a link
        QCOMPARE(p["8"]["inputs"]["steps"], Json(25));
        QCOMPARE(p["8"]["_meta"]["title"], Json("KSampler"));
        QCOMPARE(p["4"]["_meta"]["title"], Json("Positive"));
        QCOMPARE(parsed.outputs.size(), std::size_t(1));
        QCOMPARE(parsed.outputs[0].node_key, std::string("10"));
    }

    void bypassed_node_without_a_matching_input_drops_the_link() {
        // Mode 4 marks node 2 as bypassed. Link 2 wants an IMAGE, but the node's only input is a
        // LATENT, so there is nothing of the same type to pass through. The input is then left
        // out; linking it to node 1 would hand latents to an image input.
        Json graph = Json::parse(R"({
          "nodes": [
            {"id": 1, "type": "EmptyLatentImage", "mode": 0, "widgets_values": [512, 512, 1]},
            {"id": 2, "type": "VAEDecode", "mode": 4, "inputs": [{"name": "samples", "type": "LATENT", "link": 1}]},
            {"id": 3, "type": "SaveImage", "mode": 0, "inputs": [{"name": "images", "type": "IMAGE", "link": 2}],
             "widgets_values": ["x"]}],
          "links": [[1, 1, 0, 2, 0, "LATENT"], [2, 2, 0, 3, 0, "IMAGE"]]})");
        Json prompt = workflow_to_prompt(graph, object_info());
        QVERIFY(!prompt["3"]["inputs"].contains("images"));
        QCOMPARE(prompt["3"]["inputs"]["filename_prefix"], Json("x"));
    }

    // Links in the newer object form and widget names taken from the node's own inputs list.
    void editor_graph_without_definitions() {
        // The three listed widgets get 99, 12 and 4.5, with "randomize" skipped after the seed.
        // Link 1 starts at slot 0 of node 6, which gives ["6", 0]. The model input comes after the
        // widgets in the result although the node lists it first.
        Json listed = Json::parse(R"({
          "nodes": [
            {"id": 5, "type": "KSampler", "mode": 0,
             "inputs": [{"name": "model", "type": "MODEL", "link": 1},
                        {"name": "seed", "type": "INT", "widget": {"name": "seed"}, "link": null},
                        {"name": "steps", "type": "INT", "widget": {"name": "steps"}, "link": null},
                        {"name": "cfg", "type": "FLOAT", "widget": {"name": "cfg"}, "link": null}],
             "widgets_values": [99, "randomize", 12, 4.5]},
            {"id": 6, "type": "CheckpointLoaderSimple", "mode": 0,
             "inputs": [{"name": "ckpt_name", "type": "COMBO", "widget": {"name": "ckpt_name"}, "link": null}],
             "widgets_values": ["a.safetensors"]}],
          "links": [{"id": 1, "origin_id": 6, "origin_slot": 0, "target_id": 5, "target_slot": 0, "type": "MODEL"}]})");
        ParsedWorkflow parsed = parse_workflow_document(listed);
        QCOMPARE(QString::fromStdString(parsed.prompt["5"]["inputs"].dump()),
                 QString(R"({"seed":99,"steps":12,"cfg":4.5,"model":["6",0]})"));
        QVERIFY(find_param(parsed.params, "6", "ckpt_name"));

        // Older files list only the widgets that became sockets: names cannot be trusted, so no params.
        ParsedWorkflow older = parse_workflow_document(fixture("workflows/txt2img_editor.json"));
        QVERIFY(older.params.empty());
        // Links carry their own slot information, so they are still resolved when widget names
        // cannot be trusted.
        QCOMPARE(older.prompt["5"]["inputs"]["model"], Json::array({"1", 0}));
        QVERIFY(!older.prompt["5"]["inputs"].contains("steps"));
    }

    // 18446744073709551615 is the largest unsigned 64-bit value, and 9007199254740993 is 2^53 + 1,
    // the first whole number a double cannot hold. Reading either through a double would change
    // the seed without any error, so both are checked as integers. The last check keeps 7.0 from
    // turning into 7.
    void api_graph_passes_through_with_exact_numbers() {
        Json document = fixture("workflows/big_seed_api.json");
        ParsedWorkflow parsed = parse_workflow_document(document, object_info());
        QCOMPARE(parsed.prompt.dump(), document.dump());
        const WorkflowParam* seed = find_param(parsed.params, "3", "seed");
        QVERIFY(seed);
        QCOMPARE(seed->default_value.get<std::uint64_t>(), std::uint64_t(18446744073709551615ULL));
        QCOMPARE(seed->max_val.get<std::uint64_t>(), std::uint64_t(18446744073709551615ULL));
        QCOMPARE(seed->value_type, std::string("INT"));
        const WorkflowParam* noise = find_param(parsed.params, "8", "noise_seed");
        QVERIFY(noise);
        QCOMPARE(noise->default_value.get<std::uint64_t>(), std::uint64_t(9007199254740993ULL));
        // A parameter without a known lower limit has null here and not 0, so that a missing limit
        // cannot be taken for a real one.
        QVERIFY(noise->min_val.is_null());
        QCOMPARE(find_param(parsed.params, "3", "cfg")->default_value.dump(), std::string("7.0"));
    }

    // With definitions, the type and choices come from the engine: sampler_name is a COMBO with
    // three options. Without them the same text value is only a STRING, because the literal shows
    // nothing of the choices.
    void params_carry_engine_types_and_choices() {
        ParsedWorkflow parsed = parse_workflow_document(fixture("workflows/txt2img_api.json"), object_info());
        const WorkflowParam* sampler = find_param(parsed.params, "5", "sampler_name");
        QVERIFY(sampler);
        QCOMPARE(sampler->value_type, std::string("COMBO"));
        QCOMPARE(sampler->options.size(), std::size_t(3));
        QCOMPARE(sampler->node_title, std::string("KSampler"));
        QCOMPARE(find_param(parsed.params, "2", "text")->value_type, std::string("STRING"));
        QVERIFY(!find_param(parsed.params, "5", "model"));  // links are not params
        // Without definitions the literal's own type stands in.
        ParsedWorkflow bare = parse_workflow_document(fixture("workflows/txt2img_api.json"));
        QCOMPARE(find_param(bare.params, "5", "cfg")->value_type, std::string("FLOAT"));
        QCOMPARE(find_param(bare.params, "5", "sampler_name")->value_type, std::string("STRING"));
        // Extracting from the finished graph alone must find as many parameters as the full parse
        // did without definitions.
        QCOMPARE(extract_params(bare.prompt).size(), bare.params.size());
    }

    // Loaders are reported in the order of the graph, which the checks by index rely on, each with
    // the file it currently names.
    void loaders_and_outputs_are_found() {
        Json graph = fixture("workflows/loaders_api.json");
        auto images = find_image_inputs(graph);
        QCOMPARE(images.size(), std::size_t(2));
        QCOMPARE(images[0].node_key, std::string("10"));
        QCOMPARE(images[0].current_image, std::string("portrait.png"));
        QCOMPARE(images[1].node_title, std::string("Style Reference"));
        auto videos = find_video_inputs(graph);
        QCOMPARE(videos.size(), std::size_t(1));
        QCOMPARE(videos[0].node_key, std::string("12"));
        QCOMPARE(videos[0].current_video, std::string("dance.mp4"));
        auto outputs = find_outputs(graph);
        QCOMPARE(outputs.size(), std::size_t(2));
        QCOMPARE(outputs[1].node_type, std::string("VHS_VideoCombine"));
        // A definition's own word on output nodes wins over the name.
        Json defs = {{"VHS_VideoCombine", {{"input", Json::object()}, {"output_node", false}}}};
        // The definitions cover only VHS_VideoCombine and say it is no output, so the count drops
        // from two to one. The other node has no definition here and is still recognised by its
        // type.
        QCOMPARE(find_outputs(graph, defs).size(), std::size_t(1));
    }

    // Each row pairs a broken workflow with a part of the message it must produce. Only a fragment
    // is compared, so the wording around it can change.
    void unreadable_workflows_fail_with_a_sentence_data() {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("fragment");
        QTest::newRow("not json") << "{\"3\": "
                                  << "Could not read the workflow file";
        QTest::newRow("not an object") << "[1, 2]"
                                       << "does not hold a JSON object";
        QTest::newRow("no nodes") << R"({"version": 1})"
                                  << "holds no ComfyUI nodes";
        QTest::newRow("only notes") << R"({"nodes": [{"id": 1, "type": "Note", "widgets_values": ["hi"]}]})"
                                    << "no node that runs";
        // Makes 600 opening and 600 closing square brackets. The text is also not an object, so
        // the nesting limit has to be reported first for this row to pass.
        QTest::newRow("deep nesting")
            << QString(600, QChar(0x5b)) + QString(600, QChar(0x5d)) << "nested more than";
        // Node 1 takes its input from node 2 and node 2 from node 1, so neither could ever run
        // first.
        QTest::newRow("api link loop")
            << R"({"1": {"class_type": "A", "inputs": {"x": ["2", 0]}}, "2": {"class_type": "B", "inputs": {"y": ["1", 0]}}})"
            << "loop through node";
        // Two reroutes feed each other, and the image input hangs on one of them. Looking for the
        // real source behind link 1 would go round without end if visited nodes were not noticed.
        QTest::newRow("reroute loop") << R"({"nodes": [
              {"id": 1, "type": "Reroute", "inputs": [{"name": "", "type": "*", "link": 2}]},
              {"id": 2, "type": "Reroute", "inputs": [{"name": "", "type": "*", "link": 1}]},
              {"id": 3, "type": "SaveImage", "inputs": [{"name": "images", "type": "IMAGE", "link": 1}]}],
            "links": [[1, 1, 0, 2, 0, "*"], [2, 2, 0, 1, 0, "*"]]})"
                                      << "loop through node";
        // The group's name is the part of the type after "workflow>", and the message gives the
        // node's id so the user can find it.
        QTest::newRow("legacy group node")
            << R"({"nodes": [{"id": 7, "type": "workflow>Upscale", "inputs": []}],
            "extra": {"groupNodes": {"Upscale": {"nodes": [{"type": "ImageScale", "index": 0}], "links": []}}}})"
            << "group node \"Upscale\" (node 7)";
        // The inner node has the type of the subgraph it sits in, so expanding it would never end.
        // The path 1:2 in the message names inner node 2 inside outer node 1.
        QTest::newRow("subgraph inside itself")
            << R"({"nodes": [{"id": 1, "type": "4d2c7a9e-1111-4a2b-9c3d-5e6f7a8b9c0d"}],
            "definitions": {"subgraphs": [{"id": "4d2c7a9e-1111-4a2b-9c3d-5e6f7a8b9c0d", "name": "Loop",
              "nodes": [{"id": 2, "type": "4d2c7a9e-1111-4a2b-9c3d-5e6f7a8b9c0d"}]}]}})"
            << "subgraph \"Loop\" contains itself (node 1:2)";
    }
    // The text is written to a real file so that reading, parsing and checking all run as they do
    // for a user's workflow. Only ParseError is caught, so another kind of exception fails the
    // row.
    void unreadable_workflows_fail_with_a_sentence() {
        QFETCH(QString, content);
        QFETCH(QString, fragment);
        testkit::TempHome home;
        fs::path file = home.write("wf.json", content.toStdString());
        try {
            parse_workflow(file);
            QFAIL("parse_workflow accepted the file");
        } catch (const ParseError& e) {
            QVERIFY2(QString(e.what()).contains(fragment), e.what());
        }
        // The converters used by the local API answer an empty graph instead.
        Json parsed = Json::parse(content.toStdString(), nullptr, false);
        // With exceptions turned off, text that is not JSON gives a discarded value. That row has
        // nothing to convert and is left out here; the others must give an empty graph.
        if (!parsed.is_discarded()) QVERIFY(workflow_to_prompt(parsed).empty());
    }

    // Ids written as floats past any integer name no node (reading them as one was undefined).
    void ids_past_any_integer_are_not_ids() {
        const Json doc = Json::parse(R"({"nodes": [{"id": 1.5e63, "type": "SaveImage",
            "inputs": [{"name": "images", "type": "IMAGE", "link": 2.5e40}]}],
            "links": [[2.5e40, 1e300, 0, 1.5e63, 0, "IMAGE"]]})");
        // Both outcomes are accepted, a result or a ParseError. The point is that numbers such as
        // 1e300, far beyond 64 bits, cause neither a crash nor some other exception.
        try {
            parse_workflow_document(doc);
        } catch (const ParseError&) {
        }
        QVERIFY(workflow_to_prompt(doc).is_object());
    }

    // The message must contain the file's name, so the user can tell which workflow could not be
    // opened.
    void missing_file_is_named() {
        try {
            parse_workflow("/nonexistent/folder/portrait.json");
            QFAIL("no error");
        } catch (const ParseError& e) {
            QVERIFY(QString(e.what()).contains("portrait.json"));
        }
    }
};

// Runs the tests with a core application and no GUI, so they also work on a machine without a
// display.
QTEST_GUILESS_MAIN(WorkflowParserTest)
#include "test_workflow_parser.moc"
