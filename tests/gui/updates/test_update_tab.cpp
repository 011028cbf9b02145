#include "gui/shell/theme_sheets.h"
#include "gui/updates/update_tab.h"
#include "manager/app/config.h"
#include "manager/installer/install_runs.h"
#include "manager/installer/plugin_cache.h"
#include "manager/updates/workflow_pack.h"
#include "support/json_text.h"
#include "testkit/credit_history_caches.h"
#include "testkit/save_grab.h"
#include "testkit/std_to_string.h"
#include "testkit/update_service.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

using namespace orvenmark;
using orvenmark::gui::UpdateTab;
using orvenmark::gui::UpdateTabServices;
using testkit::ArchiveEntry;
namespace fs = std::filesystem;

namespace {

using testkit::save_grab;

const char* const kPlugins = "plugins/manifest.json";

// Quick countdowns and counted restarts and quits; nothing is started or quit for real.
struct Page {
    int restarts = 0;
    int quits = 0;
    int reloads = 0;
    bool installs_running = false;
    QStringList outputs;  // every text the output box showed
    UpdateTabServices services;
    std::unique_ptr<UpdateTab> tab;

    explicit Page(std::function<void(UpdateTabServices&)> adjust = {}) {
        services.check_manager = [] { return updater::check_for_update(std::string(updater::VERSION)); };
        services.apply_manager_update = [](const std::string&, const std::string&,
                                           const updater::DownloadProgress&) {
            throw updater::UpdateError("no apply in this test");
        };
        services.reinstall = updater::ReinstallServices::defaults();
        services.reinstall.ensure_ffmpeg = [] {
            return updater::InstallAnswer{true, "ffmpeg ready at /usr/bin/ffmpeg"};
        };
        services.restart_manager = [this] { ++restarts; };
        services.quit_manager = [this] { ++quits; };
        services.reload_workflows = [this] { ++reloads; };
        services.installs_running = [this] { return installs_running; };
        services.countdown_interval_ms = 15;
        if (adjust) adjust(services);
        tab = std::make_unique<UpdateTab>(services);
        tab->resize(760, 620);
        QObject::connect(tab->update_output(), &QPlainTextEdit::textChanged, tab.get(),
                         [this] { outputs << tab->update_output()->toPlainText(); });
    }
    const UpdateTab::PluginRow& row(const std::string& id) const {
        for (const auto& r : tab->plugin_rows())
            if (r.id == id) return r;
        qFatal("no row %s", id.c_str());
    }
    QStringList items(const std::string& id) const {
        QStringList out;
        for (int i = 0; i < row(id).picker->count(); ++i) out << row(id).picker->itemText(i);
        return out;
    }
    QString output() const { return tab->update_output()->toPlainText(); }
};

std::string installed(const std::string& id) {
    return updater::installed_plugin_version(config::load_config(), id);
}

// A Blender release 2.1.0 published with its digest; Blender enabled.
std::string publish_blender(testkit::FakeUpdateService& service, const std::string& extra_plugins = "") {
    const std::string digest = service.zip(
        "plugins/blender-2.1.0.zip", {ArchiveEntry::file("blender/orvenmark_bridge/__init__.py", "v2.1"),
                                      ArchiveEntry::file("core/__init__.py", "")});
    const std::string blender = R"({"id":"blender","name":"Blender","state":"enabled","version":"2.1.0",)"
                                R"("filename":"blender-2.1.0.zip","sha256":")" +
                                digest + R"("})";
    service.document(kPlugins, R"({"plugins":[)" + blender + extra_plugins + "]}");
    return digest;
}

}  // namespace

class TestUpdateTab : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qApp->setStyleSheet(themes::get_theme(QStringLiteral("Dark"))); }

    // The version line names an install only when one is recorded; the picker still offers from
    // the built-in version.
    void version_line_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("record");  // "" for none
        QTest::addColumn<QString>("shown");
        QTest::newRow("houdini, fresh HOME") << "houdini"
                                             << ""
                                             << "Not installed";
        QTest::newRow("blender, fresh HOME") << "blender"
                                             << ""
                                             << "Not installed";
        QTest::newRow("houdini, recorded") << "houdini"
                                           << "1.5.100"
                                           << "Installed: v1.5.100";
        QTest::newRow("blender, recorded") << "blender"
                                           << "2.0.0"
                                           << "Installed: v2.0.0";
    }
    void version_line() {
        QFETCH(QString, id);
        QFETCH(QString, record);
        QFETCH(QString, shown);
        testkit::TempHome home;
        const std::string dcc = id.toStdString();
        config::set_plugin_release_states({{dcc, "enabled"}});
        if (!record.isEmpty()) config::set_installed_version("plugins", record.toStdString(), dcc);
        Page page;
        QCOMPARE(page.row(dcc).version->text(), shown);
    }

    void pickers_before_and_after_a_check() {
        testkit::FakeUpdateService service;
        Page page;
        // Before any check: the installed version alone, nothing to install.
        QCOMPARE(page.items("houdini"), QStringList{"v1.5.162 (installed)"});
        QVERIFY(!page.row("houdini").picker->isEnabled());
        QCOMPARE(page.row("houdini").install->text(), QString("Installed"));
        QCOMPARE(page.row("houdini").version->text(), QString("Not installed"));
        QCOMPARE(page.row("maya").version->text(), QString("Coming Soon"));
        QCOMPARE(page.row("maya").install->toolTip(),
                 QString("Maya is coming soon and is currently unavailable in the manager."));
        QVERIFY(!page.row("maya").name_button->isEnabled());

        service.document(kPlugins, R"({"plugins":[
            {"id":"houdini","state":"enabled","version":"1.5.162","filename":"h-1.5.162.zip","sha256":"aa",
             "versions":[{"version":"1.5.100","filename":"h-1.5.100.zip","label":"legacy","sha256":"bb"}]},
            {"id":"aftereffects","state":"enabled","version":"1.1.2"},
            {"id":"maya","state":"enabled","version":"1.0.0","filename":"maya.zip"}]})");
        QTest::mouseClick(page.tab->plugins_check_button(), Qt::LeftButton);
        QCOMPARE(page.tab->plugins_status()->text(), QString("Checking..."));
        QTRY_VERIFY(page.tab->plugins_check_button()->isEnabled());
        QCOMPARE(page.items("houdini"), (QStringList{"v1.5.162 (installed, latest)", "v1.5.100 (legacy)"}));
        QVERIFY(page.row("houdini").picker->isEnabled());
        QCOMPARE(page.row("houdini").install->text(), QString("Installed"));
        // Maya became enabled: its picker and button work, its name stays grey until the page is rebuilt.
        QCOMPARE(page.items("maya"), QStringList{"v1.0.0 (latest)"});
        QVERIFY(page.row("maya").install->isEnabled());
        QVERIFY(!page.row("maya").name_button->isEnabled());
        QCOMPARE(page.tab->plugins_status()->text(), QString("Updates available: maya → v1.0.0"));
        QVERIFY(page.tab->update_all_button()->isVisible() || !page.tab->isVisible());
        save_grab(page.tab.get(), QStringLiteral("update_tab_after_check.png"));

        page.row("houdini").picker->setCurrentIndex(1);
        QCOMPARE(config::get_selected_plugin_version("houdini"), std::string("1.5.100"));
        QVERIFY(page.row("houdini").install->isEnabled());
        QCOMPARE(page.row("houdini").install->text(), QString("Install"));

        // A preference the catalog no longer lists: the first item, not the installed one.
        config::set_selected_plugin_version("houdini", "1.4.0");
        page.tab->refresh_plugin_release_controls();
        QCOMPARE(page.row("houdini").picker->currentIndex(), 0);
        config::set_selected_plugin_version("houdini", "");
        config::set_installed_version("plugins", "1.5.100", std::string("houdini"));
        page.tab->refresh_plugin_release_controls();
        QCOMPARE(page.row("houdini").picker->currentIndex(), 1);
        QCOMPARE(page.items("houdini"), (QStringList{"v1.5.162 (latest)", "v1.5.100 (installed, legacy)"}));
    }

    // With config.json at its largest, the page reads the document once to build and once per
    // refill, however many rows and release gates it fills.
    void reads_the_configuration_once_per_refresh() {
        testkit::FakeUpdateService service;
        config::update_config([](config::ConfigDocument& doc) {
            testkit::add_two_full_credit_history_caches(doc);
            doc["plugin_release_states"] = {{"blender", "enabled"}, {"nuke", "enabled"}};
            doc["selected_plugin_versions"] = {{"blender", "0.2.1"}};
        });
        const long long before = config::detail::config_read_count();
        Page page;
        QCOMPARE(config::detail::config_read_count(), before + 2);
        page.tab->refresh_plugin_release_controls();
        QCOMPARE(config::detail::config_read_count(), before + 3);
        QCOMPARE(page.row("nuke").version->text(), QString("Not installed"));
        QCOMPARE(page.row("blender").install->text(), QString("Installed"));
        QCOMPARE(page.row("maya").install->text(), QString("Coming Soon"));
    }

    void installing_a_release_data() {
        QTest::addColumn<QString>("addons");   // the configured Blender folder below HOME; "" : none
        QTest::addColumn<QString>("line");     // the result line
        QTest::addColumn<QString>("version");  // the installed version afterwards
        QTest::addColumn<int>("restarts");
        QTest::newRow("into the configured folder")
            << "blender/addons"
            << "[OK] Blender installed: Installed Blender addon | target="
            << "2.1.0" << 1;
        QTest::newRow("no folder configured") << ""
                                              << "[SKIP] Blender: No Blender addons path configured"
                                              << "2.1.0" << 0;
        QTest::newRow("reinstall fails") << "broken"
                                         << "[FAIL] Blender reinstall failed: Failed to install Blender addon"
                                         << "2.0.0" << 0;
    }
    void installing_a_release() {
        QFETCH(QString, addons);
        QFETCH(QString, line);
        QFETCH(QString, version);
        QFETCH(int, restarts);
        testkit::FakeUpdateService service;
        publish_blender(service);
        config::set_plugin_release_states({{"blender", "enabled"}});
        config::set_installed_version("plugins", "2.0.0", std::string("blender"));
        // A file where the folder should be: the installer cannot create it.
        if (addons == "broken") testkit::write_file(service.home().home() / "broken", "a file");
        if (!addons.isEmpty())
            config::update_config([&](config::ConfigDocument& doc) {
                doc["blender_addons_dir"] = "~/" + addons.toStdString();
            });
        Page page;
        QTest::mouseClick(page.tab->plugins_check_button(), Qt::LeftButton);
        QTRY_VERIFY(page.tab->plugins_check_button()->isEnabled());
        QCOMPARE(page.items("blender"), QStringList{"v2.1.0 (latest)"});
        QTest::mouseClick(page.row("blender").install, Qt::LeftButton);
        QVERIFY(page.output().startsWith("Installing Blender v2.1.0..."));
        QVERIFY(!page.tab->plugins_check_button()->isEnabled());
        QTRY_VERIFY2(page.output().contains(line), qPrintable(page.output()));
        QCOMPARE(installed("blender"), version.toStdString());
        if (restarts) {
            QTRY_COMPARE(page.restarts, 1);
            QVERIFY(page.output().contains(
                "Plugin update installed successfully. Restarting Orvenmark Manager in 5 seconds..."));
            QVERIFY(page.output().contains(
                "Restarting in 4...\nRestarting in 3...\nRestarting in 2...\nRestarting in 1..."));
            QVERIFY(fs::exists(service.home().home() / addons.toStdString() / "orvenmark_bridge" /
                               "__init__.py"));
            QCOMPARE(page.row("blender").version->text(), QString("Installed: v2.1.0"));
        } else {
            QTRY_VERIFY(page.tab->plugins_check_button()->isEnabled());
            QTest::qWait(150);
            QCOMPARE(page.restarts, 0);
            // A failed reinstall keeps offering the release.
            QCOMPARE(page.row("blender").install->isEnabled(), version == "2.0.0");
        }
        QCOMPARE(page.restarts, restarts);
    }

    // Nothing was recorded before: the built-in version is a default, not an install, so the failed
    // reinstall leaves no record behind (the Applications page would show the plugin as installed).
    void failed_reinstall_on_a_fresh_config_leaves_no_record() {
        testkit::FakeUpdateService service;
        publish_blender(service);
        config::set_plugin_release_states({{"blender", "enabled"}});
        testkit::write_file(service.home().home() / "broken", "a file");
        config::update_config([](config::ConfigDocument& doc) { doc["blender_addons_dir"] = "~/broken"; });
        Page page;
        QTest::mouseClick(page.tab->plugins_check_button(), Qt::LeftButton);
        QTRY_VERIFY(page.tab->plugins_check_button()->isEnabled());
        QTest::mouseClick(page.row("blender").install, Qt::LeftButton);
        QTRY_VERIFY2(page.output().contains("[FAIL] Blender reinstall failed:"), qPrintable(page.output()));
        const config::ConfigDocument doc = config::load_config();
        QVERIFY2(!updater::recorded_plugin_version(doc, "blender"), doc.dump().c_str());
        QCOMPARE(installed("blender"), updater::installed_plugin_version(support::Json::object(), "blender"));
        QTRY_VERIFY(page.row("blender").install->isEnabled());
    }

    // The page's runs share the registry with the Applications page and the wizard: a plugin being
    // written elsewhere is refused, naming that run, and a run of the page holds off their restarts.
    void runs_share_the_install_registry() {
        testkit::FakeUpdateService service;
        publish_blender(service);
        config::set_plugin_release_states({{"blender", "enabled"}});
        config::set_installed_version("plugins", "2.0.0", std::string("blender"));
        Page page;
        QTest::mouseClick(page.tab->plugins_check_button(), Qt::LeftButton);
        QTRY_VERIFY(page.tab->update_all_button()->isEnabled() &&
                    page.tab->plugins_check_button()->isEnabled());
        service.server().clear_requests();
        {
            const auto reinstall_all =
                installer::register_install_run({installer::InstallRunKind::All, "", "Re-Install All"});
            QVERIFY(reinstall_all);
            QTest::mouseClick(page.row("blender").install, Qt::LeftButton);
            QCOMPARE(page.output(),
                     QString("[FAIL] Blender: Another install is running (Re-Install All). Please "
                             "wait until it has finished."));
            QTest::mouseClick(page.tab->update_all_button(), Qt::LeftButton);
            QCOMPARE(page.output(),
                     QString("Plugin update failed: Another install is running (Re-Install All). "
                             "Please wait until it has finished."));
            QVERIFY(page.row("blender").install->isEnabled());
            QVERIFY(page.tab->update_all_button()->isEnabled());
            QTest::qWait(50);
            QCOMPARE(service.download_requests(), std::size_t(0));
            QCOMPARE(installed("blender"), std::string("2.0.0"));
        }

        service.server().set_delay("GET", "/api/updates/download/plugins/blender-2.1.0.zip",
                                   std::chrono::milliseconds(300));
        QTest::mouseClick(page.row("blender").install, Qt::LeftButton);
        QCOMPARE(installer::install_runs().running(), std::vector<std::string>{"Blender update"});
        std::string refusal;
        QVERIFY(!installer::register_install_run(
            {installer::InstallRunKind::Single, "blender", "Blender install"}, &refusal));
        QCOMPARE(
            refusal,
            std::string("Another install is running (Blender update). Please wait until it has finished."));
        QTRY_VERIFY2(page.output().contains("[SKIP] Blender: No Blender addons path configured"),
                     qPrintable(page.output()));
        QTRY_VERIFY(!installer::install_runs_active());
    }

    void update_all_goes_on_after_a_failure() {
        testkit::FakeUpdateService service;
        publish_blender(
            service,
            R"(,{"id":"houdini","state":"enabled","version":"9.0.0","filename":"missing.zip","sha256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"})");
        config::set_plugin_release_states({{"blender", "enabled"}, {"houdini", "enabled"}});
        config::set_installed_version("plugins", "2.0.0", std::string("blender"));
        config::update_config([&](config::ConfigDocument& doc) { doc["blender_addons_dir"] = "~/addons"; });
        Page page;
        page.installs_running = true;  // a running install holds the restart back
        QTest::mouseClick(page.tab->plugins_check_button(), Qt::LeftButton);
        QTRY_VERIFY(page.tab->update_all_button()->isEnabled() &&
                    page.tab->plugins_check_button()->isEnabled());
        QTest::mouseClick(page.tab->update_all_button(), Qt::LeftButton);
        QTRY_VERIFY2(page.output().contains("Plugin update installed successfully"),
                     qPrintable(page.output()));
        const QString out = page.output();
        QVERIFY2(
            out.contains(
                "[OK] Blender package updated to v2.1.0\n[OK] Blender reinstalled: Installed Blender addon"),
            qPrintable(out));
        QVERIFY2(out.contains("[FAIL] houdini: HTTP 404"), qPrintable(out));
        QCOMPARE(page.row("blender").version->text(), QString("Blender  v2.1.0"));
        QTRY_COMPARE(page.tab->plugins_status()->text(),
                     QString("Waiting for the running install to finish..."));
        QCOMPARE(page.restarts, 0);
        page.installs_running = false;
        QTRY_COMPARE(page.restarts, 1);
        QTest::qWait(60);
        QCOMPARE(page.restarts, 1);
    }

    void manager_update_shows_progress_and_quits_once_data() {
        QTest::addColumn<bool>("with_length");
        QTest::newRow("with Content-Length") << true;
        QTest::newRow("without Content-Length") << false;
    }
    void manager_update_shows_progress_and_quits_once() {
        QFETCH(bool, with_length);
        testkit::TempHome home;
        std::vector<std::pair<std::string, std::string>> applied;
        Page page([&](UpdateTabServices& s) {
            s.check_manager = [] {
                updater::UpdateCheckResult r;
                r.available = true;
                r.latest = "3.0.218";
                r.url = "https://cdn.example.test/M-3.0.218.AppImage";
                r.sha256 = "abc";
                return r;
            };
            s.apply_manager_update = [&applied, with_length](const std::string& url, const std::string& sha,
                                                             const updater::DownloadProgress& progress) {
                applied.emplace_back(url, sha);
                const std::int64_t total = 2 * 1048576;
                for (std::int64_t got = 0; got <= total; got += 65536)
                    progress(got, with_length ? total : -1);
            };
        });
        QVERIFY(!page.tab->manager_update_button()->isVisibleTo(page.tab.get()));
        QTest::mouseClick(page.tab->manager_check_button(), Qt::LeftButton);
        QTRY_COMPARE(page.tab->manager_status()->text(), QString("Update available: v3.0.218"));
        QVERIFY(page.tab->manager_update_button()->isVisibleTo(page.tab.get()));
        QTest::mouseClick(page.tab->manager_update_button(), Qt::LeftButton);
        QTRY_COMPARE(page.quits, 1);
        QCOMPARE(applied.size(), std::size_t(1));
        QCOMPARE(applied[0].second, std::string("abc"));
        QCOMPARE(page.restarts, 0);
        if (with_length) {
            QVERIFY(page.outputs.contains("Downloading... 1.0 / 2.0 MB (50%)"));
            QVERIFY(page.outputs.contains("Download complete (2 MB) — applying update, please wait..."));
        } else {
            QVERIFY(page.outputs.contains("Downloading... 1.0 MB"));
            QVERIFY(page.outputs.filter("Download complete").isEmpty());
            QVERIFY(page.outputs.filter("%").isEmpty());
        }
        QStringList countdown;
        for (const QString& text : page.outputs)
            if (text.startsWith("Manager update installed successfully") &&
                (countdown.isEmpty() || countdown.last() != text))
                countdown << text;
        QCOMPARE(countdown.size(), 5);
        QCOMPARE(countdown.first(),
                 QString("Manager update installed successfully. Restarting in 5 seconds..."));
        QCOMPARE(countdown.last(),
                 QString("Manager update installed successfully. Restarting in 1 seconds..."));
        QVERIFY(!page.tab->manager_check_button()->isEnabled());
        QTest::qWait(60);
        QCOMPARE(page.quits, 1);
    }

    void failed_manager_update_can_be_tried_again() {
        testkit::TempHome home;
        Page page([](UpdateTabServices& s) {
            s.check_manager = [] {
                updater::UpdateCheckResult r;
                r.available = true;
                r.latest = "3.0.218";
                r.url = "https://cdn.example.test/M-3.0.218.AppImage";
                r.sha256 = "abc";
                return r;
            };
        });
        QTest::mouseClick(page.tab->manager_check_button(), Qt::LeftButton);
        QTRY_VERIFY(page.tab->manager_update_button()->isVisibleTo(page.tab.get()));
        QTest::mouseClick(page.tab->manager_update_button(), Qt::LeftButton);
        QTRY_COMPARE(page.output(), QString("Update failed: no apply in this test"));
        QVERIFY(page.tab->manager_update_button()->isEnabled());
        QVERIFY(page.tab->manager_check_button()->isEnabled());
        QCOMPARE(page.quits, 0);
    }

    void workflow_pack_update_reloads_the_workflows_page() {
        testkit::FakeUpdateService service;
        service.publish_workflow_pack("1.5.0");
        Page page;
        QCOMPARE(page.tab->workflow_version()->text(), QString("v1.4.5"));
        QTest::mouseClick(page.tab->workflow_check_button(), Qt::LeftButton);
        QTRY_COMPARE(page.tab->workflow_status()->text(), QString("Update available: v1.5.0"));
        QTest::mouseClick(page.tab->workflow_update_button(), Qt::LeftButton);
        QTRY_COMPARE(page.tab->workflow_status()->text(), QString("Workflows updated"));
        QVERIFY(page.output().contains("Workflows updated at " +
                                       QString::fromStdString(updater::workflow_pack_dir().string())));
        QCOMPARE(page.tab->workflow_version()->text(), QString("v1.5.0"));
        QVERIFY(!page.tab->workflow_update_button()->isVisibleTo(page.tab.get()));
        QCOMPARE(page.reloads, 1);
        QCOMPARE(page.restarts + page.quits, 0);
        QTest::mouseClick(page.tab->workflow_check_button(), Qt::LeftButton);
        QTRY_COMPARE(page.tab->workflow_status()->text(), QString("Up to date (v1.5.0)"));
    }

    void unreachable_service_is_never_up_to_date() {
        testkit::TempHome home;
        testkit::ScopedEnv base("ORVENMARK_UPDATE_BASE_URL",
                                "http://127.0.0.1:" + std::to_string(testkit::refused_port()));
        config::detail::reset_for_tests();
        Page page;
        page.tab->check_all_updates();
        const QString failed("Check failed: Could not reach the update service.");
        QTRY_COMPARE(page.tab->manager_status()->text(), failed);
        QTRY_COMPARE(page.tab->workflow_status()->text(), failed);
        QTRY_COMPARE(page.tab->plugins_status()->text(), failed);
        QVERIFY(!page.tab->manager_update_button()->isVisibleTo(page.tab.get()));
        save_grab(page.tab.get(), QStringLiteral("update_tab_unreachable.png"));
        config::detail::reset_for_tests();
    }
};

QTEST_MAIN(TestUpdateTab)
#include "test_update_tab.moc"
