// The gallery's reading of a layout document and its arithmetic, and the gates of the page.
#include "manager/spotlight/spotlight_gallery.h"
#include "manager/spotlight/spotlight_gates.h"

#include <QtTest>

using namespace orvenmark;
using namespace orvenmark::spotlight_gallery;
using support::Json;

namespace {

// Reading a value by key throws on JSON that is not an object, so this also requires the gallery
// to have dropped bare numbers and strings. The "?" marks an object without a title.
QStringList titles(const std::vector<Json>& items) {
    QStringList out;
    for (const Json& item : items) out << QString::fromStdString(item.value("title", std::string("?")));
    return out;
}

QList<int> qlist(const std::vector<int>& v) {
    return QList<int>(v.begin(), v.end());
}

}  // namespace

class TestSpotlightGallery : public QObject {
    Q_OBJECT

private slots:
    void items_of_a_layout_data() {
        QTest::addColumn<QByteArray>("layout");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<int>("entries");
        // Read from the rows, B has no image and C a blank one, so both drop out. Duplicates are
        // found by title and trimmed address: the second "A" with " u1 " repeats the first, while
        // "A " differs in its title and stays. The 7 and the "artist" object are skipped.
        const QByteArray rows =
            R"("rows":{"news":[{"title":"A","image_url":"u1"},{"title":"B"},{"title":"C","image_url":" "}],)"
            R"("training":[{"title":"A","image_url":" u1 "},{"title":"A ","image_url":"u1"},7],"artist":{"x":1}})";
        QTest::newRow("gallery list wins over rows")
            << QByteArray(R"({"gallery":[{"title":"G","image_url":"g"},3,"x"],)" + rows + "}")
            << QStringList{"G"} << 1;
        // An empty gallery list is still a list and wins over the rows. Only a gallery of another
        // type, as in the next row, lets the rows in.
        QTest::newRow("empty gallery list empties")
            << QByteArray(R"({"gallery":[],)" + rows + "}") << QStringList{} << 0;
        QTest::newRow("gallery not a list: rows, deduplicated")
            << QByteArray(R"({"gallery":{"a":1},)" + rows + "}") << QStringList{"A", "A "} << 2;
        QTest::newRow("rows not an object") << QByteArray(R"({"rows":[1]})") << QStringList{} << 0;
        // Items of a gallery list are kept without an image, unlike those from rows, but produce
        // no entry. U counts through the trimmed "x" in its image_urls.
        QTest::newRow("gallery items without images give no entry")
            << QByteArray(R"({"gallery":[{"title":"N"},{"title":"U","image_urls":["", "  x "]}]})")
            << QStringList{"N", "U"} << 1;
        QTest::newRow("not JSON, as the client returns it")
            << QByteArray(R"({"ok":true,"raw":"<html>"})") << QStringList{} << 0;
    }
    void items_of_a_layout() {
        QFETCH(QByteArray, layout);
        QFETCH(QStringList, items);
        QFETCH(int, entries);
        const auto taken = gallery_items(Json::parse(layout.toStdString()));
        QCOMPARE(titles(taken), items);
        QCOMPARE(static_cast<int>(gallery_entries(taken).size()), entries);
    }

    void entry_of_an_item() {
        // The subline 5 is not text and reads as empty. From image_urls, the blank and the 9 are
        // dropped, which leaves eight addresses.
        const auto entry = gallery_entry(Json::parse(
            R"({"title":" T ","subline":5,"image_url":" m ","image_urls":["a","m"," ","a",9,"b","c","d","e","f"]})"));
        QVERIFY(entry);
        QCOMPARE(QString::fromStdString(entry->title), QString("T"));
        QCOMPARE(QString::fromStdString(entry->subline), QString());
        // image_url stays where the list has it; repeats stay.
        QCOMPARE(entry->urls, (std::vector<std::string>{"a", "m", "a", "b", "c", "d", "e", "f"}));
        // A card takes at most the first six addresses, so "e" and "f" stay in the entry but are
        // not loaded by the card.
        QCOMPARE(card_sources(*entry), (std::vector<std::string>{"a", "m", "a", "b", "c", "d"}));
        const auto front = gallery_entry(Json::parse(R"({"image_url":"m","image_urls":["a"]})"));
        QCOMPARE(front->urls, (std::vector<std::string>{"m", "a"}));
        // The prefetch takes what the card loads: image_url first, even when the list lacks it.
        QCOMPARE(card_sources(*front).front(), std::string("m"));
    }

    void pass_lengths_data() {
        QTest::addColumn<int>("entries");
        QTest::addColumn<int>("screen");
        QTest::addColumn<int>("length");
        // A pass repeats the entries in whole rounds. At 1920 these rows fit the smallest multiple
        // of the entry count that reaches 10: 3 entries give 12, 5 give 10, and 11 are already
        // enough in one round.
        QTest::newRow("1 at 1920") << 1 << 1920 << 10;
        QTest::newRow("3 at 1920") << 3 << 1920 << 12;
        QTest::newRow("5 at 1920") << 5 << 1920 << 10;
        QTest::newRow("6 at 1920") << 6 << 1920 << 12;
        QTest::newRow("11 at 1920") << 11 << 1920 << 11;
        QTest::newRow("2 at 800") << 2 << 800 << 6;
        QTest::newRow("none") << 0 << 1920 << 0;
    }
    void pass_lengths() {
        QFETCH(int, entries);
        QFETCH(int, screen);
        QFETCH(int, length);
        const auto pass = gallery_pass(entries, screen);
        QCOMPARE(static_cast<int>(pass.size()), length);
        // With no entries the pass is empty, so the loop does not run and the remainder is never
        // taken by zero.
        for (std::size_t i = 0; i < pass.size(); ++i) QCOMPARE(pass[i], static_cast<int>(i) % entries);
    }

    void lanes_and_heights() {
        // A single entry is placed in both of the first two lanes, so neither stays empty. Three
        // entries alternate instead, with 0 and 2 in the first lane and 1 in the second.
        QCOMPARE(qlist(assign_lanes(1)[0]), QList<int>{0});
        QCOMPARE(qlist(assign_lanes(1)[1]), QList<int>{0});
        QCOMPARE(qlist(assign_lanes(3)[0]), (QList<int>{0, 2}));
        QCOMPARE(qlist(assign_lanes(3)[1]), QList<int>{1});
        QVERIFY(assign_lanes(5)[2].empty() && assign_lanes(5)[3].empty());
        QVERIFY(assign_lanes(0)[0].empty());
        QCOMPARE(fit_card_height(2, 900), 404);
        QCOMPARE(fit_card_height(2, 700), 330);
        // Cards do not shrink below 200: heights of 400 and 20 both give it. A first argument of 0
        // or a height of 1 gives 0 instead of that minimum.
        QCOMPARE(fit_card_height(2, 400), 200);
        QCOMPARE(fit_card_height(2, 20), 200);
        QCOMPARE(fit_card_height(0, 900), 0);
        QCOMPARE(fit_card_height(2, 1), 0);
    }

    void live_gate_counts_the_key_by_its_truth_data() {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<bool>("static_mode");
        QTest::addColumn<bool>("enable_default");
        QTest::addColumn<bool>("live");
        // The default decides only when the key is missing. A key that is present but null counts
        // as false, even with the default on.
        QTest::newRow("missing key, default on") << QByteArray("{}") << false << true << true;
        QTest::newRow("missing key, default off") << QByteArray("{}") << false << false << false;
        QTest::newRow("false") << QByteArray(R"({"enable_spotlight":false})") << false << true << false;
        QTest::newRow("null") << QByteArray(R"({"enable_spotlight":null})") << false << true << false;
        QTest::newRow("0") << QByteArray(R"({"enable_spotlight":0})") << false << true << false;
        QTest::newRow("empty text") << QByteArray(R"({"enable_spotlight":""})") << false << true << false;
        QTest::newRow("empty list") << QByteArray(R"({"enable_spotlight":[]})") << false << true << false;
        QTest::newRow("empty object") << QByteArray(R"({"enable_spotlight":{}})") << false << true << false;
        // Any non-empty text is true, so "no" switches the feed on although the default is off.
        QTest::newRow("the text no is a value")
            << QByteArray(R"({"enable_spotlight":"no"})") << false << false << true;
        QTest::newRow("1") << QByteArray(R"({"enable_spotlight":1})") << false << false << true;
        // Static mode wins over a key that is true and a default that is on.
        QTest::newRow("static mode") << QByteArray(R"({"enable_spotlight":true})") << true << true << false;
        // A configuration that is not an object turns the feed off. It is not treated like a
        // missing key, which would take the default.
        QTest::newRow("not an object") << QByteArray("[true]") << false << true << false;
    }
    void live_gate_counts_the_key_by_its_truth() {
        QFETCH(QByteArray, config);
        QFETCH(bool, static_mode);
        QFETCH(bool, enable_default);
        QFETCH(bool, live);
        QCOMPARE(spotlight_gates::detail::live_feed_enabled(Json::parse(config.toStdString()), static_mode,
                                                            enable_default),
                 live);
    }
};

QTEST_GUILESS_MAIN(TestSpotlightGallery)
#include "test_spotlight_gallery.moc"
