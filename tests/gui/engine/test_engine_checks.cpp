/*
 * Tests the start-up check and the repeated poll that ask an engine over HTTP whether it answers,
 * and follow the result into the launcher, the written service state, the page and a running hook.
 * A Fixture provides these pieces without a window, and its host() hands them to the checks as
 * pointers and callbacks. Separate fake servers on the managed and the external port show which
 * engine was asked. Probes are answered later through the event loop, so the tests wait for a
 * request or a hook call before they compare. The last test goes the same way through a main
 * window whose view is rebuilt.
 */
#include "gui/engine/engine_checks.h"
#include "gui/engine/engine_tab.h"
#include "gui/setup/setup_tab.h"
#include "gui/shell/main_window.h"
#include "gui/widgets/status_label.h"
#include "manager/app/config.h"
#include "manager/engine/comfyui_launcher.h"
#include "manager/service/state.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_home.h"
#include "testkit/written_state.h"

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>

using namespace orvenmark;
using orvenmark::comfyui_launcher::ComfyUILauncher;
using orvenmark::gui::EngineTab;
using orvenmark::testkit::FakeHttpServer;
using orvenmark::testkit::TempHome;
namespace checks = orvenmark::gui::engine_checks;
using namespace std::chrono_literals;

namespace {

// The pieces of a main window the checks work with, without the window: a fake engine answering on
// the managed port, a second one on the external port, the page, the launcher and the hooks.
struct Fixture {
    // Declared first, so the temporary home exists before the config is written and is removed
    // after everything that uses it.
    TempHome home;
    FakeHttpServer managed;
    FakeHttpServer external;
    QObject owner;
    service::ServiceState state;
    std::unique_ptr<ComfyUILauncher> launcher;
    // Holds plain pointers to state and launcher, so it must stay declared after them; members are
    // destroyed in reverse order and the page then goes first.
    std::unique_ptr<EngineTab> page;
    // Stands for the number of the current view. A test raises it to play a rebuild, after which
    // answers to older probes must be ignored.
    int generation = 1;
    // Each value given to the running hook, in order. Since the hook comes last in handling an
    // answer, the size also tells how many answers have been handled.
    std::vector<bool> running_hook;

    // The source decides which engine is probed: "orvenmark" means the managed port, "local" the
    // external one. The config is written before launcher and page are built.
    explicit Fixture(const std::string& source = "orvenmark") {
        // Both servers answer well from the start, so a test only has to break the one it is
        // about.
        managed.reply("GET", "/system_stats", 200, R"({"system":{}})");
        external.reply("GET", "/system_stats", 200, R"({"system":{}})");
        config::update_config([&](config::ConfigDocument& doc) {
            doc["port"] = managed.port();
            doc["local_comfyui_port"] = external.port();
            doc["comfyui_source"] = source;
            doc["autostart_comfyui"] = false;
        });
        launcher = std::make_unique<ComfyUILauncher>(home.data_dir() / "comfyui_orvenmark", "127.0.0.1",
                                                     managed.port());
        gui::EngineTabHost page_host;
        page_host.state = &state;
        page_host.launcher = launcher.get();
        page_host.startup_delay = std::chrono::hours(1);  // the page's own start-up step stays out of the way
        page = std::make_unique<EngineTab>(std::move(page_host));
    }

    // The callbacks read the Fixture when they are called, not when the host is made, so a
    // generation raised after a probe was sent is seen by its answer. The Fixture has to outlive
    // the probes for the same reason.
    checks::Host host() {
        checks::Host h;
        h.owner = &owner;
        h.state = &state;
        h.launcher = launcher.get();
        h.engine_tab = [this] { return page.get(); };
        h.ui_generation = [this] { return generation; };
        h.engine_running = [this](bool r) { running_hook.push_back(r); };
        return h;
    }

    std::string url(const FakeHttpServer& s) const { return "http://127.0.0.1:" + std::to_string(s.port()); }
};

// Gives a probe that must change nothing the time to answer and be handled, before checking that
// nothing changed. Checks that something did happen wait for it with QTRY_* instead.
void settle(int ms = 400) {
    QTest::qWait(ms);
}

}  // namespace

class TestEngineChecks : public QObject {
    Q_OBJECT

private slots:
    void startup_check_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("answering");
        QTest::newRow("managed engine answering: adopted") << "orvenmark" << true;
        QTest::newRow("external engine answering: ready, not adopted") << "local" << true;
        QTest::newRow("nothing answering: nothing changes") << "orvenmark" << false;
    }
    void startup_check() {
        QFETCH(QString, source);
        QFETCH(bool, answering);
        Fixture f(source.toStdString());
        // A 500 counts as not answering, yet the request still reaches the server. The test can
        // therefore wait for the probe and knows that one was really made.
        if (!answering) f.managed.reply("GET", "/system_stats", 500, "{}");
        checks::startup_check(f.host());
        const bool managed = source == "orvenmark";
        const FakeHttpServer& probed = managed ? f.managed : f.external;
        QTRY_COMPARE(probed.requests().size(), std::size_t(1));
        if (!answering) {
            // The request has arrived, but its answer may not be handled yet. Without this pause
            // the checks below would pass too early.
            settle();
            QVERIFY(!f.launcher->is_adopted());
            QVERIFY(testkit::written_state_json().is_null());  // never written
            QVERIFY(f.running_hook.empty());
            QCOMPARE(f.page->conn_status()->text(), QStringLiteral("Not connected"));
            return;
        }
        QTRY_VERIFY(!f.running_hook.empty());  // the handler's last step
        // Only the managed engine is taken over by the launcher; an external one is reported as
        // ready and otherwise left alone.
        QCOMPARE(f.launcher->is_adopted(), managed);
        const auto state = testkit::written_state_json();
        QCOMPARE(state["comfyui_ready"].get<bool>(), true);
        QCOMPARE(state["comfyui_url"].get<std::string>(), f.url(probed));
        // The launcher did not start this process, so there is no process id to write and it stays
        // 0.
        QCOMPARE(state["comfyui_pid"].get<long long>(), 0LL);
        QCOMPARE(f.page->conn_status()->text(), QStringLiteral("Connected"));
        QVERIFY(!f.running_hook.empty() && f.running_hook.back());
        // Stop is offered only for the adopted engine. For an external one the button keeps its
        // start text although the engine is connected.
        QCOMPARE(f.page->toggle_btn()->text(),
                 managed ? QStringLiteral("Stop") : QStringLiteral("Start ComfyUI"));
    }

    void answers_after_a_rebuild_are_dropped() {
        Fixture f;
        // The delay keeps both probes open long enough for the generation to change before their
        // answers arrive.
        f.managed.set_delay("GET", "/system_stats", 300ms);
        checks::startup_check(f.host());
        // Adopted by hand, because the poll sends nothing for a managed engine while the launcher
        // is idle.
        f.launcher->adopt_running_server();
        checks::poll_status(f.host());
        ++f.generation;  // the sign-in view replaced the main view meanwhile
        QTRY_COMPARE(f.managed.requests().size(), std::size_t(2));
        // Longer than the 300 ms delay, so both answers have come back and had their chance to
        // change something.
        settle(600);
        QVERIFY(testkit::written_state_json().is_null());
        QVERIFY(f.running_hook.empty());
        QCOMPARE(f.page->conn_status()->text(), QStringLiteral("Not connected"));
    }

    void poll_probes_only_a_running_or_external_engine() {
        {
            // Has its own block so that this home and its servers are gone before the second
            // Fixture writes its config.
            Fixture idle;  // managed source, launcher idle: not a single request
            checks::poll_status(idle.host());
            checks::poll_status(idle.host());
            settle();
            QVERIFY(idle.managed.requests().empty());
            QVERIFY(testkit::written_state_json().is_null());
        }
        Fixture f("local");
        // A 503 must be handled as an engine that is not ready. For an external engine the poll
        // asks even though the launcher is idle.
        f.external.reply("GET", "/system_stats", 503, "{}");
        checks::poll_status(f.host());
        // Each poll is waited for before the next starts, so the two hook values and the two
        // requests belong to separate polls.
        QTRY_COMPARE(f.running_hook.size(), std::size_t(1));
        checks::poll_status(f.host());
        QTRY_COMPARE(f.running_hook.size(), std::size_t(2));
        QCOMPARE(f.external.requests().size(), std::size_t(2));
        // The negative result is written too, unlike in the start-up check, which leaves the state
        // untouched when nothing answers.
        QCOMPARE(testkit::written_state_json()["comfyui_ready"].get<bool>(), false);
        QCOMPARE(f.running_hook, (std::vector<bool>{false, false}));
        QVERIFY(f.managed.requests().empty());
    }

    void poll_releases_an_adopted_engine_that_went_silent() {
        Fixture f;
        checks::startup_check(f.host());
        QTRY_VERIFY(f.launcher->is_adopted());
        // Adoption happens before the hook is called, so waiting for it alone could let the first
        // answer's last steps run into the next poll.
        QTRY_COMPARE(f.running_hook.size(), std::size_t(1));
        checks::poll_status(f.host());
        QTRY_COMPARE(f.running_hook.size(), std::size_t(2));
        QCOMPARE(testkit::written_state_json()["comfyui_ready"].get<bool>(), true);
        QVERIFY(f.launcher->is_adopted());

        // From here the server still replies but with an error; a single such poll is enough to
        // release the engine.
        f.managed.reply("GET", "/system_stats", 500, "{}");
        checks::poll_status(f.host());
        QTRY_VERIFY(!f.launcher->is_adopted());
        // An engine that was adopted and then lost reads "Stopped", while a page that never had
        // one reads "Not connected".
        QTRY_COMPARE(f.page->conn_status()->text(), QStringLiteral("Stopped"));
        QCOMPARE(testkit::written_state_json()["comfyui_ready"].get<bool>(), false);
        QCOMPARE(testkit::written_state_json()["comfyui_pid"].get<long long>(), 0LL);
        QCOMPARE(f.running_hook.back(), false);
        QCOMPARE(f.page->toggle_btn()->text(), QStringLiteral("Start ComfyUI"));
    }

    void main_window_adopts_an_answering_engine_and_keeps_it_across_a_rebuild() {
        TempHome home;
        FakeHttpServer engine;
        engine.reply("GET", "/system_stats", 200, R"({"system":{}})");
        config::update_config([&](config::ConfigDocument& doc) {
            doc["port"] = engine.port();
            doc["autostart_comfyui"] = false;
        });
        gui::MainWindowServices services;
        services.refresh_plugin_release_states = [] {};
        services.sync_state_workflows = [](service::ServiceState&) { return false; };
        services.start_manager_api_server = [] { return true; };
        gui::DaroveZoverid window(services);
        const std::string url = "http://127.0.0.1:" + std::to_string(engine.port());
        // About half a second after the build the engine already answering is taken as ours.
        QTRY_VERIFY_WITH_TIMEOUT(window.launcher()->is_adopted(), 3000);
        QCOMPARE(testkit::written_state().comfyui_ready, true);
        QCOMPARE(testkit::written_state().comfyui_url, url);
        QTRY_COMPARE(window.engine_tab()->conn_status()->text(), QStringLiteral("Connected"));

        // The sign-in view replaces the main view and on_activated() builds a new one. The engine
        // page is a new object afterwards and must be fetched again; a pointer kept from before
        // would dangle.
        window.show_sign_in_screen();
        window.on_activated();
        QTRY_VERIFY(window.engine_tab());
        // The new page has to learn the engine's status again from a later probe, hence the longer
        // limit.
        QTRY_COMPARE_WITH_TIMEOUT(window.engine_tab()->conn_status()->text(), QStringLiteral("Connected"),
                                  5000);
        // The launcher keeps its adoption through the rebuild, still without a process id.
        QVERIFY(window.launcher()->is_adopted());
        QCOMPARE(window.launcher()->pid(), 0LL);
        window.shutdown();
        // shutdown() writes the engine as not ready although the fake server would still answer.
        QCOMPARE(testkit::written_state().comfyui_ready, false);
    }
};

QTEST_MAIN(TestEngineChecks)
#include "test_engine_checks.moc"
