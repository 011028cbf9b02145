/*
 * Checks which install runs may go on side by side, how long a registration lasts, and how plugins
 * that are not released are announced and gated. Registrations are shared by the whole process, so
 * a test must let go of its handles before the next one starts. The release gate is tested through
 * the stored configuration: states are written first, and the path lookup then has to obey them.
 */
#include "manager/app/config.h"
#include "manager/installer/install_runs.h"
#include "manager/installer/softlaunch.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <thread>

using namespace orvenmark;
using installer::InstallRunKind;
using installer::InstallRunRequest;

// Lets the enum be used as a column type in the data table and be read back with QFETCH.
Q_DECLARE_METATYPE(InstallRunKind)

class TestInstallRuns : public QObject {
    Q_OBJECT

private slots:
    // Two runs clash when they are of the same kind and subject or when one of them is All. An
    // engine run and a single plugin run may overlap, as may two single runs with different
    // subjects, such as "nuke" and "maya".
    void exclusion_data() {
        QTest::addColumn<InstallRunKind>("running");
        QTest::addColumn<QString>("running_subject");
        QTest::addColumn<InstallRunKind>("wanted");
        QTest::addColumn<QString>("wanted_subject");
        QTest::addColumn<bool>("allowed");
        using K = InstallRunKind;
        QTest::newRow("engine, engine") << K::Engine << "" << K::Engine << "" << false;
        QTest::newRow("engine, all") << K::Engine << "" << K::All << "" << false;
        QTest::newRow("all, engine") << K::All << "" << K::Engine << "" << false;
        QTest::newRow("all, all (wizard)") << K::All << "" << K::All << "" << false;
        QTest::newRow("all, single") << K::All << "" << K::Single << "nuke" << false;
        QTest::newRow("single, all") << K::Single << "nuke" << K::All << "" << false;
        QTest::newRow("single, same single") << K::Single << "nuke" << K::Single << "nuke" << false;
        QTest::newRow("single, other single") << K::Single << "nuke" << K::Single << "maya" << true;
        QTest::newRow("engine, single") << K::Engine << "" << K::Single << "maya" << true;
        QTest::newRow("single, engine") << K::Single << "maya" << K::Engine << "" << true;
    }
    void exclusion() {
        QFETCH(InstallRunKind, running);
        QFETCH(QString, running_subject);
        QFETCH(InstallRunKind, wanted);
        QFETCH(QString, wanted_subject);
        QFETCH(bool, allowed);
        // The handle has to stay alive until the second request is answered, because dropping it
        // would free the slot and turn each refusal into a success.
        auto first =
            installer::register_install_run({running, running_subject.toStdString(), "the first run"});
        QVERIFY(first);
        std::string refusal;
        auto second =
            installer::register_install_run({wanted, wanted_subject.toStdString(), "second"}, &refusal);
        QCOMPARE(bool(second), allowed);
        // The refusal names the run that is in the way by its own label, not the one being asked
        // for.
        if (!allowed) QVERIFY(QString::fromStdString(refusal).contains("the first run"));
    }

    // The registration belongs to whoever holds it last, on any thread.
    void released_by_its_last_holder() {
        // Fails early if an earlier test left a registration behind, which would make the later
        // checks meaningless.
        QVERIFY(!installer::install_runs_active());
        auto run = installer::register_install_run({InstallRunKind::Engine, "", "engine"});
        // The lambda owns a copy of the handle, so the run stays registered for about 50 ms after
        // the local handle is reset. The copy goes away with the thread, before join returns.
        std::thread worker([held = run] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
        run.reset();
        QVERIFY(installer::install_runs_active());
        worker.join();
        QVERIFY(!installer::install_runs_active());
        // Shows that the slot can be taken again; this handle is a temporary and gives it back at
        // the end of the statement.
        QVERIFY(installer::register_install_run({InstallRunKind::Engine, "", "engine"}));
    }

    void softlaunch_message_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("message");
        // Blanks and capitals are ignored when the display name is looked up, so " NUKE " becomes
        // "Nuke".
        QTest::newRow("padded capitals")
            << " NUKE "
            << "Nuke is coming soon and is currently unavailable in the manager.";
        QTest::newRow("no display name") << "max"
                                         << "max is coming soon and is currently unavailable in the manager.";
        // The fallback uses the id untouched, so the leading blank of " Foo" ends up in the
        // message.
        QTest::newRow("unknown kept as given")
            << " Foo"
            << " Foo is coming soon and is currently unavailable in the manager.";
        QTest::newRow("two words") << "cinema4d"
                                   << "Cinema 4D is coming soon and is currently unavailable in the manager.";
    }
    void softlaunch_message() {
        QFETCH(QString, id);
        QFETCH(QString, message);
        QCOMPARE(QString::fromStdString(installer::plugin_softlaunch_message(id.toStdString())), message);
    }

    // hidden and coming_soon gate alike; the stored folder stays stored.
    void path_gate_follows_the_stored_state() {
        testkit::TempHome home;
        config::update_config([](config::ConfigDocument& doc) {
            doc["plugin_release_states"] = {
                {"nuke", "hidden"}, {"maya", "coming_soon"}, {"blender", "enabled"}};
            doc["nuke_plugin_dir"] = "/x/nuke";
        });
        QCOMPARE(installer::enabled_plugin_path("nuke", "/x/nuke"), std::string());
        QCOMPARE(installer::enabled_plugin_path("maya", "/x/maya"), std::string());
        QCOMPARE(installer::enabled_plugin_path("blender", "/x/b"), std::string("/x/b"));
        // The gate acts on what the lookup returns; the saved folder must survive so that it is
        // there once the plugin is enabled.
        QCOMPARE(config::get_string(config::load_config(), "nuke_plugin_dir"), std::string("/x/nuke"));
    }
};

QTEST_GUILESS_MAIN(TestInstallRuns)
#include "test_install_runs.moc"
