// The setup wizard's install pages: the engine page (install, retry, reinstall, Browse) on the real
// engine installer with fake tools, and the plugin page (its run of all plugins, with given steps or
// the real full install on temporary trees).
#include "gui/setup/setup_wizard.h"
#include "gui/shell/theme_sheets.h"
#include "gui/widgets/path_picker.h"
#include "gui/widgets/status_label.h"
#include "manager/app/config.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/installer/install_runs.h"
#include "testkit/fake_engine_tools.h"
#include "testkit/release_states.h"
#include "testkit/save_grab.h"
#include "testkit/temp_home.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextEdit>
#include <QtTest>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

using namespace orvenmark;
using gui::SetupWizard;
using gui::SetupWizardHost;
namespace fs = std::filesystem;

namespace {

using testkit::save_grab;

// The map goes from plugin id to release state, as in {"blender", "coming_soon"}. Tests that
// override a state do so before they build a wizard.
void store_states(const std::map<std::string, std::string>& overrides) {
    testkit::store_release_states(overrides);
}

// Changes one key inside update_config and leaves the rest of the document as it is. Tests store
// their folders before they build the wizard, because the pickers are expected to show them once
// detection has settled.
void store(const std::string& key, const std::string& value) {
    config::update_config([&](config::ConfigDocument& doc) { doc[key] = value; });
}

// Loads the config anew on each call, so a comparison made after a click sees what the click
// stored and not a copy taken earlier.
std::string stored(const std::string& key) {
    return config::get_string(config::load_config(), key);
}

QString q(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// What the engine installer takes for an installed engine.
void lay_out_installed_engine(const fs::path& folder) {
    testkit::write_file(folder / "main.py", "print('engine')\n");
    testkit::write_file(comfyui_paths::venv_python(folder), "#!/bin/sh\n");
    // Stands for the user's own data. Tests look for this file after Browse and after a reinstall,
    // both of which must leave it in place.
    testkit::write_file(folder / "models" / "checkpoints" / "mine.safetensors", "weights\n");
}

// Lines of the engine's pip with the characters HTML cares about, with and without a tag.
const char* const kPipLine = "Collecting torch>=2.0 & \"x\" <b>y</b>";
// The line without a tag is a case of its own: Qt's automatic format detection goes by tags, so
// text with only >, & and quotes can take a different path from text with <b>. Both must reach the
// log unchanged.
const char* const kPipLineNoTag = "Requirement already satisfied: numpy>=1.25 & \"cu128\"";

// A fresh home with every plugin enabled, fake engine tools whose PyTorch step waits for a gate
// file (and fails while a flag file exists), and a wizard host with recorded restart and quit and
// a recorded full install run that can be held.
struct Fixture {
    // Has to stay the first member: the path initialisers below call home.home(), and since
    // members are destroyed in reverse order the temporary home outlives everything that uses it.
    testkit::TempHome home;
    testkit::FakeEngineTools fake;  // PATH is set before any run starts a thread
    // The gate is open while this file exists. The fake pip polls for it every 0.05 s, so a test
    // controls a step in a child process through nothing but the file system.
    fs::path engine_gate = home.home() / "engine.gate";
    // Looked at only after the gate has opened, so a test can watch the PyTorch step in progress
    // first and have it fail afterwards.
    fs::path engine_fail = home.home() / "engine.fail";
    fs::path bridge = home.home() / "bridge";
    int restarts = 0;
    int quits = 0;
    // What the recorded reinstall question answers; the confirms counter below tells whether the
    // question was asked at all.
    bool confirm_answer = true;
    int confirms = 0;
    bool engine_running = false;
    // The folder the fake folder dialog hands back. An empty string stands for a cancelled dialog.
    QString chosen;

    // The result the recorded full install returns. This, full_throws and full_held are plain
    // members read by the run, so a test sets them before the click that starts the run and leaves
    // them alone until it ends.
    std::vector<installer::InstallStep> steps;
    bool full_throws = false;
    // Set by the run and polled by the test while the run goes on, hence atomic. Once it reads
    // true, the request has already been recorded.
    std::atomic<bool> full_entered{false};
    // Guards last_request, which the run writes while the test may be reading it.
    std::mutex request_mutex;
    std::optional<installer::FullInstallRequest> last_request;
    // One-shot gate for the plugin run: full_gate.wait() returns once the promise is fulfilled,
    // and the gate cannot be closed again within the same fixture.
    std::shared_ptr<std::promise<void>> full_release = std::make_shared<std::promise<void>>();
    std::shared_future<void> full_gate = full_release->get_future().share();
    bool full_held = false;
    // Makes release_full repeatable. A second set_value on the same promise would throw
    // std::future_error, and the destructor calls release_full even when the test has already done
    // so.
    bool full_released = false;

    QWidget parent;

    // Sets up the state a test starts from: managed folder forgotten, default release states, gate
    // open, fake pip in place. With the gate open an install runs straight through unless the test
    // calls hold_engine first.
    Fixture() {
        comfyui_paths::detail::reset_for_tests();  // the managed folder of an earlier test's home
        store_states({});
        testkit::write_file(engine_gate, "open\n");
        // Both paths are pasted into shell scripts, so they are quoted for the shell; otherwise a
        // space in the temporary path would split them.
        const std::string gate = testkit::FakeTools::sh_quote(engine_gate.string());
        const std::string fail = testkit::FakeTools::sh_quote(engine_fail.string());
        // The first script serves the PyTorch step: it waits for the gate, then exits with 1 if
        // the flag file exists, and otherwise reports success. The second prints the two log lines
        // for the other packages; printf repeats its format for each argument, so each ends up on
        // a line of its own, character for character.
        fake.pip("while [ ! -e " + gate +
                     " ]; do sleep 0.05; done\n"
                     "if [ -e " +
                     fail +
                     " ]; then echo 'torch wheel broken'; exit 1; fi\n"
                     "echo 'Successfully installed torch'",
                 "printf '%s\\n' " + testkit::FakeTools::sh_quote(kPipLine) + " " +
                     testkit::FakeTools::sh_quote(kPipLineNoTag) + "\necho 'Successfully installed aiohttp'");
        parent.resize(1000, 1300);
        // A child widget reports isVisible() as true only while its ancestors are shown, and the
        // tests ask that of many widgets, so the parent is shown before a wizard is made.
        parent.show();
    }
    // A failed QVERIFY returns from the test at once and can leave a gate closed, so both are
    // opened here. The wait comes before the members are destroyed because a run still going uses
    // them through the captured this. QTRY keeps the event loop turning meanwhile, so queued
    // reports can be delivered.
    ~Fixture() {
        release_engine();
        release_full();
        QTRY_VERIFY_WITH_TIMEOUT(!installer::install_runs_active(), 60000);
    }

    // Acts on the next PyTorch step that reaches the gate; a step already past it is not stopped.
    // Tests therefore call this before they click Install or Reinstall.
    void hold_engine() { fs::remove(engine_gate); }
    void release_engine() { testkit::write_file(engine_gate, "open\n"); }
    // Nothing removes the flag file again, so from here on each PyTorch step of this fixture fails
    // once its gate opens.
    void fail_engine() { testkit::write_file(engine_fail, "fail\n"); }
    void release_full() {
        if (full_released) return;
        full_released = true;
        full_release->set_value();
    }
    // Returns a copy made under the lock, so the caller can inspect it freely. It is empty until a
    // recorded full install has been entered.
    std::optional<installer::FullInstallRequest> request() {
        std::lock_guard lock(request_mutex);
        return last_request;
    }

    // Builds a host whose callbacks record into this fixture instead of acting on the machine.
    // They capture this, so the fixture must outlive each wizard and run made from it. Tests that
    // need different behaviour change the returned copy before handing it to wizard().
    SetupWizardHost host() {
        SetupWizardHost h;
        h.restart = [this] { ++restarts; };
        h.quit = [this] { ++quits; };
        // The fixed waits in the tests are long against this tick: 60 ms spans three ticks and 100
        // ms five, which gives a timer that has not stopped the time to show itself.
        h.tick_ms = 20;
        h.engine_options = [](const fs::path&) {
            comfyui_setup::InstallOptions options;
            // The only interpreter offered is a plain python3, looked up through PATH, where the
            // fake tools are placed.
            options.python_candidates = {{"python3"}};
            options.add_tool_paths = false;  // only the fakes
            return options;
        };
        h.choose_comfyui_dir = [this](QWidget*, const QString&) { return chosen; };
        // Counts before it answers, so a test can tell a question that was declined from one that
        // was never asked.
        h.confirm_reinstall = [this](QWidget*, const fs::path&) {
            ++confirms;
            return confirm_answer;
        };
        h.engine_running_from = [this](const fs::path&) { return engine_running; };
        h.bridge_dir = [this] { return bridge; };
        // Short limits keep the detection at build from slowing each test. A test that holds a
        // finder on purpose has to raise its limit.
        h.probes.finder_timeout_s = 0.3;
        h.probes.validator_timeout_s = 0.3;
        // No finder discovers a folder, so what the plugin pickers show comes from the stored
        // config or from the test itself.
        h.probes.find = [](const std::string&) { return std::optional<fs::path>(); };
        h.probes.validate = [](const std::string&, const std::string&) {
            return config::Validation{true, "ok"};
        };
        // Stands in for the whole plugin run, and the order matters. The request is recorded
        // before full_entered is set, so a test that has seen the flag can read it. The lock is
        // let go before the wait, or request() would block while the run is held. The throw comes
        // after the wait, so a throwing run can also be watched in its running state.
        h.full_install = [this](const installer::FullInstallRequest& request, const installer::InstallLog&) {
            {
                std::lock_guard lock(request_mutex);
                last_request = request;
            }
            full_entered = true;
            if (full_held) full_gate.wait();
            if (full_throws) throw std::runtime_error("not available");
            return steps;
        };
        return h;
    }

    std::unique_ptr<SetupWizard> wizard() { return wizard(host()); }
    // The returned pointer owns the wizard although it also gets a parent widget. Tests declare it
    // after the Fixture, so it is destroyed first; a QWidget parent going first would delete its
    // remaining children itself.
    std::unique_ptr<SetupWizard> wizard(SetupWizardHost h) {
        auto w = std::make_unique<SetupWizard>(std::move(h), &parent);
        w->show();
        return w;
    }

    // The managed folder, expected in the engine picker and as the stored comfyui_path when a test
    // has chosen no other one.
    fs::path default_engine() const { return home.data_dir() / "comfyui_orvenmark"; }
};

// Whether the run of the given page can be started from the navigation row.
bool nav_install_enabled(SetupWizard& w) {
    return w.install_button()->isVisible() && w.install_button()->isEnabled();
}

// Reads the style name the wizard puts on a button as a dynamic property, such as "primary",
// "success" or "retry". A button without the property gives an empty string.
QString look(QPushButton* button) {
    return button->property("look").toString();
}

// The wizard with its current page scrolled to show `target`, and `target` on its own.
void save_page_grab(SetupWizard& wizard, QWidget* target, const QString& name) {
    QTest::qWait(30);  // pending layout requests (button texts changed) are applied
    // The cast gives null for a page that is no scroll area, and the grab is then taken without
    // scrolling.
    if (auto* scroll = qobject_cast<QScrollArea*>(wizard.stack()->currentWidget()))
        scroll->ensureWidgetVisible(target);
    save_grab(&wizard, name);
    save_grab(target, name + QStringLiteral("_log"));
}

// Finds the folder a request gives for one plugin. An empty result has two meanings, which present
// tells apart: an entry {"blender", nullopt} gives nullopt with present true, while an id that is
// not in the list gives nullopt with present false. The first entry with the id decides, and
// present must not be null.
std::optional<std::string> target_of(const installer::FullInstallRequest& request, const std::string& id,
                                     bool* present) {
    *present = false;
    for (const auto& [tid, folder] : request.targets) {
        if (tid != id) continue;
        *present = true;
        return folder ? std::optional<std::string>(folder->string()) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// QtTest runs each private slot as a test, once for each row where a slot of the same name ending
// in _data supplies rows. Each test makes its own Fixture and then a wizard, waits for settled()
// so that the detection cannot change the page under it, and drives the real buttons. Plain checks
// right after a click cover what the click does at once; the QTRY forms cover what arrives from a
// run.
class TestSetupWizardInstalls : public QObject {
    Q_OBJECT

private slots:
    // The style sheet belongs to the application and not to a wizard, so a theme set by one test
    // would carry over into the next. QtTest calls this after each test and each data row.
    void cleanup() { qApp->setStyleSheet({}); }

    // An engine already installed is verified at build; a folder chosen with Browse is stored at once
    // (with comfyui_orvenmark appended to a plain folder), and one that holds an installed engine
    // makes the navigation's Install mark the page done without running the installer.
    void installed_engine_and_browse() {
        qApp->setStyleSheet(themes::get_theme(QStringLiteral("Dark")));
        Fixture f;
        const fs::path installed = f.home.home() / "engines" / "comfyui_orvenmark";
        lay_out_installed_engine(installed);
        {
            // The folder is configured before the wizard is made because the engine is checked at
            // build. The block ends this wizard before the second half configures another folder.
            comfyui_paths::set_configured_comfyui_dir(installed);
            auto w = f.wizard();
            QTRY_VERIFY(w->settled());
            QVERIFY(w->verified(SetupWizard::Engine));
            w->show_step(SetupWizard::Engine);
            QCOMPARE(w->comfy_status()->text(), QStringLiteral("ComfyUI is already installed"));
            QCOMPARE(w->comfy_status()->status(), QStringLiteral("ok"));
            QVERIFY(!w->comfy_install_button()->isVisible());
            QVERIFY(w->comfy_reinstall_button()->isVisible() && w->comfy_reinstall_button()->isEnabled());
            // Install and Next take turns in the navigation row: a page still to be done shows
            // Install, a verified one shows Next.
            QVERIFY(!w->install_button()->isVisible());
            QVERIFY(w->next_button()->isVisible() && w->next_button()->isEnabled());
            QCOMPARE(w->next_button()->text(), QStringLiteral("Next"));
            QCOMPARE(look(w->next_button()), QStringLiteral("success"));
        }

        // Nothing was laid out in the managed folder, so the same page now starts unverified and
        // offers Install.
        comfyui_paths::set_configured_comfyui_dir(f.default_engine());
        auto w = f.wizard();
        QTRY_VERIFY(w->settled());
        w->show_step(SetupWizard::Engine);
        QVERIFY(!w->verified(SetupWizard::Engine));
        QCOMPARE(w->comfy_picker()->path(), q(f.default_engine()));
        QVERIFY(w->install_button()->isVisible() && w->install_button()->isEnabled());
        QCOMPARE(w->install_button()->text(), QStringLiteral("Install"));
        QVERIFY(!w->next_button()->isVisible());
        save_grab(w.get(), QStringLiteral("wizard_engine_idle"));

        f.chosen = q(f.home.home() / "Tools");
        QTest::mouseClick(w->comfy_picker()->browse_btn(), Qt::LeftButton);
        // "Tools" is a plain folder, so the engine goes into a subfolder of it. The folder chosen
        // further down already holds an engine and already ends in comfyui_orvenmark, and it is
        // stored exactly as chosen.
        const fs::path appended = f.home.home() / "Tools" / "comfyui_orvenmark";
        QCOMPARE(w->comfy_picker()->path(), q(appended));
        QCOMPARE(stored("comfyui_path"), appended.string());

        f.chosen = QString();  // cancelled: nothing changes
        QTest::mouseClick(w->comfy_picker()->browse_btn(), Qt::LeftButton);
        QCOMPARE(w->comfy_picker()->path(), q(appended));

        f.chosen = q(installed);
        QTest::mouseClick(w->comfy_picker()->browse_btn(), Qt::LeftButton);
        QCOMPARE(stored("comfyui_path"), installed.string());
        // The page can be verified without waiting, because an installed engine is recognised
        // within the click itself and no run is started.
        QTest::mouseClick(w->install_button(), Qt::LeftButton);
        QVERIFY(w->verified(SetupWizard::Engine));
        QVERIFY(!w->engine_run_going());
        QVERIFY(!installer::install_runs_active());
        // The installer would have to clone the engine with git, so an empty call list shows that
        // it never got that far.
        QVERIFY(f.fake.tools.calls("git").empty());
        QCOMPARE(w->comfy_status()->text(), QStringLiteral("ComfyUI installed successfully"));
        QVERIFY(!w->comfy_log()->isVisible());
        QVERIFY(!w->install_button()->isVisible());
        QCOMPARE(w->next_button()->text(), QStringLiteral("Next"));
        QVERIFY(w->status_line()->text().isEmpty());
        QVERIFY(fs::exists(installed / "models" / "checkpoints" / "mine.safetensors"));
    }

    // The real installer on fake tools: a failed clone offers both retries with the error in the
    // log; the retry starts with a clean log, shows its progress and elapsed time and ends installed.
    // The log shows outside text literally and copies as plain text.
    void engine_install_fails_then_succeeds() {
        qApp->setStyleSheet(themes::get_theme(QStringLiteral("Dark")));
        Fixture f;
        // Makes the fake git fail with this message, so the run breaks off before it reaches the
        // PyTorch gate. The call without a message further down makes git succeed again.
        f.fake.git("fatal: unable to access 'https://example.invalid/'");
        auto w = f.wizard();
        QTRY_VERIFY(w->settled());
        w->show_step(SetupWizard::Engine);
        QTest::mouseClick(w->comfy_install_button(), Qt::LeftButton);
        // The buttons are locked within the click, before any event is processed, which leaves no
        // moment in which a second click could start another run.
        QVERIFY(!w->comfy_install_button()->isEnabled());
        QCOMPARE(w->comfy_install_button()->text(), QStringLiteral("Installing…"));
        QVERIFY(!w->install_button()->isEnabled());
        QVERIFY(w->comfy_progress_bar()->isVisible());
        QVERIFY(w->comfy_log()->isVisible() && w->comfy_copy_button()->isVisible());
        QVERIFY(!w->comfy_picker()->browse_btn()->isEnabled());  // the run keeps its folder
        QVERIFY(w->comfy_picker()->line()->isReadOnly());

        // Only this check waits; the ones after it look once. The page therefore has to put text,
        // status, log and buttons into their failed state together, while it handles one report.
        QTRY_COMPARE_WITH_TIMEOUT(w->comfy_install_button()->text(), QStringLiteral("Retry Install"), 30000);
        QVERIFY(w->status_line()->text().isEmpty());
        QVERIFY(w->comfy_picker()->browse_btn()->isEnabled());
        QCOMPARE(look(w->comfy_install_button()), QStringLiteral("retry"));
        QVERIFY(w->comfy_install_button()->isEnabled());
        QCOMPARE(w->comfy_status()->status(), QStringLiteral("error"));
        // The wording of the error is the installer's, so the test does not fix it. It only
        // requires the status and the log's [ERROR] line to carry the same text.
        const QString message = w->comfy_status()->text();
        QVERIFY(!message.isEmpty());
        QVERIFY(w->comfy_log()->toPlainText().contains(QStringLiteral("[ERROR] ") + message));
        QCOMPARE(w->comfy_stage_label()->text(), QStringLiteral("Failed"));
        QVERIFY(w->install_button()->isVisible() && w->install_button()->isEnabled());
        QCOMPARE(w->install_button()->text(), QStringLiteral("Retry"));
        QVERIFY(w->comfy_reinstall_button()->isEnabled());
        QVERIFY(!w->comfy_reinstall_button()->isVisible());  // never installed on this page
        QVERIFY(!w->verified(SetupWizard::Engine));
        // The page can show the failure a little before the run gives up its registration. A retry
        // in between could be refused as another install running, so the test waits for the
        // registration to go.
        QTRY_VERIFY(!installer::install_runs_active());
        save_page_grab(*w, w->comfy_log(), QStringLiteral("wizard_engine_failed"));

        f.fake.git();
        // With the gate closed the retry stops at step 3 of 5, which gives the checks on progress
        // and elapsed time a steady state to look at.
        f.hold_engine();
        w->comfy_picker()->line()->clear();  // an empty picker stands for the configured folder
        QTest::mouseClick(w->install_button(), Qt::LeftButton);  // the navigation's Retry
        QCOMPARE(w->comfy_picker()->path(), q(f.default_engine()));
        QVERIFY(!w->comfy_log()->toPlainText().contains(QStringLiteral("[ERROR] ")));
        QCOMPARE(w->status_line()->text(), QStringLiteral("Starting ComfyUI installation..."));
        QTRY_COMPARE_WITH_TIMEOUT(w->comfy_stage_label()->text(),
                                  QStringLiteral("Step 3/5: Installing PyTorch"), 30000);
        // The bar counts finished steps: 2 while step 3 of 5 is running, and 5 once the stage
        // label says Done.
        QCOMPARE(w->comfy_progress_bar()->value(), 2);
        // The pattern accepts 0:00 to 0:09. The status appears with the timer's tick and not with
        // the click, so it is polled.
        QTRY_VERIFY(QRegularExpression(QStringLiteral("^Installing ComfyUI\\.\\.\\. 0:0\\d elapsed$"))
                        .match(w->comfy_status()->text())
                        .hasMatch());
        QVERIFY(!w->install_button()->isEnabled());
        QVERIFY(!w->comfy_install_button()->isEnabled());
        QVERIFY(!w->comfy_picker()->browse_btn()->isEnabled());
        save_page_grab(*w, w->comfy_log(), QStringLiteral("wizard_engine_installing"));
        f.release_engine();

        QTRY_COMPARE_WITH_TIMEOUT(w->comfy_status()->text(), QStringLiteral("ComfyUI installed successfully"),
                                  60000);
        QCOMPARE(w->comfy_status()->status(), QStringLiteral("ok"));
        QCOMPARE(w->comfy_progress_bar()->value(), 5);
        QCOMPARE(w->comfy_stage_label()->text(), QStringLiteral("Done"));
        QVERIFY(w->verified(SetupWizard::Engine));
        QVERIFY(!w->comfy_install_button()->isVisible());
        QVERIFY(w->comfy_reinstall_button()->isVisible() && w->comfy_reinstall_button()->isEnabled());
        QVERIFY(!w->install_button()->isVisible());
        QVERIFY(w->next_button()->isVisible() && w->next_button()->isEnabled());
        QCOMPARE(w->next_button()->text(), QStringLiteral("Next"));
        QVERIFY(w->status_line()->text().isEmpty());
        QVERIFY(w->comfy_picker()->browse_btn()->isEnabled());
        // Three ticks of 20 ms pass here; a timer still going would have replaced the success text
        // with an elapsed time.
        QTest::qWait(60);  // the elapsed-time timer has stopped
        QCOMPARE(w->comfy_status()->text(), QStringLiteral("ComfyUI installed successfully"));
        QVERIFY(comfyui_setup::is_installed_at(f.default_engine()));

        const QString log = w->comfy_log()->toPlainText();
        QVERIFY2(log.contains(QString::fromUtf8(kPipLine)), qPrintable(log));
        QVERIFY2(log.contains(QString::fromUtf8(kPipLineNoTag)), qPrintable(log));
        QTest::mouseClick(w->comfy_copy_button(), Qt::LeftButton);
        // The clipboard has to equal the log's plain text exactly, line breaks included. Copying
        // then replaces the status text, which is why the success text is checked before this
        // click.
        QCOMPARE(QApplication::clipboard()->text(), log);
        QCOMPARE(w->comfy_status()->text(), QStringLiteral("ComfyUI install log copied to clipboard."));
        QTRY_VERIFY(!installer::install_runs_active());
    }

    // Reinstall: declined, nothing is touched; accepted, the removal's lines stay above the fresh
    // install's and the page stays verified throughout.
    void reinstall_keeps_the_removal_lines() {
        Fixture f;
        lay_out_installed_engine(f.default_engine());
        auto w = f.wizard();
        QTRY_VERIFY(w->settled());
        w->show_step(SetupWizard::Engine);
        QVERIFY(w->verified(SetupWizard::Engine));

        // The engine runs from the folder: refused before any question, nothing removed.
        f.engine_running = true;
        // The engine counts as running here, so the click has to end in an error without a
        // question. The zero in confirms shows that the check comes before the question.
        QTest::mouseClick(w->comfy_reinstall_button(), Qt::LeftButton);
        QCOMPARE(f.confirms, 0);
        QVERIFY(!installer::install_runs_active());
        QCOMPARE(w->comfy_status()->status(), QStringLiteral("error"));
        QVERIFY2(w->comfy_status()->text().startsWith(QStringLiteral("ComfyUI is running from ")),
                 qPrintable(w->comfy_status()->text()));
        // Compares the whole log and not just a part of it: the refusal leaves exactly one line.
        QCOMPARE(w->comfy_log()->toPlainText(), QStringLiteral("[ERROR] ") + w->comfy_status()->text());
        QVERIFY(w->comfy_reinstall_button()->isEnabled());
        QCOMPARE(w->comfy_install_button()->text(), QStringLiteral("Retry Install"));
        QVERIFY(w->next_button()->isVisible());  // still verified
        QVERIFY(comfyui_setup::is_installed_at(f.default_engine()));
        f.engine_running = false;

        f.confirm_answer = false;
        // Declining leaves the page as the refusal left it: the same log, the same enabled
        // Reinstall, and the engine with its models on disk.
        QTest::mouseClick(w->comfy_reinstall_button(), Qt::LeftButton);
        QCOMPARE(f.confirms, 1);
        QVERIFY(!w->engine_run_going());
        QVERIFY(!installer::install_runs_active());
        QVERIFY(w->comfy_reinstall_button()->isEnabled());
        QVERIFY(w->comfy_log()->toPlainText().startsWith(
            QStringLiteral("[ERROR] ")));  // the refusal's line stays
        QVERIFY(fs::exists(f.default_engine() / "models" / "checkpoints" / "mine.safetensors"));

        f.confirm_answer = true;
        f.hold_engine();
        QTest::mouseClick(w->comfy_reinstall_button(), Qt::LeftButton);
        QCOMPARE(f.confirms, 2);
        QVERIFY(!w->comfy_reinstall_button()->isEnabled());
        // A verified page normally hides its Install button. During a reinstall it is shown but
        // disabled, while Next stays usable because the page remains verified.
        QVERIFY(w->comfy_install_button()->isVisible() && !w->comfy_install_button()->isEnabled());
        QVERIFY(w->next_button()->isVisible() && w->next_button()->isEnabled());  // still verified
        QVERIFY(!w->comfy_picker()->browse_btn()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(w->comfy_stage_label()->text(),
                                  QStringLiteral("Step 3/5: Installing PyTorch"), 30000);
        QVERIFY(w->next_button()->isEnabled());
        f.release_engine();
        QTRY_COMPARE_WITH_TIMEOUT(w->comfy_status()->text(), QStringLiteral("ComfyUI installed successfully"),
                                  60000);
        const QString log = w->comfy_log()->toPlainText();
        const auto removed =
            log.indexOf(QStringLiteral("Removed existing install. Starting clean reinstall..."));
        QVERIFY2(log.startsWith(QStringLiteral("Preserved models folder for reinstall: ")), qPrintable(log));
        const auto removal_done = log.indexOf(QStringLiteral("ComfyUI removed."));
        // The removal's closing line, the reinstall notice and the clone have to follow each other
        // in this order. indexOf gives -1 for missing text, and since each position must be
        // greater than the one before and the first greater than 0, a missing line fails the check
        // as well.
        QVERIFY(removal_done > 0 && removal_done < removed &&
                removed < log.indexOf(QStringLiteral("Cloning ComfyUI")));
        QVERIFY(
            fs::exists(f.default_engine() / "models" / "checkpoints" / "mine.safetensors"));  // models kept
        QVERIFY(w->comfy_reinstall_button()->isEnabled());
        QVERIFY(!w->comfy_install_button()->isVisible());
    }

    // Back to page 1 mid-install: page 2 shown again keeps its Install disabled; the install ending
    // while page 1 is shown leaves page 1's navigation and status line alone.
    void install_ending_on_another_page() {
        Fixture f;
        auto w = f.wizard();
        QTRY_VERIFY(w->settled());
        w->show_step(SetupWizard::Privacy);
        w->privacy_checkbox()->setChecked(true);
        QTest::mouseClick(w->next_button(), Qt::LeftButton);
        QCOMPARE(w->current_step(), int(SetupWizard::Engine));
        // Holds the install in its PyTorch step, so it is certain to be still going while the test
        // moves between the pages.
        f.hold_engine();
        QTest::mouseClick(w->install_button(), Qt::LeftButton);
        QVERIFY(w->engine_run_going());
        QTest::mouseClick(w->back_button(), Qt::LeftButton);
        QCOMPARE(w->current_step(), int(SetupWizard::Privacy));
        QTest::mouseClick(w->next_button(), Qt::LeftButton);
        QCOMPARE(w->current_step(), int(SetupWizard::Engine));
        // The page is rebuilt from the state of the run when it is shown again: Install is there
        // but disabled, and Next stays hidden because the engine is not verified yet.
        QVERIFY(w->install_button()->isVisible());
        QVERIFY(!w->install_button()->isEnabled());
        QVERIFY(!w->next_button()->isVisible());

        QTest::mouseClick(w->back_button(), Qt::LeftButton);
        f.release_engine();
        // The report of the finished install arrives while page 1 is shown. It may update the
        // engine page's own widgets, but the navigation row and the status line belong to the page
        // on screen.
        QTRY_VERIFY_WITH_TIMEOUT(w->verified(SetupWizard::Engine), 60000);
        QCOMPARE(w->current_step(), int(SetupWizard::Privacy));
        QVERIFY(!w->install_button()->isVisible());
        QVERIFY(w->next_button()->isVisible() && w->next_button()->isEnabled());
        QCOMPARE(w->next_button()->text(), QStringLiteral("Continue"));
        QCOMPARE(look(w->next_button()), QStringLiteral("primary"));
        QVERIFY(w->status_line()->text().isEmpty());
        QCOMPARE(w->comfy_status()->text(), QStringLiteral("ComfyUI installed successfully"));

        // Only on entering page 2 does the navigation row pick up the result: Next instead of
        // Install.
        QTest::mouseClick(w->next_button(), Qt::LeftButton);
        QCOMPARE(w->next_button()->text(), QStringLiteral("Next"));
        QVERIFY(!w->install_button()->isVisible());
    }

    // A wizard deleted while a run goes: no crash, later reports are dropped, the run ends and lets
    // go of its registration.
    void deleted_mid_run_data() {
        QTest::addColumn<QString>("run");
        QTest::newRow("engine install") << "install";
        QTest::newRow("engine reinstall") << "reinstall";
        QTest::newRow("plugin run") << "plugins";
    }
    // Each row brings its run to a point where it is certain to be held, deletes the wizard there
    // and only then opens the gates. The run's final reports thus come when the wizard no longer
    // exists.
    void deleted_mid_run() {
        QFETCH(QString, run);
        Fixture f;
        if (run == "reinstall") lay_out_installed_engine(f.default_engine());
        // Both gates are closed for each row. A row only ever waits at the one its own run
        // reaches.
        f.full_held = true;
        f.steps = {{"Nuke Plugin", false, "denied"}};
        f.hold_engine();
        auto w = f.wizard();
        QTRY_VERIFY(w->settled());
        if (run == "plugins") {
            w->show_step(SetupWizard::Plugins);
            QTest::mouseClick(w->install_button(), Qt::LeftButton);
            // Waits until the run is inside the full install; right after the click it might not
            // have got there yet.
            QTRY_VERIFY(f.full_entered.load());
        } else {
            w->show_step(SetupWizard::Engine);
            QTest::mouseClick(run == "install" ? w->comfy_install_button() : w->comfy_reinstall_button(),
                              Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(w->comfy_stage_label()->text(),
                                      QStringLiteral("Step 3/5: Installing PyTorch"), 30000);
        }
        QVERIFY(installer::install_runs_active());
        w.reset();
        f.release_engine();
        f.release_full();
        QTRY_VERIFY_WITH_TIMEOUT(!installer::install_runs_active(), 60000);
        QTest::qWait(100);  // any report still queued arrives at nobody
        QCOMPARE(f.restarts, 0);
        // Deleting the wizard does not cancel the run: the engine install goes on to its end and
        // leaves a usable engine.
        if (run != "plugins") QVERIFY(comfyui_setup::is_installed_at(f.default_engine()));
    }

    // Page 3's picker rows and every outcome of its run. Blender is coming soon, Photoshop is enabled
    // but only ever shown, Maya has a stored folder.
    // A slow finder holds the detection: until it lands the Install does nothing, so the stored
    // Houdini folder is neither skipped nor overwritten with an empty one.
    void install_waits_for_the_folder_detection() {
        Fixture f;
        const fs::path houdini = f.home.home() / "houdini20.5";
        fs::create_directories(houdini);
        store("houdini_pref_dir", houdini.string());
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> gate = release->get_future().share();
        SetupWizardHost h = f.host();
        // Has to be longer than the time the finder is held. With the fixture's 0.3 s the
        // detection would give up by itself and enable Install before the test opens the gate.
        h.probes.finder_timeout_s = 30;
        // The finder keeps its own copy of the future, so it does not depend on this function's
        // locals. If a failed check ends the test early, the abandoned promise also ends the wait.
        h.probes.find = [gate](const std::string&) {
            gate.wait();
            return std::optional<fs::path>();
        };
        auto w = f.wizard(std::move(h));
        w->show_step(SetupWizard::Plugins);
        QVERIFY(w->install_button()->isVisible() && !w->install_button()->isEnabled());
        // The stored folder is not shown yet. Starting a run now would take this empty picker for
        // the user's choice, which is why Install stays disabled until the detection lands.
        QVERIFY(w->plugin_picker("houdini")->path().isEmpty());
        QTest::mouseClick(w->install_button(), Qt::LeftButton);
        // Return could reach the page's action by another way than the disabled button, so it is
        // tried as well.
        QTest::keyClick(w.get(), Qt::Key_Return);
        QVERIFY(!w->plugin_run_going());
        QCOMPARE(stored("houdini_pref_dir"), houdini.string());

        release->set_value();
        QTRY_VERIFY(w->settled());
        QTRY_VERIFY(nav_install_enabled(*w));
        QCOMPARE(w->plugin_picker("houdini")->path(), q(houdini));
        QTest::mouseClick(w->install_button(), Qt::LeftButton);
        QTRY_VERIFY(!w->plugin_run_going());
        QCOMPARE(stored("houdini_pref_dir"), houdini.string());
        bool present = false;
        // The folder has to survive the whole way: config, detection, picker and the request given
        // to the run.
        QCOMPARE(target_of(*f.request(), "houdini", &present), std::optional<std::string>(houdini.string()));
        QVERIFY(present);
    }

    void plugin_run_outcomes_data() {
        QTest::addColumn<QString>("outcome");
        QTest::newRow("two failures") << "failures";
        QTest::newRow("no failures") << "ok";
        QTest::newRow("empty step list") << "empty";
        QTest::newRow("the run throws") << "throws";
    }
    // The rows share their setup and all checks up to the release of the run; only the expected
    // ending differs. The run is held so that the running page and the config stored at its start
    // can be looked at before any result arrives.
    void plugin_run_outcomes() {
        QFETCH(QString, outcome);
        if (outcome == "failures") qApp->setStyleSheet(themes::get_theme(QStringLiteral("Dark")));
        Fixture f;
        store_states({{"blender", "coming_soon"}});
        // None of these folders exists. They only have to be told apart again in the pickers, the
        // config and the request.
        store("blender_addons_dir", "/stored/blender");
        store("maya_scripts_dir", "/stored/maya");
        store("ps_uxp_dir", "/stored/uxp");
        store("figma_plugin_dir", "/stored/figma");
        // One good step and two failed ones, so the page has to report 2 issues and not 3 steps.
        if (outcome == "failures")
            f.steps = {{"Validate ComfyUI", true, "ok"},
                       {"Nuke Plugin", false, "denied"},
                       {"Maya Plugin", false, "no scripts folder"}};
        // The ffmpeg step carries a message that reads like a failure but has its flag set to
        // true. Only the flag counts, so this run ends as a success. The "empty" row leaves the
        // list empty, which has no failures either.
        if (outcome == "ok")
            f.steps = {{"Validate ComfyUI", true, "ok"},
                       {"ffmpeg Runtime", true, "Automatic ffmpeg install failed"}};
        f.full_throws = outcome == "throws";
        f.full_held = true;
        auto w = f.wizard();
        QTRY_VERIFY(w->settled());
        w->show_step(SetupWizard::Plugins);

        // Photoshop and Figma show their stored folders, but neither can be edited here. Blender
        // is locked too because of its release state, while Nuke stays open to input.
        gui::PathPicker* photoshop = w->plugin_picker("photoshop");
        QCOMPARE(photoshop->path(), QStringLiteral("/stored/uxp"));
        QVERIFY(photoshop->line()->isReadOnly() && !photoshop->browse_btn()->isEnabled());
        QVERIFY(w->plugin_picker("figma")->line()->isReadOnly());
        QCOMPARE(w->plugin_picker("blender")->path(), QStringLiteral("/stored/blender"));
        QVERIFY(w->plugin_picker("blender")->line()->isReadOnly());
        QVERIFY(!w->plugin_picker("nuke")->line()->isReadOnly());
        const fs::path nuke = f.home.home() / ".nuke";
        // The blanks around the path are deliberate: the stored value and the request must both
        // hold the path without them.
        w->plugin_picker("nuke")->line()->setText(QStringLiteral("  %1 ").arg(q(nuke)));

        QCOMPARE(w->install_button()->text(), QStringLiteral("Install"));
        QTest::mouseClick(w->install_button(), Qt::LeftButton);
        QVERIFY(w->plugin_run_going());
        QVERIFY(w->install_button()->isVisible() && !w->install_button()->isEnabled());
        QCOMPARE(w->install_button()->text(), QStringLiteral("Installing…"));
        QCOMPARE(w->install_status()->text(), QStringLiteral("Installing plugins…"));
        QCOMPARE(w->status_line()->text(), QStringLiteral("Starting plugin installation..."));
        QVERIFY(w->install_log()->isVisible() && w->install_copy_button()->isVisible());
        if (outcome == "failures")
            save_page_grab(*w, w->install_log(), QStringLiteral("wizard_plugins_running"));
        // Read while the run is still held, so these values were stored when the run started.
        // Blender's folder is emptied because the plugin is coming soon, Nuke's is the trimmed
        // input, Maya's is kept, and the Photoshop and Figma folders, which are only shown, are
        // not touched.
        const config::ConfigDocument doc = config::load_config();
        QCOMPARE(config::get_string(doc, "blender_addons_dir"), std::string());
        QCOMPARE(config::get_string(doc, "nuke_plugin_dir"), nuke.string());
        QCOMPARE(config::get_string(doc, "maya_scripts_dir"), std::string("/stored/maya"));
        QCOMPARE(config::get_string(doc, "ps_uxp_dir"), std::string("/stored/uxp"));
        QCOMPARE(config::get_string(doc, "figma_plugin_dir"), std::string("/stored/figma"));
        QCOMPARE(config::get_string(doc, "comfyui_path"), f.default_engine().string());

        QTRY_VERIFY(f.full_entered.load());
        f.release_full();
        QTRY_VERIFY(!w->plugin_run_going());
        const auto request = f.request();
        QVERIFY(request);
        QVERIFY(request->bridge_dir == f.bridge);
        QVERIFY(request->comfyui_dir == std::optional<fs::path>(f.default_engine()));
        bool present = false;
        // Blender is in the request without a folder, whereas Photoshop and Figma below are not in
        // it at all. Both give nullopt, so the present flag has to be checked as well.
        QVERIFY(target_of(*request, "blender", &present) == std::nullopt);
        QVERIFY(present);  // coming soon: given, but without a folder
        QVERIFY(target_of(*request, "nuke", &present) == nuke.string());
        QVERIFY(target_of(*request, "maya", &present) == std::string("/stored/maya"));
        target_of(*request, "photoshop", &present);
        QVERIFY(!present);
        target_of(*request, "figma", &present);
        QVERIFY(!present);

        const QString log = w->install_log()->toPlainText();
        QVERIFY(log.startsWith(QStringLiteral("Info: Plugin installation is usually quick.")));
        if (outcome == "failures") {
            QCOMPARE(w->install_status()->text(), QStringLiteral("2 issue(s)"));
            QCOMPARE(w->install_status()->status(), QStringLiteral("warn"));
            QCOMPARE(w->status_line()->text(),
                     QStringLiteral("2 issue(s). See full details in the install log."));
            // Each step gives one line of mark, name and message, in the order of the returned
            // list, with a tick or a cross taken from the step's flag.
            QVERIFY(
                log.contains(QStringLiteral("\u2713 Validate ComfyUI: ok\n\u2717 Nuke Plugin: denied\n\u2717 "
                                            "Maya Plugin: no scripts folder")));
            // The failures are listed once more at the very end, so endsWith also makes sure that
            // nothing is written after them.
            QVERIFY2(log.endsWith(QStringLiteral("\n\nFailures (copy log for full text):\n- Nuke Plugin: "
                                                 "denied\n- Maya Plugin: no scripts folder")),
                     qPrintable(log));
            QVERIFY(nav_install_enabled(*w));
            QCOMPARE(w->install_button()->text(), QStringLiteral("Retry"));
            QVERIFY(!w->verified(SetupWizard::Plugins));
            QVERIFY(w->isVisible());
            QVERIFY(!w->success_dialog());
            save_page_grab(*w, w->install_log(), QStringLiteral("wizard_plugins_failed"));
        } else if (outcome == "throws") {
            // An exception from the run ends up in the log as an error line, and the page becomes
            // retryable just as after failed steps.
            QVERIFY(log.endsWith(QStringLiteral("\u2717 Error: not available")));
            QCOMPARE(w->install_status()->text(), QStringLiteral("not available"));
            QCOMPARE(w->install_status()->status(), QStringLiteral("error"));
            QCOMPARE(w->status_line()->text(),
                     QStringLiteral("Install failed. See full details in the install log."));
            QVERIFY(nav_install_enabled(*w));
            QCOMPARE(w->install_button()->text(), QStringLiteral("Retry"));
            QVERIFY(!w->verified(SetupWizard::Plugins));
        } else {
            QCOMPARE(w->install_status()->text(), QStringLiteral("All plugins installed successfully."));
            QVERIFY(w->verified(SetupWizard::Plugins));
            QCOMPARE(w->status_line()->text(), QStringLiteral("Plugins installed. Completing setup."));
            QVERIFY(!w->isVisible());
            QVERIFY(w->success_dialog() && w->success_dialog()->isVisible());
            QCOMPARE(w->success_dialog()->windowTitle(), QStringLiteral("Setup Complete"));
            QVERIFY(w->countdown_label()->text().startsWith(QStringLiteral("Restarting in ")));
            // The setup is already marked complete in the config while the countdown dialog is
            // showing, so it does not depend on the restart taking place.
            QVERIFY(config::get_bool(config::load_config(), "setup_complete", false));
            QTRY_COMPARE(f.restarts, 1);
            QTRY_VERIFY(!w->success_dialog());
            // Five more ticks after the dialog has gone: the countdown must not ask for a second
            // restart.
            QTest::qWait(100);
            QCOMPARE(f.restarts, 1);
        }
        if (outcome != "ok" && outcome != "empty") {
            // After failures or an exception no countdown may be pending; the same wait gives a
            // wrongly started one time to show up.
            QTest::qWait(100);
            QCOMPARE(f.restarts, 0);
        }
    }

    // Outside text reaches the log as text, never as markup; Copy Log copies it without colours.
    void step_messages_show_literally() {
        Fixture f;
        f.steps = {{"Nuke Plugin", false, "a<2.0 & <b>x</b>"}};
        auto w = f.wizard();
        QTRY_VERIFY(w->settled());
        w->show_step(SetupWizard::Plugins);
        QTest::mouseClick(w->install_button(), Qt::LeftButton);
        QTRY_COMPARE(w->install_status()->text(), QStringLiteral("1 issue(s)"));
        const QString log = w->install_log()->toPlainText();
        // Had the message been taken for markup, the plain text would hold only the x, without the
        // tags around it. Finding the tags in the text shows that they were escaped.
        QVERIFY2(log.contains(QStringLiteral("\u2717 Nuke Plugin: a<2.0 & <b>x</b>")), qPrintable(log));
        QVERIFY(log.contains(QStringLiteral("- Nuke Plugin: a<2.0 & <b>x</b>")));
        QVERIFY(!w->install_log()->toHtml().contains(QStringLiteral("<b>x</b>")));
        QVERIFY(w->install_copy_button()->isVisible());
        QTest::mouseClick(w->install_copy_button(), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), log);
        // The log's colours would appear as span elements in its HTML, so the word must not occur
        // in what was copied.
        QVERIFY(!QApplication::clipboard()->text().contains(QStringLiteral("span")));
        QCOMPARE(w->install_status()->text(), QStringLiteral("Install log copied to clipboard."));
    }

    // The engine run and the plugin run exclude each other: while one goes the other page cannot
    // start its run, and the page is free again when the run ends, however it ended.
    void engine_and_plugin_runs_exclude_each_other() {
        Fixture f;
        // The failing step keeps the wizard open after the plugin run. A success would complete
        // the setup and hide the wizard before the last part of this test.
        f.steps = {{"Nuke Plugin", false, "denied"}};
        auto w = f.wizard();
        QTRY_VERIFY(w->settled());

        // An engine install blocks page 3 until it is done.
        w->show_step(SetupWizard::Engine);
        f.hold_engine();
        QTest::mouseClick(w->install_button(), Qt::LeftButton);
        w->show_step(SetupWizard::Plugins);
        QVERIFY(w->install_button()->isVisible() && !w->install_button()->isEnabled());
        // Only the page whose own run is going says "Installing…"; a page blocked by the other run
        // keeps its normal text and is just disabled.
        QCOMPARE(w->install_button()->text(), QStringLiteral("Install"));
        w->verify_plugins();  // even called directly, the registry refuses
        QVERIFY(!w->plugin_run_going());
        QCOMPARE(w->install_status()->status(), QStringLiteral("error"));
        QVERIFY(w->install_status()->text().startsWith(QStringLiteral("Another install is running")));
        // The refusal comes before the install function is called, so not even its first line has
        // run.
        QVERIFY(!f.full_entered);
        f.release_engine();
        QTRY_VERIFY_WITH_TIMEOUT(w->verified(SetupWizard::Engine), 60000);
        // Looks once without waiting: the report that verifies the engine also has to free the
        // page on screen, although that is page 3.
        QVERIFY(nav_install_enabled(*w));

        // A plugin run blocks the engine page's buttons.
        f.full_held = true;
        QTest::mouseClick(w->install_button(), Qt::LeftButton);
        QTRY_VERIFY(f.full_entered.load());
        w->show_step(SetupWizard::Engine);
        QVERIFY(w->comfy_reinstall_button()->isVisible() && !w->comfy_reinstall_button()->isEnabled());
        QVERIFY(!w->comfy_picker()->browse_btn()->isEnabled());  // the run keeps its engine folder
        f.release_full();
        QTRY_VERIFY(!w->plugin_run_going());
        QVERIFY(w->comfy_reinstall_button()->isEnabled());
        QVERIFY(w->comfy_picker()->browse_btn()->isEnabled());
        // The page is free as soon as its run has reported, but the registration may last a moment
        // longer. The reinstall below needs it gone, or it would be refused.
        QTRY_VERIFY(!installer::install_runs_active());

        // A reinstall failing while page 3 is shown gives page 3 its Install back.
        f.hold_engine();
        // Gate closed and flag set together: the reinstall waits in step 3 while the test moves to
        // page 3, and fails only after release_engine.
        f.fail_engine();
        QTest::mouseClick(w->comfy_reinstall_button(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w->comfy_stage_label()->text(),
                                  QStringLiteral("Step 3/5: Installing PyTorch"), 30000);
        w->show_step(SetupWizard::Plugins);
        QVERIFY(!w->install_button()->isEnabled());
        f.release_engine();
        QTRY_COMPARE_WITH_TIMEOUT(w->comfy_install_button()->text(), QStringLiteral("Retry Install"), 60000);
        QCOMPARE(w->current_step(), int(SetupWizard::Plugins));
        QVERIFY(nav_install_enabled(*w));
        QVERIFY(w->status_line()->text().isEmpty());  // page 3's status line is not the engine's
    }

    // The real full install on temporary trees: the engine link and the Nuke plugin from a bridge
    // fixture, Blender coming soon (no folder, nothing written), then completion and one restart.
    void real_full_install_end_to_end() {
        Fixture f;
        for (const char* file :
             {"core/__init__.py", "__init__.py", "src/rovivudure/nodes.py", "nuke/init.py", "nuke/menu.py",
              "nuke/orvenmark_bridge/__init__.py", "blender/orvenmark_bridge/__init__.py",
              "houdini/otls/rop_orvenmark.render.1.0.hda",
              "houdini/python3.11libs/houdini_comfyui_connection/__init__.py"})
            testkit::write_file(f.bridge / file, "x\n");
        // Completes the bridge folder that stands in for the plugin sources; the host's bridge_dir
        // points the run at it.
        testkit::write_file(f.bridge / ".version", "1.2.3\n");
        const fs::path engine = f.home.home() / "ComfyUI";
        testkit::write_comfyui_layout(engine);
        // The bridge is linked into custom_nodes, so the folder is there before the run starts.
        fs::create_directories(engine / "custom_nodes");
        const fs::path blender = f.home.home() / "blender" / "addons";
        fs::create_directories(blender);
        store_states({{"blender", "coming_soon"}});
        store("blender_addons_dir", blender.string());
        comfyui_paths::set_configured_comfyui_dir(engine);
        SetupWizardHost h = f.host();
        // Replaces the recorded run by the real installer, so the fixture's steps and gates play
        // no part here. Restart and quit are still only counted.
        h.full_install = installer::default_full_install();
        auto w = f.wizard(std::move(h));
        QTRY_VERIFY(w->settled());
        QCOMPARE(w->comfy_picker()->path(), q(engine));
        w->show_step(SetupWizard::Plugins);
        // Nothing in this test creates the .nuke folder; the plugin install has to make it on its
        // way to orvenmark/init.py.
        const fs::path nuke = f.home.home() / ".nuke";
        w->plugin_picker("nuke")->line()->setText(q(nuke));
        QTest::mouseClick(w->install_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w->plugin_run_going(), 30000);

        const QString log = w->install_log()->toPlainText();
        // Checked first and with the whole log as its message, so that a failing step can be read
        // from the test output.
        QVERIFY2(w->verified(SetupWizard::Plugins), qPrintable(log));
        QVERIFY(log.contains(QStringLiteral("\u2713 Validate ComfyUI: ")));
        const fs::path link = engine / "custom_nodes" / "houdini-comfyui-connection";
        QVERIFY(log.contains(QStringLiteral("\u2713 ComfyUI Bridge Plugin: Created symlink: ") + q(link)));
        QVERIFY(log.contains(QStringLiteral("\u2713 Nuke Plugin: Installed Nuke plugin")));
        QVERIFY(!log.contains(QStringLiteral("Blender")));
        // fs::equivalent follows the symlink, so this shows that the link leads to the bridge
        // folder itself and not merely that something of that name exists.
        QVERIFY(fs::equivalent(link, f.bridge));
        QVERIFY(fs::exists(nuke / "orvenmark" / "init.py"));
        QVERIFY(fs::is_empty(blender));
        // The emptied setting goes with the missing Blender lines in the log and the untouched
        // add-ons folder: a coming-soon plugin gets no folder, so nothing can be written there.
        QCOMPARE(stored("blender_addons_dir"), std::string());
        QCOMPARE(stored("comfyui_path"), engine.string());
        QTRY_COMPARE(f.restarts, 1);
    }
};

// Supplies a main that creates the QApplication the widgets need. The moc file is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestSetupWizardInstalls)
#include "test_setup_wizard_installs.moc"
