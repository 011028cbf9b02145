/*
 * Checks how the After Effects and Photoshop plugins are installed: where they go, what is copied,
 * which system settings are changed, and what the user is told on failure. Each install runs on a
 * small payload in a temporary home, with a context that replaces the platform, environment and
 * system root. Commands and registry writes go to a recorder that answers with a prepared result,
 * so the host's settings stay untouched. The one exception runs the administrator's copy command
 * through a real shell, on temporary folders. The final test covers the check for whether an
 * installed plugin has disappeared.
 */
#include "manager/installer/adobe.h"
#include "support/process.h"
#include "testkit/std_to_string.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <map>

using namespace orvenmark;
using support::Platform;
namespace fs = std::filesystem;

// Needed for the std::string table columns below; Qt has a metatype for QString but not for
// std::string.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(support::Platform)

namespace {

// Builds the context that stands for a machine of the given platform, independent of the host. A
// missing common means that COMMONPROGRAMFILES is unset.
config::DccContext context_for(Platform platform, const fs::path& home,
                               std::optional<std::string> common = std::nullopt) {
    config::DccContext ctx;
    ctx.platform = platform;
    ctx.home = home;
    // Captures common by value because the function outlives this call. Every other variable reads
    // as unset, so the real environment cannot influence a result.
    ctx.getenv = [common](const std::string& name) -> std::optional<std::string> {
        if (name == "COMMONPROGRAMFILES") return common;
        return std::nullopt;
    };
    // System-wide folders are placed below this root, so an install to a default location stays
    // inside the given home.
    ctx.root = home / "root";
    return ctx;
}

// Lays out the payload as the installers expect it, with the shared core beside the two plugin
// folders and not inside them. The compiled file in __pycache__ is there to show that it is left
// out of an install.
fs::path make_source(const fs::path& at) {
    testkit::write_file(at / "aftereffects" / "com.orvenmark.bridge" / "CSXS" / "manifest.xml", "<x/>");
    testkit::write_file(at / "aftereffects" / "com.orvenmark.bridge" / "__pycache__" / "a.pyc", "junk");
    testkit::write_file(at / "photoshop" / "com.orvenmark.bridge.ps" / "manifest.json", "{}");
    testkit::write_file(at / "photoshop" / "com.orvenmark.bridge.ps" / "index.js", "js");
    testkit::write_file(at / "core" / "bridge.py", "core");
    return at;
}

// Stands in for the operating system: it notes each command or registry write in order and gives
// the same answer to every command.
struct Recorder {
    std::vector<std::vector<std::string>> calls;
    support::ProcessResult answer;
    // The returned callbacks point back at this Recorder, so it must outlive the options and must
    // not be moved meanwhile. The answer is read when a command runs, not when the options are
    // made.
    installer::AdobeOptions options(const config::DccContext& ctx, const fs::path& data) {
        auto o = installer::default_adobe_options();
        o.context = ctx;
        o.data_dir = data;
        // Only the argument list is kept; nothing is started.
        o.run = [this](const support::ProcessOptions& p) {
            calls.push_back(p.argv);
            return answer;
        };
        o.set_user_registry_value = [this](const std::string& key, const std::string& name,
                                           const std::string& value) {
            // Registry writes share the list with commands, marked by a leading "registry", so one
            // count covers both kinds.
            calls.push_back({"registry", key, name, value});
            return true;
        };
        return o;
    }
};

std::string unescape_applescript(const std::string& literal) {
    std::string out;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        // A backslash in last position has nothing to escape and is kept, which also keeps the
        // read of the next character within the string.
        if (literal[i] != '\\' || i + 1 == literal.size()) {
            out += literal[i];
            continue;
        }
        const char next = literal[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
    }
    return out;
}

}  // namespace

class TestAdobe : public QObject {
    Q_OBJECT

private slots:
    // The markers {H} and {R} stand for the home and the root, which only the test itself knows.
    // Values are wrapped in std::string because QTest turns a bare literal into a QString, which
    // would not fit the column type.
    void folder_resolution_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<std::string>("app");     // "ae" or "ps"
        QTest::addColumn<std::string>("given");   // "-" nothing
        QTest::addColumn<std::string>("common");  // COMMONPROGRAMFILES, "-" unset
        QTest::addColumn<std::string>("expected");
        QTest::newRow("ae mac default")
            << Platform::MacOS << std::string("ae") << std::string("-") << std::string("-")
            << std::string("{H}/Library/Application Support/Adobe/CEP/extensions");
        QTest::newRow("ae windows default")
            << Platform::Windows << std::string("ae") << std::string("-") << std::string("-")
            << std::string("{H}/AppData/Roaming/Adobe/CEP/extensions");
        QTest::newRow("ae linux default") << Platform::Linux << std::string("ae") << std::string("-")
                                          << std::string("-") << std::string("{H}/.adobe/CEP/extensions");
        // An application's own folder is not where extensions are loaded from, so the choice is
        // replaced by the default. On a POSIX host this whole text is a single path component,
        // since the backslash separates nothing there, and it must still be recognised.
        QTest::newRow("ae application folder -> CEP")
            << Platform::Windows << std::string("ae")
            << std::string("C:\\Program Files\\Adobe\\Adobe After Effects 2025\\Support Files\\Plug-ins")
            << std::string("-") << std::string("{H}/AppData/Roaming/Adobe/CEP/extensions");
        QTest::newRow("ae Plug-ins component -> CEP")
            << Platform::MacOS << std::string("ae") << std::string("/Volumes/x/Plug-ins") << std::string("-")
            << std::string("{H}/Library/Application Support/Adobe/CEP/extensions");
        // A chosen folder that is not part of the application is used unchanged, here and in the
        // next row.
        QTest::newRow("ae CEP extensions kept")
            << Platform::MacOS << std::string("ae")
            << std::string("/Users/a/Library/Application Support/Adobe/CEP/extensions") << std::string("-")
            << std::string("/Users/a/Library/Application Support/Adobe/CEP/extensions");
        QTest::newRow("ae other folder kept")
            << Platform::Linux << std::string("ae") << std::string("/srv/ext") << std::string("-")
            << std::string("/srv/ext");
        QTest::newRow("ps mac default")
            << Platform::MacOS << std::string("ps") << std::string("-") << std::string("-")
            << std::string("{R}/Library/Application Support/Adobe/UXP/extensions");
        // The variable's value is used as it stands; the root only comes into play in the next
        // row, where the variable is unset and drive C becomes a folder below it.
        QTest::newRow("ps windows COMMONPROGRAMFILES")
            << Platform::Windows << std::string("ps") << std::string("-") << std::string("D:/Common")
            << std::string("D:/Common/Adobe/UXP/extensions");
        QTest::newRow("ps windows unset")
            << Platform::Windows << std::string("ps") << std::string("-") << std::string("-")
            << std::string("{R}/C/Program Files/Common Files/Adobe/UXP/extensions");
        QTest::newRow("ps application folder -> UXP")
            << Platform::Windows << std::string("ps")
            << std::string("C:\\Program Files\\Adobe\\Adobe Photoshop 2025") << std::string("-")
            << std::string("{R}/C/Program Files/Common Files/Adobe/UXP/extensions");
        QTest::newRow("ps linux default") << Platform::Linux << std::string("ps") << std::string("-")
                                          << std::string("-") << std::string("{H}/.adobe/UXP/extensions");
        // The Photoshop rule redirects application folders only, so an extension folder of the
        // other kind is still respected.
        QTest::newRow("ps CEP folder is not UXP: kept")
            << Platform::Linux << std::string("ps") << std::string("/x/CEP/extensions") << std::string("-")
            << std::string("/x/CEP/extensions");
    }
    void folder_resolution() {
        QFETCH(Platform, platform);
        QFETCH(std::string, app);
        QFETCH(std::string, given);
        QFETCH(std::string, common);
        QFETCH(std::string, expected);
        // Nothing is created at this path; the folders are worked out from the text alone.
        const fs::path home = "/home/artist";
        const auto ctx =
            context_for(platform, home, common == "-" ? std::nullopt : std::optional<std::string>(common));
        const std::optional<fs::path> path = given == "-" ? std::nullopt : std::optional<fs::path>(given);
        const fs::path got = app == "ae" ? installer::resolve_ae_extensions_dir(path, ctx)
                                         : installer::resolve_ps_uxp_dir(path, ctx);
        // Replaces the three characters of the marker until none is left, so
        // {H}/.adobe/CEP/extensions becomes /home/artist/.adobe/CEP/extensions. This ends because
        // the inserted path does not contain the marker itself.
        for (std::size_t at; (at = expected.find("{H}")) != std::string::npos;)
            expected.replace(at, 3, home.string());
        for (std::size_t at; (at = expected.find("{R}")) != std::string::npos;)
            expected.replace(at, 3, ctx.root.string());
        // Both sides are compared with forward slashes, so the separator used by the host makes no
        // difference.
        QCOMPARE(got.generic_string(), fs::path(expected).generic_string());
    }

    void after_effects_installs_and_switches_debug_mode_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<int>("calls");
        // Versions 9 to 14 inclusive make six settings, one call each.
        QTest::newRow("macOS: defaults for CSXS 9..14") << Platform::MacOS << 6;
        QTest::newRow("Windows: registry for CSXS 9..14") << Platform::Windows << 6;
        QTest::newRow("Linux: nothing") << Platform::Linux << 0;
    }
    void after_effects_installs_and_switches_debug_mode() {
        QFETCH(Platform, platform);
        QFETCH(int, calls);
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "src");
        Recorder recorder;
        // Both fields are needed for a success: a command that starts and exits with 0. Otherwise
        // the switching of debug mode could stop early and the count would be wrong.
        recorder.answer.started = true;
        recorder.answer.exit_code = 0;
        const auto ctx = context_for(platform, home.home());
        const fs::path target = home.home() / "ext";
        const auto [ok, message] =
            installer::install_aftereffects_plugin(source, target, recorder.options(ctx, home.data_dir()));
        const fs::path installed = target / "com.orvenmark.bridge";
        QVERIFY2(ok, message.c_str());
        QCOMPARE(message, "Installed After Effects extension | target=" + installed.string() +
                              " | verify=extension_dir=ok; manifest=ok; sidecar_core=ok");
        // The core folder comes from beside the plugin in the source and ends up in its sidecar
        // folder.
        QCOMPARE(testkit::read_file(installed / "sidecar" / "core" / "bridge.py"), std::string("core"));
        QVERIFY(!fs::exists(installed / "__pycache__"));
        QCOMPARE(int(recorder.calls.size()), calls);
        // Looking at the last call here and the first one on Windows pins both ends of the range
        // as well as its ascending order.
        if (platform == Platform::MacOS)
            QCOMPARE(
                recorder.calls.back(),
                (std::vector<std::string>{"defaults", "write", "com.adobe.CSXS.14", "PlayerDebugMode", "1"}));
        if (platform == Platform::Windows)
            QCOMPARE(recorder.calls.front(), (std::vector<std::string>{"registry", "Software\\Adobe\\CSXS.9",
                                                                       "PlayerDebugMode", "1"}));
    }

    // If the program cannot even be started, trying the remaining five versions is pointless, so
    // one call is expected instead of six.
    void debug_mode_stops_when_defaults_cannot_run() {
        testkit::TempHome home;
        Recorder recorder;
        recorder.answer.started = false;
        recorder.answer.error = "defaults: not found";
        installer::enable_cep_debug_mode(
            recorder.options(context_for(Platform::MacOS, home.home()), home.data_dir()));
        QCOMPARE(recorder.calls.size(), std::size_t(1));
    }

    void missing_payloads_fail_before_writing() {
        testkit::TempHome home;
        Recorder recorder;
        const auto options = recorder.options(context_for(Platform::Linux, home.home()), home.data_dir());
        // The temporary home serves as the source and has no payload. With no target given, the
        // Linux default below .adobe would be used, so its absence afterwards shows that nothing
        // was written there.
        QCOMPARE(installer::install_aftereffects_plugin(home.home(), std::nullopt, options),
                 std::make_pair(false, "AE extension source not found: " +
                                           (home.home() / "aftereffects" / "com.orvenmark.bridge").string()));
        QCOMPARE(installer::install_photoshop_plugin(home.home(), std::nullopt, options),
                 std::make_pair(false, "PS plugin source not found: " +
                                           (home.home() / "photoshop" / "com.orvenmark.bridge.ps").string()));
        QVERIFY(!fs::exists(home.home() / ".adobe"));
        // The Photoshop source is checked before staging begins, so not even the staging folder
        // appears.
        QVERIFY(!fs::exists(home.data_dir() / "_ps_staging"));
    }

    // The plain copy refused for lack of rights, per platform, and what the administrator copy answers.
    void photoshop_permission_refusal_data() {
        QTest::addColumn<Platform>("platform");
        // Two more values occur: "none" leaves the real copy in place, and "disk" makes it fail
        // for a reason other than missing rights.
        QTest::addColumn<std::string>("admin");  // how osascript ends: "ok", "cancel", "timeout", "-" not run
        QTest::addColumn<std::string>("expected");
        // The verification reads "missing" although the install counts as successful, because the
        // recorder only notes the administrator's command and no file reaches the target.
        const std::string ok_text =
            "Installed Photoshop UXP plugin | target={D} | staging={S} | install_mode=admin_copy | "
            "verify=plugin_dir=missing; manifest=missing; sidecar_core=missing";
        QTest::newRow("plain copy works") << Platform::Windows << std::string("none")
                                          << std::string(
                                                 "Installed Photoshop UXP plugin | target={D} | staging={S} "
                                                 "| verify=plugin_dir=ok; manifest=ok; sidecar_core=ok");
        QTest::newRow("windows refused")
            << Platform::Windows << std::string("-")
            << std::string("Permission denied: {D} \u2014 run the Manager as administrator");
        QTest::newRow("linux refused")
            << Platform::Linux << std::string("-")
            << std::string("Permission denied: {D} \u2014 run the Manager as administrator");
        // Only the start of the message is given, since the rest is the system's own error text. A
        // full disk must not lead to advice about administrator rights.
        QTest::newRow("other failure")
            << Platform::Linux << std::string("disk") << std::string("Failed to install PS plugin: ");
        QTest::newRow("mac admin copy") << Platform::MacOS << std::string("ok") << ok_text;
        QTest::newRow("mac user cancels")
            << Platform::MacOS << std::string("cancel")
            << std::string("Admin install failed: execution error: User canceled. (-128)");
        QTest::newRow("mac prompt times out")
            << Platform::MacOS << std::string("timeout") << std::string("Admin authorization timed out");
    }
    void photoshop_permission_refusal() {
        QFETCH(Platform, platform);
        QFETCH(std::string, admin);
        QFETCH(std::string, expected);
        testkit::TempHome home;
        const fs::path source = make_source(home.home() / "src");
        Recorder recorder;
        recorder.answer.started = true;
        // The timeout row therefore has exit code 1 too, and its expected text shows that running
        // out of time is reported in preference to a plain failure.
        recorder.answer.exit_code = admin == "ok" ? 0 : 1;
        recorder.answer.timed_out = admin == "timeout";
        // The blank lines around the text check that the message picks the line that says
        // something, not simply the first or last one.
        if (admin == "cancel") recorder.answer.tail = {"", "execution error: User canceled. (-128)", ""};
        auto options = recorder.options(context_for(platform, home.home()), home.data_dir());
        // Replaces the step that copies the staged folder to its target, so a refusal can be
        // produced without changing any rights on disk. Staging itself still runs for real.
        if (admin != "none")
            options.install_staged = [admin](const fs::path& staged, const fs::path& dest) {
                const auto code =
                    admin == "disk" ? std::errc::no_space_on_device : std::errc::permission_denied;
                throw fs::filesystem_error("cannot copy", staged, dest, std::make_error_code(code));
            };
        const fs::path folder = home.home() / "UXP" / "extensions";
        const auto [ok, message] = installer::install_photoshop_plugin(source, folder, options);

        const fs::path dest = folder / "com.orvenmark.bridge.ps";
        const fs::path staged = home.data_dir() / "_ps_staging" / "com.orvenmark.bridge.ps";
        // The first pair spells out its type so that the second can be a bare braced list. Both
        // markers are three characters long, which the replace below relies on.
        for (auto [from, to] :
             {std::pair<std::string, std::string>{"{D}", dest.string()}, {"{S}", staged.string()}})
            for (std::size_t at; (at = expected.find(from)) != std::string::npos;)
                expected.replace(at, 3, to);
        QCOMPARE(ok, admin == "ok" || admin == "none");
        // A match at position 0 means that the message starts with the expected text; whatever
        // follows is left open.
        QVERIFY2(message.rfind(expected, 0) == 0, message.c_str());
        // Staged whole either way, with the shared library under sidecar/core.
        QCOMPARE(testkit::read_file(staged / "sidecar" / "core" / "bridge.py"), std::string("core"));
        QCOMPARE(testkit::read_file(staged / "manifest.json"), std::string("{}"));
        // Holds because every macOS row in the table has its plain copy refused for lack of
        // rights. A macOS row with "none" or "disk" would need a different condition here.
        const bool admin_ran = platform == Platform::MacOS;
        QCOMPARE(recorder.calls.size(), std::size_t(admin_ran ? 1 : 0));
        if (admin_ran) {
            QCOMPARE(recorder.calls[0].size(), std::size_t(3));
            QCOMPARE(recorder.calls[0][0], std::string("osascript"));
            // The script is compared with the function's own result, so this only proves that the
            // right folders are passed on; what the script does is tested separately below.
            QCOMPARE(recorder.calls[0][2], installer::admin_copy_applescript(staged, dest));
        }
    }

    // The administrator script for hostile folder names, unescaped as AppleScript would and run by
    // /bin/sh: it replaces exactly that folder and leaves everything beside it alone.
    void admin_script_replaces_exactly_that_folder() {
        testkit::TempHome home;
        // Holds what is special to the shell or to AppleScript: both kinds of quote, a backslash,
        // two forms of command substitution and a line break. If a substitution were carried out,
        // it would leave a file behind.
        const std::string odd = "it's \"q\" \\ $(touch PWNED) `touch PWNED2`\nline";
        const fs::path base = home.home() / odd;
        const fs::path staged = base / "staged" / "com.orvenmark.bridge.ps";
        const fs::path dest = base / "UXP" / "com.orvenmark.bridge.ps";
        testkit::write_file(staged / "manifest.json", "new");
        testkit::write_file(staged / "sub" / "a.js", "new a");
        // Exists only in the old install, so it reveals whether the folder is replaced or merely
        // copied over.
        testkit::write_file(dest / "old.txt", "old");
        // Shares its beginning with the target's name, so a removal by prefix or wildcard would
        // take it along.
        testkit::write_file(base / "UXP" / "com.orvenmark.bridge.ps2" / "keep.txt", "neighbour");
        testkit::write_file(base / "UXP" / "other.txt", "neighbour");

        const std::string script = installer::admin_copy_applescript(staged, dest);
        const std::string head = "do shell script \"";
        const std::string tail = "\" with administrator privileges";
        QVERIFY(script.rfind(head, 0) == 0);
        // The length is tested first, because otherwise the subtraction in the comparison could
        // wrap below zero.
        QVERIFY(script.size() > head.size() + tail.size() &&
                script.compare(script.size() - tail.size(), tail.size(), tail) == 0);
        const std::string literal = script.substr(head.size(), script.size() - head.size() - tail.size());
        QVERIFY2(literal.find('\n') == std::string::npos, "the script stays on one line");
        // Inside the literal every quote is escaped: the string cannot end early.
        for (std::size_t i = 0; i < literal.size(); ++i) {
            // Skips the escaped character together with its backslash. In \" the quote is passed
            // over, while in \\" the two backslashes form a pair and the quote after them is
            // caught as a bare one.
            if (literal[i] == '\\')
                ++i;
            else
                QVERIFY2(literal[i] != '"', literal.c_str());
        }
        const std::string command = unescape_applescript(literal);
        // Taking the escaping off must give back the shell command exactly, so running that
        // command below also tests what the script would do.
        QCOMPARE(command, installer::admin_copy_shell_command(staged, dest));

        support::ProcessOptions run;
        run.argv = {"/bin/sh", "-c", command};
        // A file made by a wrongly executed touch would land in this folder, which is where the
        // test looks for it at the end.
        run.cwd = home.home();
        const auto result = support::run_process(run);
        QVERIFY2(result.success(), result.error.c_str());
        QCOMPARE(testkit::read_file(dest / "manifest.json"), std::string("new"));
        QCOMPARE(testkit::read_file(dest / "sub" / "a.js"), std::string("new a"));
        QVERIFY(!fs::exists(dest / "old.txt"));
        QCOMPARE(testkit::read_file(base / "UXP" / "com.orvenmark.bridge.ps2" / "keep.txt"),
                 std::string("neighbour"));
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(base / "UXP"))
            beside.push_back(e.path().filename().string());
        // A directory is listed in no particular order, so the names are sorted before the
        // comparison. The exact list also shows that no temporary folder is left beside the
        // target.
        std::sort(beside.begin(), beside.end());
        QCOMPARE(beside, (std::vector<std::string>{"com.orvenmark.bridge.ps", "com.orvenmark.bridge.ps2",
                                                   "other.txt"}));
        QVERIFY(!fs::exists(home.home() / "PWNED") && !fs::exists(home.home() / "PWNED2"));
        // The staged folder is copied and not moved, so it is still complete afterwards.
        QCOMPARE(testkit::read_file(staged / "manifest.json"), std::string("new"));
    }

    // The result is true only if a plugin was looked for and not found. Where nothing is examined,
    // or the target is blank, it is false, so no loss is reported without evidence.
    void footprint_data() {
        QTest::addColumn<std::string>("dcc");
        QTest::addColumn<std::string>("target");
        QTest::addColumn<std::string>(
            "present");  // folder made below home, "" none; "+" suffix: holds a file
        QTest::addColumn<bool>("missing");
        // An empty folder counts as missing, and so does a plain file in its place two rows below;
        // the folder has to contain something.
        QTest::newRow("nuke empty folder")
            << std::string("nuke") << std::string("~/.nuke") << std::string(".nuke/orvenmark") << true;
        QTest::newRow("nuke installed")
            << std::string("nuke") << std::string("~/.nuke") << std::string(".nuke/orvenmark+") << false;
        QTest::newRow("nuke a file in its place")
            << std::string("nuke") << std::string("~/.nuke") << std::string("file") << true;
        // True here means that the id was matched despite its capitals and spaces, since the ids
        // that are not examined give false.
        QTest::newRow("NUKE id trimmed")
            << std::string(" NUKE ") << std::string("~/.nuke") << std::string("") << true;
        // The target may be the scripts folder itself or, in the next row, the folder above it;
        // both lead to the same addon folder. Unreal's Plugins folder is likewise not appended
        // twice.
        QTest::newRow("blender scripts folder") << std::string("blender") << std::string("~/b/scripts")
                                                << std::string("b/scripts/addons/orvenmark_bridge+") << false;
        QTest::newRow("blender version folder") << std::string("blender") << std::string("~/b")
                                                << std::string("b/scripts/addons/orvenmark_bridge+") << false;
        QTest::newRow("unreal Plugins folder") << std::string("unreal") << std::string("~/P/Plugins")
                                               << std::string("P/Plugins/OrvenmarkPlugin+") << false;
        QTest::newRow("unreal missing")
            << std::string("unreal") << std::string("~/P") << std::string("") << true;
        // The recorded target is resolved like an install target, so the plugin is looked for in
        // the default extensions folder and not in the application's.
        QTest::newRow("ae application folder -> CEP")
            << std::string("aftereffects") << std::string("~/Adobe After Effects 2025")
            << std::string(".adobe/CEP/extensions/com.orvenmark.bridge+") << false;
        QTest::newRow("houdini not examined")
            << std::string("houdini") << std::string("~/h") << std::string("") << false;
        QTest::newRow("maya not examined")
            << std::string("maya") << std::string("~/m") << std::string("") << false;
        QTest::newRow("photoshop not examined")
            << std::string("photoshop") << std::string("~/p") << std::string("") << false;
        QTest::newRow("blank target")
            << std::string("nuke") << std::string("   ") << std::string("") << false;
    }
    void footprint() {
        QFETCH(std::string, dcc);
        QFETCH(std::string, target);
        QFETCH(std::string, present);
        QFETCH(bool, missing);
        testkit::TempHome home;
        // The word "file" puts a plain file exactly where the plugin folder would be, a case the
        // path notation of the other rows cannot express.
        if (present == "file") {
            testkit::write_file(home.home() / ".nuke" / "orvenmark", "x");
        } else if (!present.empty()) {
            // The plus sign is cut off before the path is used: ".nuke/orvenmark+" creates
            // .nuke/orvenmark with a file in it, while the same text without the sign leaves the
            // folder empty.
            const bool filled = present.back() == '+';
            const fs::path folder = home.home() / (filled ? present.substr(0, present.size() - 1) : present);
            fs::create_directories(folder);
            if (filled) testkit::write_file(folder / "__init__.py", "x");
        }
        // The tilde in a target stands for the context's home, here the temporary one. The Linux
        // context matters to the After Effects row, whose default folder lies below .adobe.
        QCOMPARE(installer::plugin_footprint_missing(dcc, target, context_for(Platform::Linux, home.home())),
                 missing);
    }
};

QTEST_GUILESS_MAIN(TestAdobe)
#include "test_adobe.moc"
