/*
 * Checks how node types absent from an engine are worked out per workflow card and turned into
 * text. Json entries become cards through snapshot_card, the cards and an engine address go to
 * check_missing_nodes, and the tests look at its per-card lists, its merged list and its flag for
 * whether the engine was asked. A fake HTTP server plays the engine, so its request count shows
 * whether a call was made.
 */
#include "manager/workflows/missing_nodes.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_home.h"

#include <QtTest>

using namespace orvenmark;
using namespace orvenmark::missing_nodes;
using support::Json;
using testkit::FakeHttpServer;

namespace {

void serve_engine(FakeHttpServer& server, const Json& object_info) {
    server.reply("GET", "/system_stats", 200, R"({"system": {}})");
    server.reply("GET", "/object_info", 200, object_info.dump());
}

// No served object_info holds "Nope", so such a card would be reported if its hosted runtime did
// not exempt it.
Json hosted_entry(const std::string& name) {
    return Json{{"name", name}, {"runtime", {{"kind", "hosted_api"}}}, {"required_nodes", {"Nope"}}};
}

}  // namespace

class TestMissingNodes : public QObject {
    Q_OBJECT

private slots:
    void all_hosted_never_asks_the_engine() {
        FakeHttpServer server;
        serve_engine(server, Json::object());
        const std::vector<NodeCheckCard> cards{snapshot_card(hosted_entry("A"), std::nullopt),
                                               snapshot_card(hosted_entry("B"), std::nullopt)};
        // The server could answer both paths, so a count of zero means the check chose not to
        // call, not that a call failed.
        const NodeCheckResult result = check_missing_nodes(cards, server.url());
        QVERIFY(!result.asked_engine);
        QVERIFY(result.missing.empty());
        QCOMPARE(result.missing_per_card.size(), std::size_t(2));
        QCOMPARE(server.request_count(), std::size_t(0));
    }

    void engine_down_fails_the_check() {
        const std::vector<NodeCheckCard> cards{snapshot_card(Json{{"name", "A"}}, std::nullopt)};
        // An unreachable engine must throw; an empty result would read as "nothing is missing".
        QVERIFY_THROWS_EXCEPTION(
            std::runtime_error,
            check_missing_nodes(cards, "http://127.0.0.1:" + std::to_string(testkit::refused_port())));
    }

    // Listed nodes and the workflow file's own node types; hosted cards are skipped; texts cut at five.
    void missing_types_per_card_and_in_the_box() {
        testkit::TempHome home;
        // The engine below knows KSampler, so only FileOnlyNode adds to what the entry itself
        // lists.
        const auto file = home.write("wf.json", R"({"1": {"class_type": "FileOnlyNode", "inputs": {}},
                                                    "2": {"class_type": "KSampler", "inputs": {}}})");
        FakeHttpServer server;
        serve_engine(server, Json{{"KSampler", Json::object()}, {"Installed", Json::object()}});
        // Eight unsorted names, one of them installed, leave seven: the text counts all seven but
        // shows the first five in sorted order.
        Json seven{{"name", "Seven"}, {"required_nodes", {"G", "F", "E", "D", "C", "B", "Installed", "A"}}};
        // The third name starts with the UTF-8 byte 0xC3, above any ASCII letter, so byte order
        // puts it after "Zed".
        Json other{{"name", "Other"}, {"required_nodes", {"B", "\xC3\x84rger", "Zed"}}};
        const std::vector<NodeCheckCard> cards{
            snapshot_card(seven, std::nullopt), snapshot_card(hosted_entry("Cloud"), std::nullopt),
            snapshot_card(other, file), snapshot_card(Json::object(), std::nullopt)};
        const NodeCheckResult result = check_missing_nodes(cards, server.url());
        QVERIFY(result.asked_engine);
        QCOMPARE(QString::fromStdString(card_missing_text(result.missing_per_card[0])),
                 QString("Missing 7 node(s): A, B, C, D, E..."));
        // A skipped hosted card keeps an empty slot, so indexes in missing_per_card still line up
        // with the cards.
        QVERIFY(result.missing_per_card[1].empty());
        QCOMPARE(QString::fromStdString(card_missing_text(result.missing_per_card[2])),
                 QString("Missing 4 node(s): B, FileOnlyNode, Zed, \xC3\x84rger"));
        QCOMPARE(card_missing_text(result.missing_per_card[3]), std::string());
        QCOMPARE(cards[3].name, std::string("?"));
        // The box merges by node type: both cards need B, which gets one line naming its users in
        // card order.
        QCOMPARE(QString::fromStdString(missing_box_text(result.missing)),
                 QString("  A  (used by: Seven)\n  B  (used by: Seven, Other)\n  C  (used by: Seven)\n"
                         "  D  (used by: Seven)\n  E  (used by: Seven)\n  F  (used by: Seven)\n"
                         "  FileOnlyNode  (used by: Other)\n  G  (used by: Seven)\n  Zed  (used by: Other)\n"
                         "  \xC3\x84rger  (used by: Other)"));
    }
};

QTEST_GUILESS_MAIN(TestMissingNodes)
#include "test_missing_nodes.moc"
