/*
 * Drives a workflow card through its buttons and checks its texts, its log and the files left on
 * disk, using a temporary home and local HTTP servers. A test writes the manifest and any model
 * files first and builds the card afterwards, because the card shows its state as soon as it
 * exists. A click starts a run that goes on in the background, and the test waits for its end
 * through the event loop. A run is tied to the workflow id and outlives the card that started it,
 * so a second card with the same id can pick it up.
 */
#include "gui/shell/theme_sheets.h"
#include "gui/widgets/status_label.h"
#include "gui/workflows/local_workflow_card.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_home.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <filesystem>

using namespace orvenmark;
using gui::LocalEngineView;
using gui::LocalWorkflowCard;
using support::Json;
using testkit::FakeHttpServer;
namespace fs = std::filesystem;

namespace {

// Holds the folders and recorded calls of one test. The home member must stay first, since the two
// paths are initialised from it. The callbacks given to a card capture this object, so the fixture
// has to outlive its cards; tests declare it before them.
struct Fixture {
    testkit::TempHome home;
    fs::path bridge = home.home() / "bridge";
    fs::path comfy = home.home() / "comfy";
    std::vector<QString> informed;
    int restarts = 0;
    // The url callback reads this at each call, so a new value also counts for a card that has
    // already been built.
    std::string engine_url = "http://127.0.0.1:1";

    void manifest(const Json& local) const {
        testkit::write_file(bridge / "workflows" / "manifest.json", Json{{"local_workflows", local}}.dump());
    }
    // Gives the place where a model with the dest "checkpoints" ends up: "a.bin" becomes
    // models/checkpoints/a.bin under the comfy folder. The folder name has to match the dest in
    // the free function model() below.
    fs::path model(const std::string& file) const { return comfy / "models" / "checkpoints" / file; }
    LocalEngineView engine() {
        LocalEngineView view;
        view.managed_active = [] { return true; };
        view.url = [this] { return engine_url; };
        // Counts the request and refuses it. The refusal text is repeated at the end of the card's
        // failure message, which the restart test compares word for word.
        view.restart = [this] {
            ++restarts;
            return local_workflow_setup::RestartAnswer{false, "Engine controls unavailable.", {}};
        };
        return view;
    }
    // Takes the entry by value because it adds the source to it. Questions are answered with yes
    // and notices are stored in the informed list, so no modal dialog can block a test. The card
    // is not shown, which is why the tests ask isVisibleTo(card) for its children: isVisible would
    // be false for them all.
    std::unique_ptr<LocalWorkflowCard> card(Json entry, const std::string& platform = "nvidia") {
        entry["source"] = "OrvenmarkLocal";
        auto card = std::make_unique<LocalWorkflowCard>(entry, bridge, comfy, nullptr, engine(), platform);
        card->set_confirm([](QWidget*, const QString&, const QString&) { return true; });
        card->set_inform([this](QWidget*, const QString&, const QString& text) { informed.push_back(text); });
        card->resize(620, card->sizeHint().height());
        return card;
    }
};

// Builds one manifest entry for a model. The default address serves tests that need the entry but
// download nothing; the others pass an address of their fake server.
Json model(const std::string& file, const std::string& url = "http://127.0.0.1:1/none") {
    return Json{{"dest", "checkpoints"}, {"filename", file}, {"url", url}};
}

// /slow on the host: 64 MiB, paced, so a run is still downloading while a test looks at it.
void serve_slow(FakeHttpServer& host) {
    // The body is 1024 chunks of 64 KiB with a pause of 30 ms after each, so a full download takes
    // at least 30 seconds. The offset and length can be ignored because whole chunks add up to
    // exactly 64 MiB. The pause's result is passed on, and false ends the transfer. The handler
    // keeps a reference to the host, which must outlive it.
    host.route("GET", "/slow", [&host](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(64 << 20, "application/octet-stream",
                                 [&host](size_t, size_t, httplib::DataSink& sink) {
                                     const std::string chunk(64 << 10, 's');
                                     sink.write(chunk.data(), chunk.size());
                                     return host.pause(std::chrono::milliseconds(30));
                                 });
    });
}

// Returns true at once if the run is already over, since its signal would not come again and the
// wait would only time out. Otherwise the wait runs the event loop, which also lets the run's
// updates reach the card. False means that the time ran out.
bool finish(LocalWorkflowCard& card, int ms = 10000) {
    QSignalSpy spy(&card, &LocalWorkflowCard::run_finished);
    return !card.running() || spy.wait(ms);
}

}  // namespace

// The tests use the same workflow id, and a second run with that id is refused while one is going.
// A test that starts a run therefore waits for its end before it returns.
class TestLocalWorkflowCard : public QObject {
    Q_OBJECT

private slots:
    void states_data() {
        QTest::addColumn<bool>("with_models");
        QTest::addColumn<bool>("models_present");
        QTest::addColumn<bool>("with_nodes");
        QTest::addColumn<bool>("nodes_present");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("look");
        QTest::addColumn<bool>("delete_shown");
        // The manifest entry lists neither models nor nodes, so nothing can be reported as
        // installed and the card warns instead.
        QTest::newRow("metadata missing") << false << false << false << false << "Verify Setup"
                                          << "Setup metadata missing — click Verify Setup"
                                          << "warn" << false;
        // The button text depends on how much is there: one of two parts present gives "Complete
        // Setup", nothing present gives "Download". The delete button follows the models alone, so
        // it is shown here and hidden in the "nodes only" row.
        QTest::newRow("nodes missing") << true << true << true << false << "Complete Setup"
                                       << "Not installed — setup missing: custom nodes"
                                       << "info" << true;
        QTest::newRow("both missing") << true << false << true << false << "Download"
                                      << "Not installed — setup missing: models + custom nodes"
                                      << "info" << false;
        QTest::newRow("all present") << true << true << true << true << "Verify Setup"
                                     << "Installed — models and custom nodes ready"
                                     << "ok" << true;
        QTest::newRow("models only") << true << true << false << false << "Verify Setup"
                                     << "Installed — models ready"
                                     << "ok" << true;
        QTest::newRow("nodes only") << false << false << true << true << "Verify Setup"
                                    << "Installed — custom nodes ready"
                                    << "ok" << false;
    }
    void states() {
        QFETCH(bool, with_models);
        QFETCH(bool, models_present);
        QFETCH(bool, with_nodes);
        QFETCH(bool, nodes_present);
        QFETCH(QString, action);
        QFETCH(QString, status);
        QFETCH(QString, look);
        QFETCH(bool, delete_shown);
        Fixture f;
        Json wf{{"id", "wf"}};
        if (with_models) wf["models"] = {model("a.bin")};
        if (with_nodes) wf["custom_nodes"] = {"https://example.com/u/Pack.git"};
        f.manifest(Json::array({wf}));
        if (models_present) testkit::write_file(f.model("a.bin"), "x");
        // The folder name is the last part of the repository address without its ending:
        // ".../u/Pack.git" counts as installed once custom_nodes/Pack exists, even when empty.
        if (nodes_present) fs::create_directories(f.comfy / "custom_nodes" / "Pack");
        auto card = f.card(Json{{"id", "wf"}, {"name", "Flow"}});
        QCOMPARE(card->download_btn()->text(), action);
        QCOMPARE(card->status_lbl()->text(), status);
        QCOMPARE(card->status_lbl()->property("status").toString(), look);
        QCOMPARE(card->delete_btn()->isVisibleTo(card.get()), delete_shown);
        // The count labels are only created when the manifest has the matching list, so these
        // getters can return null.
        QCOMPARE(card->models_lbl() != nullptr, with_models);
        QCOMPARE(card->custom_nodes_lbl() != nullptr, with_nodes);
        QVERIFY(!card->activity_bar()->isVisibleTo(card.get()));
    }

    void title_and_count_lines_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("title_tag");
        QTest::addColumn<QString>("models_line");
        // A bare number gets a "v" in front, "2" becoming "v2", while "V3" already has its letter
        // and stays as it is. With an empty version the category is shown instead. The platform
        // name appears in capitals in the models line.
        QTest::newRow("number") << "2"
                                << "apple"
                                << "v2"
                                << "1 model file(s) required — APPLE detected";
        QTest::newRow("has V") << "V3"
                               << "nvidia"
                               << "V3"
                               << "1 model file(s) required — NVIDIA detected";
        QTest::newRow("no version") << ""
                                    << "nvidia"
                                    << "Image"
                                    << "1 model file(s) required — NVIDIA detected";
    }
    void title_and_count_lines() {
        QFETCH(QString, version);
        QFETCH(QString, platform);
        QFETCH(QString, title_tag);
        QFETCH(QString, models_line);
        Fixture f;
        // Here the models are an object keyed by platform instead of a plain list. The card is
        // built for the same platform and must count that platform's one file.
        f.manifest(Json::array({Json{{"id", "wf"},
                                     {"models", {{platform.toStdString(), {model("a.bin")}}}},
                                     {"custom_nodes", {"https://e/u/A", "https://e/u/B"}}}}));
        auto card = f.card(Json{{"id", "wf"}, {"version", version.toStdString()}, {"category", "Image"}},
                           platform.toStdString());
        // Reads whichever tag is showing, so the row without a version compares the category
        // "Image".
        const QLabel* tag = card->ver_lbl()->isVisibleTo(card.get()) ? card->ver_lbl() : card->category_lbl();
        QCOMPARE(tag->text(), title_tag);
        QCOMPARE(card->models_lbl()->text(), models_line);
        QCOMPARE(card->custom_nodes_lbl()->text(), QStringLiteral("2 custom node(s) required"));
    }

    void progress_rounds_to_even_and_paints() {
        Fixture f;
        // The card's ground comes from the application's sheet, as in the Manager.
        qApp->setStyleSheet(themes::DARK_STYLE());
        // Takes the sheet off again on every way out, including the early return of a failed
        // check.
        const auto unstyle = qScopeGuard([] { qApp->setStyleSheet({}); });
        f.manifest(Json::array({Json{{"id", "wf"}, {"models", {model("a.bin")}}}}));
        auto card =
            f.card(Json{{"id", "wf"}, {"name", "Painted"}, {"description", "A product-local workflow."}});
        // 12.5 goes down to 12 and 37.5 goes up to 38, each to the even neighbour. Eighths are
        // exact in binary, so these are true ties. The 2.0 shows that values above one are held at
        // 100 percent.
        for (const auto& [fraction, percent] :
             std::vector<std::pair<double, int>>{{0.125, 12}, {0.375, 38}, {2.0, 100}}) {
            card->set_download_progress(fraction);
            QCOMPARE(card->activity_bar()->value(), percent);
            QCOMPARE(card->activity_label()->text(), QStringLiteral("%1%").arg(percent));
        }
        card->set_download_progress(0.5);
        const QImage image = card->grab().toImage();
        QVERIFY(image.save(QCoreApplication::applicationDirPath() + "/local_workflow_card.png"));
        // Both samples lie on the middle row. At half progress the fill ends at half the width, so
        // the point at one quarter is inside it and the one at three quarters is outside.
        const int y = image.height() / 2;
        const QColor filled = image.pixelColor(image.width() / 4, y);
        const QColor plain = image.pixelColor(image.width() * 3 / 4, y);
        // #FE2E09 at 15 % over #1a1a1a: the filled half is redder than the plain one.
        QVERIFY2(filled.red() > plain.red() + 20,
                 qPrintable(QString("%1 vs %2").arg(filled.name(), plain.name())));
        // At zero the fill must be gone, so both points show the same colour. The row y comes from
        // the first picture, which relies on the card keeping its height.
        card->set_download_progress(0.0);
        const QImage idle = card->grab().toImage();
        QCOMPARE(idle.pixelColor(idle.width() / 4, y), idle.pixelColor(idle.width() * 3 / 4, y));
    }

    void run_succeeds_then_verify() {
        Fixture f;
        FakeHttpServer host;
        host.reply("GET", "/a", 200, "bytes", "application/octet-stream");
        f.manifest(Json::array({Json{{"id", "wf"}, {"models", {model("a.bin", host.url("/a"))}}}}));
        auto card = f.card(Json{{"id", "wf"}, {"name", "Flow"}});
        QTest::mouseClick(card->download_btn(), Qt::LeftButton);
        // Checked right after the click, before the event loop runs again: the card has to switch
        // to its running state within the click, with Cancel in place of the action and delete
        // hidden.
        QVERIFY(card->running());
        QCOMPARE(card->download_btn()->text(), QStringLiteral("Cancel"));
        QVERIFY(!card->delete_btn()->isVisibleTo(card.get()));
        QVERIFY(finish(*card));
        QCOMPARE(card->download_btn()->text(), QStringLiteral("Verify Setup"));
        QCOMPARE(card->status_lbl()->text(), QStringLiteral("Installed — models ready"));
        QCOMPARE(card->log_window()->windowTitle(), QStringLiteral("Model Download Log — Flow"));
        QCOMPARE(card->log_status()->text(), QStringLiteral("Model download complete"));
        QVERIFY(card->log_view()->toPlainText().contains("[OK] Setup completed."));
        QCOMPARE(testkit::read_file(f.model("a.bin")), std::string("bytes"));
    }

    void failed_run_offers_repair() {
        Fixture f;
        FakeHttpServer host;
        // The server has no route for /gone, so it answers 404, and that becomes the failure text
        // in both the status line and the log.
        f.manifest(Json::array({Json{{"id", "wf"}, {"models", {model("a.bin", host.url("/gone"))}}}}));
        auto card = f.card(Json{{"id", "wf"}});
        QTest::mouseClick(card->download_btn(), Qt::LeftButton);
        QVERIFY(finish(*card));
        QCOMPARE(card->download_btn()->text(), QStringLiteral("Repair Setup"));
        QCOMPARE(card->status_lbl()->text(), QStringLiteral("Download failed: HTTP 404 Not Found"));
        QCOMPARE(card->status_lbl()->property("status").toString(), QStringLiteral("error"));
        QVERIFY(card->log_view()->toPlainText().contains("[FAIL] Download failed: HTTP 404 Not Found"));
        // A refresh replaces the detailed error with a general line, but the card still remembers
        // that its run failed and goes on offering the repair.
        card->update_button_state(true);
        QCOMPARE(card->status_lbl()->text(), QStringLiteral("Setup incomplete — click Repair Setup"));
        // A page reload builds a new card: the repair flag is gone.
        card.reset();
        QCOMPARE(f.card(Json{{"id", "wf"}})->download_btn()->text(), QStringLiteral("Download"));
    }

    // A reload during a run: the rebuilt card comes up Running, its Cancel reaches the run.
    void rebuilt_card_follows_the_run() {
        Fixture f;
        FakeHttpServer host;
        serve_slow(host);
        // This file would be served at once, so a run that went on to the second model after the
        // cancel would show up in the request list.
        host.reply("GET", "/b", 200, "b", "application/octet-stream");
        f.manifest(Json::array({Json{
            {"id", "wf"}, {"models", {model("a.bin", host.url("/slow")), model("b.bin", host.url("/b"))}}}}));
        auto first = f.card(Json{{"id", "wf"}});
        QTest::mouseClick(first->download_btn(), Qt::LeftButton);
        // Waits until the download is under way, so the card is destroyed in the middle of a
        // transfer and not before it began.
        QTRY_VERIFY_WITH_TIMEOUT(
            first->activity_bar()->value() > 0 || first->log_view()->toPlainText().contains("Downloading"),
            5000);
        first.reset();

        auto card = f.card(Json{{"id", "wf"}});
        QVERIFY(card->running());
        QCOMPARE(card->download_btn()->text(), QStringLiteral("Cancel"));
        // No event loop turn lies between building the card and this check, so the earlier log
        // lines have to be filled in during construction.
        QVERIFY(card->log_view()->toPlainText().contains("[RUN] Downloading a.bin (1/2)"));
        // The same workflow cannot start a second run meanwhile.
        QVERIFY(!local_workflow_setup::begin_run("wf"));
        QTest::mouseClick(card->download_btn(), Qt::LeftButton);
        QCOMPARE(card->download_btn()->text(), QStringLiteral("Cancelling..."));
        QVERIFY(!card->download_btn()->isEnabled());
        QCOMPARE(card->activity_label()->text(), QStringLiteral("Stopping"));
        QTest::mouseClick(card->download_btn(), Qt::LeftButton);  // disabled: nothing happens
        QVERIFY(finish(*card));
        QCOMPARE(card->status_lbl()->text(),
                 QStringLiteral("Download cancelled — temporary files removed, completed files kept"));
        QCOMPARE(card->download_btn()->text(), QStringLiteral("Download"));
        // Data is collected in a.bin.part while a download runs. A cancel during the first model
        // must leave neither that file nor a.bin behind.
        QVERIFY(!fs::exists(f.model("a.bin.part")));
        QVERIFY(!fs::exists(f.model("a.bin")));
        for (const auto& r : host.requests()) QVERIFY(r.path != "/b");
    }

    // A card rebuilt while the old one still stands takes over the run's one log window; the
    // window goes with the card that holds it last.
    void rebuilt_card_takes_over_the_log_window() {
        Fixture f;
        FakeHttpServer host;
        serve_slow(host);
        f.manifest(Json::array({Json{{"id", "wf"}, {"models", {model("a.bin", host.url("/slow"))}}}}));
        // Counts the visible top-level dialogs of the whole application, so a second log window is
        // noticed even when no card points to it.
        const auto log_windows = [] {
            int shown = 0;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (qobject_cast<QDialog*>(w) && w->isVisible()) ++shown;
            return shown;
        };
        auto first = f.card(Json{{"id", "wf"}});
        QTest::mouseClick(first->download_btn(), Qt::LeftButton);
        // A QPointer turns null when the dialog is deleted, which lets the checks below ask
        // whether the window still exists without touching freed memory.
        QPointer<QDialog> window = first->log_window();
        QVERIFY(window && window->isVisible());

        auto card = f.card(Json{{"id", "wf"}});
        QVERIFY(card->running());
        QCOMPARE(card->log_window(), window.data());
        // The old card must have let go of the window by now, or destroying it in the next step
        // would take the window away from the new card.
        QVERIFY(!first->log_window());
        first.reset();
        QVERIFY(window);
        QCOMPARE(log_windows(), 1);
        QVERIFY(window->isVisible());
        // Retried because the line may still be on its way from the run and only arrives while the
        // event loop turns.
        QTRY_VERIFY(card->log_view()->toPlainText().contains("[RUN] Downloading a.bin (1/1)"));
        QTest::mouseClick(card->download_btn(), Qt::LeftButton);
        QVERIFY(finish(*card));
        QCOMPARE(card->log_status()->text(), QStringLiteral("Download cancelled"));
        QVERIFY(card->log_view()->toPlainText().contains("[WARN] Download cancelled"));
        card.reset();
        // Checked with no event loop turn after the reset, so the window has to be deleted
        // together with the card and not at some later time.
        QVERIFY(!window);
        QCOMPARE(log_windows(), 0);
    }

    // The run's restart request reaches the Engine page's start through the card on the UI thread.
    void restart_request_goes_through_the_card() {
        Fixture f;
        FakeHttpServer engine;
        engine.reply("GET", "/system_stats", 200, "{}");
        // The engine answers but knows only KSampler, so the required NewNode counts as not
        // loaded. The entry has nothing to download, and the run goes on to ask for a restart. The
        // fixture refuses it, and the run fails after that one request.
        engine.reply("GET", "/object_info", 200, R"({"KSampler": {}})");
        f.manifest(Json::array({Json{{"id", "wf"}, {"required_nodes", {"NewNode"}}}}));
        f.engine_url = engine.url();
        auto card = f.card(Json{{"id", "wf"}});
        QTest::mouseClick(card->download_btn(), Qt::LeftButton);
        QVERIFY(finish(*card, 20000));
        QCOMPARE(f.restarts, 1);
        QCOMPARE(card->status_lbl()->text(),
                 QStringLiteral(
                     "Download failed: Custom nodes installed on disk but not loaded in ComfyUI runtime. "
                     "Engine controls unavailable."));
        QCOMPARE(card->download_btn()->text(), QStringLiteral("Repair Setup"));
    }

    void delete_keeps_a_shared_model() {
        Fixture f;
        f.manifest(Json::array(
            {Json{{"id", "wf"}, {"name", "Mine"}, {"models", {model("own.bin"), model("shared.bin")}}},
             Json{{"id", "other"}, {"name", "Other Flow"}, {"models", {model("shared.bin")}}}}));
        testkit::write_file(f.model("own.bin"), "1");
        testkit::write_file(f.model("shared.bin"), "2");
        auto card = f.card(Json{{"id", "wf"}, {"name", "Mine"}});
        QVERIFY(card->delete_btn()->isVisibleTo(card.get()));
        QTest::mouseClick(card->delete_btn(), Qt::LeftButton);
        // The kept file is listed with the name of the workflow that still needs it, taken from
        // the other manifest entry, not with its id "other".
        QCOMPARE(f.informed, std::vector<QString>{
                                 "Kept the models other workflows still use:\n\nshared.bin (Other Flow)"});
        QVERIFY(!fs::exists(f.model("own.bin")));
        QVERIFY(fs::exists(f.model("shared.bin")));
        // One of the two models is still on disk, yet the card goes back to "Download" and hides
        // delete: a partly present set does not count as installed.
        QCOMPARE(card->download_btn()->text(), QStringLiteral("Download"));
        QVERIFY(!card->delete_btn()->isVisibleTo(card.get()));
    }
};

QTEST_MAIN(TestLocalWorkflowCard)
#include "test_local_workflow_card.moc"
