/*
 * Checks the mapping sidecars that sit beside workflow files, together with the hashes, versions
 * and manifest entries that belong to a workflow. Saving ties these together: it normalises the
 * version, completes the identity with the graph hash and fingerprint, and writes JSON whose exact
 * bytes matter, so saved files are compared with fixtures. Reading is mostly tolerant, with empty
 * results for unusable input, while saving and the plain JSON reader throw. The manifest cases
 * cover the search order and keep names from manifests inside their folders. The bridge folder is
 * state shared between cases and is reset after each one.
 */
#include "manager/workflows/workflow_mapping.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <filesystem>

using namespace orvenmark;
using namespace orvenmark::workflow_mapping;
namespace fs = std::filesystem;

namespace {

// Returns the whole file as bytes, since fixtures serve both as input and as exact expected
// output. OM_TEST_FIXTURES has to be defined by the build.
std::string fixture_text(const std::string& relative) {
    return testkit::read_file(fs::path(OM_TEST_FIXTURES) / relative);
}

// Prints a version for comparison: "-" for none.
QString shown(const std::optional<std::uint64_t>& v) {
    return v ? QString::number(*v) : QString("-");
}

// Both arguments are pasted in unescaped: group is the key, and entries is JSON text of one or
// more objects separated by commas.
std::string manifest_with(const std::string& group, const std::string& entries) {
    return "{\"" + group + "\": [" + entries + "]}";
}

}  // namespace

// Slots ending in _data feed rows to the slot of the same name; Qt Test calls cleanup after each
// test function and data row, even when it failed.
class WorkflowMappingTest : public QObject {
    Q_OBJECT

private slots:
    // Clears the bridge folder that manifest_lookup_order sets. If it stayed, later manifest
    // searches would include a candidate from that case's temporary home.
    void cleanup() { set_bridge_dir({}); }

    // Only the final .json is replaced, so other dots in the name survive: my.flow.json gives
    // my.flow.orvenmark.houdini.json. The reverse test looks at the end of the name, which is why
    // a .bak copy does not count.
    void sidecar_names() {
        QCOMPARE(workflow_mapping_sidecar_path("/w/portrait.json"),
                 fs::path("/w/portrait.orvenmark.houdini.json"));
        QCOMPARE(workflow_mapping_sidecar_path("/w/my.flow.json"),
                 fs::path("/w/my.flow.orvenmark.houdini.json"));
        QVERIFY(is_workflow_mapping_sidecar_file("/w/portrait.orvenmark.houdini.json"));
        QVERIFY(!is_workflow_mapping_sidecar_file("/w/portrait.json"));
        QVERIFY(!is_workflow_mapping_sidecar_file("/w/portrait.orvenmark.houdini.json.bak"));
    }

    // The content column is QByteArray because one row is invalid UTF-8, which a QString could not
    // carry unchanged.
    void sidecar_loads_only_objects_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected");
        QTest::newRow("object") << QByteArray(R"({"prompt": null})") << R"({"prompt":null})";
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"a\": 1}") << R"({"a":1})";
        QTest::newRow("list") << QByteArray("[1, 2]") << "{}";
        QTest::newRow("broken") << QByteArray("{\"a\": ") << "{}";
        QTest::newRow("not UTF-8") << QByteArray("{\"a\": \"\xe9\"}") << "{}";
    }
    // Anything unusable comes back as an empty object, never null or an exception, so callers can
    // look up keys straight away. The last check shows the same for a sidecar that does not exist.
    void sidecar_loads_only_objects() {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        testkit::TempHome home;
        fs::path workflow = home.write("wf/portrait.json", "{}");
        home.write("wf/portrait.orvenmark.houdini.json", content.toStdString());
        QCOMPARE(QString::fromStdString(load_workflow_mapping_sidecar(workflow).dump()), expected);
        QCOMPARE(QString::fromStdString(load_workflow_mapping_sidecar(home.home() / "wf/none.json").dump()),
                 QString("{}"));
    }

    // Values are JSON text, so the rows can tell 3 from "3". Accepted are positive integers, and
    // text holding one after optional blanks and at most one leading v in either case. Everything
    // else means no version.
    void version_coercion_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("version");
        QTest::newRow("integer") << "3"
                                 << "3";
        // 18446744073709551615 is 2^64 - 1, the largest value the unsigned 64-bit result can hold.
        QTest::newRow("largest integer") << "18446744073709551615"
                                         << "18446744073709551615";
        QTest::newRow("zero") << "0"
                              << "-";
        QTest::newRow("negative") << "-2"
                                  << "-";
        QTest::newRow("fraction") << "2.5"
                                  << "-";
        // Floats are refused by type, not by value: 7.0 gives no version although it is a whole
        // number.
        QTest::newRow("whole float") << "7.0"
                                     << "-";
        QTest::newRow("true") << "true"
                              << "-";
        QTest::newRow("null") << "null"
                              << "-";
        QTest::newRow("text V3") << R"("V3")"
                                 << "3";
        QTest::newRow("text v and blank") << R"("v 7")"
                                          << "7";
        QTest::newRow("padded text") << R"("  12 ")"
                                     << "12";
        QTest::newRow("leading zeros") << R"("007")"
                                       << "7";
        QTest::newRow("text zero") << R"("0")"
                                   << "-";
        QTest::newRow("text negative") << R"("-2")"
                                       << "-";
        QTest::newRow("text fraction") << R"("2.5")"
                                       << "-";
        QTest::newRow("only v") << R"("v")"
                                << "-";
        QTest::newRow("two v") << R"("vv2")"
                               << "-";
        // Text beyond 64 bits gives no version instead of wrapping round to some other number.
        QTest::newRow("too large text") << R"("99999999999999999999999")"
                                        << "-";
        QTest::newRow("list") << "[1]"
                              << "-";
    }
    void version_coercion() {
        QFETCH(QString, value);
        QFETCH(QString, version);
        QCOMPARE(shown(coerce_workflow_version(Json::parse(value.toStdString()))), version);
    }

    // The order of preference is workflow_identity.version, then workflow_version, then
    // orvenmark_mapping_version. A candidate that gives no usable version is passed over, so
    // identity version 0 beside workflow_version 5 yields 5.
    void sidecar_version_data() {
        QTest::addColumn<QString>("sidecar");
        QTest::addColumn<QString>("version");
        QTest::newRow("format version only") << R"({"orvenmark_mapping_version": 1})"
                                             << "1";
        QTest::newRow("identity before workflow_version")
            << R"({"workflow_identity": {"version": "V3"}, "workflow_version": 5})"
            << "3";
        QTest::newRow("unusable identity falls through")
            << R"({"workflow_identity": {"version": 0}, "workflow_version": 5, "orvenmark_mapping_version": 1})"
            << "5";
        QTest::newRow("identity not an object") << R"({"workflow_identity": "v9", "workflow_version": "4"})"
                                                << "4";
        // Stricter than the other two sources: the text "1" would be accepted as a
        // workflow_version, but the format version must be a number.
        QTest::newRow("text format version") << R"({"orvenmark_mapping_version": "1"})"
                                             << "-";
        QTest::newRow("empty") << "{}"
                               << "-";
    }
    void sidecar_version() {
        QFETCH(QString, sidecar);
        QFETCH(QString, version);
        QCOMPARE(shown(workflow_version_from_sidecar(Json::parse(sidecar.toStdString()))), version);
    }

    // The entry's own version wins if it can be read, so "v2" beats the sidecar's 4, while "?"
    // falls back to 4. With neither an entry version nor a path there is no version. The display
    // name comes back trimmed, or empty if the sidecar has none.
    void display_version_and_name() {
        testkit::TempHome home;
        fs::path workflow = home.write("wf/a.json", "{}");
        home.write("wf/a.orvenmark.houdini.json",
                   R"({"workflow_version": 4, "display_name": "  Night City  "})");
        QCOMPARE(shown(workflow_display_version(Json{{"version", "v2"}}, workflow)), QString("2"));
        QCOMPARE(shown(workflow_display_version(Json{{"version", "?"}}, workflow)), QString("4"));
        QCOMPARE(shown(workflow_display_version(Json::object(), fs::path())), QString("-"));
        QCOMPARE(workflow_display_name_from_sidecar(load_workflow_mapping_sidecar(workflow)),
                 std::string("Night City"));
        QCOMPARE(workflow_display_name_from_sidecar(Json::object()), std::string());
    }

    // Digests made once with Python (json.dumps with sort_keys, compact separators, ensure_ascii
    // off): fingerprints stored by earlier releases must keep matching.
    void fingerprint_matches_stored_values_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("fingerprint");
        // Hashed as {"a":[true,false,null],"b":1}: keys are sorted at this step, whatever order
        // the file has.
        QTest::newRow("keys sorted")
            << R"({"b": 1, "a": [true, false, null]})"
            << "sha256:087e44ed138472a81a4a0f8ae84e8f358d0d957d27f51123952aa88c007b1f9f";
        // The same keys as above with the list reversed. Lists are not sorted, so the digest must
        // differ.
        QTest::newRow("list order counts")
            << R"({"a": [null, false, true], "b": 1})"
            << "sha256:64279d7f5ac4544893cfb46405d1f2412a1155d456c464c22438448fcf56750e";
        // Together with the next row this pins down number types: 7 is hashed as 7 and 7.0 as 7.0,
        // so a reader that merged them would break stored fingerprints.
        QTest::newRow("integer 7")
            << R"({"n": 7})"
            << "sha256:1dd42de9287c1b6a96c617376c0df6b8304485783ed0b4803f1aac0f119471a5";
        QTest::newRow("float 7.0")
            << R"({"n": 7.0})"
            << "sha256:9891feebca454ca24f94493b093fed52eda64c32ee234ba9da4fad778380bf64";
        // Floats must be written as Python writes them: 1e15 becomes 1000000000000000.0, 1e16
        // becomes 1e+16, 2.5e-4 becomes 0.00025, while 1e-05 keeps its exponent and -0.0 its sign.
        QTest::newRow("float forms")
            << R"({"f": [0.75, 1e-05, 1.5e16, 1e16, 1e15, 123456789.125, -0.0, 2.5e-4, 0.0001]})"
            << "sha256:3f85d23f283d61c4e0ab062c9d4d8f0b75f3d55f43ff4cd02e8c6f8a41fd38a2";
        // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992. The other
        // two are the limits of unsigned and signed 64-bit integers, so all three must stay
        // integers.
        QTest::newRow("wide integers")
            << R"({"seed": 18446744073709551615, "neg": -9223372036854775808, "big": 9007199254740993})"
            << "sha256:dd6c687a3fb326accd138a16e36b7c6659e44244e73ec416743f4478a2201ff7";
        // With ensure_ascii off, non-ASCII characters, DEL and the slash are hashed as plain
        // characters. Quotes, backslashes and control characters below U+0020 stay escaped, with
        // short forms such as \t where JSON has them.
        QTest::newRow("escapes and non-ASCII")
            << "{\"t\": \"Caf\\u00e9 \\u2014 \\ud83d\\ude00 tab\\t nl\\n cr\\r bs\\b ff\\f q\\\" bsl\\\\ "
               "nul\\u0000 "
               "us\\u001f del\\u007f sl/\"}"
            << "sha256:7d3e5e831fc87c850205d82f69057348bea330a400130f3ceb572df3ca93c84b";
        // U+E000 sorts before U+1F600 by code point, but after it by UTF-16 units, because the
        // emoji begins with the surrogate D83D. Comparing keys as UTF-16 strings would therefore
        // give another digest.
        QTest::newRow("keys by code point")
            << R"({"\ue000": 1, "\ud83d\ude00": 2, "Z": 3, "a": 4, "\u00e9": 5, "": 6})"
            << "sha256:92873134a144a227d27161386cdd9194d7e998c054b6194e0d42af9ed3bde323";
        QTest::newRow("empty list")
            << "[]"
            << "sha256:4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";
        // 18446744073709551616 is 2^64, one past the unsigned range. The digits must survive
        // parsing, since a double would print as 1.8446744073709552e+19.
        QTest::newRow("integers beyond 64 bits")
            << R"({"b": 18446744073709551616, "a": -123456789012345678901234567890})"
            << "sha256:7b78b5d79acbe9638d90ce0345791230b63f775d2b4845b80c6a508bb897dac2";
        QTest::newRow("big seed workflow")
            << QString::fromStdString(fixture_text("workflows/big_seed_api.json"))
            << "sha256:9efebd0c5d71c8d50f6d4a8887978084bff3e176e2ccf89282dd5d0d4b55301b";
    }
    // The text goes through a file because the fingerprint function takes a path and does its own
    // reading and parsing.
    void fingerprint_matches_stored_values() {
        QFETCH(QString, json);
        QFETCH(QString, fingerprint);
        testkit::TempHome home;
        fs::path file = home.write("wf.json", json.toStdString());
        QCOMPARE(QString::fromStdString(workflow_graph_fingerprint(file)), fingerprint);
    }

    // Files a and b differ only in whitespace and key order, so their hashes differ and their
    // fingerprints agree. File c has 7.0 in place of 7, which counts as different content.
    void hash_follows_bytes_fingerprint_follows_content() {
        testkit::TempHome home;
        fs::path a = home.write("a.json", R"({"1": {"class_type": "X", "inputs": {"v": 7}}})");
        fs::path b = home.write(
            "b.json", "{\n  \"1\": {\n    \"inputs\": {\"v\": 7},\n    \"class_type\": \"X\"\n  }\n}\n");
        fs::path c = home.write("c.json", R"({"1": {"class_type": "X", "inputs": {"v": 7.0}}})");
        fs::path bad = home.write("bad.json", "{\"1\": ");
        QVERIFY(workflow_graph_hash(a) != workflow_graph_hash(b));
        QCOMPARE(workflow_graph_fingerprint(a), workflow_graph_fingerprint(b));
        QVERIFY(workflow_graph_fingerprint(a) != workflow_graph_fingerprint(c));
        // The hash covers raw bytes, so it exists even for JSON that does not parse; the
        // fingerprint needs parsed content and is empty there. A missing file gives an empty hash,
        // not the digest of empty input.
        QCOMPARE(workflow_graph_hash(bad),
                 std::string("sha256:054b91c5245fa693fc2b2c8d496217a5fcfdde3324bc7d6b52270fdac78eef83"));
        QCOMPARE(workflow_graph_fingerprint(bad), std::string());
        QCOMPARE(workflow_graph_hash(home.home() / "missing.json"), std::string());
    }

    // A sidecar written by the Manager matches, byte for byte, what the plugins and earlier
    // releases write for the same mapping.
    void saved_sidecar_is_byte_exact() {
        testkit::TempHome home;
        fs::path workflow = home.write("wf/portrait.json", fixture_text("workflows/big_seed_api.json"));
        Json mapping = Json::parse(R"({"orvenmark_mapping_version": 1,
          "workflow_identity": {"workflow_id": "portrait", "filename": "portrait.json", "version": 1},
          "workflow_version": 1,
          "ownership": {"prompt": "houdini", "seed": "houdini", "resolution": "houdini", "model": "workflow"},
          "prompt": {"node_key": "6", "input_name": "text", "node_title": "Positive", "node_type": "CLIPTextEncode", "value_type": "STRING", "label": "text"},
          "seed": {"node_key": "3", "input_name": "seed", "node_title": "KSampler", "node_type": "KSampler", "value_type": "INT", "label": "seed"},
          "model": null,
          "resolution": {"mode": "patch_node_inputs", "targets": [{"node_key": "5", "input_name": "width"}, {"node_key": "5", "input_name": "height"}]},
          "image_inputs": {"primary": null, "reference": [], "style": null, "alpha": null, "depth": null, "normal": null, "background": null, "objects": null},
          "video_inputs": [],
          "outputs": [{"node_key": "10", "enabled": true, "node_title": "Save Image", "node_type": "SaveImage", "role": "primary"}],
          "exposed_params": [{"node_key": "3", "input_name": "cfg", "label": "cfg", "node_title": "KSampler", "node_type": "KSampler", "value_type": "FLOAT"}],
          "display_name": "  Portr\u00e4t \u2013 Studio \ud83c\udf9e  "})");
        fs::path sidecar = save_workflow_mapping(workflow, mapping);
        QCOMPARE(sidecar, home.home() / "wf/portrait.orvenmark.houdini.json");
        QCOMPARE(testkit::read_file(sidecar), fixture_text("sidecars/portrait_saved.json"));
        // Keeps only the group bits: a mode of 0600 leaves nothing, while 0640 would leave 0040
        // and fail.
        QCOMPARE(fs::status(sidecar).permissions() & fs::perms::group_all, fs::perms::none);

        // Updates the sidecar just written, so this step depends on the save above. The whole file
        // is compared again to show that the rest of the mapping is unchanged.
        QVERIFY(write_workflow_version(workflow, Json("v3")));
        QCOMPARE(testkit::read_file(sidecar), fixture_text("sidecars/portrait_version_3.json"));
        // Reading and writing back changes nothing.
        std::string text = fixture_text("sidecars/portrait_version_3.json");
        QCOMPARE(encode_sidecar(load_workflow_mapping_sidecar(workflow)), text);
    }

    // Pins the sidecar layout: two-space indent, [] and {} on one line when empty, 1.0 keeping its
    // fraction, a two-digit exponent in 1e-07, non-ASCII text unescaped. Keys stay in file order,
    // with "big" after "d", so sorting them on output would fail here.
    void values_survive_a_round_trip() {
        const std::string text =
            "{\n  \"a\": 1.0,\n  \"b\": [],\n  \"c\": {},\n  \"d\": [\n    1,\n    [\n      2,\n      {}\n   "
            " ],\n"
            "    {\n      \"e\": null\n    }\n  ],\n  \"big\": 18446744073709551615,\n  \"t\": \"tab\\t "
            "\xc3\xa9 "
            "\xf0\x9f\x98\x80\",\n  \"f\": 1e-07\n}";
        QCOMPARE(encode_sidecar(Json::parse(text)), text);
    }

    void saving_completes_the_identity() {
        testkit::TempHome home;
        fs::path workflow = home.write("wf/night_city.json", R"({"1": {"class_type": "X", "inputs": {}}})");
        // Needs normalising twice: the version text "v4" must be saved as the number 4, and a
        // display name of blanks must be removed rather than stored.
        fs::path sidecar = save_workflow_mapping(
            workflow, Json{{"prompt", nullptr}, {"workflow_version", "v4"}, {"display_name", "   "}});
        Json saved = Json::parse(testkit::read_file(sidecar));
        QVERIFY(!saved.contains("display_name"));
        QCOMPARE(saved["workflow_version"], Json(4));
        const Json& identity = saved["workflow_identity"];
        // Collected in stored order, because the order of the identity keys is part of the file's
        // bytes, not just which keys are there.
        std::vector<std::string> keys;
        for (auto it = identity.begin(); it != identity.end(); ++it) keys.push_back(it.key());
        QCOMPARE(keys, (std::vector<std::string>{"workflow_id", "filename", "version", "graph_hash",
                                                 "graph_fingerprint"}));
        QCOMPARE(identity["workflow_id"], Json("night_city"));
        QCOMPARE(identity["filename"], Json("night_city.json"));
        QCOMPARE(identity["version"], Json(4));
        QCOMPARE(identity["graph_hash"].get<std::string>(), workflow_graph_hash(workflow));
        QCOMPARE(identity["graph_fingerprint"].get<std::string>(), workflow_graph_fingerprint(workflow));
        // Keys added by the save come after the mapping's own.
        QCOMPARE(saved.begin().key(), std::string("prompt"));

        // Saves over the sidecar that already holds version 4 and still gets 1: the save starts
        // from the mapping it is given and does not merge what was on disk.
        Json defaults = Json::parse(testkit::read_file(save_workflow_mapping(workflow, Json::object())));
        QCOMPARE(defaults["workflow_identity"]["version"], Json(1));
        QCOMPARE(defaults["workflow_version"], Json(1));
    }

    // The parent folders are not created on demand, and the failure reaches the caller as an
    // exception instead of an unnoticed lost save.
    void save_reports_write_errors() {
        testkit::TempHome home;
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 save_workflow_mapping(home.home() / "missing/dir/a.json", Json::object()));
    }

    // Walks through the refusals first: no sidecar (and none gets created), an empty one, and a
    // version that cannot be read. Only a sidecar with content and a usable version is changed.
    void version_write_needs_a_sidecar_and_a_version() {
        testkit::TempHome home;
        fs::path workflow = home.write("wf/a.json", "{}");
        QVERIFY(!write_workflow_version(workflow, Json(2)));  // no sidecar
        QVERIFY(!fs::exists(workflow_mapping_sidecar_path(workflow)));
        home.write("wf/a.orvenmark.houdini.json", "{}");
        QVERIFY(!write_workflow_version(workflow, Json(2)));  // nothing saved yet
        // The identity here is text, not an object. The successful write below replaces it with an
        // object holding the version, keeps it and prompt in place, and appends workflow_version
        // at the end.
        home.write("wf/a.orvenmark.houdini.json", R"({"workflow_identity": "x", "prompt": null})");
        QVERIFY(!write_workflow_version(workflow, Json("")));  // "v?" chosen
        QVERIFY(write_workflow_version(workflow, Json("7")));
        QCOMPARE(home.read("wf/a.orvenmark.houdini.json"),
                 std::string("{\n  \"workflow_identity\": {\n    \"version\": 7\n  },\n  \"prompt\": null,\n"
                             "  \"workflow_version\": 7\n}"));
    }

    // Gives the same id a different name in each manifest, so the returned name tells which file
    // answered.
    void manifest_lookup_order() {
        testkit::TempHome home;
        fs::path workflow = home.write("user/portrait.json", "{}");
        home.write(".orvenmark/workflows/workflows/manifest.json",
                   manifest_with("local_workflows", R"({"id": "portrait", "name": "nested"})"));
        home.write(".orvenmark/workflows/manifest.json",
                   manifest_with("workflows", R"({"id": "portrait", "name": "flat"})"));
        home.write("bridge/workflows/manifest.json",
                   manifest_with("workflows", R"({"id": "portrait", "name": "bridge"})"));
        // Adds the last of the four candidates. The order is the workflow's own folder, the nested
        // pack, the flat pack, then the bridge folder.
        set_bridge_dir(home.home() / "bridge");
        auto candidates = workflow_manifest_candidates(workflow);
        QCOMPARE(candidates.size(), std::size_t(4));
        QCOMPARE(candidates.front(), home.home() / "user/manifest.json");
        QCOMPARE(candidates.back(), home.home() / "bridge/workflows/manifest.json");

        // The workflow's own folder has no manifest yet, so the search moves on to the nested
        // pack.
        QCOMPARE(workflow_manifest_info(workflow)["name"], Json("nested"));
        // The workflow's own folder comes first; within a manifest `workflows` before `local_workflows`.
        home.write("user/manifest.json", R"({"local_workflows": [{"id": "portrait", "name": "own local"}],
                                             "workflows": ["junk", {"id": " portrait ", "name": "own hosted"}]})");
        // The hosted entry wins although local_workflows is written first in the file. The
        // non-object "junk" is skipped, and the id " portrait " matches after trimming.
        QCOMPARE(workflow_manifest_info(workflow)["name"], Json("own hosted"));
        // An unreadable manifest is passed over here and the next candidate answers. Loading the
        // workflow library behaves differently: there, the first manifest that exists ends the
        // search.
        home.write("user/manifest.json", "not json");
        QCOMPARE(workflow_manifest_info(workflow)["name"], Json("nested"));
        // An id found nowhere and an empty path both give an empty object, so callers need no null
        // check.
        QCOMPARE(workflow_manifest_info(home.home() / "user/other.json"), Json::object());
        QCOMPARE(workflow_manifest_info(fs::path()), Json::object());

        // An entry handed in is the answer, even without setup expectations.
        Json entry = {{"id", "portrait"}, {"name", "given"}};
        QCOMPARE(workflow_manifest_info(workflow, entry), entry);
        QCOMPARE(workflow_setup_expectations(workflow, entry), Json::object());
    }

    // The nearest manifest matches the id but has no resolution, so the search goes on to the flat
    // pack. A resolution in the entry handed in beats both, and with no entry policy and no path
    // the result is an empty object.
    void resolution_policy_search_continues_past_entries_without_one() {
        testkit::TempHome home;
        fs::path workflow = home.write("user/portrait.json", "{}");
        home.write("user/manifest.json", manifest_with("workflows", R"({"id": "portrait"})"));
        home.write(".orvenmark/workflows/manifest.json",
                   manifest_with("local_workflows",
                                 R"({"id": "portrait", "resolution": {"mode": "input_locked"}})"));
        QCOMPARE(workflow_resolution_policy(Json::object(), workflow), Json({{"mode", "input_locked"}}));
        QCOMPARE(workflow_resolution_policy(Json{{"resolution", {{"mode", "video_locked"}}}}, workflow),
                 Json({{"mode", "video_locked"}}));
        QCOMPARE(workflow_resolution_policy(Json::object(), fs::path()), Json::object());
    }

    // Parts that are missing or invalid are left out together with their bullet, and if none
    // remain the text is empty, without even the "Resolution:" prefix. Underscores in the mode
    // become blanks.
    void resolution_policy_text_data() {
        QTest::addColumn<QString>("policy");
        QTest::addColumn<QString>("text");
        QTest::newRow("full")
            << R"({"mode": "input_locked", "owner_default": "workflow", "default_width": 1024, "default_height": 768})"
            << QString::fromUtf8("Resolution: input locked \u2022 owner workflow \u2022 default 1024x768");
        QTest::newRow("camera lock") << R"({"mode": "realtime_locked", "lock_to_camera": true})"
                                     << QString::fromUtf8(
                                            "Resolution: realtime locked \u2022 camera/input locked");
        QTest::newRow("size needs both") << R"({"default_width": 1024})"
                                         << "";
        // Either value alone would spoil the size: 1024.0 is a float, and 0 is not positive.
        QTest::newRow("size must be positive integers") << R"({"default_width": 1024.0, "default_height": 0})"
                                                        << "";
        QTest::newRow("text lock is not true") << R"({"lock_to_camera": "yes"})"
                                               << "";
        QTest::newRow("empty") << "{}"
                               << "";
    }
    void resolution_policy_text() {
        QFETCH(QString, policy);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(workflow_resolution_policy_text(Json::parse(policy.toStdString()))),
                 text);
    }

    // The dest may name nested folders and is trimmed, but must stay below the models folder; the
    // filename must be a single name.
    void manifest_names_stay_in_their_folders_data() {
        QTest::addColumn<QString>("model_entry");
        QTest::addColumn<QString>("relative");  // below models/, or "-" when refused
        QTest::newRow("plain") << R"({"dest": "checkpoints", "filename": "a.safetensors"})"
                               << "checkpoints/a.safetensors";
        QTest::newRow("nested folder") << R"({"dest": " diffusion_models/wan ", "filename": "w.gguf"})"
                                       << "diffusion_models/wan/w.gguf";
        QTest::newRow("dest climbing out") << R"({"dest": "../../.ssh", "filename": "authorized_keys"})"
                                           << "-";
        // Starts inside an ordinary folder, but loras/../../x resolves to ../x, so looking only at
        // the first path component would miss it.
        QTest::newRow("dest climbing out midway") << R"({"dest": "loras/../../x", "filename": "a.bin"})"
                                                  << "-";
        QTest::newRow("absolute dest") << R"({"dest": "/etc", "filename": "passwd"})"
                                       << "-";
        QTest::newRow("file name with a folder") << R"({"dest": "vae", "filename": "../vae.pt"})"
                                                 << "-";
        QTest::newRow("file name dot dot") << R"({"dest": "vae", "filename": ".."})"
                                           << "-";
        QTest::newRow("no dest") << R"({"filename": "a.pt"})"
                                 << "-";
        QTest::newRow("link out") << R"({"dest": "escape", "filename": "a.pt"})"
                                  << "-";
    }
    void manifest_names_stay_in_their_folders() {
        QFETCH(QString, model_entry);
        QFETCH(QString, relative);
        testkit::TempHome home;
        fs::path models = home.home() / "engine/models";
        fs::create_directories(models);
        // Makes models/escape lead to the home folder. The "link out" row has no ".." in its text,
        // so it is refused only if links are resolved before the check.
        fs::create_directory_symlink(home.home(), models / "escape");
        // The target need not exist: the checkpoints folder is never created, yet its row expects
        // a path.
        auto path = model_spec_file(models, Json::parse(model_entry.toStdString()));
        QCOMPARE(
            path ? QString::fromStdString(path->lexically_relative(models).generic_string()) : QString("-"),
            relative);
    }

    // The id is trimmed and gets .json appended, so " portrait " becomes portrait.json. Separators
    // are refused, including the backslash on systems where it is an ordinary character, and so is
    // a missing or empty id.
    void manifest_ids_are_plain_file_names() {
        fs::path dir = "/data/workflows";
        QCOMPARE(manifest_workflow_file(dir, Json{{"id", " portrait "}}),
                 std::optional<fs::path>(dir / "portrait.json"));
        // Passing the id as the message shows which one was accepted when the check fails.
        for (const char* id : {"../state", "a/b", "", "/abs", "a\\b"})
            QVERIFY2(!manifest_workflow_file(dir, Json{{"id", id}}), id);
        QVERIFY(!manifest_workflow_file(dir, Json::object()));
    }

    // Unlike the sidecar loader, this reader accepts any top-level JSON, such as [1], and throws
    // std::runtime_error for broken or missing files instead of returning an empty object. Both
    // skip a byte-order mark.
    void json_reader_errors_are_readable() {
        testkit::TempHome home;
        QCOMPARE(load_json_utf8(home.write("bom.json", "\xEF\xBB\xBF[1]")), Json::array({1}));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, load_json_utf8(home.write("bad.json", "[1,")));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, load_json_utf8(home.home() / "missing.json"));
    }
};

// Defines main(), so this file and the other test file cannot be linked into one executable.
QTEST_GUILESS_MAIN(WorkflowMappingTest)
#include "test_workflow_mapping.moc"
