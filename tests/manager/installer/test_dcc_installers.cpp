/*
 * Runs the application plugin installers on small made-up source trees inside temporary home
 * folders, then compares the returned success flag and message with exact text and the disk with
 * expected trees, links, modes and file contents. Helpers build the source, pin the platform,
 * home, environment and clock through the options, and turn folders into sorted snapshots that can
 * be compared as values. The table-driven tests write paths as {H} and {S} placeholders, because
 * the temporary folder is known only once a row runs. Besides plain installs, the tests cover
 * repeated installs, files the user already has, failed builds and copies, and odd folder names.
 */
#include "manager/installer/dcc_installers.h"
#include "manager/installer/install_fs.h"
#include "support/process.h"
#include "testkit/fake_tools.h"
#include "testkit/file_size_limit.h"
#include "testkit/std_to_string.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <map>

using namespace orvenmark;
using installer::InstallOutcome;
namespace fs = std::filesystem;

// Lets std::string be the type of a test data column. It has to stand at global scope and before
// the first addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(std::string)

namespace {

// The fixed time the installers see through options_for. It makes names built from the time
// predictable, such as init_unreal.py.backup_1700000000.
constexpr std::int64_t kNow = 1700000000;

// Creates each entry below base: a trailing slash makes a folder, anything else a file holding its
// own relative path and a newline. "nuke/init.py" therefore contains "nuke/init.py\n", so files of
// different paths have different bytes and a mixed-up copy shows in a snapshot.
void make_tree(const fs::path& base, const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
        // back() needs a non-empty string, so an entry must not be empty.
        if (e.back() == '/')
            fs::create_directories(base / e);
        else
            testkit::write_file(base / e, e + "\n");
    }
}

// One plugin source for every application, with the clutter the copy rule leaves out.
fs::path make_source(const fs::path& at, bool with_core) {
    // The __pycache__ folder, the .pyc file and the .DS_Store files appear in none of the expected
    // trees, so a copy that lets one through fails the exact tree comparison.
    make_tree(at,
              {"blender/orvenmark_bridge/__init__.py", "blender/orvenmark_bridge/ui.py",
               "blender/orvenmark_bridge/__pycache__/ui.cpython-311.pyc", "blender/orvenmark_bridge/old.pyc",
               "blender/orvenmark_bridge/.DS_Store", "cinema4d/orvenmark_bridge/orvenmark.pyp",
               "unreal/OrvenmarkPlugin/OrvenmarkPlugin.uplugin",
               "unreal/OrvenmarkPlugin/Content/Python/init_unreal.py",
               "unreal/OrvenmarkPlugin/Content/Python/orvenmark_bridge/__init__.py",
               "maya/orvenmark_bridge/__init__.py", "maya/orvenmark_bridge/menu.py",
               "max/orvenmark_bridge/__init__.py", "max/orvenmark_startup.ms", "nuke/init.py", "nuke/menu.py",
               "nuke/orvenmark_bridge/__init__.py", "nuke/.DS_Store", "workflows/manifest.json"});
    // The core folder is optional because an install without it still succeeds and reports
    // core=missing. It carries its own __pycache__, which checks that the copy rule also holds for
    // this part.
    if (with_core) make_tree(at, {"core/__init__.py", "core/__pycache__/x.pyc"});
    return at;
}

// Starts from the default options and replaces everything that would tie a result to the machine:
// platform, home folder, environment and clock. Every environment lookup answers "not set". Tests
// change single fields on the returned copy, such as build_timeout or the platform.
installer::InstallerOptions options_for(const fs::path& home) {
    auto options = installer::default_installer_options();
    options.context.platform = support::Platform::Linux;
    options.context.home = home;
    options.context.getenv = [](const std::string&) { return std::nullopt; };
    options.now_seconds = [] { return kNow; };
    return options;
}

// Every entry below a folder with its bytes ("/" for folders, "-> target" for links).
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // The map sorts by name in byte order, and the expected lists have to be written in that
    // order: "Content/" comes before "OrvenmarkPlugin.uplugin", and "__init__.py" before "core/",
    // because an underscore sorts before lowercase letters.
    std::map<std::string, std::string> out;
    // A root that does not exist gives the same empty result as an empty folder, so a test that
    // cares about the difference has to check fs::exists itself.
    if (!fs::exists(root)) return out;
    // The iterator is written out instead of using a range-for because disable_recursion_pending
    // is called on the iterator itself.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be recorded as a folder and its target lost.
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
            it.disable_recursion_pending();
        } else if (it->is_directory()) {
            out[rel + "/"] = "";
        } else {
            out[rel] = testkit::read_file(it->path());
        }
    }
    return out;
}

// Keeps only the keys of the snapshot, in its sorted order and with the trailing slash on folders,
// so a folder and a file of the same name do not compare equal.
QStringList names_in(const fs::path& root) {
    QStringList names;
    for (const auto& [rel, bytes] : snapshot(root)) names << QString::fromStdString(rel);
    return names;
}

// Replaces every {H} and then every {S}. Each round searches again from the start, so a path put
// in for a placeholder must not contain that same placeholder, or the loop would not end. The 3 is
// the length of either placeholder.
std::string fill(std::string text, const fs::path& home, const fs::path& source) {
    for (std::size_t at; (at = text.find("{H}")) != std::string::npos;) text.replace(at, 3, home.string());
    for (std::size_t at; (at = text.find("{S}")) != std::string::npos;) text.replace(at, 3, source.string());
    return text;
}

using Installer = InstallOutcome (*)(const fs::path&, const fs::path&, const installer::InstallerOptions&);
// Maps the id in a test row to its install function, which works because the six functions share
// one signature: source, target, options. An id outside the table throws std::out_of_range from
// at().
Installer installer_for(const std::string& id) {
    static const std::map<std::string, Installer> table = {
        {"blender", installer::install_blender_addon}, {"cinema4d", installer::install_cinema4d_plugin},
        {"unreal", installer::install_unreal_plugin},  {"maya", installer::install_maya_plugin},
        {"max", installer::install_max_plugin},        {"nuke", installer::install_nuke_plugin},
    };
    return table.at(id);
}

// Counts occurrences by moving on one character after each hit, so overlapping matches count too:
// "aa" occurs twice in "aaa". The needle must not be empty.
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

// Each private slot is a test, and a slot whose name ends in _data fills the table for the slot
// without that ending, which then runs once per row. Each test makes its own TempHome, so no files
// carry over between tests or rows.
class TestDccInstallers : public QObject {
    Q_OBJECT
private slots:
    // Each row gives the folder the user picks, the exact message, the folder the plugin must end
    // up in and everything that folder may contain. Several rows pick a folder above or beside the
    // final one, to pin how the installer works out the real destination.
    void installs_data() {
        QTest::addColumn<std::string>("dcc");
        QTest::addColumn<bool>("core");
        QTest::addColumn<std::string>("target");  // {H} home, {S} source
        QTest::addColumn<std::string>("message");
        QTest::addColumn<std::string>("installed");
        QTest::addColumn<QStringList>("tree");

        // The source's core and workflows folders land inside the addon folder, although they lie
        // outside blender/orvenmark_bridge in the source.
        const QStringList blender_tree{"__init__.py", "core/",      "core/__init__.py",
                                       "ui.py",       "workflows/", "workflows/manifest.json"};
        QTest::newRow("blender scripts folder")
            << std::string("blender") << true << std::string("{H}/Blender/4.2/scripts")
            << std::string(
                   "Installed Blender addon | target={H}/Blender/4.2/scripts/addons/orvenmark_bridge | "
                   "verify=addon_dir=ok; init=ok; core=ok")
            << std::string("{H}/Blender/4.2/scripts/addons/orvenmark_bridge") << blender_tree;
        // Picking the version folder has to lead to the same addon folder as picking its scripts
        // folder. Without core the install still succeeds, and only the verify part of the message
        // changes.
        QTest::newRow("blender version folder, no core")
            << std::string("blender") << false << std::string("{H}/Blender/4.2")
            << std::string(
                   "Installed Blender addon | target={H}/Blender/4.2/scripts/addons/orvenmark_bridge | "
                   "verify=addon_dir=ok; init=ok; core=missing")
            << std::string("{H}/Blender/4.2/scripts/addons/orvenmark_bridge")
            << QStringList{"__init__.py", "ui.py", "workflows/", "workflows/manifest.json"};
        // make_source writes no build_renderer.sh, unlike cinema4d_build, so this row covers the
        // plain copy of the orvenmark_bridge variant.
        QTest::newRow("cinema4d older bridge")
            << std::string("cinema4d") << true << std::string("{H}/c4d/plugins")
            << std::string(
                   "Installed Cinema 4D plugin | target={H}/c4d/plugins/orvenmark_bridge | "
                   "variant=orvenmark_bridge | verify=plugin_dir=ok; core=ok")
            << std::string("{H}/c4d/plugins/orvenmark_bridge")
            << QStringList{"core/", "core/__init__.py", "orvenmark.pyp"};
        // Here core goes three levels down, into the Python package under Content, and not to the
        // top of the plugin as it does for other applications.
        const QStringList unreal_tree{"Content/",
                                      "Content/Python/",
                                      "Content/Python/init_unreal.py",
                                      "Content/Python/orvenmark_bridge/",
                                      "Content/Python/orvenmark_bridge/__init__.py",
                                      "Content/Python/orvenmark_bridge/core/",
                                      "Content/Python/orvenmark_bridge/core/__init__.py",
                                      "OrvenmarkPlugin.uplugin"};
        // Both Unreal rows share this text because picking the project or its Plugins folder must
        // lead to the same project and the same destination.
        const std::string unreal_message =
            "Installed Unreal plugin | target={H}/Proj/Plugins/OrvenmarkPlugin | project=Proj | "
            "bootstrap_mode=symlinked | "
            "verify=plugin_dir=ok; uplugin=ok; project_init=ok; project_bridge=ok";
        QTest::newRow("unreal project")
            << std::string("unreal") << true << std::string("{H}/Proj") << unreal_message
            << std::string("{H}/Proj/Plugins/OrvenmarkPlugin") << unreal_tree;
        // The trailing slash matters: std::filesystem gives an empty filename() for such a path,
        // so a plain comparison of the last part with "Plugins" would not match.
        QTest::newRow("unreal plugins folder")
            << std::string("unreal") << true << std::string("{H}/Proj/Plugins/") << unreal_message
            << std::string("{H}/Proj/Plugins/OrvenmarkPlugin") << unreal_tree;
        QTest::newRow("maya version folder")
            << std::string("maya") << true << std::string("{H}/maya/2025")
            << std::string(
                   "Installed Maya plugin | target={H}/maya/2025/scripts/orvenmark_bridge | "
                   "verify=plugin_dir=ok; userSetup=ok; userSetup_block=ok; core=ok")
            << std::string("{H}/maya/2025/scripts/orvenmark_bridge")
            << QStringList{"__init__.py", "core/", "core/__init__.py", "menu.py"};
        // When the startup folder is picked, the bridge goes beside it, into
        // scripts/orvenmark_bridge, not into it. The startup script itself lies outside the listed
        // tree and is covered by startup_ms=ok.
        QTest::newRow("max startup folder")
            << std::string("max") << true << std::string("{H}/max/scripts/startup")
            << std::string(
                   "Installed 3ds Max plugin | target={H}/max/scripts/orvenmark_bridge | "
                   "verify=plugin_dir=ok; startup_ms=ok; core=ok")
            << std::string("{H}/max/scripts/orvenmark_bridge")
            << QStringList{"__init__.py", "core/", "core/__init__.py"};
        // A folder that is not a startup folder gets scripts/orvenmark_bridge appended: {H}/max2
        // becomes {H}/max2/scripts/orvenmark_bridge.
        QTest::newRow("max other folder, no core")
            << std::string("max") << false << std::string("{H}/max2")
            << std::string(
                   "Installed 3ds Max plugin | target={H}/max2/scripts/orvenmark_bridge | "
                   "verify=plugin_dir=ok; startup_ms=ok; core=missing")
            << std::string("{H}/max2/scripts/orvenmark_bridge") << QStringList{"__init__.py"};
        // The tree covers only .nuke/orvenmark. The hooks in .nuke/init.py and .nuke/menu.py are
        // outside it and are checked through the message, the second install and nuke_blocks.
        QTest::newRow("nuke") << std::string("nuke") << true << std::string("{H}/.nuke")
                              << std::string(
                                     "Installed Nuke plugin | target={H}/.nuke/orvenmark | "
                                     "verify=plugin_dir=ok; bridge_dir=ok; init_hook=ok; menu_hook=ok")
                              << std::string("{H}/.nuke/orvenmark")
                              << QStringList{"init.py",
                                             "menu.py",
                                             "orvenmark_bridge/",
                                             "orvenmark_bridge/__init__.py",
                                             "orvenmark_bridge/core/",
                                             "orvenmark_bridge/core/__init__.py"};
    }
    // Installs twice over a folder that already holds a leftover, and requires the same message
    // and the same bytes in the whole home both times.
    void installs() {
        QFETCH(std::string, dcc);
        QFETCH(bool, core);
        QFETCH(std::string, target);
        QFETCH(std::string, message);
        QFETCH(std::string, installed);
        QFETCH(QStringList, tree);
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge", core);
        // Written for every row to keep the setup uniform, though only the Unreal rows need a
        // project file.
        make_tree(home.home(), {"Proj/Proj.uproject"});
        const fs::path where = fill(installed, home.home(), source);
        // The comparison with the expected tree is exact, so the row fails if this folder
        // survives, that is, if the installer merges into an existing folder instead of replacing
        // it.
        fs::create_directories(where / "stale_user_file_dir");  // an older install's leftovers go

        const auto install = [&] {
            return installer_for(dcc)(source, fill(target, home.home(), source), options_for(home.home()));
        };
        QCOMPARE(install(), std::make_pair(true, fill(message, home.home(), source)));
        QCOMPARE(names_in(where), tree);
        // Takes the whole home, not just the plugin folder, so hook files, links in the Unreal
        // project and the source itself are part of the comparison after the second install.
        const auto first = snapshot(home.home());

        // Installing again gives the same result and the same files: hooks are not added twice.
        QCOMPARE(install(), std::make_pair(true, fill(message, home.home(), source)));
        QCOMPARE(snapshot(home.home()), first);
        // Looks for staging and retired names anywhere in the home, since replace_folder_staged
        // works with folders beside the destination, not in it.
        for (const auto& [rel, bytes] : first) {
            QVERIFY2(rel.find(installer::STAGING_SUFFIX) == std::string::npos, rel.c_str());
            QVERIFY2(rel.find(installer::RETIRED_SUFFIX) == std::string::npos, rel.c_str());
        }
        // One Maya block contains the marker twice, so 2 means exactly one block after two
        // installs; a block added twice would give 4.
        if (dcc == "maya")
            QCOMPARE(count_of(first.at("maya/2025/scripts/userSetup.py"), installer::MAYA_STARTUP_MARKER), 2);
        // The start marker occurs once per block, so a second block would give 2.
        if (dcc == "nuke") QCOMPARE(count_of(first.at(".nuke/menu.py"), installer::NUKE_START_MARKER), 1);
    }

    // Each message names the folder that was looked for. For Maya, 3ds Max and Nuke this is the
    // application's folder, for the other three the plugin folder inside it.
    void missing_payloads_data() {
        QTest::addColumn<std::string>("dcc");
        QTest::addColumn<std::string>("message");
        QTest::newRow("blender") << std::string("blender")
                                 << std::string(
                                        "Blender addon source not found: {S}/blender/orvenmark_bridge");
        QTest::newRow("cinema4d") << std::string("cinema4d")
                                  << std::string(
                                         "Cinema 4D plugin source not found: {S}/cinema4d/orvenmark_bridge");
        QTest::newRow("unreal") << std::string("unreal")
                                << std::string("UE plugin source not found: {S}/unreal/OrvenmarkPlugin");
        QTest::newRow("maya") << std::string("maya") << std::string("Maya plugin source not found: {S}/maya");
        QTest::newRow("max") << std::string("max") << std::string("3ds Max plugin source not found: {S}/max");
        QTest::newRow("nuke") << std::string("nuke") << std::string("Nuke plugin source not found: {S}/nuke");
    }
    // The source folder exists but is empty, so the failure comes from the payload and not from
    // the source path. The target must not appear, which means the payload is checked before
    // anything is created.
    void missing_payloads() {
        QFETCH(std::string, dcc);
        QFETCH(std::string, message);
        testkit::TempHome home;
        const fs::path source = home.home() / "empty_source";
        fs::create_directories(source);
        QCOMPARE(installer_for(dcc)(source, home.home() / "target", options_for(home.home())),
                 std::make_pair(false, fill(message, home.home(), source)));
        QVERIFY(!fs::exists(home.home() / "target"));
    }

    // The Plugins folder is picked, yet the message names its parent: the project file is looked
    // for there.
    void unreal_without_project_fails() {
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge", true);
        fs::create_directories(home.home() / "NoProject" / "Plugins");
        QCOMPARE(installer::install_unreal_plugin(source, home.home() / "NoProject" / "Plugins",
                                                  options_for(home.home())),
                 std::make_pair(false, "No .uproject file found in " + (home.home() / "NoProject").string()));
    }

    // Both places in the project's Content/Python that the install links into are already taken,
    // one by a user's file and one by a link to a folder elsewhere. The file must be kept as a
    // backup, and the link must be replaced without touching what it points to.
    void unreal_keeps_the_projects_own_scripts() {
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge", true);
        const fs::path project = home.home() / "Proj";
        const fs::path python = project / "Content" / "Python";
        make_tree(home.home(), {"Proj/Proj.uproject", "elsewhere/keep.py"});
        testkit::write_file(python / "init_unreal.py", "print('the project runs this')\n");
        fs::create_symlink(home.home() / "elsewhere", python / "orvenmark_bridge");

        const auto [ok, message] =
            installer::install_unreal_plugin(source, project, options_for(home.home()));
        QVERIFY2(ok, message.c_str());
        const fs::path installed = project / "Plugins" / "OrvenmarkPlugin" / "Content" / "Python";
        // Reads the link itself instead of following it, so the exact target is checked and a copy
        // with the same contents would not pass.
        QCOMPARE(fs::read_symlink(python / "init_unreal.py"), installed / "init_unreal.py");
        QCOMPARE(fs::read_symlink(python / "orvenmark_bridge"), installed / "orvenmark_bridge");
        QCOMPARE(testkit::read_file(python / ("init_unreal.py.backup_" + std::to_string(kNow))),
                 std::string("print('the project runs this')\n"));
        QVERIFY(fs::is_regular_file(home.home() / "elsewhere" / "keep.py"));  // the old link's target stays

        // A copy of the plugin's own bootstrap (left by a copied install) is the plugin's: replaced, not
        // kept.
        fs::remove(python / "init_unreal.py");
        // The link has to be removed first: copy_file follows links, so source and destination
        // would be the same file and the call would fail.
        fs::copy_file(installed / "init_unreal.py", python / "init_unreal.py");
        QVERIFY(installer::install_unreal_plugin(source, project, options_for(home.home())).first);
        QVERIFY(fs::is_symlink(python / "init_unreal.py"));
        // The one backup is the user's script from the first install; the copied bootstrap adds
        // none.
        QCOMPARE(names_in(python).filter(QStringLiteral(".backup_")).size(), 1);
    }

    // Crosses the result of the renderer build with the presence of the older bridge. A good build
    // wins over the bridge, a failed or impossible build falls back to it, and only without a
    // bridge does the build error reach the user.
    void cinema4d_build_data() {
        QTest::addColumn<QString>("bash");  // empty: no bash on the system
        QTest::addColumn<bool>("bridge");   // the older bridge is in the source
        QTest::addColumn<bool>("ok");
        QTest::addColumn<std::string>("message");
        const std::string built =
            "Installed Cinema 4D plugin | target={H}/plugins/orvenmark_c4d | variant=orvenmark_c4d | "
            "verify=plugin_dir=ok; core=n/a";
        const std::string older =
            "Installed Cinema 4D plugin | target={H}/plugins/orvenmark_bridge | "
            "variant=orvenmark_bridge | verify=plugin_dir=ok; core=ok";
        // This text becomes the body of the fake bash. It calls mkdir by its full path and
        // otherwise uses a shell builtin, so it does not depend on PATH. Its relative paths lead
        // into the source only if the installer runs it there.
        const QString builds = QStringLiteral(
            "/bin/mkdir -p cinema4d/orvenmark_c4d && echo built > cinema4d/orvenmark_c4d/r.pyp");
        // The text on the error stream has to come back as the reason in the message, as in
        // "Failed to build Cinema 4D renderer: compiler missing".
        const QString fails = QStringLiteral("echo 'compiler missing' >&2; exit 2");
        QTest::newRow("build succeeds") << builds << true << true << built;
        QTest::newRow("build fails, older bridge") << fails << true << true << older;
        QTest::newRow("build fails, nothing else")
            << fails << false << false << std::string("Failed to build Cinema 4D renderer: compiler missing");
        QTest::newRow("no bash, older bridge") << QString() << true << true << older;
        QTest::newRow("no bash, nothing else")
            << QString() << false << false
            << std::string("Failed to build Cinema 4D renderer: Program not found: bash");
    }
    // Starts with both variants and a disabled copy already installed, so each outcome shows which
    // old folders are removed and which stay.
    void cinema4d_build() {
        QFETCH(QString, bash);
        QFETCH(bool, bridge);
        QFETCH(bool, ok);
        QFETCH(std::string, message);
        testkit::TempHome home;
        testkit::FakeTools tools(testkit::FakeTools::PathMode::only);
        // An empty column adds no fake at all, which makes the program lookup fail instead of the
        // program.
        if (!bash.isEmpty()) tools.add("bash", bash.toStdString());
        const fs::path source = make_source(home.home() / "bridge", true);
        if (!bridge) fs::remove_all(source / "cinema4d" / "orvenmark_bridge");
        make_tree(source, {"cinema4d/build_renderer.sh"});
        make_tree(home.home(),
                  {"plugins/orvenmark_bridge/old.pyp", "plugins/orvenmark_bridge.disabled/old.pyp",
                   "plugins/orvenmark_c4d/old.pyp", "plugins/other_plugin/keep.pyp"});

        const auto result =
            installer::install_cinema4d_plugin(source, home.home() / "plugins", options_for(home.home()));
        QCOMPARE(result, std::make_pair(ok, fill(message, home.home(), source)));
        // The build must run in the source folder. The expected side is made canonical because a
        // temporary folder can itself be reached through a link.
        if (!bash.isEmpty()) QCOMPARE(tools.calls("bash").at(0).cwd, fs::canonical(source).string());
        QVERIFY(fs::exists(home.home() / "plugins/other_plugin/keep.pyp"));
        // A failed install leaves the old plugin where it was. A successful one removes the other
        // variant, so the two do not stay installed side by side; for orvenmark_c4d this includes
        // the disabled copy of the bridge.
        if (!ok) {
            QVERIFY(fs::exists(home.home() / "plugins/orvenmark_bridge/old.pyp"));
        } else if (result.second.find("variant=orvenmark_c4d") != std::string::npos) {
            QVERIFY(!fs::exists(home.home() / "plugins/orvenmark_bridge"));
            QVERIFY(!fs::exists(home.home() / "plugins/orvenmark_bridge.disabled"));
        } else {
            QVERIFY(!fs::exists(home.home() / "plugins/orvenmark_c4d"));
        }
    }

    void cinema4d_build_times_out() {
        testkit::TempHome home;
        testkit::FakeTools tools(testkit::FakeTools::PathMode::only);
        // With exec, sleep takes the place of the shell, so stopping the started process also ends
        // the sleep and no child keeps running. The 30 seconds are far above the limit of 300 ms
        // set below.
        tools.add("bash", "exec /bin/sleep 30");
        const fs::path source = make_source(home.home() / "bridge", true);
        // Without the older bridge there is nothing to fall back to, so the timeout shows up in
        // the message.
        fs::remove_all(source / "cinema4d" / "orvenmark_bridge");
        make_tree(source, {"cinema4d/build_renderer.sh"});
        auto options = options_for(home.home());
        options.build_timeout = std::chrono::milliseconds(300);
        QCOMPARE(
            installer::install_cinema4d_plugin(source, home.home() / "plugins", options),
            std::make_pair(false, std::string("Failed to build Cinema 4D renderer: Timed out after 300 ms")));
    }

    void maya_startup_file_data() {
        QTest::addColumn<std::string>("before");
        QTest::addColumn<int>("blocks");  // marker lines afterwards
        QTest::newRow("none yet") << std::string() << 2;
        // The text has no final line break, so the block has to bring its own; otherwise its first
        // line would be joined to mytools.start().
        QTest::newRow("other lines kept") << std::string("import mytools\nmytools.start()") << 2;
        // The marker counts as present even inside other text, so no block is added. The 1 is the
        // occurrence in the print call; an added block would make it 3.
        QTest::newRow("marker inside a longer line")
            << std::string("print('# --- Orvenmark --- was here')\n") << 1;
    }
    // The startup file is a link to a shared file with its own permissions, as in a studio setup.
    // The block has to be written through the link, leaving link, mode and existing text as they
    // were.
    void maya_startup_file() {
        QFETCH(std::string, before);
        QFETCH(int, blocks);
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge", true);
        const fs::path shared = home.home() / "studio" / "userSetup.py";
        testkit::write_file(shared, before);
        fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        fs::create_directories(home.home() / "maya" / "scripts");
        fs::create_symlink(shared, home.home() / "maya" / "scripts" / "userSetup.py");

        QVERIFY(
            installer::install_maya_plugin(source, home.home() / "maya" / "scripts", options_for(home.home()))
                .first);
        const std::string after = testkit::read_file(shared);
        // Writing a new file and renaming it over this path would turn the link into a regular
        // file and leave the shared one unchanged.
        QVERIFY(fs::is_symlink(home.home() / "maya" / "scripts" / "userSetup.py"));
        QCOMPARE(fs::status(shared).permissions() & fs::perms::all,
                 fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        // The old text must be an unchanged prefix, so the block can only be appended.
        QCOMPARE(after.substr(0, before.size()), before);
        QCOMPARE(count_of(after, installer::MAYA_STARTUP_MARKER), blocks);
        if (blocks == 2)
            QVERIFY(
                after.find("\n# --- Orvenmark ---\ntry:\n    from orvenmark_bridge.menu import register") !=
                std::string::npos);
    }

    // A Maya program folder is picked, and the plugin has to go to the versioned folder under
    // Documents instead. The message names both the real target and the place it was moved from.
    void maya_under_program_files_uses_the_user_folder() {
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge", true);
        make_tree(home.home(), {"Documents/maya/2025/prefs/"});
        auto options = options_for(home.home());
        // Only the options say Windows, so the rule can be tested on another system.
        options.context.platform = support::Platform::Windows;
        const fs::path chosen = home.home() / "Program Files" / "Autodesk" / "Maya2025";
        const auto [ok, message] = installer::install_maya_plugin(source, chosen, options);
        QVERIFY2(ok, message.c_str());
        QVERIFY2(message.find("target=" +
                              (home.home() / "Documents/maya/2025/scripts/orvenmark_bridge").string()) !=
                     std::string::npos,
                 message.c_str());
        QVERIFY2(message.find("fallback_from=" + (chosen / "scripts").string()) != std::string::npos,
                 message.c_str());
        // Even the picked folder itself must not be created on the way to the fallback.
        QVERIFY(!fs::exists(chosen));
        // The version is read from the path whatever its case and separators: "MAYA-2024" gives
        // 2024. No 2024 folder exists in this home, so the result does not depend on one.
        QCOMPARE(installer::infer_maya_user_scripts_fallback("D:\\Apps\\MAYA-2024\\bin", options.context),
                 std::optional(home.home() / "Documents" / "maya" / "2024" / "scripts"));
    }

    // The file afterwards must be exactly the kept text followed by one new block. Older blocks
    // are cut out wherever they stand, and white space at the end of the remaining text is
    // dropped.
    void nuke_blocks_data() {
        QTest::addColumn<std::string>("before");
        QTest::addColumn<std::string>("kept");  // what stands before the new block
        QTest::addColumn<bool>("backup");
        const std::string old_block =
            "# --- Orvenmark Bridge ---\nimport nuke\nnuke.pluginAddPath(r\"/old\")\n"
            "# --- End Orvenmark Bridge ---\n";
        // Cutting the block leaves "a = 1\nb = 2\n\n\n", the trailing line breaks go, and the new
        // block starts with its own line break.
        QTest::newRow("older block in the middle") << "a = 1\n" + old_block + "b = 2\n\n\n"
                                                   << std::string("a = 1\nb = 2") << false;
        // Markers are recognised with spaces around them and with Windows line ends. The \r\n
        // after "c = 3" goes as well.
        QTest::newRow("indented markers")
            << std::string(
                   "  # --- Orvenmark Bridge ---  \nx\r\n # --- End Orvenmark Bridge ---\r\nc = 3\r\n")
            << std::string("c = 3") << false;
        // With no end marker, everything from the start marker on is dropped, including
        // user_code(), which may be the user's own. This is the one row that expects a backup of
        // the whole file.
        QTest::newRow("start marker without end")
            << std::string("a = 1\n# --- Orvenmark Bridge ---\nuser_code()\n") << std::string("a = 1")
            << true;
        QTest::newRow("empty file") << std::string() << std::string() << false;
    }
    void nuke_blocks() {
        QFETCH(std::string, before);
        QFETCH(std::string, kept);
        QFETCH(bool, backup);
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge", true);
        const fs::path nuke = home.home() / ".nuke";
        testkit::write_file(nuke / "init.py", before);
        QVERIFY(installer::install_nuke_plugin(source, nuke, options_for(home.home())).first);
        // The leading line break is part of the block, so an empty file ends up starting with an
        // empty line.
        const std::string block = "\n# --- Orvenmark Bridge ---\nimport nuke\nnuke.pluginAddPath(r\"" +
                                  (nuke / "orvenmark").string() + "\")\n# --- End Orvenmark Bridge ---\n";
        QCOMPARE(testkit::read_file(nuke / "init.py"), kept + block);
        QCOMPARE(fs::exists(nuke / "init.py.orvenmark-backup"), backup);
        if (backup) QCOMPARE(testkit::read_file(nuke / "init.py.orvenmark-backup"), before);
    }

    // The folder name is written into init.py as a Python string, and these names would break a
    // plain r"..." literal or change its value: a quote ends it, a final backslash swallows the
    // closing quote, a line break cuts it, and the byte FF is not valid UTF-8.
    void nuke_hostile_folder_names_data() {
        QTest::addColumn<std::string>("name");
        QTest::newRow("code injection") << std::string("x\"); import os; os.mkdir(\"PWNED\"); (\"");
        QTest::newRow("trailing backslash") << std::string("ends\\");
        QTest::newRow("backslashes") << std::string("a\\b\\n");
        QTest::newRow("line break") << std::string("two\nlines");
        QTest::newRow("control") << std::string("bell\a");
        QTest::newRow("unicode") << std::string("caf\xC3\xA9 \xF0\x9F\x8E\xA8");
        QTest::newRow("undecodable byte") << std::string("bad\xFF");
    }
    // Checks the generated init.py by running it instead of comparing its text, so how the path is
    // written is left open as long as Python reads back the same folder.
    void nuke_hostile_folder_names() {
        QFETCH(std::string, name);
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge", true);
        const fs::path nuke = home.home() / name / ".nuke";
        const auto [ok, message] = installer::install_nuke_plugin(source, nuke, options_for(home.home()));
        QVERIFY2(ok, message.c_str());
        // Run init.py with a stand-in nuke module: it must add exactly the folder and do nothing else.
        support::ProcessOptions run;
        // argv[1] is the init.py to run and argv[2] the expected folder. The file is read as bytes
        // so that Python decodes it as source code. Both paths are compared through os.fsencode,
        // which gives back the original bytes even for a name that cannot be decoded. Exit code 3
        // means the recorded calls differ.
        run.argv = {"python3", "-c",
                    "import os, sys, types\n"
                    "calls = []\n"
                    "m = types.ModuleType('nuke'); m.pluginAddPath = calls.append; sys.modules['nuke'] = m\n"
                    "exec(compile(open(sys.argv[1], 'rb').read(), 'init.py', 'exec'), {})\n"
                    "sys.exit(0 if [os.fsencode(c) for c in calls] == [os.fsencode(sys.argv[2])] else 3)",
                    (nuke / "init.py").string(), (nuke / "orvenmark").string()};
        // A mkdir run from the name uses a relative path, so it would create PWNED here, where the
        // check below looks.
        run.cwd = home.home();
        const auto result = support::run_process(run);
        QVERIFY2(result.success(),
                 (result.error + " " + (result.tail.empty() ? "" : result.tail.back())).c_str());
        QVERIFY(!fs::exists(home.home() / "PWNED"));
        fs::remove_all(home.home() / name);  // QTemporaryDir cannot remove a name that is not UTF-8
    }

    // Makes the copy fail part of the way through a second install and requires the first one to
    // be unchanged to the byte.
    void interrupted_copy_keeps_the_old_install() {
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge", true);
        const fs::path addons = home.home() / "Blender" / "4.2" / "scripts" / "addons";
        QVERIFY(installer::install_blender_addon(source, addons, options_for(home.home())).first);
        const auto before = snapshot(addons);
        // 2 << 20 is 2,097,152 bytes, twice the limit of 1,048,576 set below, so writing the copy
        // of this file has to fail.
        testkit::write_file(source / "blender" / "orvenmark_bridge" / "big.bin", std::string(2 << 20, 'b'));
        InstallOutcome result;
        {
            // The limit ends with this scope, before the results are compared, so it affects only
            // the install.
            testkit::ScopedFileSizeLimit limit(1 << 20);
            result = installer::install_blender_addon(source, addons, options_for(home.home()));
        }
        QCOMPARE(result.first, false);
        // rfind with position 0 tests for a prefix. The rest of the message comes from the failed
        // write and is not pinned.
        QVERIFY2(result.second.rfind("Failed to install Blender addon: ", 0) == 0, result.second.c_str());
        QCOMPARE(snapshot(addons), before);
    }

    void copies_keep_times_and_modes() {
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge", true);
        const fs::path payload = source / "blender" / "orvenmark_bridge";
        // Two days back, so a copy that simply gets the current time cannot match by chance.
        const auto then = fs::file_time_type::clock::now() - std::chrono::hours(48);
        fs::last_write_time(payload / "ui.py", then);
        fs::permissions(payload / "ui.py", fs::perms::owner_all | fs::perms::group_read,
                        fs::perm_options::replace);
        fs::create_symlink("ui.py", payload / "alias.py");
        // This comes last because creating the link above needs write permission on the folder.
        fs::permissions(
            payload,
            fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec,
            fs::perm_options::replace);  // a read-only source, such as an application bundle
        const fs::path installed = home.home() / "addons" / "orvenmark_bridge";
        const auto result =
            installer::install_blender_addon(source, home.home() / "addons", options_for(home.home()));
        // Gives the write permission back so the temporary home can be removed. It stands before
        // the checks because a failing QVERIFY returns from the test at once.
        fs::permissions(payload, fs::perms::owner_all, fs::perm_options::add);
        QVERIFY2(result.first, result.second.c_str());
        QCOMPARE(fs::last_write_time(installed / "ui.py"), then);
        QCOMPARE(fs::status(installed / "ui.py").permissions(), fs::perms::owner_all | fs::perms::group_read);
        // The link must stay relative; an absolute target would point back into the source.
        QCOMPARE(fs::read_symlink(installed / "alias.py"), fs::path("ui.py"));
        // The mode of the read-only source folder is not taken over as it is: the owner must be
        // able to write to the installed folder, or a later install could not remove the files in
        // it.
        QVERIFY((fs::status(installed).permissions() & fs::perms::owner_write) != fs::perms::none);
    }

    // Installing into the source would copy a folder into itself. The unchanged snapshot also
    // shows that the hook files in source/nuke, init.py and menu.py, are not edited before the
    // refusal.
    void destination_inside_the_source_is_refused() {
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge", true);
        const auto before = snapshot(source);
        const auto result = installer::install_nuke_plugin(source, source / "nuke", options_for(home.home()));
        QCOMPARE(result.first, false);
        QVERIFY2(result.second.rfind("Failed to install Nuke plugin: ", 0) == 0, result.second.c_str());
        QCOMPARE(snapshot(source), before);
    }

    void leftovers_of_an_interrupted_swap() {
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge", true);
        const fs::path dest = home.home() / "dest";
        // This is the state after a stop between the two renames of a swap: the old install is set
        // aside, the new one is half copied, and dest itself does not exist.
        make_tree(home.home(), {"dest.orvenmark-old/old.txt", "dest.orvenmark-new/half.txt"});
        // The build fails: the old install that was left aside is back in its place, the half copy gone.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 installer::replace_folder_staged(dest, {source}, [](const fs::path&) {
                                     throw std::runtime_error("copy failed");
                                 }));
        // The exact list shows that old.txt is back under dest and that neither suffixed folder
        // remains.
        QCOMPARE(names_in(home.home()).filter(QStringLiteral("dest")),
                 QStringList({QStringLiteral("dest/"), QStringLiteral("dest/old.txt")}));
    }

    // The list is compared in order, so adding or moving an application in the registry means
    // changing it here too.
    void registry_covers_every_application() {
        QStringList ids;
        for (const auto& entry : installer::dcc_installers()) ids << QString::fromStdString(entry.dcc_id);
        QCOMPARE(ids, QStringList({"houdini", "blender", "cinema4d", "unreal", "maya", "max", "nuke",
                                   "aftereffects", "photoshop"}));
        QCOMPARE(installer::find_dcc_installer("max")->display_name, std::string("3ds Max"));
        QCOMPARE(installer::find_dcc_installer("unreal")->config_key.name, std::string("unreal_engine_dir"));
        // An unknown id gives an empty result that tests false, not an exception, so callers have
        // to check it before using it.
        QVERIFY(!installer::find_dcc_installer("figma"));
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "bridge", true);
        const auto result =
            installer::find_dcc_installer("nuke")->install(source, home.home() / ".nuke", std::nullopt);
        QVERIFY2(result.first, result.second.c_str());
        // The made source holds nothing for Photoshop, and this has to come back as a false
        // result.
        QCOMPARE(installer::find_dcc_installer("photoshop")->install(source, home.home(), std::nullopt).first,
                 false);
    }

    // A plugin already listed is not added again, and a new one goes to the end. The file is
    // written with tabs, its keys in their old order and no line break at the end, hence the exact
    // text.
    void unreal_project_file_lists_plugins() {
        testkit::TempHome home;
        testkit::write_file(
            home.home() / "P" / "P.uproject",
            "{\"FileVersion\": 3, \"Plugins\": [{\"Name\": \"PythonScriptPlugin\", \"Enabled\": true}]}");
        installer::enable_ue_plugins(home.home() / "P", {"PythonScriptPlugin", "OrvenmarkPlugin"});
        QCOMPARE(
            testkit::read_file(home.home() / "P" / "P.uproject"),
            std::string(
                "{\n\t\"FileVersion\": 3,\n\t\"Plugins\": [\n\t\t{\n\t\t\t\"Name\": \"PythonScriptPlugin\",\n"
                "\t\t\t\"Enabled\": true\n\t\t},\n\t\t{\n\t\t\t\"Name\": \"OrvenmarkPlugin\",\n"
                "\t\t\t\"Enabled\": true\n\t\t}\n\t]\n}"));
        // A project file that cannot be parsed stays as it is, and the call returns without
        // throwing.
        testkit::write_file(home.home() / "Q" / "Q.uproject", "not json");
        installer::enable_ue_plugins(home.home() / "Q", {"OrvenmarkPlugin"});
        QCOMPARE(testkit::read_file(home.home() / "Q" / "Q.uproject"), std::string("not json"));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included below
// because the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestDccInstallers)
#include "test_dcc_installers.moc"
