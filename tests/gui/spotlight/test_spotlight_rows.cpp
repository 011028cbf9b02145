// The Spotlight page's topic, built-in and welcome rows and its detail dialogs, built offscreen.
#include "gui/spotlight/spotlight_auto_row.h"
#include "gui/spotlight/spotlight_card.h"
#include "gui/spotlight/spotlight_dialogs.h"
#include "gui/spotlight/spotlight_rounded_image.h"
#include "gui/spotlight/spotlight_tab.h"
#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/spotlight_rows.h"
#include "testkit/png_image.h"
#include "testkit/temp_home.h"

#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest>

using namespace orvenmark;
using gui::SpotlightBentoCard;
using gui::SpotlightTab;
using support::Json;
namespace sr = spotlight_rows;

namespace {

// Builds the page without showing it, feeds it layouts as JSON and reads back the cards of its
// rows; the detail dialogs are built directly from posts and items. make_page returns a page whose
// first empty render has passed, since a later one would overwrite the rows a test has just
// rendered. Some tests skip the page and call the planning functions in spotlight_rows, where the
// choice of images can be followed by number. Rows hold several copies of a group of cards, so the
// expected sizes are products such as 8 * 4.
std::unique_ptr<SpotlightTab> make_page() {
    auto page = std::make_unique<SpotlightTab>(nullptr, true);
    page->resize(1400, 1700);
    // The static page's first empty render runs on the first turn; let it pass.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return page;
}

QStringList titles(const QList<SpotlightBentoCard*>& cards, int count) {
    QStringList out;
    // Stops at the end of a short list, so a row with too few cards fails the comparison instead
    // of reading past its end.
    for (int i = 0; i < count && i < cards.size(); ++i) out << cards[i]->title_label()->text();
    return out;
}

std::vector<std::string> numbered_pool(int n) {
    std::vector<std::string> pool;
    // Each path carries its index, so a list of picks shows directly which pool positions were
    // chosen. The paths are just names; nothing is created on disk.
    for (int i = 0; i < n; ++i) pool.push_back("/pool/" + std::to_string(i) + ".png");
    return pool;
}

}  // namespace

class TestSpotlightRows : public QObject {
    Q_OBJECT

private slots:
    void generic_mix_is_rebuilt_from_the_topics() {
        testkit::TempHome home;
        auto page = make_page();
        // Both mix entries bear the spotlight tag, one padded and capitalised, which marks the mix
        // as generic and has it replaced. The topics hold the awkward input: a numeric id, a
        // padded upper-case kind and a string among the objects.
        const Json layout = Json::parse(R"({"rows":{
            "spotlight_mix":[{"title":"m1","tag":"spotlight"},{"title":"m2","tag":" Spotlight "}],
            "news":[{"title":"n1"},{"title":"n2","id":5}],
            "training":[{"title":"t1","template_kind":" LESSON "}],
            "artist":[{"title":"a1","tag":"Art"},{"title":"a2"},"stray",{"title":"a3"}]}})");
        page->render_topic_rows(layout);
        QCOMPARE(page->gallery_lane_count(), 0);
        // The page is never shown, so isVisible() would be false for everything; isVisibleTo()
        // tells whether the row would appear along with the page.
        QVERIFY(page->content_row()->isVisibleTo(page.get()));
        const auto mix = page->cards(0);
        // One item is taken from each topic in turn, news, training, artist. Once a topic runs out
        // the others go on, which is why a2 and a3 follow each other.
        QCOMPARE(titles(mix, 6), (QStringList{"n1", "t1", "a1", "n2", "a2", "a3"}));
        QCOMPARE(mix.size(), 6 * 4);
        QStringList priorities, kinds, ids;
        for (int i = 0; i < 6; ++i) {
            priorities << QString::number(mix[i]->payload()["priority"].get<int>());
            kinds << QString::fromStdString(mix[i]->payload()["template_kind"].get<std::string>());
            ids << QString::fromStdString(mix[i]->payload()["id"].get<std::string>());
        }
        // Priorities are numbered afresh by place in the mix.
        QCOMPARE(priorities, (QStringList{"1", "2", "3", "4", "5", "6"}));
        QCOMPARE(kinds, (QStringList{"news", "lesson", "artist", "news", "artist", "artist"}));
        // A missing id is made from the topic and the place in its list, and the stray string
        // takes up a place: a3 becomes artist-3, not artist-2. The number 5 is turned into text.
        QCOMPARE(ids, (QStringList{"news-0", "training-0", "artist-0", "5", "artist-1", "artist-3"}));
        QCOMPARE(mix[2]->left_chip()->text().toLower(), QString("art"));
        QCOMPARE(QString::fromStdString(mix[0]->payload()["section"].get<std::string>()),
                 QString("Spotlight Mix"));
        // The artist lane: stray entries make no card, and the loop group counts cards.
        QCOMPARE(page->workflows_row()->loop_group_size(), 3);
        // Three real artist cards in three copies.
        QCOMPARE(page->cards(3).size(), 9);
    }

    void all_empty_lists_show_the_built_in_rows() {
        testkit::TempHome home;
        auto page = make_page();
        // An object and a string where lists belong count as empty, so no topic has content and
        // the built-in rows take over.
        page->render_topic_rows(Json::parse(R"({"rows":{"news":{},"artist":"x"}})"));
        QCOMPARE(titles(page->cards(0), 8),
                 (QStringList{"Release Note", "Video Lesson", "Artist Breakdown", "Feature Callout",
                              "Prompt Lab", "A/B Study", "Bugfix Brief", "Studio Pick"}));
        // Eight built-in cards in four copies here, and in three copies in the row below.
        QCOMPARE(page->cards(0).size(), 32);
        QCOMPARE(page->cards(1).size(), 24);
        QCOMPARE(page->mixed_row()->loop_group_size(), 8);
        QCOMPARE(page->mixed_row()->loop_copy_count(), 4);
        // No pool: names of no image give grey tones with as many dots.
        SpotlightBentoCard* release = page->cards(1)[0];
        QVERIFY(release->slides_are_grey());
        QCOMPARE(release->slide_count(), 3);
        QCOMPARE(release->dot_buttons().size(), 3);
        QCOMPARE(release->sources().first(), QString("mock-news-4-0"));
        // A mix card opens a mix article in slot 0.
        const Json payload = page->cards(0)[0]->payload();
        QVERIFY(!payload.contains("template_kind"));
        QCOMPARE(payload["id"], Json("spotlight_mix:0:0"));
        QCOMPARE(payload["section"], Json("Spotlight Mix"));
        QCOMPARE(payload["chip_left"], Json("news"));
        QVERIFY(page->cards(0)[0]->interactive());
        QVERIFY(page->grab().save(QCoreApplication::applicationDirPath() + "/spotlight_builtin_rows.png"));
    }

    void topic_images_from_the_pool_data() {
        QTest::addColumn<int>("pool_size");
        QTest::addColumn<QStringList>("images");
        // Picks start at 4 and go on by 5, wrapped at the pool's size: 4, 9, 14 % 12 = 2, 19 % 12
        // = 7. With five paths each step lands on 4 again, and the repeats are dropped.
        QTest::newRow("12 paths") << 12
                                  << QStringList{"/pool/4.png", "/pool/9.png", "/pool/2.png", "/pool/7.png"};
        QTest::newRow("5 paths: every try meets one") << 5 << QStringList{"/pool/4.png"};
        QTest::newRow("no pool") << 0 << QStringList{};
    }
    void topic_images_from_the_pool() {
        QFETCH(int, pool_size);
        QFETCH(QStringList, images);
        // The blank title becomes "Untitled" and the number 3 makes no card. The item has no
        // images of its own, so all of them come from the pool.
        const auto plans = sr::cards_from_layout_items("News", "news", Json::parse(R"([{"title":" "}, 3])"),
                                                       {294, 306}, numbered_pool(pool_size));
        QCOMPARE(static_cast<int>(plans.size()), 3);  // one object, three copies
        const sr::CardPlan& first = plans[0];
        QStringList got;
        for (const auto& s : first.images) got << QString::fromStdString(s);
        QCOMPARE(got, images);
        QCOMPARE(QString::fromStdString(first.chip_left), QString("news"));
        QCOMPARE(QString::fromStdString(first.chip_right), QString("spotlight"));
        QCOMPARE(first.payload["template_kind"], Json("news"));
        QCOMPARE(first.payload["title"], Json("Untitled"));
        QCOMPARE(first.payload["id"], Json("news:0"));
        // Without any image the key is still there, holding an empty string, so readers of the
        // payload need not test for it.
        QCOMPARE(first.payload["image_url"], Json(got.isEmpty() ? std::string() : got[0].toStdString()));
    }

    void own_images_first_and_built_in_pool_picks() {
        const auto topic = sr::cards_from_layout_items(
            "News", "news", Json::parse(R"([{"image_urls":["a","","a","b"],"image_url":"z","extra":1}])"),
            {300}, numbered_pool(12), 2);
        // The blank and the second "a" are dropped, and "z" is not used as the list already has
        // images. Pool picks then fill up to four, starting at 4 and 9 as in the test above.
        QCOMPARE(topic[0].images, (std::vector<std::string>{"a", "b", "/pool/4.png", "/pool/9.png"}));
        QCOMPARE(topic[0].payload["extra"], Json(1));
        // Built-in: seed = 0 * 13 + 0 * 19 + 4, stride 7.
        const auto mock = sr::mock_cards("News", "news", sr::definitions(1), {300}, numbered_pool(12), 3);
        // Three picks with their own stride: 4, 11, 18 % 12 = 6.
        QCOMPARE(mock[0].images, (std::vector<std::string>{"/pool/4.png", "/pool/11.png", "/pool/6.png"}));
        QCOMPARE(mock.size(), std::size_t(24));
        // Index 8 is the first card of the second copy, so the id names the copy before the card
        // and stays distinct across copies.
        QCOMPARE(mock[8].card_id, std::string("news:1:0"));
    }

    void welcome_card_heads_every_mix_copy() {
        testkit::TempHome home;
        auto page = make_page();
        page->render_static_welcome_rows();
        const auto mix = page->cards(0);
        QCOMPARE(mix.size(), 4 * 8);
        for (int copy = 0; copy < 4; ++copy) {
            // Each copy has eight cards, so the welcome card sits at 0, 8, 16 and 24. A copy
            // without it would make the lane's jump from one copy to another visible.
            SpotlightBentoCard* welcome = mix[copy * 8];
            QCOMPARE(welcome->title_label()->text(), QString("Welcome to Orvenmark"));
            QVERIFY(welcome->base_width() >= 342);
            QVERIFY(!welcome->interactive());
            QVERIFY(mix[copy * 8 + 1]->placeholder());
        }
        // The welcome card belongs to the mix alone; this row holds nothing but placeholders.
        for (SpotlightBentoCard* card : page->cards(1)) QVERIFY(card->placeholder());
        QCOMPARE(page->content_row()->loop_group_size(), 8);
        QVERIFY(page->grab().save(QCoreApplication::applicationDirPath() + "/spotlight_welcome_rows.png"));
    }

    void article_dialog_texts() {
        // An empty post, to check the fallback texts and that no link button is made without a
        // target.
        spotlight_api::SpotlightEditorialPost post;
        gui::SpotlightArticleDialog bare(post);
        QCOMPARE(bare.windowTitle(), QString("Article"));
        QCOMPARE(bare.title_label()->text(), QString("Untitled"));
        QCOMPARE(bare.body()->toPlainText(), QString("No content yet."));
        QVERIFY(!bare.link_button());
        QCOMPARE(bare.size(), QSize(980, 760));

        post.title = "Launch";
        post.subtitle = "<b>sub</b>";
        // Mixes Markdown with raw HTML. The tag must appear as text, since one that was
        // interpreted would vanish from the plain text and could ask for a remote picture.
        post.body_md = "## Head\n\n<img src=\"https://x/y.png\"> text";
        post.cta_url = "https://example.invalid/v";
        gui::SpotlightArticleDialog full(post);
        QCOMPARE(full.windowTitle(), QString("Launch"));
        QCOMPARE(full.subtitle_label()->textFormat(), Qt::PlainText);
        QVERIFY(full.body()->toPlainText().contains("<img"));  // HTML stays literal
        QVERIFY(full.link_button());
        // The post gives a link but no wording for it, so the button falls back to its default
        // text.
        QCOMPARE(full.link_button()->text(), QString("Open Link"));
        full.show();
        // Escape ends the dialog as rejected, whereas the asset dialog's close button below gives
        // accepted.
        QTest::keyClick(&full, Qt::Key_Escape);
        QCOMPARE(full.result(), int(QDialog::Rejected));
        QVERIFY(!full.isVisible());
        full.resize(980, 760);
        QVERIFY(full.grab().save(QCoreApplication::applicationDirPath() + "/spotlight_article_dialog.png"));
    }

    void article_dialog_shows_a_cached_hero() {
        const QByteArray png = testkit::png_bytes(40, 30, QColor(0x30, 0xb0, 0xa8));
        // Stored under the bare address while the post's is padded with blanks, so a hit shows
        // that it is trimmed before the lookup. Names under .invalid never resolve, so the cache
        // is the only possible source.
        spotlight_images::image_byte_cache().store("https://cached.invalid/h.png", png);
        spotlight_api::SpotlightEditorialPost post;
        post.hero_image_url = " https://cached.invalid/h.png ";
        gui::SpotlightArticleDialog dialog(post);
        // Checked right after construction, without a turn of the event loop, so a cached picture
        // must be set at once.
        QVERIFY(!dialog.hero()->current_pixmap().isNull());
    }

    void asset_dialog_texts_data() {
        QTest::addColumn<QString>("author");
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("artist_text");
        QTest::addColumn<QString>("prompt_text");
        // A prompt of blanks counts as none and the title takes its place; with neither, a fixed
        // text is shown. A given prompt wins over the title and is trimmed.
        QTest::newRow("no author, no prompt") << ""
                                              << " "
                                              << "Piece"
                                              << "Artist: Unknown"
                                              << "Piece";
        QTest::newRow("author and prompt") << "ada"
                                           << " a cat "
                                           << ""
                                           << "Artist: ada"
                                           << "a cat";
        QTest::newRow("nothing") << ""
                                 << ""
                                 << ""
                                 << "Artist: Unknown"
                                 << "(no prompt)";
    }
    void asset_dialog_texts() {
        QFETCH(QString, author);
        QFETCH(QString, prompt);
        QFETCH(QString, title);
        QFETCH(QString, artist_text);
        QFETCH(QString, prompt_text);
        spotlight_api::SpotlightFeedItem item;
        item.author_handle = author.toStdString();
        item.title = title.toStdString();
        item.heart_count = 7;
        gui::SpotlightAssetDialog dialog(item, prompt);
        // With no title the window needs a name of its own, apart from the fallback used for the
        // prompt.
        QCOMPARE(dialog.windowTitle(), title.isEmpty() ? QString("Gallery Item") : title);
        QCOMPARE(dialog.artist_label()->text(), artist_text);
        QCOMPARE(dialog.prompt_label()->text(), prompt_text);
        QCOMPARE(dialog.hearts_label()->text(), QString::fromUtf8("\u2665 7"));
        QCOMPARE(dialog.size(), QSize(860, 700));
        dialog.show();
        QTest::mouseClick(dialog.close_button(), Qt::LeftButton);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    void chevron_icon_paints() {
        const QPixmap pixmap = gui::spotlight_make_chevron_icon(4).pixmap(12, 12);
        QCOMPARE(pixmap.size(), QSize(12, 12));
        const QImage image = pixmap.toImage();
        // The chevron's tip sits on the left middle; the right middle stays clear.
        QVERIFY(qAlpha(image.pixel(3, 6)) > 0);
        QCOMPARE(qAlpha(image.pixel(10, 6)), 0);
    }
};

QTEST_MAIN(TestSpotlightRows)
#include "test_spotlight_rows.moc"
