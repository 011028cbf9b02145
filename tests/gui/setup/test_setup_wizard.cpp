/*
 * Drives the setup wizard with real Qt widgets and mouse clicks, then checks what it shows, what
 * it stores and what it asks of its surroundings. Fixture provides a temporary home and a
 * SetupWizardHost whose callbacks write into Recorder, so no test built on it really restarts,
 * quits or opens a browser. Overlay puts a wizard with that host over a visible parent and waits
 * until it has settled. Tests then move by clicks or by show_step and compare the navigation, the
 * loaded configuration and the recorded calls. Install runs and the language are shared by the
 * whole process, so a fixture has to end its runs and restore English before the next test.
 */
#include "gui/account/account_tab.h"
#include "gui/setup/setup_wizard.h"
#include "gui/shell/app_main.h"
#include "gui/shell/main_window.h"
#include "gui/shell/theme_sheets.h"
#include "manager/app/config.h"
#include "manager/app/translations.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/installer/install_runs.h"
#include "manager/service/state.h"
#include "testkit/quiet_window.h"
#include "testkit/release_states.h"
#include "testkit/save_grab.h"
#include "testkit/temp_home.h"
#include "testkit/written_state.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QtTest>

#include <future>
#include <memory>

using namespace orvenmark;
using gui::SetupWizard;
using gui::SetupWizardHost;
namespace fs = std::filesystem;

namespace {

using testkit::save_grab;

// What the wizard did to the world, recorded.
struct Recorder {
    // A count rather than a flag, so that a test can prove exactly one restart and catch a second.
    int restarts = 0;
    int quits = 0;
    QStringList warnings;   // "title|text"
    QStringList questions;  // the texts asked
    // What the ask callback returns. It starts as false, so a question is refused until a test
    // sets it to true.
    bool answer = false;
    QStringList opened;
};

// A fresh home with every plugin enabled; the wizard's neighbours record what they are asked.
struct Fixture {
    // Declared first and therefore destroyed last, after the destructor body has waited for the
    // install runs to end.
    testkit::TempHome home;
    Recorder rec;
    // The result full_install hands back. Left empty it contains no failed step, so the wizard
    // treats the run as a success.
    std::vector<installer::InstallStep> steps;
    std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
    std::shared_future<void> gate = release->get_future().share();
    // Read inside full_install when the run starts, so set it before clicking Install.
    bool hold_runs = false;
    // Guards the promise: a second set_value would throw, and both a test and the destructor call
    // release_runs.
    bool released = false;

    Fixture() {
        comfyui_paths::detail::reset_for_tests();
        // Many expectations are literal English texts, so the language is fixed before a wizard is
        // built.
        translations::init_language(QStringLiteral("en"));
        testkit::store_release_states();
    }
    ~Fixture() {
        // Open the gate before waiting. A run held at it could not end, and the wait below would
        // time out. Runs registered by a test are locals declared after the fixture, so they are
        // already gone here.
        release_runs();
        QTRY_VERIFY(!installer::install_runs_active());
        translations::init_language(QStringLiteral("en"));
    }
    void release_runs() {
        if (released) return;
        released = true;
        release->set_value();
    }

    // Fills a host in place, so the same callbacks serve both a wizard built directly and one that
    // the main window builds through its adjust_setup_wizard hook. The callbacks capture this
    // fixture, which must outlive the wizard.
    void fill(SetupWizardHost& h) {
        h.refresh_release_states = [] {};
        h.restart = [this] { ++rec.restarts; };
        h.quit = [this] { ++rec.quits; };
        h.open_url = [this](const QString& url) {
            rec.opened << url;
            return true;
        };
        h.show_warning = [this](QWidget*, const QString& title, const QString& text) {
            rec.warnings << title + "|" + text;
        };
        h.ask = [this](QWidget*, const QString&, const QString& text) {
            rec.questions << text;
            return rec.answer;
        };
        // Every lookup comes back empty, so the results do not depend on what is installed on the
        // machine running the tests.
        h.probes.find = [](const std::string&) { return std::optional<fs::path>(); };
        h.probes.finder_timeout_s = 0.3;
        // The callback keeps its own copy of the shared future. Once the promise is set, every
        // wait on it returns at once, including waits that start later.
        auto held = gate;
        h.full_install = [this, held](const installer::FullInstallRequest&, const installer::InstallLog&) {
            // This blocks its thread until release_runs, so it has to run off the GUI thread;
            // otherwise the test could never go on to open the gate.
            if (hold_runs) held.wait();
            return steps;
        };
        // Short ticks keep the countdown brief: five steps of 20 ms take about a tenth of a
        // second.
        h.tick_ms = 20;
    }
    SetupWizardHost host() {
        SetupWizardHost h;
        fill(h);
        return h;
    }
};

// The wizard over a shown parent, as the main window places it.
struct Overlay {
    std::unique_ptr<QWidget> parent = std::make_unique<QWidget>();
    // Not owned here: the parent widget deletes it, as Qt parents do with their children.
    SetupWizard* wizard = nullptr;
    explicit Overlay(SetupWizardHost host) {
        parent->resize(1100, 900);
        parent->show();
        wizard = new SetupWizard(std::move(host), parent.get());
        // A child added to a parent that is already visible stays hidden until it is shown itself.
        wizard->show();
        // The navigation depends on whether an engine is found, so nothing is compared before the
        // wizard reports that it has settled.
        QTRY_VERIFY(wizard->settled());
    }
};

// What the navigation shows, in one line: title, then each visible button with its text, state and look.
QString navigation(SetupWizard* w) {
    QStringList parts{w->title_label()->text()};
    const auto button = [](const char* name, QPushButton* b) {
        // isVisibleTo asks whether the button would show if its parent did, so the answer does not
        // depend on the window being on screen. A hidden button gives an empty string, which the
        // loop below drops.
        if (!b->isVisibleTo(b->parentWidget())) return QString();
        // A disabled Continue button becomes "next=Continue(off)", and an enabled Next with the
        // success look becomes "next=Next(success)". All four values go in with one arg call, so a
        // percent sign in a button's text is not taken for a placeholder.
        return QStringLiteral("%1=%2%3%4")
            .arg(QString::fromLatin1(name), b->text(), b->isEnabled() ? QString() : QStringLiteral("(off)"),
                 b->property("look").toString() == QStringLiteral("success") ? QStringLiteral("(success)")
                                                                             : QString());
    };
    for (const QString& part : {button("skip", w->skip_button()), button("back", w->back_button()),
                                button("install", w->install_button()), button("next", w->next_button())})
        if (!part.isEmpty()) parts << part;
    // The dots count from 0 and start at the engine page, so that page reads "dot0" and the plugin
    // page "dot1".
    if (w->step_dots()->isVisibleTo(w->card()))
        parts << QStringLiteral("dot%1").arg(w->step_dots()->current());
    return parts.join(QLatin1Char(' '));
}

// Writes the two files that make the wizard take the folder for an installed engine. Call it
// before building the Overlay, so that they are there when the wizard settles.
void make_installed_engine(const fs::path& folder) {
    testkit::write_file(folder / "main.py", "print('comfy')\n");
    testkit::write_file(folder / ".venv" / "bin" / "python", "#!/bin/sh\n");
}

// A missing key, a value that is not a boolean and a stored false all count as not complete. The
// order of the checks matters: the key must exist before it is read from the const document, and
// get<bool> throws on another type.
bool setup_complete_stored() {
    const config::ConfigDocument doc = config::load_config();
    return doc.contains("setup_complete") && doc["setup_complete"].is_boolean() &&
           doc["setup_complete"].get<bool>();
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// supplies rows for the slot of the same name, which then runs once per row.
class TestSetupWizard : public QObject {
    Q_OBJECT
private slots:
    // The rows differ only in the third page: with an engine in place, its Install button gives
    // way to a Next button with the success look.
    void navigation_follows_the_page_table_data() {
        QTest::addColumn<bool>("engine_installed");
        QTest::addColumn<QStringList>("pages");
        QTest::newRow("fresh") << false
                               << QStringList{
                                      "Welcome to Orvenmark skip=Skip next=Get Started",
                                      "Data & Privacy back=Back next=Continue(off)",
                                      "ComfyUI skip=Skip back=Back install=Install dot0",
                                      "Install skip=Skip back=Back install=Install dot1",
                                  };
        QTest::newRow("engine installed") << true
                                          << QStringList{
                                                 "Welcome to Orvenmark skip=Skip next=Get Started",
                                                 "Data & Privacy back=Back next=Continue(off)",
                                                 "ComfyUI skip=Skip back=Back next=Next(success) dot0",
                                                 "Install skip=Skip back=Back install=Install dot1",
                                             };
    }
    void navigation_follows_the_page_table() {
        QFETCH(bool, engine_installed);
        QFETCH(QStringList, pages);
        Fixture f;
        if (engine_installed) make_installed_engine(comfyui_paths::get_configured_comfyui_dir());
        Overlay o(f.host());
        SetupWizard* w = o.wizard;
        QCOMPARE(navigation(w), pages[0]);
        QCOMPARE(w->title_label()->property("welcome").toBool(), true);
        QTest::mouseClick(w->next_button(), Qt::LeftButton);
        QCOMPARE(navigation(w), pages[1]);
        QCOMPARE(w->title_label()->property("welcome").toBool(), false);
        // Without the tick, Continue stays disabled and the next click would leave the wizard on
        // this page.
        w->privacy_checkbox()->setChecked(true);
        QTest::mouseClick(w->next_button(), Qt::LeftButton);
        QCOMPARE(w->current_step(), int(SetupWizard::Engine));
        QCOMPARE(navigation(w), pages[2]);
        // Jumps directly, because in the fresh row the engine page has no Next button to click.
        w->show_step(SetupWizard::Plugins);
        QCOMPARE(navigation(w), pages[3]);
        // Page 4 is never reached by the navigation, but it still reads as its own page.
        w->show_step(SetupWizard::Account);
        QCOMPARE(navigation(w), QStringLiteral("Account & API Key skip=Skip back=Back next=Finish dot2"));
        QTest::mouseClick(w->back_button(), Qt::LeftButton);
        QCOMPARE(w->current_step(), int(SetupWizard::Plugins));
    }

    // At the first window size the consent box and Decline are in view when the page is shown.
    void consent_box_is_in_view_at_the_first_window_size() {
        Fixture f;
        Overlay o(f.host());
        // Shrinks the parent from 900 to 720 high before the privacy page opens, so the page is
        // first shown at the small size.
        o.parent->resize(1100, 720);
        SetupWizard* w = o.wizard;
        QTest::mouseClick(w->next_button(), Qt::LeftButton);
        QCOMPARE(w->current_step(), int(SetupWizard::Privacy));
        // Being inside the window is not enough, since a scroll area can still clip the widget. A
        // box 20 pixels high with only 10 showing passes the first two conditions but fails the
        // third, which compares the visible part with the full size.
        const auto in_view = [](QWidget* widget) {
            QWidget* window = widget->window();
            const QRect shown(widget->mapTo(window, QPoint(0, 0)), widget->size());
            return !widget->visibleRegion().isEmpty() && window->rect().contains(shown) &&
                   widget->visibleRegion().boundingRect().size() == widget->size();
        };
        // Retried, because layout and scrolling may need a few passes of the event loop.
        QTRY_VERIFY(in_view(w->privacy_checkbox()));
        QTRY_VERIFY(in_view(w->decline_button()));
    }

    void consent_gates_continue_for_this_wizard_only() {
        Fixture f;
        {
            Overlay o(f.host());
            SetupWizard* w = o.wizard;
            QTest::mouseClick(w->next_button(), Qt::LeftButton);
            QVERIFY(!w->next_button()->isEnabled());
            QTest::mouseClick(w->next_button(), Qt::LeftButton);  // disabled: stays
            QCOMPARE(w->current_step(), int(SetupWizard::Privacy));
            w->privacy_checkbox()->click();
            QVERIFY(w->next_button()->isEnabled());
            w->privacy_checkbox()->click();
            QVERIFY(!w->next_button()->isEnabled());
            // The third click leaves the box ticked, so going back and forward below proves that
            // the same wizard keeps the consent.
            w->privacy_checkbox()->click();
            QTest::mouseClick(w->back_button(), Qt::LeftButton);
            QTest::mouseClick(w->next_button(), Qt::LeftButton);
            QVERIFY(w->privacy_checkbox()->isChecked());
            QVERIFY(w->next_button()->isEnabled());
        }
        // The consent is never stored: a new wizard starts with the box cleared.
        Overlay again(f.host());
        QVERIFY(!again.wizard->privacy_checkbox()->isChecked());
        // Searches the whole configuration as text, so a key containing the word would be found at
        // any depth.
        QVERIFY(config::load_config().dump().find("consent") == std::string::npos);
    }

    void skip_stores_the_setup_while_close_and_escape_store_nothing_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("stored");
        QTest::newRow("skip") << "skip" << true;
        QTest::newRow("close button") << "close" << false;
        QTest::newRow("escape") << "escape" << false;
    }
    void skip_stores_the_setup_while_close_and_escape_store_nothing() {
        QFETCH(QString, action);
        QFETCH(bool, stored);
        Fixture f;
        Overlay o(f.host());
        SetupWizard* w = o.wizard;
        // The spy must be connected before the action, since the signal may be emitted during the
        // click itself.
        QSignalSpy finished(w, &SetupWizard::finished);
        if (action == "skip") QTest::mouseClick(w->skip_button(), Qt::LeftButton);
        if (action == "close") QTest::mouseClick(w->close_button(), Qt::LeftButton);
        // The key goes to a child button, not to the wizard, so Escape has to work wherever the
        // focus is inside it.
        if (action == "escape") QTest::keyClick(w->next_button(), Qt::Key_Escape);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(setup_complete_stored(), stored);
        // No install is running, so none of the three ways out may ask a question.
        QVERIFY(f.rec.questions.isEmpty());
        QCOMPARE(f.rec.restarts, 0);
    }

    void leaving_while_an_install_runs_asks_first() {
        Fixture f;
        Overlay o(f.host());
        SetupWizard* w = o.wizard;
        QSignalSpy finished(w, &SetupWizard::finished);
        // Registering is enough to make a run count as active; nothing is installed. The run lasts
        // as long as this handle, and its third field opens the question text.
        auto run = installer::register_install_run(
            {installer::InstallRunKind::Single, "blender", "Blender install"});
        f.rec.answer = false;
        QTest::mouseClick(w->close_button(), Qt::LeftButton);
        // Close and Skip are both refused, which gives two questions, no finished signal and
        // nothing stored.
        QTest::mouseClick(w->skip_button(), Qt::LeftButton);
        QCOMPARE(finished.count(), 0);
        QVERIFY(!setup_complete_stored());
        QCOMPARE(f.rec.questions.size(), 2);
        QVERIFY2(
            f.rec.questions[0].startsWith("Blender install is still running. It goes on in the background"),
            qPrintable(f.rec.questions[0]));
        f.rec.answer = true;
        QTest::mouseClick(w->skip_button(), Qt::LeftButton);
        QCOMPARE(finished.count(), 1);
        QVERIFY(setup_complete_stored());
        QVERIFY(installer::install_runs_active());  // closing never stops the run
    }

    void a_language_switch_renews_the_texts_and_keeps_a_running_install_locked() {
        Fixture f;
        // Keeps the run at the gate, so the language changes while the install is still going.
        f.hold_runs = true;
        Overlay o(f.host());
        SetupWizard* w = o.wizard;
        w->show_step(SetupWizard::Plugins);
        QTest::mouseClick(w->install_button(), Qt::LeftButton);
        QVERIFY(w->plugin_run_going());
        const int de = w->language_combo()->findData(QStringLiteral("de"));
        // findData returns -1 for a missing entry. Requiring more than 0 also rules out the first
        // entry.
        QVERIFY(de > 0);
        w->language_combo()->setCurrentIndex(de);
        QCOMPARE(config::get(config::load_config(), config::key::LANGUAGE), std::string("de"));
        QCOMPARE(translations::current_language(), QStringLiteral("de"));
        QCOMPARE(w->title_label()->text(), translations::tr("wizard.step2.title"));
        QCOMPARE(w->skip_button()->text(), translations::tr("wizard.btn.skip"));
        QCOMPARE(w->status_line()->text(), QString());
        // The run is still held, so renewing the texts must neither enable the button nor put its
        // idle label back.
        QVERIFY(!w->install_button()->isEnabled());
        QCOMPARE(w->install_button()->text(), translations::tr("setup.status.installing"));
        // Page 0's texts are renewed too, in the new language.
        QVERIFY(w->welcome_description()->text().contains(
            translations::tr("wizard.welcome.desc").left(12).toHtmlEscaped()));
        QCOMPARE(w->privacy_checkbox()->text(), translations::tr("wizard.privacy.checkbox"));
        f.release_runs();
        QTRY_VERIFY(!w->plugin_run_going());
    }

    void completion_keeps_an_empty_key_untouched_and_writes_a_stored_one_back_data() {
        QTest::addColumn<QString>("stored_key");
        QTest::newRow("no key") << "";
        QTest::newRow("stored key") << "ck-123";
    }
    void completion_keeps_an_empty_key_untouched_and_writes_a_stored_one_back() {
        QFETCH(QString, stored_key);
        Fixture f;
        if (!stored_key.isEmpty())
            config::update_config(
                [&](config::ConfigDocument& doc) { doc["comfyui_api_key"] = stored_key.toStdString(); });
        service::ServiceState state;
        // Differs from the stored key in both rows, so the checks can tell an untouched state from
        // one that was overwritten.
        state.comfyui_api_key = "from-state";
        SetupWizardHost host = f.host();
        // The wizard gets a plain pointer, so the state is declared before the Overlay and
        // outlives it.
        host.state = &state;
        Overlay o(std::move(host));
        o.wizard->show_step(SetupWizard::Account);
        QTest::mouseClick(o.wizard->next_button(), Qt::LeftButton);  // Finish
        QVERIFY(setup_complete_stored());
        const config::ConfigDocument doc = config::load_config();
        if (stored_key.isEmpty()) {
            // The key must be absent altogether, not stored as an empty string, and the live state
            // keeps its own value.
            QVERIFY(!doc.contains("comfyui_api_key"));
            QCOMPARE(state.comfyui_api_key, std::string("from-state"));
        } else {
            // A stored key has to arrive in three places: the configuration, the live state and
            // the state written to disk.
            QCOMPARE(config::get(doc, config::key::COMFYUI_API_KEY), stored_key.toStdString());
            QCOMPARE(state.comfyui_api_key, stored_key.toStdString());
            QCOMPARE(testkit::written_state().comfyui_api_key, stored_key.toStdString());
        }
        QVERIFY(o.wizard->success_dialog());
        QTRY_COMPARE(f.rec.restarts, 1);
    }

    void completion_counts_down_then_restarts_once_with_the_blur_kept() {
        Fixture f;
        auto services = testkit::quiet_services();
        // The window builds its own wizard, so the recording callbacks go in through this hook.
        // The fixture is declared before the window and outlives it.
        services.adjust_setup_wizard = [&f](SetupWizardHost& h) {
            f.fill(h);
            // Slower than the fixture's 20 ms: the loop below samples about every 5 ms, which
            // gives around twelve looks at each text, so none is missed.
            h.tick_ms = 60;
        };
        gui::DaroveZoverid window(services);
        window.resize(1200, 900);
        window.show();
        QVERIFY(window.account_tab());
        QTest::mouseClick(window.account_tab()->wizard_button(), Qt::LeftButton);
        // A QPointer turns null when its object is deleted, which is what gives the later check
        // that the wizard still exists its meaning.
        QPointer<SetupWizard> w = window.wizard();
        QVERIFY(w && w->isVisible());
        QVERIFY(window.pages()->graphicsEffect());
        QTRY_VERIFY(w->settled());
        w->show_step(SetupWizard::Plugins);
        QTest::mouseClick(w->install_button(), Qt::LeftButton);  // no steps at all: nothing failed
        QTRY_VERIFY(w->success_dialog());
        QVERIFY(!w->isVisible());
        QPointer<QLabel> line = w->countdown_label();
        QStringList seen;
        QElapsedTimer clock;
        clock.start();
        // Stops at the first restart. The countdown needs about 300 ms, and the limit of 5000 ms
        // only keeps a failing run from hanging.
        while (f.rec.restarts == 0 && clock.elapsed() < 5000) {
            // Notes a text only when it differs from the last one, so repeated samples of one
            // second collapse into a single entry.
            if (line && (seen.isEmpty() || seen.last() != line->text())) seen << line->text();
            QTest::qWait(5);
        }
        QCOMPARE(seen, (QStringList{"Restarting in 5...", "Restarting in 4...", "Restarting in 3...",
                                    "Restarting in 2...", "Restarting in 1..."}));
        QTRY_COMPARE(f.rec.restarts, 1);
        // More than three further ticks, enough for a repeating timer to show itself as a second
        // restart.
        QTest::qWait(200);
        QCOMPARE(f.rec.restarts, 1);
        QVERIFY(w);  // hidden, not deleted, until the restart ends the process
        QVERIFY(window.pages()->graphicsEffect());
        QVERIFY(setup_complete_stored());
    }

    void the_restart_waits_for_a_running_install() {
        Fixture f;
        Overlay o(f.host());
        // Held in an optional so that reset can end the run in the middle of the test.
        auto run = std::make_optional(
            installer::register_install_run({installer::InstallRunKind::Engine, "", "ComfyUI install"}));
        o.wizard->complete_setup_with_restart();
        QTRY_COMPARE(o.wizard->countdown_label()->text(),
                     QStringLiteral("Waiting for running installs to finish..."));
        // Five ticks pass with the run still active, and the restart must not happen in any of
        // them.
        QTest::qWait(100);
        QCOMPARE(f.rec.restarts, 0);
        run.reset();
        QTRY_COMPARE(f.rec.restarts, 1);
    }

    void declining_ends_the_manager_and_waits_for_a_running_install() {
        Fixture f;
        Overlay o(f.host());
        SetupWizard* w = o.wizard;
        w->show_step(SetupWizard::Privacy);
        QTest::mouseClick(w->decline_button(), Qt::LeftButton);
        QCOMPARE(f.rec.warnings,
                 QStringList{"Data & Privacy|" + translations::tr("wizard.privacy.decline_msg")});
        // Compared without waiting: with no install running, declining quits within the click. The
        // recorded quit only counts, so the wizard lives on and can be declined again below.
        QCOMPARE(f.rec.quits, 1);

        auto run = std::make_optional(
            installer::register_install_run({installer::InstallRunKind::All, "", "Re-Install All"}));
        // First the question is refused, which leaves the count at 1. Then it is accepted, which
        // locks Next and puts off the quit until the run ends.
        f.rec.answer = false;
        QTest::mouseClick(w->decline_button(), Qt::LeftButton);
        QCOMPARE(f.rec.questions.size(), 1);
        QTest::qWait(100);
        QCOMPARE(f.rec.quits, 1);
        f.rec.answer = true;
        QTest::mouseClick(w->decline_button(), Qt::LeftButton);
        QCOMPARE(w->status_line()->text(), QStringLiteral("Waiting for running installs to finish..."));
        QVERIFY(!w->next_button()->isEnabled());
        QTest::qWait(100);
        QCOMPARE(f.rec.quits, 1);
        // Ending the run lets the pending quit through, which brings the count from 1 to 2.
        run.reset();
        QTRY_COMPARE(f.rec.quits, 2);
    }

    void links_open_the_makers_pages() {
        Fixture f;
        Overlay o(f.host());
        SetupWizard* w = o.wizard;
        w->show_step(SetupWizard::Privacy);
        QFrame* card = nullptr;
        // The link cards share one object name, so the wanted one is found by the text of a label
        // inside it.
        for (QFrame* candidate : w->findChildren<QFrame*>(QStringLiteral("link_card")))
            for (QLabel* label : candidate->findChildren<QLabel*>())
                if (label->text() == translations::tr("wizard.privacy.policy_link")) card = candidate;
        QVERIFY(card);
        QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(20, 10));
        QCOMPARE(f.rec.opened, QStringList{"https://orvenmark.com/privacy"});
    }

    void the_overlay_follows_its_parent() {
        Fixture f;
        Overlay o(f.host());
        QCOMPARE(o.wizard->geometry(), o.parent->rect());
        o.parent->resize(1400, 1000);
        // Retried, because the wizard may follow the parent's new size only after events have been
        // processed.
        QTRY_COMPARE(o.wizard->geometry(), o.parent->rect());
        QCOMPARE(o.wizard->card()->width(), 620);
        const QPoint centre = o.wizard->card()->geometry().center();
        // The parent is 1400 by 1000, so its centre is at 700 and 500. A card 620 wide starting at
        // x 390 ends at pixel 1009, and QRect rounds its centre down to 699, within the allowed 2.
        // The vertical check leaves more room.
        QVERIFY(std::abs(centre.x() - 700) <= 2);
        QVERIFY(std::abs(centre.y() - 500) <= 14);
    }

    void pages_look_right_in_both_themes_data() {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << "Dark";
        QTest::newRow("mono") << "Mono";
    }
    void pages_look_right_in_both_themes() {
        QFETCH(QString, theme);
        Fixture f;
        // The style sheet applies to the whole application, so it is cleared again at the end to
        // keep it from later tests.
        qApp->setStyleSheet(themes::get_theme(theme));
        Overlay o(f.host());
        for (int page = 0; page <= SetupWizard::Account; ++page) {
            o.wizard->show_step(page);
            // Lets pending layout and paint events run, so the picture shows the new page. The
            // pictures are for looking at; the test itself does not judge them.
            QApplication::processEvents();
            save_grab(o.parent.get(), QStringLiteral("wizard_%1_page%2").arg(theme.toLower()).arg(page));
        }
        o.wizard->complete_setup_with_restart();
        QVERIFY(o.wizard->success_dialog());
        QApplication::processEvents();
        // The success dialog is grabbed on its own, not through the parent widget.
        save_grab(o.wizard->success_dialog(), QStringLiteral("wizard_%1_complete").arg(theme.toLower()));
        qApp->setStyleSheet(QString());
    }

    // Last: it runs and ends the application's own event loop.
    void decline_and_exit_runs_the_normal_shut_down() {
        // Uses no Fixture, because its quit callback only counts and here the real one has to end
        // the event loop.
        testkit::TempHome home;
        comfyui_paths::detail::reset_for_tests();
        QPointer<gui::DaroveZoverid> shown;
        // show_main_window_and_run blocks until the application ends, so the test has to act from
        // a timer inside that loop.
        QTimer watch;
        bool declined = false;
        connect(&watch, &QTimer::timeout, this, [&] {
            // Ticks are ignored until the window is visible, and again once Decline has been
            // clicked.
            if (declined || !shown || !shown->isVisible()) return;
            // Set before the click, so a tick that arrives while the click is being handled cannot
            // decline a second time.
            declined = true;
            shown->show_setup_wizard();
            SetupWizard* w = shown->wizard();
            w->show_step(SetupWizard::Privacy);
            QTest::mouseClick(w->decline_button(), Qt::LeftButton);
        });
        watch.start(20);
        const int status = gui::show_main_window_and_run(*qApp, QString(), [&shown] {
            auto services = testkit::quiet_services();
            services.adjust_setup_wizard = [](SetupWizardHost& h) {
                h.refresh_release_states = [] {};
                // Replaced so that no message box waits for a user. The quit callback is left as
                // the window sets it.
                h.show_warning = [](QWidget*, const QString&, const QString&) {};
            };
            auto window = std::make_unique<gui::DaroveZoverid>(services);
            // A non-zero process id is saved up front, so the 0 read back at the end proves that
            // the shut-down cleared it.
            window->state().comfyui_pid = 4242;
            window->state().save();
            shown = window.get();
            return window;
        });
        QCOMPARE(status, 0);
        QVERIFY(declined);
        const auto state = testkit::written_state();
        QVERIFY(!state.running);
        QCOMPARE(state.comfyui_pid, std::int64_t(0));
    }
};

int main(int argc, char** argv) {
    // Widgets need a QApplication, so it is created before the tests and outlives them.
    QApplication app(argc, argv);
    TestSetupWizard test;
    // The result becomes the exit status: zero when everything passed, non-zero otherwise.
    return QTest::qExec(&test, argc, argv);
}
#include "test_setup_wizard.moc"
