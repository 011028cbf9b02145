#include "manager/app/config.h"
#include "manager/engine/comfyui_root.h"
#include "manager/installer/ffmpeg.h"
#include "manager/installer/full_install.h"
#include "manager/installer/plugin_cache.h"
#include "support/sha256.h"
#include "testkit/archive_builder.h"
#include "testkit/fake_http_server.h"
#include "testkit/std_to_string.h"
#include "testkit/temp_home.h"

#include <QtTest>

using namespace orvenmark;
using installer::InstallStepResult;
namespace fs = std::filesystem;

namespace {

using testkit::make_tree;

// Compared whole, as a step's message and as the tail of its [SKIP] log line, so the dash has to
// match as well as the words.
const char* const kSkip = "Skipped \u2014 temporarily disabled for the soft launch";

// A bridge folder with the payloads of Houdini, Blender, Nuke and both Adobe applications.
fs::path make_bridge(const fs::path& at, bool with_houdini = true) {
    // These files are made for either value of with_houdini, so a bridge lacking Houdini still has
    // core and the workflow manifest.
    make_tree(at, {"core/__init__.py", "workflows/manifest.json", "blender/orvenmark_bridge/__init__.py",
                   "nuke/init.py", "nuke/menu.py", "nuke/orvenmark_bridge/__init__.py",
                   "aftereffects/com.orvenmark.bridge/CSXS/manifest.xml",
                   "photoshop/com.orvenmark.bridge.ps/manifest.json"});
    // The root __init__.py and nodes.py belong to this group too: leaving it out removes more than
    // the houdini folder.
    if (with_houdini)
        make_tree(at, {"houdini/otls/rop_orvenmark.render.1.0.hda",
                       "houdini/python3.11libs/houdini_comfyui_connection/__init__.py",
                       "houdini/python3.11libs/houdini_comfyui_connection/rop_render_core.py", "__init__.py",
                       "src/rovivudure/nodes.py"});
    // The byte order mark, the blanks and the newline are deliberate. The end-to-end test expects
    // exactly "1.2.3" as the installed version, so whatever reads this file has to strip all of
    // them.
    testkit::write_file(at / ".version", "\xEF\xBB\xBF 1.2.3 \n");
    return at;
}

// Has to run before the installation. Blender's "coming_soon" is what turns its step into a skip
// in the end-to-end test; Houdini and After Effects are not listed here and are installed there
// all the same.
void write_release_states(const testkit::TempHome& home) {
    testkit::write_file(
        home.config_dir() / "config.json",
        R"({"plugin_release_states": {"nuke": "enabled", "photoshop": "enabled", "blender": "coming_soon"}})");
}

// Collects log lines in the order they arrive. The callback keeps a pointer to this object, so the
// Log must stay in place and alive until the run has returned.
struct Log {
    QStringList lines;
    installer::InstallLog callback() {
        return [this](const std::string& line) { lines << QString::fromStdString(line); };
    }
    // The run's own lines (a step name as subject), without the plugin source's.
    QStringList steps() const {
        // The match is case-sensitive and needs the colon straight after the id: "[OK] houdini:
        // ..." is dropped, while "[OK] Houdini Package: ..." stays.
        QStringList out;
        for (const QString& line : lines)
            if (!line.contains(QRegularExpression(
                    "^\\[[A-Z]+\\] (houdini|blender|nuke|aftereffects|photoshop|ffmpeg):")))
                out << line;
        return out;
    }
};

// Gives an empty string when the plugins section or the id is absent, so a missing record shows up
// as a failed comparison and not as a JSON exception.
std::string installed_version(const std::string& id) {
    const auto versions = config::get_installed_versions();
    if (!versions.contains("plugins") || !versions["plugins"].contains(id)) return "";
    return versions["plugins"][id].get<std::string>();
}

// Lines compared whole, or up to " | " when the expected line ends with "|" (install result texts).
void compare_lines(const QStringList& got, const QStringList& expected) {
    // The sizes come first because the loop indexes both lists with one counter. A failing
    // QCOMPARE returns from this helper alone; the calling test carries on with its next
    // statement.
    QCOMPARE(got.size(), expected.size());
    for (int i = 0; i < got.size(); ++i) {
        // The bar itself is part of the comparison. "[OK] Nuke Plugin: Installed Nuke plugin |"
        // must match up to and including its bar, and the details after it, such as paths, are
        // ignored. A shorter line fails, since left() then returns it whole.
        if (expected[i].endsWith('|'))
            QCOMPARE(got[i].left(expected[i].size()), expected[i]);
        else
            QCOMPARE(got[i], expected[i]);
    }
}

}  // namespace

// Each private slot is a test for QtTest, and a slot ending in _data supplies the rows for the
// slot of the same name. The tests share no members: each builds its own temporary home.
class TestFullInstall : public QObject {
    Q_OBJECT

private slots:
    // The success path through all folder kinds at once: eight steps are reported, one of them a
    // skip, and two folder values that count as not given leave no trace.
    void everything_configured_end_to_end() {
        testkit::TempHome home;
        write_release_states(home);
        const fs::path bridge = make_bridge(home.home() / "bridge");
        // ComfyUI sits one level below the folder handed to the installer further down, so the run
        // has to find the inner folder by itself. The expected "linking into" line names this
        // inner path.
        const fs::path root = home.home() / "ComfyUI_windows_portable" / "ComfyUI";
        testkit::write_comfyui_layout(root);
        // Houdini's preferences folder is made beforehand; the Blender, Nuke and Photoshop targets
        // are not.
        fs::create_directories(home.home() / "houdini20.5");

        const std::string archive_path = (home.home() / "ffmpeg.tar.xz").string();
        testkit::write_archive(archive_path, testkit::ArchiveFormat::tar_xz,
                               {testkit::ArchiveEntry::file("x/bin/ffmpeg", "FF")});
        // The packed bytes are read back so that the server's reply and the checksum come from the
        // same data.
        const std::string archive = testkit::read_file(archive_path);
        testkit::FakeHttpServer server;
        server.reply("GET", "/ffmpeg.tar.xz", 200, archive, "application/octet-stream");
        auto env = installer::default_ffmpeg_environment();
        // Only this one variable is answered, with the local address and the digest of the served
        // bytes after "#sha256=". The lambda refers to server and archive, so both have to outlive
        // the run, even though env itself is copied into the options below.
        env.getenv = [&](const std::string& name) -> std::optional<std::string> {
            if (name == "ORVENMARK_FFMPEG_URLS")
                return server.url("/ffmpeg.tar.xz") + "#sha256=" + support::sha256_hex(archive);
            return std::nullopt;
        };
        // Without the search path and the fixed locations, an ffmpeg present on the test machine
        // cannot satisfy the step, and the download has to happen.
        env.path_env.reset();
        env.fixed_paths.clear();
        env.temp_dir = home.home();
        auto options = installer::default_full_install_options();
        options.ensure_ffmpeg = [env](const installer::InstallLog& on_log) {
            return installer::ensure_orvenmark_ffmpeg(on_log, false, 5, env);
        };

        installer::FullInstallFolders folders;
        // The blanks around the path and the leading "~" are part of the test: the value must be
        // trimmed and expanded before it is used.
        folders.comfyui_path = "  ~/ComfyUI_windows_portable ";
        folders.houdini_pref_dir = "~/houdini20.5";
        folders.blender_addons_dir = "~/blender/4.2";
        // The word "None" here and the blank Maya value below both mean "not given": neither
        // application appears among the expected steps.
        folders.cinema4d_plugins_dir = "None";
        folders.maya_scripts_dir = " ";
        folders.nuke_plugin_dir = "~/.nuke";
        folders.ae_extensions_dir = "~/Adobe After Effects 2025/Plug-ins";
        folders.ps_uxp_dir = "~/uxp";
        Log log;
        const auto results = installer::run_full_install(bridge, folders, log.callback(), options);

        const std::string link = (root / "custom_nodes" / "houdini-comfyui-connection").string();
        // Taken from the validator itself, so this test checks that the text is passed on and does
        // not pin its wording.
        const std::string validation = installer::validate_comfyui(root).second;
        const std::string ffmpeg = "Installed ffmpeg at " + (home.data_dir() / "bin" / "ffmpeg").string();
        const QString H = QString::fromStdString(home.home().string());
        // Folding name and outcome into one string lets a single comparison cover order, count and
        // success. It also protects the fixed indexes used after it. The skipped Blender step
        // counts as ok.
        QStringList steps;
        for (const auto& r : results) steps << QString::fromStdString(r.step) + (r.ok ? " ok" : " FAILED");
        QCOMPARE(steps, (QStringList{"Validate ComfyUI ok", "ComfyUI Bridge Plugin ok", "Houdini Package ok",
                                     "ffmpeg Runtime ok", "Blender Addon ok", "Nuke Plugin ok",
                                     "After Effects Extension ok", "Photoshop UXP Plugin ok"}));
        QCOMPARE(results[1].message, "Created symlink: " + link);
        QCOMPARE(results[3].message, ffmpeg);
        QCOMPARE(results[4].message, std::string(kSkip));
        // After Effects is the odd one: "installing to" names the chosen Plug-ins folder, but the
        // reported target is the extensions folder below .adobe in the home.
        compare_lines(
            log.steps(),
            {
                "[RUN] Validate ComfyUI",
                QString::fromStdString("[OK] Validate ComfyUI: " + validation),
                QString::fromStdString("[RUN] ComfyUI Bridge Plugin: linking into " + root.string()),
                QString::fromStdString("[OK] ComfyUI Bridge Plugin: Created symlink: " + link),
                "[RUN] Houdini Package: preparing plugin source",
                "[RUN] Houdini Package: installing to " + H + "/houdini20.5",
                "[OK] Houdini Package: Written Houdini package |",
                "[RUN] ffmpeg Runtime: ensuring local video dependency",
                QString::fromStdString("[OK] ffmpeg Runtime: " + ffmpeg),
                QString("[SKIP] Blender Addon: ") + kSkip,
                "[RUN] Nuke Plugin: preparing plugin source",
                "[RUN] Nuke Plugin: installing to " + H + "/.nuke",
                "[OK] Nuke Plugin: Installed Nuke plugin |",
                "[RUN] After Effects Extension: preparing plugin source",
                "[RUN] After Effects Extension: installing to " + H + "/Adobe After Effects 2025/Plug-ins",
                "[OK] After Effects Extension: Installed After Effects extension | target=" + H +
                    "/.adobe/CEP/extensions/com.orvenmark.bridge |",
                "[RUN] Photoshop UXP Plugin: preparing plugin source",
                "[RUN] Photoshop UXP Plugin: installing to " + H + "/uxp",
                "[OK] Photoshop UXP Plugin: Installed Photoshop UXP plugin |",
            });
        // equivalent() follows the link, so this proves that it leads to the bridge and not merely
        // that something exists there.
        QVERIFY(fs::equivalent(link, bridge));
        QCOMPARE(testkit::read_file(home.data_dir() / "bin" / "ffmpeg"), std::string("FF"));
        for (const char* id : {"houdini", "nuke", "aftereffects", "photoshop"})
            QCOMPARE(installed_version(id), std::string("1.2.3"));
        QVERIFY(installed_version("blender") != "1.2.3");  // skipped: its built-in version stays
        // A skipped step must not even create its target folder.
        QVERIFY(!fs::exists(home.home() / "blender"));
    }

    // A step that throws (custom_nodes is a file) fails on its own; the run goes on, ffmpeg warns.
    void failed_steps_never_stop_the_run() {
        testkit::TempHome home;
        write_release_states(home);
        const fs::path bridge = make_bridge(home.home() / "bridge");
        const fs::path root = home.home() / "ComfyUI";
        testkit::write_comfyui_layout(root);
        // With a plain file in this place no link can be created below it, which makes the bridge
        // step fail while the ComfyUI folder itself is otherwise laid out.
        testkit::write_file(root / "custom_nodes", "a file\n");
        fs::create_directories(home.home() / "houdini20.5");
        auto options = installer::default_full_install_options();
        options.ensure_ffmpeg = [](const installer::InstallLog&) {
            return std::make_pair(false, std::string("no build for you"));
        };

        installer::FullInstallFolders folders;
        folders.comfyui_path = root.string();
        folders.houdini_pref_dir = (home.home() / "houdini20.5").string();
        folders.nuke_plugin_dir = (home.home() / ".nuke").string();
        Log log;
        const auto results = installer::run_full_install(bridge, folders, log.callback(), options);
        // The five are validation, bridge, Houdini, ffmpeg and Nuke. Checking the count first
        // keeps the indexes below in range.
        QCOMPARE(results.size(), std::size_t(5));
        QCOMPARE(results[1].step, std::string("ComfyUI Bridge Plugin"));
        QVERIFY(!results[1].ok);
        QVERIFY2(results[1].message.find("custom_nodes") != std::string::npos, results[1].message.c_str());
        QVERIFY(log.steps().contains(
            QString::fromStdString("[FAIL] ComfyUI Bridge Plugin: " + results[1].message)));
        // A failed ffmpeg is reported as ok with its message kept; the log marks it as [WARN] and
        // not [FAIL].
        QCOMPARE(results[3], (InstallStepResult{"ffmpeg Runtime", true, "no build for you"}));
        QVERIFY(log.steps().contains("[WARN] ffmpeg Runtime: no build for you"));
        QVERIFY(results[2].ok && results[4].ok);
        QCOMPARE(results[4].step, std::string("Nuke Plugin"));
        // Log and list agree: every failure has its [FAIL] line and no [OK] one.
        for (const auto& r : results) {
            const QString name = QString::fromStdString(r.step);
            // A failed step needs exactly one [FAIL] line and a successful one needs none. The
            // ffmpeg step therefore expects zero, although its provider returned false.
            QCOMPARE(log.steps()
                         .filter(QRegularExpression("^\\[FAIL\\] " + QRegularExpression::escape(name) + ":"))
                         .size(),
                     r.ok ? 0 : 1);
        }
    }

    // The rows are built before the test has its home folder, so the lines carry marks that the
    // test fills in: {H} for the home, {C} for the ComfyUI folder, {V} for the validator's text.
    void comfyui_and_houdini_failures_data() {
        QTest::addColumn<bool>("comfy_root");
        QTest::addColumn<bool>("houdini_payload");
        QTest::addColumn<QStringList>("lines");
        // A failed validation drops the bridge link step, but the Houdini package and ffmpeg still
        // run.
        QTest::newRow("not a ComfyUI root, package still written")
            << false << true
            << QStringList{"[RUN] Validate ComfyUI",
                           "[FAIL] Validate ComfyUI: Not a valid ComfyUI directory (no main.py found)",
                           "[RUN] Houdini Package: preparing plugin source",
                           "[RUN] Houdini Package: installing to {H}/houdini20.5",
                           "[OK] Houdini Package: Written Houdini package |",
                           "[RUN] ffmpeg Runtime: ensuring local video dependency",
                           "[OK] ffmpeg Runtime: ok"};
        // Here the list ends with the Houdini failure: no ffmpeg step follows when the package
        // could not be installed.
        QTest::newRow("no Houdini source anywhere")
            << true << false
            << QStringList{
                   "[RUN] Validate ComfyUI",
                   "[OK] Validate ComfyUI: {V}",
                   "[RUN] ComfyUI Bridge Plugin: linking into {C}",
                   "[OK] ComfyUI Bridge Plugin: Created symlink: {C}/custom_nodes/houdini-comfyui-connection",
                   "[RUN] Houdini Package: preparing plugin source",
                   "[FAIL] houdini: no cached, bundled, or downloadable plugin source found",
                   "[FAIL] Houdini Package: plugin download/source not available"};
    }
    void comfyui_and_houdini_failures() {
        QFETCH(bool, comfy_root);
        QFETCH(bool, houdini_payload);
        QFETCH(QStringList, lines);
        testkit::TempHome home;
        const fs::path bridge = make_bridge(home.home() / "bridge", houdini_payload);
        const fs::path comfy = home.home() / "engine";
        // The other branch makes a folder that exists but has no main.py, so validation fails for
        // that reason and not because the path is missing.
        if (comfy_root)
            testkit::write_comfyui_layout(comfy);
        else
            fs::create_directories(comfy / "models");
        fs::create_directories(home.home() / "houdini20.5");
        auto options = installer::default_full_install_options();
        options.ensure_ffmpeg = [](const installer::InstallLog&) {
            return std::make_pair(true, std::string("ok"));
        };
        installer::FullInstallFolders folders;
        folders.comfyui_path = comfy.string();
        folders.houdini_pref_dir = (home.home() / "houdini20.5").string();
        Log log;
        const auto results = installer::run_full_install(bridge, folders, log.callback(), options);
        for (QString& line : lines) {
            line.replace("{H}", QString::fromStdString(home.home().string()));
            line.replace("{C}", QString::fromStdString(comfy.string()));
            line.replace("{V}", QString::fromStdString(installer::validate_comfyui(comfy).second));
        }
        // Keeps the run's own lines plus one line of the plugin source. "[FAIL] houdini: no
        // cached..." is refused by the lookahead but let in by the second alternative; other
        // "houdini: " lines are dropped.
        QStringList shown =
            log.lines.filter(QRegularExpression("^\\[[A-Z]+\\] (?!houdini: )|houdini: no cached"));
        compare_lines(shown, lines);
        if (houdini_payload) {
            // In the row that gets here, the ComfyUI folder failed validation, yet its path must
            // still be written into the package.
            const std::string package = testkit::read_file(home.home() / "houdini20.5" / "packages" /
                                                           "orvenmark-comfyui-bridge.json");
            QVERIFY2(package.find(comfy.string()) != std::string::npos, package.c_str());
        } else {
            // The result carries a different text from the log's [FAIL] line for the same step, so
            // both are checked.
            QCOMPARE(results.back(),
                     (InstallStepResult{"Houdini Package", false,
                                        "Could not download Houdini plugin \u2014 check connection"}));
        }
    }

    void nothing_given_does_nothing_data() {
        QTest::addColumn<QString>("value");
        // A null QString, unlike an empty one, makes the test leave the folder fields at their
        // defaults.
        QTest::newRow("missing") << QString();
        QTest::newRow("blank") << QString("   ");
        QTest::newRow("none") << QString(" None ");
        QTest::newRow("null") << QString("NULL");
        QTest::newRow("a folder that does not exist, for ComfyUI only") << QString("~/no/such/engine");
    }
    void nothing_given_does_nothing() {
        QFETCH(QString, value);
        testkit::TempHome home;
        installer::FullInstallFolders folders;
        if (!value.isNull()) folders.comfyui_path = value.toStdString();
        // The row with the missing folder is about ComfyUI alone, so its path is kept out of the
        // Houdini and Nuke fields.
        if (!value.isNull() && !value.contains("engine"))
            folders.houdini_pref_dir = folders.nuke_plugin_dir = value.toStdString();
        Log log;
        // No step may start, so the home folder can serve as a bridge without any payload and the
        // default options are enough.
        QVERIFY(installer::run_full_install(home.home(), folders, log.callback()).empty());
        QVERIFY(log.lines.isEmpty());
    }
};

// Supplies main() without needing a display. The .moc include after it is required because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestFullInstall)
#include "test_full_install.moc"
