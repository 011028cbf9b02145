/*
 * Tests the rules that decide which workflow inputs are prompts and which choose models, and the
 * search that follows links between nodes to the text itself. Two table-driven tests feed names,
 * titles and types to the classifiers. The others pass whole graphs to
 * manager_find_prompt_targets, or to normalize_manager_prompt_target, which moves a saved target
 * from a linked input to the node holding the text. Graphs are Json objects keyed by node id,
 * where an input is either a literal or a link of the form [node id, output index].
 */
#include "manager/workflows/prompt_heuristics.h"

#include <QtTest>

#include <filesystem>
#include <fstream>

using namespace orvenmark;
using namespace orvenmark::prompt_heuristics;
namespace fs = std::filesystem;

namespace {

// The fixture folder comes from a macro the build has to define. A missing file shows up as a
// parse error, since the stream then has nothing to read.
Json fixture(const std::string& relative) {
    std::ifstream in(fs::path(OM_TEST_FIXTURES) / relative);
    return Json::parse(in);
}

// Writes each target as "node:input=text", in the order found, so one comparison covers place,
// order and value. Reading the default as a string throws if a target ever holds something else.
QStringList found(const Json& graph) {
    QStringList out;
    for (const auto& t : manager_find_prompt_targets(graph))
        out << QString::fromStdString(t.node_key + ":" + t.input_name + "=" +
                                      t.default_value.get<std::string>());
    return out;
}

// A chain 1 <- 2 <- ... <- n over `conditioning` links; each node holds a literal text under a name
// where no search starts, so only the walk from node 0 can find it.
Json conditioning_chain(int n, bool loop_back) {
    Json graph = Json::object();
    graph["0"] = {{"class_type", "KSampler"}, {"inputs", {{"positive", {"1", 0}}}}};
    for (int i = 1; i <= n; ++i) {
        Json inputs = {{"caption", "level " + std::to_string(i)}};
        // Node i takes its link from node i + 1. The last node has none unless loop_back ties it
        // to node 1: with n = 4 the walk goes 1, 2, 3, 4 and back to 1.
        if (i < n)
            inputs["conditioning"] = Json::array({std::to_string(i + 1), 0});
        else if (loop_back)
            inputs["conditioning"] = Json::array({"1", 0});
        graph[std::to_string(i)] = {{"class_type", "StringStep"}, {"inputs", inputs}};
    }
    return graph;
}

}  // namespace

class PromptHeuristicsTest : public QObject {
    Q_OBJECT

private slots:
    void prompt_like_inputs_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("value_type");
        QTest::addColumn<bool>("prompt_like");
        // The input name alone decides here, after trimming and ignoring case; neither the INT
        // type nor the sampler node counts against it.
        QTest::newRow("named prompt, any type") << "Sampler"
                                                << "KSampler"
                                                << " Prompt "
                                                << "INT" << true;
        // Title, node type and value type all speak for a prompt, yet the name "system_prompt"
        // rules it out.
        QTest::newRow("system prompt") << "Prompt"
                                       << "LLMPrompt"
                                       << "system_prompt"
                                       << "STRING" << false;
        QTest::newRow("text encoder") << "CLIP Text Encode"
                                      << "CLIPTextEncode"
                                      << "text"
                                      << "STRING" << true;
        QTest::newRow("prompt node with a number") << "Builder"
                                                   << "PromptBuilder"
                                                   << "value"
                                                   << "INT" << false;
        // Differs from the row above only in the node type: "PromptString" lets the number through
        // where "PromptBuilder" does not.
        QTest::newRow("string node with a number") << "Builder"
                                                   << "PromptString"
                                                   << "value"
                                                   << "INT" << true;
        // An empty value type means it is not known, which does not stop a prompt title from
        // counting.
        QTest::newRow("prompt title, no type") << "My Prompt"
                                               << "Custom"
                                               << "string"
                                               << "" << true;
        QTest::newRow("prompt title, choice") << "My Prompt"
                                              << "Custom"
                                              << "value"
                                              << "COMBO" << false;
        // An input called "text" that holds a string is not enough; something in the title or node
        // type has to point to a prompt or an encoder.
        QTest::newRow("plain text input") << "Notes"
                                          << "Custom"
                                          << "text"
                                          << "STRING" << false;
        // An encoder node makes only its text input a prompt, not the other inputs beside it.
        QTest::newRow("other input of an encoder") << "CLIP Text Encode"
                                                   << "CLIPTextEncode"
                                                   << "clip"
                                                   << "" << false;
    }
    void prompt_like_inputs() {
        QFETCH(QString, title);
        QFETCH(QString, type);
        QFETCH(QString, input);
        QFETCH(QString, value_type);
        QFETCH(bool, prompt_like);
        QCOMPARE(manager_is_prompt_like_param(title.toStdString(), type.toStdString(), input.toStdString(),
                                              value_type.toStdString()),
                 prompt_like);
    }

    // A model input can be known by its own name, by its options or, if it is a choice, by the
    // loader node it sits on.
    void model_like_inputs_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("value_type");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("model_like");
        QTest::newRow("ckpt_name as text") << "ckpt_name"
                                           << "STRING"
                                           << ""
                                           << "" << QStringList() << true;
        QTest::newRow("choice with model files")
            << "lora"
            << "COMBO"
            << "Style"
            << "Custom" << QStringList{"none", "ink.SafeTensors"} << true;
        // Title, node type and options are empty, so "unet" in the input name has to be enough for
        // a choice.
        QTest::newRow("choice named after unet") << "unet_choice"
                                                 << "COMBO"
                                                 << ""
                                                 << "" << QStringList() << true;
        QTest::newRow("choice on a loader node") << "mode"
                                                 << "COMBO"
                                                 << ""
                                                 << "UNETLoader" << QStringList() << true;
        QTest::newRow("choice under a loader title") << "mode"
                                                     << "COMBO"
                                                     << "Model Loader"
                                                     << "Custom" << QStringList() << true;
        // A loader's title and type count for choices only, so free text on the same node is no
        // model.
        QTest::newRow("text under a loader title") << "text"
                                                   << "STRING"
                                                   << "Model Loader"
                                                   << "ModelLoader" << QStringList() << false;
        // Being a choice is not enough either: neither the names nor the options point to a model
        // file.
        QTest::newRow("sampler choice") << "sampler_name"
                                        << "COMBO"
                                        << "KSampler"
                                        << "KSampler" << QStringList{"euler", "dpmpp_2m"} << false;
    }
    void model_like_inputs() {
        QFETCH(QString, input);
        QFETCH(QString, value_type);
        QFETCH(QString, title);
        QFETCH(QString, type);
        QFETCH(QStringList, options);
        QFETCH(bool, model_like);
        WorkflowParam p;
        p.input_name = input.toStdString();
        p.value_type = value_type.toStdString();
        p.node_title = title.toStdString();
        p.node_type = type.toStdString();
        // Only these fields are set; the rest of the parameter keeps its defaults.
        for (const auto& o : options) p.options.emplace_back(o.toStdString());
        QCOMPARE(manager_is_model_like_param(p), model_like);
    }

    void prompt_search_in_a_text_to_image_graph() {
        Json graph = fixture("workflows/txt2img_api.json");
        // The positive text is expected before the negative one, so callers that take the first
        // target get the main prompt.
        QCOMPARE(found(graph),
                 (QStringList{"2:text=a lighthouse at dusk, oil painting", "3:text=blurry, low quality"}));
        auto targets = manager_find_prompt_targets(graph);
        QCOMPARE(targets[0].node_title, std::string("Positive Prompt"));
        QCOMPARE(targets[0].value_type, std::string("STRING"));
        // A graph without nodes, or one that is not an object, gives an empty list and does not
        // throw.
        QVERIFY(manager_find_prompt_targets(Json::object()).empty());
        QVERIFY(manager_find_prompt_targets(Json::array()).empty());
    }

    void prompt_search_rejections() {
        // Node 1 gives up only "prompt", as its system prompt and its number are passed over.
        // Nodes 2 and 3 have the same type and differ in title: "Video URL" is rejected, but the
        // word "Prompt" in the other title brings it back. Node 4 counts although its title says
        // nothing of prompts. Node 5 holds a number and a null, neither of which is text.
        Json graph = Json::parse(R"({
          "1": {"class_type": "LLMChat", "inputs": {"system_prompt": "be brief", "prompt": "a cat", "temperature": 0.7}},
          "2": {"class_type": "LoadFromUrl", "_meta": {"title": "Video URL"}, "inputs": {"text": "example.test/v.mp4"}},
          "3": {"class_type": "LoadFromUrl", "_meta": {"title": "Video Prompt URL"}, "inputs": {"text": "a dog"}},
          "4": {"class_type": "Custom", "_meta": {"title": "Notes"}, "inputs": {"text": "plain words"}},
          "5": {"class_type": "Custom", "inputs": {"value": 12, "string": null}}})");
        QCOMPARE(found(graph), (QStringList{"1:prompt=a cat", "3:text=a dog", "4:text=plain words"}));
    }

    void prompt_search_walks_upstream_with_limits() {
        // Entry at depth 0 is node 1; depth 8 is node 9; node 10 and beyond are not reached.
        QStringList chain = found(conditioning_chain(12, false));
        // Twelve nodes are more than the walk may visit, so the limit ends it here and not the end
        // of the chain.
        QCOMPARE(chain.size(), 9);
        QCOMPARE(chain.first(), QString("1:caption=level 1"));
        QCOMPARE(chain.last(), QString("9:caption=level 9"));
        QCOMPARE(found(conditioning_chain(4, true)).size(), 4);  // the loop back to node 1 ends the walk

        // Every literal text met upstream is offered, not only those with the entry names.
        Json graph = Json::parse(R"({
          "1": {"class_type": "KSampler", "inputs": {"positive": ["2", 0]}},
          "2": {"class_type": "StringConcat", "inputs": {"caption": "golden hour", "count": 2, "text": ["3", 0]}},
          "3": {"class_type": "Custom", "inputs": {"label": "not a prompt", "text": "deep"}}})");
        // The input name still matters upstream: "caption" is taken and "label" is not. The number
        // in "count" is skipped, and the linked "text" of node 2 is followed to node 3 instead of
        // being offered itself.
        QCOMPARE(found(graph), (QStringList{"2:caption=golden hour", "3:text=deep"}));
    }

    void linked_prompt_is_retargeted_upstream() {
        Json graph = fixture("workflows/txt2img_api.json");
        // Node 5 takes its positive input over a link, so an edit there would replace the link;
        // the target moves to the encoder that holds the text.
        auto moved =
            normalize_manager_prompt_target(graph, Json{{"node_key", "5"}, {"input_name", "positive"}});
        QVERIFY(moved);
        // The dump pins the key order and shows that title, types and label are filled in from the
        // new node, not carried over from the spec.
        QCOMPARE(QString::fromStdString(moved->dump()),
                 QString(R"({"node_key":"2","input_name":"text","node_title":"Positive Prompt",)"
                         R"("node_type":"CLIPTextEncode","value_type":"STRING","label":"text"})"));

        // Node 2's "text" is itself a link, so its literal "value" is the one to edit. Node 3 has
        // a literal "text", and that is chosen there.
        Json strings = Json::parse(R"({
          "1": {"class_type": "Encode", "inputs": {"prompt": ["2", 0], "other": ["3", 0]}},
          "2": {"class_type": "StringPrimitive", "inputs": {"text": ["9", 0], "value": "a fox"}},
          "3": {"class_type": "StringPrimitive", "inputs": {"text": "a hen"}}})");
        // The shorter keys "node" and "input" are accepted in a spec as well as "node_key" and
        // "input_name".
        auto to_value = normalize_manager_prompt_target(strings, Json{{"node", "1"}, {"input", "prompt"}});
        QCOMPARE((*to_value)["input_name"], Json("value"));
        QCOMPARE((*to_value)["label"], Json("value"));
        auto to_text =
            normalize_manager_prompt_target(strings, Json{{"node_key", "1"}, {"input_name", "other"}});
        QCOMPARE((*to_text)["node_key"], Json("3"));
        QCOMPARE((*to_text)["input_name"], Json("text"));
    }

    void retargeting_leaves_other_specs_alone_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("result");
        // The input already holds its own text, so the spec comes back with just its two keys and
        // no title or type added.
        QTest::newRow("literal input") << R"({"node_key": "2", "input_name": "text"})"
                                       << R"({"node_key":"2","input_name":"text"})";
        // A node that is not in the graph is no reason to drop the spec; it is returned as it was.
        QTest::newRow("unknown node") << R"({"node_key": "77", "input_name": "text"})"
                                      << R"({"node_key":"77","input_name":"text"})";
        // This input is a link too, but the node behind it offers no prompt input to move to, so
        // the target stays.
        QTest::newRow("upstream lacks a prompt input") << R"({"node_key": "5", "input_name": "model"})"
                                                       << R"({"node_key":"5","input_name":"model"})";
        // A spec that does not name an input, or is not an object, cannot be used and gives an
        // empty result.
        QTest::newRow("no input name") << R"({"node_key": "5"})"
                                       << "nothing";
        QTest::newRow("not an object") << R"("5:positive")"
                                       << "nothing";
    }
    void retargeting_leaves_other_specs_alone() {
        QFETCH(QString, target);
        QFETCH(QString, result);
        auto out = normalize_manager_prompt_target(fixture("workflows/txt2img_api.json"),
                                                   Json::parse(target.toStdString()));
        // "nothing" is this test's own word for an empty optional, so both outcomes fit in one
        // text column.
        QCOMPARE(out ? QString::fromStdString(out->dump()) : QString("nothing"), result);
    }
};

// The test class is declared in a .cpp file, so the moc output has to be included below for its
// Q_OBJECT parts to be defined.
QTEST_GUILESS_MAIN(PromptHeuristicsTest)
#include "test_prompt_heuristics.moc"
