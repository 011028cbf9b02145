// Spotlight cards and the rounded image widget, offscreen, with images from a fake image server.
#include "gui/spotlight/spotlight_card.h"
#include "gui/spotlight/spotlight_rounded_image.h"
#include "manager/spotlight/spotlight_images.h"
#include "testkit/fake_http_server.h"
#include "testkit/png_image.h"
#include "testkit/temp_home.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <memory>
#include <vector>

using namespace orvenmark;
using gui::SpotlightBentoCard;
using gui::SpotlightCardSpec;
using gui::SpotlightRoundedImage;
using testkit::FakeHttpServer;
using testkit::TempHome;

// Checks how a card turns a list of image sources into slides, dots and a timed show, and how its
// image widget fades between them. ImageServer serves pictures of one colour each, so the colour
// at the centre of the shown pixmap tells which source it came from. Tests that prefetch fill the
// byte cache before building the card, which then has its slides at once; the others leave a
// source slow to exercise late arrival. Both image caches are shared by the whole process and are
// cleared before each test. An injected random function makes the show's timing predictable.
Q_DECLARE_METATYPE(orvenmark::support::Json)

namespace {

const QColor kColors[] = {Qt::red,  Qt::green,   Qt::blue,  Qt::yellow,
                          Qt::cyan, Qt::magenta, Qt::white, Qt::black};

// A server of eight one-colour pictures /0.png ... /7.png, /bad.png (not a picture) and /gone.png (404).
struct ImageServer {
    FakeHttpServer server;
    ImageServer() {
        // Picture i has colour kColors[i], the link the colour checks rely on.
        for (int i = 0; i < 8; ++i)
            server.reply("GET", "/" + std::to_string(i) + ".png", 200,
                         testkit::png_bytes(40, 60, kColors[i]).toStdString(), "image/png");
        // Answers 200 with an image type, so the fetch succeeds and the failure comes at decoding;
        // gone.png already fails at the fetch. The two cover different paths to a missing slide.
        server.reply("GET", "/bad.png", 200, "not a picture", "image/png");
        server.reply("GET", "/gone.png", 404, "", "text/plain");
    }
    QString url(const std::string& name) const { return QString::fromStdString(server.url("/" + name)); }
    // Fetches into the byte cache as the page's prefetch does.
    void prefetch(const QStringList& urls) const {
        // Runs to completion before returning, so a card built next finds its bytes in the cache.
        for (const QString& u : urls) spotlight_images::fetch_image_bytes_cached(u.toStdString(), 5);
    }
};

QColor centre_colour(const QPixmap& pixmap) {
    // For a null pixmap this gives an invalid colour, which equals none of kColors, so a missing
    // picture fails the comparison.
    return pixmap.toImage().pixelColor(pixmap.width() / 2, pixmap.height() / 2);
}

SpotlightCardSpec spec_with(const QStringList& urls, bool interactive = false) {
    SpotlightCardSpec card_spec;
    // The blanks are deliberate: card_id() is later expected to return "c1".
    card_spec.card_id = QStringLiteral(" c1 ");
    card_spec.title = QStringLiteral("Title");
    card_spec.subtitle = QStringLiteral("Sub");
    card_spec.image_urls = urls;
    card_spec.interactive = interactive;
    return card_spec;
}

// Stands in for the card's random source and yields the lowest draw each time.
double zero() {
    return 0.0;
}

}  // namespace

class TestSpotlightCard : public QObject {
    Q_OBJECT

private slots:
    void init() {
        // QtTest calls init() before every test function and every data row. Without the clearing,
        // pictures from an earlier row would upset the counts of cached entries and the checks on
        // loading.
        spotlight_images::image_byte_cache().clear();
        gui::spotlight_clear_pixmap_cache();
    }

    void slides_and_dots_follow_the_sources_that_load_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("slides");
        QTest::addColumn<bool>("grey");
        QTest::addColumn<int>("dots");
        // Six is the upper limit on slides. Dots appear from two slides on, so a single survivor
        // has none, while three failed sources still get three grey slides with dots.
        QTest::newRow("eight sources, six shown")
            << QStringList{"0", "1", "2", "3", "4", "5", "6", "7"} << 6 << false << 6;
        QTest::newRow("second of three fails") << QStringList{"0", "gone", "2"} << 2 << false << 2;
        QTest::newRow("one that does not decode") << QStringList{"0", "bad"} << 1 << false << 0;
        QTest::newRow("one source, no dots") << QStringList{"3"} << 1 << false << 0;
        QTest::newRow("all three fail: three grey tones")
            << QStringList{"gone", "bad", "path"} << 3 << true << 3;
        QTest::newRow("no source: one grey slide") << QStringList{} << 1 << true << 0;
    }
    void slides_and_dots_follow_the_sources_that_load() {
        QFETCH(QStringList, names);
        QFETCH(int, slides);
        QFETCH(bool, grey);
        QFETCH(int, dots);
        TempHome home;
        ImageServer images;
        QStringList urls;
        for (const QString& n : names) {
            // A path named by the service is never read.
            urls << (n == "path" ? QString::fromStdString((home.write("x.png", "x")).string())
                                 : images.url(n.toStdString() + ".png"));
        }
        images.prefetch(urls);
        SpotlightBentoCard card(spec_with(urls), nullptr, zero);
        // Holds for the failing sources too: a fetch that has already failed counts as settled and
        // does not keep the card loading.
        QVERIFY(!card.loading());
        QCOMPARE(card.slide_count(), slides);
        QCOMPARE(card.slides_are_grey(), grey);
        QCOMPARE(card.dot_buttons().size(), dots);
        // A single slide has nowhere to go, so its timer stays off; grey slides advance like real
        // ones.
        QCOMPARE(card.advance_timer()->isActive(), slides >= 2);
        QCOMPARE(card.card_id(), QString("c1"));
        if (slides >= 2) {
            // The injected random number starts the show on slide 0 and draws the shortest first hold.
            QCOMPARE(card.current_slide(), 0);
            // The first hold is shortened by a drawn factor, at least 0.85, which makes 7650 ms
            // here. Later holds start from the full 9000.
            QCOMPARE(card.advance_timer()->interval(), static_cast<int>(9000 * 0.85));
        }
        // In the rows with real pictures the first source loads, so slide 0 carries the colour its
        // name gives as an index.
        if (!grey) QCOMPARE(centre_colour(card.hero()->current_pixmap()), kColors[names.first().toInt()]);
    }

    // One decode per source and shown height, whatever the number of cards that show it; only
    // pictures no card shows count against the cache's budget, and only those are dropped.
    void cards_showing_a_source_share_one_decode() {
        ImageServer images;
        const QStringList urls{images.url("0.png"), images.url("1.png"), images.url("2.png")};
        images.prefetch(urls);
        std::vector<std::unique_ptr<SpotlightBentoCard>> cards;
        // Five cards with three sources ask for fifteen pictures, yet three entries must result,
        // and the cache keys below show that the cards share the same pixmap.
        for (int i = 0; i < 5; ++i)
            cards.push_back(std::make_unique<SpotlightBentoCard>(spec_with(urls), nullptr, zero));
        const gui::SpotlightPixmapCacheUse shown = gui::spotlight_pixmap_cache_use();
        QCOMPARE(shown.entries, 3);
        QVERIFY(shown.shown_kib > 0);
        QCOMPARE(shown.idle_kib, qint64(0));
        for (const auto& card : cards)
            QCOMPARE(card->hero()->current_pixmap().cacheKey(),
                     cards.front()->hero()->current_pixmap().cacheKey());
        // Destroying the cards releases the pixmaps but not the entries: the same KiB move from
        // shown to idle.
        cards.clear();
        const gui::SpotlightPixmapCacheUse left = gui::spotlight_pixmap_cache_use();
        QCOMPARE(left.entries, 3);
        QCOMPARE(left.shown_kib, qint64(0));
        QCOMPARE(left.idle_kib, shown.shown_kib);

        // A second decode of a source at a height the cache holds gives the first one back.
        QImage red(64, 64, QImage::Format_ARGB32);
        red.fill(Qt::red);
        // Kept in a variable because holding the pixmap is what makes its entry count as shown;
        // the second store must return this one and not its own decode.
        const QPixmap first = gui::spotlight_store_image("same", 64, red);
        QCOMPARE(gui::spotlight_store_image("same", 64, red).cacheKey(), first.cacheKey());

        // Past the budget the idle pictures go, the least recent first; a shown one stays though it
        // is the oldest.
        QImage big(1024, 1024, QImage::Format_ARGB32);  // 4 MiB decoded
        big.fill(Qt::blue);
        const QPixmap held = gui::spotlight_store_image("held", 1024, big);
        // The returned pixmaps are dropped at once, so all thirty entries are idle. Together they
        // come to 120 MiB, enough to push the oldest out.
        for (int i = 0; i < 30; ++i) gui::spotlight_store_image(QString("idle-%1").arg(i), 1024, big);
        const gui::SpotlightPixmapCacheUse after = gui::spotlight_pixmap_cache_use();
        QVERIFY2(after.idle_kib <= gui::PIXMAP_CACHE_KIB, QByteArray::number(after.idle_kib).constData());
        // 1024 * 1024 * 4 bytes are 4096 KiB and 64 * 64 * 4 bytes are 16 KiB. Nothing else is
        // still held at this point.
        QCOMPARE(after.shown_kib, qint64(4096 + 16));  // "held" and "same"
        QCOMPARE(gui::spotlight_cached_pixmap("held", 1024).cacheKey(), held.cacheKey());
        QVERIFY(gui::spotlight_cached_pixmap("idle-0", 1024).isNull());
        QVERIFY(!gui::spotlight_cached_pixmap("idle-29", 1024).isNull());
    }

    void a_dot_click_fades_to_its_slide_and_the_timer_advances() {
        TempHome home;
        ImageServer images;
        const QStringList urls{images.url("0.png"), images.url("1.png"), images.url("2.png")};
        images.prefetch(urls);
        SpotlightBentoCard card(spec_with(urls), nullptr, zero);
        card.show();
        QTest::mouseClick(card.dot_buttons()[2], Qt::LeftButton);
        // The slide number changes as soon as the dot is clicked, while the picture follows over
        // the length of the fade.
        QCOMPARE(card.current_slide(), 2);
        QVERIFY(card.hero()->is_fading());
        QTRY_VERIFY_WITH_TIMEOUT(!card.hero()->is_fading(), 3000);
        QCOMPARE(centre_colour(card.hero()->current_pixmap()), kColors[2]);
        QVERIFY(card.dot_buttons()[2]->property("active").toBool());
        QVERIFY(!card.dot_buttons()[0]->property("active").toBool());
        // The hold's end goes on to the next slide, after the last the first.
        card.advance_timer()->start(0);
        QTRY_COMPARE(card.current_slide(), 0);
        QCOMPARE(card.advance_timer()->interval(), 9000);
        QVERIFY(card.advance_timer()->isActive());
    }

    void a_slow_source_fills_the_card_later() {
        TempHome home;
        ImageServer images;
        // Twice the limit on the constructor below, so a card that waited for this source would
        // clearly miss it.
        images.server.set_delay("GET", "/1.png", std::chrono::milliseconds(2000));
        const QStringList urls{images.url("1.png"), images.url("2.png")};
        // The first source stays out of the cache on purpose, so the card has to begin with its
        // second one.
        images.prefetch({urls[1]});
        QElapsedTimer clock;
        clock.start();
        SpotlightBentoCard card(spec_with(urls), nullptr, zero);
        QVERIFY2(clock.elapsed() < 1000, "the card waited for the network");
        QVERIFY(card.loading());
        QCOMPARE(card.slide_count(), 1);
        QCOMPARE(centre_colour(card.hero()->current_pixmap()), kColors[2]);
        QTRY_VERIFY_WITH_TIMEOUT(!card.loading(), 8000);
        // Slides in source order once the slow one has arrived.
        QCOMPARE(card.slide_count(), 2);
        QCOMPARE(card.dot_buttons().size(), 2);
        // The late picture belongs in front of the one already shown, so index 0 now means 1.png,
        // although slide 0 showed 2.png before.
        card.go_to_slide(0);
        QTRY_VERIFY_WITH_TIMEOUT(!card.hero()->is_fading(), 3000);
        QCOMPARE(centre_colour(card.hero()->current_pixmap()), kColors[1]);
    }

    void a_card_deleted_before_its_images_arrive() {
        TempHome home;
        ImageServer images;
        images.server.set_delay("GET", "/4.png", std::chrono::milliseconds(800));
        // Made on the heap so that it can be deleted while its fetch is still running.
        auto* card = new SpotlightBentoCard(spec_with({images.url("4.png")}));
        QVERIFY(card->loading());
        delete card;
        // Confirms that the request really went out, so the case tested is a running task and not
        // one dropped before it started.
        QVERIFY(images.server.wait_for_requests(1));
        // The task finishes after its card is gone; its delivery must find nothing to touch.
        QTRY_VERIFY_WITH_TIMEOUT(
            spotlight_images::cached_image_bytes(images.url("4.png").toStdString()).has_value(), 5000);
        // Turns the event loop so that a queued delivery to the deleted card would arrive within
        // this test.
        QTest::qWait(100);
    }

    void texts_are_plain_and_blank_ones_hidden() {
        SpotlightCardSpec card_spec = spec_with({});
        card_spec.title = QStringLiteral("<b>bold</b>");
        card_spec.subtitle = QString();
        card_spec.footer_left = QStringLiteral(" News ");
        SpotlightBentoCard card(card_spec);
        card.show();
        QCOMPARE(card.title_label()->textFormat(), Qt::PlainText);
        QVERIFY(card.title_label()->isVisible());
        QVERIFY(!card.subtitle_label()->isVisible());
        QVERIFY(card.left_chip()->isVisible());
        QVERIFY(!card.right_chip()->isVisible());
        QVERIFY(card.gradient()->isVisible());

        SpotlightCardSpec blank;
        SpotlightBentoCard bare(blank);
        bare.show();
        QVERIFY(!bare.gradient()->isVisible());
        // A default spec is interactive and gets the hand cursor, while spec_with turns that off
        // unless told otherwise.
        QCOMPARE(bare.cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(card.cursor().shape(), Qt::ArrowCursor);
    }

    void sizes_keep_the_design_proportion() {
        SpotlightCardSpec card_spec;
        card_spec.width = 304;
        card_spec.height = 404;
        SpotlightBentoCard card(card_spec);
        // 304 * 330 / 404 is 248.3, hence a width of 248.
        card.scale_to_height(330);
        QCOMPARE(card.base_width(), 248);
        QCOMPARE(card.maximumWidth(), 248);
        QCOMPARE(card.height(), 330);
        // Heights below 120 are raised to 120. The width in proportion would be about 90 and is
        // raised to 120 as well, so at the floor the design proportion gives way.
        card.scale_to_height(100);
        QCOMPARE(card.base_width(), 120);
        QCOMPARE(card.base_height(), 120);
        card.show();
        QCOMPARE(card.size(), QSize(120, 120));
        // The overlay keeps its 188 px and its place at the bottom edge, so on a card of 120 px
        // its top lies 68 px above the card.
        QCOMPARE(card.overlay()->geometry(), QRect(0, 120 - 188, 120, 188));
    }

    void interactive_clicks_carry_the_shown_image() {
        TempHome home;
        ImageServer images;
        const QStringList urls{images.url("0.png"), images.url("gone.png"), images.url("2.png")};
        images.prefetch(urls);
        SpotlightCardSpec card_spec = spec_with(urls, true);
        // The list mixes a padded name, the picture about to be shown and a blank, to see how the
        // click cleans and reorders it.
        card_spec.payload = support::Json{{"id", "p1"}, {"image_urls", {" x ", urls[2].toStdString(), ""}}};
        card_spec.footer_left = QStringLiteral(" Training ");
        SpotlightBentoCard card(card_spec, nullptr, zero);
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        QSignalSpy clicked(&card, &SpotlightBentoCard::clicked);
        QSignalSpy tags(&card, &SpotlightBentoCard::tag_clicked);
        card.go_to_slide(1);  // the second slide is the third source: the failed one is skipped
        QTest::mouseClick(card.overlay(), Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(clicked.count(), 1);
        const auto payload = clicked.takeFirst().at(0).value<support::Json>();
        // Counts slides, not sources: the shown picture is source 2 but slide 1, as gone.png made
        // no slide.
        QCOMPARE(payload["__clicked_image_index"].get<int>(), 1);
        QCOMPARE(QString::fromStdString(payload["image_url"].get<std::string>()), urls[2]);
        QCOMPARE(payload["image_urls"].size(), std::size_t(2));
        // The padded name was first and is now second and trimmed, and the blank entry is gone,
        // which leaves two.
        QCOMPARE(QString::fromStdString(payload["image_urls"][1].get<std::string>()), QString("x"));
        QTest::mouseClick(card.left_chip(), Qt::LeftButton);
        QCOMPARE(tags.count(), 1);
        // The tag is sent trimmed and in lower case, whatever the chip's text looked like.
        QCOMPARE(tags.first().at(0).toString(), QString("training"));

        SpotlightBentoCard quiet(spec_with(urls, false));
        quiet.show();
        QSignalSpy none(&quiet, &SpotlightBentoCard::clicked);
        // Both routes are tried, through the overlay and on the card itself, since either could
        // emit the signal.
        QTest::mouseClick(quiet.overlay(), Qt::LeftButton, {}, QPoint(5, 5));
        QTest::mouseClick(&quiet, Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(none.count(), 0);
    }

    void cross_fades_collapse_by_their_progress() {
        SpotlightRoundedImage image;
        image.resize(60, 40);
        QPixmap a(10, 10), b(10, 10), c(10, 10);
        a.fill(Qt::red);
        b.fill(Qt::green);
        c.fill(Qt::blue);
        image.transition_to_pixmap(a);  // nothing shown yet: at once
        QVERIFY(!image.is_fading());
        image.transition_to_pixmap(a);
        QVERIFY(!image.is_fading());
        // Five seconds is long enough that the running animation hardly moves between these lines,
        // so the progress is what the test sets by hand.
        image.transition_to_pixmap(b, 5000);
        QVERIFY(image.is_fading());
        image.set_blend_progress(0.4);
        // Below half the old picture still counts as the current one, and from there a new fade
        // sets out.
        QCOMPARE(image.current_pixmap().cacheKey(), a.cacheKey());
        image.transition_to_pixmap(c, 5000);  // below half: continues from a
        image.set_blend_progress(0.6);
        QCOMPARE(image.current_pixmap().cacheKey(), c.cacheKey());
        image.transition_to_pixmap(b, 5000);  // past half: continues from c
        // At progress 0 the current picture is the one the fade started from, so this shows that
        // c, not a, was kept as the start.
        image.set_blend_progress(0.0);
        QCOMPARE(image.current_pixmap().cacheKey(), c.cacheKey());
        // NaN passes through ordinary range comparisons, so it needs handling of its own and ends
        // up as 0; 3.0 is clamped to 1.
        image.set_blend_progress(std::nan(""));
        QCOMPARE(image.blend_progress(), 0.0);
        image.set_blend_progress(3.0);
        QCOMPARE(image.blend_progress(), 1.0);
        image.set_source_pixmap(a);
        QVERIFY(!image.is_fading());
        QCOMPARE(image.current_pixmap().cacheKey(), a.cacheKey());
    }

    void resizing_during_a_fade_shows_the_slide_at_once() {
        TempHome home;
        ImageServer images;
        const QStringList urls{images.url("0.png"), images.url("1.png")};
        images.prefetch(urls);
        SpotlightBentoCard card(spec_with(urls), nullptr, zero);
        card.show();
        card.go_to_slide(1);
        QVERIFY(card.hero()->is_fading());
        // Pictures are decoded per shown height, so the two in the fade no longer fit. The card
        // drops the fade and shows its target, not the slide it was leaving.
        card.scale_to_height(300);
        card.resize(card.base_width(), 300);
        QVERIFY(!card.hero()->is_fading());
        QCOMPARE(centre_colour(card.hero()->current_pixmap()), kColors[1]);
        const QString out = QCoreApplication::applicationDirPath() + "/spotlight_card.png";
        // Leaves a picture beside the test program for viewing; the test checks only that it could
        // be saved.
        QVERIFY(card.grab().save(out));
    }
};

QTEST_MAIN(TestSpotlightCard)
#include "test_spotlight_card.moc"
