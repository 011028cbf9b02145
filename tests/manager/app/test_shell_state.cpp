/*
 * Checks the removal of outdated keys from the configuration and the list of set-up paths drawn
 * from it. The key removal is tested first on documents in memory, where it edits its argument and
 * returns whether anything changed, and then through the stored configuration in a temporary home.
 * The path list is built from a document and a separate ComfyUI path, without touching the store.
 */
#include "manager/app/shell_state.h"
#include "testkit/temp_home.h"

#include <QtTest>

using namespace orvenmark;
using support::Json;

class TestShellState : public QObject {
    Q_OBJECT
private slots:
    void legacy_keys_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<QByteArray>("after");
        // The presence of a key counts, not its value: the one holding null is removed too.
        QTest::newRow("both") << QByteArray(R"({"recraft_api_key": "r", "a": 1, "worldlabs_api_key": null})")
                              << true << QByteArray(R"({"a": 1})");
        QTest::newRow("one") << QByteArray(R"({"worldlabs_api_key": "w", "comfyui_api_key": "k"})") << true
                             << QByteArray(R"({"comfyui_api_key": "k"})");
        QTest::newRow("none") << QByteArray(R"({"comfyui_api_key": "k"})") << false
                              << QByteArray(R"({"comfyui_api_key": "k"})");
        // A document that is not an object passes through unchanged and without an error.
        QTest::newRow("not an object") << QByteArray("[1]") << false << QByteArray("[1]");
    }
    void legacy_keys() {
        QFETCH(QByteArray, document);
        QFETCH(bool, changed);
        QFETCH(QByteArray, after);
        Json doc = Json::parse(document.toStdString());
        QCOMPARE(shell_state::remove_legacy_keys(doc), changed);
        // Parsed values are compared, so spacing in the table does not matter.
        QCOMPARE(doc, Json::parse(after.toStdString()));
    }

    // The start-up clean-up runs on a copy read earlier; what a worker stored since then stays.
    void clean_up_keeps_what_others_stored_meanwhile() {
        testkit::TempHome home;
        config::save_config(Json::parse(R"({"recraft_api_key": "r", "port": 8300})"));
        config::ConfigDocument early = config::load_config();
        // This changes only the early copy in memory, which is never saved.
        QVERIFY(shell_state::remove_legacy_keys(early));
        config::update_config([](config::ConfigDocument& doc) {
            doc["plugin_release_states"] = {{"houdini", "enabled"}};
        });
        // Writing back the early copy would lose plugin_release_states, so the clean-up must start
        // from what is stored now.
        shell_state::clean_up_legacy_keys();
        const config::ConfigDocument after = config::load_config();
        QVERIFY(!after.contains("recraft_api_key"));
        QCOMPARE(after["port"], Json(8300));
        QCOMPARE(after["plugin_release_states"], Json({{"houdini", "enabled"}}));
    }

    void setup_path_fields() {
        // Two entries are deliberate oddities: nuke_plugin_dir holds a number and comes out as an
        // empty string, and ps_uxp_dir does not appear in the result at all.
        const Json doc = Json::parse(R"({"houdini_pref_dir": "/h/houdini20.5", "maya_scripts_dir": "/m",
                                         "nuke_plugin_dir": 3, "ps_uxp_dir": "/ps"})");
        const auto fields = shell_state::setup_path_fields(doc, "/data/comfyui_orvenmark");
        // The order is part of the expectation, since vectors are compared element by element. The
        // first path comes from the second argument, the others from the document, and a missing
        // one gives an empty string instead of dropping its row.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"comfyui", "/data/comfyui_orvenmark"},
            {"houdini", "/h/houdini20.5"},
            {"blender_addons_dir", ""},
            {"cinema4d_plugins_dir", ""},
            {"unreal_engine_dir", ""},
            {"maya_scripts_dir", "/m"},
            {"nuke_plugin_dir", ""},
            {"ae_extensions_dir", ""}};
        QCOMPARE(fields, expected);
    }
};

QTEST_GUILESS_MAIN(TestShellState)
#include "test_shell_state.moc"
