/*
 * Checks how a workflow entry is turned into concrete requirements: models, custom node packs,
 * runtime node types, Hugging Face tokens and settings in the engine's .env file. A test writes
 * manifests or other files into temporary folders through Fixture, builds a card on those folders
 * and compares what the card resolves or finds on disk; a few tests call the free helper functions
 * directly. Slots ending in _data supply the rows for the slot of the same name. Manifests have to
 * be written before a card first resolves its custom nodes, since that list then stays fixed.
 */
#include "manager/workflows/local_workflow_requirements.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <sys/stat.h>

using namespace orvenmark;
using namespace orvenmark::local_workflow_requirements;
using support::Json;
namespace fs = std::filesystem;

namespace {

// A bridge folder whose manifest holds the given local workflows, and an engine folder.
struct Fixture {
    // Must stay the first member: bridge and comfy are initialised from it, and members are
    // initialised in declaration order.
    testkit::TempHome home;
    fs::path bridge = home.home() / "bridge";
    fs::path comfy = home.home() / "comfy";

    // Calling this again replaces the earlier manifest, which custom_nodes_resolve_once uses to
    // change the disk under a living card.
    void bridge_manifest(const Json& local) const {
        testkit::write_file(bridge / "workflows" / "manifest.json", Json{{"local_workflows", local}}.dump());
    }
    // Writes to the data folder instead of the bridge folder. When both manifests describe the
    // same id, this one supplies a field first and the bridge one fills what is empty here.
    void pack_manifest(const Json& local) const {
        testkit::write_file(home.data_dir() / "workflows" / "manifest.json",
                            Json{{"local_workflows", local}}.dump());
    }
    // The entry is passed as given, so a test decides whether it carries the "source" tag that
    // makes the manifests replace its own lists.
    LocalWorkflowRequirements card(const Json& entry, const std::string& platform = "nvidia") const {
        return LocalWorkflowRequirements(entry, bridge, comfy, platform);
    }
};

// The address only has to be present, as these tests resolve entries without downloading. The
// fixed "checkpoints" folder gives model("a.bin") the key "checkpoints/a.bin" in the shared models
// index.
Json model(const std::string& file) {
    return Json{{"dest", "checkpoints"}, {"filename", file}, {"url", "https://x/" + file}};
}

// An entry without a filename becomes an empty string instead of throwing, so it shows up in the
// comparison.
std::vector<std::string> filenames(const std::vector<Json>& models) {
    std::vector<std::string> out;
    for (const Json& m : models) out.push_back(m.value("filename", ""));
    return out;
}

// QCOMPARE names the first differing element of two string lists, which makes a failing row
// readable.
QStringList qlist(const std::vector<std::string>& items) {
    QStringList out;
    for (const auto& s : items) out << QString::fromStdString(s);
    return out;
}

}  // namespace

// Each test slot builds its own Fixture or needs none, so the slots do not depend on the order
// they run in.
class TestLocalWorkflowRequirements : public QObject {
    Q_OBJECT

private slots:
    // The two results are also the keys looked up when an entry's models are an object split by
    // platform.
    void gpu_platform() {
        QCOMPARE(detect_gpu_platform(support::Platform::MacOS), std::string("apple"));
        QCOMPARE(detect_gpu_platform(support::Platform::Windows), std::string("nvidia"));
        QCOMPARE(detect_gpu_platform(support::Platform::Linux), std::string("nvidia"));
    }

    void models_for_the_platform_data() {
        QTest::addColumn<QString>("models");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QStringList>("expected");
        // Different file names under the two keys show which list was picked.
        const QString both =
            R"({"nvidia": [{"dest":"a","filename":"n.bin"}], "apple": [{"dest":"a","filename":"m.bin"}]})";
        QTest::newRow("list on apple") << R"([{"dest":"a","filename":"l.bin"}])"
                                       << "apple" << QStringList{"l.bin"};
        QTest::newRow("apple list") << both << "apple" << QStringList{"m.bin"};
        QTest::newRow("nvidia list") << both << "nvidia" << QStringList{"n.bin"};
        // A missing apple key falls back to the nvidia list.
        QTest::newRow("only nvidia, on apple") << R"({"nvidia": [{"dest":"a","filename":"n.bin"}]})"
                                               << "apple" << QStringList{"n.bin"};
        // The fallback depends on the key being absent, not on the list being empty: an empty
        // apple list means no models on that platform.
        QTest::newRow("empty apple list wins")
            << R"({"nvidia": [{"dest":"a","filename":"n.bin"}], "apple": []})"
            << "apple" << QStringList{};
        // A key for some other platform is not used as a substitute, so the result is empty.
        QTest::newRow("neither key") << R"({"amd": [{"dest":"a","filename":"x.bin"}]})"
                                     << "apple" << QStringList{};
        // A value that is neither a list nor an object counts as no models and raises no error.
        QTest::newRow("a text") << R"("nope")"
                                << "nvidia" << QStringList{};
    }
    void models_for_the_platform() {
        QFETCH(QString, models);
        QFETCH(QString, platform);
        QFETCH(QStringList, expected);
        Fixture f;
        // The row text is parsed first so that one column can hold a list, an object or a plain
        // string. The models sit in the manifest alone; the card's entry finds them through the
        // shared id.
        f.bridge_manifest(Json::array({Json{{"id", "wf"}, {"models", Json::parse(models.toStdString())}}}));
        const auto card = f.card(Json{{"id", "wf"}, {"source", "OrvenmarkLocal"}}, platform.toStdString());
        QCOMPARE(qlist(filenames(card.resolve_models())), expected);
    }

    void manifests_fill_what_is_missing() {
        Fixture f;
        // The pack's flat manifest has an empty list, the bridge folder's one the models; the
        // entry's own models do not count for a product-local workflow.
        f.pack_manifest(
            Json::array({Json{{"id", "wf"}, {"models", Json::array()}, {"description", "from pack"}}}));
        // The empty custom_nodes list is a valid value here; the models list is the one the pack
        // manifest leaves open.
        f.bridge_manifest(Json::array({Json{{"id", "wf"},
                                            {"models", Json::array({model("b.bin")})},
                                            {"description", "from bridge"},
                                            {"custom_nodes", Json::array()}}}));
        const Json entry{
            {"id", "wf"}, {"source", "OrvenmarkLocal"}, {"models", Json::array({model("own.bin")})}};
        const auto card = f.card(entry);
        QCOMPARE(qlist(filenames(card.resolve_models())), QStringList{"b.bin"});
        // Both manifests hold a description, and the pack's is kept because it is not empty. The
        // merge therefore works field by field: models come from the bridge and the description
        // from the pack in the same result.
        QCOMPARE(card.workflow_metadata().value("description", ""), std::string("from pack"));
        QVERIFY(card.wf_info().contains("models"));  // the entry itself is never changed
        // Not tagged: its own models stand.
        QCOMPARE(qlist(filenames(f.card(Json{{"id", "wf"},
                                             {"models", Json::array({model("own.bin")})},
                                             {"custom_nodes", Json::array({"https://h/o/r"})},
                                             {"required_custom_nodes", 1},
                                             {"required_nodes", Json::array({"N"})}})
                                     .resolve_models())),
                 QStringList{"own.bin"});
    }

    // Sources are gathered in order from url, fallback_urls and fallback_url, then trimmed, with
    // blanks and repeats dropped. Here "a" is taken, " a" repeats it, " b " becomes "b", and the
    // final "b" is a repeat, which leaves a, b. The order matters because downloads try the
    // sources in turn.
    void sources_and_alternates() {
        const Json entry_spec{{"url", "a"},
                              {"fallback_urls", {" a", "", " b ", ""}},
                              {"fallback_url", "b"},
                              {"alternate_filenames", Json::array()},
                              {"aliases", {" x ", "x", "", "y"}}};
        QCOMPARE(qlist(model_urls(entry_spec)), (QStringList{"a", "b"}));
        // The empty alternate_filenames list does not end the search, so aliases is still read: "
        // x " becomes "x", the second "x" and the blank are dropped, and "y" follows.
        QCOMPARE(qlist(model_alternate_filenames(entry_spec)), (QStringList{"x", "y"}));
        // A bare string in place of a list is ignored, not treated as a single name.
        QCOMPARE(qlist(model_alternate_filenames(Json{{"alt_filenames", "x"}})), QStringList{});
    }

    void model_files_stay_in_the_models_folder_data() {
        QTest::addColumn<QString>("entry_spec");
        QTest::addColumn<bool>("accepted");
        // A nested destination is accepted as long as it stays below the models folder.
        QTest::newRow("plain") << R"({"dest":"checkpoints/sub","filename":"m.bin"})" << true;
        QTest::newRow("dest climbs") << R"({"dest":"../../x","filename":"m.bin"})" << false;
        QTest::newRow("file climbs") << R"({"dest":"a","filename":"../m.bin"})" << false;
        // Joining a std::filesystem path with an absolute one discards the left side, so "/etc"
        // would replace the models folder altogether if it were not refused.
        QTest::newRow("absolute") << R"({"dest":"/etc","filename":"m.bin"})" << false;
        // Without a destination there is no folder to place the file in, so the entry is refused
        // instead of landing in the models root.
        QTest::newRow("no dest") << R"({"filename":"m.bin"})" << false;
    }
    void model_files_stay_in_the_models_folder() {
        QFETCH(QString, entry_spec);
        QFETCH(bool, accepted);
        Fixture f;
        f.bridge_manifest(Json::array(
            {Json{{"id", "wf"}, {"models", Json::array({Json::parse(entry_spec.toStdString())})}}}));
        const auto card = f.card(Json{{"id", "wf"}, {"source", "OrvenmarkLocal"}});
        // resolve_models keeps a bad entry in its list, otherwise at(0) would throw. The refusal
        // comes from model_file, which returns no path.
        QCOMPARE(card.model_file(card.resolve_models().at(0)).has_value(), accepted);
        // A entry_spec that names no file inside the folder never reads as installed.
        if (!accepted) QVERIFY(!card.all_models_installed());
    }

    void custom_node_names_data() {
        QTest::addColumn<QString>("entry_spec");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("display");
        // With nothing but a URL, both names are its last segment without the .git ending.
        QTest::newRow("url only") << R"({"url":"https://h/o/Repo.git"})"
                                  << "Repo"
                                  << "Repo";
        // The folder is cut down to its last component, so "../pack" cannot leave custom_nodes.
        // The display name is trimmed and chosen separately from the folder.
        QTest::newRow("folder climbs") << R"({"url":"https://h/o/r","folder":"../pack","name":" N "})"
                                       << "pack"
                                       << "N";
        // ".." leaves no usable name and there is no URL to fall back on, so a fixed default is
        // used.
        QTest::newRow("dotdot, no url") << R"({"folder":".."})"
                                        << "custom-node"
                                        << "custom-node";
        // A blank dir is skipped, and repo_name is preferred to "r", the last segment of the
        // address.
        QTest::newRow("repo key, dir") << R"({"repo":"https://h/o/r/","dir":"  ","repo_name":"named"})"
                                       << "named"
                                       << "named";
        // An entry may be a bare string, which is then read as the repository URL.
        QTest::newRow("text") << R"("https://h/o/Text.git")"
                              << "Text"
                              << "Text";
    }
    void custom_node_names() {
        QFETCH(QString, entry_spec);
        QFETCH(QString, folder);
        QFETCH(QString, display);
        const Json value = Json::parse(entry_spec.toStdString());
        QCOMPARE(QString::fromStdString(custom_node_folder_name(value)), folder);
        QCOMPARE(QString::fromStdString(custom_node_display_name(value)), display);
    }

    // Five items become two: the first two URLs differ only in letter case and count as one, the
    // entry without a URL and the number are dropped, and the "git" key is accepted as a URL.
    void custom_nodes_resolve_once() {
        Fixture f;
        f.bridge_manifest(Json::array(
            {Json{{"id", "wf"},
                  {"custom_nodes",
                   {"HTTPS://H/O/PACK", Json{{"url", "https://h/o/pack"}},
                    Json{{"git", "https://h/o/other"}, {"folder", "oth"}}, Json{{"name", "no url"}}, 7}}}}));
        const auto card = f.card(Json{{"id", "wf"}, {"source", "OrvenmarkLocal"}});
        const auto nodes = card.resolve_custom_nodes();
        QCOMPARE(nodes.size(), size_t(2));
        // The address given under "git" is returned under "url", so callers need to read one key.
        QCOMPARE(nodes[1].value("url", ""), std::string("https://h/o/other"));
        QVERIFY(!card.all_custom_nodes_installed());
        // Cloned under the repository's name while the entry_spec names another folder: present.
        fs::create_directories(f.comfy / "custom_nodes" / "PACK");
        fs::create_directories(f.comfy / "custom_nodes" / "other");
        QVERIFY(card.all_custom_nodes_installed());
        // Fixed for the object's life.
        f.bridge_manifest(Json::array({Json{{"id", "wf"}, {"custom_nodes", Json::array()}}}));
        // The manifest on disk now lists no nodes, yet the same card still answers with its two.
        QCOMPARE(card.resolve_custom_nodes().size(), size_t(2));

        // An object in place of the list yields no nodes. A new card is needed to see this
        // manifest.
        f.bridge_manifest(Json::array({Json{{"id", "wf"}, {"custom_nodes", {{"a", "https://h/o/p"}}}}}));
        QVERIFY(f.card(Json{{"id", "wf"}, {"source", "OrvenmarkLocal"}}).resolve_custom_nodes().empty());
    }

    void pack_ids_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("url");
        // The short owner/name form is expanded with the host passed in and a .git ending.
        QTest::newRow("owner/name") << "comfy-org/Node_Pack.v2"
                                    << "https://git.example/comfy-org/Node_Pack.v2.git";
        QTest::newRow("https") << "https://h/o/p"
                               << "https://h/o/p.git";
        // The ending is added only when it is absent, so it is not doubled.
        QTest::newRow("https .git") << "https://h/o/p.git"
                                    << "https://h/o/p.git";
        // An empty result means the id gives no clone address: plain http, an id without a slash,
        // a path of three parts and characters such as ";" all end that way.
        QTest::newRow("http refused") << "http://h/o/p"
                                      << "";
        QTest::newRow("registry id") << "comfyui-kjnodes"
                                     << "";
        QTest::newRow("three parts") << "a/b/c"
                                     << "";
        QTest::newRow("odd characters") << "a/b;rm"
                                        << "";
    }
    void pack_ids() {
        QFETCH(QString, id);
        QFETCH(QString, url);
        QCOMPARE(QString::fromStdString(pack_id_to_git_url(id.toStdString(), "git.example")), url);
    }

    void inferred_nodes_and_runtime_types() {
        Fixture f;
        // The host for expanded pack ids is read from the environment; fixing it here makes the
        // expected URL independent of the machine.
        testkit::ScopedEnv host(CUSTOM_NODE_GIT_HOST_ENV, std::string("git.example"));
        const Json workflow{{"nodes",
                             {Json{{"type", "KSampler"}, {"properties", {{"cnr_id", "comfy-core"}}}},
                              Json{{"type", "Fancy"}, {"properties", {{"aux_id", "o/FancyPack"}}}},
                              Json{{"type", "Plain"}}}}};
        testkit::write_file(f.bridge / "workflows" / "wf.json", workflow.dump());
        // The manifest entry has no custom_nodes, so the packs are inferred from the workflow file
        // beside it. The required types combine the declared names with those found in the
        // workflow.
        f.bridge_manifest(Json::array({Json{{"id", "wf"}, {"required_nodes", {" Declared ", ""}}}}));
        const auto card = f.card(Json{{"id", "wf"}, {"source", "OrvenmarkLocal"}});
        const auto nodes = card.resolve_custom_nodes();
        // Fancy's aux_id gives the one pack. The comfy-core node needs no clone, and Plain carries
        // no pack id at all.
        QCOMPARE(nodes.size(), size_t(1));
        QCOMPARE(nodes[0].value("url", ""), std::string("https://git.example/o/FancyPack.git"));
        QCOMPARE(nodes[0].value("folder", ""), std::string("FancyPack"));
        // " Declared " is trimmed and the blank dropped. Plain is left out because nothing ties it
        // to a pack, while KSampler stays although it needs no clone. The comparison also fixes
        // the order.
        const auto types = card.required_runtime_nodes();
        QCOMPARE(std::vector<std::string>(types.begin(), types.end()),
                 (std::vector<std::string>{"Declared", "Fancy", "KSampler"}));
    }

    // The index maps "dest/filename" to the other workflows that list the file. b.bin belongs to
    // wf alone and gets no entry; "two" is found through its nvidia list and shown by its name,
    // while "three" has no name and is shown by its id.
    void shared_models_index() {
        Fixture f;
        f.bridge_manifest(
            Json::array({Json{{"id", "wf"}, {"models", Json::array({model("a.bin"), model("b.bin")})}},
                         Json{{"id", "two"}, {"name", "Two"}, {"models", {{"nvidia", {model("a.bin")}}}}},
                         Json{{"id", "three"}, {"models", Json::array({model("a.bin")})}}}));
        const auto index =
            f.card(Json{{"id", "wf"}, {"source", "OrvenmarkLocal"}}).models_used_by_other_workflows();
        QCOMPARE(index.size(), size_t(1));
        QCOMPARE(qlist(index.at("checkpoints/a.bin")), (QStringList{"Two", "three"}));
    }

    void env_file_upsert() {
        Fixture f;
        const fs::path env = f.comfy / ".env";
        // Holds a comment, an unrelated key, a repeated key and trailing blank lines, so that the
        // rewrite can be checked for keeping what it was not asked to change. On reading, the last
        // HF_TOKEN wins.
        testkit::write_file(env, "# comment\nOTHER=1\nHF_TOKEN=\"old\"\nHF_TOKEN=second\n\n\n");
        const auto card = f.card(Json{{"id", "wf"}});
        QCOMPARE(card.read_comfy_env().at("HF_TOKEN"), std::string("second"));
        QVERIFY(card.upsert_comfy_env({{"HF_TOKEN", "tok"}, {"HUGGINGFACE_HUB_TOKEN", "tok"}}));
        // Both lines of the repeated key change: the last one is the one in force.
        QCOMPARE(
            testkit::read_file(env),
            std::string("# comment\nOTHER=1\nHF_TOKEN=tok\nHF_TOKEN=tok\n\n\nHUGGINGFACE_HUB_TOKEN=tok\n"));
        QCOMPARE(card.read_comfy_env().at("HF_TOKEN"), std::string("tok"));
        struct stat st {};
        QCOMPARE(::stat(env.c_str(), &st), 0);
        // The mask drops the file type bits; the rest must be read and write for the owner alone,
        // since the file holds tokens.
        QCOMPARE(st.st_mode & 0777, 0600u);
        // A line break in a value would add a setting of its own: refused, file unchanged.
        QVERIFY(!card.upsert_comfy_env({{"HF_TOKEN", "a\nEVIL=1"}}));
        // An update without any values also reports false.
        QVERIFY(!card.upsert_comfy_env({}));
        QCOMPARE(card.read_comfy_env().count("EVIL"), size_t(0));
    }

    void env_file_reading_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("value");
        // A matching pair of quotes is removed and the space inside is kept.
        QTest::newRow("double quotes") << "K=\"v w\""
                                       << "v w";
        // Spaces around the key, the equals sign and the value do not count.
        QTest::newRow("single quotes") << "K = 'v' "
                                       << "v";
        // A lone opening quote is part of the value, as there is no pair to strip.
        QTest::newRow("opening quote only") << "K=\"v"
                                            << "\"v";
        // The line is split at the first equals sign, so later ones stay in the value.
        QTest::newRow("equals in value") << "K=a=b"
                                         << "a=b";
    }
    void env_file_reading() {
        QFETCH(QString, line);
        QFETCH(QString, value);
        Fixture f;
        testkit::write_file(f.comfy / ".env", line.toStdString() + "\n");
        QCOMPARE(QString::fromStdString(f.card(Json::object()).read_comfy_env().at("K")), value);
    }

    void token_sources() {
        Fixture f;
        // HF_TOKEN is unset so that a token from the machine running the test cannot get in. The
        // other variable is blank, which counts as no token and lets the lookup go on to the .env
        // file.
        testkit::ScopedEnv a("HF_TOKEN", std::nullopt), b("HUGGINGFACE_HUB_TOKEN", std::string("  "));
        const auto card = f.card(Json::object());
        QCOMPARE(card.huggingface_token(), std::string());
        testkit::write_file(f.comfy / ".env", "HUGGINGFACE_HUB_TOKEN=fromfile\n");
        // The same card sees a file written after its first lookup, so the token is read afresh.
        QCOMPARE(card.huggingface_token(), std::string("fromfile"));
        // An environment value beats the file and is trimmed. This object is destroyed before the
        // earlier one for the same variable, so the two unwind in order.
        testkit::ScopedEnv c("HF_TOKEN", std::string(" env "));
        QCOMPARE(card.huggingface_token(), std::string("env"));
    }

    void token_hosts_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("hub") << "https://huggingface.co/a/b" << true;
        QTest::newRow("subdomain") << "https://cdn-lfs.huggingface.co/x" << true;
        // The name ends in the right letters but has no dot before them; a plain suffix comparison
        // would let the token go there.
        QTest::newRow("look-alike") << "https://evilhuggingface.co/x" << false;
        QTest::newRow("suffix trick") << "https://huggingface.co.evil.example/x" << false;
        QTest::newRow("plain http") << "http://huggingface.co/x" << false;
        QTest::newRow("other host") << "https://example.com/x" << false;
    }
    void token_hosts() {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        QCOMPARE(token_allowed_for(url.toStdString(), "huggingface.co"), allowed);
        // Plain http is accepted for localhost, which lets the setup tests use a local server as
        // the hub.
        QVERIFY(token_allowed_for("http://localhost:9/x", "localhost"));
    }

    // The new name must give the old file's bytes. When the old file is missing the call fails and
    // leaves nothing under the new name, which could otherwise pass for an installed model.
    void alias_materialises() {
        Fixture f;
        const fs::path dir = f.comfy / "models" / "a";
        testkit::write_file(dir / "old.bin", "bytes");
        QVERIFY(materialize_model_alias(dir / "old.bin", dir / "new.bin"));
        QCOMPARE(testkit::read_file(dir / "new.bin"), std::string("bytes"));
        QVERIFY(!materialize_model_alias(dir / "missing.bin", dir / "x.bin"));
        QVERIFY(!fs::exists(dir / "x.bin"));
    }
};

// Supplies a main without a GUI, so no display is needed. The .moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestLocalWorkflowRequirements)
#include "test_local_workflow_requirements.moc"
