/*
 * Checks how the engine's folder, port, URL and tool path are derived from saved settings and
 * typed text, and how an installation is recognised on disk. Cases that depend on settings create
 * a TempHome first, write the config below it with save() and then ask comfyui_paths, so the order
 * is home, config, question. The folder searches build small trees with make_tree and compare the
 * path that comes back. Most rules are tables: a _data slot lists the rows and the slot of the
 * same name runs once for each. The module's kept state is cleared around every run, and one case
 * listens to the log through a message handler.
 */
#include "manager/app/config.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/engine/comfyui_root.h"
#include "testkit/std_to_string.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <mutex>

using namespace orvenmark;
using orvenmark::testkit::TempHome;
namespace fs = std::filesystem;
using support::Json;

// QFETCH reads table cells out of a QVariant, which needs these types registered. The macro has to
// stand outside any namespace and before the first use of the type in a table.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(support::Json)
Q_DECLARE_METATYPE(support::Platform)

namespace {

void save(const Json& doc) {
    config::save_config(doc);
}

// Builds a folder tree below root: names ending in "/" are folders, the others files.
void make_tree(const fs::path& root, const QStringList& entries) {
    // Entries must not be empty, since back() on an empty string is undefined. The "[engine]"
    // ending is tested first because such an entry would otherwise be written as a plain file.
    for (const QString& entry : entries) {
        const std::string e = entry.toStdString();
        // "<folder>/[engine]": ComfyUI's own layout in that folder.
        if (e.ends_with("[engine]")) {
            // The marker is 8 characters long, so "engine/ComfyUI/[engine]" leaves
            // "engine/ComfyUI/", and a bare "[engine]" leaves nothing, which puts the layout in
            // root itself.
            testkit::write_comfyui_layout(root / e.substr(0, e.size() - 8));
        } else if (e.back() == '/') {
            fs::create_directories(root / e);
        } else {
            testkit::write_file(root / e, "# placeholder\n");
        }
    }
}

// Filled by capture() and read by the test. Qt may call a message handler from any thread, hence
// the mutex.
std::vector<std::string> g_warnings;
std::mutex g_warnings_mutex;
// The handler that was active before capture(). It is needed to pass on unrelated messages and to
// put the old state back.
QtMessageHandler g_previous = nullptr;

// Keeps warnings of the "orvenmark" category and hands everything else to the previous handler, so
// Qt Test's own output is not lost. The category pointer is tested first because building a
// std::string from null is undefined.
void capture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && context.category && std::string(context.category) == "orvenmark") {
        std::lock_guard lock(g_warnings_mutex);
        g_warnings.push_back(message.toStdString());
        return;
    }
    if (g_previous) g_previous(type, context, message);
}

}  // namespace

class TestComfyuiPaths : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls init() before and cleanup() after each test function and each table row.
    // Without the reset, a folder worked out under one temporary home could leak into the next
    // run.
    void init() { comfyui_paths::detail::reset_for_tests(); }
    void cleanup() { comfyui_paths::detail::reset_for_tests(); }

    // The accepted range is 1024 to 65535, both ends included. The fallback 7777 is not the input
    // of any row, so seeing it means the value was refused.
    void coerce_port_data() {
        QTest::addColumn<Json>("value");
        QTest::addColumn<int>("expected");
        QTest::newRow("text") << Json("8188") << 8188;
        QTest::newRow("text with blanks") << Json(" 9000 ") << 9000;
        QTest::newRow("lowest") << Json(1024) << 1024;
        QTest::newRow("highest") << Json(65535) << 65535;
        QTest::newRow("below range") << Json(1023) << 7777;
        QTest::newRow("above range") << Json(65536) << 7777;
        QTest::newRow("not a number") << Json("eighty") << 7777;
        // Text has to be a whole number, while a JSON float is cut down: "8188.0" is refused but
        // 8288.9 gives 8288.
        QTest::newRow("decimal text") << Json("8188.0") << 7777;
        QTest::newRow("float truncates") << Json(8288.9) << 8288;
        QTest::newRow("negative text") << Json("-9000") << 7777;
        QTest::newRow("empty text") << Json("") << 7777;
        QTest::newRow("null") << Json() << 7777;
        QTest::newRow("boolean") << Json(true) << 7777;
        // This is the largest unsigned 64-bit value. Cut to 16 bits it would become 65535, a valid
        // port, so the range has to be checked before any narrowing.
        QTest::newRow("huge") << Json(18446744073709551615ULL) << 7777;
    }
    void coerce_port() {
        QFETCH(Json, value);
        QFETCH(int, expected);
        QCOMPARE(comfyui_paths::coerce_port(value, 7777), expected);
    }

    void configured_folder_data() {
        QTest::addColumn<Json>("path");
        QTest::addColumn<Json>("custom");
        QTest::addColumn<QString>("expected");  // "<managed>" for COMFYUI_DIR, else a path below home
        QTest::newRow("nothing configured") << Json("") << Json("") << "<managed>";
        // "None" is a decision for the managed folder and ends the search, whereas a blank path,
        // two rows further down, lets the custom key have its turn.
        QTest::newRow("None whatever custom holds") << Json("None") << Json("/srv/engine") << "<managed>";
        QTest::newRow("null in any case") << Json("NULL") << Json("") << "<managed>";
        QTest::newRow("path first") << Json("~/first") << Json("~/second") << "first";
        QTest::newRow("custom when path empty") << Json("  ") << Json("~/second") << "second";
        QTest::newRow("tilde expanded") << Json("~/ComfyUI") << Json() << "ComfyUI";
        // A value that is not a string counts as blank, so the custom key is used.
        QTest::newRow("not a text") << Json(42) << Json("~/second") << "second";
    }
    void configured_folder() {
        QFETCH(Json, path);
        QFETCH(Json, custom);
        QFETCH(QString, expected);
        TempHome home;
        Json doc = Json::object();
        // A null cell leaves the key out of the document altogether, which is a different input
        // from an empty string.
        if (!path.is_null()) doc["comfyui_path"] = path;
        if (!custom.is_null()) doc["comfyui_custom_path"] = custom;
        save(doc);
        // The managed folder is whatever COMFYUI_DIR gives for the same saved config, not a fixed
        // path. The other paths go through resolve_loosely so that both sides are normalised
        // alike.
        const fs::path want = expected == "<managed>"
                                  ? comfyui_paths::COMFYUI_DIR()
                                  : comfyui_paths::resolve_loosely(home.home() / expected.toStdString());
        QCOMPARE(comfyui_paths::get_configured_comfyui_dir(), want);
    }

    void the_two_resolvers_keep_their_orders_and_warn_when_the_keys_differ() {
        TempHome home;
        {
            // The lock ends with this block. capture() takes the same mutex, which is not
            // recursive, so holding it during the lookups below would deadlock on the first
            // warning.
            std::lock_guard lock(g_warnings_mutex);
            g_warnings.clear();
        }
        g_previous = qInstallMessageHandler(capture);
        save({{"comfyui_path", (home.home() / "a").string()},
              {"comfyui_custom_path", (home.home() / "b").string()}});
        // One config, two answers: get_configured_comfyui_dir prefers comfyui_path, while
        // current_comfyui_dir and COMFYUI_DIR prefer comfyui_custom_path.
        QCOMPARE(comfyui_paths::get_configured_comfyui_dir(), home.home() / "a");
        QCOMPARE(comfyui_paths::current_comfyui_dir(), home.home() / "b");
        QCOMPARE(comfyui_paths::COMFYUI_DIR(), home.home() / "b");
        save({{"comfyui_path", (home.home() / "same").string()},
              {"comfyui_custom_path", (home.home() / "same").string()}});
        QCOMPARE(comfyui_paths::resolve_comfyui_dir(), home.home() / "same");
        // The old handler is back before the lock is taken again, so a message logged from here on
        // cannot wait for a mutex this thread already holds.
        qInstallMessageHandler(g_previous);

        std::lock_guard lock(g_warnings_mutex);
        // Three lookups were made on the differing pair, yet only one warning was logged.
        QCOMPARE(g_warnings.size(), size_t(1));  // once for the differing pair, none for the agreeing one
        QVERIFY(g_warnings[0].find("comfyui_custom_path") != std::string::npos);
    }

    void managed_folder_falls_back_to_the_default() {
        TempHome home;
        QCOMPARE(comfyui_paths::COMFYUI_DIR(), home.data_dir() / "comfyui_orvenmark");
        // The two keys are not treated alike: a blank comfyui_path falls through to the custom
        // key, but a blank custom key does not fall through to comfyui_path, so "x" is ignored.
        save({{"comfyui_custom_path", "   "}, {"comfyui_path", (home.home() / "x").string()}});
        // A blank custom value is taken and then found blank: the default, as the installer expects.
        QCOMPARE(comfyui_paths::resolve_comfyui_dir(), home.data_dir() / "comfyui_orvenmark");
        save({{"comfyui_custom_path", "None"}});
        QCOMPARE(comfyui_paths::resolve_comfyui_dir(), home.data_dir() / "comfyui_orvenmark");
        // Written straight to the file, since save() could not produce broken JSON. A config that
        // cannot be parsed leads to the default folder, not to an exception.
        home.write(".config/orvenmark-comfyui-bridge/config.json", "{broken");
        QCOMPARE(comfyui_paths::current_comfyui_dir(), home.data_dir() / "comfyui_orvenmark");
    }

    void setting_the_folder_writes_both_keys() {
        TempHome home;
        save({{"theme", "Light"}});
        // The tilde is expanded and the ".." folded even though none of these folders exist. The
        // result is returned and is also what gets stored.
        const fs::path chosen = comfyui_paths::set_configured_comfyui_dir("~/engines/../engines/mine");
        QCOMPARE(chosen, comfyui_paths::resolve_loosely(home.home() / "engines" / "mine"));
        const Json doc = config::load_config();
        QCOMPARE(doc["comfyui_path"].get<std::string>(), chosen.string());
        QCOMPARE(doc["comfyui_custom_path"].get<std::string>(), chosen.string());
        // Unrelated settings survive, so the two keys are changed within the existing document.
        QCOMPARE(doc["theme"].get<std::string>(), std::string("Light"));
        QCOMPARE(comfyui_paths::COMFYUI_DIR(), chosen);
    }

    // A folder counts as an engine if it holds a comfyui program, or main.py and nodes.py as files
    // next to a comfy folder. The rows remove or disguise one part at a time, then move the engine
    // further down.
    void root_search_data() {
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QString>("expected");  // relative to the picked folder; "-" for none
        QTest::newRow("folder itself") << QStringList{"[engine]"} << ".";
        QTest::newRow("comfyui program") << QStringList{"comfyui"} << ".";
        QTest::newRow("main.py is a folder") << QStringList{"main.py/", "nodes.py", "comfy/"} << "-";
        // Any Python project has a main.py: alone, or without ComfyUI's package, it is no engine.
        QTest::newRow("main.py alone") << QStringList{"main.py"} << "-";
        QTest::newRow("main.py and nodes.py without comfy/") << QStringList{"main.py", "nodes.py"} << "-";
        QTest::newRow("comfy is a file") << QStringList{"main.py", "nodes.py", "comfy"} << "-";
        QTest::newRow("a project among the children") << QStringList{"proj/main.py", "proj/app/"} << "-";
        QTest::newRow("portable inner folder")
            << QStringList{"ComfyUI_windows_portable/ComfyUI/[engine]", "ComfyUI_windows_portable/README"}
            << "ComfyUI_windows_portable/ComfyUI";
        // "aaa" sorts before "comfyui_orvenmark" and is a valid engine too, so this row fails if
        // the children are searched before the known names.
        QTest::newRow("named sub-folder before children")
            << QStringList{"aaa/[engine]", "comfyui_orvenmark/[engine]"} << "comfyui_orvenmark";
        QTest::newRow("child folder") << QStringList{"tools/", "proj/main.py", "engine/[engine]"} << "engine";
        QTest::newRow("child's ComfyUI") << QStringList{"engine/ComfyUI/[engine]"} << "engine/ComfyUI";
        // The engine lies three levels down; the deepest one found in this table is two levels
        // down, in a sub-folder named ComfyUI.
        QTest::newRow("too deep") << QStringList{"a/b/c/[engine]"} << "-";
        QTest::newRow("empty") << QStringList{} << "-";
    }
    void root_search() {
        QFETCH(QStringList, tree);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const fs::path picked = fs::path(dir.path().toStdString()) / "picked";
        // Created explicitly because the empty tree would otherwise leave no folder, and a missing
        // path gives a different message.
        fs::create_directories(picked);
        make_tree(picked, tree);
        const auto root = installer::resolve_comfyui_root(picked);
        if (expected == "-") {
            QVERIFY(!root);
            QCOMPARE(installer::validate_comfyui(picked),
                     std::make_pair(false, std::string("Not a valid ComfyUI directory (no main.py found)")));
            return;
        }
        QVERIFY(root);
        // Paths are compared as text, so picked / "." would not equal picked; the "." row
        // therefore needs its own branch.
        const fs::path want = expected == "." ? picked : picked / expected.toStdString();
        QCOMPARE(*root, want);
        // The message names the path only when the engine was found below the picked folder.
        const std::string message = expected == "." ? "ComfyUI found" : "ComfyUI found at: " + want.string();
        QCOMPARE(installer::validate_comfyui(picked), std::make_pair(true, message));
    }

    void missing_folders_are_no_installation() {
        // No path at all is accepted as input and gives no root, just like a path that does not
        // exist.
        QVERIFY(!installer::resolve_comfyui_root(std::nullopt));
        QVERIFY(!installer::resolve_comfyui_root(fs::path("/nonexistent/orvenmark/x")));
        QCOMPARE(installer::validate_comfyui("/nonexistent/orvenmark/x"),
                 std::make_pair(false, std::string("Path does not exist")));
    }

    // The "selected" column belongs to resolve_selected_comfyui_dir, which searches below the pick
    // for an engine. The "prompted" column belongs to install_location_for_choice, which keeps the
    // picked folder if it is an installation or bears the managed name, and otherwise appends that
    // name.
    void selected_and_prompted_folders_data() {
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QString>("picked");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("prompted");
        QTest::newRow("empty folder gets the managed name") << QStringList{"tools/"} << "tools"
                                                            << "tools/comfyui_orvenmark"
                                                            << "tools/comfyui_orvenmark";
        // The name is compared without regard to case, and the user's spelling is kept; otherwise
        // a second folder would be nested inside the first.
        QTest::newRow("managed name in other case kept")
            << QStringList{"Comfyui_Orvenmark/"} << "Comfyui_Orvenmark"
            << "Comfyui_Orvenmark"
            << "Comfyui_Orvenmark";
        // Typing the home folder never picks a project of the user's that happens to have a main.py.
        QTest::newRow("home folder with a project") << QStringList{"proj/main.py", "proj/nodes.py"} << ""
                                                    << "comfyui_orvenmark"
                                                    << "comfyui_orvenmark";
        QTest::newRow("home folder with an engine") << QStringList{"proj/main.py", "ComfyUI/[engine]"} << ""
                                                    << "ComfyUI"
                                                    << "comfyui_orvenmark";
        QTest::newRow("existing installation used as is") << QStringList{"ComfyUI/[engine]"} << "ComfyUI"
                                                          << "ComfyUI"
                                                          << "ComfyUI";
        // Here the two answers part: the selection goes down to the engine that exists, the prompt
        // offers a new folder directly below the pick.
        QTest::newRow("installation below the pick")
            << QStringList{"pick/ComfyUI_windows_portable/ComfyUI/[engine]"} << "pick"
            << "pick/ComfyUI_windows_portable/ComfyUI"
            << "pick/comfyui_orvenmark";
        // A path ending in a slash has an empty last component in std::filesystem, which must not
        // be mistaken for the folder's name.
        QTest::newRow("trailing slash") << QStringList{"tools/"} << "tools/"
                                        << "tools/comfyui_orvenmark"
                                        << "tools/comfyui_orvenmark";
    }
    void selected_and_prompted_folders() {
        QFETCH(QStringList, tree);
        QFETCH(QString, picked);
        QFETCH(QString, selected);
        QFETCH(QString, prompted);
        TempHome home;
        make_tree(home.home(), tree);
        // The rows for the home folder have an empty pick, so the typed text is just "~/".
        const std::string typed = "~/" + picked.toStdString();
        QCOMPARE(comfyui_paths::resolve_selected_comfyui_dir(typed), home.home() / selected.toStdString());
        QCOMPARE(comfyui_paths::install_location_for_choice(home.home() / picked.toStdString()),
                 (home.home() / prompted.toStdString()).string());
    }

    void blank_selection_is_the_configured_folder() {
        TempHome home;
        save({{"comfyui_path", (home.home() / "mine").string()}});
        QCOMPARE(comfyui_paths::resolve_selected_comfyui_dir("  "), home.home() / "mine");
    }

    void prompt_start_folder() {
        TempHome home;
        home.write("docs/notes.txt", "x");
        QCOMPARE(comfyui_paths::prompt_start_dir(""), home.home());
        // A file cannot be opened as a folder, so the prompt starts in the folder that holds it.
        QCOMPARE(comfyui_paths::prompt_start_dir("~/docs/notes.txt"), home.home() / "docs");
        QCOMPARE(comfyui_paths::prompt_start_dir("~/docs"), home.home() / "docs");
    }

    // The address comes from the first source that has one: the engine page, the shared state,
    // then the port for the configured source. The local ports differ from row value to row value,
    // so the result shows which source won.
    void engine_url_data() {
        QTest::addColumn<Json>("doc");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("expected");
        const Json local = {{"comfyui_source", "local"}, {"local_comfyui_port", 9100}, {"port", 9200}};
        // Trailing slashes are removed, even several, so a path can be appended without doubling
        // them.
        QTest::newRow("engine page first") << local << "http://127.0.0.1:9300//"
                                           << "http://127.0.0.1:9400"
                                           << "http://127.0.0.1:9300";
        QTest::newRow("then the shared state") << local << ""
                                               << "http://127.0.0.1:9400/"
                                               << "http://127.0.0.1:9400";
        QTest::newRow("external source") << local << ""
                                         << ""
                                         << "http://127.0.0.1:9100";
        QTest::newRow("managed source") << Json{{"port", "9200"}} << ""
                                        << ""
                                        << "http://127.0.0.1:9200";
        // Port 80 is below 1024 and gives the managed default 8288; the valid local_comfyui_port
        // beside it is not borrowed. The external source has its own default, 8188, in the next
        // row.
        QTest::newRow("invalid managed port") << Json{{"port", 80}, {"local_comfyui_port", 9100}} << ""
                                              << ""
                                              << "http://127.0.0.1:8288";
        QTest::newRow("invalid external port")
            << Json{{"comfyui_source", "local"}, {"local_comfyui_port", "x"}} << ""
            << ""
            << "http://127.0.0.1:8188";
        QTest::newRow("nothing configured") << Json::object() << ""
                                            << ""
                                            << "http://127.0.0.1:8288";
    }
    void engine_url() {
        QFETCH(Json, doc);
        QFETCH(QString, page);
        QFETCH(QString, state);
        QFETCH(QString, expected);
        TempHome home;
        save(doc);
        // A QString column cannot say "not given", so an empty cell is turned into nullopt.
        const auto opt = [](const QString& s) {
            return s.isEmpty() ? std::nullopt : std::optional(s.toStdString());
        };
        QCOMPARE(comfyui_paths::get_local_comfyui_url(opt(page), opt(state)), expected.toStdString());
    }

    void source_label() {
        TempHome home;
        save({{"comfyui_source", "local"}});
        QCOMPARE(comfyui_paths::get_active_comfyui_source_label(), std::string("Local ComfyUI"));
        // A known argument wins over the saved source; the last check of this case shows the same
        // in the other direction.
        QCOMPARE(comfyui_paths::get_active_comfyui_source_label("orvenmark"),
                 std::string("Orvenmark ComfyUI"));
        QCOMPARE(comfyui_paths::get_active_comfyui_source_label("something"), std::string("Local ComfyUI"));
        save({{"comfyui_source", "cloud"}});
        QCOMPARE(comfyui_paths::get_active_comfyui_source_label(), std::string("Orvenmark ComfyUI"));
        QCOMPARE(comfyui_paths::get_active_comfyui_source_label("local"), std::string("Local ComfyUI"));
    }

    // The four standard folders that are missing go in front in a fixed order, and the given path
    // follows unchanged, so folders already present are neither repeated nor moved.
    void tool_path_data() {
        QTest::addColumn<support::Platform>("platform");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("usual linux") << support::Platform::Linux << "/usr/bin:/bin"
                                     << "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
        // An empty path must not leave a separator at the end, because on POSIX systems an empty
        // PATH entry means the current folder.
        QTest::newRow("nothing set") << support::Platform::MacOS << ""
                                     << "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
        QTest::newRow("all present") << support::Platform::MacOS
                                     << "/bin:/usr/bin:/usr/local/bin:/opt/homebrew/bin"
                                     << "/bin:/usr/bin:/usr/local/bin:/opt/homebrew/bin";
        // /usr/bin is already there, so only the other three folders are added before the fake
        // one.
        QTest::newRow("fake tools stay first after the extras")
            << support::Platform::Linux << "/tmp/fake/bin:/usr/bin"
            << "/opt/homebrew/bin:/usr/local/bin:/bin:/tmp/fake/bin:/usr/bin";
        QTest::newRow("windows separator") << support::Platform::Windows << "C:\\Tools"
                                           << "/opt/homebrew/bin;/usr/local/bin;/usr/bin;/bin;C:\\Tools";
    }
    void tool_path() {
        QFETCH(support::Platform, platform);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(comfyui_paths::with_extra_tool_paths(path.toStdString(), platform), expected.toStdString());
    }

    // The platform is an argument, so the Windows layout can be checked on any system.
    void venv_layout() {
        const fs::path f = "/e";
        QCOMPARE(comfyui_paths::venv_python(f, support::Platform::Windows),
                 fs::path("/e/.venv/Scripts/python.exe"));
        QCOMPARE(comfyui_paths::venv_pip(f, support::Platform::Windows),
                 fs::path("/e/.venv/Scripts/pip.exe"));
        QCOMPARE(comfyui_paths::venv_python(f, support::Platform::MacOS), fs::path("/e/.venv/bin/python"));
        QCOMPARE(comfyui_paths::venv_pip(f, support::Platform::Linux), fs::path("/e/.venv/bin/pip"));
    }
};

QTEST_GUILESS_MAIN(TestComfyuiPaths)
#include "test_comfyui_paths.moc"
