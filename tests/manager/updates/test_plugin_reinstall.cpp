/*
 * Runs apply_plugin_update_to_configured_path against stubbed services, so that neither ffmpeg nor
 * a plugin is really installed. Each table row supplies a plugin id, a JSON configuration and the
 * ffmpeg stub's answer, then states the outcome and the exact message wanted. The Houdini and Maya
 * stubs write the target folder they receive into their answers, which lets one message comparison
 * check trimming, home expansion and the choice of folder together.
 */
#include "manager/updates/plugin_reinstall.h"
#include "testkit/std_to_string.h"
#include "testkit/temp_home.h"

#include <QtTest>

using namespace orvenmark;
namespace fs = std::filesystem;
using updater::ReinstallOutcome;

// Registers the enum with Qt's metatype system so that the data table can store it and QFETCH can
// read it back.
Q_DECLARE_METATYPE(updater::ReinstallOutcome)

class TestPluginReinstall : public QObject {
    Q_OBJECT

private slots:
    void reinstall_into_the_configured_folder_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("config");  // JSON
        QTest::addColumn<bool>("ffmpeg_ok");
        QTest::addColumn<ReinstallOutcome>("outcome");
        QTest::addColumn<QString>("message");
        // The blanks and the ~ in the configured folder must both be resolved, and HOME in the
        // message stands for the temporary home filled in at the comparison.
        QTest::newRow("houdini, ffmpeg ready")
            << "houdini"
            << R"({"houdini_pref_dir":" ~/houdini20.5 "})" << true << ReinstallOutcome::Reinstalled
            << "package at HOME/houdini20.5 root=/comfy | ffmpeg ready";
        QTest::newRow("houdini, ffmpeg missing")
            << "houdini"
            << R"({"houdini_pref_dir":"/prefs"})" << false << ReinstallOutcome::Reinstalled
            << "package at /prefs root=/comfy | [WARN] no ffmpeg";
        // A folder of blanks counts as none, yet the ffmpeg step still runs and adds its warning
        // after the bar.
        QTest::newRow("houdini without a folder still ensures ffmpeg")
            << "houdini"
            << R"({"houdini_pref_dir":"  "})" << false << ReinstallOutcome::NoTarget
            << "No Houdini prefs path configured | [WARN] no ffmpeg";
        QTest::newRow("maya") << "maya"
                              << R"({"maya_scripts_dir":"/maya/scripts"})" << true
                              << ReinstallOutcome::Reinstalled << "maya into /maya/scripts";
        QTest::newRow("nuke without a folder")
            << "nuke"
            << "{}" << true << ReinstallOutcome::NoTarget << "No Nuke plugin path configured";
        QTest::newRow("an installer that throws")
            << "photoshop"
            << R"({"ps_uxp_dir":"/ps"})" << true << ReinstallOutcome::Failed << "disk gone";
        QTest::newRow("no installer for the id")
            << "figma"
            << "{}" << true << ReinstallOutcome::NoTarget << "No installer mapping for this plugin type";
    }
    void reinstall_into_the_configured_folder() {
        QFETCH(QString, id);
        QFETCH(QString, config);
        QFETCH(bool, ffmpeg_ok);
        QFETCH(ReinstallOutcome, outcome);
        QFETCH(QString, message);
        testkit::TempHome home;
        int ffmpeg_runs = 0;
        updater::ReinstallServices services;
        services.ensure_ffmpeg = [&] {
            ++ffmpeg_runs;
            return ffmpeg_ok ? updater::InstallAnswer{true, "ffmpeg ready"}
                             : updater::InstallAnswer{false, "no ffmpeg"};
        };
        services.comfyui_root = [] { return std::optional<fs::path>("/comfy"); };
        services.write_houdini_package = [](const fs::path& source, const fs::path& prefs,
                                            const std::optional<fs::path>& root) {
            // QCOMPARE returns without a value on a mismatch, which a lambda returning
            // InstallAnswer cannot do, so the check sits in its own void lambda.
            [&] { QCOMPARE(source, fs::path("/cache/houdini")); }();
            return updater::InstallAnswer{
                true, "package at " + prefs.string() + " root=" + root.value_or("").string()};
        };
        services.installers["maya"] = [](const fs::path&, const fs::path& target) {
            return updater::InstallAnswer{true, "maya into " + target.string()};
        };
        // The return type is spelled out because a body that only throws would be deduced as void
        // and not fit the installer signature.
        services.installers["photoshop"] = [](const fs::path&, const fs::path&) -> updater::InstallAnswer {
            throw std::runtime_error("disk gone");
        };
        const auto result = updater::apply_plugin_update_to_configured_path(
            id.toStdString(), "/cache/" + id.toStdString(), support::Json::parse(config.toStdString()),
            services);
        QCOMPARE(result.outcome, outcome);
        QCOMPARE(QString::fromStdString(result.message),
                 QString(message).replace("HOME", QString::fromStdString(home.home().string())));
        // Houdini alone triggers the ffmpeg step, once per update and even when no folder is
        // configured.
        QCOMPARE(ffmpeg_runs, id == "houdini" ? 1 : 0);
    }
};

QTEST_GUILESS_MAIN(TestPluginReinstall)
#include "test_plugin_reinstall.moc"
