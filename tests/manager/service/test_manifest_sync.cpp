// The start-up merge of the workflows manifest into the state's workflow list.
#include "manager/service/figma_payloads.h"
#include "manager/service/manifest_sync.h"
#include "manager/service/state.h"
#include "manager/workflows/workflow_cache.h"
#include "support/json_io.h"
#include "testkit/temp_home.h"

#include <QtTest>

using namespace orvenmark;
using service::ServiceState;
using service::sync_state_workflows_from_manifest;
using support::Json;
using testkit::TempHome;

// Writes manifests into a temporary home, runs the merge on a ServiceState built in memory, and
// compares both the resulting list and the returned bool, which tells whether the list changed.
// Each test creates its Home before the merge, because Home also points the lookup of shipped
// workflows into that temporary directory. Small builders make the manifest entries, and ids_of()
// reduces a merged list to short texts that show order and source at once. std::string is declared
// a metatype so that the data tables can carry it.
Q_DECLARE_METATYPE(std::string)

namespace {

// Paths relative to the temporary home, in the order in which the merge tries them: nested, flat,
// then shipped.
const char* kNested = ".orvenmark/workflows/workflows/manifest.json";
const char* kFlat = ".orvenmark/workflows/manifest.json";
const char* kShipped = "bridge/workflows/manifest.json";

// A home whose shipped workflows live in <home>/bridge.
struct Home {
    TempHome home;
    Home() {
        // Without this override the last fallback would not be the manifest that the test writes
        // under kShipped.
        workflow_cache::detail::set_shipped_workflows_dir_for_tests(home.home() / "bridge" / "workflows");
    }
    // The override is not tied to this object, so it is cleared here; otherwise later code would
    // look in a directory that is gone. The body runs before the home member is destroyed.
    ~Home() { workflow_cache::detail::set_shipped_workflows_dir_for_tests(std::nullopt); }
    void manifest(const char* where, const Json& document) const { home.write(where, document.dump(2)); }
};

// Makes an entry that the merge accepts from the "workflows" group. Keys in extra are added, or
// replace the default of the same name.
Json hosted(const std::string& id, Json extra = Json::object()) {
    Json entry = {{"id", id}, {"name", "Hosted " + id}, {"runtime", {{"kind", "hosted_api"}}}};
    entry.update(extra);
    return entry;
}

// Has no runtime, which the "local_workflows" group does not ask for.
Json local(const std::string& id, Json extra = Json::object()) {
    Json entry = {{"id", id}, {"name", "Local " + id}};
    entry.update(extra);
    return entry;
}

Json manifest_of(Json workflows, Json local_workflows) {
    return {{"version", "1.4.5"},
            {"workflows", std::move(workflows)},
            {"local_workflows", std::move(local_workflows)}};
}

std::vector<std::string> ids_of(const Json& list) {
    std::vector<std::string> ids;
    for (const Json& entry : list)
        ids.push_back(entry.value("id", std::string("<none>")) + "/" + entry.value("source", ""));
    return ids;
}

}  // namespace

class TestManifestSync : public QObject {
    Q_OBJECT
private slots:
    void the_first_readable_manifest_is_used_data() {
        QTest::addColumn<std::string>("nested");  // file texts; empty: no file
        QTest::addColumn<std::string>("flat");
        QTest::addColumn<std::string>("expected_id");
        // Each manifest holds one entry named after its place, so the id in the result tells which
        // file was read.
        const std::string nested = manifest_of(Json::array(), Json::array({local("nested")})).dump();
        const std::string flat = manifest_of(Json::array(), Json::array({local("flat")})).dump();
        QTest::newRow("nested") << nested << flat << std::string("nested");
        QTest::newRow("nested broken")
            << std::string("{\"local_workflows\": [") << flat << std::string("flat");
        // Valid JSON that is not an object is passed over just like broken JSON.
        QTest::newRow("nested a list") << std::string("[]") << flat << std::string("flat");
        QTest::newRow("nested broken, flat missing")
            << std::string("{") << std::string() << std::string("shipped");
        QTest::newRow("both missing") << std::string() << std::string() << std::string("shipped");
        // The mark in front of the text must not make the file count as unreadable, or the result
        // would be "shipped".
        QTest::newRow("flat with a byte-order mark")
            << std::string() << "\xef\xbb\xbf" + flat << std::string("flat");
    }
    void the_first_readable_manifest_is_used() {
        QFETCH(std::string, nested);
        QFETCH(std::string, flat);
        QFETCH(std::string, expected_id);
        Home h;
        if (!nested.empty()) h.home.write(kNested, nested);
        if (!flat.empty()) h.home.write(kFlat, flat);
        // The shipped manifest is there in every row, so a result other than "shipped" means that
        // an earlier file was preferred to it.
        h.manifest(kShipped, manifest_of(Json::array(), Json::array({local("shipped")})));
        ServiceState state;
        QVERIFY(sync_state_workflows_from_manifest(state));
        QCOMPARE(ids_of(state.workflows), (std::vector<std::string>{expected_id + "/OrvenmarkLocal"}));
    }

    void entries_taken_from_the_manifest() {
        Home h;
        // From "workflows" only h1 and case are taken: the kind is compared without regard to case
        // or outer blanks, and a blank id or a non-object is skipped. From "local_workflows" the
        // entry without an id and the number are skipped, while " l1 " keeps its blanks.
        h.manifest(
            kFlat,
            manifest_of(
                Json::array({hosted("h1"),
                             {{"id", "no-runtime"}},
                             {{"id", "other-kind"}, {"runtime", {{"kind", "local"}}}},
                             {{"id", "runtime-text"}, {"runtime", "hosted_api"}},
                             {{"id", "case"}, {"runtime", {{"kind", "  Hosted_API "}}}, {"source", "Mine"}},
                             {{"id", "   "}, {"runtime", {{"kind", "hosted_api"}}}},
                             "not an object"}),
                Json::array({local(" l1 ", {{"source", "API"}}), {{"name", "no id"}}, 3, local("l2")})));
        ServiceState state;
        QVERIFY(sync_state_workflows_from_manifest(state));
        // Hosted entries first, then product-local ones, each in manifest order; the group decides the
        // source.
        QCOMPARE(
            ids_of(state.workflows),
            (std::vector<std::string>{"h1/API", "case/API", " l1 /OrvenmarkLocal", "l2/OrvenmarkLocal"}));
        // Comparing the whole entry shows that the source is the only thing added to it.
        QCOMPARE(state.workflows[0], hosted("h1", {{"source", "API"}}));
        // Replacing the source "Mine" by "API" leaves id as the first key.
        QCOMPARE(state.workflows[1].items().begin().key(), std::string("id"));
    }

    void nothing_usable_changes_nothing_data() {
        QTest::addColumn<std::string>("manifest");  // empty: no manifest at all
        QTest::newRow("no manifest") << std::string();
        QTest::newRow("both groups empty") << manifest_of(Json::array(), Json::array()).dump();
        // An object and a text in place of the two lists count as empty groups; they are not an
        // error.
        QTest::newRow("groups of the wrong kind")
            << std::string(R"({"workflows": {"a": 1}, "local_workflows": "x"})");
        QTest::newRow("only hosted entries without a hosted runtime")
            << manifest_of(Json::array({{{"id", "a"}}}), Json::array()).dump();
    }
    void nothing_usable_changes_nothing() {
        QFETCH(std::string, manifest);
        Home h;
        if (!manifest.empty()) h.home.write(kFlat, manifest);
        ServiceState state;
        // With a usable manifest both items would go: one has a manifest source but is not listed,
        // the other is not an object. Here even they must stay.
        state.workflows = Json::array({{{"id", "stale"}, {"source", "API"}}, "junk"});
        const Json before = state.workflows;
        QVERIFY(!sync_state_workflows_from_manifest(state));
        QCOMPARE(state.workflows, before);
    }

    // Tests the rule for one key at a time: a manifest value that is absent, null, blank or empty
    // gives way to the value the state had before, and any other manifest value wins.
    void earlier_values_fill_missing_ones_data() {
        QTest::addColumn<std::string>("key");
        QTest::addColumn<std::string>("manifest_value");  // JSON text; empty: key absent
        QTest::addColumn<std::string>("earlier_value");
        QTest::addColumn<std::string>("expected");  // empty: key absent
        // The arguments after the name are the key, the manifest's value, the earlier value and
        // the expected one, the last three as JSON text.
        const auto row = [](const char* name, const char* key, const char* m, const char* e, const char* x) {
            QTest::newRow(name) << std::string(key) << std::string(m) << std::string(e) << std::string(x);
        };
        row("empty models take the earlier", "models", "[]", R"([{"name": "a.safetensors"}])",
            R"([{"name": "a.safetensors"}])");
        row("models with items win", "models", R"([{"name": "b"}])", R"([{"name": "a"}])",
            R"([{"name": "b"}])");
        row("blank path takes the earlier", "path", R"("  ")", R"("/w/a.json")", R"("/w/a.json")");
        row("absent runtime takes the earlier", "runtime", "", R"({"kind": "local"})",
            R"({"kind": "local"})");
        row("null custom nodes", "custom_nodes", "null", R"(["pack"])", R"(["pack"])");
        row("empty object of required nodes", "required_nodes", "{}", R"({"X": 1})", R"({"X": 1})");
        row("required custom nodes", "required_custom_nodes", "[]", R"(["n"])", R"(["n"])");
        // Zero and false are not taken for empty, so the earlier value does not replace them.
        row("zero is a value", "models", "0", "[1]", "0");
        row("false is a value", "path", "false", R"("/w/a.json")", "false");
        // An empty earlier value is no better than an empty manifest one, so the manifest's own []
        // stays.
        row("both missing", "models", "[]", R"("")", "[]");
        row("an earlier blank is not taken", "path", "", R"("   ")", "");
        // Filling is limited to certain keys; a description missing from the manifest stays
        // missing.
        row("other keys are never taken", "description", "", R"("old text")", "");
    }
    void earlier_values_fill_missing_ones() {
        QFETCH(std::string, key);
        QFETCH(std::string, manifest_value);
        QFETCH(std::string, earlier_value);
        QFETCH(std::string, expected);
        Home h;
        Json entry = local("wf");
        // An empty text leaves the key out, whereas the text "null" stores the key with a null
        // value; the table tests both.
        if (!manifest_value.empty()) entry[key] = Json::parse(manifest_value);
        h.manifest(kFlat, manifest_of(Json::array(), Json::array({entry})));
        ServiceState state;
        // The earlier entry has the manifest's id, so it only supplies values and must not survive
        // as a second entry.
        state.workflows =
            Json::array({{{"id", "wf"}, {"source", "OrvenmarkLocal"}, {key, Json::parse(earlier_value)}}});
        QVERIFY(sync_state_workflows_from_manifest(state));
        QCOMPARE(state.workflows.size(), std::size_t(1));
        const Json& merged = state.workflows[0];
        if (expected.empty())
            QVERIFY(!merged.contains(key));
        else
            QCOMPARE(merged[key], Json::parse(expected));
        QCOMPARE(merged["name"], Json("Local wf"));
    }

    void the_earlier_entry_of_a_repeated_id_is_the_last() {
        Home h;
        h.manifest(kFlat, manifest_of(Json::array(), Json::array({local("wf")})));
        ServiceState state;
        // Ids are matched without their outer blanks, so " wf " is the same workflow as "wf" and
        // its path, coming later, is the one used.
        state.workflows = Json::array(
            {{{"id", "wf"}, {"path", "/first.json"}}, {{"id", " wf "}, {"path", "/second.json"}}});
        QVERIFY(sync_state_workflows_from_manifest(state));
        // Both earlier entries are gone although neither had a source, because the manifest now
        // holds their id.
        QCOMPARE(state.workflows,
                 Json::array({local("wf", {{"source", "OrvenmarkLocal"}, {"path", "/second.json"}})}));
    }

    void user_entries_stay_behind_the_manifest_ones() {
        Home h;
        h.manifest(kFlat, manifest_of(Json::array({hosted("h1")}), Json::array({local("l1")})));
        ServiceState state;
        // Of these eight items four remain: mine, the one without an id, auto and untagged. An
        // entry is dropped when its source is one the manifest groups use, compared without case
        // or outer blanks, when its id is in the manifest, or when it is not an object.
        state.workflows = Json::array({
            {{"id", "mine"}, {"source", "Local"}, {"path", "/u/mine.json"}},
            {{"id", "stale"}, {"source", " api "}},  // the manifest no longer lists it
            {{"id", "gone"}, {"source", "OrvenmarkLocal"}},
            {{"id", " l1 "}, {"source", "Local"}},  // the manifest now uses its id
            "not an object",
            {{"name", "no id"}, {"source", "AutoLocal"}},
            {{"id", "auto"}, {"source", "AutoLocal"}},
            {{"id", "untagged"}},
        });
        QVERIFY(sync_state_workflows_from_manifest(state));
        // The manifest's entries lead, and the user's follow in their earlier order.
        QCOMPARE(ids_of(state.workflows),
                 (std::vector<std::string>{"h1/API", "l1/OrvenmarkLocal", "mine/Local", "<none>/AutoLocal",
                                           "auto/AutoLocal", "untagged/"}));

        // The result is stable: a second run finds nothing to change, also with the keys reordered.
        QVERIFY(!sync_state_workflows_from_manifest(state));
        Json reordered = Json::array();
        for (const Json& entry : state.workflows) {
            Json flipped = Json::object();
            // Walks each entry backwards to insert its keys in the opposite order; the values stay
            // the same.
            for (auto it = entry.crbegin(); it != entry.crend(); ++it) flipped[it.key()] = it.value();
            reordered.push_back(flipped);
        }
        state.workflows = reordered;
        QVERIFY(!sync_state_workflows_from_manifest(state));
        // The list also keeps its new key order, since an unchanged result is not written back.
        QCOMPARE(state.workflows, reordered);

        // The order of the list does count: manifest entries move back to the front.
        state.workflows.push_back(state.workflows[0]);
        // h1 now stands last, behind the user's entries. The list holds the same six entries as
        // before, so only their order can make the merge return true.
        state.workflows.erase(0);
        QVERIFY(sync_state_workflows_from_manifest(state));
        QCOMPARE(ids_of(state.workflows).front(), std::string("h1/API"));
    }

    void a_list_that_is_not_a_list_is_replaced() {
        Home h;
        h.manifest(kShipped, manifest_of(Json::array(), Json::array({local("l1")})));
        ServiceState state;
        // An object in place of the list must be dropped whole; its id must not turn up as an
        // entry in the result.
        state.workflows = Json::object({{"id", "x"}});
        QVERIFY(sync_state_workflows_from_manifest(state));
        QCOMPARE(ids_of(state.workflows), (std::vector<std::string>{"l1/OrvenmarkLocal"}));
    }
};

QTEST_GUILESS_MAIN(TestManifestSync)
#include "test_manifest_sync.moc"
