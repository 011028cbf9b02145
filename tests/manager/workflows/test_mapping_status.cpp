/*
 * Checks how a saved workflow mapping is judged against its workflow file and turned into problem
 * lists, setup hints, summaries and card texts. Data-driven slots pair a row table with a body
 * that parses the row and compares strings joined with " | ", so one QCOMPARE covers content,
 * order and count. File-based tests write fixtures into a temporary home, add a sidecar or
 * manifest beside them where needed, and call the mapping_status functions on that path. Engine
 * access is replaced by an EngineProbe built from lambdas, either refusing or answering, so
 * results do not depend on a running engine.
 */
#include "manager/workflows/mapping_status.h"
#include "manager/workflows/workflow_mapping.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <filesystem>
#include <fstream>
#include <stdexcept>

using namespace orvenmark;
using namespace orvenmark::mapping_status;
namespace fs = std::filesystem;

namespace {

// OM_TEST_FIXTURES has to be defined by the build. The argument must stay a relative path, since
// operator/ drops the left side when the right side is absolute; "../" segments work and one row
// below uses them.
std::string fixture_text(const std::string& relative) {
    return testkit::read_file(fs::path(OM_TEST_FIXTURES) / relative);
}

// Flattens a list so that a failed QCOMPARE prints both lists whole. An empty list gives an empty
// string, which is how rows state "no problems".
QString joined(const std::vector<std::string>& items, const char* sep = " | ") {
    QStringList out;
    for (const auto& i : items) out << QString::fromStdString(i);
    return out.join(sep);
}

// Written by the lambdas of engine_with through a raw pointer, so a log must outlive the probe
// that holds it. The url is recorded by the server check alone, not by the fetch.
struct ProbeLog {
    int checks = 0;
    int fetches = 0;
    std::string url;
    double check_timeout = 0;
    double fetch_timeout = 0;
};

// The check answers false and the fetch throws, so code that skipped the check and fetched anyway
// would still get no definitions.
EngineProbe engine_down() {
    EngineProbe p;
    p.url = [] { return std::string("http://127.0.0.1:1"); };
    p.check_server = [](const std::string&, double) { return false; };
    p.get_node_definitions = [](const std::string&, double) -> Json { throw std::runtime_error("down"); };
    return p;
}

// The check succeeds and the fetch runs the given callable, which may throw to play an engine that
// is reachable but fails to deliver. The callable is copied into the probe; the log is only
// pointed to.
EngineProbe engine_with(std::function<Json()> definitions, ProbeLog* log) {
    EngineProbe p;
    // The trailing slash is deliberate: a later test expects the server check to receive the
    // address without it.
    p.url = [] { return std::string("http://127.0.0.1:8288/"); };
    p.check_server = [log](const std::string& url, double timeout) {
        ++log->checks;
        log->url = url;
        log->check_timeout = timeout;
        return true;
    };
    p.get_node_definitions = [log, definitions](const std::string&, double timeout) {
        // Counted before the callable runs, so a fetch that throws is still recorded.
        ++log->fetches;
        log->fetch_timeout = timeout;
        return definitions();
    };
    return p;
}

Json object_info() {
    return Json::parse(fixture_text("engine/object_info.json"));
}

// A complete, valid mapping of txt2img_api.json.
Json valid_txt2img_mapping() {
    // Tests derive their cases from this by replacing single top-level keys, so it must stay free
    // of problems itself: the "valid" row merges nothing into it and expects an empty list. Node
    // "7" is the output, "5" holds the seed and the exposed steps, and "4" takes both resolution
    // targets.
    return Json::parse(R"({
      "orvenmark_mapping_version": 1,
      "workflow_identity": {"workflow_id": "txt2img", "filename": "txt2img.json", "version": 2},
      "workflow_version": 2,
      "ownership": {"prompt": "houdini", "seed": "houdini", "resolution": "houdini", "model": "workflow"},
      "prompt": {"node_key": "2", "input_name": "text"},
      "seed": {"node_key": "5", "input_name": "seed"},
      "model": {"node_key": "1", "input_name": "ckpt_name"},
      "resolution": {"mode": "patch_node_inputs", "targets": [{"node_key": "4", "input_name": "width"},
                                                              {"node_key": "4", "input_name": "height"}]},
      "image_inputs": {"primary": null, "reference": [], "style": null, "alpha": null, "depth": null,
                       "normal": null, "background": null, "objects": null},
      "video_inputs": [],
      "outputs": [{"node_key": "7", "enabled": true, "role": "primary"}],
      "exposed_params": [{"node_key": "5", "input_name": "steps"}]})");
}

}  // namespace

// Qt Test calls the private slots as tests; a slot with the suffix _data is run first to fill the
// table for the slot of the same name. A failing QCOMPARE or QVERIFY returns from the slot it
// stands in, so later checks in that run are skipped.
class MappingStatusTest : public QObject {
    Q_OBJECT

private slots:
    void problem_labels_data() {
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QString>("label");
        const char* rows[][2] = {
            {"prompt target missing", "prompt"},
            {"seed target missing", "seed"},
            {"model target missing", "model"},
            {"resolution target missing", "resolution"},
            {"primary image missing", "primary image"},
            {"style image missing", "style image"},
            {"alpha image missing", "alpha"},
            {"depth image missing", "depth"},
            {"normal image missing", "normal"},
            {"background image missing", "background"},
            {"objects image missing", "objects"},
            {"2 reference image target(s) missing", "reference images"},
            {"1 video input target(s) missing", "video inputs"},
            {"3 output target(s) missing", "outputs"},
            {"4 exposed control target(s) missing", "controls"},
            {"invalid output role(s)", "output roles"},
            {"workflow could not be parsed", "workflow parsing"},
            {"  Something Else  ", "something else"},
        };
        // Qt Test stores a plain C string as a QString, which is why these values fit the QString
        // columns and the QFETCH types below.
        for (const auto& row : rows) QTest::newRow(row[0]) << row[0] << row[1];
    }
    void problem_labels() {
        QFETCH(QString, problem);
        QFETCH(QString, label);
        // One problem goes in and one label comes out. Counts such as the 2 in "2 reference image
        // target(s) missing" are dropped, and a text with no label of its own comes back trimmed
        // and in lower case.
        QCOMPARE(joined(workflow_mapping_problem_labels({problem.toStdString()})), label);
    }

    void labels_stop_at_four_without_repeats() {
        // Six problems give five distinct labels, as both reference lines map to "reference
        // images". The repeat takes no place in the limit of four, so model still gets in and
        // resolution is the one cut off.
        QCOMPARE(joined(workflow_mapping_problem_labels(
                     {"1 reference image target(s) missing", "2 reference image target(s) missing",
                      "prompt target missing", "seed target missing", "model target missing",
                      "resolution target missing"})),
                 QString("reference images | prompt | seed | model"));
    }

    // The third column is the joined problem list in reporting order. The fixture path is relative
    // to the workflows folder.
    void problems_data() {
        QTest::addColumn<QString>("workflow");
        QTest::addColumn<QString>("changes");  // merged over the valid mapping
        QTest::addColumn<QString>("problems");
        QTest::newRow("valid") << "txt2img_api.json"
                               << "{}"
                               << "";
        // Node 2 exists but has no input called "prompt", so finding the node is not enough: the
        // input name must match as well.
        QTest::newRow("wrong prompt input") << "txt2img_api.json"
                                            << R"({"prompt": {"node_key": "2", "input_name": "prompt"}})"
                                            << "prompt target missing";
        // " 5 " is trimmed, and "node" and "input" are read when the usual keys are absent. The
        // model target names no input, so there is no node and input pair to check and no problem
        // is raised.
        QTest::newRow("read aliases")
            << "txt2img_api.json"
            << R"({"seed": {"node": " 5 ", "input": "seed"}, "model": {"node_key": "1"}})"
            << "";
        // Both resolution targets are gone, yet resolution gives one line without a count, unlike
        // the list-valued targets further down.
        QTest::newRow("gone node for every param")
            << "txt2img_api.json"
            << R"({"prompt": {"node_key": "9", "input_name": "text"}, "seed": {"node_key": "9", "input_name": "seed"},
                   "model": {"node_key": "9", "input_name": "ckpt_name"},
                   "resolution": {"targets": [{"node_key": "9", "input_name": "width"}, {"node_key": "9", "input_name": "height"}]}})"
            << "prompt target missing | seed target missing | model target missing | resolution target "
               "missing";
        // A null "style" or "reference" falls through to its alias, and "foreground" is read as
        // objects. Of the four references, 96 and 95 are missing, 11 is found and the blank title
        // is not counted, which gives 2.
        QTest::newRow("image roles and aliases")
            << "loaders_api.json"
            << R"({"prompt": null, "seed": null, "model": null, "resolution": {"targets": []}, "outputs": [], "exposed_params": [],
                   "image_inputs": {"primary": "10", "style": null, "style_image": {"node_key": "98"},
                                    "alpha": {"title": "11"}, "foreground": "97",
                                    "reference": null, "reference_images": ["96", {"node_key": "11"}, {"node": "95"}, {"title": ""}]}})"
            << "style image missing | objects image missing | 2 reference image target(s) missing";
        // A bare string and an object are both accepted as a target. Of the three entries, 12 is
        // found, 13 is missing and the blank key is ignored, so the count is 1.
        QTest::newRow("videos")
            << "loaders_api.json"
            << R"({"prompt": null, "seed": null, "model": null, "resolution": null, "outputs": [],
                                       "exposed_params": [], "video_inputs": ["12", {"node_key": "13"}, {"node_key": ""}]})"
            << "1 video input target(s) missing";
        // Node 7 is the output of the valid mapping, so the two missing targets are 8 and the bare
        // "6": bare strings are checked here too. Bad roles add one line without a count, placed
        // after the missing targets.
        QTest::newRow("outputs and roles")
            << "txt2img_api.json"
            << R"({"outputs": [{"node_key": "7", "role": "hero"}, {"node_key": "8", "role": "Villain"},
                               {"node_key": "7", "role": " Primary "}, "6"]})"
            << "2 output target(s) missing | invalid output role(s)";
        // Node 5 has "steps" but not "nope", and 6 has no "samples" control, which makes 2. The
        // bare "5:cfg" does not split into a node and an input, so it is not judged.
        QTest::newRow("exposed controls")
            << "txt2img_api.json"
            << R"({"exposed_params": [{"node_key": "5", "input_name": "steps"}, {"node_key": "5", "input_name": "nope"},
                                      {"node_key": "6", "input_name": "samples"}, "5:cfg"]})"
            << "2 exposed control target(s) missing";
        // The engine's definitions are valid JSON but not a workflow. The parse failure is
        // reported alone, without a line for each target that could not be looked up.
        QTest::newRow("unparsable workflow") << "../engine/object_info.json"
                                             << "{}"
                                             << "workflow could not be parsed";
    }
    void problems() {
        QFETCH(QString, workflow);
        QFETCH(QString, changes);
        QFETCH(QString, problems);
        testkit::TempHome home;
        fs::path file = home.write("wf/flow.json", fixture_text("workflows/" + workflow.toStdString()));
        Json sidecar = valid_txt2img_mapping();
        // update replaces whole top-level values and does not merge inside them: a row that gives
        // "resolution" with only "targets" also drops its "mode". Rows using the loaders fixture
        // therefore have to blank each section that names nodes of the other workflow.
        sidecar.update(Json::parse(changes.toStdString()));
        QCOMPARE(joined(workflow_mapping_problems(file, sidecar, engine_down())), problems);
    }

    // An editor file whose widgets have no names without the engine: the param targets cannot be
    // judged and are left alone, the node-level targets still are; once the engine answers with
    // definitions they are judged too.
    void editor_file_is_judged_with_engine_definitions() {
        testkit::TempHome home;
        fs::path file = home.write("wf/flow.json", fixture_text("workflows/txt2img_editor.json"));
        Json sidecar = valid_txt2img_mapping();
        sidecar["prompt"] = {{"node_key", "2"}, {"input_name", "prompt"}};
        // The inner braces form one object and the outer ones the array around it. Losing a level
        // would change the JSON shape and with it what is being tested.
        sidecar["outputs"] = Json::array({{{"node_key", "99"}}});
        // The wrong prompt input goes unreported here because its name cannot be checked yet,
        // while node 99 can be ruled out from the file alone.
        QCOMPARE(joined(workflow_mapping_problems(file, sidecar, engine_down())),
                 QString("1 output target(s) missing"));

        ProbeLog log;
        QCOMPARE(joined(workflow_mapping_problems(file, sidecar, engine_with(object_info, &log))),
                 QString("prompt target missing | 1 output target(s) missing"));
        // The trailing slash of the probe's address has been removed before the check. The two
        // timeouts below are part of the contract: 0.75 for the check and 1.5 for the longer
        // fetch.
        QCOMPARE(log.url, std::string("http://127.0.0.1:8288"));
        QCOMPARE(log.check_timeout, 0.75);
        QCOMPARE(log.fetch_timeout, 1.5);

        ProbeLog failing;
        // The engine passes the check and then throws on the fetch. The exception must not reach
        // the caller; the verdict falls back to the one reached with the engine down.
        auto broken = engine_with([]() -> Json { throw std::runtime_error("timed out"); }, &failing);
        QCOMPARE(joined(workflow_mapping_problems(file, sidecar, broken)),
                 QString("1 output target(s) missing"));
        // Proves that the fallback came from a failed fetch and not from skipping the engine, and
        // that the fetch is not repeated.
        QCOMPARE(failing.fetches, 1);

        // A file that already names its params never asks the engine.
        ProbeLog unused;
        fs::path api = home.write("wf/api.json", fixture_text("workflows/txt2img_api.json"));
        workflow_mapping_problems(api, sidecar, engine_with(object_info, &unused));
        // Even the server check is left out, so judging a file in this format costs no waiting on
        // the engine.
        QCOMPARE(unused.checks, 0);
    }

    // One primitive or one converted widget leaves the parse without the engine's definitions
    // partial; a correct mapping is then not judged on it, and is judged whole once the engine answers.
    void partial_parse_never_blocks_a_correct_mapping_data() {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<bool>("engine_up");
        // Crosses both variants with both engine states, giving four rows. The row name is copied
        // by newRow, so the temporary string behind c_str() lasts long enough.
        for (const char* variant : {"primitive", "converted widget"}) {
            QTest::newRow((std::string(variant) + ", engine down").c_str()) << variant << false;
            QTest::newRow((std::string(variant) + ", engine up").c_str()) << variant << true;
        }
    }
    void partial_parse_never_blocks_a_correct_mapping() {
        QFETCH(QString, variant);
        QFETCH(bool, engine_up);
        Json workflow = Json::parse(fixture_text("workflows/txt2img_editor.json"));
        for (auto& node : workflow["nodes"]) {
            // The seed becomes an input fed by link 20, which the extra node and link entry added
            // after the loop must match. The other variant turns the prompt text into an input
            // with a null link, so nothing feeds it.
            if (variant == "primitive" && node["id"] == 5)
                node["inputs"].push_back(
                    {{"name", "seed"}, {"type", "INT"}, {"widget", {{"name", "seed"}}}, {"link", 20}});
            if (variant == "converted widget" && node["id"] == 2)
                node["inputs"].push_back({{"name", "text"},
                                          {"type", "STRING"},
                                          {"widget", {{"name", "text"}}},
                                          {"link", nullptr}});
        }
        if (variant == "primitive") {
            workflow["nodes"].push_back(Json::parse(R"({"id": 20, "type": "PrimitiveNode", "mode": 0,
                "outputs": [{"name": "INT", "type": "INT", "widget": {"name": "seed"}, "links": [20]}],
                "widgets_values": [46, "fixed"]})"));
            // Reads as link 20, from output 0 of node 20 to input 4 of node 5, type INT. The id
            // has to agree with "link" on the seed input and "links" on the primitive, or the
            // graph contradicts itself.
            workflow["links"].push_back(Json::array({20, 20, 0, 5, 4, "INT"}));
        }
        testkit::TempHome home;
        fs::path file = home.write("wf/txt2img.json", workflow.dump(2));
        // Saved after the workflow is written, because the report compares the file with the
        // identity stored in the sidecar. Saving before the edits would give a review state
        // instead of "ok".
        workflow_mapping::save_workflow_mapping(file, valid_txt2img_mapping());
        ProbeLog log;
        const EngineProbe probe = engine_up ? engine_with(object_info, &log) : engine_down();
        QCOMPARE(joined(workflow_mapping_problems(file, valid_txt2img_mapping(), probe)), QString());
        auto report = evaluate_workflow_mapping(file, probe);
        QCOMPARE(report_status(report).kind, std::string("ok"));
        QVERIFY(report_ready(report));
        // Guards against passing by silence: with definitions present, an empty problem list has
        // to mean the targets were checked.
        if (engine_up) {
            // Judged with the definitions: a target the workflow lacks is still found.
            Json broken = valid_txt2img_mapping();
            broken["seed"]["input_name"] = "noise_seed";
            QCOMPARE(joined(workflow_mapping_problems(file, broken, probe)), QString("seed target missing"));
        }
    }

    // An empty manifest entry means that no manifest is written, so the bits must come from the
    // workflow content.
    void expected_setup_bits_data() {
        QTest::addColumn<QString>("workflow");
        QTest::addColumn<QString>("manifest_entry");
        QTest::addColumn<QString>("bits");
        // The pointer from c_str() belongs to a temporary that lives until the end of this
        // statement; the row copies the text into a QString before that. Keeping the pointer in a
        // variable for later use would leave it dangling.
        QTest::newRow("text to image") << fixture_text("workflows/txt2img_api.json").c_str() << ""
                                       << "prompt | model | seed | outputs";
        QTest::newRow("loaders") << fixture_text("workflows/loaders_api.json").c_str() << ""
                                 << "prompt | image roles | video inputs | outputs";
        // The required list replaces what the workflow content suggests, so model and seed
        // disappear. Entries are trimmed and put in lower case and blanks are dropped, but order
        // and repeats are kept, hence "prompt" twice.
        QTest::newRow("manifest list wins")
            << fixture_text("workflows/txt2img_api.json").c_str()
            << R"({"id": "flow", "setup_expectations": {"required": [" Prompt", " ", "outputs", "prompt"]}})"
            << "prompt | outputs | prompt";
        // With neither a graph nor widgets to go by, the answer is a fixed pair and not an empty
        // list.
        QTest::newRow("unparsable, no generator widgets") << "not json"
                                                          << ""
                                                          << "prompt | outputs";
        // The bits come from the widget values: "a cat" gives prompt, "gemini-2.5" gives model and
        // 42 gives seed. The Note node adds nothing, and outputs is not added in this case.
        QTest::newRow("unparsable, generator widgets")
            << R"({"nodes": [{"id": 1, "type": "GeminiImageGenerate", "widgets_values": ["a cat", "gemini-2.5", 42]},
                             {"id": 2, "type": "Note", "widgets_values": ["ignored"]}]})"
            << ""
            << "prompt | model | seed";
        QTest::newRow("nothing found")
            << R"({"1": {"class_type": "VAEDecode", "inputs": {"samples": ["2", 0]}}})"
            << ""
            << "outputs";
    }
    void expected_setup_bits() {
        QFETCH(QString, workflow);
        QFETCH(QString, manifest_entry);
        QFETCH(QString, bits);
        testkit::TempHome home;
        fs::path file = home.write("wf/flow.json", workflow.toStdString());
        if (!manifest_entry.isEmpty())
            home.write("wf/manifest.json", "{\"local_workflows\": [" + manifest_entry.toStdString() + "]}");
        // The manifest entry is matched by its id "flow", the file name without extension. Here
        // the list is called "local_workflows"; other tests use "workflows", so both keys are
        // covered.
        QCOMPARE(joined(workflow_expected_setup_bits(file)), bits);
        // The report has to carry the same bits as the direct call, since its card text is built
        // from them.
        QCOMPARE(joined(evaluate_workflow_mapping(file, engine_down()).expected_bits), bits);
    }

    void optional_bits_and_notes() {
        testkit::TempHome home;
        fs::path file = home.write("wf/flow.json", "{}");
        Json entry = Json::parse(R"({"setup_expectations": {"optional": [" Seed ", "", "Image Roles"],
                                                           "notes": ["  Map the Hero output first. ", " "]}})");
        // Bits are compared as keys and so are put in lower case; notes are shown to people and
        // keep their case, as the next check shows. Both are trimmed and lose blank entries.
        QCOMPARE(joined(workflow_optional_setup_bits(file, entry)), QString("seed | image roles"));
        QCOMPARE(joined(workflow_setup_notes(file, entry)), QString("Map the Hero output first."));
        // Without the entry argument the notes are looked up for the file itself, and this home
        // has no manifest, so the list is empty.
        QVERIFY(workflow_setup_notes(file).empty());
    }

    // These rows fix how loosely the raw values are read: the node must look like a generator, and
    // then position and type decide what each value stands for.
    void raw_widget_capabilities_data() {
        QTest::addColumn<QString>("workflow");
        QTest::addColumn<QString>("flags");
        // The first text counts as prompt, the second as model and the whole number 7 as seed; 1.5
        // is not whole and does not qualify.
        QTest::newRow("generator node")
            << R"({"nodes": [{"type": "KlingVideo", "widgets_values": ["a run", "kling-v1", 1.5, 7]}]})"
            << "prompt model seed";
        // The type "Custom" says nothing, so the node is recognised by its "Node name for S&R"
        // property. The first value is blank and gives no prompt, but "x" in second place still
        // counts as model: positions do not shift.
        QTest::newRow("title from S&R name")
            << R"({"nodes": [{"type": "Custom", "properties": {"Node name for S&R": "Nano Banana"}, "widgets_values": [" ", "x"]}]})"
            << "model";
        // When the values form an object, the key decides and not the value's type, so a number
        // under "prompt" still sets the flag.
        QTest::newRow("widget values by name")
            << R"({"nodes": [{"type": "FluxGen", "widgets_values": {"prompt": 1}}]})"
            << "prompt";
        // 1.0 is a floating-point value and true is a boolean; neither may pass as an integer,
        // even where a conversion would allow it.
        QTest::newRow("boolean is no seed")
            << R"({"nodes": [{"type": "ImageThing", "widgets_values": [1.0, true, false]}]})"
            << "";
        // Six floating-point values come first, so the integer 7 stands in seventh place, outside
        // the range that is searched.
        QTest::newRow("seed beyond sixth value")
            << R"({"nodes": [{"type": "ImageThing", "widgets_values": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7]}]})"
            << "";
        QTest::newRow("other nodes")
            << R"({"nodes": [{"type": "KSampler", "widgets_values": ["a", "b", 3]}]})"
            << "";
        QTest::newRow("api format") << fixture_text("workflows/txt2img_api.json").c_str() << "";
    }
    void raw_widget_capabilities() {
        QFETCH(QString, workflow);
        QFETCH(QString, flags);
        testkit::TempHome home;
        auto caps = workflow_raw_widget_capabilities(home.write("flow.json", workflow.toStdString()));
        // Flags are collected in the fixed order prompt, model, seed, which the rows have to
        // follow.
        QStringList set;
        if (caps.prompt) set << "prompt";
        if (caps.model) set << "model";
        if (caps.seed) set << "seed";
        QCOMPARE(set.join(" "), flags);
    }

    void summary_and_details_data() {
        QTest::addColumn<QString>("sidecar");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("details");
        QTest::newRow("empty") << "{}"
                               << ""
                               << "";
        // The bare "x" is not an object and is left out, so the count is 5. The summary names
        // three roles and the details four, each with an ellipsis when more remain.
        QTest::newRow("five output roles")
            << R"({"outputs": [{"role": "primary"}, {"role": "aux"}, {"role": "depth"}, {"role": "alpha"}, {"role": "normal"}, "x"]})"
            << QString::fromUtf8("5 output (primary, aux, depth\u2026)")
            << QString::fromUtf8("Outputs: primary, aux, depth, alpha\u2026");
        // An empty object counts as mapped (seed) and null does not (model). The 5 images are
        // primary, two references, style_image and foreground; the bare "3" and "7" are skipped,
        // although the problem check accepts bare strings. Roles and owners are trimmed or put in
        // lower case. "owns" names prompt and seed but not resolution, whose owner appears only in
        // the details.
        QTest::newRow("everything")
            << R"({"prompt": {"node_key": "2"}, "seed": {}, "model": null,
                   "image_inputs": {"primary": {"node_key": "1"}, "reference": [{"node_key": "2"}, "3", {"node_key": "4"}],
                                    "style": null, "style_image": {"node_key": "5"}, "foreground": {"node_key": "6"}, "depth": "7"},
                   "video_inputs": [{"node_key": "8"}], "outputs": [{"node_key": "9"}, {"node_key": "10", "role": " AUX "}],
                   "exposed_params": [{}, {}],
                   "resolution": {"mode": "patch_node_inputs"},
                   "ownership": {"prompt": "houdini", "seed": "Houdini", "model": "workflow", "resolution": "houdini"}})"
            << QString::fromUtf8(
                   "prompt \u2022 seed \u2022 5 image \u2022 1 video \u2022 2 output (aux) \u2022 2 control "
                   "\u2022 "
                   "res mapped \u2022 owns prompt, seed")
            << QString::fromUtf8(
                   "Ownership: prompt=houdini, seed=houdini, model=workflow, res=houdini \u2022 Outputs: aux "
                   "\u2022 Resolution mode: patch_node_inputs");
        // workflow_owned has a short form in the summary and its raw name in the details. The
        // workflow version leaves no trace in either.
        QTest::newRow("other modes") << R"({"resolution": {"mode": "workflow_owned"}, "workflow_version": 1})"
                                     << "res workflow"
                                     << "Resolution mode: workflow_owned";
        // A mode without a short form is shown as it stands, not dropped or reported as an error.
        QTest::newRow("unknown mode") << R"({"resolution": {"mode": "stretch"}})"
                                      << "res stretch"
                                      << "Resolution mode: stretch";
    }
    void summary_and_details() {
        QFETCH(QString, sidecar);
        QFETCH(QString, summary);
        QFETCH(QString, details);
        Json s = Json::parse(sidecar.toStdString());
        QCOMPARE(QString::fromStdString(workflow_mapping_summary(s)), summary);
        QCOMPARE(QString::fromStdString(workflow_mapping_details(s)), details);
    }

    // The five steps share one home and build on each other: each relies on the files left by the
    // one before, so they cannot be reordered or split without repeating that setup.
    void card_texts_follow_the_workflow_through_its_life() {
        testkit::TempHome home;
        const std::string api = fixture_text("workflows/txt2img_api.json");
        fs::path file = home.write("wf/txt2img.json", api);
        const EngineProbe down = engine_down();

        // 1. No sidecar yet.
        auto r = evaluate_workflow_mapping(file, down);
        QCOMPARE(QString::fromStdString(report_status(r).kind + ":" + report_status(r).text),
                 QString("warn:Setup required"));
        // The missing fields on the card follow the order of the expected bits, which puts model
        // before seed, unlike the order of the problem list.
        QCOMPARE(report_card_state(r), std::string("warn"));
        QCOMPARE(report_card_text(r), std::string("Missing: prompt, model, seed, outputs\nNext: open Setup, "
                                                  "confirm the mapped fields, then Save."));
        QVERIFY(QString::fromStdString(report_tooltip(r)).endsWith("\nStatus: no DCC setup saved yet"));
        // Two line breaks mean three lines: without a sidecar there are no hash, ownership or
        // problem lines to show.
        QCOMPARE(QString::fromStdString(report_tooltip(r)).count('\n'), 2);
        QVERIFY(!report_ready(r));

        // 2. Saved: ready, with the summary and the details.
        workflow_mapping::save_workflow_mapping(file, valid_txt2img_mapping());
        r = evaluate_workflow_mapping(file, down);
        const std::string summary =
            "prompt \u2022 seed \u2022 model \u2022 1 output (primary) \u2022 1 control \u2022 res mapped "
            "\u2022 owns prompt, seed";
        QCOMPARE(report_status(r).text, "Ready (" + summary + ")");
        QCOMPARE(report_status(r).kind, std::string("ok"));
        const std::string details =
            "Ownership: prompt=houdini, seed=houdini, model=workflow, res=houdini \u2022 Outputs: primary "
            "\u2022 Resolution mode: "
            "patch_node_inputs";
        QCOMPARE(report_card_text(r), "Ready: setup confirmed\n" + details);
        QVERIFY(report_ready(r));
        QCOMPARE(report_tooltip(r),
                 "Workflow: " + file.string() + "\nSidecar: " + r.sidecar_path.string() +
                     "\nSummary: " + summary + "\nDetails: " + details +
                     "\nExact file hash: match\nSemantic fingerprint: match"
                     "\nOwnership: prompt=houdini, seed=houdini, model=workflow, resolution=houdini"
                     "\nProblems: none");

        // 3. Reformatted: the bytes changed, the content did not.
        home.write("wf/txt2img.json", Json::parse(api).dump(4));
        // The saved sidecar is untouched, so the exact hash no longer fits while the fingerprint
        // does; the fingerprint outranks the hash and the status stays "ok". This needs a fixture
        // whose layout differs from a four-space dump.
        r = evaluate_workflow_mapping(file, down);
        QCOMPARE(report_status(r).kind, std::string("ok"));
        QVERIFY(QString::fromStdString(report_tooltip(r))
                    .contains("Exact file hash: changed\nSemantic fingerprint: match"));

        // 4. A value changed: needs review, even though every mapped target still exists.
        Json changed = Json::parse(api);
        // The fingerprint covers input values as well as nodes and links, so changing one number
        // is enough to ask for a review.
        changed["5"]["inputs"]["steps"] = 30;
        home.write("wf/txt2img.json", changed.dump());
        r = evaluate_workflow_mapping(file, down);
        QVERIFY(r.problems.empty());
        QCOMPARE(report_status(r).text, "Needs review (" + summary + ")");
        QCOMPARE(report_card_text(r),
                 std::string("Review: workflow structure changed\n"
                             "Next: reopen Setup, confirm prompt / model / outputs, then Save."));
        QVERIFY(QString::fromStdString(r.details_for_workflow).endsWith("Workflow changed structurally"));
        QVERIFY(!report_ready(r));

        // 5. Without a stored fingerprint the hash decides.
        Json sidecar = workflow_mapping::load_workflow_mapping_sidecar(file);
        // Removes only the fingerprint. The stored hash still describes the file as first saved,
        // while the file on disk is the edited one from step 4, so the hash comparison fails and
        // asks for a review.
        sidecar["workflow_identity"].erase("graph_fingerprint");
        home.write("wf/txt2img.orvenmark.houdini.json", sidecar.dump());
        QCOMPARE(workflow_mapping_status(file).text, "Needs review (" + summary + ")");
        // With no stored fingerprint there is nothing to compare, so the tooltip leaves the line
        // out and does not claim a match or a change.
        QVERIFY(!QString::fromStdString(report_tooltip(evaluate_workflow_mapping(file, down)))
                     .contains("Semantic"));
    }

    void blocked_mapping_lists_its_problems() {
        testkit::TempHome home;
        fs::path file = home.write("wf/flow.json", fixture_text("workflows/txt2img_api.json"));
        home.write("wf/manifest.json",
                   R"({"workflows": [{"id": "flow", "setup_expectations": {"notes": ["Map the sky."]}}]})");
        // Each target points to a node "x" that the workflow lacks. Written by hand and not
        // through save_workflow_mapping, so it holds no workflow identity.
        Json sidecar = Json::parse(R"({
          "prompt": {"node_key": "x", "input_name": "text"}, "seed": {"node_key": "x", "input_name": "seed"},
          "model": {"node_key": "x", "input_name": "m"},
          "resolution": {"mode": "patch_node_inputs", "targets": [{"node_key": "x", "input_name": "w"}]},
          "image_inputs": {"primary": "x", "style": "x", "alpha": "x", "depth": "x", "normal": "x", "background": "x"}})");
        home.write("wf/flow.orvenmark.houdini.json", sidecar.dump());
        auto r = evaluate_workflow_mapping(file, engine_down());
        // Four parameter problems (prompt, seed, model, resolution) and six image roles make ten,
        // enough to pass the limits of the card, the tooltip and the details.
        QCOMPARE(r.problems.size(), std::size_t(10));
        // The bracketed summary tells what the sidecar maps, not what was found in the workflow,
        // so broken targets still appear. The images are bare strings and are not counted there.
        QCOMPARE(report_status(r).text,
                 std::string("Still blocked \u2014 mapping needs attention [prompt \u2022 seed \u2022 "
                             "model \u2022 res mapped]"));
        // The card stops at four labels, so the image problems are not named. The manifest note
        // follows on its own line.
        QCOMPARE(report_card_text(r),
                 std::string("Missing: prompt, seed, model, resolution\n"
                             "Next: fix the mapping in Setup, then Save again.\nMap the sky."));
        QString tooltip = QString::fromStdString(report_tooltip(r));
        QVERIFY(tooltip.contains("\nProblems:\n- prompt target missing\n"));
        // The tooltip lists eight problems: the four parameters, then primary, style, alpha and
        // depth. The remaining two, normal and background, become "+2 more", which is why normal
        // must not appear in the next check.
        QVERIFY(tooltip.contains("- depth image missing\n- +2 more"));
        QVERIFY(!tooltip.contains("normal image missing"));
        // The details cut earliest, after three problems, and mark the rest with an ellipsis.
        QVERIFY(QString::fromStdString(r.details_for_workflow)
                    .endsWith(QString::fromUtf8(
                        "Issues: prompt target missing, seed target missing, model target missing, \u2026")));
        QVERIFY(!report_ready(r));
    }

    void editor_workflow_callout_carries_the_format_note() {
        testkit::TempHome home;
        fs::path file = home.write("wf/flow.json", fixture_text("workflows/txt2img_editor.json"));
        const std::string note =
            "Note: this is UI/workflow-format JSON, so matching can depend on the active Engine exposing the "
            "right node "
            "definitions.";
        // The note depends on the file's format alone, without a sidecar or an engine. On the card
        // it comes last, and for the API format it is an empty string.
        QCOMPARE(workflow_format_note(file), note);
        QVERIFY(QString::fromStdString(report_card_text(evaluate_workflow_mapping(file, engine_down())))
                    .endsWith(QString::fromStdString("\n" + note)));
        QCOMPARE(workflow_format_note(home.write("wf/api.json", fixture_text("workflows/txt2img_api.json"))),
                 std::string());
    }

    void readiness_follows_the_expected_prompt() {
        testkit::TempHome home;
        fs::path file = home.write("wf/flow.json", fixture_text("workflows/txt2img_api.json"));
        Json mapping = valid_txt2img_mapping();
        // Null means "not mapped", which is no problem in itself. Readiness is stricter than the
        // problem list because it also compares the mapping with the expected bits.
        mapping["prompt"] = nullptr;
        workflow_mapping::save_workflow_mapping(file, mapping);
        QVERIFY(!workflow_mapping_ready(file));  // a prompt is expected and not mapped
        home.write("wf/manifest.json",
                   R"({"workflows": [{"id": "flow", "setup_expectations": {"required": ["outputs"]}}]})");
        // Only the manifest has changed since the check above: its required list no longer names
        // prompt, so the same sidecar is now enough.
        QVERIFY(workflow_mapping_ready(file));
        workflow_mapping::save_workflow_mapping(file, valid_txt2img_mapping());
        QVERIFY(workflow_mapping_ready(file));  // mapping a prompt nobody expects is fine
    }

    // "-" stands for no param target. A token needs only something that names a node, while a
    // param target needs both a node and an input name.
    void target_readers_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("param");
        QTest::newRow("full") << R"({"node_key": " 5 ", "input_name": " seed "})"
                              << "5"
                              << "5/seed";
        // An empty "node_key" counts as absent, so reading goes on to "node".
        QTest::newRow("aliases") << R"({"node_key": "", "node": "6", "input": "text"})"
                                 << "6"
                                 << "6/text";
        // A title can name a node where no key is given, but without an input name it does not
        // make a param target.
        QTest::newRow("title only") << R"({"title": "Hero"})"
                                    << "Hero"
                                    << "-";
        QTest::newRow("bare text") << R"(" 7 ")"
                                   << "7"
                                   << "-";
        // A JSON number is accepted as a node key and becomes text, since the other forms of a key
        // are strings.
        QTest::newRow("number") << "12"
                                << "12"
                                << "-";
        QTest::newRow("null") << "null"
                              << ""
                              << "-";
    }
    void target_readers() {
        QFETCH(QString, target);
        QFETCH(QString, token);
        QFETCH(QString, param);
        Json t = Json::parse(target.toStdString());
        QCOMPARE(QString::fromStdString(workflow_target_token(t)), token);
        auto p = workflow_param_target(t);
        // The result is tested before it is dereferenced, because it is empty for targets without
        // an input name.
        QCOMPARE(p ? QString::fromStdString(p->first + "/" + p->second) : QString("-"), param);
    }
};

// Provides main with a QCoreApplication, so the tests run without a display. The moc include after
// it is needed because the Q_OBJECT class is defined in a .cpp file, and it must come after the
// class definition.
QTEST_GUILESS_MAIN(MappingStatusTest)
#include "test_mapping_status.moc"
