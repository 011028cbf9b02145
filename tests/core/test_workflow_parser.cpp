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

Json fixture(const std::string& relative) {
    std::ifstream in(fs::path(OM_TEST_FIXTURES) / relative);
    return Json::parse(in);
}

const Json& object_info() {
    static const Json defs = fixture("engine/object_info.json");
    return defs;
}

Json one_node_editor_graph(const std::string& type, const Json& widgets_values,
                           const Json& inputs = Json::array()) {
    Json node = {
        {"id", 1}, {"type", type}, {"mode", 0}, {"inputs", inputs}, {"widgets_values", widgets_values}};
    return Json{{"nodes", Json::array({node})}, {"links", Json::array()}};
}

const WorkflowParam* find_param(const std::vector<WorkflowParam>& params, const std::string& key,
                                const std::string& input) {
    auto it = std::find_if(params.begin(), params.end(), [&](const WorkflowParam& p) {
        return p.node_key == key && p.input_name == input;
    });
    return it == params.end() ? nullptr : &*it;
}

}  // namespace

class WorkflowParserTest : public QObject {
    Q_OBJECT

private slots:
    void format_detection_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("editor");
        QTest::newRow("editor graph")
            << R"({"nodes": [{"id": 1, "type": "KSampler", "widgets_values": []}]})" << true;
        QTest::newRow("empty editor graph") << R"({"nodes": [], "links": []})" << true;
        QTest::newRow("api graph") << R"({"3": {"class_type": "KSampler", "inputs": {}}})" << false;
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
        QTest::newRow("control value after seed")
            << "KSampler"
            << R"([7, "randomize", 20, 7.5, "euler", "normal", 1.0])"
            << "[]"
            << R"({"seed":7,"steps":20,"cfg":7.5,"sampler_name":"euler","scheduler":"normal","denoise":1.0})";
        QTest::newRow("older file without the control value")
            << "KSampler"
            << R"([7, 20, 7.5, "euler", "normal", 1.0])"
            << "[]"
            << R"({"seed":7,"steps":20,"cfg":7.5,"sampler_name":"euler","scheduler":"normal","denoise":1.0})";
        QTest::newRow("seed without the definition's flag") << "OrvenmarkSeedProbe"
                                                            << R"([5, "increment", "hello", true])"
                                                            << "[]"
                                                            << R"({"seed":5,"label":"hello","flag":true})";
        QTest::newRow("input forced to a socket has no value")
            << "OrvenmarkSeedProbe"
            << R"([5, "fixed", "hello", false])"
            << R"([{"name": "pinned", "type": "INT", "link": null}])"
            << R"({"seed":5,"label":"hello","flag":false})";
        QTest::newRow("older converted socket keeps its value")
            << "OrvenmarkSeedProbe"
            << R"([5, "fixed", "hello", false, 9])"
            << R"([{"name": "pinned", "type": "INT", "link": null, "widget": {"name": "pinned"}}])"
            << R"({"seed":5,"label":"hello","flag":false,"pinned":9})";
        QTest::newRow("upload button after the image") << "LoadImage"
                                                       << R"(["portrait.png", "image"])"
                                                       << "[]"
                                                       << R"({"image":"portrait.png"})";
        QTest::newRow("upload button after every required widget")
            << "LoadImageMask"
            << R"(["portrait.png", "red", "image"])"
            << "[]"
            << R"({"image":"portrait.png","channel":"red"})";
        QTest::newRow("values stored by name") << "EmptyLatentImage"
                                               << R"({"height": 640, "width": 832, "junk": 1})"
                                               << "[]"
                                               << R"({"width":832,"height":640})";
    }
    void widget_values_map_onto_inputs() {
        QFETCH(QString, type);
        QFETCH(QString, values);
        QFETCH(QString, inputs);
        QFETCH(QString, expected);
        Json graph = one_node_editor_graph(type.toStdString(), Json::parse(values.toStdString()),
                                           Json::parse(inputs.toStdString()));
        Json prompt = workflow_to_prompt(graph, object_info());
        QCOMPARE(QString::fromStdString(prompt["1"]["inputs"].dump()), expected);
    }

    void reroutes_primitives_and_bypassed_nodes_are_looked_through() {
        ParsedWorkflow parsed =
            parse_workflow_document(fixture("workflows/passthrough_editor.json"), object_info());
        const Json& p = parsed.prompt;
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
        QCOMPARE(older.prompt["5"]["inputs"]["model"], Json::array({"1", 0}));
        QVERIFY(!older.prompt["5"]["inputs"].contains("steps"));
    }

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
        QVERIFY(noise->min_val.is_null());
        QCOMPARE(find_param(parsed.params, "3", "cfg")->default_value.dump(), std::string("7.0"));
    }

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
        QCOMPARE(extract_params(bare.prompt).size(), bare.params.size());
    }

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
        QCOMPARE(find_outputs(graph, defs).size(), std::size_t(1));
    }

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
        QTest::newRow("deep nesting")
            << QString(600, QChar(0x5b)) + QString(600, QChar(0x5d)) << "nested more than";
        QTest::newRow("api link loop")
            << R"({"1": {"class_type": "A", "inputs": {"x": ["2", 0]}}, "2": {"class_type": "B", "inputs": {"y": ["1", 0]}}})"
            << "loop through node";
        QTest::newRow("reroute loop") << R"({"nodes": [
              {"id": 1, "type": "Reroute", "inputs": [{"name": "", "type": "*", "link": 2}]},
              {"id": 2, "type": "Reroute", "inputs": [{"name": "", "type": "*", "link": 1}]},
              {"id": 3, "type": "SaveImage", "inputs": [{"name": "images", "type": "IMAGE", "link": 1}]}],
            "links": [[1, 1, 0, 2, 0, "*"], [2, 2, 0, 1, 0, "*"]]})"
                                      << "loop through node";
        QTest::newRow("subgraph") << R"({"nodes": [{"id": 1, "type": "4d2c7a9e-1111-4a2b-9c3d-5e6f7a8b9c0d"}],
            "definitions": {"subgraphs": [{"id": "4d2c7a9e-1111-4a2b-9c3d-5e6f7a8b9c0d", "nodes": []}]}})"
                                  << "uses subgraphs";
    }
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
        if (!parsed.is_discarded()) QVERIFY(workflow_to_prompt(parsed).empty());
    }

    // Ids written as floats past any integer name no node (reading them as one was undefined).
    void ids_past_any_integer_are_not_ids() {
        const Json doc = Json::parse(R"({"nodes": [{"id": 1.5e63, "type": "SaveImage",
            "inputs": [{"name": "images", "type": "IMAGE", "link": 2.5e40}]}],
            "links": [[2.5e40, 1e300, 0, 1.5e63, 0, "IMAGE"]]})");
        try {
            parse_workflow_document(doc);
        } catch (const ParseError&) {
        }
        QVERIFY(workflow_to_prompt(doc).is_object());
    }

    void missing_file_is_named() {
        try {
            parse_workflow("/nonexistent/folder/portrait.json");
            QFAIL("no error");
        } catch (const ParseError& e) {
            QVERIFY(QString(e.what()).contains("portrait.json"));
        }
    }
};

QTEST_GUILESS_MAIN(WorkflowParserTest)
#include "test_workflow_parser.moc"
