// The workflow payloads the Figma plugin receives, built from fixture workflows with and without
// mapping sidecars.
#include "manager/service/figma_payloads.h"
#include "manager/service/state.h"
#include "manager/workflows/workflow_cache.h"
#include "manager/workflows/workflow_library.h"
#include "support/json_io.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <filesystem>

using namespace orvenmark;
using service::ServiceState;
using support::Json;
using testkit::FakeHttpServer;
using testkit::TempHome;
namespace fs = std::filesystem;

// Lets QVariant carry std::string, which the addColumn and QFETCH calls below need. The macro
// specialises a Qt template, so it has to stay at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(std::string)

namespace {

const fs::path kFixtures = fs::path(OM_TEST_FIXTURES) / "figma";

std::string fixture_text(const std::string& name) {
    return testkit::read_file(kFixtures / name);
}

// Copies a fixture workflow (and, when asked, its sidecar) into a folder below home; returns its path.
fs::path place(const TempHome& home, const std::string& folder, const std::string& name,
               bool with_sidecar = false) {
    const fs::path path = home.write(folder + "/" + name + ".json", fixture_text(name + ".json"));
    // A sidecar belongs to its workflow by folder and stem: portrait.json goes with
    // portrait.orvenmark.houdini.json. A test that leaves this flag off gets the bare graph.
    if (with_sidecar) {
        home.write(folder + "/" + name + ".orvenmark.houdini.json",
                   fixture_text(name + ".orvenmark.houdini.json"));
    }
    return path;
}

// Builds the state in memory, so these tests need no state file on disk. The workflows are taken
// by value and moved in, which lets callers pass temporaries or keep their own copy.
ServiceState state_with(Json workflows, const std::string& comfy_url) {
    ServiceState state;
    state.running = true;
    state.comfyui_url = comfy_url;
    state.workflows = std::move(workflows);
    return state;
}

// As the default address of collect(), this makes a test run without ComfyUI's node definitions
// unless it passes the address of a fake server.
std::string refused_url() {
    return "http://127.0.0.1:" + std::to_string(testkit::refused_port());
}

Json collect(Json workflows, const std::string& comfy_url = refused_url()) {
    return service::collect_figma_workflows(state_with(std::move(workflows), comfy_url));
}

// Keeps the object's own iteration order, so comparing with a list checks the order of the members
// as well as their presence. The order expected below isn't alphabetical, so Json has to keep the
// order of insertion.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

std::vector<std::string> ids_of(const Json& payloads) {
    std::vector<std::string> ids;
    for (const Json& payload : payloads) ids.push_back(payload["id"].get<std::string>());
    return ids;
}

// Expected form of one loader slot, used for images and videos alike. In the targets the outermost
// braces are the argument of Json::array, the next pair is the single target object and the
// innermost pairs are its members; dropping a level changes the shape of the JSON.
Json group(const std::string& key, const std::string& label, const std::string& node_key,
           const std::string& input, const std::string& title, const std::string& type) {
    return {
        {"key", key},
        {"label", label},
        {"targets",
         Json::array(
             {{{"node_key", node_key}, {"input_name", input}, {"node_title", title}, {"node_type", type}}})}};
}

Json target(const std::string& node_key, const std::string& input) {
    return {{"node_key", node_key}, {"input_name", input}};
}

}  // namespace

class TestFigmaPayloads : public QObject {
    Q_OBJECT
private slots:
    void inferred_from_the_graph_without_a_sidecar() {
        TempHome home;
        const fs::path file = place(home, "designs", "my_flux_v2");
        // Only a path is given, so the other descriptive members come from defaults: the stem
        // my_flux_v2 becomes the id, the same stem with blanks and capitals becomes the name, and
        // the source is "Local".
        const Json payloads = collect(Json::array({{{"path", file.string()}}}));
        QCOMPARE(payloads.size(), std::size_t(1));
        const Json& p = payloads[0];
        QCOMPARE(keys_of(p), (std::vector<std::string>{
                                 "id", "name", "description", "source", "workflow_version", "prompt",
                                 "prompt_target", "seed_target", "image_inputs", "video_inputs",
                                 "image_input", "additional_image_inputs", "resolution", "exposed_params"}));
        QCOMPARE(p["id"], Json("my_flux_v2"));
        QCOMPARE(p["name"], Json("My Flux V2"));
        QCOMPARE(p["description"], Json("Custom workflow: my_flux_v2.json \u2022 Local"));
        QCOMPARE(p["source"], Json("Local"));
        QVERIFY(p["workflow_version"].is_null());
        QCOMPARE(p["prompt"], *support::read_json_file(file));
        // This is the largest unsigned 64-bit number. It fits neither a signed 64-bit integer nor,
        // exactly, a double, so the check fails if the seed passes through either on its way from
        // the file.
        QCOMPARE(p["prompt"]["3"]["inputs"]["seed"].get<std::uint64_t>(), 18446744073709551615ull);
        QCOMPARE(p["prompt_target"], target("6", "prompt"));
        QCOMPARE(p["seed_target"], target("3", "seed"));
        // Without a mapping the roles are numbered: node 10 is the primary image and nodes 11 and
        // 12 become reference_1 and reference_2.
        QCOMPARE(p["image_inputs"],
                 Json::array(
                     {group("primary", "Primary image", "10", "image", "Subject", "LoadImage"),
                      group("reference_1", "Reference image 1", "11", "image", "Style A", "LoadImage"),
                      group("reference_2", "Reference image 2", "12", "image", "LoadImage", "LoadImage")}));
        // An inferred video group has no role name; its node key "20" serves as the key. The node
        // type is given as plain LoadVideo although the title reads VHS_LoadVideo.
        QCOMPARE(p["video_inputs"],
                 Json::array({group("20", "VHS_LoadVideo", "20", "video", "VHS_LoadVideo", "LoadVideo")}));
        QCOMPARE(p["image_input"], target("10", "image"));
        // Without a sidecar every loader is listed again, also those the groups already name.
        const Json additional = p["additional_image_inputs"];
        QCOMPARE(additional.size(), std::size_t(3));
        QCOMPARE(additional[0], Json({{"node_key", "10"},
                                      {"input_name", "image"},
                                      {"node_title", "Subject"},
                                      {"current_image", "subject.png"}}));
        // With no mapping the workflow keeps control of its size, so there are no targets to write
        // to. The resolution input still appears among the exposed parameters below.
        QCOMPARE(p["resolution"], Json({{"mode", "workflow_owned"}, {"targets", Json::array()}}));
        const Json exposed = p["exposed_params"];
        QCOMPARE(exposed.size(), std::size_t(2));
        QCOMPARE(exposed[0]["node_key"], Json("7"));
        QCOMPARE(exposed[0]["input_name"], Json("resolution"));
        QCOMPARE(exposed[0]["label"], Json("Resolution"));
        QCOMPARE(exposed[0]["node_title"], Json("Canvas Size"));
        QCOMPARE(exposed[0]["node_type"], Json("OrvenmarkResolution"));
        QCOMPARE(exposed[0]["value_type"], Json("STRING"));
        QCOMPARE(exposed[0]["default_value"], Json("1024x1024"));
        QCOMPARE(exposed[1]["label"], Json("Seed"));
        QCOMPARE(exposed[1]["default_value"].get<std::uint64_t>(), 18446744073709551615ull);
        // Limits and options come from ComfyUI's node definitions. None could be fetched here, so
        // the members are left out rather than set to null.
        QVERIFY(!exposed[1].contains("options") && !exposed[1].contains("min_value"));
    }

    void mapped_from_the_sidecar() {
        TempHome home;
        const fs::path file = place(home, "designs", "portrait", true);
        // The blanks around id and path must be trimmed: with them the path would name no file.
        // The trimmed id also has to win over the stem, which would give "portrait".
        const Json entry = {{"id", " portrait-v "},
                            {"path", " " + file.string() + " "},
                            {"source", "AutoLocal"},
                            {"name", "Ignored: the sidecar names it"}};
        const Json payloads = collect(Json::array({entry}));
        QCOMPARE(payloads.size(), std::size_t(1));
        const Json& p = payloads[0];
        QCOMPARE(p["id"], Json("portrait-v"));
        QCOMPARE(p["name"], Json("Studio Portrait"));
        QCOMPARE(p["workflow_version"], Json(7));  // the identity's "v7" before workflow_version 3
        // The description joins the file name, the source and the version with bullets. Without a
        // version, as in the test above, the last part is dropped.
        QCOMPARE(p["description"], Json("Custom workflow: portrait.json \u2022 AutoLocal \u2022 v7"));
        // The graph has no input named prompt: the sidecar's target is taken as it is.
        QCOMPARE(p["prompt_target"], target("2", "text"));
        QCOMPARE(p["seed_target"], target("5", "seed"));
        // "Primary" repeats a taken role, "style" names nothing and a blank role is passed over.
        QCOMPARE(p["image_inputs"],
                 Json::array({group("primary", "Primary image", "10", "image", "Face", "LoadImage"),
                              group("rim_light", "Rim Light", "11", "image", "Rim", "")}));
        QCOMPARE(p["image_input"], target("10", "image"));
        // Loaders under any role of the sidecar, even one that gave no group, are not "additional".
        QCOMPARE(p["additional_image_inputs"], Json::array({{{"node_key", "15"},
                                                             {"input_name", "image"},
                                                             {"node_title", "Backdrop"},
                                                             {"current_image", "bg.png"}}}));
        QCOMPARE(p["video_inputs"],
                 Json::array({group("12", "Driving video", "12", "video", "", "LoadVideo")}));
        // The sidecar decides both the mode and the inputs that carry the size, here the width of
        // node 8 alone.
        QCOMPARE(p["resolution"],
                 Json({{"mode", "input_locked"}, {"targets", Json::array({target("8", "width")})}}));

        const Json exposed = p["exposed_params"];
        QCOMPARE(exposed.size(),
                 std::size_t(3));  // the repeat of 5/cfg and the item without a node key are gone
        // Whole objects are compared, so an extra member such as options or min_value would fail
        // here too.
        QCOMPARE(exposed[0], Json({{"node_key", "5"},
                                   {"input_name", "cfg"},
                                   {"label", "Guidance"},
                                   {"node_title", "KSampler"},
                                   {"node_type", "KSampler"},
                                   {"value_type", "FLOAT"},
                                   {"default_value", 6.5}}));
        // A linked input that the parser does not report: no default, a text by default.
        QCOMPARE(exposed[1], Json({{"node_key", "5"},
                                   {"input_name", "model"},
                                   {"label", "model"},
                                   {"node_title", ""},
                                   {"node_type", ""},
                                   {"value_type", "STRING"},
                                   {"default_value", nullptr}}));
        // In these three results the type agrees with the default: 6.5 goes with FLOAT, 768 with
        // INT, and a missing value with STRING.
        QCOMPARE(exposed[2], Json({{"node_key", "8"},
                                   {"input_name", "width"},
                                   {"label", "width"},
                                   {"node_title", "Canvas"},
                                   {"node_type", "EmptyLatentImage"},
                                   {"value_type", "INT"},
                                   {"default_value", 768}}));
    }

    void which_workflows_are_listed_data() {
        QTest::addColumn<std::string>("sidecar");  // written beside text_only.json; empty: none
        QTest::addColumn<bool>("listed");
        QTest::newRow("no prompt input, no sidecar") << std::string() << false;
        // The graph of text_only has no input named prompt, so a complete target in the sidecar is
        // what gets it listed. The rows after this one each spoil that target in a different way.
        QTest::newRow("a sidecar prompt target")
            << std::string(R"({"prompt": {"node_key": "2", "input_name": "text"}})") << true;
        QTest::newRow("a sidecar target without input name")
            << std::string(R"({"prompt": {"node_key": "2"}})") << false;
        // The text stops in the middle of a key. A sidecar that can't be parsed has to act like an
        // absent one and must not end the collection with an error.
        QTest::newRow("a broken sidecar")
            << std::string("{\"prompt\": {\"node_key\": \"2\", \"input_") << false;
        // The list holds a complete mapping, but a sidecar must be an object at the top level and
        // its elements aren't searched.
        QTest::newRow("a sidecar that is a list")
            << std::string(R"([{"prompt": {"node_key": "2", "input_name": "text"}}])") << false;
    }
    void which_workflows_are_listed() {
        QFETCH(std::string, sidecar);
        QFETCH(bool, listed);
        TempHome home;
        const fs::path file = place(home, "designs", "text_only");
        // An empty column must write no file at all; an empty sidecar file would be a different
        // case, that of text which doesn't parse.
        if (!sidecar.empty()) home.write("designs/text_only.orvenmark.houdini.json", sidecar);
        QCOMPARE(collect(Json::array({{{"path", file.string()}}})).size(), std::size_t(listed ? 1 : 0));
    }

    void bad_entries_and_files_are_passed_over() {
        TempHome home;
        const fs::path good = place(home, "designs", "my_flux_v2");
        // This file and the next two fail for different reasons: valid JSON that isn't an object,
        // text that breaks off, and an object without any nodes.
        const fs::path array_file = home.write("designs/list.json", "[1, 2]");
        const fs::path broken = home.write("designs/broken.json", "{\"1\": ");
        const fs::path empty_graph = home.write("designs/empty.json", "{}");
        // The content is a workflow that would be listed, so the extension alone can be the reason
        // for passing it over.
        const fs::path not_json_name = home.write("designs/flow.txt", fixture_text("my_flux_v2.json"));
        // The one good entry stands last, so it is reached only if none of the bad ones before it
        // ends the loop.
        const Json workflows = Json::array({"not an object",
                                            7,
                                            nullptr,
                                            {{"path", (home.home() / "designs/missing.json").string()}},
                                            {{"path", array_file.string()}},
                                            {{"path", broken.string()}},
                                            {{"path", empty_graph.string()}},
                                            {{"path", not_json_name.string()}},
                                            {{"id", "missing"}},
                                            {{"path", good.string()}, {"id", "  "}}});
        QCOMPARE(ids_of(collect(workflows)),
                 (std::vector<std::string>{"my_flux_v2"}));  // a blank id falls back to the stem
    }

    void files_are_found_under_their_id() {
        TempHome home;
        // Points the search for shipped workflows at a folder below the temporary home. The
        // setting is global to the process and outlives the TempHome, so it has to be taken back
        // before the test ends.
        workflow_cache::detail::set_shipped_workflows_dir_for_tests(home.home() / "bridge" / "workflows");
        // Makes a sidecar with two jobs: its prompt target gets text_only listed, and its display
        // name tells which of the copies was picked.
        const auto named = [](const std::string& name) {
            return Json({{"prompt", target("2", "text")}, {"display_name", name}}).dump();
        };
        // Search order: the nested pack folder, the flat pack folder, the shipped workflows.
        place(home, ".orvenmark/workflows/workflows", "text_only");
        home.write(".orvenmark/workflows/workflows/text_only.orvenmark.houdini.json", named("Nested"));
        place(home, ".orvenmark/workflows", "text_only");
        home.write(".orvenmark/workflows/text_only.orvenmark.houdini.json", named("Flat"));
        place(home, ".orvenmark/workflows", "portrait", true);
        place(home, "bridge/workflows", "portrait");  // without its sidecar it would not be listed
        // This workflow exists only in the shipped folder, the last place searched. It needs no
        // sidecar, because its graph has a prompt input of its own.
        place(home, "bridge/workflows", "my_flux_v2");
        // Seen from .orvenmark/workflows, the id "../notes/escape" would lead to this file. It
        // would be listed if it were read, so its absence from the result shows that an id can't
        // lead out of the workflow folders.
        home.write(".orvenmark/notes/escape.json", fixture_text("my_flux_v2.json"));
        home.write("notes/boats.json", fixture_text("my_flux_v2.json"));
        // The entries for portrait and my_flux_v2 carry paths that name no existing file, so the
        // search by id has to take over. The last entry has no id: its "~" stands for the home
        // folder and its id comes from the stem "boats".
        const Json workflows = Json::array({
            {{"id", "text_only"}},
            {{"id", "portrait"}, {"path", (home.home() / "gone/portrait.json").string()}},
            {{"id", "my_flux_v2"}, {"path", (home.home() / "notes/boats.txt").string()}},
            {{"id", "../notes/escape"}},
            {{"id", "notes/escape"}},
            {{"path", "~/notes/boats.json"}},
        });
        const Json payloads = collect(workflows);
        // Done before the comparisons, because a failing QCOMPARE returns from the function at
        // once and would leave the override in place for the tests that follow.
        workflow_cache::detail::set_shipped_workflows_dir_for_tests(std::nullopt);
        QCOMPARE(ids_of(payloads),
                 (std::vector<std::string>{"text_only", "portrait", "my_flux_v2", "boats"}));
        // Both pack folders hold text_only, and the name shows that the nested copy was found
        // before the flat one.
        QCOMPARE(payloads[0]["name"], Json("Nested"));
        QCOMPARE(payloads[1]["name"], Json("Studio Portrait"));
        // The file name is that of the workflow found by id, not the unusable boats.txt from the
        // entry.
        QCOMPARE(payloads[2]["description"], Json("Custom workflow: my_flux_v2.json \u2022 Local"));
    }

    // Once the Workflows page has cached a shipped workflow, the cache copy is found first; the
    // mapping is still the sidecar shipped beside the source, so the workflow stays listed.
    void a_cached_manifest_workflow_keeps_its_shipped_sidecar() {
        TempHome home;
        const fs::path shipped = home.home() / "bridge" / "workflows";
        workflow_cache::detail::set_shipped_workflows_dir_for_tests(shipped);
        // The manifest must name text_only, since it is what tells the library which local
        // workflows are shipped.
        home.write("bridge/workflows/manifest.json",
                   Json{{"local_workflows", {Json{{"id", "text_only"}, {"name", "Text"}}}}}.dump());
        place(home, "bridge/workflows", "text_only");
        home.write("bridge/workflows/text_only.orvenmark.houdini.json",
                   Json{{"prompt", target("2", "text")}, {"seed", target("5", "seed")}}.dump());
        // Loading the library is the step that makes the cache copy, so it has to come before
        // collect().
        const workflow_library::LibraryLoad load = workflow_library::load_workflow_library();
        // Confirms that the copy exists. Without it collect() could take the shipped file, and the
        // test would pass without touching the case it is about.
        QVERIFY(fs::exists(home.data_dir() / "workflows" / "text_only.json"));
        const Json payloads = collect(load.published_workflows());
        workflow_cache::detail::set_shipped_workflows_dir_for_tests(std::nullopt);
        QCOMPARE(ids_of(payloads), std::vector<std::string>{"text_only"});
        QCOMPARE(payloads[0]["prompt_target"], target("2", "text"));
        QCOMPARE(payloads[0]["seed_target"], target("5", "seed"));
    }

    void the_first_payload_of_an_id_wins() {
        TempHome home;
        const fs::path flux = place(home, "a", "my_flux_v2");
        const fs::path portrait = place(home, "b", "portrait", true);
        const fs::path text_only = place(home, "c", "text_only");
        // Traced in order: the first entry gives no payload, the second takes "shared", and the
        // third is dropped as a repeat. The fourth names the same portrait file without an id and
        // is listed as "portrait", so repeats are judged by id and not by file.
        const Json workflows = Json::array({
            {{"id", "shared"}, {"path", text_only.string()}},  // builds nothing, so it does not take the id
            {{"id", "shared"}, {"path", flux.string()}, {"name", "First"}},
            {{"id", "shared"}, {"path", portrait.string()}},
            {{"path", portrait.string()}},
        });
        const Json payloads = collect(workflows);
        QCOMPARE(ids_of(payloads), (std::vector<std::string>{"shared", "portrait"}));
        QCOMPARE(payloads[0]["name"], Json("First"));
    }

    void editor_workflows_use_the_node_definitions_of_a_running_comfyui() {
        TempHome home;
        const fs::path file = place(home, "designs", "editor_prompt");
        const Json workflows = Json::array({{{"path", file.string()}}});
        QCOMPARE(collect(workflows).size(), std::size_t(0));  // without definitions no widget has a name

        FakeHttpServer comfy;
        // Two answers are needed: /system_stats is the probe that shows ComfyUI is running, and
        // /object_info then supplies the node definitions.
        comfy.reply("GET", "/system_stats", 200, R"({"system": {}})");
        comfy.reply("GET", "/object_info", 200, fixture_text("object_info.json"));
        // The added slash checks that joining address and path doesn't double it; the requests are
        // looked up below under "/system_stats" with a single slash.
        const Json payloads = collect(workflows, comfy.url() + "/");
        QCOMPARE(payloads.size(), std::size_t(1));
        QCOMPARE(payloads[0]["prompt_target"], target("1", "prompt"));
        QCOMPARE(payloads[0]["seed_target"], target("2", "seed"));
        // The payload holds the converted graph, in which the widget value sits under the input
        // name taken from the definitions.
        QCOMPARE(payloads[0]["prompt"]["1"]["inputs"]["prompt"], Json("a glass city at dawn"));
        const Json seed = payloads[0]["exposed_params"][0];
        // The limits come from the definitions too, and the upper one again needs the full
        // unsigned 64-bit range.
        QCOMPARE(seed["min_value"], Json(0));
        QCOMPARE(seed["max_value"].get<std::uint64_t>(), 18446744073709551615ull);
        // One probe and one fetch serve a whole collection. The earlier call with the refused
        // address never reached this server, so it adds nothing to the counts.
        QCOMPARE(comfy.requests("/system_stats").size(), std::size_t(1));
        QCOMPARE(comfy.requests("/object_info").size(), std::size_t(1));

        comfy.reply("GET", "/object_info", 500, "{}");  // definitions failing count as unknown
        QCOMPARE(collect(workflows, comfy.url()).size(), std::size_t(0));
        comfy.reply("GET", "/system_stats", 503, "{}");
        // Forgets the definitions fetched so far, so that the count of zero below speaks only of
        // the next call.
        comfy.clear_requests();
        QCOMPARE(collect(workflows, comfy.url()).size(), std::size_t(0));
        QCOMPARE(comfy.requests("/object_info").size(),
                 std::size_t(0));  // no definitions asked of a failed probe
    }

    void an_empty_list_asks_comfyui_nothing() {
        TempHome home;
        FakeHttpServer comfy;
        QCOMPARE(collect(Json::array(), comfy.url()), Json::array());
        // A workflows member that isn't a list is treated as an empty one, and the result is still
        // an array.
        QCOMPARE(collect(Json::object(), comfy.url()), Json::array());
        QCOMPARE(comfy.request_count(), std::size_t(0));
    }

    void versions_data() {
        QTest::addColumn<std::string>("sidecar_members");
        QTest::addColumn<std::string>("expected");  // the workflow_version as JSON text
        // The version inside the identity comes before workflow_version, and its leading "v" is
        // dropped to give a number.
        QTest::newRow("identity v12")
            << std::string(R"("workflow_identity": {"version": "v12"}, "workflow_version": 3)")
            << std::string("12");
        // Either case of the letter is accepted, with blanks around the text and between letter
        // and digits: " V 4 " gives 4.
        QTest::newRow("identity V 4")
            << std::string(R"("workflow_identity": {"version": " V 4 "})") << std::string("4");
        // Zero isn't a usable version, so the next source is asked. There the text "3" counts as
        // the number 3.
        QTest::newRow("identity zero")
            << std::string(R"("workflow_identity": {"version": 0}, "workflow_version": "3")")
            << std::string("3");
        // A fraction is refused and not cut to 2; the fallback supplies 3.
        QTest::newRow("identity fraction")
            << std::string(R"("workflow_identity": {"version": 2.5}, "workflow_version": 3)")
            << std::string("3");
        // A boolean must not pass as the number 1, which would hide the fallback.
        QTest::newRow("identity true")
            << std::string(R"("workflow_identity": {"version": true}, "workflow_version": 3)")
            << std::string("3");
        QTest::newRow("identity not an object")
            << std::string(R"("workflow_identity": "v9", "workflow_version": 3)") << std::string("3");
        // The negative workflow_version is refused, which leaves orvenmark_mapping_version to
        // supply 1.
        QTest::newRow("format version only")
            << std::string(R"("orvenmark_mapping_version": 1, "workflow_version": -2)") << std::string("1");
        // Text must be a whole number, so "2.0" is refused and the version is null.
        QTest::newRow("nothing usable") << std::string(R"("workflow_version": "2.0")") << std::string("null");
    }
    void versions() {
        QFETCH(std::string, sidecar_members);
        QFETCH(std::string, expected);
        TempHome home;
        const fs::path file = place(home, "designs", "my_flux_v2");
        // The sidecar holds nothing but version members. The workflow is listed all the same,
        // because the graph itself has a prompt input.
        home.write("designs/my_flux_v2.orvenmark.houdini.json", "{" + sidecar_members + "}");
        const Json payloads = collect(Json::array({{{"path", file.string()}, {"description", " Boats "}}}));
        QCOMPARE(payloads.size(), std::size_t(1));
        QCOMPARE(payloads[0]["workflow_version"], Json::parse(expected));
        // A description in the entry is trimmed and replaces the default text, while source and
        // version are still added: for 12 the result is "Boats", "Local" and "v12" joined by
        // bullets, and for null it ends after "Local".
        const std::string suffix = expected == "null" ? "" : " \u2022 v" + expected;
        QCOMPARE(payloads[0]["description"], Json("Boats \u2022 Local" + suffix));
    }
};

QTEST_GUILESS_MAIN(TestFigmaPayloads)
#include "test_figma_payloads.moc"
