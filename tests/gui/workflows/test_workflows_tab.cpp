/*
 * Drives a live workflows page against a temporary home and checks what a user would see and what
 * ends up on disk. PageFixture plants a manifest, a folder of user workflows and the config entry
 * that links it, then builds the page with a host whose callbacks lead back into the fixture.
 * Loads, node checks and setups finish after the call that starts them, so the tests wait for a
 * signal or poll a condition before they compare. Cards are replaced when the page reloads, so
 * they are looked up again by id and not kept. Loopback servers play the engine, and the setup
 * dialog is either clicked from a timer or replaced by a callback.
 */
#include "gui/shell/theme_sheets.h"
#include "gui/widgets/path_picker.h"
#include "gui/widgets/status_label.h"
#include "gui/workflows/collapsible_section.h"
#include "gui/workflows/local_workflow_card.h"
#include "gui/workflows/workflow_card.h"
#include "gui/workflows/workflows_tab.h"
#include "manager/app/config.h"
#include "manager/service/figma_payloads.h"
#include "manager/service/state.h"
#include "manager/workflows/workflow_cache.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/json_io.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_home.h"
#include "testkit/written_state.h"

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <filesystem>

using namespace orvenmark;
using gui::WorkflowCard;
using gui::WorkflowsTab;
using support::Json;
using testkit::FakeHttpServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Paths are relative to OM_TEST_FIXTURES, a macro that has to be defined for this target at build
// time.
std::string fixture(const std::string& relative) {
    return testkit::read_file(fs::path(OM_TEST_FIXTURES) / relative);
}

// A complete mapping of workflows/txt2img_api.json, as the mapping dialog answers it.
Json valid_txt2img_mapping() {
    return Json::parse(fixture("sidecars/txt2img_mapping_ready.json"));
}

// Stands for an engine that is not running, without opening a socket. Asking it for node
// definitions throws, so code that skips the reachability answer ends in an error and not in an
// empty definition list.
mapping_status::EngineProbe engine_down() {
    mapping_status::EngineProbe p;
    p.url = [] { return std::string("http://127.0.0.1:9"); };
    p.check_server = [](const std::string&, double) { return false; };
    p.get_node_definitions = [](const std::string&, double) -> Json { throw std::runtime_error("down"); };
    return p;
}

// Catches the URLs the page hands to the browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QStringList urls;
public slots:
    // QDesktopServices finds this slot by its name string and passes a QUrl, so a change of the
    // name or the parameter has to be matched where the handler is registered.
    void open(const QUrl& url) { urls << url.toString(); }
};

// A home with a shipped manifest (two hosted, one product-local) and a linked folder of user workflows.
struct PageFixture {
    // Has to stay ahead of linked, whose initialiser calls home.home(). Members are built in
    // declaration order, and the home is then also the last of them to be destroyed.
    testkit::TempHome home;
    service::ServiceState state;
    // Read through the host's callbacks at the time of each call, so a test may change it after
    // the page is built, for example to let the engine vanish between two node checks.
    std::string engine_url = "http://127.0.0.1:9";
    // A path and nothing more at first: write_user_workflows() puts the files there and link()
    // records the folder in the config.
    fs::path linked = home.home() / "mine";

    // Both overrides outlive a single fixture object, which is why the destructor resets them.
    // Otherwise the next test would look for its workflows in a home that is gone.
    PageFixture() {
        workflow_cache::detail::set_shipped_workflows_dir_for_tests(home.home() / "bridge" / "workflows");
        workflow_mapping::set_bridge_dir(home.home() / "bridge");
    }
    ~PageFixture() {
        workflow_cache::detail::set_shipped_workflows_dir_for_tests(std::nullopt);
        workflow_mapping::set_bridge_dir({});
    }
    // The three entries differ on purpose for the node check. cloud_portrait is marked hosted and
    // still names a required node, cloud_video has neither a runtime nor a node list, and
    // flux_local needs one node type that the fake engine does not offer.
    void write_manifest() const {
        home.write("bridge/workflows/manifest.json", R"({
          "workflows": [
            {"id": "cloud_portrait", "name": "Cloud Portrait", "category": "Image", "description": "Hosted portrait.",
             "runtime": {"kind": "hosted_api"}, "required_nodes": ["HostedOnly"]},
            {"id": "cloud_video", "name": "Cloud Video", "category": "Video", "description": "Hosted video."}
          ],
          "local_workflows": [
            {"id": "flux_local", "name": "Flux Local", "category": "Image", "description": "Runs on your GPU.",
             "required_nodes": ["FluxLoader"]}
          ]})");
    }
    void write_user_workflows() const {
        home.write("mine/txt2img.json", fixture("workflows/txt2img_api.json"));
        // The name carries markup so that the tests can show it arriving as literal text in cards,
        // state and reports. The card's id comes from the file name, sketch, and not from this
        // field.
        home.write("mine/sketch.json",
                   R"({"name": "Sketch </b><i>x</i>", "1": {"class_type": "KSampler", "inputs": {}}})");
    }
    // Call it before page() when the first load should already include the user folder. The test
    // that links through the button leaves it out.
    void link() const {
        config::update_config(
            [&](config::ConfigDocument& doc) { doc["local_workflows_dir"] = linked.string(); });
    }
    // The callbacks capture this and the state is handed over as a pointer, so the fixture must
    // outlive the page. The tests declare the fixture first, which makes the page go first at the
    // end of the scope.
    gui::WorkflowsTabHost host() {
        gui::WorkflowsTabHost h;
        h.state = &state;
        h.engine_url = [this] { return engine_url; };
        h.node_check_url = [this] { return engine_url; };
        h.mapping_probe = [] { return engine_down(); };
        return h;
    }
    // Returns once the first load has ended, so callers can look at cards() straight away.
    std::unique_ptr<WorkflowsTab> page() {
        auto tab = std::make_unique<WorkflowsTab>(host());
        wait_loaded(*tab);
        return tab;
    }
    // Kept as a void function because the QTRY macros leave the enclosing function with a plain
    // return when they fail.
    static void wait_loaded(WorkflowsTab& tab) { QTRY_VERIFY_WITH_TIMEOUT(!tab.loading(), 20000); }
};

QStringList card_names(const WorkflowsTab& tab) {
    QStringList out;
    // An entry in cards() can be null, so it is tested before use. The names come out in the order
    // in which the page holds its cards.
    for (const auto& card : tab.cards())
        if (card) out << QString::fromStdString(card->wf_info().value("name", ""));
    return out;
}

// Gives null for an id without a card. The pointer is good until the next reload, so callers fetch
// it again after anything that may rebuild the cards.
WorkflowCard* card_by_id(const WorkflowsTab& tab, const std::string& id) {
    for (const auto& card : tab.cards())
        if (card && card->wf_info().value("id", "") == id) return card.data();
    return nullptr;
}

}  // namespace

class TestWorkflowsTab : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qApp->setStyleSheet(themes::get_theme("Dark")); }

    void lists_and_publishes_every_source() {
        PageFixture f;
        f.write_manifest();
        f.write_user_workflows();
        f.link();
        auto tab = f.page();

        // The order is hosted entries, then the product's local ones, then the user's. The file
        // without a display name of its own choosing appears under its stem, txt2img, and the
        // markup in the other name is kept letter for letter.
        QCOMPARE(card_names(*tab).join(" | "),
                 QString("Cloud Portrait | Cloud Video | Flux Local | Sketch </b><i>x</i> | txt2img"));
        // The arrow in the header text tells open from collapsed: the product's local section
        // starts open and the other two start closed. The number in brackets counts the cards of
        // that section.
        QCOMPARE(tab->local_section()->header()->text(), QString("▾  Orvenmark Local Workflows  (1)"));
        QCOMPARE(tab->user_section()->header()->text(), QString("▸  User Local Workflows  (2)"));
        QCOMPARE(tab->cloud_section()->header()->text(), QString("▸  Orvenmark Cloud Workflows  (2)"));
        QVERIFY(qobject_cast<gui::LocalWorkflowCard*>(card_by_id(*tab, "flux_local")));
        // A hosted workflow needs no setup on this machine, so its card has a hidden status line
        // and no setup button at all.
        QVERIFY(card_by_id(*tab, "cloud_portrait")->status_lbl()->isHidden());
        QVERIFY(!card_by_id(*tab, "cloud_portrait")->setup_btn());
        WorkflowCard* user = card_by_id(*tab, "txt2img");
        // No sidecar file lies beside txt2img.json yet, and that is what the card reports.
        QCOMPARE(user->status_lbl()->text(), QString("Setup required"));
        QVERIFY(!user->meta_lbl()->isHidden());
        QCOMPARE(user->setup_btn()->text(), QString("Setup"));

        // Counts the files of the linked folder, 2, and not the 5 cards on the page.
        QCOMPARE(tab->local_wf_status()->text(), QString("Loaded 2 workflow(s)"));
        QCOMPARE(tab->local_wf_status()->status(), QString("ok"));
        QVERIFY(tab->local_wf_hint()->text().startsWith("Use Setup / Edit Setup"));
        // One button serves both directions. While a folder is linked it offers to unload it, is
        // styled through the danger property, and the path field is locked.
        QCOMPARE(tab->local_wf_btn()->text(), QString("Unload"));
        QCOMPARE(tab->local_wf_btn()->property("danger").toBool(), true);
        QVERIFY(tab->local_wf_picker()->line()->isReadOnly());

        // The cloud notice links the account page of the portal's site.
        const auto notices = tab->cloud_section()->content()->findChildren<QLabel*>();
        bool linked_notice = false;
        for (QLabel* l : notices)
            linked_notice |= l->text().contains("href=\"https://orvenmark.com/account\"");
        QVERIFY(linked_notice);

        // Reads the state file back from disk and not f.state, so this also proves that the load
        // saved what it published.
        const Json saved = testkit::written_state_json();
        QStringList published;
        for (const Json& e : saved["workflows"])
            published << QString::fromStdString(e["id"].get<std::string>() + "/" +
                                                e["source"].get<std::string>());
        QCOMPARE(published.join(","), QString("cloud_portrait/API,cloud_video/API,flux_local/OrvenmarkLocal,"
                                              "sketch/Local,txt2img/Local"));
        QCOMPARE(saved["local_workflows_dir"].get<std::string>(), f.linked.string());

        // Opens the two sections that start collapsed, so that the picture has the cards of all
        // three sections in it. The short wait lets the layout settle before the grab.
        tab->resize(760, 900);
        tab->cloud_section()->toggle();
        tab->user_section()->toggle();
        tab->show();
        QTest::qWait(50);
        // Under the build folder, beside the test program.
        const QString png = QCoreApplication::applicationDirPath() + "/workflows_tab.png";
        QVERIFY(tab->grab().save(png));
    }

    void nothing_found_leaves_state_untouched() {
        PageFixture f;
        // An entry from an earlier run, with neither a manifest nor a linked folder to replace it.
        // A load that finds nothing must leave it both in memory and on disk, where the whole
        // document is compared before and after.
        f.state.workflows = Json::array({Json{{"id", "kept"}}});
        f.state.save();
        const std::string before = testkit::written_state_json().dump();
        auto tab = f.page();
        QVERIFY(tab->cards().empty());
        QCOMPARE(testkit::written_state_json().dump(), before);
        QCOMPARE(f.state.workflows.size(), std::size_t(1));
        QCOMPARE(tab->local_wf_btn()->text(), QString("Load"));
        QCOMPARE(tab->local_wf_btn()->property("primary").toBool(), true);
    }

    void link_and_unlink_the_folder() {
        PageFixture f;
        f.write_manifest();
        f.write_user_workflows();
        auto tab = f.page();
        // The user files exist already but the folder is not linked, so the manifest's 2 + 1
        // entries are all there is.
        QCOMPARE(card_names(*tab).size(), 3);

        // A folder that does not exist is turned down within the click itself, so the status can
        // be read without waiting.
        tab->local_wf_picker()->set_path(QString::fromStdString((f.home.home() / "nowhere").string()));
        QTest::mouseClick(tab->local_wf_btn(), Qt::LeftButton);
        QCOMPARE(tab->local_wf_status()->text(), QString("Directory does not exist"));
        QCOMPARE(tab->local_wf_status()->status(), QString("error"));

        // The padding has to be gone by the time the path reaches the config, which is compared
        // with the bare path below.
        tab->local_wf_picker()->set_path("  " + QString::fromStdString(f.linked.string()) + "  ");
        // Created after the first load has finished, so the signal it waits for belongs to the
        // reload that the click starts.
        QSignalSpy loaded(tab.get(), &WorkflowsTab::workflows_loaded);
        QTest::mouseClick(tab->local_wf_btn(), Qt::LeftButton);
        QVERIFY(loaded.wait(20000));
        QCOMPARE(QString::fromStdString(config::get_string(config::load_config(), "local_workflows_dir")),
                 QString::fromStdString(f.linked.string()));
        QCOMPARE(card_names(*tab).size(), 5);
        QCOMPARE(tab->local_wf_btn()->text(), QString("Unload"));

        // The second click on the same button unlinks. The config value reads as empty, the 5
        // cards fall back to 3 and the path field can be edited again.
        QTest::mouseClick(tab->local_wf_btn(), Qt::LeftButton);
        QVERIFY(loaded.wait(20000));
        QCOMPARE(QString::fromStdString(config::get_string(config::load_config(), "local_workflows_dir")),
                 QString());
        QCOMPARE(card_names(*tab).size(), 3);
        QCOMPARE(tab->local_wf_status()->text(), QString("No folder set"));
        QVERIFY(tab->local_wf_picker()->path().isEmpty());
        QVERIFY(!tab->local_wf_picker()->line()->isReadOnly());
        QVERIFY(tab->local_wf_hint()->text().startsWith("Pick a Local Workflow Folder above"));
    }

    void node_check_only_hosted_asks_nothing() {
        PageFixture f;
        f.home.write("bridge/workflows/manifest.json",
                     R"({"workflows": [{"id": "c", "name": "C", "runtime": {"kind": "hosted_api"}}]})");
        // Serves to count requests: with nothing but a hosted workflow on the page, not even the
        // reachability question may be sent.
        FakeHttpServer server;
        server.reply("GET", "/system_stats", 200, "{}");
        f.engine_url = server.url();
        auto tab = f.page();
        QTest::mouseClick(tab->check_nodes_btn(), Qt::LeftButton);
        QTRY_VERIFY(tab->check_nodes_btn()->isEnabled());
        QCOMPARE(server.request_count(), std::size_t(0));
        QVERIFY(tab->missing_box()->isHidden());
        QVERIFY(tab->cards().front()->status_lbl()->isHidden());
    }

    void node_check_shows_missing_types() {
        PageFixture f;
        f.write_manifest();
        f.write_user_workflows();
        f.link();
        FakeHttpServer server;
        server.reply("GET", "/system_stats", 200, "{}");
        // The engine offers five node types and leaves out KSampler and FluxLoader. The graph of
        // txt2img uses KSampler among others, so exactly one type is missing there.
        Json info = Json::object();
        for (const char* t :
             {"CheckpointLoaderSimple", "CLIPTextEncode", "EmptyLatentImage", "VAEDecode", "SaveImage"})
            info[t] = Json::object();
        server.reply("GET", "/object_info", 200, info.dump());
        f.engine_url = server.url();
        auto tab = f.page();
        QTest::mouseClick(tab->check_nodes_btn(), Qt::LeftButton);
        // The button is disabled inside the click. This is what gives the wait on the next line
        // its meaning, since an enabled button then says that the check is over.
        QVERIFY(!tab->check_nodes_btn()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(tab->check_nodes_btn()->isEnabled(), 10000);
        QCOMPARE(card_by_id(*tab, "flux_local")->status_lbl()->text(),
                 QString("Missing 1 node(s): FluxLoader"));
        QCOMPARE(card_by_id(*tab, "sketch")->status_lbl()->text(), QString("Missing 1 node(s): KSampler"));
        QCOMPARE(card_by_id(*tab, "txt2img")->status_lbl()->text(), QString("Missing 1 node(s): KSampler"));
        // An empty list of required nodes passes the check, while the hosted card is left out of
        // it even though the engine lacks its HostedOnly node.
        QCOMPARE(card_by_id(*tab, "cloud_video")->status_lbl()->text(), QString("All nodes installed"));
        QVERIFY(card_by_id(*tab, "cloud_portrait")->status_lbl()->isHidden());
        QVERIFY(!tab->missing_box()->isHidden());
        // The report is grouped by node type and not by workflow: KSampler is missing in two
        // workflows and still takes one line, which names both.
        QCOMPARE(
            tab->missing_text()->toPlainText(),
            QString(
                "  FluxLoader  (used by: Flux Local)\n  KSampler  (used by: Sketch </b><i>x</i>, txt2img)"));

        // An engine that stopped: the check only re-enables the button.
        f.engine_url = "http://127.0.0.1:" + std::to_string(testkit::refused_port());
        QTest::mouseClick(tab->check_nodes_btn(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(tab->check_nodes_btn()->isEnabled(), 10000);
        // The earlier report stays on screen, since a failed check brought no new findings to
        // replace it.
        QVERIFY(!tab->missing_box()->isHidden());
    }

    void setup_through_the_dialog_seam() {
        PageFixture f;
        f.write_user_workflows();
        f.link();
        auto tab = f.page();
        const fs::path file = f.linked / "txt2img.json";
        const fs::path sidecar = workflow_mapping::workflow_mapping_sidecar_path(file);

        // The real dialog: Cancel writes nothing.
        QString cancelled_title;
        QTimer closer;
        // A modal dialog runs its own event loop, so the test acts on it from a timer that fires
        // inside that loop. Ticks before the dialog is up find no modal widget and do nothing.
        closer.setInterval(20);
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            // Copied before reject(), because the dialog may not outlive its closing. The title
            // then doubles as the sign that the dialog was seen.
            cancelled_title = dialog->windowTitle();
            dialog->reject();
            closer.stop();
        });
        closer.start();
        QTest::mouseClick(card_by_id(*tab, "txt2img")->setup_btn(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!cancelled_title.isEmpty(), 10000);
        QCOMPARE(cancelled_title, QString("Workflow Setup — txt2img"));
        // That a file does not appear cannot be waited for, so a late write gets 100 ms to show
        // itself.
        QTest::qWait(100);
        QVERIFY(!fs::exists(sidecar));

        int asked = 0;
        QString asked_name;
        std::size_t asked_params = 0;
        // From here on the callback answers in place of the dialog. An outcome without a mapping
        // counts as Cancel, and the request shows that the workflow was parsed before anyone was
        // asked.
        tab->set_setup_dialog([&](QWidget*, const gui::WorkflowSetupRequest& request) {
            ++asked;
            asked_name = QString::fromStdString(request.workflow_name);
            asked_params = request.parsed.params.size();
            return gui::WorkflowSetupOutcome{};  // Cancel
        });
        QTest::mouseClick(card_by_id(*tab, "txt2img")->setup_btn(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(asked, 1, 10000);
        QCOMPARE(asked_name, QString("txt2img"));
        QVERIFY(asked_params > 0);
        QTest::qWait(100);
        QVERIFY(!fs::exists(sidecar));

        // An outcome with a mapping counts as Save: the page writes the sidecar and refreshes the
        // card.
        tab->set_setup_dialog([&](QWidget*, const gui::WorkflowSetupRequest&) {
            Json mapping = valid_txt2img_mapping();
            mapping["display_name"] = "Text to Image";
            return gui::WorkflowSetupOutcome{mapping, {}};
        });
        QTest::mouseClick(card_by_id(*tab, "txt2img")->setup_btn(), Qt::LeftButton);
        // The card is looked up anew on each poll, so the check holds whether the card is updated
        // in place or replaced.
        QTRY_VERIFY_WITH_TIMEOUT(card_by_id(*tab, "txt2img")->status_lbl()->text().startsWith("Ready"),
                                 10000);
        WorkflowCard* card = card_by_id(*tab, "txt2img");
        QVERIFY(fs::exists(sidecar));
        // The mapping's display name reaches the name label, while the id used for the lookup
        // stays that of the file, txt2img.
        QCOMPARE(card->name_lbl()->toolTip(), QString("Text to Image"));
        QCOMPARE(card->setup_btn()->text(), QString("Edit Setup"));
        QVERIFY(card->edit_btn()->isEnabled());
        QVERIFY(card->version_combo()->isEnabled());
        // The published entry carries the new name into the next save.
        bool renamed = false;
        for (const Json& e : f.state.workflows) renamed |= e.value("name", "") == "Text to Image";
        QVERIFY(renamed);

        // A reload while the dialog is open replaces the card: the mapping is still saved and the
        // card that shows the file now is refreshed.
        QPointer<WorkflowCard> old_card(card_by_id(*tab, "txt2img"));
        // The callback occupies the UI thread as an open dialog would, so it turns the event loop
        // itself; without that the reload could not finish. It goes on until old_card has become
        // null, which proves that the card which asked for the setup is gone before the answer is
        // given.
        tab->set_setup_dialog([&](QWidget*, const gui::WorkflowSetupRequest&) {
            tab->load_workflows();
            QElapsedTimer clock;
            clock.start();
            while ((tab->loading() || old_card) && clock.elapsed() < 20000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            Json mapping = valid_txt2img_mapping();
            mapping["display_name"] = "Renamed While Open";
            return gui::WorkflowSetupOutcome{mapping, {}};
        });
        QTest::mouseClick(old_card->setup_btn(), Qt::LeftButton);
        // The null test comes first because the reload may leave a moment in which no card has
        // this id.
        QTRY_VERIFY_WITH_TIMEOUT(
            card_by_id(*tab, "txt2img") &&
                card_by_id(*tab, "txt2img")->name_lbl()->toolTip() == QString("Renamed While Open"),
            20000);
        QVERIFY(!old_card);
        QCOMPARE(QString::fromStdString(
                     workflow_mapping::load_workflow_mapping_sidecar(file).value("display_name", "")),
                 QString("Renamed While Open"));
    }

    // End to end: the setup parse asks the engine for node definitions, the real dialog opens on
    // an editor-format workflow, Save writes the sidecar and the card reads it back as ready.
    void setup_saves_through_the_real_dialog() {
        PageFixture f;
        FakeHttpServer engine;
        engine.reply("GET", "/system_stats", 200, R"({"system": {}, "devices": []})");
        engine.reply("GET", "/object_info", 200, fixture("engine/object_info.json"));
        f.engine_url = engine.url();
        f.home.write("mine/lighthouse.json", fixture("workflows/txt2img_editor.json"));
        f.link();
        gui::WorkflowsTabHost host = f.host();
        // Replaces the probe from f.host(), which reports the engine as down, by the one the
        // program uses.
        host.mapping_probe = [] { return mapping_status::default_engine_probe(); };
        WorkflowsTab tab(host);
        PageFixture::wait_loaded(tab);
        const fs::path file = f.linked / "lighthouse.json";
        QString title, readiness;
        QTimer saver;
        saver.setInterval(20);
        QObject::connect(&saver, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            // Stopped before the dialog is touched, so that no further tick can act on it while
            // the click is being handled.
            saver.stop();
            title = dialog->windowTitle();
            // Takes the first line edit in the dialog as the name field. A line edit placed ahead
            // of it would receive the text instead.
            auto* name = dialog->findChild<QLineEdit*>();
            name->setText("Lighthouse at Dusk");
            for (QPushButton* b : dialog->findChildren<QPushButton*>())
                if (b->text() == "&Save" || b->text() == "Save") {
                    // A disabled Save button leaves its tooltip here, so a failing comparison with
                    // "enabled" prints the reason the dialog gives.
                    readiness = b->isEnabled() ? "enabled" : b->toolTip();
                    QTest::mouseClick(b, Qt::LeftButton);
                }
        });
        saver.start();
        QTest::mouseClick(card_by_id(tab, "lighthouse")->setup_btn(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(workflow_mapping::workflow_mapping_sidecar_path(file)), 15000);
        QCOMPARE(title, QString("Workflow Setup \u2014 lighthouse"));
        QCOMPARE(readiness, QString("enabled"));
        QVERIFY(engine.wait_for_requests(1));
        const Json sidecar = workflow_mapping::load_workflow_mapping_sidecar(file);
        QCOMPARE(QString::fromStdString(sidecar.value("display_name", "")), QString("Lighthouse at Dusk"));
        // The sidecar records the hash of the graph it was made for, and it has to match the hash
        // computed from the file now.
        QCOMPARE(QString::fromStdString(sidecar["workflow_identity"].value("graph_hash", "")),
                 QString::fromStdString(workflow_mapping::workflow_graph_hash(file)));
        // The file holds exactly the sidecar text form of what was saved.
        QCOMPARE(
            QString::fromStdString(testkit::read_file(workflow_mapping::workflow_mapping_sidecar_path(file))),
            QString::fromStdString(workflow_mapping::encode_sidecar(sidecar)));
        // The test typed a name and nothing else, so this prompt input is the one the dialog
        // filled in by itself.
        QCOMPARE(QString::fromStdString(sidecar["prompt"].value("input_name", "")), QString("text"));
        QTRY_VERIFY_WITH_TIMEOUT(card_by_id(tab, "lighthouse")->status_lbl()->text().startsWith("Ready ("),
                                 15000);
    }

    void edit_in_comfyui_opens_the_uploaded_page() {
        PageFixture f;
        f.write_user_workflows();
        f.link();
        FakeHttpServer server;
        server.reply("GET", "/system_stats", 200, "{}");
        server.reply("POST", "/api/userdata/*", 200, "{}");
        f.engine_url = server.url();
        auto tab = f.page();
        UrlCatcher catcher;
        // The handler is registered for the whole process and refers to a local object, so it is
        // taken out again before the catcher goes out of scope.
        QDesktopServices::setUrlHandler("http", &catcher, "open");
        tab->open_local_workflow_in_comfy(card_by_id(*tab, "txt2img")->wf_info());
        QTRY_COMPARE_WITH_TIMEOUT(catcher.urls.size(), 1, 10000);
        QDesktopServices::unsetUrlHandler("http");
        // The slashes inside the stored name are encoded as %2F, which keeps the name a single
        // path segment. The part between the prefix and .html is left open by the test.
        QVERIFY2(catcher.urls.front().startsWith(
                     QString::fromStdString(server.url("/api/userdata/orvenmark%2Fedit_tmp%2Ftxt2img-"))),
                 qPrintable(catcher.urls.front()));
        QVERIFY(catcher.urls.front().endsWith(".html"));

        // An engine that does not answer: a warning, no browser.
        f.engine_url = "http://127.0.0.1:" + std::to_string(testkit::refused_port());
        // The message arrives as a signal with the title as argument 0 and the text as argument 1,
        // so no message box has to be closed.
        QSignalSpy messages(tab.get(), &WorkflowsTab::message_shown);
        tab->open_local_workflow_in_comfy(card_by_id(*tab, "txt2img")->wf_info());
        QVERIFY(messages.wait(10000));
        QCOMPARE(messages.back().at(0).toString(), QString("Open in ComfyUI"));
        QCOMPARE(messages.back().at(1).toString(),
                 QString("Local ComfyUI is not reachable. Start your local ComfyUI first, then try again."));
    }

    // 50 editor-format workflows and an engine that never answers: the UI thread keeps turning
    // while the load waits, and reloads requested meanwhile end with the folder as it is now.
    void load_runs_off_the_ui_thread() {
        PageFixture f;
        const std::string editor = fixture("workflows/txt2img_editor.json");
        // Writes e0 to e49, each with a sidecar next to it, so that every file has a mapping whose
        // status has to be worked out.
        for (int i = 0; i < 50; ++i) {
            const std::string name = "mine/e" + std::to_string(i);
            f.home.write(name + ".json", editor);
            f.home.write(name + ".orvenmark.houdini.json",
                         R"({"workflow_version": 1, "prompt": {"node_key": "6", "input_name": "text"}})");
        }
        f.link();
        testkit::FakeSilentServer silent;
        gui::WorkflowsTabHost host = f.host();
        host.mapping_probe = [] { return mapping_status::default_engine_probe(); };
        f.engine_url = silent.url();
        int ticks_while_loading = 0;
        WorkflowsTab tab(host);
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (tab.loading()) ++ticks_while_loading;
        });
        ticker.start(10);
        // The constructor has already started the load, and no event has been processed since, so
        // it cannot have been reported as finished.
        QVERIFY(tab.loading());
        // Removed while the first load is under way. The two calls that follow must lead to a
        // result of 50 - 1 = 49 cards, and the sidecar left behind by e0 must not produce a card.
        fs::remove(f.linked / "e0.json");
        tab.load_workflows();
        tab.load_workflows();
        PageFixture::wait_loaded(tab);
        // The ticker fires every 10 ms at best, so 5 ticks mean that the event loop kept running
        // during the load. A load on the UI thread would leave the count near zero.
        QVERIFY2(ticks_while_loading >= 5, qPrintable(QString::number(ticks_while_loading)));
        QCOMPARE(tab.cards().size(), std::size_t(49));
        QVERIFY(!card_by_id(tab, "e0"));
    }
};

// Widgets need a full QApplication, which this macro creates. The moc include has to follow
// because classes with Q_OBJECT are defined in this source file.
QTEST_MAIN(TestWorkflowsTab)
#include "test_workflows_tab.moc"
