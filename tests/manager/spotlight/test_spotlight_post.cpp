// A card's click payload becomes an article: the four templates, the defaults and the numbers.
#include "manager/spotlight/spotlight_post.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <QtTest>

using namespace orvenmark;
using support::Json;

namespace {

// Builds a post from JSON text, so that a test can show its whole payload on one line.
spotlight_api::SpotlightEditorialPost post_of(const char* json) {
    return spotlight_post::build_mock_post(Json::parse(json));
}

}  // namespace

// The tests give `build_mock_post` a payload and compare the fields of the post or its exact
// Markdown. The tables with full text fix every blank line and the two spaces that force a line
// break, so a change to a template has to be made here too.
class TestSpotlightPost : public QObject {
    Q_OBJECT

private slots:
    void templates_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("markdown");
        // The shared fields come without braces, so that each row can add its own `template_kind`.
        // The spaces around the title are there to be trimmed.
        const QByteArray common =
            "\"title\":\" Big News "
            "\",\"section\":\"News\",\"chip_left\":\"news\",\"chip_right\":\"release\",\"author_name\":"
            "\"Ada\","
            "\"body\":\"Line "
            "one.\",\"video_url\":\"https://v/1\",\"input_video_url\":\"https://v/"
            "0\",\"software\":\"Blender\","
            "\"image_url\":\"https://i/1\",\"prompt\":\"a *cat*\"";
        // The kind is matched without regard to case. This template leaves out `input_video_url`,
        // which the training one shows as the input reference.
        QTest::newRow("news")
            << QByteArray("{" + common + ",\"template_kind\":\"NEWS\"}") << "news"
            << "## Big News\n\n*Section:* **News**  \n*Tags:* `news` `release`  \n*Author:* Ada\n\n"
               "### News Summary\n\nLine one.\n\n"
               "### Media\n\n- Image: https://i/1\n- Video: https://v/1\n\n"
               "### Workflow Context\n\n- Software: Blender\n- Workflow: n/a\n- Prompt: a *cat*\n";
        // The section still says News, so this row also shows that an explicit `template_kind`
        // goes before the section.
        QTest::newRow("training")
            << QByteArray("{" + common + ",\"template_kind\":\"training\"}") << "training"
            << "## Big News\n\n*Section:* **News**  \n*Tags:* `news` `release`  \n*Author:* Ada\n\n"
               "### Training Focus\n\nLine one.\n\n"
               "### Video Lesson\n\n- Training video: https://v/1\n- Input reference: https://v/0\n\n"
               "### Setup\n\n- Software: Blender\n- Workflow: n/a\n- Prompt: a *cat*\n";
        // No `template_kind` is given, so the section decides. The byline reads Artist instead of
        // Author, missing fields get their default texts, and the credits are a tenth of the
        // likes: 25 gives 2.5.
        QTest::newRow("artist")
            << QByteArray("{\"title\":\"T\",\"section\":\"Artist Content\",\"likes\":25}") << "artist"
            << "## T\n\n*Section:* **Artist Content**  \n*Tags:* `` ``  \n*Artist:* Spotlight Team\n\n"
               "### Artist Profile\n\n- Name: Spotlight Team\n- Bio: No bio available.\n- Likes: 25\n"
               "- Credits earned by this post: 2.5\n\n"
               "### A/B Compare\n\n- Input video: n/a\n- Output video: n/a\n\n"
               "### Workflow Metadata\n\n- Software: n/a\n- Workflow: n/a\n- Prompt: n/a\n\n"
               "### Breakdown\n\nNo content added yet.\n";
        // The priority arrives as text and is rounded to a whole slot, 3.5 to 4, while likes that
        // are not a number count as 0.
        QTest::newRow("spotlight_mix")
            << QByteArray("{\"section\":\"Spotlight Mix\",\"priority\":\"3.5\",\"likes\":\"abc\"}")
            << "spotlight_mix"
            << "## Untitled\n\n*Section:* **Spotlight Mix**  \n*Tags:* `` ``  \n*Author:* Spotlight Team\n\n"
               "### Spotlight Mix\n\nNo content added yet.\n\n"
               "### Priority Placement\n\n- Slot: 4 / 8\n- Likes: 0\n\n"
               "### Workflow Context\n\n- Software: n/a\n- Workflow: n/a\n- Prompt: n/a\n";
    }
    void templates() {
        QFETCH(QByteArray, payload);
        QFETCH(QString, kind);
        QFETCH(QString, markdown);
        const auto post = spotlight_post::build_mock_post(Json::parse(payload.toStdString()));
        QCOMPARE(QString::fromStdString(post.kind), kind);
        QCOMPARE(QString::fromStdString(post.body_md), markdown);
    }

    void kind_from_section_data() {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("kind");
        // The section contains all three words, so the row fixes the order of the checks: artist
        // comes before training and news.
        QTest::newRow("artist wins") << "Artist Training News"
                                     << "artist";
        // The word is looked for anywhere in the section and in any case, so "Pre-Training" and
        // "Newsroom" match although neither is a section name by itself.
        QTest::newRow("train") << "Pre-Training"
                               << "training";
        QTest::newRow("news") << "Newsroom"
                              << "news";
        QTest::newRow("other") << "Spotlight"
                               << "spotlight_mix";
    }
    void kind_from_section() {
        QFETCH(QString, section);
        QFETCH(QString, kind);
        Json payload{{"section", section.toStdString()}};
        QCOMPARE(QString::fromStdString(spotlight_post::build_mock_post(payload).kind), kind);
    }

    void defaults_without_fields() {
        const auto post = post_of("{}");
        QCOMPARE(post.title, std::string("Untitled"));
        QCOMPARE(post.subtitle, std::string("Spotlight article preview"));
        QCOMPARE(post.kind, std::string("spotlight_mix"));
        QCOMPARE(post.cta_label, std::string());
        QCOMPARE(post.cta_url, std::string());
        QCOMPARE(post.expires_at, std::string());
        QCOMPARE(post.order_hint, 0LL);
        QVERIFY(post.body_md.find("*Section:* **Spotlight**  \n") != std::string::npos);
        // The id depends on the title only.
        QVERIFY(QString::fromStdString(post.id).contains(QRegularExpression("^mock-[0-9]+$")));
        // A second field leaves the id as it was, and the next line changes the title to show that
        // the id does follow it.
        QCOMPARE(post_of("{\"subtitle\":\"x\"}").id, post.id);
        QVERIFY(post_of("{\"title\":\"Other\"}").id != post.id);
        // A payload that is valid JSON but not an object is treated like one without fields,
        // rather than raising an error.
        QCOMPARE(spotlight_post::build_mock_post(Json::array({1})).title, std::string("Untitled"));
    }

    void published_at_fallbacks() {
        // The order is `published_at`, trimmed, then `created_at`, then the present time in UTC
        // with six decimals of a second.
        QCOMPARE(post_of("{\"published_at\":\" p \",\"created_at\":\"c\"}").published_at, std::string("p"));
        QCOMPARE(post_of("{\"created_at\":\"c\"}").published_at, std::string("c"));
        const QString now = QString::fromStdString(post_of("{}").published_at);
        QVERIFY2(now.contains(QRegularExpression(
                     "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{6}[+]00:00$")),
                 qPrintable(now));
        // The first 19 characters are the date and time up to the seconds. Without the offset Qt
        // reads them as local time, so the next line sets the zone to UTC, which keeps the clock
        // reading and changes only its meaning.
        QDateTime parsed = QDateTime::fromString(now.left(19), Qt::ISODate);
        parsed.setTimeZone(QTimeZone::utc());
        // The clock moves on between building the post and this check, so a few seconds of
        // difference are allowed.
        QVERIFY(std::abs(parsed.secsTo(QDateTime::currentDateTimeUtc())) < 5);
    }

    void clicked_image_leads_without_repeat() {
        const auto post = post_of(
            "{\"image_url\":\"a\",\"image_urls\":[\"a\",\" \",\"b\",\"c\",\"b\"],\"__clicked_image_url\":\" "
            "b \",\"__clicked_image_index\":1,"
            "\"section\":\"News\",\"extra\":{\"k\":1}}");
        // The clicked address is trimmed to "b" and becomes the hero.
        QCOMPARE(post.hero_image_url, std::string("b"));
        // The clicked image moves to the front and the others keep their order: a, blank, b, c, b
        // becomes b, a, c, with the blank and both later copies of b left out.
        QCOMPARE(post.raw["image_urls"], Json::array({"b", "a", "c"}));
        // Fields that the builder does not rewrite stay in `raw` as they came, nested objects
        // included.
        QCOMPARE(post.raw["extra"], Json({{"k", 1}}));
        QCOMPARE(post.raw["section"], Json("News"));
        // Without a clicked image the hero is image_url and the list keeps its order.
        const auto plain = post_of("{\"image_url\":\"z\",\"image_urls\":[\"a\",\"\",\"b\"]}");
        QCOMPARE(plain.hero_image_url, std::string("z"));
        // The hero "z" is not added to the list; only the empty entry is removed.
        QCOMPARE(plain.raw["image_urls"], Json::array({"a", "b"}));
    }

    void numbers_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("likes_line");
        QTest::addColumn<QString>("credits_line");
        // A half goes to the even neighbour, so 2.5 likes become 2 and not 3, just as a priority
        // of 3.5 becomes 4.
        QTest::newRow("half to even") << QByteArray("{\"likes\":2.5}") << "- Likes: 2"
                                      << "0.2";
        QTest::newRow("text number") << QByteArray("{\"likes\":\" 12 \"}") << "- Likes: 12"
                                     << "1.2";
        QTest::newRow("not a number") << QByteArray("{\"likes\":\"abc\"}") << "- Likes: 0"
                                      << "0.0";
        // Credits given in the payload win over the tenth of the likes, even as text. They are
        // shown with one decimal, and 7.25, an exact half, goes to the even digit: 7.2.
        QTest::newRow("own credits kept")
            << QByteArray("{\"likes\":25,\"credits_earned_by_post\":\"7.25\"}") << "- Likes: 25"
            << "7.2";
        // Credits of 0 count as not given, so they are worked out from the likes again: 25 / 10 =
        // 2.5.
        QTest::newRow("zero credits from likes")
            << QByteArray("{\"likes\":25,\"credits_earned_by_post\":0}") << "- Likes: 25"
            << "2.5";
    }
    void numbers() {
        QFETCH(QByteArray, payload);
        QFETCH(QString, likes_line);
        QFETCH(QString, credits_line);
        Json p = Json::parse(payload.toStdString());
        // Of the four templates only the artist one prints the credits, so the kind is forced here
        // instead of being repeated in each row.
        p["template_kind"] = "artist";
        const QString md = QString::fromStdString(spotlight_post::build_mock_post(p).body_md);
        // The line break is part of the search, so that "- Likes: 2" cannot be found inside "-
        // Likes: 25".
        QVERIFY2(md.contains(likes_line + "\n"), qPrintable(md));
        QVERIFY2(md.contains("- Credits earned by this post: " + credits_line + "\n"), qPrintable(md));
    }

    void priority_becomes_order_hint() {
        QCOMPARE(post_of("{\"priority\":\"3.5\"}").order_hint, 4LL);
        QCOMPARE(post_of("{\"priority\":6}").order_hint, 6LL);
        // The video address, trimmed, also becomes the target of the post's button.
        QCOMPARE(post_of("{\"video_url\":\" https://v \"}").cta_url, std::string("https://v"));
    }
};

QTEST_GUILESS_MAIN(TestSpotlightPost)
#include "test_spotlight_post.moc"
