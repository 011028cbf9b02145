// The Spotlight page against a fake Spotlight service on loopback: built offscreen, loaded, read.
#include "gui/spotlight/spotlight_auto_row.h"
#include "gui/spotlight/spotlight_card.h"
#include "gui/spotlight/spotlight_rounded_image.h"
#include "gui/spotlight/spotlight_tab.h"
#include "manager/account/credential_store.h"
#include "manager/spotlight/spotlight_api.h"
#include "manager/spotlight/spotlight_images.h"
#include "testkit/fake_http_server.h"
#include "testkit/png_image.h"
#include "testkit/temp_home.h"

#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

#include <mutex>

using namespace orvenmark;
using gui::SpotlightTab;
using support::Json;
using testkit::FakeHttpServer;
using testkit::TempHome;

namespace {

// The constructor serves one picture for each tone and layout() wraps its item index with % 6, so
// the six tones, the loop bound and the modulus have to change together.
const QColor kTones[] = {QColor(0xd9, 0x4f, 0x3d), QColor(0x3d, 0x8b, 0xd9), QColor(0x5c, 0xb8, 0x5c),
                         QColor(0xe0, 0xa8, 0x30), QColor(0x8e, 0x5c, 0xc7), QColor(0x30, 0xb0, 0xa8)};

// The layout route answers what the test last set; answers may be held back one by one.
struct FakeSpotlight {
    FakeHttpServer server;
    // The route handler runs on a thread of the HTTP server while answer() is called from the test
    // thread, so both take this lock before touching the two lists.
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> replies;  // consumed in order; the last one repeats
    // Unlike the replies, a delay is used up even when it is the last one; once the list is empty,
    // answers go out at once.
    std::vector<int> delays_ms;                        // per request, in order

    // The route reads the lists at request time, so a test may call answer() after construction.
    // The handler captures this, which ties the object to its address while the server runs.
    FakeSpotlight() {
        for (int i = 0; i < 6; ++i)
            server.reply("GET", "/img/" + std::to_string(i) + ".png", 200,
                         testkit::png_bytes(60, 80, kTones[i]).toStdString(), "image/png");
        server.route("GET", "/api/spotlight/layout", [this](const httplib::Request&, httplib::Response& res) {
            // Sent when a test has set no reply at all: a server error with an empty body.
            std::pair<int, std::string> reply{500, ""};
            int delay = 0;
            {
                // The lock ends before the pause below. A held-back request would otherwise block
                // the next one, and a_slow_older_load_is_dropped needs the second answer to
                // overtake the first.
                std::lock_guard<std::mutex> lock(mutex);
                if (!replies.empty()) {
                    reply = replies.front();
                    // Replies A, B, C are served as A, B, C, C, C: the erase stops when one entry
                    // is left, so an extra request still gets a defined answer.
                    if (replies.size() > 1) replies.erase(replies.begin());
                }
                if (!delays_ms.empty()) {
                    delay = delays_ms.front();
                    delays_ms.erase(delays_ms.begin());
                }
            }
            if (delay > 0) server.pause(std::chrono::milliseconds(delay));
            res.status = reply.first;
            res.set_content(reply.second, "application/json");
        });
    }
    // Both lists are replaced under one lock, so no request can pair a new reply with a delay from
    // the previous set.
    void answer(std::vector<std::pair<int, std::string>> r, std::vector<int> d = {}) {
        std::lock_guard<std::mutex> lock(mutex);
        replies = std::move(r);
        delays_ms = std::move(d);
    }
    std::string image(int i) const { return server.url("/img/" + std::to_string(i) + ".png"); }
    // A layout of n gallery items, titled prefix0, prefix1, ...
    std::string layout(int n, const std::string& prefix = "Item ") const {
        // Starting from an explicit array makes layout(0) send an empty list; a default Json value
        // would be sent as null.
        Json gallery = Json::array();
        for (int i = 0; i < n; ++i)
            gallery.push_back({{"title", prefix + std::to_string(i)},
                               {"subline", "Line " + std::to_string(i)},
                               {"image_url", image(i % 6)},
                               {"extra", i}});
        return Json{{"gallery", gallery}}.dump();
    }
    SpotlightTab::Client client() const {
        return std::make_shared<const spotlight_api::SpotlightApiClient>(server.url(), 5.0);
    }
};

}  // namespace

// Each test sets the fake's replies before building its page, because the page starts its first
// load by itself once events run. From then on the tests call load_rows_from_cms() and watch two
// things: gallery_rendered, which counts rebuilds, and the server's request list, which shows that
// a load took place even when nothing was rebuilt.
class TestSpotlightTab : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row. Both picture caches outlive
    // a page, so without clearing them a card could show a picture that an earlier test had
    // loaded.
    void init() {
        account::set_credential_store(std::make_shared<account::MemoryCredentialStore>());
        spotlight_images::image_byte_cache().clear();
        gui::spotlight_clear_pixmap_cache();
    }
    void cleanup() { account::set_credential_store(nullptr); }

    // Expected card counts with the loop copies included. Six items put three in each lane; the
    // pass holds 12 cards, those three repeated four times, and three copies of it give 36. The 30
    // of the shorter layouts fits three copies of a ten-card pass.
    void lanes_ids_and_pass_lengths_data() {
        QTest::addColumn<int>("items");
        QTest::addColumn<int>("lane0");
        QTest::addColumn<int>("lane1");
        QTest::newRow("one item in both lanes") << 1 << 30 << 30;
        QTest::newRow("three items") << 3 << 30 << 30;
        QTest::newRow("six items") << 6 << 36 << 36;
        QTest::newRow("none") << 0 << 0 << 0;
    }
    void lanes_ids_and_pass_lengths() {
        QFETCH(int, items);
        QFETCH(int, lane0);
        QFETCH(int, lane1);
        TempHome home;
        FakeSpotlight fake;
        fake.answer({{200, fake.layout(items)}});
        SpotlightTab page(fake.client(), false);
        // A set screen width keeps the expected card counts independent of the display the test
        // runs on.
        page.set_screen_width(1920);
        // The spy is attached before events are processed, so it cannot miss the first rendering.
        QSignalSpy rendered(&page, &SpotlightTab::gallery_rendered);
        page.resize(1100, 900);
        page.show();
        QTRY_COMPARE_WITH_TIMEOUT(rendered.count(), 1, 8000);
        QCOMPARE(page.cards(0).size(), lane0);
        QCOMPARE(page.cards(1).size(), lane1);
        QVERIFY(page.cards(2).isEmpty() && page.cards(3).isEmpty());
        QCOMPARE(page.gallery_lane_count(), items ? 2 : 0);
        QCOMPARE(page.mixed_row()->isVisible(), items > 0);
        QVERIFY(!page.updates_row()->isVisible() && !page.workflows_row()->isVisible());
        if (items == 6) {
            // The id ends in lane, copy and position within the pass. Of lane 0's 36 cards the
            // last has index 35 = 2 * 12 + 11, hence copy 2, position 11.
            QCOMPARE(page.cards(0).first()->card_id(), QString("gallery:0:0:0"));
            QCOMPARE(page.cards(0).last()->card_id(), QString("gallery:0:2:11"));
            QCOMPARE(page.cards(1)[4]->card_id(), QString("gallery:1:0:4"));
            // Lane 0 shows entries 0, 2, 4; its loop is one pass wide.
            QCOMPARE(page.cards(0)[1]->title_label()->text(), QString("Item 2"));
            QCOMPARE(page.mixed_row()->loop_group_size(), 12);
            QCOMPARE(page.mixed_row()->loop_copy_count(), 3);
        }
        // A single item cannot be dealt out to two lanes, so it appears in both, and the lanes run
        // in opposite directions.
        if (items == 1) {
            QCOMPARE(page.cards(1)[0]->title_label()->text(), QString("Item 0"));
            QCOMPARE(page.mixed_row()->direction(), 1);
            QCOMPARE(page.content_row()->direction(), -1);
        }
        if (items) {
            QVERIFY(!page.cards(0).first()->interactive());
            QCOMPARE(page.alignment_target(), page.cards(0).first());
            // The prefetch filled the caches: the cards show their pictures, not grey.
            QVERIFY(!page.cards(0).first()->slides_are_grey());
        } else {
            // Without cards there is nothing to align to, so the target falls back to the viewport
            // of the first lane.
            QCOMPARE(page.alignment_target(), page.mixed_row()->scroll()->viewport());
        }
        QCOMPARE(page.feed_scroll_value(), 0);
    }

    // A reload is compared by what the gallery reads from the layout. The second reply differs in
    // other keys and must leave the cards alone; the third has new titles and must replace them.
    void an_unchanged_layout_rebuilds_nothing() {
        TempHome home;
        FakeSpotlight fake;
        Json same = Json::parse(fake.layout(3));
        same["gallery"][0]["extra"] = "changed";  // keys the gallery does not read
        same["other"] = 1;
        fake.answer({{200, fake.layout(3)}, {200, same.dump()}, {200, fake.layout(3, "New ")}});
        SpotlightTab page(fake.client(), false);
        QSignalSpy rendered(&page, &SpotlightTab::gallery_rendered);
        page.resize(1100, 900);
        page.show();
        QTRY_COMPARE_WITH_TIMEOUT(rendered.count(), 1, 8000);
        // QPointer turns null when its object is deleted, so this one pointer proves first that
        // the card was kept and, at the end, that it was destroyed.
        const QPointer<gui::SpotlightBentoCard> first = page.cards(0).first();
        page.load_rows_from_cms();
        // An ignored reply emits no signal. The test therefore waits for the request to reach the
        // server, then gives the page a fixed 300 ms in which a wrong rebuild would show up.
        QTRY_COMPARE_WITH_TIMEOUT(fake.server.requests("/api/spotlight/layout").size(), std::size_t(2), 5000);
        QTest::qWait(300);
        QCOMPARE(rendered.count(), 1);
        QCOMPARE(page.cards(0).first(), first.data());
        page.load_rows_from_cms();
        QTRY_COMPARE_WITH_TIMEOUT(rendered.count(), 2, 5000);
        QCOMPARE(page.cards(0).first()->title_label()->text(), QString("New 0"));
        // Retried, since the old card may be deleted some event loop turns after the new gallery
        // is announced.
        QTRY_VERIFY(first.isNull());
    }

    // The five replies are used up in order, one for each load. The first failure meets a page
    // that has rendered nothing and yields an empty gallery; once two lanes stand, the 400 and the
    // bare list change nothing.
    void failures_empty_only_an_empty_page() {
        TempHome home;
        FakeSpotlight fake;
        fake.answer(
            {{500, ""}, {200, fake.layout(2)}, {400, R"({"error":"no"})"}, {200, "[]"}, {200, "<html>"}});
        SpotlightTab page(fake.client(), false);
        QSignalSpy rendered(&page, &SpotlightTab::gallery_rendered);
        page.resize(1100, 900);
        page.show();
        QTRY_COMPARE_WITH_TIMEOUT(rendered.count(), 1, 8000);
        // The optional tells "nothing rendered so far" from "rendered, with no items"; here it has
        // to hold an empty signature.
        QVERIFY(page.gallery_signature().has_value() && page.gallery_signature()->empty());
        QCOMPARE(page.gallery_lane_count(), 0);
        page.load_rows_from_cms();
        QTRY_COMPARE_WITH_TIMEOUT(rendered.count(), 2, 8000);
        QCOMPARE(page.gallery_lane_count(), 2);
        // Two requests have been made by now, so the passes wait for a total of 3 and then 4.
        for (int i = 0; i < 2; ++i) {  // an error reply, then a list that is no layout: the gallery stays
            page.load_rows_from_cms();
            QTRY_COMPARE_WITH_TIMEOUT(fake.server.requests("/api/spotlight/layout").size(),
                                      std::size_t(3 + i), 5000);
        }
        QTest::qWait(300);
        QCOMPARE(rendered.count(), 2);
        QCOMPARE(page.gallery_lane_count(), 2);
        page.load_rows_from_cms();  // a body that is not JSON reads as a layout without items
        QTRY_COMPARE_WITH_TIMEOUT(rendered.count(), 3, 8000);
        QCOMPARE(page.gallery_lane_count(), 0);
    }

    void a_slow_older_load_is_dropped() {
        TempHome home;
        FakeSpotlight fake;
        fake.answer({{200, fake.layout(2, "Old ")}, {200, fake.layout(2, "New ")}}, {1500, 0});
        SpotlightTab page(fake.client(), false);
        QSignalSpy rendered(&page, &SpotlightTab::gallery_rendered);
        page.resize(1100, 900);
        page.show();
        // The second load starts after the first request has arrived, so that the first one takes
        // the "Old" reply together with its 1500 ms delay.
        QTRY_COMPARE_WITH_TIMEOUT(fake.server.requests("/api/spotlight/layout").size(), std::size_t(1), 5000);
        page.load_rows_from_cms();
        QTRY_COMPARE_WITH_TIMEOUT(rendered.count(), 1, 5000);
        QCOMPARE(page.cards(0).first()->title_label()->text(), QString("New 0"));
        // Longer than the 1500 ms hold, so the late "Old" answer comes in while the page is
        // watched and has to be discarded.
        QTest::qWait(2000);
        QCOMPARE(rendered.count(), 1);
        QCOMPARE(page.cards(0).first()->title_label()->text(), QString("New 0"));
    }

    // Two ways to run without the service: static mode makes no request even with a working client
    // and has no refresh timer, while a null client still renders an empty feed and keeps the
    // timer going.
    void static_mode_and_no_client_make_no_request() {
        TempHome home;
        FakeSpotlight fake;
        fake.answer({{200, fake.layout(3)}});
        SpotlightTab page(fake.client(), true);
        QSignalSpy rendered(&page, &SpotlightTab::gallery_rendered);
        page.show();
        QTRY_COMPARE(rendered.count(), 1);
        QVERIFY(!page.refresh_timer());
        page.load_rows_from_cms();
        QTest::qWait(200);
        QCOMPARE(fake.server.request_count(), std::size_t(0));
        QCOMPARE(page.gallery_lane_count(), 0);

        SpotlightTab without(nullptr, false);
        QSignalSpy empty(&without, &SpotlightTab::gallery_rendered);
        // This page is not shown, so the first rendering cannot depend on a show event.
        QTRY_COMPARE(empty.count(), 1);
        QVERIFY(without.refresh_timer() && without.refresh_timer()->isActive());
        QCOMPARE(without.refresh_timer()->interval(), 120000);
        QCOMPARE(without.stack()->currentWidget(), without.feed_page());
    }

    void lanes_fit_the_height_and_the_page_reads_well() {
        TempHome home;
        FakeSpotlight fake;
        fake.answer({{200, fake.layout(6)}});
        SpotlightTab page(fake.client(), false);
        QSignalSpy rendered(&page, &SpotlightTab::gallery_rendered);
        page.resize(1100, 700);
        page.show();
        QTRY_COMPARE_WITH_TIMEOUT(rendered.count(), 1, 8000);
        const int viewport = page.feed_scroll()->viewport()->height();
        // Two lanes share the viewport after 28 px of fixed spacing, each giving up 6 px, and the
        // result is held between 200 and 404. A 700 px viewport gives 672 / 2 - 6 = 330; the upper
        // limit is reached from 848 px on.
        const int expected = std::max(200, std::min(404, (viewport - 6 - 8 - 12 - 2) / 2 - 6));
        QTRY_COMPARE(page.cards(0).first()->height(), expected);
        // The scroll area is taller than its cards by the same 6 px that the formula takes off
        // each lane.
        QCOMPARE(page.mixed_row()->scroll()->height(), expected + 6);
        page.resize(1100, 940);
        QTRY_COMPARE(page.cards(1).first()->height(), 404);
        QTRY_VERIFY(page.mixed_row()->tick_timer()->isActive());
        page.set_rows_running(false);
        QVERIFY(!page.mixed_row()->tick_timer()->isActive());
        page.set_rows_running(true);
        QTest::qWait(300);
        // Saved next to the test binary for looking at; the check itself is that the page can be
        // grabbed and written while its rows run.
        QVERIFY(page.grab().save(QCoreApplication::applicationDirPath() + "/spotlight_page.png"));
        QCOMPARE(page.topic_row("Spotlight_Mix"), page.mixed_row());
        QCOMPARE(page.topic_row("artist"), page.workflows_row());
        QVERIFY(!page.topic_row("other"));
    }
};

// Supplies main() with a QApplication. The .moc include after it is needed because the Q_OBJECT
// class is declared in a .cpp file.
QTEST_MAIN(TestSpotlightTab)
#include "test_spotlight_tab.moc"
