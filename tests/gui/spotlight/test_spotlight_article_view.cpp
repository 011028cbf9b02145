// The article view, offscreen: what a post shows, what outside text can and cannot do, and the
// images that arrive late or not at all.
#include "gui/spotlight/spotlight_article_view.h"
#include "gui/spotlight/spotlight_rounded_image.h"
#include "manager/spotlight/spotlight_images.h"
#include "testkit/fake_http_server.h"
#include "testkit/png_image.h"
#include "testkit/temp_home.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest>

using namespace orvenmark;
using gui::SpotlightArticleView;
using spotlight_api::SpotlightEditorialPost;
using support::Json;
using testkit::FakeHttpServer;
using testkit::TempHome;

namespace {

// The middle pixel lies away from corners and edges, so one reading identifies a single-coloured
// picture. A null pixmap yields an invalid colour that equals none of the expected ones, so
// polling with this before an image has arrived just goes on waiting.
QColor centre(const QPixmap& p) {
    return p.toImage().pixelColor(p.width() / 2, p.height() / 2);
}

SpotlightEditorialPost post_from(const char* json) {
    return SpotlightEditorialPost::from_payload(Json::parse(json));
}

}  // namespace

// Posts are built from JSON with from_payload and handed to set_post, and the tests then read the
// widgets back. Pictures come from a local fake server whose request log shows what was really
// fetched.
class TestSpotlightArticleView : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test function and each data row. Both the downloaded bytes and the decoded
    // pixmaps are dropped, because a leftover in either could show a picture without a request and
    // upset the checks on loading and request counts.
    void init() {
        spotlight_images::image_byte_cache().clear();
        gui::spotlight_clear_pixmap_cache();
    }

    void a_post_fills_the_texts_data() {
        QTest::addColumn<QByteArray>("post");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("meta");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("button");  // empty: hidden
        QTest::newRow("defaults") << QByteArray("{}") << "Untitled"
                                  << "SPOTLIGHT"
                                  << ""
                                  << "No content yet."
                                  << "";
        // Shows the clean-up of each field: the section is trimmed and upper-cased, the date and
        // chips are trimmed, each chip gets a #, and the parts are joined with bullets. The
        // asterisks in the body are read as Markdown and vanish from the plain text.
        QTest::newRow("all fields") << QByteArray::fromStdString(Json{
                                           {"title", "Hi"},
                                           {"section", " news "},
                                           {"published_at", " 2025-01-02 "},
                                           {"chip_left", "news"},
                                           {"chip_right", " spotlight "},
                                           {"body_md", "Some *text*"},
                                           {"cta_url", "https://example.com/x"},
                                           {"cta_label", "Read"}}.dump())
                                    << "Hi"
                                    << "NEWS"
                                    << "2025-01-02  \u2022  #news  #spotlight"
                                    << "Some text"
                                    << "Read";
        // The address has spaces around it and still counts as a web link; with no label given,
        // the button falls back to "Open Link".
        QTest::newRow("link without a label")
            << QByteArray::fromStdString(Json{{"cta_url", " http://example.com "}}.dump()) << "Untitled"
            << "SPOTLIGHT"
            << ""
            << "No content yet."
            << "Open Link";
        // With no date and no left chip, the line is just "#x", without a stray bullet for the
        // absent parts.
        QTest::newRow("chips only") << QByteArray(R"({"chip_right":"x"})") << "Untitled"
                                    << "SPOTLIGHT"
                                    << "#x"
                                    << "No content yet."
                                    << "";
        // A label alone does not bring the button up: the scheme decides. The http and https rows
        // show it, while this one and the file row keep it hidden.
        QTest::newRow("script link hidden")
            << QByteArray(R"({"cta_url":"javascript:void 0","cta_label":"Go"})") << "Untitled"
            << "SPOTLIGHT"
            << ""
            << "No content yet."
            << "";
        QTest::newRow("file link hidden")
            << QByteArray::fromStdString(Json{{"cta_url", "file:///etc/passwd"}}.dump()) << "Untitled"
            << "SPOTLIGHT"
            << ""
            << "No content yet."
            << "";
        // Tags in the title and in the Markdown body are text to be read, so they come back
        // unchanged and no image element is made from them.
        QTest::newRow("markup stays literal")
            << QByteArray(R"({"title":"<b>T</b>","body_md":"<b>bold</b> <img src=x>"})") << "<b>T</b>"
            << "SPOTLIGHT"
            << ""
            << "<b>bold</b> <img src=x>"
            << "";
    }
    void a_post_fills_the_texts() {
        QFETCH(QByteArray, post);
        QFETCH(QString, title);
        QFETCH(QString, section);
        QFETCH(QString, meta);
        QFETCH(QString, body);
        QFETCH(QString, button);
        TempHome home;
        SpotlightArticleView view;
        view.resize(1200, 800);
        // isVisible is true only when the parents are shown too, so without this the button would
        // count as hidden in every row.
        view.show();
        view.set_post(SpotlightEditorialPost::from_payload(Json::parse(post.toStdString())));
        QCOMPARE(view.title_label()->text(), title);
        QCOMPARE(view.title_label()->textFormat(), Qt::PlainText);
        QCOMPARE(view.section_label()->text(), section);
        QCOMPARE(view.meta_label()->text(), meta);
        QCOMPARE(view.body()->toPlainText().trimmed(), body);
        QCOMPARE(view.cta_button()->isVisible(), !button.isEmpty());
        if (!button.isEmpty()) QCOMPARE(view.cta_button()->text(), button);
        // Qt writes real bold as a styled span and escapes a literal tag as &lt;b&gt;, so a raw
        // one should not turn up in either case.
        QVERIFY(!view.body()->toHtml().contains("<b>"));
    }

    void markdown_loads_no_resource() {
        TempHome home;
        // The picture really exists and is a valid PNG, so a null resource below means it was not
        // loaded, not that it could not be found.
        const auto picture = home.write("secret.png", testkit::png_bytes(30, 30).toStdString());
        FakeHttpServer server;
        server.reply("GET", "/pixel.png", 200, testkit::png_bytes(3, 3).toStdString(), "image/png");
        // The same kind of reference in three forms: a file address, a bare path and a web
        // address.
        const std::string md = "![a](file://" + picture.string() + ") ![b](" + picture.string() + ") ![c](" +
                               server.url("/pixel.png") + ")";
        SpotlightArticleView view;
        view.resize(1200, 800);
        view.show();
        // The grab that follows forces layout and painting, the point at which a text document
        // asks for its images.
        view.set_post(SpotlightEditorialPost::from_payload(Json{{"body_md", md}}));
        (void)view.grab();
        QTextDocument* doc = view.body()->document();
        QVERIFY(doc->resource(QTextDocument::ImageResource,
                              QUrl::fromLocalFile(QString::fromStdString(picture.string())))
                    .isNull());
        QVERIFY(doc->resource(QTextDocument::ImageResource,
                              QUrl(QString::fromStdString(server.url("/pixel.png"))))
                    .isNull());
        // Leaves time for a request started in the background to reach the server before the count
        // is read.
        QTest::qWait(100);
        QCOMPARE(server.request_count(), std::size_t(0));
    }

    void inline_images_take_the_urls_in_turn() {
        TempHome home;
        FakeHttpServer server;
        server.reply("GET", "/a.png", 200, testkit::png_bytes(40, 30, Qt::red).toStdString(), "image/png");
        server.reply("GET", "/b.png", 200, testkit::png_bytes(40, 30, Qt::blue).toStdString(), "image/png");
        SpotlightArticleView view;
        view.resize(1200, 800);
        view.show();
        // Nothing to show: five grey placeholders and the hero's fallback.
        view.set_post(post_from("{}"));
        // With no addresses, each of the five slots shows its own placeholder colour, which also
        // proves that the colours found later come from the downloads.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(centre(view.inline_images()[static_cast<std::size_t>(i)]->current_pixmap()),
                     SpotlightArticleView::inline_placeholder_color(i));
        QVERIFY(view.hero()->current_pixmap().isNull());

        // The blank entry is skipped and takes no turn, leaving two addresses for five slots. Slot
        // i gets address i % 2, so slots 0, 2 and 4 are red and slots 1 and 3 are blue.
        const Json post{{"image_urls", {server.url("/a.png"), " ", server.url("/b.png")}}};
        view.set_post(SpotlightEditorialPost::from_payload(post));
        const QColor expected[] = {Qt::red, Qt::blue, Qt::red, Qt::blue, Qt::red};
        for (int i = 0; i < 5; ++i) {
            auto* image = view.inline_images()[static_cast<std::size_t>(i)];
            QTRY_COMPARE_WITH_TIMEOUT(centre(image->current_pixmap()), expected[i], 5000);
        }
        // Three slots show this picture, yet it is fetched once.
        QCOMPARE(server.requests("/a.png").size(), std::size_t(1));
    }

    void a_late_hero_is_dropped() {
        TempHome home;
        FakeHttpServer server;
        server.reply("GET", "/slow.png", 200, testkit::png_bytes(40, 30, Qt::red).toStdString(), "image/png");
        // The delay makes the first post's hero arrive well after the second post has replaced it.
        server.set_delay("GET", "/slow.png", std::chrono::milliseconds(700));
        server.reply("GET", "/fast.png", 200, testkit::png_bytes(40, 30, Qt::green).toStdString(),
                     "image/png");
        SpotlightArticleView view;
        view.resize(1200, 800);
        view.show();
        view.set_post(
            SpotlightEditorialPost::from_payload(Json{{"hero_image_url", server.url("/slow.png")}}));
        // The hero is named by hero_image_url in the first post and hero_url in this one; both
        // keys are accepted.
        view.set_post(SpotlightEditorialPost::from_payload(Json{{"hero_url", server.url("/fast.png")}}));
        // The token goes up with each of the two posts, so a load begun for the first can be told
        // from the current one.
        QCOMPARE(view.hero_load_token(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(centre(view.hero()->current_pixmap()), QColor(Qt::green), 5000);
        // Cached bytes prove that the slow download did finish. The extra 100 ms then gives its
        // result a chance to reach the view, where green must still be showing.
        QTRY_VERIFY_WITH_TIMEOUT(spotlight_images::cached_image_bytes(server.url("/slow.png")).has_value(),
                                 5000);
        QTest::qWait(100);
        QCOMPARE(centre(view.hero()->current_pixmap()), QColor(Qt::green));
        // A later post finds the hero in the cache and shows it at once.
        view.set_post(SpotlightEditorialPost::from_payload(
            Json{{"hero_url", server.url("/slow.png")}, {"title", "Look"}}));
        // Compared without polling: a picture already in the cache has to be in place when
        // set_post returns.
        QCOMPARE(centre(view.hero()->current_pixmap()), QColor(Qt::red));

        // A post with most fields filled in, so that the saved picture shows heading, list, button
        // and hero together.
        view.set_post(SpotlightEditorialPost::from_payload(
            Json{{"title", "A long read"},
                 {"subtitle", "With a subtitle"},
                 {"section", "news"},
                 {"published_at", "2025-01-02"},
                 {"chip_left", "news"},
                 {"body_md", "## Heading\n\nA paragraph with **bold** text.\n\n- one\n- two"},
                 {"cta_url", "https://example.com"},
                 {"hero_url", server.url("/fast.png")}}));
        // Waits for the new hero, since the red one from the previous post could otherwise end up
        // in the picture.
        QTRY_COMPARE_WITH_TIMEOUT(centre(view.hero()->current_pixmap()), QColor(Qt::green), 5000);
        QTest::qWait(50);
        QVERIFY(view.grab().save(QCoreApplication::applicationDirPath() + "/spotlight_article.png"));
    }

    void columns_stack_below_1080() {
        SpotlightArticleView view;
        // One pixel below the limit the right column lies under the left one; at exactly 1080 they
        // stand side by side.
        view.resize(1079, 700);
        view.show();
        QVERIFY(!view.two_columns());
        QVERIFY(view.right_col()->geometry().top() > view.left_col()->geometry().bottom());
        view.resize(1080, 700);
        QVERIFY(view.two_columns());
        // The mode changes with the resize itself, but the columns may only be moved when the
        // layout next runs, so their positions are polled.
        QTRY_VERIFY(view.right_col()->geometry().left() > view.left_col()->geometry().right());
    }

    void going_back() {
        SpotlightArticleView view;
        view.show();
        QSignalSpy back(&view, &SpotlightArticleView::back_requested);
        QTest::mouseClick(view.back_button(), Qt::LeftButton);
        QCOMPARE(back.count(), 1);
        // Escape must do the same as the button, adding one signal, while an ordinary key such as
        // A adds none.
        view.focus_default();
        QTest::keyClick(&view, Qt::Key_Escape);
        QCOMPARE(back.count(), 2);
        QTest::keyClick(&view, Qt::Key_A);
        QCOMPARE(back.count(), 2);
    }

    void durations_and_the_triangle() {
        // The results equal 0.4 times the input with a lower limit, 60 unless a second argument
        // sets another. So 470 gives 188, 100 gives 40 and is raised to 60, and 180 gives 72,
        // which stays as it is by default but becomes 80 with a limit of 80.
        QCOMPARE(gui::spotlight_ms(470), 188);
        QCOMPARE(gui::spotlight_ms(620), 248);
        QCOMPARE(gui::spotlight_ms(180), 72);
        QCOMPARE(gui::spotlight_ms(100), 60);
        QCOMPARE(gui::spotlight_ms(180, 80), 80);
        QCOMPARE(gui::spotlight_ms(625), 250);
        // The triangle points left: its upright base lies between x = 6 and x = 10 on the middle
        // row, and the corner near the tip stays transparent.
        const QImage icon = gui::spotlight_make_triangle_icon(12).pixmap(12, 12).toImage();
        QCOMPARE(icon.size(), QSize(12, 12));
        QVERIFY(icon.pixelColor(6, 6).alpha() > 200);  // inside
        QCOMPARE(icon.pixelColor(10, 6).alpha(), 0);   // right of the base
        QCOMPARE(icon.pixelColor(1, 1).alpha(), 0);    // outside the tip
        QCOMPARE(gui::spotlight_make_triangle_icon(4).availableSizes().value(0, QSize(10, 10)),
                 QSize(10, 10));
    }
};

QTEST_MAIN(TestSpotlightArticleView)
#include "test_spotlight_article_view.moc"
