/*
 * Checks how the workflow library collects its entries and how the workflow cache stores them.
 * Most cases create a temporary home, write manifests, packs and workflow files into it, load the
 * library with an engine probe that reports the server as down, and compare the lists that come
 * back. Folder settings must be in place before the load, because the load reads them. The
 * shipped-workflows folder is an override that outlives a single case, so it is cleared before
 * each one. The cache shares its folder with flat packs, which explains several expectations about
 * what may be written there.
 */
#include "manager/app/config.h"
#include "manager/service/figma_payloads.h"
#include "manager/service/state.h"
#include "manager/workflows/workflow_cache.h"
#include "manager/workflows/workflow_library.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/json_io.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <filesystem>

using namespace orvenmark;
using namespace orvenmark::workflow_library;
using support::Json;
namespace fs = std::filesystem;

namespace {

// The shape ComfyUI accepts as a prompt: an object keyed by node id, with class_type and inputs
// per node. Cases that need a workflow without asking the engine about it use this.
const char* kApiWorkflow = R"({"1": {"class_type": "KSampler", "inputs": {"seed": 1}}})";

// Builds a probe for an unreachable engine. The lambda copies the pointer, not the counter, so the
// int must outlive the probe and the options that hold it; null turns counting off.
mapping_status::EngineProbe engine_down(int* checks = nullptr) {
    mapping_status::EngineProbe p;
    p.url = [] { return std::string("http://127.0.0.1:9"); };
    p.check_server = [checks](const std::string&, double) {
        if (checks) ++*checks;
        return false;
    };
    // The explicit Json return type is required: a lambda whose body only throws would be deduced
    // as returning void and would not fit a callback that returns Json.
    p.get_node_definitions = [](const std::string&, double) -> Json { throw std::runtime_error("down"); };
    return p;
}

// Loads with the dead probe, so the result depends on the files a case wrote and not on a ComfyUI
// that happens to run on the test machine.
LibraryLoad load_now() {
    LoadOptions options;
    options.probe = engine_down();
    return load_workflow_library(options);
}

// Turns entries into "id/source" text in list order, so one string comparison checks membership,
// order and source together. A missing field becomes empty text, as in "x/", instead of an
// exception.
QStringList ids_of(const Json& entries) {
    QStringList out;
    for (const Json& e : entries)
        out << QString::fromStdString(e.value("id", "")) + "/" +
                   QString::fromStdString(e.value("source", ""));
    return out;
}

// Same text form as ids_of, for user workflows, whose JSON sits one level down in entry.
QStringList user_ids(const LibraryLoad& load) {
    QStringList out;
    for (const UserWorkflow& w : load.user)
        out << QString::fromStdString(w.entry.value("id", "")) + "/" +
                   QString::fromStdString(w.entry.value("source", ""));
    return out;
}

// Saves the folder in the config, where the next load finds it, so call it before loading. The
// path is stored as given; a leading "~" is not expanded here.
void link_folder(const fs::path& dir) {
    config::update_config([&](config::ConfigDocument& doc) { doc["local_workflows_dir"] = dir.string(); });
}

// The id is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
std::string manifest_with(const std::string& hosted_id) {
    return R"({"workflows": [{"id": ")" + hosted_id + R"("}], "local_workflows": []})";
}

}  // namespace

// Qt Test runs the private slots as tests, with two exceptions: init runs before each test, and a
// slot ending in _data supplies the rows for the slot it is named after.
class TestWorkflowLibrary : public QObject {
    Q_OBJECT

private slots:
    // Runs before each data row too. Without it, a case that sets no folder of its own would still
    // see the one left by the case before it.
    void init() { workflow_cache::detail::set_shipped_workflows_dir_for_tests(std::nullopt); }

    // The first manifest that exists wins, even when it does not read: a broken pack never lets
    // the shipped manifest's workflows come back.
    void manifest_choice_data() {
        // The first three columns hold manifest texts in order of priority. A null QString means
        // the file is not written at all, which is different from a file that exists but cannot be
        // used.
        QTest::addColumn<QString>("nested");
        QTest::addColumn<QString>("flat");
        QTest::addColumn<QString>("shipped");
        QTest::addColumn<QString>("expected");
        const QString n = QString::fromStdString(manifest_with("nested_wf"));
        const QString f = QString::fromStdString(manifest_with("flat_wf"));
        const QString s = QString::fromStdString(manifest_with("shipped_wf"));
        QTest::newRow("nested pack first") << n << f << s << "nested_wf/API";
        QTest::newRow("flat pack next") << QString() << f << s << "flat_wf/API";
        QTest::newRow("shipped last") << QString() << QString() << s << "shipped_wf/API";
        // In this row and the next, the flat and shipped manifests are both present and valid, so
        // any fall-back would show up as flat_wf or shipped_wf instead of the empty result.
        QTest::newRow("broken nested, no fall-back") << "{not json" << f << s << "";
        QTest::newRow("nested not an object") << "[1, 2]" << f << s << "";
        QTest::newRow("none at all") << QString() << QString() << QString() << "";
    }
    void manifest_choice() {
        QFETCH(QString, nested);
        QFETCH(QString, flat);
        QFETCH(QString, shipped);
        QFETCH(QString, expected);
        testkit::TempHome home;
        // Set even when the row writes no shipped manifest, so that "none at all" looks in an
        // empty place under the temporary home.
        workflow_cache::detail::set_shipped_workflows_dir_for_tests(home.home() / "bridge" / "workflows");
        if (!nested.isNull())
            home.write(".orvenmark/workflows/workflows/manifest.json", nested.toStdString());
        if (!flat.isNull()) home.write(".orvenmark/workflows/manifest.json", flat.toStdString());
        if (!shipped.isNull()) home.write("bridge/workflows/manifest.json", shipped.toStdString());
        const LibraryLoad load = load_now();
        QCOMPARE(ids_of(load.hosted).join(","), expected);
        QVERIFY(load.user.empty());
    }

    // Runtime kinds, id collisions, names, versions, invalid files and the cache, in one tree.
    void entries_sources_and_cache() {
        testkit::TempHome home;
        workflow_cache::detail::set_shipped_workflows_dir_for_tests(home.home() / "bridge" / "workflows");
        // A missing runtime kind counts as hosted, " Hosted_API " matches after trimming and
        // ignoring case, and local_gpu keeps gpu_only out of the hosted list. Entries under
        // local_workflows become product-local whatever their kind says, as prod_local shows.
        home.write("bridge/workflows/manifest.json", R"({
          "workflows": [
            {"id": "cloud_a", "name": "Cloud A"},
            {"id": "cloud_b", "runtime": {"kind": " Hosted_API "}},
            {"id": "gpu_only", "runtime": {"kind": "local_gpu"}},
            {"id": "../escape"}
          ],
          "local_workflows": [{"id": "prod_local", "runtime": {"kind": "hosted_api"}}]
        })");
        home.write("bridge/workflows/cloud_a.json", "{\"a\":\"\xC3\xA9\"}");
        // An unreadable product file does not remove its entry: prod_local is still listed, but no
        // cache copy appears.
        home.write("bridge/workflows/prod_local.json", "{broken");
        const fs::path linked = home.home() / "mine";
        home.write("mine/zeta.json", R"({"title": "Zeta Title"})");
        // This id is already taken by a hosted entry, so the user file is left out and the cached
        // cloud_a.json keeps the hosted content.
        home.write("mine/cloud_a.json", R"({"name": "shadows a hosted id"})");
        // In a linked folder this is an ordinary workflow with the id "manifest". It is listed but
        // not cached, because manifest.json in the cache folder is the place of a flat pack's own
        // manifest.
        home.write("mine/manifest.json", R"({"nodes": []})");
        home.write("mine/mapped.json", kApiWorkflow);
        // The sidecar supplies the name and version of mapped.json and is not listed as a workflow
        // itself, although its name also ends in .json.
        home.write("mine/mapped.orvenmark.houdini.json",
                   R"({"display_name": "Mapped Name", "workflow_version": 4})");
        // Neither this file nor list.json is listed: one does not parse, the other parses to
        // something that is not an object.
        home.write("mine/broken.json", "{nope");
        home.write("mine/list.json", "[1, 2]");
        home.write("mine/Upper.JSON", "{}");
        // Has the same id as mine/zeta.json. The linked folder comes first, so this one is dropped
        // and both the listed name and the cached copy come from "Zeta Title".
        home.write("ComfyUI/user/default/workflows/zeta.json", R"({"name": "second zeta"})");
        home.write("ComfyUI/user/default/workflows/auto_one.json", R"({"workflow_name": "Auto"})");
        link_folder(linked);

        const LibraryLoad load = load_now();
        QCOMPARE(ids_of(load.hosted).join(","), QString("cloud_a/API,cloud_b/API,../escape/API"));
        QCOMPARE(ids_of(load.product_local).join(","), QString("prod_local/OrvenmarkLocal"));
        // Order matters: the linked folder's files by name, then those found in the usual ComfyUI
        // folder, marked AutoLocal. The indexes used below rely on it.
        QCOMPARE(user_ids(load).join(","),
                 QString("manifest/Local,mapped/Local,zeta/Local,auto_one/AutoLocal"));

        const Json& mapped = load.user[1].entry;
        // Comparing dumped text also checks value types: the version is the string "4", although
        // the sidecar holds the number 4.
        QCOMPARE(QString::fromStdString(mapped.dump()), QString::fromStdString(Json{
                                                            {"id", "mapped"},
                                                            {"name", "Mapped Name"},
                                                            {"description", "Local workflow: mapped.json"},
                                                            {"category", "Local"},
                                                            {"source", "Local"},
                                                            {"path", (linked / "mapped.json").string()},
                                                            {"version", "4"}}.dump()));
        QCOMPARE(QString::fromStdString(load.user[0].entry["name"].get<std::string>()), QString("manifest"));
        QCOMPARE(QString::fromStdString(load.user[2].entry["name"].get<std::string>()),
                 QString("Zeta Title"));
        // No sidecar, so the key is absent rather than empty or null.
        QVERIFY(!load.user[2].entry.contains("version"));
        QCOMPARE(QString::fromStdString(load.user[3].entry["name"].get<std::string>()), QString("Auto"));

        // The cache: re-serialised two-space ASCII JSON; unreadable sources and "manifest" left out.
        const fs::path cache = home.data_dir() / "workflows";
        QCOMPARE(testkit::read_file(cache / "cloud_a.json"), std::string("{\n  \"a\": \"\\u00e9\"\n}"));
        QVERIFY(fs::exists(cache / "mapped.json"));
        QVERIFY(fs::exists(cache / "auto_one.json"));
        QVERIFY(!fs::exists(cache / "prod_local.json"));
        QVERIFY(!fs::exists(cache / "manifest.json"));
        QVERIFY(!fs::exists(home.home() / "escape.json"));
        QCOMPARE(testkit::read_file(cache / "zeta.json"),
                 support::dumps_pretty(Json::parse(R"({"title": "Zeta Title"})")));

        // The published list: hosted, product-local, user.
        QCOMPARE(load.published_workflows().size(), std::size_t(3 + 1 + 4));
    }

    // The usual ComfyUI folder is consulted only once a folder has been linked, so auto_one.json
    // stays unlisted even though it exists and parses.
    void no_linked_folder_lists_no_user_workflows() {
        testkit::TempHome home;
        home.write("ComfyUI/user/default/workflows/auto_one.json", "{}");
        const LibraryLoad load = load_now();
        QVERIFY(load.empty());
    }

    // Linking a folder that is also one of the usual ComfyUI folders lists its files once, as Local.
    void linked_comfy_folder_is_local_once() {
        testkit::TempHome home;
        home.write("ComfyUI/user/default/workflows/one.json", "{}");
        // The "~" form must be expanded before folders are compared; otherwise this folder and the
        // one found under the home would not be recognised as the same.
        link_folder(fs::path("~") / "ComfyUI" / "user" / "default" / "workflows");
        const LibraryLoad load = load_now();
        QCOMPARE(user_ids(load).join(","), QString("one/Local"));
        const auto dirs = collect_local_workflow_dirs(config::load_config());
        QCOMPARE(dirs.size(), std::size_t(1));
    }

    // A file name that is not UTF-8 reaches state.json's entries; every later save must still work.
    void state_saves_with_a_file_name_that_is_not_utf8() {
        testkit::TempHome home;
        // The byte E9 is "é" in Latin-1 but an incomplete sequence in UTF-8, so the id taken from
        // this name cannot go into JSON text unchanged.
        home.write("flows/caf\xe9.json", kApiWorkflow);
        link_folder(home.home() / "flows");
        const LibraryLoad load = load_now();
        QCOMPARE(load.user.size(), std::size_t(1));
        service::ServiceState state;
        state.workflows = load.published_workflows();
        state.comfyui_ready = true;
        state.save();
        auto saved = support::read_json_file(service::STATE_FILE(), support::JsonTop::Object);
        QVERIFY(saved);
        // EF BF BD is U+FFFD, the replacement character: the bad byte is substituted, not dropped,
        // and the rest of the name survives.
        QCOMPARE((*saved)["workflows"][0]["id"], Json("caf\xEF\xBF\xBD"));
        QCOMPARE((*saved)["comfyui_ready"], Json(true));
    }

    // A pack unpacked flat lists its workflows from the cache folder itself: no rewrite onto itself.
    void flat_pack_is_not_rewritten() {
        testkit::TempHome home;
        // The uneven spacing is deliberate: parsing and writing the file again would change its
        // bytes, so the comparison below detects any rewrite.
        const std::string original = "{\"nodes\":[],   \"x\": 1}";
        home.write(".orvenmark/workflows/manifest.json", manifest_with("packed"));
        home.write(".orvenmark/workflows/packed.json", original);
        const LibraryLoad load = load_now();
        QCOMPARE(ids_of(load.hosted).join(","), QString("packed/API"));
        QCOMPARE(home.read(".orvenmark/workflows/packed.json"), original);
    }

    // The suffix match ignores case on Windows only. The "linux" column also serves as the
    // expectation for macOS.
    void json_names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("linux");
        QTest::addColumn<bool>("windows");
        QTest::newRow("lower") << "a.json" << true << true;
        QTest::newRow("upper") << "A.JSON" << false << true;
        QTest::newRow("mixed") << "a.Json" << false << true;
        QTest::newRow("other") << "a.jsonl" << false << false;
        QTest::newRow("bare suffix") << ".json" << true << true;
    }
    void json_names() {
        QFETCH(QString, name);
        QFETCH(bool, linux);
        QFETCH(bool, windows);
        QCOMPARE(is_workflow_json_name(name.toStdString(), support::Platform::Linux), linux);
        QCOMPARE(is_workflow_json_name(name.toStdString(), support::Platform::MacOS), linux);
        QCOMPARE(is_workflow_json_name(name.toStdString(), support::Platform::Windows), windows);
    }

    // Many editor-format workflows, one engine question per load.
    void one_probe_per_load() {
        testkit::TempHome home;
        const std::string editor =
            testkit::read_file(fs::path(OM_TEST_FIXTURES) / "workflows" / "txt2img_editor.json");
        for (int i = 0; i < 5; ++i) {
            const std::string name = "mine/e" + std::to_string(i);
            home.write(name + ".json", editor);
            // The sidecar targets a node by key, which gives the loader a mapping to judge for
            // each of the five files.
            home.write(name + ".orvenmark.houdini.json",
                       R"({"workflow_version": 1, "prompt_target": {"node_key": "6"}})");
        }
        link_folder(home.home() / "mine");
        // Declared outside the options because the probe writes through a pointer to it during the
        // load.
        int checks = 0;
        LoadOptions options;
        options.probe = engine_down(&checks);
        const LibraryLoad load = load_workflow_library(options);
        QCOMPARE(load.user.size(), std::size_t(5));
        // An upper bound: no question at all also passes, while asking once per file would give 5.
        // Only check_server is counted, not the request for node definitions.
        QVERIFY(checks <= 1);
    }

    // An id becomes a file name in the cache folder, so separators, ".." and empty text are
    // refused. "manifest" is refused because it would overwrite a flat pack's manifest.json.
    void cache_ids_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("cacheable");
        QTest::newRow("plain") << "portrait" << true;
        QTest::newRow("manifest") << "manifest" << false;
        QTest::newRow("slash") << "a/b" << false;
        QTest::newRow("dots") << ".." << false;
        QTest::newRow("empty") << "" << false;
    }
    // Saving and loading must agree: a refused id also loads as nothing, and the refusal must
    // leave a message in error.
    void cache_ids() {
        QFETCH(QString, id);
        QFETCH(bool, cacheable);
        testkit::TempHome home;
        std::string error;
        QCOMPARE(workflow_cache::save_cached_workflow(id.toStdString(), Json{{"k", 1}}, {}, &error),
                 cacheable);
        QCOMPARE(workflow_cache::load_cached_workflow(id.toStdString()).has_value(), cacheable);
        if (!cacheable) QVERIFY(!error.empty());
    }

    // A leading UTF-8 byte-order mark is skipped on reading. A broken file and a missing one both
    // give an empty optional, so callers cannot tell them apart by the result.
    void cache_reads_bom_and_refuses_garbage() {
        testkit::TempHome home;
        home.write(".orvenmark/workflows/bom.json", "\xEF\xBB\xBF{\"k\": 2}");
        home.write(".orvenmark/workflows/bad.json", "{");
        QCOMPARE(workflow_cache::load_cached_workflow("bom").value()["k"].get<int>(), 2);
        QVERIFY(!workflow_cache::load_cached_workflow("bad"));
        QVERIFY(!workflow_cache::load_cached_workflow("missing"));
        // Asking for the path needs no existing file; x.json was never written.
        QCOMPARE(workflow_cache::get_cached_workflow_path("x").value(),
                 home.data_dir() / "workflows" / "x.json");
    }
};

// Supplies a main() without a GUI application, so no display is needed. The .moc include after it
// is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestWorkflowLibrary)
#include "test_workflow_library.moc"
