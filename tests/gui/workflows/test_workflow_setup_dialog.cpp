/*
 * Exercises the workflow setup dialog from its inputs to the mapping it returns. A fixture copies
 * a stored workflow into a temporary home and gathers the form inputs from it; most tests then
 * change the dialog's public widgets directly and read labels, button states or the built mapping,
 * without running the dialog. Where a modal window would block the test, a timer-based driver
 * answers the windows in sequence. That driver has to exist before the blocking call starts,
 * because it works from inside the window's event loop.
 */
#include "gui/shell/theme_sheets.h"
#include "gui/workflows/workflow_setup_dialog.h"
#include "manager/workflows/workflow_mapping.h"
#include "testkit/temp_home.h"

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <deque>
#include <filesystem>
#include <functional>

using namespace orvenmark;
using gui::WorkflowSetupDialog;
using support::Json;
namespace fs = std::filesystem;

namespace {

// OM_TEST_FIXTURES is a macro supplied by the build, so the stored files are found whatever the
// working directory is.
std::string fixture(const std::string& relative) {
    return testkit::read_file(fs::path(OM_TEST_FIXTURES) / relative);
}

struct DialogFixture {
    testkit::TempHome home;
    fs::path file;

    // The first argument selects the stored workflow, the second the file name it gets under
    // flows/. The stem of that name becomes the workflow name, so "txt2img.json" yields the
    // "txt2img" seen in the window title.
    explicit DialogFixture(const std::string& workflow = "workflows/txt2img_api.json",
                           const std::string& name = "txt2img.json") {
        file = home.home() / "flows" / name;
        home.write("flows/" + name, fixture(workflow));
    }
    // Reads the file again on each call, so it reflects what is on disk at that moment. A sidecar
    // passed here stands for a mapping saved earlier; the default empty object means none.
    mapping_form::MappingFormInputs inputs(Json sidecar = Json::object(),
                                           Json policy = Json::object()) const {
        mapping_form::MappingFormInputs in;
        in.workflow_file = file;
        in.workflow_name = file.stem().string();
        in.parsed = core::workflow_parser::parse_workflow(file);
        in.sidecar = std::move(sidecar);
        in.engine_label = "Orvenmark ComfyUI";
        in.engine_url = "http://127.0.0.1:8288";
        mapping_form::gather_file_inputs(in);
        // Comes after gather_file_inputs() so that a policy given by the test has the last word.
        // An empty one leaves the gathered value in place.
        if (!policy.empty()) in.policy = std::move(policy);
        return in;
    }
};

// Answers the modal windows that appear, one step per window, in order.
class ModalDriver {
public:
    using Step = std::function<void(QWidget*)>;
    // Starts polling at once, every 10 ms, from whichever event loop is running. The callback
    // captures this, so the driver has to stay in place and alive while windows are open.
    explicit ModalDriver(std::deque<Step> steps) : steps_(std::move(steps)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            // A window stays active over many ticks, and without the comparison with last_ it
            // would use up one step per tick. Only the window answered last is remembered, so a
            // dialog that returns after a message box counts as new and gets the next step.
            if (!modal || modal == last_ || steps_.empty()) return;
            last_ = modal;
            Step step = std::move(steps_.front());
            // The step leaves the queue before it runs, so done() is already true while the last
            // step is working. A wait that needs the step's result has to check that result too.
            steps_.pop_front();
            step(modal);
        });
        timer_.start();
    }
    bool done() const { return steps_.empty(); }

private:
    std::deque<Step> steps_;
    QTimer timer_;
    // Used for comparison only and never dereferenced, so it may outlive the window it points to.
    QWidget* last_ = nullptr;
};

// Catches the URLs the dialog hands to the browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QStringList urls;
public slots:
    // Looked up by the name "open" when registered as a URL handler, so it must remain a slot
    // taking a single QUrl.
    void open(const QUrl& url) { urls << url.toString(); }
};

// The lists keep an entry's key under Qt::UserRole, apart from the visible text. Items hidden by a
// filter are found as well; an unknown key gives null.
QListWidgetItem* item_by_value(QListWidget* list, const QString& value) {
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->data(Qt::UserRole).toString() == value) return list->item(i);
    return nullptr;
}

// Selects by stored value, so tests do not depend on labels; an empty string picks the "none"
// entry. A failed QVERIFY2 marks the test as failed but returns only from this helper, and the
// caller's next line still runs.
void pick(QComboBox* combo, const QString& value) {
    const int index = combo->findData(value);
    QVERIFY2(index >= 0, qPrintable(value));
    combo->setCurrentIndex(index);
}

}  // namespace

class TestWorkflowSetupDialog : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test, so all dialogs here are built with the dark sheet already
    // in place.
    void initTestCase() { qApp->setStyleSheet(themes::get_theme("Dark")); }

    void opens_with_suggestions_and_evaluates() {
        DialogFixture f;
        WorkflowSetupDialog dlg(nullptr, f.inputs());
        QCOMPARE(dlg.dialog()->windowTitle(), QString("Workflow Setup \u2014 txt2img"));
        // Field keys join the node key and the input name: "2:text" is the input "text" of node 2.
        QCOMPARE(dlg.prompt_combo->currentData().toString(), QString("2:text"));
        QCOMPARE(dlg.prompt_owner_combo->currentText(), QString("Workflow-Owned"));
        // No output is current yet, so there is nothing a role could apply to.
        QCOMPARE(dlg.output_role_combo->isEnabled(), false);
        QCOMPARE(dlg.output_role_combo->currentText(), QString("Auto"));
        QVERIFY(dlg.save_btn->isEnabled());
        QVERIFY(dlg.preview_label->text().startsWith("Preview: images [none]"));
        QCOMPARE(
            dlg.ownership_label->text(),
            QString("Source of truth: prompt=workflow  |  seed=workflow  |  model=workflow  |  res=houdini"));
        QCOMPARE(dlg.model_download_btn->text(), QString("No Download"));
        QVERIFY(!dlg.model_download_btn->isEnabled());
        QCOMPARE(dlg.exposed_filter_info->text(), QString("Showing all 7 controls \u2022 5 selected"));

        // Seed set to DCC Override with no seed: Save is disabled and the callout says why.
        pick(dlg.seed_combo, QString());
        pick(dlg.seed_owner_combo, "houdini");
        QVERIFY(!dlg.save_btn->isEnabled());
        // The file asks for a seed, so the seed is missing first.
        QCOMPARE(dlg.save_btn->toolTip(), QString("Missing required mapping: seed target."));
        QVERIFY(
            dlg.readiness_label->toolTip().startsWith("Blocked before save:\n\u2022 Missing: seed target"));
        QCOMPARE(dlg.seed_field_hint->text(),
                 QString("Seed target missing. Pick the workflow field that controls randomness."));

        // Showing the dialog and letting events run for a moment gives layout and painting time to
        // finish before the picture is taken. The images land beside the test program for a person
        // to look at; the test checks that they could be saved, not what they show.
        dlg.dialog()->resize(760, 1400);
        dlg.dialog()->show();
        QTest::qWait(50);
        const QString png =
            QDir(QCoreApplication::applicationDirPath()).filePath("workflow_setup_dialog.png");
        QVERIFY(dlg.dialog()->grab().save(png));
        // The whole form, below the fold included.
        auto* content = dlg.dialog()->findChild<QWidget*>("workflow_setup_content");
        QVERIFY(content);
        QVERIFY(content->grab().save(
            QDir(QCoreApplication::applicationDirPath()).filePath("workflow_setup_form.png")));
    }

    void policy_lock_survives_reset() {
        DialogFixture f;
        // The mixed-case policy values are deliberate input: they must still lock the resolution
        // to the workflow.
        WorkflowSetupDialog dlg(
            nullptr, f.inputs(Json::object(), Json{{"mode", "VIDEO_LOCKED"}, {"owner_default", "Workflow"}}));
        QCOMPARE(dlg.resolution_mode_combo->currentText(), QString("Workflow-owned"));
        for (QComboBox* c :
             {dlg.resolution_mode_combo, dlg.resolution_width_combo, dlg.resolution_height_combo})
            QVERIFY(!c->isEnabled());
        QCOMPARE(dlg.resolution_mode_combo->toolTip(),
                 QString("Workflow metadata default: workflow owns resolution for this workflow."));
        // Clearing the prompt gives the reset something to restore, so the test shows that
        // suggestions come back while the lock stays on.
        pick(dlg.prompt_combo, QString());
        QTest::mouseClick(dlg.reset_btn, Qt::LeftButton);
        QCOMPARE(dlg.prompt_combo->currentData().toString(), QString("2:text"));
        QCOMPARE(dlg.resolution_mode_combo->currentText(), QString("Workflow-owned"));
        for (QComboBox* c :
             {dlg.resolution_mode_combo, dlg.resolution_width_combo, dlg.resolution_height_combo})
            QVERIFY(!c->isEnabled());
        // The user cannot change the locked fields, so validation must not ask for anything there.
        QVERIFY(!dlg.validation_label->text().contains("resolution"));
    }

    void filters_and_visible_actions() {
        DialogFixture f;
        WorkflowSetupDialog dlg(nullptr, f.inputs());
        // The filter ignores case and outer spaces, so this matches the one control for "steps"
        // among the seven.
        QTest::keyClicks(dlg.exposed_filter_edit, "  STEPS ");
        QCOMPARE(dlg.exposed_filter_info->text(), QString("Showing 1/7 controls \u2022 1 selected in view"));
        // Filtering hides items and leaves them in the list, so the visible ones have to be
        // counted by hand.
        int shown = 0;
        for (int i = 0; i < dlg.exposed_params_list->count(); ++i)
            shown += !dlg.exposed_params_list->item(i)->isHidden();
        QCOMPARE(shown, 1);
        // Ticking leaves the info line alone until the filter text changes.
        item_by_value(dlg.exposed_params_list, "4:batch_size")->setCheckState(Qt::Checked);
        QCOMPARE(dlg.exposed_filter_info->text(), QString("Showing 1/7 controls \u2022 1 selected in view"));
        QVERIFY(dlg.preview_label->text().contains("exposed params [6]"));
        dlg.exposed_filter_edit->clear();
        QCOMPARE(dlg.exposed_filter_info->text(), QString("Showing all 7 controls \u2022 6 selected"));
        // With the filter cleared all seven controls are visible, so this button empties the whole
        // selection; the recommendation then brings back the original five.
        QTest::mouseClick(dlg.clear_controls_btn, Qt::LeftButton);
        QVERIFY(dlg.preview_label->text().contains("exposed params [0]"));
        QTest::mouseClick(dlg.recommend_controls_btn, Qt::LeftButton);
        QVERIFY(dlg.preview_label->text().contains("exposed params [5]"));

        DialogFixture g("workflows/loaders_api.json", "loaders.json");
        WorkflowSetupDialog two(nullptr, g.inputs());
        QCOMPARE(two.output_filter_info->text(), QString("Showing all 2 outputs \u2022 2 selected"));
        // No filter is set yet, so both outputs are unticked. The next steps tick Clip, hide it
        // with the filter "hero", and select what remains visible, which must add the other output
        // without dropping Clip.
        QTest::mouseClick(two.clear_visible_outputs_btn, Qt::LeftButton);
        QVERIFY(two.outputs_field_hint->text().startsWith("No outputs selected yet."));
        item_by_value(two.output_list, "31")->setCheckState(Qt::Checked);
        QTest::keyClicks(two.output_filter_edit, "hero");
        QCOMPARE(two.output_filter_info->text(), QString("Showing 1/2 outputs \u2022 0 selected in view"));
        QTest::mouseClick(two.select_visible_outputs_btn, Qt::LeftButton);
        const Json outputs = two.form().build_mapping(two.current_state())["outputs"];
        QCOMPARE(outputs.size(), std::size_t(2));  // the hidden, ticked Clip stays in the mapping
        // The filter matches no video input, so clearing the visible ones must change nothing and
        // the single stored input stays in the mapping.
        QTest::keyClicks(two.video_filter_edit, "nothing");
        QTest::mouseClick(two.clear_visible_video_btn, Qt::LeftButton);
        QCOMPARE(two.form().build_mapping(two.current_state())["video_inputs"].size(), std::size_t(1));
    }

    void output_role_follows_current_item() {
        DialogFixture f("workflows/loaders_api.json", "loaders.json");
        // Output 31 carries "Beauty", a role the drop-down does not offer, while 30 is the hero.
        Json sidecar = {{"outputs", Json::array({Json{{"node_key", "30"}, {"role", "primary"}},
                                                 Json{{"node_key", "31"}, {"role", "Beauty"}}})},
                        {"video_inputs", Json::array({"12"})}};
        WorkflowSetupDialog dlg(nullptr, f.inputs(sidecar));
        QVERIFY(!dlg.output_role_combo->isEnabled());
        QCOMPARE(dlg.output_role_combo->currentText(), QString("Auto"));
        QListWidgetItem* clip = item_by_value(dlg.output_list, "31");
        dlg.output_list->setCurrentItem(clip);
        // A stored role the drop-down lacks shows "Auto" and is kept until the user picks one.
        QVERIFY(dlg.output_role_combo->isEnabled());
        QCOMPARE(dlg.output_role_combo->currentText(), QString("Auto"));
        // The mapping is built from the current widget state without saving. The stored role comes
        // through in lower case, although the drop-down shows "Auto".
        QCOMPARE(QString::fromStdString(
                     dlg.form().build_mapping(dlg.current_state())["outputs"][1]["role"].get<std::string>()),
                 QString("beauty"));
        // The role can be edited only while the current item is also ticked, so the drop-down
        // follows the check mark as well as the selection.
        clip->setCheckState(Qt::Unchecked);
        QVERIFY(!dlg.output_role_combo->isEnabled());
        clip->setCheckState(Qt::Checked);
        QVERIFY(dlg.output_role_combo->isEnabled());
        pick(dlg.output_role_combo, "preview");
        // Qt::UserRole + 1 holds an output's role, next to its node key in Qt::UserRole.
        QCOMPARE(clip->data(Qt::UserRole + 1).toString(), QString("preview"));
        QVERIFY(dlg.outputs_field_hint->text().contains("roles: primary, preview"));
        // Unticking the hero blocks saving; hero None unblocks.
        item_by_value(dlg.output_list, "30")->setCheckState(Qt::Unchecked);
        QCOMPARE(dlg.save_btn->toolTip(),
                 QString("The selected hero output must also be enabled in Outputs."));
        pick(dlg.primary_output_combo, QString());
        QVERIFY(dlg.save_btn->isEnabled());
        // The recommendation overrides manual choices: the hero goes from none back to 30, and
        // Clip changes from "preview" to "video".
        QTest::mouseClick(dlg.recommend_output_roles_btn, Qt::LeftButton);
        QCOMPARE(dlg.primary_output_combo->currentData().toString(), QString("30"));
        QCOMPARE(clip->data(Qt::UserRole + 1).toString(), QString("video"));
    }

    void model_download_opens_only_web_addresses_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://models.example/sd15_base.safetensors" << true;
        QTest::newRow("file scheme") << "file:///etc/passwd" << false;
    }
    void model_download_opens_only_web_addresses() {
        QFETCH(QString, url);
        QFETCH(bool, opened);
        DialogFixture f;
        mapping_form::MappingFormInputs in = f.inputs();
        // A one-entry catalog whose file name matches the model the workflow uses, so the dialog
        // finds a download for it.
        in.catalog = std::make_shared<const model_catalog::CatalogIndex>(
            std::vector<Json>{Json{{"name", "SD 1.5"},
                                   {"filename", "sd15_base.safetensors"},
                                   {"save_path", "checkpoints"},
                                   {"url", url.toStdString()}}});
        WorkflowSetupDialog dlg(nullptr, std::move(in));
        QCOMPARE(dlg.model_download_btn->text(), QString("Download Model"));
        // Both rows offer the button and show the address. The scheme is judged on the click,
        // where an address that is not accepted leads to a warning.
        QCOMPARE(dlg.model_download_btn->toolTip(), url);
        UrlCatcher catcher;
        // Sends https addresses to the catcher, so no browser starts. The registration refers to a
        // local object and is therefore removed before the test ends.
        QDesktopServices::setUrlHandler("https", &catcher, "open");
        QString warning;
        // The deque gets one step when a warning is expected and none otherwise. With no steps
        // done() is true from the start, so the wait below also looks for the caught address or
        // the warning text.
        ModalDriver driver(std::deque<ModalDriver::Step>(opened ? 0 : 1, [&](QWidget* w) {
            warning = qobject_cast<QMessageBox*>(w)->text();
            qobject_cast<QMessageBox*>(w)->accept();
        }));
        // Posted to the event loop, so the click happens inside the waiting loop below, where a
        // message box can open and be answered.
        QTimer::singleShot(0, dlg.model_download_btn,
                           [&] { QTest::mouseClick(dlg.model_download_btn, Qt::LeftButton); });
        QTRY_VERIFY(driver.done() && (opened ? !catcher.urls.isEmpty() : !warning.isEmpty()));
        QDesktopServices::unsetUrlHandler("https");
        QCOMPARE(catcher.urls, opened ? QStringList{url} : QStringList{});
        if (!opened)
            QCOMPARE(warning,
                     QString("No downloadable model URL is available for the currently selected model."));
        // Without a chosen model there is nothing to match, and the button returns to its disabled
        // state with a new tooltip.
        pick(dlg.model_combo, QString());
        QCOMPARE(dlg.model_download_btn->text(), QString("No Download"));
        QVERIFY(!dlg.model_download_btn->isEnabled());
        QCOMPARE(dlg.model_download_btn->toolTip(),
                 QString("No downloadable catalog match available for the currently selected model."));
    }

    void save_rechecks_then_cancel_gives_nothing() {
        DialogFixture f;
        WorkflowSetupDialog dlg(nullptr, f.inputs());
        // Same blocked state as in the first test: the seed is to be overridden, but no seed field
        // is chosen.
        pick(dlg.seed_combo, QString());
        pick(dlg.seed_owner_combo, "houdini");
        QString warning;
        // Three windows in a row: the dialog, the warning, and the dialog again. Calling accept()
        // directly bypasses the disabled Save button, so the check made after the dialog closes is
        // what gets tested.
        ModalDriver driver({
            [](QWidget* w) { qobject_cast<QDialog*>(w)->accept(); },  // accepted while the problem stands
            [&](QWidget* w) {
                warning = qobject_cast<QMessageBox*>(w)->text();
                qobject_cast<QMessageBox*>(w)->accept();
            },
            [&](QWidget* w) {
                // The dialog again, as the user left it.
                QCOMPARE(dlg.seed_owner_combo->currentData().toString(), QString("houdini"));
                // Escape cancels the reopened dialog, which is how exec_and_get_mapping() comes to
                // return no value.
                QTest::keyClick(w, Qt::Key_Escape);
            },
        });
        QVERIFY(!dlg.exec_and_get_mapping().has_value());
        QVERIFY(driver.done());
        QCOMPARE(warning, QString("Missing required mapping: seed target."));
    }

    void save_answers_the_built_mapping() {
        DialogFixture f;
        WorkflowSetupDialog dlg(nullptr, f.inputs());
        dlg.display_name_edit->clear();
        QTest::keyClicks(dlg.display_name_edit, "  Lighthouse  ");
        // The click can only be made once the dialog is running, so the driver does it from within
        // exec_and_get_mapping().
        ModalDriver driver({[&](QWidget*) { QTest::mouseClick(dlg.save_btn, Qt::LeftButton); }});
        const auto mapping = dlg.exec_and_get_mapping();
        QVERIFY(mapping.has_value());
        // Compares the complete encoded text with a stored file, so a change to a key, a default
        // or the layout of the mapping fails here. Such a change needs the stored file updated
        // along with it.
        QCOMPARE(QString::fromStdString(workflow_mapping::encode_sidecar(*mapping)),
                 QString::fromStdString(fixture("sidecars/txt2img_built_mapping.json")));
    }

    void open_in_comfy_reads_the_file_again() {
        DialogFixture f;
        QStringList calls;
        WorkflowSetupDialog dlg(nullptr, f.inputs(),
                                [&](const QString& name, const QString& id, const Json& doc) {
                                    // Records name, id and the number of top-level entries, so
                                    // "txt2img|txt2img|7" means a document with seven of them was
                                    // handed over.
                                    calls << name + "|" + id + "|" + QString::number(doc.size());
                                });
        QTest::mouseClick(dlg.open_btn, Qt::LeftButton);
        QCOMPARE(calls, QStringList{"txt2img|txt2img|7"});
        // The inputs were parsed while the file was intact. A warning can therefore appear only if
        // the button reads the file anew.
        testkit::write_file(f.file, "{ broken");
        QString warning;
        ModalDriver driver({[&](QWidget* w) {
            warning = qobject_cast<QMessageBox*>(w)->text();
            qobject_cast<QMessageBox*>(w)->accept();
        }});
        QTimer::singleShot(0, dlg.open_btn, [&] { QTest::mouseClick(dlg.open_btn, Qt::LeftButton); });
        QTRY_VERIFY(driver.done());
        // Waits until the box is really gone before the results are read. The single recorded call
        // then shows that the broken file was not passed on.
        QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
        QVERIFY(warning.startsWith("Could not read the workflow JSON:\n"));
        QCOMPARE(calls.size(), 1);
    }
};

// The .moc include that follows covers both the test class and the URL catcher, since both are
// declared with Q_OBJECT in this source.
QTEST_MAIN(TestWorkflowSetupDialog)
#include "test_workflow_setup_dialog.moc"
