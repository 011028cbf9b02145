/*
 * Drives the engine page with clicks, method calls and configuration edits, against a launcher
 * that starts a fake engine folder and against small HTTP servers that answer /system_stats. A
 * Fixture writes the configuration, creates the launcher and then hands out pages that share its
 * launcher, state record and running hook. Launcher and probe results arrive while the Qt event
 * loop runs, so the tests wait with QTRY macros, QSignalSpy or qWait before judging. What they
 * compare is whether the page's labels, the launcher, the state written to disk and the hook tell
 * the same story.
 */
#include "gui/engine/comfy_source_card.h"
#include "gui/engine/engine_tab.h"
#include "gui/shell/theme_sheets.h"
#include "gui/widgets/status_label.h"
#include "manager/app/config.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/service/state.h"
#include "support/json_io.h"
#include "testkit/fake_engine.h"
#include "testkit/fake_http_server.h"
#include "testkit/save_grab.h"
#include "testkit/temp_home.h"
#include "testkit/written_state.h"

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QtTest>

#include <memory>

using namespace orvenmark;
using orvenmark::comfyui_launcher::ComfyUILauncher;
using orvenmark::gui::EngineTab;
using orvenmark::testkit::FakeEngineFolder;
using orvenmark::testkit::FakeHttpServer;
using orvenmark::testkit::TempHome;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testkit::save_grab;

// Shortens the launcher's waits to test length, apart from the values that must survive a slow
// machine. 300 health attempts at 100 ms intervals come to about 30 s, which stays under the 40 s
// the tests allow a freshly spawned engine to reach Connected. Raise that limit too if the
// attempts are raised.
comfyui_launcher::LauncherTimings fast_timings() {
    comfyui_launcher::LauncherTimings t;
    t.probe_timeout = 700ms;
    t.spawn_grace = 1500ms;  // longer than a slow python start, so "exited at once" stays that
    t.marker_probe_delay = 50ms;
    t.health_interval = 100ms;
    t.health_attempts = 300;  // a loaded machine (sanitizers, parallel tests) starts python slowly
    // With the three waits below, a stop that needs every stage adds up to 3000 + 2000 + 100 + 50
    // ms, a little over 5 s and well within the 20 s the stop checks wait.
    t.stop_grace = 3000ms;
    t.kill_wait = 2000ms;
    t.after_kill_wait = 100ms;
    t.after_free_wait = 50ms;
    return t;
}

// One Manager's worth of what the page lives with: a fresh home whose configuration names a fake
// engine folder, the shared state record and the launcher.
struct Fixture {
    // Declared first, so the fresh home exists before the other members and the constructor body
    // write into it. Members are destroyed in reverse order, so the launcher goes before the
    // folder it runs from and the home goes last.
    TempHome home;
    FakeEngineFolder engine;
    // Assigning this field alone changes only what url() returns. A test that moves the engine
    // also has to rewrite the configuration, and call set_port if the launcher is to follow.
    int port = testkit::free_tcp_port();
    service::ServiceState state;
    std::unique_ptr<ComfyUILauncher> launcher;
    // Each value the page passes to engine_running, in order. Keeping the list rather than the
    // last value lets a test tell one report from a repeated one: {true, false} is exactly one
    // start and one stop.
    std::vector<bool> running_hook;

    // The configuration is complete before a page can be built, because page() is only callable
    // afterwards. With source set to "local" the page opens on the external server instead of the
    // managed engine.
    explicit Fixture(bool autostart = false, const std::string& source = "orvenmark") {
        config::update_config([&](config::ConfigDocument& doc) {
            doc["comfyui_path"] = engine.path().string();
            doc["comfyui_custom_path"] = engine.path().string();
            doc["port"] = port;
            doc["autostart_comfyui"] = autostart;
            doc["comfyui_source"] = source;
        });
        launcher = std::make_unique<ComfyUILauncher>(engine.path(), "127.0.0.1", port,
                                                     std::vector<std::string>{"--enable-cors-header"});
        launcher->set_timings(fast_timings());
    }
    // Ends the engine process even when a check failed halfway through a test. The body runs
    // before the members are destroyed, so the engine folder and the home still exist at this
    // point; the page, a local declared after the fixture in the tests, is already gone.
    ~Fixture() { launcher->force_kill(); }

    // The host carries plain pointers to the fixture's state and launcher, and the hook captures
    // this, so the fixture must outlive the page. The delay puts off the page's own start-up step:
    // the default 100 ms lets it run during the test, while 10min keeps it out of tests that count
    // probes or control the start themselves.
    std::unique_ptr<EngineTab> page(std::chrono::milliseconds startup_delay = 100ms) {
        gui::EngineTabHost host;
        host.state = &state;
        host.launcher = launcher.get();
        host.engine_running = [this](bool running) { running_hook.push_back(running); };
        host.startup_delay = startup_delay;
        return std::make_unique<EngineTab>(std::move(host));
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    // Points the engine's port at a server of the test's own that answers like ComfyUI.
    void use_answering_server(FakeHttpServer& outside) {
        outside.reply("GET", "/system_stats", 200, R"({"system":{}})");
        port = outside.port();
        launcher->set_port(port);
        config::update_config([&](config::ConfigDocument& doc) { doc["port"] = port; });
    }
    // A page whose first silent check has adopted the test's answering server.
    std::unique_ptr<EngineTab> page_adopting(FakeHttpServer& outside) {
        // Has to come before page(), so that the page opens with the test server's port already in
        // the configuration.
        use_answering_server(outside);
        auto tab = page(10min);
        // The spy is connected before the check starts, so the answer cannot slip past between the
        // two.
        QSignalSpy probes(tab.get(), &EngineTab::probe_finished);
        tab->silent_check();
        // Failure is passed back as null because QVERIFY leaves a function with a bare return,
        // which does not fit one that returns a value. Callers therefore have to QVERIFY the page
        // before using it.
        if (!probes.wait(10000) || !launcher->is_adopted()) return nullptr;
        return tab;
    }
};

QString status_of(EngineTab& page) {
    return page.conn_status()->text();
}

bool logged(EngineTab& page, const QString& text) {
    return page.log_output()->toPlainText().contains(text);
}

// Polls up to 200 times at 50 ms, so it gives up after about 10 s. qWait keeps the event loop
// turning, which lets queued launcher events be delivered while the test waits.
bool wait_until_idle(ComfyUILauncher& launcher) {
    for (int i = 0; i < 200 && (launcher.is_running() || launcher.is_starting() || launcher.is_stopping());
         ++i)
        QTest::qWait(50);
    // Asked again rather than assumed, since the loop also ends when its attempts run out.
    return !launcher.is_running() && !launcher.is_starting() && !launcher.is_stopping();
}

}  // namespace

// QtTest runs the private slots as tests. A slot whose name ends in _data only fills the rows for
// its namesake, which then runs once per row with a new Fixture, and so with a new home, port and
// launcher.
class TestEngineTab : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test, so the pictures saved by save_grab show the themed page.
    void initTestCase() { qApp->setStyleSheet(themes::get_theme(QStringLiteral("Dark"))); }

    // Walks one complete cycle through real clicks: Not connected, Not reachable, Connected,
    // Stopped. At the two engine changes the label, the button, the log, the written state and the
    // hook are all compared, since a change that reaches only some of them would leave the page
    // and the state record in disagreement.
    void start_from_the_page_until_ready_then_stop() {
        Fixture f;
        auto page = f.page();
        page->resize(900, 560);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        QCOMPARE(status_of(*page), QStringLiteral("Not connected"));
        QCOMPARE(page->toggle_btn()->text(), QStringLiteral("Start ComfyUI"));
        // Auto-start off: the start-up step only probes, and nothing answers yet.
        QTRY_COMPARE(status_of(*page), QStringLiteral("Not reachable"));
        save_grab(*page, QStringLiteral("orvenmark_engine_page_stopped.png"));

        QTest::mouseClick(page->toggle_btn(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(status_of(*page), QStringLiteral("Connected"), 40000);
        QCOMPARE(page->conn_status()->status(), QStringLiteral("ok"));
        QCOMPARE(page->toggle_btn()->text(), QStringLiteral("Stop"));
        QCOMPARE(page->toggle_btn()->property("danger").toBool(), true);
        QVERIFY(page->toggle_btn()->isEnabled());
        QVERIFY(logged(*page, QString::fromStdString("Starting ComfyUI from: " + f.engine.path().string())));
        QVERIFY(logged(*page, QStringLiteral("Orvenmark ComfyUI port: %1").arg(f.port)));
        QVERIFY(logged(*page, QStringLiteral("ComfyUI is ready.")));
        // Kept for after the stop, when the test must ask the system whether this very process has
        // ended.
        const long long pid = f.launcher->pid();
        QVERIFY(pid > 0);
        auto state = testkit::written_state_json();
        QCOMPARE(state["comfyui_ready"].get<bool>(), true);
        QCOMPARE(state["comfyui_url"].get<std::string>(), f.url());
        QCOMPARE(state["comfyui_pid"].get<long long>(), pid);
        // A single true: the earlier start-up probe that found nothing added no entry, so only the
        // start itself was reported.
        QCOMPARE(f.running_hook, std::vector<bool>{true});
        QCOMPARE(config::load_config()["comfyui_source"].get<std::string>(), std::string("orvenmark"));
        save_grab(*page, QStringLiteral("orvenmark_engine_page_running.png"));

        QTest::mouseClick(page->toggle_btn(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(status_of(*page), QStringLiteral("Stopped"), 20000);
        QVERIFY(!testkit::process_alive(pid));
        QCOMPARE(page->toggle_btn()->text(), QStringLiteral("Start ComfyUI"));
        QVERIFY(page->toggle_btn()->isEnabled());
        QVERIFY(logged(*page, QStringLiteral("Stopping ComfyUI...")));
        QVERIFY(logged(*page, QStringLiteral("ComfyUI stopped.")));
        state = testkit::written_state_json();
        // Stopping clears the ready flag and sets the process id to 0 but leaves the address in
        // place, so a reader must go by comfyui_ready and not by whether a URL is present.
        QCOMPARE(state["comfyui_ready"].get<bool>(), false);
        QCOMPARE(state["comfyui_pid"].get<long long>(), 0LL);
        QCOMPARE(state["comfyui_url"].get<std::string>(), f.url());
        QCOMPARE(f.running_hook, (std::vector<bool>{true, false}));
    }

    // The rows cover the choices of the start-up step. Without auto-start it only probes; with
    // auto-start it adopts a server that already answers, spawns an installed engine when the port
    // is silent, and falls back to a probe when there is nothing to spawn.
    void startup_step_data() {
        QTest::addColumn<bool>("autostart");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<bool>("already_answering");
        QTest::addColumn<QString>("outcome");  // spawned, adopted, probed-down, probed-up
        QTest::newRow("auto-start spawns the engine") << true << true << false << "spawned";
        QTest::newRow("auto-start adopts an answering engine") << true << true << true << "adopted";
        QTest::newRow("auto-start without an installation only probes")
            << true << false << false << "probed-down";
        QTest::newRow("no auto-start only probes") << false << true << false << "probed-down";
        QTest::newRow("no auto-start adopts through the probe") << false << true << true << "probed-up";
    }
    // Nobody clicks here: the page is built with the default 100 ms delay and has to reach the
    // expected outcome by itself.
    void startup_step() {
        QFETCH(bool, autostart);
        QFETCH(bool, installed);
        QFETCH(bool, already_answering);
        QFETCH(QString, outcome);
        Fixture f(autostart);
        FakeHttpServer outside;
        outside.reply("GET", "/system_stats", 200, R"({"system":{}})");
        // The server is running in all rows, but only these rows point the engine's port at it. In
        // the others the fixture's own free port stays in use, where nothing listens until an
        // engine is spawned.
        if (already_answering) {
            f.port = outside.port();
            f.launcher->set_port(f.port);
            config::update_config([&](config::ConfigDocument& doc) { doc["port"] = f.port; });
        }
        // Without its interpreter the folder no longer counts as an installation;
        // start_without_an_installation_warns gets the same effect by removing main.py.
        if (!installed) fs::remove(f.engine.path() / ".venv" / "bin" / "python");
        auto page = f.page();
        if (outcome == "spawned") {
            QTRY_COMPARE_WITH_TIMEOUT(status_of(*page), QStringLiteral("Connected"), 40000);
            QVERIFY(f.launcher->pid() > 0);
            // The written process id is what separates the two auto-start outcomes: a spawned
            // engine has a real one, an adopted server is recorded with 0 although it is ready.
            QCOMPARE(testkit::written_state_json()["comfyui_pid"].get<long long>(), f.launcher->pid());
        } else if (outcome == "adopted") {
            QTRY_COMPARE_WITH_TIMEOUT(status_of(*page), QStringLiteral("Connected"), 20000);
            QVERIFY(f.launcher->is_adopted());
            QCOMPARE(testkit::written_state_json()["comfyui_pid"].get<long long>(), 0LL);
            QCOMPARE(testkit::written_state_json()["comfyui_ready"].get<bool>(), true);
        } else {
            const bool up = outcome == "probed-up";
            // The page's start-up delay leaves time to connect the spy after construction and
            // still catch the first probe.
            QSignalSpy probes(page.get(), &EngineTab::probe_finished);
            QVERIFY(probes.wait(10000));
            // The first front() is the first signal received, the second its first argument, which
            // says whether the server answered.
            QCOMPARE(probes.front().front().toBool(), up);
            QCOMPARE(status_of(*page), up ? QStringLiteral("Connected") : QStringLiteral("Not reachable"));
            QCOMPARE(f.launcher->is_adopted(), up);
            QCOMPARE(page->toggle_btn()->text(),
                     up ? QStringLiteral("Stop") : QStringLiteral("Start ComfyUI"));
            QCOMPARE(f.launcher->pid(), 0LL);
            QCOMPARE(testkit::written_state_json()["comfyui_ready"].get<bool>(), up);
        }
        QVERIFY(!page->findChild<QMessageBox*>());  // never the "not installed" box on its own
    }

    // Auto-start is on, so the second page goes through the same start-up step that spawned the
    // engine for the first one. An unchanged process id, still alive after the wait, shows that it
    // took the engine over instead of starting it again.
    void rebuilt_page_takes_over_a_running_engine() {
        Fixture f(true);
        auto first = f.page();
        QTRY_COMPARE_WITH_TIMEOUT(status_of(*first), QStringLiteral("Connected"), 40000);
        const long long pid = f.launcher->pid();
        QVERIFY(pid > 0);
        // Only the page goes away. The launcher belongs to the fixture, so the engine keeps
        // running with no page attached.
        first.reset();  // the main view is rebuilt, for instance after sign-in

        auto second = f.page(50ms);
        QTRY_COMPARE_WITH_TIMEOUT(status_of(*second), QStringLiteral("Connected"), 5000);
        QTest::qWait(1500);  // a restart would have stopped the engine by now
        QCOMPARE(f.launcher->pid(), pid);
        QVERIFY(testkit::process_alive(pid));
        QVERIFY(!logged(*second, QStringLiteral("Restarting ComfyUI")));
        QCOMPARE(second->toggle_btn()->text(), QStringLiteral("Stop"));
        // Both pages report into the same list, so the single entry also shows that taking over is
        // not announced as another start.
        QCOMPARE(f.running_hook, std::vector<bool>{true});

        // The new page now hears the launcher: its Stop ends the engine and reports it.
        QTest::mouseClick(second->toggle_btn(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(status_of(*second), QStringLiteral("Stopped"), 20000);
        QVERIFY(!testkit::process_alive(pid));
    }

    // Unlike a rebuilt page, a direct call to start_comfy on a running engine replaces the
    // process: the old one must be dead and the written record must carry the new id.
    void explicit_start_restarts_a_running_engine() {
        Fixture f;
        auto page = f.page();
        page->start_comfy();
        QTRY_COMPARE_WITH_TIMEOUT(status_of(*page), QStringLiteral("Connected"), 40000);
        const long long first_pid = f.launcher->pid();
        page->start_comfy();
        // All three conditions are tested together because the label may still read Connected from
        // the first engine just after the call. Looking at the label alone could pass before the
        // restart has begun.
        QTRY_VERIFY_WITH_TIMEOUT(
            f.launcher->pid() > 0 && f.launcher->pid() != first_pid && status_of(*page) == "Connected",
            20000);
        QVERIFY(!testkit::process_alive(first_pid));
        QCOMPARE(testkit::written_state_json()["comfyui_pid"].get<long long>(), f.launcher->pid());
    }

    // Two addresses are in play: the managed engine on the fixture's port and an external server
    // on local_comfyui_port. Choosing a card changes which address the page and the state record
    // give out, while the managed process must keep its id and stay alive.
    void switching_sources_leaves_the_engine_running() {
        Fixture f;
        FakeHttpServer external;
        external.reply("GET", "/system_stats", 200, R"({"system":{}})");
        config::update_config(
            [&](config::ConfigDocument& doc) { doc["local_comfyui_port"] = external.port(); });
        auto page = f.page(10min);
        page->show();
        page->start_comfy();
        QTRY_COMPARE_WITH_TIMEOUT(status_of(*page), QStringLiteral("Connected"), 40000);
        const long long pid = f.launcher->pid();

        // Created only after the engine is up, so the count of 1 checked further down covers the
        // card switch alone.
        QSignalSpy probes(page.get(), &EngineTab::probe_finished);
        QTest::mouseClick(page->local_card(), Qt::LeftButton);
        QCOMPARE(page->source(), std::string("local"));
        QVERIFY(page->local_card()->is_selected());
        QVERIFY(!page->orvenmark_card()->is_selected());
        QVERIFY(page->toggle_btn()->isHidden());
        QVERIFY(logged(*page, QStringLiteral("Switched active ComfyUI source to Local ComfyUI")));
        QVERIFY(probes.wait(10000));
        // One switch sends one request; a second would mean that the page probed the new source
        // twice.
        QCOMPARE(external.requests().size(), std::size_t(1));
        const std::string external_url = "http://127.0.0.1:" + std::to_string(external.port());
        QCOMPARE(testkit::written_state_json()["comfyui_url"].get<std::string>(), external_url);
        QCOMPARE(page->get_comfyui_url(), external_url);
        auto doc = config::load_config();
        QCOMPARE(doc["comfyui_source"].get<std::string>(), std::string("local"));
        QCOMPARE(doc["local_comfyui_port"].get<int>(), external.port());
        QCOMPARE(f.launcher->pid(), pid);
        QVERIFY(testkit::process_alive(pid));

        // The card already selected: nothing at all happens.
        const QString log_before = page->log_output()->toPlainText();
        QTest::mouseClick(page->local_card(), Qt::LeftButton);
        QTest::mouseClick(page->local_card(), Qt::RightButton);
        QTest::mouseClick(page->orvenmark_card(), Qt::RightButton);  // only the left button chooses
        // Gives a stray probe time to arrive; without the pause the unchanged count below would
        // prove little.
        QTest::qWait(300);
        QCOMPARE(probes.size(), 1);
        QCOMPARE(page->log_output()->toPlainText(), log_before);
        QCOMPARE(page->source(), std::string("local"));

        // Starting is the managed engine's business only; Stop (the tray's) still ends it.
        page->start_comfy();
        QCOMPARE(status_of(*page),
                 QStringLiteral("Local ComfyUI is external \u2014 use Check Connection to verify it."));
        QCOMPARE(f.launcher->pid(), pid);
        page->stop_comfy();
        QTRY_VERIFY_WITH_TIMEOUT(!testkit::process_alive(pid), 20000);

        // The start/stop button returns with the managed source even though the engine behind it
        // has ended in the meantime.
        QTest::mouseClick(page->orvenmark_card(), Qt::LeftButton);
        QCOMPARE(page->source(), std::string("orvenmark"));
        QVERIFY(!page->toggle_btn()->isHidden());
        QVERIFY(logged(*page, QStringLiteral("Switched active ComfyUI source to Orvenmark ComfyUI")));
    }

    // A server the page only adopted and that stops answering: the next silent check shows Start
    // and lets go of it, so Start spawns our own engine instead of "stopping" a server that is gone.
    void an_adopted_server_that_stops_answering_gets_the_stopped_look() {
        Fixture f;
        FakeHttpServer outside;
        auto page = f.page_adopting(outside);
        QVERIFY(page);
        QCOMPARE(page->toggle_btn()->text(), QStringLiteral("Stop"));
        QSignalSpy probes(page.get(), &EngineTab::probe_finished);

        // The server keeps listening and still replies, so this shows that an error status counts
        // as not reachable, not just a refused connection.
        outside.reply("GET", "/system_stats", 503, "{}");
        page->silent_check();
        QVERIFY(probes.wait(10000));
        QCOMPARE(status_of(*page), QStringLiteral("Not reachable"));
        QCOMPARE(page->toggle_btn()->text(), QStringLiteral("Start ComfyUI"));
        QCOMPARE(page->toggle_btn()->property("primary").toBool(), true);
        QVERIFY(page->toggle_btn()->isEnabled());
        QVERIFY(!f.launcher->is_adopted());
        QCOMPARE(testkit::written_state_json()["comfyui_ready"].get<bool>(), false);
    }

    // Stop on a server another program runs leaves it running: the page keeps Stop, says why, and
    // the plugins still see a ready engine.
    void stop_on_an_adopted_foreign_server_keeps_it_running() {
        Fixture f;
        FakeHttpServer outside;
        auto page = f.page_adopting(outside);
        QVERIFY(page);
        QCOMPARE(testkit::written_state_json()["comfyui_ready"].get<bool>(), true);
        // Kept as it stands after the adoption, so the comparison at the end is only about whether
        // Stop adds an entry.
        const auto hook_before = f.running_hook;

        QTest::mouseClick(page->toggle_btn(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(page->conn_status()->status(), QStringLiteral("error"), 15000);
        QVERIFY(status_of(*page).contains(QStringLiteral("so it was left running")));
        QTest::qWait(300);  // nothing more happens: no stop is reported
        QVERIFY(f.launcher->is_adopted());
        QCOMPARE(page->toggle_btn()->text(), QStringLiteral("Stop"));
        QVERIFY(page->toggle_btn()->isEnabled());
        QVERIFY(!logged(*page, QStringLiteral("ComfyUI stopped.")));
        QCOMPARE(testkit::written_state_json()["comfyui_ready"].get<bool>(), true);
        QCOMPARE(f.running_hook, hook_before);
    }

    void check_connection_data() {
        QTest::addColumn<bool>("up");
        QTest::newRow("answering") << true;
        QTest::newRow("silent") << false;
    }
    // The answering row gives Connected and a ready state, yet the launcher has adopted nothing
    // and the button still offers Start. Only the page and the written state follow this check;
    // the fixture does not move the launcher's port here as use_answering_server does.
    void check_connection() {
        QFETCH(bool, up);
        Fixture f;
        FakeHttpServer server;
        server.reply("GET", "/system_stats", up ? 200 : 503, "{}");
        f.port = server.port();
        config::update_config([&](config::ConfigDocument& doc) { doc["port"] = f.port; });
        auto page = f.page(10min);
        QSignalSpy probes(page.get(), &EngineTab::probe_finished);
        QTest::mouseClick(page->check_btn(), Qt::LeftButton);
        // Has to be read straight after the click. Once the wait below runs the event loop, the
        // answer replaces this text.
        QCOMPARE(status_of(*page), QStringLiteral("Checking…"));
        QVERIFY(probes.wait(10000));
        QCOMPARE(status_of(*page), up ? QStringLiteral("Connected") : QStringLiteral("Not reachable"));
        QCOMPARE(page->conn_status()->status(), up ? QStringLiteral("ok") : QStringLiteral("error"));
        QCOMPARE(testkit::written_state_json()["comfyui_ready"].get<bool>(), up);
        QCOMPARE(testkit::written_state_json()["comfyui_url"].get<std::string>(), f.url());
        QVERIFY(!f.launcher->is_adopted());
        QCOMPARE(page->toggle_btn()->text(), QStringLiteral("Start ComfyUI"));
    }

    void start_without_an_installation_warns() {
        Fixture f;
        fs::remove(f.engine.path() / "main.py");
        auto page = f.page(10min);
        page->show();
        QTest::mouseClick(page->toggle_btn(), Qt::LeftButton);
        // The box is already a visible child when the click returns, so the page must open it
        // without blocking. A box run in its own event loop would hold the test at the click.
        auto* box = page->findChild<QMessageBox*>();
        QVERIFY(box);
        QVERIFY(box->isVisible());
        QCOMPARE(box->windowTitle(), QStringLiteral("ComfyUI Not Installed"));
        QCOMPARE(box->text(), QStringLiteral("Install ComfyUI first in the Setup tab."));
        QVERIFY(!f.launcher->is_running() && !f.launcher->is_starting());
        // An empty log shows the start was refused before the page wrote its usual start-up lines.
        QVERIFY(page->log_output()->toPlainText().isEmpty());
        box->close();
    }

    // The columns hold JSON text, so 9288 is stored as a number and "\"9300\"" as a string, and
    // both forms are accepted. The rows fix the lower edge at 1024 and refuse 1023 and 65536. A
    // refused value falls back to 8288 for the managed engine and 8188 for the local one, each
    // independently of the other.
    void stored_ports_data() {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("local");
        QTest::addColumn<int>("managed_shown");
        QTest::addColumn<int>("local_shown");
        QTest::newRow("valid numbers") << "9288"
                                       << "9188" << 9288 << 9188;
        QTest::newRow("texts") << "\"9300\""
                               << "\"1024\"" << 9300 << 1024;
        QTest::newRow("below the range") << "1023"
                                         << "80" << 8288 << 8188;
        QTest::newRow("above the range") << "65536"
                                         << "\"99999\"" << 8288 << 8188;
        QTest::newRow("not numbers") << "\"auto\""
                                     << "null" << 8288 << 8188;
    }
    void stored_ports() {
        QFETCH(QString, port);
        QFETCH(QString, local);
        QFETCH(int, managed_shown);
        QFETCH(int, local_shown);
        Fixture f;
        config::update_config([&](config::ConfigDocument& doc) {
            doc["port"] = support::Json::parse(port.toStdString());
            doc["local_comfyui_port"] = support::Json::parse(local.toStdString());
        });
        auto page = f.page(10min);
        // The port appears in several places, and the accessors, the spin box, both card texts and
        // the URL all have to show the corrected value, not the stored one.
        QCOMPARE(page->orvenmark_port(), managed_shown);
        QCOMPARE(page->local_port(), local_shown);
        QCOMPARE(page->local_port_spin()->value(), local_shown);
        QCOMPARE(page->orvenmark_card()->meta_lbl()->text(),
                 QStringLiteral("Routes to Orvenmark-managed ComfyUI on port %1").arg(managed_shown));
        QCOMPARE(page->local_card()->meta_lbl()->text(),
                 QStringLiteral("Routes to your external ComfyUI on port %1").arg(local_shown));
        QCOMPARE(page->get_comfyui_url(), "http://127.0.0.1:" + std::to_string(managed_shown));
    }

    void local_port_and_autostart_are_saved() {
        Fixture f(false, "local");
        FakeHttpServer external;
        external.reply("GET", "/system_stats", 200, "{}");
        auto page = f.page(10min);
        QVERIFY(page->toggle_btn()->isHidden());
        QVERIFY(!page->autostart_chk()->isChecked());
        QSignalSpy probes(page.get(), &EngineTab::probe_finished);
        // Changing the number is enough: it stores the new port and starts a probe without a click
        // on Check Connection.
        page->local_port_spin()->setValue(external.port());
        QVERIFY(probes.wait(10000));
        QVERIFY(probes.front().front().toBool());
        QCOMPARE(config::load_config()["local_comfyui_port"].get<int>(), external.port());
        QCOMPARE(page->local_card()->meta_lbl()->text(),
                 QStringLiteral("Routes to your external ComfyUI on port %1").arg(external.port()));

        page->autostart_chk()->setChecked(true);
        // Read back without any wait, so the box has to save within the same call.
        QCOMPARE(config::load_config()["autostart_comfyui"].get<bool>(), true);
        // A configuration without the key starts with the box checked and writes it back.
        config::update_config([](config::ConfigDocument& doc) { doc.erase("autostart_comfyui"); });
        auto again = f.page(10min);
        QVERIFY(again->autostart_chk()->isChecked());
        QCOMPARE(config::load_config()["autostart_comfyui"].get<bool>(), true);
    }

    void launcher_events_after_the_page_is_gone_change_nothing() {
        Fixture f;
        auto page = f.page(10min);
        // Taken while the page still exists, so the comparison covers its removal as well as the
        // launcher events that follow.
        const auto before = testkit::written_state_json();
        page.reset();
        // Makes the fake engine exit at once with code 3, which gives the launcher both a start
        // and an error to report.
        f.engine.write_dotenv("FAKE_COMFY_EXIT=3\n");
        QVERIFY(f.launcher->start());
        QVERIFY(wait_until_idle(*f.launcher));
        // Idle only describes the launcher; the short wait lets events that are still queued
        // arrive. Had one of them reached the deleted page's handlers, the state or the hook list
        // could have changed.
        QTest::qWait(100);
        QCOMPARE(testkit::written_state_json(), before);
        QVERIFY(f.running_hook.empty());
    }

    void launcher_error_shows_in_status_and_log() {
        Fixture f;
        f.engine.write_dotenv("FAKE_COMFY_EXIT=3\n");
        auto page = f.page(10min);
        page->start_comfy();
        QTRY_VERIFY_WITH_TIMEOUT(status_of(*page).startsWith("ComfyUI exited immediately (code: 3)"), 20000);
        QCOMPARE(page->conn_status()->status(), QStringLiteral("error"));
        QVERIFY(logged(*page, QStringLiteral("ERROR: ComfyUI exited immediately (code: 3)")));
        QVERIFY(logged(*page, QStringLiteral("RuntimeError: Found no NVIDIA driver on your system.")));
        // After a failed start the button has to be usable again, otherwise the user could not
        // retry without rebuilding the page.
        QCOMPARE(page->toggle_btn()->text(), QStringLiteral("Start ComfyUI"));
        QVERIFY(page->toggle_btn()->isEnabled());
    }
};

QTEST_MAIN(TestEngineTab)
#include "test_engine_tab.moc"
