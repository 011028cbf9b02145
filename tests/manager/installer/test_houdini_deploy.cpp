/*
 * Exercises the writing of the Houdini package file: its exact bytes, the choice of the
 * preferences folder, the clearing away of older installations and the reaction to write errors.
 * Most tests create a plugin source and some preferences folders in a temporary home, call
 * write_houdini_package with options tied to that home, and compare the returned pair of success
 * and message with the files on disk. Clock, platform, environment and file writer are replaceable
 * through those options, which keeps the results repeatable. The last tests call the path helpers
 * directly: validation, recognition of application folders and version parsing.
 */
#include "manager/installer/houdini.h"
#include "support/process.h"
#include "testkit/std_to_string.h"
#include "testkit/temp_home.h"

#include <QtTest>

using namespace orvenmark;
using installer::HoudiniOptions;
using support::Platform;
namespace fs = std::filesystem;

// QtTest can only hold these types in data columns once they are registered, and the macro has to
// stand outside any namespace, ahead of the first addColumn that uses them.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(support::Platform)

namespace {

using testkit::make_tree;
// A fixed clock value. It becomes the name of the backup folder, so the tests can predict
// orvenmark_legacy_backup/1700000000.
constexpr std::int64_t kNow = 1700000000;

// A plugin source with everything the Houdini payload needs.
fs::path make_source(const fs::path& at) {
    // The installer refuses a source with missing pieces, so a file it newly requires has to be
    // added here, or the tests that expect success will fail.
    make_tree(at, {"houdini/otls/rop_orvenmark.render.1.0.hda",
                   "houdini/python3.11libs/houdini_comfyui_connection/__init__.py",
                   "houdini/python3.11libs/houdini_comfyui_connection/rop_render_core.py", "core/__init__.py",
                   "__init__.py", "src/rovivudure/nodes.py", "workflows/manifest.json"});
    return at;
}

// Pins everything that would otherwise come from the machine: home, platform, clock and an
// environment in which no variable is set. The root stands in for the file system root, so
// application folders are looked for below home/_root. The file writer keeps its default unless a
// test replaces it.
HoudiniOptions options_for(const fs::path& home, Platform platform = Platform::Linux) {
    HoudiniOptions options = installer::default_houdini_options();
    options.context.platform = platform;
    options.context.home = home;
    options.context.root = home / "_root";
    options.context.getenv = [](const std::string&) { return std::nullopt; };
    options.now_seconds = [] { return kNow; };
    return options;
}

}  // namespace

// The tests share no state; what they have in common comes from make_source and options_for. Slots
// ending in _data fill the table for the slot they are named after.
class TestHoudiniDeploy : public QObject {
    Q_OBJECT
private slots:
    // Pins the whole file byte for byte: indentation, key order and the missing final newline.
    // PYTHONPATH appears twice on purpose, the source folder with "prepend" and the Python
    // libraries with "append".
    void package_bytes_are_exact() {
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge");
        fs::create_directories(home.home() / "houdini20.5");
        const auto [ok, message] =
            installer::write_houdini_package(source, (home.home() / "houdini20.5").string(),
                                             fs::path("/srv/ComfyUI"), options_for(home.home()));
        QVERIFY2(ok, message.c_str());
        // Inserted without JSON escaping, which holds as long as the temporary path has no quotes,
        // backslashes or non-ASCII characters. The next test covers those.
        const std::string S = source.string();
        const std::string expected =
            "{\n    \"env\": [\n"
            "        {\n            \"HOUDINI_PATH\": {\n                \"value\": \"" +
            S +
            "/houdini\",\n"
            "                \"method\": \"prepend\"\n            }\n        },\n"
            "        {\n            \"PYTHONPATH\": {\n                \"value\": \"" +
            S +
            "\",\n"
            "                \"method\": \"prepend\"\n            }\n        },\n"
            "        {\n            \"PYTHONPATH\": {\n                \"value\": \"" +
            S +
            "/houdini/python3.11libs\",\n"
            "                \"method\": \"append\"\n            }\n        },\n"
            "        {\n            \"COMFYUI_PATH\": \"/srv/ComfyUI\"\n        },\n"
            "        {\n            \"ORVENMARK_BRIDGE_DIR\": \"" +
            S +
            "\"\n        },\n"
            "        {\n            \"BRACKENFOLD_BRIDGE_DIR\": \"" +
            S +
            "\"\n        }\n"
            "    ],\n    \"path\": \"" +
            S + "/houdini\"\n}";
        const fs::path package = home.home() / "houdini20.5" / "packages" / "orvenmark-comfyui-bridge.json";
        QCOMPARE(testkit::read_file(package), expected);
        // The message is a list of parts separated by " | ", with no part for cleaning or fallback
        // because neither took place.
        QCOMPARE(
            message,
            "Written Houdini package | target=" + package.string() + " | bridge=" + S +
                " | verify=package_json=ok; houdini_dir=ok; pythonlibs=ok; method=prepend+pythonlibs_append");
        // Without a ComfyUI folder the key is still written, with an empty value.
        QVERIFY(installer::houdini_package_text(source, std::nullopt).find("\"COMFYUI_PATH\": \"\"") !=
                std::string::npos);
    }

    void hostile_source_path_reads_back_equal() {
        testkit::TempHome home;
        const fs::path source = home.home() / "a \"quoted\" \\ caf\xC3\xA9 \xF0\x9F\x8E\xA8";
        const fs::path file = home.home() / "package.json";
        const std::string text = installer::houdini_package_text(source, source / "ComfyUI");
        // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be
        // negative and pass the check unnoticed.
        for (unsigned char c : text)
            QVERIFY2(c < 0x80, "the package is ASCII: other characters are \\u escapes");
        testkit::write_file(file, text);
        support::ProcessOptions run;
        // Python's own JSON parser serves as an independent reader, so an escaping mistake cannot
        // cancel itself out. The entries are addressed by position, env[1], env[3] and env[4],
        // which ties the script to the order of the list. The test needs python3 to be available.
        run.argv = {"python3", "-c",
                    "import json,sys\n"
                    "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                    "s=sys.argv[2]\n"
                    "ok=d['env'][1]['PYTHONPATH']['value']==s and d['env'][4]['ORVENMARK_BRIDGE_DIR']==s "
                    "and d['env'][3]['COMFYUI_PATH']==s+'/ComfyUI' and d['path']==s+'/houdini'\n"
                    "sys.exit(0 if ok else 3)",
                    file.string(), source.string()};
        const auto result = support::run_process(run);
        QVERIFY2(result.success(), result.error.c_str());
    }

    // One preferences folder holds every kind of leftover next to files that must survive.
    // Leftovers go two ways: retired ones into orvenmark_legacy_disabled, stale ones into a backup
    // folder named after the time.
    void legacy_preferences_are_cleaned() {
        testkit::TempHome home;
        const fs::path P = home.home() / "houdini20.5";
        const fs::path source = make_source(P / "orvenmark_src");  // a source kept inside the preferences
        // The copy already lying in orvenmark_legacy_disabled forces a name clash with the file of
        // the same name in otls. Entries ending in a slash are folders.
        make_tree(
            P, {"otls/rop_orvenmark.render.1.0.hda",
                "orvenmark_legacy_disabled/otls/rop_orvenmark.render.1.0.hda", "otls/cop_xxx.comfyui.1.0.hda",
                "otls/backup/old.hda", "otls/studio_tool.hda", "packages/houdini-comfyui.json",
                "packages/orvenmark-comfyui.json", "packages/unrelated.json", "python3.11libs/",
                "python3.10libs/", "python_panels/orvenmark_panel.pypanel", "scripts/create_vistaloom_hda.py",
                "scripts/externaldragdrop.py", "elsewhere/lib/keep.py"});
        // Its name gives nothing away; the path inside it is what marks it as a leftover.
        // unrelated.json stays in place.
        testkit::write_file(P / "packages" / "other_tool.json", "{\"path\": \"$HOME/houdini-comfyui\"}");
        // The installer's own package file also contains a legacy name, but it has to be
        // overwritten and not retired: it appears nowhere among the retired items in the message.
        testkit::write_file(P / "packages" / "orvenmark-comfyui-bridge.json",
                            "{\"old\": \"orvenmark-comfyui\"}");
        // Two links of the same name with different fates: this one leads outside the source and
        // is moved, the one in python3.10libs leads into the source and stays.
        fs::create_symlink(P / "elsewhere" / "lib", P / "python3.11libs" / "houdini_comfyui_connection");
        fs::create_symlink(source / "houdini" / "python3.11libs" / "houdini_comfyui_connection",
                           P / "python3.10libs" / "houdini_comfyui_connection");

        const auto [ok, message] =
            installer::write_houdini_package(source, P.string(), std::nullopt, options_for(home.home()));
        QVERIFY2(ok, message.c_str());
        const fs::path B = P / "orvenmark_legacy_backup" / std::to_string(kNow);
        const std::string p = P.string();
        // Pins the order as well as the wording, with other_tool.json ahead of
        // houdini-comfyui.json. The six moved items are the five files in the loop below plus the
        // python3.11libs link.
        QCOMPARE(
            message,
            "Written Houdini package | retired legacy OTL " + p +
                "/otls/rop_orvenmark.render.1.0.hda; "
                "retired legacy package " +
                p + "/packages/other_tool.json; retired legacy package " + p +
                "/packages/houdini-comfyui.json; moved 6 stale Houdini plugin item(s) to " + B.string() +
                " | target=" + p + "/packages/orvenmark-comfyui-bridge.json | bridge=" + source.string() +
                " | verify=package_json=ok; houdini_dir=ok; pythonlibs=ok; method=prepend+pythonlibs_append");

        // Retired flat, the second copy of a name numbered; moved items keep their place below the backup.
        QVERIFY(fs::is_regular_file(P / "orvenmark_legacy_disabled/otls/rop_orvenmark.render.1.0_1.hda"));
        QVERIFY(fs::is_regular_file(P / "orvenmark_legacy_disabled/packages/other_tool.json"));
        QVERIFY(fs::is_regular_file(P / "orvenmark_legacy_disabled/packages/houdini-comfyui.json"));
        // Both halves are needed: the file has to be in the backup at the same relative path and
        // gone from its old place, so a mere copy would fail.
        for (const char* moved :
             {"packages/orvenmark-comfyui.json", "otls/cop_xxx.comfyui.1.0.hda", "otls/backup/old.hda",
              "python_panels/orvenmark_panel.pypanel", "scripts/create_vistaloom_hda.py"})
            QVERIFY2(fs::is_regular_file(B / moved) && !fs::exists(P / moved), moved);
        // A link moves as a link; what it pointed at stays.
        QVERIFY(fs::is_symlink(B / "python3.11libs/houdini_comfyui_connection"));
        QVERIFY(fs::is_regular_file(P / "elsewhere/lib/keep.py"));
        // Left alone: other tools' files, the harmless drag-and-drop script, links into the source, the
        // source.
        for (const char* kept : {"otls/studio_tool.hda", "packages/unrelated.json",
                                 "scripts/externaldragdrop.py", "python3.10libs/houdini_comfyui_connection"})
            QVERIFY2(fs::exists(fs::symlink_status(P / kept)), kept);
        // This file has the same name as the retired one and lies below the same preferences
        // folder, yet it must survive because it belongs to the source in use.
        QVERIFY(fs::is_regular_file(source / "houdini/otls/rop_orvenmark.render.1.0.hda"));
        QVERIFY(
            fs::is_regular_file(source / "houdini/python3.11libs/houdini_comfyui_connection/__init__.py"));
        // The old content was replaced completely, not merged.
        QCOMPARE(testkit::read_file(P / "packages/orvenmark-comfyui-bridge.json"),
                 installer::houdini_package_text(source, std::nullopt));

        // A second run finds nothing more to move and keeps the first run's backups.
        const auto again =
            installer::write_houdini_package(source, P.string(), std::nullopt, options_for(home.home()));
        // The clock is fixed, so this run would use the same backup folder as the first. The check
        // on the script shows that the earlier backup is still in it.
        QVERIFY(again.first);
        QVERIFY2(again.second.find("moved") == std::string::npos, again.second.c_str());
        QVERIFY(fs::is_regular_file(B / "scripts/create_vistaloom_hda.py"));
    }

    // The otls folder is a link to a shared studio folder whose files carry legacy names. Moving
    // them would take them away from everyone else who uses that folder, so cleaning must not
    // reach through the link.
    void linked_otls_is_left_alone() {
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge");
        const fs::path P = home.home() / "houdini21.0";
        make_tree(home.home(), {"studio/otls/rop_orvenmark.render.1.0.hda", "studio/otls/cop_xxx.comfyui.hda",
                                "houdini21.0/"});
        fs::create_symlink(home.home() / "studio" / "otls", P / "otls");
        const auto [ok, message] =
            installer::write_houdini_package(source, P.string(), std::nullopt, options_for(home.home()));
        QVERIFY2(ok, message.c_str());
        QVERIFY(fs::is_regular_file(home.home() / "studio/otls/rop_orvenmark.render.1.0.hda"));
        QVERIFY(fs::is_regular_file(home.home() / "studio/otls/cop_xxx.comfyui.hda"));
        // Neither folder may appear when there was nothing to retire or move.
        QVERIFY(!fs::exists(P / "orvenmark_legacy_disabled"));
        QVERIFY(!fs::exists(P / "orvenmark_legacy_backup"));
    }

    // The columns are the folder asked for, the folder name that should receive the package,
    // whether the message must mention a fallback, and an optional further text. {H} is replaced
    // by the home folder in the test.
    void candidates_data() {
        QTest::addColumn<std::string>("requested");
        QTest::addColumn<std::string>("written_in");
        QTest::addColumn<bool>("fallback");
        QTest::addColumn<std::string>("also");
        // Choosing the packages folder itself means its parent, and that does not count as a
        // fallback.
        QTest::newRow("packages folder chosen") << std::string("{H}/houdini20.5/packages")
                                                << std::string("houdini20.5") << false << std::string();
        // With 19.5, 20.5 and 21.0 present, an unusable choice leads to the newest, houdini21.0.
        QTest::newRow("missing folder")
            << std::string("{H}/gone") << std::string("houdini21.0") << true << std::string();
        QTest::newRow("application folder")
            << std::string("/opt/hfs20.5") << std::string("houdini21.0") << true << std::string();
        // An old version is still written to when the user chose it; it adds a warning but does
        // not fail.
        QTest::newRow("old version warns")
            << std::string("{H}/houdini19.5") << std::string("houdini19.5") << false
            << std::string(
                   "WARNING: Houdini 19.5 is not supported - Orvenmark requires Houdini 20.5 or newer");
    }
    void candidates() {
        QFETCH(std::string, requested);
        QFETCH(std::string, written_in);
        QFETCH(bool, fallback);
        QFETCH(std::string, also);
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge");
        make_tree(home.home(), {"houdini19.5/", "houdini20.5/", "houdini21.0/"});
        const std::string chosen = testkit::fill_home(requested, home.home());
        const auto [ok, message] =
            installer::write_houdini_package(source, chosen, std::nullopt, options_for(home.home()));
        QVERIFY2(ok, message.c_str());
        QVERIFY(fs::is_regular_file(home.home() / written_in / "packages" / installer::HOUDINI_PACKAGE_NAME));
        // Mirrors the installer's treatment of a chosen packages folder; 9 is the length of
        // "/packages". For example, {H}/houdini20.5/packages becomes {H}/houdini20.5. The size
        // test comes first so that the subtraction cannot wrap around for a short path.
        const std::string requested_folder =
            chosen.size() > 9 && chosen.substr(chosen.size() - 9) == "/packages"
                ? chosen.substr(0, chosen.size() - 9)
                : chosen;
        // Comparing with the flag checks both directions: the note must be there after a fallback
        // and must be absent otherwise.
        QCOMPARE(message.find(" | fallback_from=" + requested_folder + " |") != std::string::npos, fallback);
        if (!also.empty()) QVERIFY2(message.find(also) != std::string::npos, message.c_str());
    }

    // The home holds no preferences folder at all, so there is nothing to fall back on. The error
    // names the folder that was asked for.
    void no_candidate_left() {
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge");
        const std::string chosen = (home.home() / "gone").string();
        QCOMPARE(
            installer::write_houdini_package(source, chosen, std::nullopt, options_for(home.home())),
            std::make_pair(false, "Failed to write: no usable Houdini preferences folder (" + chosen + ")"));
    }

    // The source is checked before anything in the preferences is touched. A legacy file lies
    // ready in otls, and it would have been retired if cleaning had run first.
    void incomplete_source_touches_nothing() {
        testkit::TempHome home;
        make_tree(home.home(), {"houdini20.5/otls/rop_orvenmark.render.1.0.hda", "bridge/houdini/otls/"});
        const auto [ok, message] =
            installer::write_houdini_package(home.home() / "bridge", (home.home() / "houdini20.5").string(),
                                             std::nullopt, options_for(home.home()));
        QVERIFY(!ok);
        // rfind with position 0 tests for a prefix. The expected text ends in a comma because more
        // missing files follow, and those are not pinned here.
        QVERIFY2(message.rfind("Houdini plugin source is incomplete: Plugin cache is incomplete; missing: "
                               "houdini/otls/rop_orvenmark.render.1.0.hda, ",
                               0) == 0,
                 message.c_str());
        // Not even the empty packages folder may be left behind.
        QVERIFY(!fs::exists(home.home() / "houdini20.5" / "packages"));
        QVERIFY(fs::exists(home.home() / "houdini20.5/otls/rop_orvenmark.render.1.0.hda"));
    }

    // The error code decides what follows: refused access moves on to the next preferences folder,
    // any other tested error ends the attempt.
    void write_errors_data() {
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("next_candidate");
        QTest::newRow("permission refused: the next folder") << EACCES << true;
        QTest::newRow("operation not permitted: the next folder") << EPERM << true;
        QTest::newRow("disk error: stop") << EIO << false;
    }
    void write_errors() {
        QFETCH(int, error);
        QFETCH(bool, next_candidate);
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge");
        make_tree(home.home(), {"houdini20.5/", "houdini21.0/"});
        const fs::path chosen = home.home() / "houdini20.5";
        auto options = options_for(home.home());
        // Fails for files two levels below the chosen folder: houdini20.5/packages/name.json has
        // packages as its parent and houdini20.5 above that. Writes elsewhere really happen, so a
        // fallback can succeed.
        options.write_file = [&](const fs::path& file, const std::string& bytes) {
            if (file.parent_path().parent_path() == chosen)
                throw fs::filesystem_error("cannot write", file,
                                           std::error_code(error, std::generic_category()));
            testkit::write_file(file, bytes);
        };
        const auto [ok, message] =
            installer::write_houdini_package(source, chosen.string(), std::nullopt, options);
        // A refused folder is no failure as long as another one takes the package, so success and
        // falling back coincide in these rows.
        QCOMPARE(ok, next_candidate);
        if (next_candidate) {
            QVERIFY(
                fs::is_regular_file(home.home() / "houdini21.0/packages" / installer::HOUDINI_PACKAGE_NAME));
            QVERIFY2(message.find(" | fallback_from=" + chosen.string() + " |") != std::string::npos,
                     message.c_str());
        } else {
            QVERIFY2(message.rfind("Failed to write: ", 0) == 0, message.c_str());
            // After the disk error the second folder must be untouched, although it would have
            // been writable.
            QVERIFY(!fs::exists(home.home() / "houdini21.0/packages"));
        }
    }

    // On Windows, leftovers are also cleared from Houdini's application folder, not just from the
    // preferences.
    void windows_application_folders_are_cleaned() {
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge");
        // The drive letter becomes a folder below the context's root: _root/C stands for C:, which
        // lets the Windows rules run on another system.
        const fs::path app = home.home() / "_root/C/Program Files/Side Effects Software/Houdini 20.5.410";
        make_tree(app, {"houdini-comfyui/python/x.py", "packages/ok.json"});
        // Recognised by its content, since the name bridge.json says little; ok.json beside it
        // must stay.
        testkit::write_file(app / "packages" / "bridge.json", "{\"hpath\": \"sop_orvenmark.vistaloom\"}");
        make_tree(home.home(), {"Documents/houdini20.5/"});
        const auto [ok, message] =
            installer::write_houdini_package(source, (home.home() / "Documents/houdini20.5").string(),
                                             std::nullopt, options_for(home.home(), Platform::Windows));
        QVERIFY2(ok, message.c_str());
        QVERIFY2(message.find("retired legacy install bridge dir " + (app / "houdini-comfyui").string()) !=
                     std::string::npos,
                 message.c_str());
        // The folder is moved whole, so its inner path python/x.py is kept below bridge_dirs.
        // Retired items stay within the application folder they came from and do not go to the
        // user's preferences.
        QVERIFY(
            fs::is_regular_file(app / "orvenmark_legacy_disabled/bridge_dirs/houdini-comfyui/python/x.py"));
        QVERIFY(fs::is_regular_file(app / "orvenmark_legacy_disabled/packages/bridge.json"));
        QVERIFY(fs::is_regular_file(app / "packages/ok.json"));
    }

    void validation_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<std::string>("path");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<std::string>("message");
        QTest::newRow("missing") << Platform::Linux << std::string("{H}/gone") << false
                                 << std::string("Path does not exist");
        QTest::newRow("only otls") << Platform::Linux << std::string("{H}/p") << true
                                   << std::string("Houdini prefs found (otls)");
        // The q folder has both houdini.env and otls; the message names houdini.env, which fixes
        // the order of the checks.
        QTest::newRow("env before otls") << Platform::Linux << std::string("{H}/q") << true
                                         << std::string("Houdini prefs found (houdini.env)");
        // An empty folder is accepted, with a message that admits the guess.
        QTest::newRow("plain folder") << Platform::Linux << std::string("{H}/r") << true
                                      << std::string("Directory exists (assuming valid)");
        // This folder contains otls and would otherwise pass as preferences, so the check for an
        // install path has to come before the search for known contents.
        QTest::newRow("program files")
            << Platform::Windows << std::string("{H}/Program Files/Side Effects") << false
            << std::string(
                   "This looks like the Houdini install directory. Select your user "
                   "prefs folder (Documents/houdini20.x).");
    }
    void validation() {
        QFETCH(Platform, platform);
        QFETCH(std::string, path);
        QFETCH(bool, ok);
        QFETCH(std::string, message);
        testkit::TempHome home;
        make_tree(home.home(),
                  {"p/otls/", "q/otls/", "q/houdini.env", "r/", "Program Files/Side Effects/otls/"});
        // Only the context is used: validation needs the platform and home but neither the clock
        // nor the writer.
        auto ctx = options_for(home.home(), platform).context;
        QCOMPARE(installer::validate_houdini_prefs(testkit::fill_home(path, home.home()), ctx),
                 std::make_pair(ok, message));
    }

    // None of these paths is created. The verdict comes from the text and the platform alone, so
    // all three systems can be tested on any machine.
    void application_folders_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<std::string>("path");
        QTest::addColumn<bool>("app");
        // A folder inside the installation counts as well, not just its top.
        QTest::newRow("linux hfs") << Platform::Linux << std::string("/opt/hfs20.5/bin") << true;
        QTest::newRow("linux prefs") << Platform::Linux << std::string("/home/me/houdini20.5") << false;
        QTest::newRow("macos applications")
            << Platform::MacOS << std::string("/Applications/Houdini/Houdini20.5") << true;
        QTest::newRow("macos framework")
            << Platform::MacOS << std::string("/x/Houdini.framework/Resources") << true;
        QTest::newRow("macos prefs") << Platform::MacOS
                                     << std::string("/Users/me/Library/Preferences/houdini/20.5") << false;
        // The capitals show that the comparison ignores case on Windows, and the separators are
        // backslashes.
        QTest::newRow("windows program files")
            << Platform::Windows << std::string("C:\\PROGRAM FILES\\Side Effects") << true;
        QTest::newRow("windows documents")
            << Platform::Windows << std::string("C:\\Users\\me\\Documents\\houdini20.5") << false;
    }
    void application_folders() {
        QFETCH(Platform, platform);
        QFETCH(std::string, path);
        QFETCH(bool, app);
        QCOMPARE(installer::is_houdini_install_path(path, platform), app);
    }

    void versions_and_usable_folders() {
        using V = std::optional<std::pair<int, int>>;
        // The version is read from the folder name, with or without the "houdini" prefix. The
        // third case also accepts a capital H and looks past a trailing packages folder.
        QCOMPARE(installer::houdini_version_from_pref_dir("/h/houdini20.5"), V({20, 5}));
        QCOMPARE(installer::houdini_version_from_pref_dir("/h/21.0"), V({21, 0}));
        QCOMPARE(installer::houdini_version_from_pref_dir("/h/Houdini19.5/packages"), V({19, 5}));
        // A name without a number gives no version, and neither does one with a letter after it:
        // "houdini20.5b" is refused as a whole and not read as 20.5.
        QCOMPARE(installer::houdini_version_from_pref_dir("/h/houdini"), V());
        QCOMPARE(installer::houdini_version_from_pref_dir("/h/houdini20.5b"), V());

        testkit::TempHome home;
        make_tree(home.home(), {"houdini20.5/packages/"});
        const auto ctx = options_for(home.home()).context;
        // An empty choice and a folder that does not exist both give no result. In between, "~" is
        // expanded with the context's home and a packages folder is turned into its parent.
        QCOMPARE(installer::usable_houdini_pref_dir("", ctx), std::optional<fs::path>());
        QCOMPARE(installer::usable_houdini_pref_dir("~/houdini20.5/packages", ctx),
                 std::optional(home.home() / "houdini20.5"));
        QCOMPARE(installer::usable_houdini_pref_dir("~/houdini21.0", ctx), std::optional<fs::path>());
    }
};

// The test program runs without a display, and the .moc include has to follow the class, whose
// meta-object code it holds.
QTEST_GUILESS_MAIN(TestHoudiniDeploy)
#include "test_houdini_deploy.moc"
