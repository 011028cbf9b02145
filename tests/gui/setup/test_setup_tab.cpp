/*
 * Exercises the setup page: path fields, single and full plugin installs, path validation and the
 * engine installer. The Fixture prepares a fresh home and a plugin source, and its host() bundles
 * fakes whose answers are steered through the fixture's fields. A test sets those fields, builds a
 * page from the host, usually waits until startup_settled(), and then clicks or types. Results are
 * read from the page, its log windows, the saved configuration and the restart counter. Timers are
 * cut to milliseconds, so countdowns and pauses really run instead of being skipped.
 */
#include "gui/setup/live_log_dialog.h"
#include "gui/setup/setup_tab.h"
#include "gui/shell/theme_sheets.h"
#include "gui/widgets/status_label.h"
#include "manager/app/config.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/installer/install_runs.h"
#include "testkit/credit_history_caches.h"
#include "testkit/fake_engine_tools.h"
#include "testkit/release_states.h"
#include "testkit/save_grab.h"
#include "testkit/temp_home.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include <atomic>
#include <future>
#include <memory>

using namespace orvenmark;
using gui::SetupTab;
using gui::SetupTabHost;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testkit::save_grab;

// Each call describes the whole set again: a plugin left out of the overrides goes back to
// enabled. release_refresh_applies_once_landed depends on this when its second call, which does
// not name Maya, unlocks that row.
void store_states(const std::map<std::string, std::string>& overrides) {
    testkit::store_release_states(overrides);
}

// A fresh home with every plugin enabled, a plugin source with a version marker, and a page whose
// outside pieces (restart, finders, the full run, the footprint check) are recorded fakes.
struct Fixture {
    // Comes first because the source path below is built from it, and so that the folder outlasts
    // the other members.
    testkit::TempHome home;
    fs::path source = home.home() / "source";
    // Atomic so that the resolver fake can read it from whatever thread an install runs on while
    // the test owns the value.
    std::atomic<bool> source_available{true};
    int restarts = 0;
    std::map<std::string, bool> footprint_missing;
    std::vector<installer::InstallStep> full_steps;
    bool full_install_throws = false;
    // A gate for one validation that must hang. The shared future can be waited on by more than
    // one holder and stays open once the promise is set.
    std::shared_ptr<std::promise<void>> release_validation = std::make_shared<std::promise<void>>();
    std::shared_future<void> validation_gate = release_validation->get_future().share();
    // One-shot switch: the next engine validation takes it back to false and blocks, later ones
    // pass straight through.
    std::atomic<bool> hang_next_validation{false};
    bool gate_released = false;

    Fixture() {
        comfyui_paths::detail::reset_for_tests();  // the managed folder of an earlier test's home
        store_states({});
        // The marker starts with a UTF-8 byte order mark and has spaces around the number. The
        // tests expect the plain "1.4.2", so whatever reads the file must strip both.
        testkit::write_file(source / ".version", "\xEF\xBB\xBF 1.4.2 \n");
        // A minimal plugin to copy; first_install_then_reinstall looks for this same file in the
        // target folder afterwards.
        testkit::write_file(source / "blender" / "orvenmark_bridge" / "__init__.py", "bl_info = {}\n");
        testkit::write_file(source / "core" / "__init__.py", "\n");
    }
    // The order matters. Opening the gate first frees a validator that still waits on it; the wait
    // then keeps the home and the fakes, which capture this, alive until the registered installs
    // are over.
    ~Fixture() {
        release_gate();
        QTRY_VERIFY(!installer::install_runs_active());
    }
    void release_gate() {
        // A test may open the gate itself before the destructor does. Setting a promise a second
        // time throws, and an exception leaving a destructor would end the program.
        if (gate_released) return;
        gate_released = true;
        release_validation->set_value();
    }

    // Builds a new host on each call, so a test can change timings or fakes in its own copy before
    // handing it to page(). The callbacks point back into the fixture, so fields such as
    // source_available or confirm_answer still take effect after the page is built.
    SetupTabHost host() {
        SetupTabHost h;
        h.restart = [this] { ++restarts; };
        // One countdown second lasts 10 ms here, so the five-second restart countdown is over in
        // about 50 ms. Waits of 50 ms in the tests are measured against that.
        h.tick_ms = 10;
        h.footprint_debounce_ms = 10;
        // Starts from the installer's own dependencies and replaces just the two below, so copying
        // the files and recording the version are done by the real code.
        h.single_install = installer::default_single_install_deps();
        h.single_install.resolve_source =
            [this](const std::string&, const installer::InstallLog& log) -> std::optional<fs::path> {
            // The log function may be empty, and calling an empty std::function throws. The line
            // written here is looked for in the page's log, which shows that installer output gets
            // that far.
            if (log) log("[RUN] source: fixture");
            return source_available ? std::optional<fs::path>(source) : std::nullopt;
        };
        // Reports failure for ffmpeg. First installs still have to end with status "ok", so a
        // missing ffmpeg must not fail a plugin install.
        h.single_install.ensure_ffmpeg = [](const installer::InstallLog&) {
            return std::pair<bool, std::string>{false, "no ffmpeg here"};
        };
        h.full_install = [this](const installer::FullInstallRequest& request, const installer::InstallLog&) {
            // Throws before the request is recorded, which is why install_all skips its target
            // checks for that case.
            if (full_install_throws) throw std::runtime_error("not available");
            last_full_request = request;
            return full_steps;
        };
        // Answers true when a plugin's files are missing. An id that is not in the map counts as
        // present, so a test only names the exceptions.
        h.footprint = [this](const std::string& id, const std::string&) {
            const auto it = footprint_missing.find(id);
            return it != footprint_missing.end() && it->second;
        };
        // In seconds. validation_watchdog_and_latest_run needs its watchdog to fire before this
        // limit, 0.1 s against 0.3 s.
        h.probes.finder_timeout_s = 0.3;
        h.probes.validator_timeout_s = 0.3;
        h.probes.find = [](const std::string&) { return std::optional<fs::path>(); };
        // The lambda takes its own copy of the future, so the wait does not go through the
        // fixture's member.
        auto gate = validation_gate;
        h.probes.validate = [this, gate](const std::string& key,
                                         const std::string& folder) -> config::Validation {
            // The key is tested first on purpose of the switch: exchange runs only for "comfy", so
            // validating another row cannot use up the one-shot. It also returns the old value and
            // clears it in one step, so just one caller gets to wait.
            if (key == "comfy" && hang_next_validation.exchange(false)) gate.wait();
            return {true, "checked " + folder};
        };
        h.confirm_reinstall = [this](QWidget*, const fs::path&) { return confirm_answer; };
        return h;
    }

    std::unique_ptr<SetupTab> page() { return page(host()); }
    // The page is shown because isVisible() is false for children of a hidden window, and many
    // checks here ask for it. The tall size gives the saved pictures room for the rows.
    std::unique_ptr<SetupTab> page(SetupTabHost h) {
        auto tab = std::make_unique<SetupTab>(std::move(h));
        tab->resize(900, 1400);
        tab->show();
        return tab;
    }

    // May be called repeatedly: the path stays the same, and create_directories accepts a folder
    // that already exists.
    fs::path blender_dir() {
        const fs::path dir = home.home() / "blender" / "addons";
        fs::create_directories(dir);
        return dir;
    }

    installer::FullInstallRequest last_full_request;
    bool confirm_answer = true;
};

// Gives an empty string when nothing is recorded, so a missing record shows up as a failed
// comparison and not as an exception. Both levels are checked, since a fresh home may lack the
// "plugins" group altogether.
std::string recorded_version(const std::string& id) {
    const support::Json versions = config::get_installed_versions();
    if (!versions.contains("plugins") || !versions["plugins"].contains(id)) return {};
    return versions["plugins"][id].get<std::string>();
}

}  // namespace

// Most tests wait for startup_settled() before they act, because finder answers arrive after
// construction and may still fill an empty field. Typing or judging earlier would race with them.
class TestSetupTab : public QObject {
    Q_OBJECT

private slots:
    // Runs after each test and row, so a theme set by one of them does not carry over to the next.
    void cleanup() { qApp->setStyleSheet({}); }

    // With config.json at its largest, typing a folder reads the document once per refresh after a
    // pause: the buttons' refresh and the one when the footprint answer lands, never per keystroke
    // or per row.
    void typing_reads_the_configuration_once_per_refresh() {
        Fixture f;
        config::update_config(
            [](config::ConfigDocument& doc) { testkit::add_two_full_credit_history_caches(doc); });
        SetupTabHost h = f.host();
        // Longer than the fixture's 10 ms, so that the quick simulated keystrokes of one folder
        // fall into a single pause.
        h.footprint_debounce_ms = 150;
        auto tab = f.page(std::move(h));
        QTRY_VERIFY(tab->startup_settled());
        QLineEdit* line = tab->picker("blender")->line();
        for (const QString& folder : {QStringLiteral("/typed/blender"), QStringLiteral("/other/addons")}) {
            line->clear();
            QTRY_VERIFY(!tab->install_button("blender")->isVisible());
            QTest::qWait(400);  // the footprint answer for the empty field lands
            // The baseline is taken only after things have gone quiet; otherwise reads caused by
            // clearing the field would be counted as caused by typing.
            const long long before = config::detail::config_read_count();
            // Sends the text one key at a time: "/typed/blender" is 14 separate edits, and still
            // has to cost no read at this point and two in all.
            QTest::keyClicks(line, folder);
            QCOMPARE(config::detail::config_read_count(), before);
            QTRY_VERIFY(tab->install_button("blender")->isVisible());
            QTRY_COMPARE(config::detail::config_read_count(), before + 2);
            // QTRY_COMPARE passes the moment the count reaches two, so a late third read would go
            // unseen without this second look.
            QTest::qWait(400);
            QCOMPARE(config::detail::config_read_count(), before + 2);
            QCOMPARE(line->text(), folder);
        }
    }

    // A first install shows Installed with its version and keeps the Manager running; a reinstall
    // counts down in the log window and restarts once.
    void first_install_then_reinstall() {
        Fixture f;
        auto tab = f.page();
        QTRY_VERIFY(tab->startup_settled());
        QVERIFY(!tab->install_button("blender")->isVisible());  // empty field: nothing to install into
        tab->picker("blender")->line()->setText(QString::fromStdString(f.blender_dir().string()));
        QTRY_VERIFY(tab->install_button("blender")->isEnabled());  // after the pause in typing
        QTest::mouseClick(tab->install_button("blender"), Qt::LeftButton);
        // Read straight after the click, before the event loop can deliver a result. Validation is
        // locked at the same moment, so it cannot run alongside the install.
        QCOMPARE(tab->install_button("blender")->text(), QStringLiteral("Installing…"));
        QVERIFY(!tab->validate_button()->isEnabled());
        QTRY_COMPARE(tab->status("blender")->status(), QStringLiteral("ok"));
        QCOMPARE(recorded_version("blender"), std::string("1.4.2"));
        QCOMPARE(tab->install_button("blender")->text(), QStringLiteral("Installed"));
        // Once installed, this button is only a label with the version in its tooltip; Reinstall
        // takes over the action.
        QVERIFY(!tab->install_button("blender")->isEnabled());
        QCOMPARE(tab->install_button("blender")->toolTip(), QStringLiteral("Installed version: v1.4.2"));
        QVERIFY(tab->reinstall_button("blender")->isVisible());
        QVERIFY(tab->install_log_text().contains(QStringLiteral("[RUN] source: fixture")));
        QVERIFY(tab->install_log_text().contains(QStringLiteral("[OK] Blender: ")));
        QVERIFY(fs::exists(f.blender_dir() / "orvenmark_bridge" / "__init__.py"));
        // The folder was only typed into the field, so finding it in the configuration shows that
        // the install saves it.
        QCOMPARE(config::get_string(config::load_config(), "blender_addons_dir"), f.blender_dir().string());
        QVERIFY(!tab->countdown_active());
        QCOMPARE(f.restarts, 0);

        QTest::mouseClick(tab->reinstall_button("blender"), Qt::LeftButton);
        gui::LiveLogDialog* dialog = tab->plugin_log_dialog();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Reinstalling Blender"));
        QTRY_VERIFY(tab->countdown_active());
        QVERIFY(dialog->log_text().contains(
            QStringLiteral("Successful reinstall. Restarting Orvenmark in 5 seconds...")));
        // During the countdown the log window cannot be closed and the install buttons are locked,
        // so nothing new can begin just before the restart.
        QVERIFY(!dialog->close_button()->isEnabled());
        QVERIFY(!tab->install_all_button()->isEnabled());
        QVERIFY(!tab->reinstall_button("blender")->isEnabled());  // no install starts during a countdown
        QTRY_COMPARE(f.restarts, 1);
        // Another 50 ms is five more ticks, enough to show a countdown that keeps going and
        // restarts a second time.
        QTest::qWait(50);
        QCOMPARE(f.restarts, 1);
    }

    // A failed reinstall says why, keeps the record and does not restart; a gated plugin is refused.
    void failures_of_a_single_install_data() {
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<QString>("message");
        QTest::newRow("no source") << "no source"
                                   << "Could not resolve/download plugin payload.";
        QTest::newRow("no path anywhere") << "no path"
                                          << "No install path configured. Please set a path first.";
    }
    void failures_of_a_single_install() {
        QFETCH(QString, case_name);
        QFETCH(QString, message);
        Fixture f;
        // The record alone makes Blender count as installed, so Reinstall is visible even in the
        // row where no folder is known. It also gives the later check something to lose: a failed
        // run must leave 1.0.0 in place.
        config::set_installed_version("plugins", "1.0.0", std::string("blender"));
        // This case needs a stored folder, or it would stop at the missing path before asking for
        // the source. The other case stores none, and the fixture's finder finds none either, so
        // the field stays empty.
        if (case_name == "no source") {
            f.source_available = false;
            config::update_config(
                [&](config::ConfigDocument& doc) { doc["blender_addons_dir"] = f.blender_dir().string(); });
        }
        auto tab = f.page();
        QTRY_VERIFY(tab->startup_settled());
        QVERIFY(tab->reinstall_button("blender")->isVisible());
        QTest::mouseClick(tab->reinstall_button("blender"), Qt::LeftButton);
        QTRY_COMPARE(tab->status("blender")->status(), QStringLiteral("error"));
        QCOMPARE(tab->status("blender")->text(), message);
        QVERIFY(tab->install_log_text().contains(QStringLiteral("[FAIL] Blender: ") + message));
        QCOMPARE(tab->plugin_log_dialog()->status_text(), message);
        QVERIFY(tab->plugin_log_dialog()->close_button()->isEnabled());
        QCOMPARE(recorded_version("blender"), std::string("1.0.0"));
        // As long as a whole five-tick countdown, so one started by mistake would have had time to
        // show or to restart.
        QTest::qWait(50);
        QVERIFY(!tab->countdown_active());
        QCOMPARE(f.restarts, 0);
        QVERIFY(tab->validate_button()->isEnabled());
    }

    // The record and the footprint decide between Install and Installed: an empty record, "0.0.0"
    // and "none" all count as not installed, and missing files overrule a recorded 2.0. The field
    // decides only whether Install is offered, so "no-install" means the button has its Install
    // text but is hidden and disabled. A gated state overrules all of these.
    void row_buttons_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("record");
        QTest::addColumn<bool>("footprint_missing");
        QTest::addColumn<bool>("field_text");
        QTest::addColumn<QString>("expected");  // hidden, install, no-install, installed
        QTest::newRow("not installed") << "enabled"
                                       << "" << false << true << "install";
        QTest::newRow("cleared, not installed") << "enabled"
                                                << "" << false << false << "no-install";
        QTest::newRow("record 0.0.0") << "enabled"
                                      << "0.0.0" << false << true << "install";
        QTest::newRow("record none") << "enabled"
                                     << "none" << false << true << "install";
        QTest::newRow("footprint missing") << "enabled"
                                           << "2.0" << true << true << "install";
        QTest::newRow("installed") << "enabled"
                                   << "2.0" << false << true << "installed";
        QTest::newRow("installed, cleared") << "enabled"
                                            << "2.0" << false << false << "installed";
        QTest::newRow("coming soon") << "coming_soon"
                                     << "2.0" << false << true << "hidden";
        QTest::newRow("hidden") << "hidden"
                                << "" << false << true << "hidden";
    }
    void row_buttons() {
        QFETCH(QString, state);
        QFETCH(QString, record);
        QFETCH(bool, footprint_missing);
        QFETCH(bool, field_text);
        QFETCH(QString, expected);
        Fixture f;
        // Stored before the page is built, together with the record and the folder, so the row
        // starts in the state under test and does not have to change into it.
        store_states({{"nuke", state.toStdString()}});
        if (!record.isEmpty())
            config::set_installed_version("plugins", record.toStdString(), std::string("nuke"));
        f.footprint_missing["nuke"] = footprint_missing;
        if (field_text)
            config::update_config(
                [&](config::ConfigDocument& doc) { doc["nuke_plugin_dir"] = "/some/nuke"; });
        auto tab = f.page();
        QTRY_VERIFY(tab->startup_settled());
        QPushButton* install = tab->install_button("nuke");
        QPushButton* reinstall = tab->reinstall_button("nuke");
        // "hidden" and "coming_soon" look the same on this page: the row stays, locked and without
        // buttons, and shows the coming-soon text.
        if (expected == "hidden") {
            QVERIFY(!install->isVisible() && !reinstall->isVisible());
            QVERIFY(tab->picker("nuke")->line()->isReadOnly());
            QVERIFY(tab->status("nuke")->isVisible());
            QVERIFY(tab->status("nuke")->text().startsWith(QStringLiteral("Nuke is coming soon")));
        } else if (expected == "installed") {
            QCOMPARE(install->text(), QStringLiteral("Installed"));
            QVERIFY(install->isVisible() && !install->isEnabled());
            QVERIFY(reinstall->isVisible() && reinstall->isEnabled());
            // Reinstall has a tooltip only when the field is empty. With a folder entered,
            // field_text is true and the tooltip must be empty.
            QCOMPARE(reinstall->toolTip().isEmpty(), field_text);
        } else {
            QTRY_COMPARE(install->text(), QStringLiteral("Install"));  // once the footprint answer lands
            QVERIFY(!reinstall->isVisible());
            QCOMPARE(install->isVisible(), expected == "install");
            QCOMPARE(install->isEnabled(), expected == "install");
            QVERIFY(!tab->picker("nuke")->line()->isReadOnly());
        }
        // Photoshop and Figma stay locked whatever their state; Figma has no buttons.
        QVERIFY(tab->picker("photoshop")->line()->isReadOnly());
        QVERIFY(tab->picker("figma")->line()->isReadOnly());
        QVERIFY(!tab->install_button("figma"));
    }

    // First texts: Houdini's stored folder while usable, else its finder; other empty rows from their
    // finders; a typed or stored text is never replaced. The wizard's close rewrites the fields.
    void first_texts_and_wizard_paths() {
        Fixture f;
        const fs::path prefs = f.home.home() / "houdini20.5";
        // Houdini's stored folder has to exist to be shown. "/stored/nuke" is never created and is
        // shown all the same, so the usability test applies to Houdini's row and not to Nuke's.
        fs::create_directories(prefs);
        config::update_config([&](config::ConfigDocument& doc) {
            doc["houdini_pref_dir"] = prefs.string();
            doc["nuke_plugin_dir"] = "/stored/nuke";
        });
        SetupTabHost h = f.host();
        // Finds something for each key, so a row that shows another text must have taken it from
        // the configuration or from typing.
        h.probes.find = [](const std::string& key) -> std::optional<fs::path> {
            return key == "houdini" ? fs::path("/found/houdini") : fs::path("/found/" + key);
        };
        auto tab = f.page(h);
        QTRY_VERIFY(tab->startup_settled());
        QCOMPARE(tab->picker("houdini")->path(), QString::fromStdString(prefs.string()));
        QCOMPARE(tab->picker("nuke")->path(), QStringLiteral("/stored/nuke"));
        QCOMPARE(tab->picker("blender")->path(), QStringLiteral("/found/blender"));

        fs::remove(prefs);  // no longer usable: the finder's answer is shown instead
        tab->picker("blender")->line()->setText(QStringLiteral("/typed/blender"));
        // The keys come in two forms, row names such as "houdini" and configuration keys such as
        // "nuke_plugin_dir", and both must reach their field. Blender is not among them, so its
        // typed text has to survive.
        tab->set_path_fields({{QStringLiteral("comfyui"), QStringLiteral("/wizard/comfy")},
                              {QStringLiteral("houdini"), QString::fromStdString(prefs.string())},
                              {QStringLiteral("nuke_plugin_dir"), QStringLiteral("/wizard/nuke")}});
        // Rewriting the fields sends Houdini back to its finder, so the page has to settle a
        // second time before its text is final.
        QTRY_VERIFY(tab->startup_settled());
        QCOMPARE(tab->comfy_picker()->path(), QStringLiteral("/wizard/comfy"));
        QCOMPARE(tab->picker("houdini")->path(), QStringLiteral("/found/houdini"));
        QCOMPARE(tab->picker("nuke")->path(), QStringLiteral("/wizard/nuke"));
        QCOMPARE(tab->picker("blender")->path(), QStringLiteral("/typed/blender"));
    }

    // The page's own refresh, landing after it was built, applies both ways.
    void release_refresh_applies_once_landed() {
        Fixture f;
        // The starting picture, with Maya locked. The refresh below replaces it, so one landing
        // must lock Blender and unlock Maya.
        store_states({{"maya", "coming_soon"}});
        SetupTabHost h = f.host();
        h.refresh_release_states = [] {
            store_states({{"blender", "coming_soon"}, {"photoshop", "enabled"}});
        };
        auto tab = f.page(std::move(h));
        QTRY_VERIFY(tab->startup_settled());
        QVERIFY(tab->picker("blender")->line()->isReadOnly());
        QVERIFY(tab->status("blender")->text().startsWith(QStringLiteral("Blender is coming soon")));
        QVERIFY(!tab->picker("maya")->line()->isReadOnly());
        QVERIFY(!tab->status("maya")->isVisible());
        // Being enabled does not unlock Photoshop's field, but it does remove the coming-soon
        // message, so the lock and the message are checked separately.
        QVERIFY(tab->picker("photoshop")->line()->isReadOnly());
        QVERIFY(!tab->status("photoshop")->isVisible());
    }

    // Re-Install All restarts when no step failed (also with nothing to do); one failure or a run
    // that cannot start leaves the Manager running and the button back.
    void install_all_data() {
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<bool>("restarts");
        QTest::newRow("nothing to do") << "empty" << true;
        QTest::newRow("all ok") << "ok" << true;
        QTest::newRow("one failed") << "failed" << false;
        QTest::newRow("run not available") << "throws" << false;
    }
    // A run can end in two ways: the steps come back, or the call throws. Both must give the
    // button back, but only steps without a failure lead to the restart. The targets and the saved
    // folders are checked at the end, whatever the outcome allows.
    void install_all() {
        QFETCH(QString, case_name);
        QFETCH(bool, restarts);
        Fixture f;
        store_states({{"maya", "coming_soon"}});
        config::update_config([&](config::ConfigDocument& doc) {
            // Folders for two plugins the run must not install into. Maya is gated and Figma takes
            // no part in the run, so neither stored path may turn up in the request.
            doc["maya_scripts_dir"] = "/stored/maya";
            doc["figma_plugin_dir"] = "/stored/figma";
        });
        if (case_name == "ok") f.full_steps = {{"ComfyUI link", true, "linked"}, {"blender", true, "done"}};
        if (case_name == "failed")
            f.full_steps = {{"ComfyUI link", true, "linked"}, {"nuke", false, "denied"}};
        f.full_install_throws = case_name == "throws";
        auto tab = f.page();
        QTRY_VERIFY(tab->startup_settled());
        // This folder exists only in the field at the time of the click. The run must both pass it
        // on and save it.
        tab->picker("blender")->line()->setText(QStringLiteral("/typed/blender"));
        QTest::mouseClick(tab->install_all_button(), Qt::LeftButton);
        if (restarts) {
            QTRY_VERIFY(tab->countdown_active());
            QVERIFY(tab->install_log_text().contains(
                QStringLiteral("Successful installation. Restarting Orvenmark Manager in 5 seconds...")));
            QTRY_COMPARE(f.restarts, 1);
            QVERIFY(tab->install_log_text().contains(QStringLiteral("Restarting in 1...")));
        } else {
            QTRY_COMPARE(tab->install_all_button()->text(), QStringLiteral("Re-Install All"));
            QVERIFY(tab->install_all_button()->isEnabled());
            // Five ticks, the length of a full countdown, so a restart that should not happen
            // would show up here.
            QTest::qWait(50);
            QCOMPARE(f.restarts, 0);
            if (case_name == "failed") {
                QVERIFY(tab->install_log_text().contains(QStringLiteral("[FAIL] nuke: denied")));
                QVERIFY(tab->install_log_text().contains(QStringLiteral(
                    "Installation completed with issues. Please fix failed items and retry.")));
            } else {
                // The exception's own text is shown to the user, and it must not escape from the
                // page.
                QCOMPARE(tab->summary_label()->text(), QStringLiteral("Installation failed: not available"));
            }
        }
        if (case_name != "throws") {
            const auto& targets = f.last_full_request.targets;
            // Tells three results apart: a folder, "-" for a plugin that is listed without one,
            // and "absent" for a plugin that is not listed. Maya and Figma differ in exactly this
            // point.
            const auto target = [&](const std::string& id) {
                for (const auto& [tid, folder] : targets)
                    if (tid == id) return folder ? folder->string() : std::string("-");
                return std::string("absent");
            };
            QCOMPARE(target("blender"), std::string("/typed/blender"));
            QCOMPARE(target("maya"), std::string("-"));  // gated: no folder even though one is stored
            QCOMPARE(target("figma"), std::string("absent"));
        }
        // Checked for all four cases, including the failed ones. The typed Blender folder is saved
        // even when the run throws, and Figma's stored folder is kept although the run leaves it
        // out.
        const config::ConfigDocument doc = config::load_config();
        QCOMPARE(config::get_string(doc, "figma_plugin_dir"), std::string("/stored/figma"));
        QCOMPARE(config::get_string(doc, "blender_addons_dir"), std::string("/typed/blender"));
    }

    // A countdown reaching zero while another run goes waits for it.
    void countdown_waits_for_a_running_install() {
        Fixture f;
        auto tab = f.page();
        // Registers a run without doing any work. It counts as active for as long as this handle
        // lives, which lets the test decide when the "install" ends.
        auto other = installer::register_install_run(
            {installer::InstallRunKind::Engine, "", "the wizard's engine install"});
        QVERIFY(other);
        // One tick, so zero is reached after about 10 ms, while the other run is certainly still
        // registered.
        tab->start_setup_restart_countdown(1);
        QTRY_VERIFY(
            tab->install_log_text().contains(QStringLiteral("Waiting for running installs to finish...")));
        QTest::qWait(50);
        QCOMPARE(f.restarts, 0);
        // The countdown stays active while it waits; had it ended here, nothing would be left to
        // restart the Manager once the other run is gone.
        QVERIFY(tab->countdown_active());
        other.reset();
        QTRY_COMPARE(f.restarts, 1);
    }

    // The watchdog gives the buttons back; a newer run makes the first one's late result void.
    void validation_watchdog_and_latest_run() {
        qApp->setStyleSheet(themes::get_theme(QStringLiteral("Mono")));
        Fixture f;
        SetupTabHost h = f.host();
        // Below the 0.3 s validator limit on purpose of the order: the watchdog must act while the
        // first run is still without a result.
        h.validation_watchdog_ms = 100;
        auto tab = f.page(std::move(h));
        QTRY_VERIFY(tab->startup_settled());
        tab->picker("blender")->line()->setText(QStringLiteral("/first/blender"));
        f.hang_next_validation = true;
        QTest::mouseClick(tab->validate_button(), Qt::LeftButton);
        QCOMPARE(tab->validate_button()->text(), QStringLiteral("Validating..."));
        QVERIFY(!tab->install_all_button()->isEnabled());
        // The hanging engine check times out (0.3 s) but the watchdog (0.1 s) comes first.
        QTRY_VERIFY(tab->validate_button()->isEnabled());
        QCOMPARE(tab->summary_label()->text(),
                 QStringLiteral(
                     "Validation is taking unusually long. Please retry or continue with installation."));
        QVERIFY(tab->install_log_text().contains(
            QStringLiteral("Validation is still running in the background.")));

        tab->picker("blender")->line()->setText(QStringLiteral("/second/blender"));
        // The one-shot switch was used up by the first run, so this one gets through and finishes
        // even though the first may still be blocked.
        QTest::mouseClick(tab->validate_button(), Qt::LeftButton);
        QTRY_VERIFY(tab->summary_label()->text().startsWith(QStringLiteral("Validation complete")));
        QCOMPARE(tab->picker("blender")->path(), QStringLiteral("/second/blender"));
        QVERIFY(tab->install_log_text().startsWith(QStringLiteral("Validated configured paths.")));
        QVERIFY(tab->install_log_text().contains(QStringLiteral("[OK] Blender: checked /second/blender")));
        QCOMPARE(tab->status("blender")->text(), QStringLiteral("checked /second/blender"));
        // Houdini has no stored folder and the fixture's finder finds none, so the row is reported
        // as skipped and not as an error.
        QCOMPARE(tab->status("houdini")->text(), QStringLiteral("Skipped (path empty)"));
        // Frees the blocked check from the first run. The wait after it is longer than the 0.3 s
        // limit, so a late result for "/first/blender" would have landed in the log or the field
        // by then.
        f.release_gate();
        QTest::qWait(400);  // the first run ends and its result is dropped
        QCOMPARE(tab->picker("blender")->path(), QStringLiteral("/second/blender"));
        QVERIFY(!tab->install_log_text().contains(QStringLiteral("/first/blender")));
        save_grab(tab.get(), QStringLiteral("setup_validated"));
    }

    // The real engine installer on fake tools: stages, success, a failure offering Retry Install,
    // and a page deleted mid-install.
    void engine_install() {
        qApp->setStyleSheet(themes::get_theme(QStringLiteral("Dark")));
        Fixture f;
        // Declared after the fixture and so destroyed before the fixture's final wait for running
        // installs. The last check of this test must therefore see the run end while these tools
        // still exist.
        testkit::FakeEngineTools fake;
        auto tab = f.page();
        QTRY_VERIFY(tab->startup_settled());
        QVERIFY(tab->comfy_install_button()->isEnabled());
        QVERIFY(!tab->comfy_reinstall_button()->isEnabled());
        // With a message the fake git fails and the install with it; the plain fake.git() further
        // down makes it work again.
        fake.git("fatal: unable to access");
        QTest::mouseClick(tab->comfy_install_button(), Qt::LeftButton);
        QVERIFY(tab->comfy_install_area()->isVisible());
        QCOMPARE(tab->comfy_log_dialog()->windowTitle(), QStringLiteral("ComfyUI Install Log"));
        QTRY_COMPARE_WITH_TIMEOUT(tab->comfy_install_button()->text(), QStringLiteral("Retry Install"),
                                  30000);
        QVERIFY(tab->comfy_install_button()->isEnabled());
        QCOMPARE(tab->comfy_stage_label()->text(), QStringLiteral("Failed"));
        QCOMPARE(tab->comfy_log_dialog()->status_text(), QStringLiteral("Install failed"));
        QVERIFY(tab->comfy_log()->toPlainText().contains(QStringLiteral("[FAIL] ")));

        fake.git();
        QTest::mouseClick(tab->comfy_install_button(), Qt::LeftButton);
        QVERIFY(
            !tab->comfy_log()->toPlainText().contains(QStringLiteral("[FAIL] ")));  // a retry starts clean
        save_grab(tab.get(), QStringLiteral("setup_installing"));
        QTRY_COMPARE_WITH_TIMEOUT(tab->comfy_status()->text(), QStringLiteral("Installed"), 60000);
        QCOMPARE(tab->comfy_progress_bar()->value(), 5);
        QCOMPARE(tab->comfy_stage_label()->text(), QStringLiteral("Done"));
        QVERIFY(tab->comfy_reinstall_button()->isEnabled());
        QVERIFY(!tab->comfy_install_button()->isEnabled());
        QCOMPARE(tab->comfy_log_dialog()->status_text(), QStringLiteral("ComfyUI installed"));
        // The label can change before the run gives up its registration, and the declined case
        // below asserts that no run is active, so it must start from none.
        QTRY_VERIFY(!installer::install_runs_active());

        // Reinstall declined: nothing happens; accepted: the removal's lines come first.
        f.confirm_answer = false;
        SetupTabHost h = f.host();
        // A second page, built while the fixture answers no. The host asks for the answer at the
        // click, so the first page would be refused as well until the field is set back.
        auto declined = f.page(h);
        QTest::mouseClick(declined->comfy_reinstall_button(), Qt::LeftButton);
        // Checked without a wait, as the question is answered within the click; an accepted
        // reinstall would have registered its run or opened the area.
        QVERIFY(!declined->comfy_install_area()->isVisible());
        QVERIFY(!installer::install_runs_active());
        declined.reset();

        f.confirm_answer = true;
        QTest::mouseClick(tab->comfy_reinstall_button(), Qt::LeftButton);
        QCOMPARE(tab->comfy_log_dialog()->windowTitle(), QStringLiteral("ComfyUI Reinstall Log"));
        QTRY_COMPARE_WITH_TIMEOUT(tab->comfy_status()->text(), QStringLiteral("Installed"), 60000);
        const QString log = tab->comfy_log()->toPlainText();
        QVERIFY(log.startsWith(QStringLiteral("[RUN] Removing existing installation...")));
        const auto removed_at = log.indexOf(QStringLiteral("[OK] Existing installation removed."));
        // indexOf gives -1 for a text that is not there, so the first half is needed to prove the
        // removal line exists. A missing clone line fails as well, because no found position is
        // below -1.
        QVERIFY(removed_at >= 0 && removed_at < log.indexOf(QStringLiteral("Cloning ComfyUI...")));
        QVERIFY(log.contains(QStringLiteral("Looking for Python 3.10+...")));  // the run's first line arrives
        // The title has changed since the click: the window is named for the reinstall while the
        // old folder is removed, and for the install once that run begins.
        QCOMPARE(tab->comfy_log_dialog()->windowTitle(), QStringLiteral("ComfyUI Install Log"));
        QTRY_VERIFY(!installer::install_runs_active());

        // Deleted mid-install: the run finishes on its own and lets go of its registration.
        QTest::mouseClick(tab->comfy_reinstall_button(), Qt::LeftButton);
        // The run is still working when the page goes, so whatever it reports from here on has no
        // page to land on. The wait below allows the 60 s of a complete install.
        tab.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!installer::install_runs_active(), 60000);
    }

    void grabs_in_both_themes_data() {
        QTest::addColumn<QString>("theme");
        QTest::newRow("Dark") << "Dark";
        QTest::newRow("Mono") << "Mono";
    }
    // Builds one picture per theme with a mix of rows: Houdini installed, Nuke with a stored
    // folder, and Maya, Photoshop and Figma marked as coming soon. It makes no comparison beyond
    // waiting for the page to settle; the result is the saved image.
    void grabs_in_both_themes() {
        QFETCH(QString, theme);
        qApp->setStyleSheet(themes::get_theme(theme));
        Fixture f;
        store_states({{"maya", "coming_soon"}, {"photoshop", "coming_soon"}, {"figma", "coming_soon"}});
        // Only the record is set. The footprint fake reports nothing missing for Houdini, so the
        // row appears as installed without any files.
        config::set_installed_version("plugins", "1.4.2", std::string("houdini"));
        config::update_config(
            [&](config::ConfigDocument& doc) { doc["nuke_plugin_dir"] = "/home/artist/.nuke"; });
        auto tab = f.page();
        QTRY_VERIFY(tab->startup_settled());
        tab->picker("houdini")->set_path(QStringLiteral("/home/artist/houdini20.5"));
        tab->append_install_log(QStringLiteral("[OK] ffmpeg: found /usr/bin/ffmpeg"));
        save_grab(tab.get(), QStringLiteral("setup_idle_%1").arg(theme));
    }
};

// Defines a main of its own, so these tests build into a separate program from the engine page's
// tests.
QTEST_MAIN(TestSetupTab)
#include "test_setup_tab.moc"
