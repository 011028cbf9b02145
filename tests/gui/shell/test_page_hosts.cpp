// What the main window hands its pages: each callback reaches the window's own widgets while the
// window lives, and does nothing (or answers as without a window) once it is gone, since a page's
// worker may call back after the window closed.
#include "gui/engine/engine_tab.h"
#include "gui/shell/icon_sidebar.h"
#include "gui/shell/main_window.h"
#include "gui/shell/page_hosts.h"
#include "manager/engine/comfyui_paths.h"
#include "testkit/quiet_window.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <memory>

using namespace orvenmark;
using orvenmark::gui::DaroveZoverid;
using orvenmark::testkit::TempHome;

namespace {
// Stores an account in the configuration. It has to run after TempHome is set up and before the
// window is built, since the window reads the account at start-up.
void sign_in(TempHome& home) {
    home.write(".config/orvenmark-comfyui-bridge/config.json",
               "{\"license\": {\"email\": \"artist@example.com\", \"key\": \"k\"}}");
}
}  // namespace

class TestPageHosts : public QObject {
    Q_OBJECT
private slots:
    void the_hosts_reach_the_window_while_it_lives() {
        TempHome home;
        sign_in(home);
        DaroveZoverid w(testkit::quiet_services());
        QVERIFY(w.engine_tab() && w.sidebar() && w.workflows_tab());

        const gui::EngineTabHost engine = gui::engine_tab_host(&w);
        // Compares addresses, not contents: the page works on the window's own state, so a change
        // on either side is seen by both.
        QCOMPARE(engine.state, &w.state());
        QCOMPARE(engine.launcher, w.launcher());

        // The host is a temporary here; its callback reaches the label through the window it was
        // made for.
        gui::cloud_tab_host(&w).set_balance_label(QStringLiteral("12 credits"));
        QCOMPARE(w.sidebar()->balance_button()->label(), QStringLiteral("12 credits"));

        const gui::WorkflowsTabHost workflows = gui::workflows_tab_host(&w);
        QCOMPARE(workflows.state, &w.state());
        // The expected address is worked out from the same two sources, the engine page's field
        // and the state.
        QCOMPARE(workflows.engine_url(), comfyui_paths::get_local_comfyui_url(
                                             w.engine_tab()->get_comfyui_url(), w.state().comfyui_url));
        QCOMPARE(gui::account_tab_host(&w).state, &w.state());
    }

    void the_hosts_do_nothing_once_the_window_is_gone() {
        TempHome home;
        sign_in(home);
        // Held by pointer so that the window can be destroyed in mid-test while the hosts made
        // from it stay alive.
        auto w = std::make_unique<DaroveZoverid>(testkit::quiet_services());
        const gui::EngineTabHost engine = gui::engine_tab_host(w.get());
        const gui::SetupTabHost setup = gui::setup_tab_host(w.get());
        const gui::WorkflowsTabHost workflows = gui::workflows_tab_host(w.get());
        const gui::UpdateTabServices updates = gui::update_tab_services(w.get());
        const gui::CloudTabHost cloud = gui::cloud_tab_host(w.get());
        const gui::AccountTabHost account = gui::account_tab_host(w.get());
        const auto align = gui::spotlight_sidebar_alignment(w.get());
        // From here on only the callbacks may be used. Plain pointers in the hosts, such as state,
        // referred to the window's own members and are no longer valid.
        w.reset();

        // Nothing is compared for calls without a result; coming back from them is the check.
        engine.engine_running(true);
        QVERIFY(!setup.engine_running_from(home.home()));
        // With no window to ask, the address is the one get_local_comfyui_url gives without
        // arguments.
        QCOMPARE(workflows.engine_url(), comfyui_paths::get_local_comfyui_url());
        QCOMPARE(workflows.node_check_url(), comfyui_paths::get_local_comfyui_url());
        // A restart still returns a proper result, a failure with a message, so a worker waiting
        // for the answer gets one.
        const auto restart = workflows.local_engine.restart();
        QVERIFY(!restart.ok);
        QCOMPARE(restart.message, std::string("Manager context not found."));
        updates.reload_workflows();
        cloud.set_balance_label(QStringLiteral("late"));
        account.sync_account_state();
        account.reload_workflows();
        account.show_setup_wizard();
        account.show_sign_in_screen();
        align();
    }
};

QTEST_MAIN(TestPageHosts)
#include "test_page_hosts.moc"
