/*
 * Builds workflow cards and a collapsible section without showing them, then checks their texts,
 * enabled states and stored data. The selector tests write a workflow file and, where the case
 * needs one, a sidecar under a temporary home before the card is built from a JSON entry that
 * points at the file. User actions are simulated on the card's own widgets, and the result is read
 * back from those widgets, from the card's entry, from the callbacks and from the sidecar on disk.
 * The application style sheet and the bridge folder outlive a single test, so they are put back
 * afterwards.
 */
#include "gui/shell/theme_sheets.h"
#include "gui/widgets/status_label.h"
#include "gui/workflows/collapsible_section.h"
#include "gui/workflows/workflow_card.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/json_io.h"
#include "testkit/temp_home.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <filesystem>

using namespace orvenmark;
using gui::CollapsibleSection;
using gui::WorkflowCard;
using support::Json;
namespace fs = std::filesystem;

namespace {

// The text colour the application's sheet gives a widget.
QColor text_colour(QWidget* widget) {
    // A style sheet reaches a widget when it is polished, which normally waits until it is shown.
    // These widgets stay unshown, so without this call the palette would still hold the unstyled
    // colours.
    widget->ensurePolished();
    return widget->palette().color(widget->foregroundRole());
}

// Smallest workflow the card tests need: one node, keyed "1", with a single input.
const char* kWorkflow = R"({"1": {"class_type": "KSampler", "inputs": {"seed": 1}}})";

// Must outlive the cards it makes, because their callbacks hold a pointer to it. The tests declare
// the fixture before the card, so the card is destroyed first.
struct CardFixture {
    testkit::TempHome home;
    // Depends on home being declared above it, since members are initialised in that order. This
    // is just the path: a test has to write the file before it builds a card.
    fs::path file = home.home() / "mine" / "flow.json";
    // Entries reported through the card's last callback, oldest first, so back() is the latest
    // state.
    std::vector<Json> written;
    int setups = 0;

    std::unique_ptr<WorkflowCard> card(Json entry) {
        return std::make_unique<WorkflowCard>(
            std::move(entry), fs::path(), nullptr, [](const Json&) {}, [this](WorkflowCard*) { ++setups; },
            [this](const Json& wf) { written.push_back(wf); });
    }
    // With stale_path the entry names gone.json, which is never written, while the id stays
    // "flow". That lets a test tell a lookup by path from a lookup by id.
    Json entry(bool stale_path = false) const {
        return Json{{"id", "flow"},
                    {"name", "Flow"},
                    {"source", "Local"},
                    {"path", stale_path ? (home.home() / "gone.json").string() : file.string()}};
    }
};

}  // namespace

class TestWorkflowCard : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function and data row, so the dark sheet set by one test
    // cannot colour the next.
    void cleanup() { qApp->setStyleSheet({}); }

    void selector_and_actions_data() {
        QTest::addColumn<QString>("sidecar");  // empty: none
        QTest::addColumn<bool>("stale_path");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("combo_text");
        QTest::addColumn<bool>("combo_enabled");
        QTest::addColumn<QString>("entry_version");
        QTest::addColumn<QString>("setup_text");
        QTest::addColumn<bool>("setup_enabled");
        QTest::addColumn<bool>("file_actions");
        // A workflow file without a sidecar can still be set up, but there is no saved version to
        // choose.
        QTest::newRow("no sidecar") << "" << false << false << "v?" << false << ""
                                    << "Setup" << true << false;
        QTest::newRow("saved, not ready")
            << R"({"workflow_version": 3})" << false << false << "v3" << true << "3"
            << "Edit Setup" << true << false;
        QTest::newRow("saved and ready")
            << R"({"workflow_version": 3})" << false << true << "v3" << true << "3"
            << "Edit Setup" << true << true;
        // The selector has no entry for 12, so it shows "v?" yet stays enabled, and the entry
        // still carries the real "12".
        QTest::newRow("version above ten")
            << R"({"workflow_version": 12})" << false << true << "v?" << true << "12"
            << "Edit Setup" << true << true;
        // The sidecar is written beside the real file, but the entry points elsewhere, so its
        // version 3 is not picked up. Even a ready mapping leaves the file buttons off here.
        QTest::newRow("stale path") << R"({"workflow_version": 3})" << true << true << "v?" << false << ""
                                    << "Setup" << false << false;
    }
    void selector_and_actions() {
        QFETCH(QString, sidecar);
        QFETCH(bool, stale_path);
        QFETCH(bool, ready);
        QFETCH(QString, combo_text);
        QFETCH(bool, combo_enabled);
        QFETCH(QString, entry_version);
        QFETCH(QString, setup_text);
        QFETCH(bool, setup_enabled);
        QFETCH(bool, file_actions);
        CardFixture f;
        testkit::write_file(f.file, kWorkflow);
        if (!sidecar.isEmpty())
            testkit::write_file(workflow_mapping::workflow_mapping_sidecar_path(f.file),
                                sidecar.toStdString());
        // A file named after the id in the shipped folder must not stand in for a stale path.
        workflow_mapping::set_bridge_dir(f.home.home() / "bridge");
        testkit::write_file(f.home.home() / "bridge" / "workflows" / "flow.json", kWorkflow);
        auto card = f.card(f.entry(stale_path));
        card->set_mapping_ready(ready);

        // Index 0 is "v?" and the numbered versions follow it, so index 5 is "v5".
        QCOMPARE(card->version_combo()->count(), 11);
        QCOMPARE(card->version_combo()->currentText(), combo_text);
        QCOMPARE(card->version_combo()->isEnabled(), combo_enabled);
        QCOMPARE(card->version_combo()->toolTip(),
                 combo_enabled ? QString("Choose the saved workflow setup version.")
                               : QString("Save Setup once to create versioned workflow metadata."));
        // A missing version and an empty one both read as "" here.
        QCOMPARE(QString::fromStdString(card->wf_info().value("version", "")), entry_version);
        QCOMPARE(card->setup_btn()->text(), setup_text);
        QCOMPARE(card->setup_btn()->isEnabled(), setup_enabled);
        QCOMPARE(card->open_workflow_file_btn()->isEnabled(), file_actions);
        QCOMPARE(card->reveal_workflow_file_btn()->isEnabled(), file_actions);
        QCOMPARE(card->edit_btn()->isEnabled(), file_actions);
        // The tooltip is empty exactly when the button works; a disabled button has to carry some
        // text.
        QCOMPARE(card->edit_btn()->toolTip().isEmpty(), file_actions);
        // isHidden() reports an explicit hide. isVisible() would be false for any widget of a card
        // that was never shown.
        QVERIFY(card->ver_lbl()->isHidden());
        if (setup_enabled) {
            QTest::mouseClick(card->setup_btn(), Qt::LeftButton);
            QCOMPARE(f.setups, 1);
        }
        // The folder is set through a free function and would otherwise still point into this
        // test's temporary home.
        workflow_mapping::set_bridge_dir({});
    }

    void choosing_a_version_writes_the_sidecar() {
        CardFixture f;
        testkit::write_file(f.file, kWorkflow);
        const fs::path sidecar = workflow_mapping::workflow_mapping_sidecar_path(f.file);
        testkit::write_file(sidecar,
                            R"({"workflow_version": 2, "workflow_identity": {"version": 2}, "prompt": "x"})");
        auto card = f.card(f.entry());
        QCOMPARE(card->version_combo()->currentText(), QString("v2"));
        // Drops whatever was reported during construction, so the entry checked below comes from
        // the choice itself.
        f.written.clear();

        card->version_combo()->setCurrentIndex(5);
        QCOMPARE(card->version_combo()->currentText(), QString("v5"));
        // Both places that hold the version must move from 2 to 5 while the unrelated "prompt" key
        // survives. Comparing encoded text also pins the layout of the file. The sidecar stores a
        // number, the card's entry the string "5".
        QCOMPARE(testkit::read_file(sidecar),
                 workflow_mapping::encode_sidecar(Json::parse(
                     R"({"workflow_version": 5, "workflow_identity": {"version": 5}, "prompt": "x"})")));
        QVERIFY(!f.written.empty());
        QCOMPARE(f.written.back().value("version", ""), std::string("5"));

        // "v?" writes nothing and puts the stored version back.
        const std::string before = testkit::read_file(sidecar);
        // The old text is back as soon as setCurrentIndex() returns, so the card reverts the
        // choice within that call.
        card->version_combo()->setCurrentIndex(0);
        QCOMPARE(card->version_combo()->currentText(), QString("v5"));
        QCOMPARE(testkit::read_file(sidecar), before);
    }

    // An empty sidecar object holds nothing to version: nothing is written, the choice reverts.
    void empty_sidecar_is_left_alone() {
        CardFixture f;
        testkit::write_file(f.file, kWorkflow);
        const fs::path sidecar = workflow_mapping::workflow_mapping_sidecar_path(f.file);
        testkit::write_file(sidecar, "{}");
        auto card = f.card(f.entry());
        card->version_combo()->setCurrentIndex(4);
        QCOMPARE(card->version_combo()->currentText(), QString("v?"));
        QCOMPARE(testkit::read_file(sidecar), std::string("{}"));
    }

    // A hosted runtime swaps the selector and buttons for a plain version label, the reverse of a
    // local card, where that label is hidden.
    void hosted_card_has_no_actions() {
        testkit::TempHome home;
        WorkflowCard card(Json{{"id", "cloud"},
                               {"name", "Cloud"},
                               {"category", "Image"},
                               {"runtime", {{"kind", "hosted_api"}}},
                               {"required_nodes", {"X"}}},
                          fs::path());
        QVERIFY(!card.version_combo());
        QVERIFY(!card.setup_btn() && !card.edit_btn() && !card.open_workflow_file_btn());
        // Searching the widget tree also catches a button that has no accessor.
        QVERIFY(card.findChildren<QPushButton*>().isEmpty());
        QCOMPARE(card.ver_lbl()->text(), QString("v?"));
        QVERIFY(!card.ver_lbl()->isHidden());
        QVERIFY(!card.nodes_lbl());  // a hosted runtime brings its own nodes

        // Contrast case without a runtime: the node list appears, and the absent name falls back
        // to "Unknown".
        WorkflowCard local(Json{{"id", "l"}, {"required_nodes", {"A", "B"}}}, fs::path());
        QVERIFY(local.nodes_lbl());
        QCOMPARE(local.nodes_lbl()->toolTip(), QString("Required nodes: A, B"));
        QCOMPARE(local.name_lbl()->toolTip(), QString("Unknown"));
    }

    void names_badges_and_callouts() {
        testkit::TempHome home;
        qApp->setStyleSheet(themes::DARK_STYLE());
        std::vector<Json> written;
        WorkflowCard card(Json{{"id", "c"}, {"name", "<b>Bold</b>"}}, fs::path(), nullptr, {}, {},
                          [&](const Json& wf) { written.push_back(wf); });
        QVERIFY(!card.name_lbl()->text().contains("<b>"));
        // A blank name is refused and the old one kept; other names are trimmed before they are
        // stored and reported. The entry keeps the markup as typed, and only the label text is
        // altered for display.
        card.set_display_name("   ");
        QCOMPARE(QString::fromStdString(card.wf_info()["name"].get<std::string>()), QString("<b>Bold</b>"));
        card.set_display_name("  New  ");
        QCOMPARE(QString::fromStdString(card.wf_info()["name"].get<std::string>()), QString("New"));
        QCOMPARE(written.back()["name"].get<std::string>(), std::string("New"));

        // A status the badge does not know becomes "info", while "OK" is accepted regardless of
        // case.
        card.set_status_badge("error", "  Broken  ");
        QCOMPARE(card.status_lbl()->status(), QString("info"));
        QCOMPARE(card.status_lbl()->text(), QString("Broken"));
        card.set_status_badge("OK", "Ready");
        QCOMPARE(card.status_lbl()->status(), QString("ok"));
        QCOMPARE(text_colour(card.status_lbl()), QColor("#8fd19e"));

        // Blank text hides the line whatever tone comes with it. The tone is stored in lower case,
        // and the colour check below shows that the sheet follows it.
        card.set_mapping_meta("  ", "warn");
        QVERIFY(card.meta_lbl()->isHidden());
        card.set_mapping_meta("Needs: <script>", "WARN");
        QVERIFY(!card.meta_lbl()->isHidden());
        QVERIFY(!card.meta_lbl()->text().contains("<script>"));
        QCOMPARE(card.meta_lbl()->property("tone").toString(), QString("warn"));
        QCOMPARE(text_colour(card.meta_lbl()), QColor("#e0b06d"));
    }

    void section_header_and_count() {
        CollapsibleSection section("Things", nullptr, true);
        QCOMPARE(section.header()->text(), QString("▾  Things"));
        section.set_count(0);
        QCOMPARE(section.header()->text(), QString("▾  Things  (0)"));
        // Toggling rewrites the header without its count, so "(0)" disappears until set_count() is
        // called again. A count of zero is shown, not left out.
        QTest::mouseClick(section.header(), Qt::LeftButton);
        QCOMPARE(section.header()->text(), QString("▸  Things"));
        QVERIFY(section.content()->isHidden());
        section.set_count(4);
        QCOMPARE(section.header()->text(), QString("▸  Things  (4)"));
        CollapsibleSection closed("Shut", nullptr, false);
        QCOMPARE(closed.header()->text(), QString("▸  Shut"));
        QVERIFY(closed.content()->isHidden());
    }
};

// Creates the QApplication the widgets need and runs the private slots. The .moc include below
// supplies the meta-object for the class declared in this file.
QTEST_MAIN(TestWorkflowCard)
#include "test_workflow_card.moc"
