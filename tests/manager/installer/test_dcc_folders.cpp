/*
 * Checks how folders of installed 3D, compositing and Adobe programs are found and how a folder
 * picked by the user is judged, without needing those programs. Each scenario builds a small tree
 * in a temporary home, describes platform, home, system root and environment in a context, and
 * passes that context to the function under test. Table rows name the function as text, and two
 * lookup tables turn that text into a function pointer. The order is fixed: the tree must be on
 * disk before the function runs, since results depend on what exists there.
 */
#include "manager/installer/dcc_folders.h"
#include "testkit/std_to_string.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <chrono>
#include <map>

using namespace orvenmark;
using config::DccContext;
using support::Platform;
namespace fs = std::filesystem;

// Qt Test stores table cells through the meta-type system, so the non-Qt types used as columns are
// declared here, ahead of the addColumn and QFETCH calls that name them.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(support::Platform)

namespace {

// Folders end in "/", everything else is a file. Paths are relative to home.
void make_tree(const fs::path& home, const QStringList& entries) {
    // Rows hold a QStringList because Qt already knows that type as a column; the shared helper
    // takes standard strings, so the entries are converted here.
    std::vector<std::string> names;
    for (const QString& entry : entries) names.push_back(entry.toStdString());
    testkit::make_tree(home, names);
}

// Builds the whole world a finder or validator is told about. The platform is plain data, so
// Windows and macOS rules can be exercised on another host.
DccContext context_for(Platform platform, const fs::path& home, std::map<std::string, std::string> env = {}) {
    DccContext ctx;
    ctx.platform = platform;
    ctx.home = home;
    // System-wide locations hang below this folder inside the temporary home. A row can therefore
    // place "_root/Applications/..." or "_root/C/Program Files/..." without touching the real
    // machine.
    ctx.root = home / "_root";
    // The map is captured by copy because the callback lives on in the returned context after the
    // parameter is gone. A name not in the map yields nullopt, so variables set on the host do not
    // show through this callback.
    ctx.getenv = [env](const std::string& name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    return ctx;
}

using Finder = std::optional<fs::path> (*)(const DccContext&);
// Maps the text in the "finder" column to the function to call. Callers use at(), so a misspelled
// name throws instead of adding an empty pointer. A new finder needs an entry here before a row
// can name it.
const std::map<std::string, Finder>& finders() {
    static const std::map<std::string, Finder> table = {
        {"houdini", config::find_houdini_pref_dir},      {"blender", config::find_blender_addons_dir},
        {"cinema4d", config::find_cinema4d_plugins_dir}, {"unreal", config::find_unreal_engine_dir},
        {"maya", config::find_maya_scripts_dir},         {"max", config::find_max_scripts_dir},
        {"nuke", config::find_nuke_plugin_dir},          {"ae", config::find_ae_extensions_dir},
        {"ps", config::find_ps_uxp_plugins_dir},
    };
    return table;
}

using Validator = config::Validation (*)(const std::string&, const DccContext&);
// Same scheme for the validators, which take the path as text and return a pair of verdict and
// message. There is no "houdini" key here, so a validator row cannot use that name.
const std::map<std::string, Validator>& validators() {
    static const std::map<std::string, Validator> table = {
        {"blender", config::validate_blender_addons}, {"cinema4d", config::validate_cinema4d_plugins},
        {"unreal", config::validate_unreal_engine},   {"maya", config::validate_maya_scripts},
        {"max", config::validate_max_scripts},        {"nuke", config::validate_nuke_plugin_dir},
        {"ae", config::validate_ae_extensions},       {"ps", config::validate_ps_uxp_plugins},
    };
    return table;
}

}  // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data is not a test itself
// but fills the table for the slot with the same name, so the two must be renamed together.
class TestDccFolders : public QObject {
    Q_OBJECT
private slots:
    // Rows are chosen so that a plausible but different rule would give another answer: the tree
    // often holds a decoy that is newer, wrongly cased or in a place searched later.
    void finders_data() {
        QTest::addColumn<std::string>("finder");
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<std::string>("expected");  // relative to home; "" for nothing

        // "houdini22.0" has no trailing slash and so becomes a file. It would win on version if
        // files counted, but the expected result is the 21.0 folder.
        QTest::newRow("houdini linux: 21.0 above 20.5, files passed over")
            << std::string("houdini") << Platform::Linux
            << QStringList{"houdini20.5/", "houdini21.0/", "houdini22.0"} << std::string("houdini21.0");
        QTest::newRow("houdini macos")
            << std::string("houdini") << Platform::MacOS
            << QStringList{"Library/Preferences/houdini/20.5/", "Library/Preferences/houdini/21.0/"}
            << std::string("Library/Preferences/houdini/21.0");
        // Capital H sorts before lower-case h in plain byte order, which would put 20.5 last and
        // make it the winner. Expecting 21.0 shows that case is ignored when ordering as well as
        // when matching.
        QTest::newRow("houdini windows ignores case in match and order")
            << std::string("houdini") << Platform::Windows
            << QStringList{"Documents/houdini20.5/", "Documents/Houdini21.0/"}
            << std::string("Documents/Houdini21.0");
        // Here the capital H keeps the 21.0 folder from matching at all, so the older 20.5 is the
        // answer.
        QTest::newRow("houdini linux keeps case")
            << std::string("houdini") << Platform::Linux << QStringList{"Houdini21.0/", "houdini20.5/"}
            << std::string("houdini20.5");
        // Versions are ordered as text: "4.2" and "4.10" first differ at the third character, and
        // '2' is greater than '1'. A numeric comparison would pick 4.10 and fail this row.
        QTest::newRow("blender 4.2 above 4.10")
            << std::string("blender") << Platform::Linux
            << QStringList{".config/blender/4.10/scripts/addons/", ".config/blender/4.2/scripts/addons/"}
            << std::string(".config/blender/4.2/scripts/addons");
        // The file "5.0" is skipped, and the 4.3 folder has no scripts/addons below it. The finder
        // still returns the full add-ons path, so a result need not exist on disk yet.
        QTest::newRow("blender version without add-ons, file entry passed over")
            << std::string("blender") << Platform::Linux
            << QStringList{".config/blender/5.0", ".config/blender/4.3/"}
            << std::string(".config/blender/4.3/scripts/addons");
        // With no Blender configuration folder the finder returns nothing rather than raising an
        // error.
        QTest::newRow("blender missing base")
            << std::string("blender") << Platform::Linux << QStringList{} << std::string();
        QTest::newRow("blender windows")
            << std::string("blender") << Platform::Windows
            << QStringList{"AppData/Roaming/Blender Foundation/Blender/4.1/"}
            << std::string("AppData/Roaming/Blender Foundation/Blender/4.1/scripts/addons");
        // The tree holds a folder that fits the Windows layout, to show that Linux gives nothing
        // even when such a folder is present.
        QTest::newRow("cinema4d linux never")
            << std::string("cinema4d") << Platform::Linux
            << QStringList{"AppData/Roaming/Maxon/Cinema 4D 2025/"} << std::string();
        // This row and the next differ by one entry. Without Library/Preferences/Maxon the
        // installed application is not considered; with that folder present, even empty, the
        // search goes on to Applications.
        QTest::newRow("cinema4d macos without prefs ignores applications")
            << std::string("cinema4d") << Platform::MacOS
            << QStringList{"_root/Applications/Maxon Cinema 4D 2025/plugins/"} << std::string();
        QTest::newRow("cinema4d macos falls back to applications")
            << std::string("cinema4d") << Platform::MacOS
            << QStringList{"Library/Preferences/Maxon/", "_root/Applications/Maxon Cinema 4D 2025/plugins/"}
            << std::string("_root/Applications/Maxon Cinema 4D 2025/plugins");
        // Program Files has the highest year, 2026, yet a match in the user's preferences wins. Of
        // the two there, "Cinema 4D 2024_X" is expected over "Maxon Cinema 4D 2025_X", and
        // "plugins" is appended although the tree lacks it.
        QTest::newRow("cinema4d windows prefs before program files")
            << std::string("cinema4d") << Platform::Windows
            << QStringList{"AppData/Roaming/Maxon/Maxon Cinema 4D 2025_X/",
                           "AppData/Roaming/Maxon/Cinema 4D 2024_X/",
                           "_root/C/Program Files/Maxon/Cinema 4D 2026/plugins/"}
            << std::string("AppData/Roaming/Maxon/Cinema 4D 2024_X/plugins");
        // The empty preferences folder yields no match, so the search moves on to Program Files.
        QTest::newRow("cinema4d windows program files")
            << std::string("cinema4d") << Platform::Windows
            << QStringList{"AppData/Roaming/Maxon/", "_root/C/Program Files/Maxon/Cinema 4D 2025/plugins/"}
            << std::string("_root/C/Program Files/Maxon/Cinema 4D 2025/plugins");
        // The version is settled first: 2025 wins although only 2024 has a scripts folder, and the
        // result is then the version folder itself. "prefs" is passed over although as text it
        // sorts after the digits.
        QTest::newRow("maya newest version only")
            << std::string("maya") << Platform::Linux
            << QStringList{"maya/2024/scripts/", "maya/2025/", "maya/prefs/"} << std::string("maya/2025");
        QTest::newRow("maya macos scripts") << std::string("maya") << Platform::MacOS
                                            << QStringList{"Library/Preferences/Autodesk/maya/2025/scripts/"}
                                            << std::string("Library/Preferences/Autodesk/maya/2025/scripts");
        // The test slot sets LOCALAPPDATA to "_local" below home. The 2024 folder found there is
        // preferred to the 2025 one in Program Files.
        QTest::newRow("max local app data")
            << std::string("max") << Platform::Windows
            << QStringList{"_local/Autodesk/3dsMax/2024 - 64bit/ENU/scripts/startup/",
                           "_root/C/Program Files/Autodesk/3ds Max 2025/scripts/startup/"}
            << std::string("_local/Autodesk/3dsMax/2024 - 64bit/ENU/scripts/startup");
        // Nothing exists under C, so the match must come from D. Drive letters are plain folder
        // names below the context's root.
        QTest::newRow("max second drive")
            << std::string("max") << Platform::Windows
            << QStringList{"_root/D/Program Files/Autodesk/3ds Max 2025/scripts/startup/"}
            << std::string("_root/D/Program Files/Autodesk/3ds Max 2025/scripts/startup");
        QTest::newRow("max not on macos")
            << std::string("max") << Platform::MacOS
            << QStringList{"_root/C/Program Files/Autodesk/3ds Max 2025/scripts/startup/"} << std::string();
        QTest::newRow("nuke") << std::string("nuke") << Platform::Linux << QStringList{".nuke/"}
                              << std::string(".nuke");
        // Only the application is present. Finding it is enough to return the per-user CEP path,
        // which does not exist yet.
        QTest::newRow("after effects macos application means the CEP folder to be")
            << std::string("ae") << Platform::MacOS
            << QStringList{"_root/Applications/Adobe After Effects 2025/"}
            << std::string("Library/Application Support/Adobe/CEP/extensions");
        QTest::newRow("after effects linux without folder")
            << std::string("ae") << Platform::Linux << QStringList{} << std::string();
        // COMMONPROGRAMFILES is not set for these rows, so the expected path is the default one on
        // drive C.
        QTest::newRow("photoshop windows common files")
            << std::string("ps") << Platform::Windows
            << QStringList{"_root/C/Program Files/Common Files/Adobe/UXP/extensions/"}
            << std::string("_root/C/Program Files/Common Files/Adobe/UXP/extensions");
        // As with After Effects, the application alone is enough, but the folder returned lies in
        // the system Library below root and not in the user's.
        QTest::newRow("photoshop macos application")
            << std::string("ps") << Platform::MacOS << QStringList{"_root/Applications/Adobe Photoshop 2025/"}
            << std::string("_root/Library/Application Support/Adobe/UXP/extensions");
        QTest::newRow("photoshop linux")
            << std::string("ps") << Platform::Linux << QStringList{".adobe/UXP/extensions/"}
            << std::string(".adobe/UXP/extensions");
    }
    // Runs once per row with a fresh temporary home, so folders from one row cannot affect the
    // next.
    void finders() {
        QFETCH(std::string, finder);
        QFETCH(Platform, platform);
        QFETCH(QStringList, tree);
        QFETCH(std::string, expected);
        testkit::TempHome home;
        make_tree(home.home(), tree);
        const auto ctx =
            context_for(platform, home.home(), {{"LOCALAPPDATA", (home.home() / "_local").string()}});
        // The leading :: is needed because the slot of the same name hides the table function
        // inside the class.
        const auto found = ::finders().at(finder)(ctx);
        // An empty optional is mapped to "", matching the rows that expect nothing. The path is
        // made relative because the temporary home's location is not known to the table, and
        // generic_string keeps forward slashes on a Windows host.
        QCOMPARE(found ? found->lexically_relative(home.home()).generic_string() : std::string(), expected);
    }

    // The variable replaces the default location, drive included. No folder is created here, so
    // the expected path comes from the variable alone and not from a search of the disk.
    void photoshop_folder_follows_common_program_files() {
        testkit::TempHome home;
        const auto ctx = context_for(Platform::Windows, home.home(), {{"COMMONPROGRAMFILES", "E:/Shared"}});
        QCOMPARE(config::adobe_extensions_dir(config::AdobeExtensions::Uxp, ctx),
                 fs::path("E:/Shared/Adobe/UXP/extensions"));
    }

    // The choice goes by the folder's modification time, limited to folders that hold a .uproject
    // file.
    void unreal_newest_project_with_uproject() {
        testkit::TempHome home;
        const fs::path projects = home.home() / "Documents" / "Unreal Projects";
        make_tree(projects, {"Old/Old.uproject", "Mid/Mid.uproject", "Newest/readme.txt"});
        // Times are set after the files are made, because creating an entry in a folder updates
        // that folder's own time. Newest is one hour old but holds only a readme, so Mid at two
        // hours beats Old at three.
        const auto now = fs::file_time_type::clock::now();
        fs::last_write_time(projects / "Old", now - std::chrono::hours(3));
        fs::last_write_time(projects / "Mid", now - std::chrono::hours(2));
        fs::last_write_time(projects / "Newest", now - std::chrono::hours(1));
        QCOMPARE(config::find_unreal_engine_dir(context_for(Platform::Windows, home.home())),
                 std::optional(projects / "Mid"));
        // Touching Old reverses the order and proves that the time decides, not the name. The same
        // tree also serves macOS, since the projects folder is the same there.
        fs::last_write_time(projects / "Old", now);
        QCOMPARE(config::find_unreal_engine_dir(context_for(Platform::MacOS, home.home())),
                 std::optional(projects / "Old"));
        // On Linux the result is empty even though the projects are still in place.
        QVERIFY(!config::find_unreal_engine_dir(context_for(Platform::Linux, home.home())));
    }

    // A folder that is missing and one that cannot be read are different outcomes: the first gives
    // an empty result, the second must reach the caller as an exception.
    void a_folder_that_cannot_be_listed_raises() {
        testkit::TempHome home;
        fs::create_directories(home.home() / ".config");
        // The relative target resolves next to the link and so leads back to it. Following it
        // fails with a filesystem error instead of reporting that nothing is there.
        fs::create_symlink("blender", home.home() / ".config" / "blender");  // a link to itself
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error,
                                 config::find_blender_addons_dir(context_for(Platform::Linux, home.home())));
        // The validator must raise as well, rather than report the path as missing.
        QVERIFY_THROWS_EXCEPTION(fs::filesystem_error, config::validate_nuke_plugin_dir(
                                                           (home.home() / ".config" / "blender").string(),
                                                           context_for(Platform::Linux, home.home())));
    }

    // All rows share one tree, built in the test slot, so a path here must match an entry there
    // unless the row is about a missing folder. {H} may also appear in the message column.
    void validators_data() {
        QTest::addColumn<std::string>("validator");
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<std::string>("path");  // {H} is home
        QTest::addColumn<bool>("ok");
        QTest::addColumn<std::string>("message");
        const auto L = Platform::Linux;
        const auto W = Platform::Windows;
        const std::string missing = "Path does not exist";
        // Used where a path exists but does not look like the expected folder. The verdict is
        // still true.
        const std::string assumed = "Directory exists (assuming valid)";
        QTest::newRow("blender addons") << std::string("blender") << L << std::string("{H}/b/scripts/addons")
                                        << true << std::string("Blender addons directory found");
        // The tree has both spellings. On Linux the capitalised one is not recognised as an
        // add-ons folder, so it gets only the weaker message.
        QTest::newRow("blender case counts")
            << std::string("blender") << L << std::string("{H}/b/Scripts/Addons") << true << assumed;
        QTest::newRow("blender missing")
            << std::string("blender") << L << std::string("{H}/nothing") << false << missing;
        // The tree does contain .nuke below home, so expanding the tilde would turn this row into
        // a success.
        QTest::newRow("tilde is not expanded")
            << std::string("nuke") << L << std::string("~/.nuke") << false << missing;
        QTest::newRow("empty text") << std::string("cinema4d") << L << std::string() << false << missing;
        // The trailing slash must not stop the last component from being read as "plugins".
        QTest::newRow("cinema4d plugins") << std::string("cinema4d") << L << std::string("{H}/c/plugins/")
                                          << true << std::string("Cinema 4D plugins directory found");
        QTest::newRow("unreal project") << std::string("unreal") << L << std::string("{H}/Proj") << true
                                        << std::string("UE Project: Proj");
        // The chosen folder has no .uproject file of its own; it is found one level up, and the
        // message names the project and not "Plugins".
        QTest::newRow("unreal project plugins")
            << std::string("unreal") << L << std::string("{H}/Proj/Plugins") << true
            << std::string("UE Project: Proj");
        QTest::newRow("unreal engine component")
            << std::string("unreal") << L << std::string("{H}/UE_5.3/Engine/Binaries") << false
            << std::string(
                   "This is the Engine path — please select your UE project folder instead (the folder "
                   "with the .uproject file)");
        // This path has no Engine component. What marks it as an engine folder is the Developer
        // folder inside Plugins, in contrast to the row before.
        QTest::newRow("unreal plugins with developer")
            << std::string("unreal") << L << std::string("{H}/UE/Plugins") << false
            << std::string(
                   "This is the Engine path — please select your UE project folder instead (the folder "
                   "with the .uproject file)");
        QTest::newRow("unreal nothing") << std::string("unreal") << L << std::string("{H}/b") << false
                                        << std::string(
                                               "No .uproject file found — select the UE project folder "
                                               "(containing the .uproject file)");
        // This row and the next use the same folder and differ only in platform: Windows rejects
        // it as an install directory, Linux accepts it because it is a scripts folder.
        QTest::newRow("maya program files on windows")
            << std::string("maya") << W << std::string("{H}/Program Files/Autodesk/scripts") << false
            << std::string(
                   "This looks like the Maya install directory. Select your user scripts folder "
                   "(Documents/maya/<version>/scripts).");
        QTest::newRow("maya program files elsewhere")
            << std::string("maya") << L << std::string("{H}/Program Files/Autodesk/scripts") << true
            << std::string("Maya scripts dir ({H}/Program Files/Autodesk/scripts)");
        QTest::newRow("maya version folder") << std::string("maya") << L << std::string("{H}/maya/2025")
                                             << true << std::string("Maya scripts dir ({H}/maya/2025)");
        // The message carries just the folder name, while the scripts and version rows show the
        // full path. The tree also puts 2025 and scripts inside this folder.
        QTest::newRow("maya prefs") << std::string("maya") << L << std::string("{H}/maya") << true
                                    << std::string("Maya prefs (maya)");
        // An existing but unrelated folder is refused here, unlike Blender and Nuke, where
        // existence alone is accepted.
        QTest::newRow("maya other") << std::string("maya") << L << std::string("{H}/c") << false
                                    << std::string("Not a valid Maya scripts directory");
        QTest::newRow("max scripts") << std::string("max") << L << std::string("{H}/max/scripts") << true
                                     << std::string("3ds Max scripts ({H}/max/scripts)");
        QTest::newRow("max folder") << std::string("max") << L << std::string("{H}/3ds Max 2025") << true
                                    << std::string("3ds Max directory (3ds Max 2025)");
        QTest::newRow("max other") << std::string("max") << L << std::string("{H}/b") << false
                                   << std::string("Not a valid 3ds Max scripts directory");
        QTest::newRow("nuke folder") << std::string("nuke") << L << std::string("{H}/.nuke") << true
                                     << std::string("Nuke plugin directory found");
        // The check asks only whether the path exists, so a regular file passes and gets the same
        // message as an unrecognised folder.
        QTest::newRow("a file counts as existing")
            << std::string("nuke") << L << std::string("{H}/file.txt") << true << assumed;
        QTest::newRow("ae cep") << std::string("ae") << L << std::string("{H}/Adobe/CEP/extensions") << true
                                << std::string("CEP extensions directory found");
        // An application path is accepted, and the message tells the user that the install goes to
        // another folder.
        QTest::newRow("ae application")
            << std::string("ae") << L << std::string("{H}/Adobe After Effects 2025/Support Files/Plug-ins")
            << true
            << std::string(
                   "After Effects app path detected — Orvenmark will install into the CEP extensions "
                   "directory");
        // For Photoshop a missing path is a success, because the folder will be created. The
        // Blender and Nuke rows expect false for the same situation.
        QTest::newRow("ps missing") << std::string("ps") << L << std::string("~/nowhere") << true
                                    << std::string("UXP extensions directory will be created");
        QTest::newRow("ps application")
            << std::string("ps") << L << std::string("{H}/Adobe Photoshop 2025") << true
            << std::string(
                   "Photoshop app path detected — Orvenmark will install into the shared UXP extensions "
                   "directory");
        // Folder "b" has nothing to do with UXP; an existing folder that is not an application
        // path is simply reported as found.
        QTest::newRow("ps folder") << std::string("ps") << L << std::string("{H}/b") << true
                                   << std::string("UXP extensions directory found");
    }
    void validators() {
        QFETCH(std::string, validator);
        QFETCH(Platform, platform);
        QFETCH(std::string, path);
        QFETCH(bool, ok);
        QFETCH(std::string, message);
        testkit::TempHome home;
        // The same tree is made for each row. It holds b/scripts/addons and b/Scripts/Addons side
        // by side, which needs a file system that tells case apart to give two folders.
        make_tree(home.home(),
                  {"b/scripts/addons/", "b/Scripts/Addons/", "c/plugins/", "Proj/Proj.uproject",
                   "Proj/Plugins/", "UE_5.3/Engine/Binaries/", "UE/Plugins/Developer/",
                   "Program Files/Autodesk/scripts/", "maya/2025/", "maya/scripts/", "max/scripts/",
                   "3ds Max 2025/", ".nuke/", "file.txt", "Adobe/CEP/extensions/",
                   "Adobe After Effects 2025/Support Files/Plug-ins/", "Adobe Photoshop 2025/"});
        const auto result = ::validators().at(validator)(testkit::fill_home(path, home.home()),
                                                         context_for(platform, home.home()));
        // The home path is filled into the message too, since some messages quote the full path.
        // The text is compared first because a failed QCOMPARE leaves the slot, and the message
        // says more about which rule applied than the verdict does.
        QCOMPARE(result.second, testkit::fill_home(message, home.home()));
        QCOMPARE(result.first, ok);
    }

    void components_split_as_text_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<std::string>("path");
        QTest::addColumn<QStringList>("parts");
        // On POSIX a backslash is an ordinary character, so "b\c" stays whole. The leading,
        // doubled and trailing slashes produce no empty parts, leaving three.
        QTest::newRow("posix") << Platform::Linux << std::string("/a/b\\c//d/")
                               << QStringList{"a", "b\\c", "d"};
        // On Windows both kinds of slash separate, even mixed in one path, and the drive "C:"
        // counts as a component of its own.
        QTest::newRow("windows") << Platform::Windows << std::string("C:\\Users\\me/Documents\\maya")
                                 << QStringList{"C:", "Users", "me", "Documents", "maya"};
    }
    // The platform is passed in and the path is treated as text, so both rows give the same result
    // on any host and need no folders on disk.
    void components_split_as_text() {
        QFETCH(Platform, platform);
        QFETCH(std::string, path);
        QFETCH(QStringList, parts);
        QStringList got;
        for (const auto& part : config::path_components(path, platform)) got << QString::fromStdString(part);
        QCOMPARE(got, parts);
    }
};

// The guiless main creates only a core application, so the tests run without a display. The moc
// file is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestDccFolders)
#include "test_dcc_folders.moc"
