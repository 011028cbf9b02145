/*
 * Checks how the configuration document is found, read, changed and saved, using real files under
 * a temporary home. The usual path is to write raw bytes to config.json, call the config
 * functions, and then compare both the returned document and the bytes on disk, because the two
 * may differ on purpose, as with expanded paths. The config functions are given no location, so a
 * TempHome has to exist before the first of them is called. Some cases also change environment
 * variables, file modes or a size limit, and one runs several writers against a reader.
 */
#include "manager/app/config.h"
#include "testkit/file_size_limit.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <sys/stat.h>
#include <atomic>
#include <thread>

using namespace orvenmark;
using orvenmark::testkit::TempHome;
namespace fs = std::filesystem;

namespace {
// Reads the file without going through the config functions, so a test sees the stored form and
// not the expanded one.
std::string config_text(const TempHome& home) {
    return home.read(".config/orvenmark-comfyui-bridge/config.json");
}
// Writes the bytes as given, which is how the tests get broken or hand-edited documents that
// save_config would not produce.
void write_config(const TempHome& home, const std::string& text) {
    home.write(".config/orvenmark-comfyui-bridge/config.json", text);
}
}  // namespace

class TestConfig : public QObject {
    Q_OBJECT
private slots:
    void defaults_without_a_document() {
        TempHome home;
        // A missing file is no error; it reads as an empty object, and the readers below fall back
        // to built-in values.
        QCOMPARE(config::load_config(), config::ConfigDocument::object());
        QCOMPARE(config::get_plugin_release_state("houdini"), std::string("enabled"));
        QCOMPARE(config::get_plugin_release_state("aftereffects"), std::string("enabled"));
        QCOMPARE(config::get_plugin_release_state("nuke"), std::string("hidden"));
        QCOMPARE(config::get_plugin_release_state("max"), std::string("coming_soon"));
        const auto versions = config::get_installed_versions();
        // These literals repeat the built-in version numbers, so raising one there means raising
        // it here too.
        QCOMPARE(versions["manager"].get<std::string>(), std::string("3.0.217"));
        QCOMPARE(versions["workflows"].get<std::string>(), std::string("1.4.5"));
        QCOMPARE(versions["plugins"].size(), config::PLUGIN_VERSIONS().size());
        // The plugins keep the order of their table. In a sorted object figma would come before
        // houdini.
        QCOMPARE(versions["plugins"].begin().key(), std::string("houdini"));
        QCOMPARE(versions["plugins"]["figma"].get<std::string>(), std::string("1.0.5"));
    }

    void unusable_documents_read_as_empty_data() {
        // Bytes rather than a QString, because one row is not valid text.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("usable");
        QTest::newRow("array") << QByteArray("[1, 2]") << false;
        QTest::newRow("broken") << QByteArray("{\"theme\": ") << false;
        // The bytes ff and fe never occur in UTF-8, so the document is refused although its JSON
        // structure is complete.
        QTest::newRow("not utf-8") << QByteArray("{\"theme\": \"\xff\xfe\"}") << false;
        QTest::newRow("empty file") << QByteArray("") << false;
        // A byte order mark in front of the object is skipped, not treated as a syntax error.
        QTest::newRow("bom before object") << QByteArray("\xef\xbb\xbf{\"theme\": \"Mono\"}") << true;
    }
    void unusable_documents_read_as_empty() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, usable);
        TempHome home;
        write_config(home, bytes.toStdString());
        const auto doc = config::load_config();
        QVERIFY(doc.is_object());
        // An unusable document gives an empty object, so being empty and being usable are exact
        // opposites in these rows.
        QCOMPARE(doc.empty(), !usable);
        if (usable) QCOMPARE(doc["theme"].get<std::string>(), std::string("Mono"));
    }

    // Readers through the key table give the table's default for an absent member or one of another
    // type, and the stored value otherwise.
    void key_table_readers_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("source");
        QTest::addColumn<long long>("port");
        QTest::addColumn<bool>("autostart");
        QTest::addColumn<QString>("theme");
        QTest::newRow("empty") << QByteArray("{}") << "orvenmark" << 8288LL << true << "Dark";
        QTest::newRow("stored")
            << QByteArray(R"({"comfyui_source": "local", "port": 8190, "autostart_comfyui": false,
                                                  "theme": "Mono"})")
            << "local" << 8190LL << false << "Mono";
        // Values are not converted: the text "8190" is no number, so the port falls back to 8288.
        // The same holds for "no" as a boolean and for null as a text.
        QTest::newRow("other types")
            << QByteArray(R"({"comfyui_source": 1, "port": "8190", "autostart_comfyui": "no",
                                                       "theme": null})")
            << "orvenmark" << 8288LL << true << "Dark";
        // The readers accept a document that is not an object at all and answer with the defaults.
        QTest::newRow("not an object") << QByteArray("[1]") << "orvenmark" << 8288LL << true << "Dark";
    }
    void key_table_readers() {
        QFETCH(QByteArray, document);
        QFETCH(QString, source);
        QFETCH(long long, port);
        QFETCH(bool, autostart);
        QFETCH(QString, theme);
        // Parsed straight from the row, with no file involved, so only the readers are under test.
        const auto doc = support::Json::parse(document.toStdString());
        QCOMPARE(config::get(doc, config::key::COMFYUI_SOURCE), source.toStdString());
        QCOMPARE(config::get(doc, config::key::PORT), port);
        QCOMPARE(config::get(doc, config::key::AUTOSTART_COMFYUI), autostart);
        QCOMPARE(config::get(doc, config::key::THEME), theme.toStdString());
    }
    // The first save over a document that did not read as an object keeps the user's bytes beside it.
    void unreadable_document_is_kept_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("truncated") << QByteArray(
            "{\"comfyui_api_key\": \"KEEP-ME-123\", \"port\": 8190, \"comfyui_pa");
        QTest::newRow("not utf-8") << QByteArray("{\"comfyui_api_key\": \"KEEP\xff\xfe\"}");
        QTest::newRow("array") << QByteArray(R"([{"comfyui_api_key": "KEEP-ME-123"}])");
        // Even a file of zero bytes is kept, so every document that could not be read leaves a
        // trace.
        QTest::newRow("empty file") << QByteArray("");
    }
    void unreadable_document_is_kept() {
        QFETCH(QByteArray, bytes);
        TempHome home;
        write_config(home, bytes.toStdString());
        // Has to be registered before the update that logs the warning. Qt fails the test if the
        // message never comes, so this line is a check as well as a filter.
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral(
                "config\\.json could not be read; kept it as .*config\\.json\\.unreadable-\\d{8}T\\d{6}Z")));
        // This first update meets the unreadable document, sets it aside and starts again from an
        // empty one.
        config::update_config(
            [](config::ConfigDocument& doc) { doc[config::key::AUTOSTART_COMFYUI.name] = true; });
        // By now the document is readable, so the second update must not set anything aside. The
        // count of one below depends on that.
        config::update_config([](config::ConfigDocument& doc) { doc[config::key::PORT.name] = 8190; });

        const fs::path folder = home.home() / ".config/orvenmark-comfyui-bridge";
        std::vector<fs::path> kept;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with("config.json.unreadable-"))
                kept.push_back(entry.path());
        }
        QCOMPARE(kept.size(), size_t(1));
        // The copy must match byte for byte. The path is made relative because home.read takes
        // names below the home folder.
        QCOMPARE(home.read(fs::relative(kept[0], home.home()).string()), bytes.toStdString());
        struct stat st {};
        QCOMPARE(::stat(kept[0].c_str(), &st), 0);
        // The old document may contain an API key, so the copy is readable by its owner only. The
        // unsigned literal matches the type of st_mode, as QCOMPARE requires.
        QCOMPARE(st.st_mode & 0777, 0600u);
        // Only the two updated values are there: nothing is salvaged from the broken text into the
        // new document.
        QCOMPARE(config::load_config(),
                 (config::ConfigDocument{{"autostart_comfyui", true}, {"port", 8190}}));
    }
    void readable_document_is_not_moved_aside() {
        TempHome home;
        write_config(home, R"({"theme": "Mono"})");
        config::update_config([](config::ConfigDocument& doc) { doc[config::key::PORT.name] = 8190; });
        // Any other name in the folder fails the test, be it a kept copy or a leftover temporary
        // file.
        for (const auto& entry : fs::directory_iterator(home.home() / ".config/orvenmark-comfyui-bridge")) {
            QVERIFY2(entry.path().filename() == "config.json", entry.path().c_str());
        }
    }

    // Paths are expanded on loading but saved in the form the user wrote, as long as the value was
    // not changed. So "~/ComfyUI" is loaded as a full path and written back as "~/ComfyUI".
    void path_keys_keep_their_stored_form() {
        TempHome home;
        testkit::ScopedEnv root("OM_TEST_ROOT", std::string("/srv/tools"));
        // No value here means that the variable is removed for this scope, whatever the
        // surrounding environment holds.
        testkit::ScopedEnv unset("OM_TEST_UNSET_VAR", std::nullopt);
        write_config(
            home,
            R"({"comfyui_path": "~/ComfyUI", "houdini_pref_dir": "${OM_TEST_ROOT}/houdini",)"
            R"( "maya_scripts_dir": "$OM_TEST_UNSET_VAR/maya", "nuke_plugin_dir": "~/nuke", "port": 8288})");
        auto doc = config::load_config();
        QCOMPARE(doc["comfyui_path"].get<std::string>(), (home.home() / "ComfyUI").string());
        QCOMPARE(doc["houdini_pref_dir"].get<std::string>(), std::string("/srv/tools/houdini"));
        // An unknown variable leaves the text as it stands; replacing it with nothing would turn
        // the value into /maya.
        QCOMPARE(doc["maya_scripts_dir"].get<std::string>(), std::string("$OM_TEST_UNSET_VAR/maya"));

        doc["nuke_plugin_dir"] = "/opt/nuke";  // changed: written as given
        config::save_config(doc);
        // Parsed from the raw text, because load_config would expand the paths again and hide what
        // was stored.
        const auto saved = nlohmann::ordered_json::parse(config_text(home));
        QCOMPARE(saved["comfyui_path"].get<std::string>(), std::string("~/ComfyUI"));
        QCOMPARE(saved["houdini_pref_dir"].get<std::string>(), std::string("${OM_TEST_ROOT}/houdini"));
        QCOMPARE(saved["maya_scripts_dir"].get<std::string>(), std::string("$OM_TEST_UNSET_VAR/maya"));
        QCOMPARE(saved["nuke_plugin_dir"].get<std::string>(), std::string("/opt/nuke"));
        QCOMPARE(saved["port"].get<int>(), 8288);
    }

    // The kept parse answers only for the very bytes it came from: a same-size rewrite with the old
    // modification time is read anew, paths expand with the HOME and environment of each read, and
    // an unchanged file still counts as a read.
    void unchanged_document_is_not_parsed_again() {
        TempHome home;
        testkit::ScopedEnv root("OM_TEST_ROOT", std::string("/srv/one"));
        write_config(home, R"({"theme": "Dark", "houdini_pref_dir": "$OM_TEST_ROOT/h"})");
        // Only the difference from this starting value is compared, because other cases may have
        // raised the counter already.
        const long long before = config::detail::config_read_count();
        QCOMPARE(config::load_config()["theme"].get<std::string>(), std::string("Dark"));
        const fs::path path = config::get_config_path();
        // Dark and Mono have the same length, so with the time stamp put back the rewrite changes
        // neither size nor modification time. Only a comparison of the contents can notice it.
        const auto stamp = fs::last_write_time(path);
        write_config(home, R"({"theme": "Mono", "houdini_pref_dir": "$OM_TEST_ROOT/h"})");
        fs::last_write_time(path, stamp);
        QCOMPARE(config::load_config()["theme"].get<std::string>(), std::string("Mono"));

        const auto shared = config::read_config();
        QCOMPARE(config::read_config(), shared);  // unchanged: the same document, not a copy
        // The file stays as it was and only the variable changes, so a kept result with paths
        // already expanded would wrongly give /srv/one/h here.
        testkit::ScopedEnv other("OM_TEST_ROOT", std::string("/srv/two"));
        auto doc = config::load_config();
        QCOMPARE(doc["houdini_pref_dir"].get<std::string>(), std::string("/srv/two/h"));
        // The five reads are three calls of load_config and two of read_config. Those that found
        // the file unchanged are counted too.
        QCOMPARE(config::detail::config_read_count(), before + 5);
        // Read from the kept parse, the path is still written back in its stored form.
        doc["theme"] = "Light";
        config::save_config(doc);
        const auto saved = nlohmann::ordered_json::parse(config_text(home));
        QCOMPARE(saved["houdini_pref_dir"].get<std::string>(), std::string("$OM_TEST_ROOT/h"));
        QCOMPARE(config::load_config()["theme"].get<std::string>(), std::string("Light"));
        // A reader holding the shared document keeps what it read.
        QCOMPARE((*shared)["theme"].get<std::string>(), std::string("Mono"));
        // The shared document was expanded when it was read, so it still shows the old variable's
        // value after both the environment and the file have changed.
        QCOMPARE((*shared)["houdini_pref_dir"].get<std::string>(), std::string("/srv/one/h"));
    }

    void windows_path_forms() {
        TempHome home;
        write_config(home,
                     "{\"comfyui_path\": \"C:/Tools//ComfyUI\", \"comfyui_custom_path\": \"D:/a/./b/../c\"}");
        // The platform is passed in, so the Windows rules can be tested on any system.
        auto doc = config::detail::load_config_for(support::Platform::Windows);
        // Slashes are turned round and doubled ones collapsed: C:/Tools//ComfyUI is loaded with
        // single backslashes.
        QCOMPARE(doc["comfyui_path"].get<std::string>(), std::string("C:\\Tools\\ComfyUI"));
        doc["comfyui_custom_path"] = "E:/new//place";
        config::detail::save_config_for(doc, support::Platform::Windows);
        const auto saved = nlohmann::ordered_json::parse(config_text(home));
        // Not changed since loading, so the user's own spelling goes back to the file, doubled
        // slash included.
        QCOMPARE(saved["comfyui_path"].get<std::string>(), std::string("C:/Tools//ComfyUI"));
        // A changed path is stored in its normalised form: E:/new//place becomes E:\new\place.
        QCOMPARE(saved["comfyui_custom_path"].get<std::string>(), std::string("E:\\new\\place"));
    }

    void document_is_written_whole_and_owner_only() {
        TempHome home;
        // The large number is the highest unsigned 64-bit value, which would lose digits if it
        // passed through a double. The unknown key shows that members the program does not use
        // survive a save.
        write_config(home,
                     "{\"zeta_unknown\": {\"nested\": [1, 18446744073709551615]}, \"name\": \"caf\\u00e9 "
                     "\\ud83c\\udfa8\"}");
        auto doc = config::load_config();
        doc["theme"] = "Dark";
        config::save_config(doc);
        const std::string text = config_text(home);
        QCOMPARE(
            text,
            std::string("{\n  \"zeta_unknown\": {\n    \"nested\": [\n      1,\n      18446744073709551615\n"
                        "    ]\n  },\n  \"name\": \"caf\\u00e9 \\ud83c\\udfa8\",\n  \"theme\": \"Dark\"\n}"));
        struct stat st {};
        QCOMPARE(::stat((home.config_dir() / "config.json").c_str(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        // Nothing of the temporary files stays behind.
        int files = 0;
        for (const auto& e : fs::directory_iterator(home.config_dir())) {
            Q_UNUSED(e);
            ++files;
        }
        QCOMPARE(files, 1);
    }

    void release_states_are_normalised() {
        TempHome home;
        // Identifiers are trimmed and put in lower case, an empty one is dropped, and a state that
        // is not known becomes coming_soon.
        config::set_plugin_release_states({{" Blender ", "ENABLED"}, {"", "enabled"}, {"maya", "beta"}});
        const auto stored = nlohmann::ordered_json::parse(config_text(home))["plugin_release_states"];
        QCOMPARE(stored, (nlohmann::ordered_json{{"blender", "enabled"}, {"maya", "coming_soon"}}));
        QCOMPARE(config::get_plugin_release_state("BLENDER"), std::string("enabled"));
        // A plugin without a stored entry still has its built-in state, even though other entries
        // are stored.
        QCOMPARE(config::get_plugin_release_state("nuke"), std::string("hidden"));
        // Every plugin here is hidden or coming_soon. Blender is missing because it was just
        // enabled; max is coming_soon too, but is reported only when the caller names it, as in
        // the next check.
        const std::set<std::string> expected = {"nuke", "cinema4d", "unreal", "maya", "photoshop", "figma"};
        QCOMPARE(config::get_softlaunch_disabled_plugin_ids(), expected);
        // The caller's list is normalised as well: " HOUDINI " becomes houdini and drops out
        // because it is enabled, the empty text is ignored, and max remains.
        QCOMPARE(config::get_softlaunch_disabled_plugin_ids(std::vector<std::string>{" HOUDINI ", "", "max"}),
                 (std::set<std::string>{"max"}));
        // A second replacement forgets blender's state: it reads its built-in state again.
        config::set_plugin_release_states({{"nuke", "enabled"}});
        QCOMPARE(config::get_plugin_release_state("blender"), std::string("coming_soon"));
        QVERIFY(config::is_plugin_softlaunch_enabled("nuke"));
        QCOMPARE(config::normalize_plugin_release_state(std::nullopt), std::string("coming_soon"));
        QCOMPARE(config::normalize_plugin_release_state(std::string(" Hidden ")), std::string("hidden"));
    }

    void versions_and_preferences() {
        TempHome home;
        // Damages each part differently: an empty version text, a text where the plugin table
        // belongs, and an array where the selected versions belong.
        write_config(
            home,
            R"({"installed_versions": {"manager": "", "plugins": "broken"}, "selected_plugin_versions": [1]})");
        auto v = config::get_installed_versions();
        QCOMPARE(v["manager"].get<std::string>(),
                 std::string(""));  // a stored empty text is returned as it is
        // A plugin table of the wrong type is ignored as a whole, so the built-in versions show
        // through.
        QCOMPARE(v["plugins"]["houdini"].get<std::string>(), std::string("1.5.162"));
        QCOMPARE(config::get_selected_plugin_version("houdini"), std::string(""));

        // The stored "plugins" value is still a text at this point, so the setter has to replace
        // it with a table before it can add an entry.
        config::set_installed_version("plugins", "1.6.0", std::string("houdini"));
        config::set_installed_version("plugins", "9.9.9", std::string("unknown_dcc"));
        config::set_installed_version("workflows", "2.0.0");
        v = config::get_installed_versions();
        QCOMPARE(v["plugins"]["houdini"].get<std::string>(), std::string("1.6.0"));
        // An identifier that is not in the built-in table does not show up among the installed
        // versions.
        QVERIFY(!v["plugins"].contains("unknown_dcc"));
        QCOMPARE(v["workflows"].get<std::string>(), std::string("2.0.0"));

        config::set_selected_plugin_version("houdini", "  1.5.100 ");
        QCOMPARE(config::get_selected_plugin_version("houdini"), std::string("1.5.100"));
        // A blank version means no selection: after trimming nothing is left, and the entry is
        // removed instead of being stored as an empty text.
        config::set_selected_plugin_version("houdini", "   ");
        QCOMPARE(config::get_selected_plugin_version("houdini"), std::string(""));
        QVERIFY(!config::load_config()["selected_plugin_versions"].contains("houdini"));
    }

    void legacy_configuration_folder() {
        TempHome home;
        const fs::path legacy = home.home() / ".config" / "brackenfold-comfyui-bridge";
        home.write(".config/brackenfold-comfyui-bridge/config.json", R"({"theme": "Mono"})");
        // With a document only in the legacy folder, that folder stays the configuration folder.
        QCOMPARE(config::get_config_dir(), legacy);
        QCOMPARE(config::load_config()["theme"].get<std::string>(), std::string("Mono"));
        // An update writes to the folder the document was read from. It neither moves the document
        // nor creates the new folder.
        config::update_config([](config::ConfigDocument& d) { d["language"] = "de"; });
        QVERIFY(!fs::exists(home.config_dir()));
        QVERIFY(testkit::read_file(legacy / "config.json").find("\"de\"") != std::string::npos);

        // Something else creating the new folder (the notifications store) must not hide the
        // legacy document.
        fs::create_directories(home.config_dir());
        home.write(".config/orvenmark-comfyui-bridge/notifications.json", "{}");
        QCOMPARE(config::get_config_dir(), legacy);

        // Once the new folder has its own document, the legacy one is ignored.
        write_config(home, R"({"theme": "Dark"})");
        // What decides is the document in the new folder, not the folder itself, which has existed
        // since the step before.
        QCOMPARE(config::get_config_dir(), home.config_dir());
        QCOMPARE(config::load_config()["theme"].get<std::string>(), std::string("Dark"));
    }

    void failed_save_raises_and_keeps_the_old_document() {
        TempHome home;
        write_config(home, R"({"theme": "Mono"})");
        const std::string before = config_text(home);
        config::ConfigDocument big = config::load_config();
        // 64 KiB of padding takes the document far past the limit of 4096 bytes set below, so
        // writing it must fail partway.
        big["padding"] = std::string(64 * 1024, 'x');
        {
            // The inner block ends the limit before the rest of the case writes its own files.
            testkit::ScopedFileSizeLimit limit(4096);
            QVERIFY_THROWS_EXCEPTION(std::exception, config::save_config(big));
        }
        // The old text is still complete, which would not hold if a save wrote over the file in
        // place.
        QCOMPARE(config_text(home), before);

        // A file where the configuration folder should be: the save fails and says so.
        TempHome other;
        // A plain file named .config makes it impossible to create the folder below it, so this
        // save fails before there is a document to write.
        other.write(".config", "not a folder");
        QVERIFY_THROWS_EXCEPTION(std::exception, config::save_config(config::ConfigDocument::object()));
    }

    // Eight threads each add 25 to one counter while a reader keeps parsing the file. A final
    // value of 200 shows that no update was lost, and zero bad reads show that no half-written
    // document was ever visible.
    void concurrent_writers_lose_nothing() {
        TempHome home;
        constexpr int kThreads = 8;
        constexpr int kIncrements = 25;
        std::atomic<bool> stop{false};
        std::atomic<int> bad_reads{0};
        std::thread reader([&] {
            while (!stop) {
                try {
                    // Reads the bytes directly, because load_config turns a broken document into
                    // an empty object and would hide a torn write.
                    auto text = testkit::read_file(home.config_dir() / "config.json");
                    auto doc = nlohmann::ordered_json::parse(text);
                    if (!doc.is_object()) ++bad_reads;
                } catch (const std::runtime_error&) {
                    // not written yet
                } catch (const nlohmann::json::exception&) {
                    // The library's exceptions derive from std::exception and not from
                    // std::runtime_error, so a parse error passes the handler above and is counted
                    // here.
                    ++bad_reads;
                }
            }
        });
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < kIncrements; ++i) {
                    config::update_config([t](config::ConfigDocument& d) {
                        // Reading and adding both happen inside the callback, so they belong to
                        // one update. With a separate load and save, two threads could read the
                        // same number and one increment would vanish.
                        d["counter"] = config::get_int(d, "counter", 0) + 1;
                        d["writer_" + std::to_string(t)] = true;
                    });
                }
            });
        }
        for (auto& w : writers) w.join();
        // Set only after all writers are done, so the reader covers the whole run and then ends
        // its loop.
        stop = true;
        reader.join();
        QCOMPARE(bad_reads.load(), 0);
        const auto doc = config::load_config();
        QCOMPARE(config::get_int(doc, "counter", 0), static_cast<long long>(kThreads * kIncrements));
        for (int t = 0; t < kThreads; ++t) QVERIFY(doc.contains("writer_" + std::to_string(t)));
    }

    // The value is compared without regard to blanks or case. An unset variable leaves the feature
    // on, but one that is set to something unrecognised turns it off, even the word "enabled".
    void environment_settings_data() {
        QTest::addColumn<QString>("spotlight");  // "<unset>" for no variable
        QTest::addColumn<bool>("enabled");
        QTest::newRow("unset") << "<unset>" << true;
        QTest::newRow("yes with blanks") << "  Yes " << true;
        QTest::newRow("on") << "ON" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("zero") << "0" << false;
        QTest::newRow("other") << "enabled" << false;
    }
    void environment_settings() {
        QFETCH(QString, spotlight);
        QFETCH(bool, enabled);
        // The lookup is passed in as a function, so the test needs no change to the real
        // environment and every variable not named here reads as unset.
        auto s = config::settings_from_env([&](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "ORVENMARK_ENABLE_SPOTLIGHT" && spotlight != "<unset>")
                return spotlight.toStdString();
            if (std::string(name) == "OM_SUPABASE_URL") return std::string("");  // set but empty wins
            return std::nullopt;
        });
        QCOMPARE(s.enable_spotlight, enabled);
        QCOMPARE(s.supabase_url, std::string(""));
        QCOMPARE(s.supabase_desktop_balance_function, std::string("desktop-credits-balance-v2"));
        QCOMPARE(s.supabase_desktop_checkout_function, std::string("desktop-credits-create-checkout"));
        QVERIFY(s.account_portal_url.ends_with("/account.html"));
        // The built-in client key has the shape of a signed web token: 36.127.43.
        const auto& key = s.supabase_anon_key;
        // The three parts and the two dots add up: 36 + 1 + 127 + 1 + 43 = 208.
        QCOMPARE(key.size(), size_t(208));
        QCOMPARE(key.find('.'), size_t(36));
        // The second dot follows the first part, the first dot and the second part, which puts it
        // at index 164.
        QCOMPARE(key.rfind('.'), size_t(36 + 1 + 127));
    }

    void platform_folders_and_options() {
        // The base folders are worked out from the given home and platform alone, so /home/u does
        // not have to exist.
        const fs::path home = "/home/u";
        QCOMPARE(config::config_base_dir(support::Platform::MacOS, home),
                 fs::path("/home/u/Library/Application Support"));
        QCOMPARE(config::config_base_dir(support::Platform::Windows, home),
                 fs::path("/home/u/AppData/Roaming"));
        QCOMPARE(config::config_base_dir(support::Platform::Linux, home), fs::path("/home/u/.config"));
        const auto win = config::no_window_options(support::Platform::Windows);
        QVERIFY(win.hide_window);
        QCOMPARE(win.creation_flags, 0x08000000ul);
        const auto lin = config::no_window_options(support::Platform::Linux);
        QVERIFY(!lin.hide_window);
        QCOMPARE(lin.creation_flags, 0ul);

        TempHome temp;
        // Asking for the data folder must also leave it in place, as the next check shows, so
        // callers can write to it straight away.
        QCOMPARE(config::get_orvenmark_data_dir(), temp.home() / ".orvenmark");
        QVERIFY(fs::is_directory(temp.home() / ".orvenmark"));
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
