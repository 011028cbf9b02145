// Recraft generation for the Figma plugin, asked for over the local API the way the plugin does: a
// fake hosted function and a fake SVG host on loopback, the history file in a fresh home.
#include "core/desktop_backend.h"
#include "manager/account/account.h"
#include "manager/app/config.h"
#include "manager/service/local_api.h"
#include "manager/service/recraft.h"
#include "manager/service/state.h"
#include "support/json_io.h"
#include "testkit/endless_reply.h"
#include "testkit/fake_http_server.h"
#include "testkit/file_size_limit.h"
#include "testkit/raw_http.h"
#include "testkit/temp_home.h"

#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>

using namespace orvenmark;
using namespace std::chrono_literals;
using support::Json;
using testkit::FakeHttpServer;
using testkit::ScopedEnv;
using testkit::TempHome;

// Makes std::string usable as a column type in QTest data tables. It has to stand at global scope,
// ahead of the first addColumn or QFETCH that names the type.
Q_DECLARE_METATYPE(std::string)

namespace {

// The routes and the request lookups below share this constant, so a count taken with it covers
// the calls to the hosted function.
const std::string kFunction = "/functions/v1/desktop-recraft-generate";
// The image text the SVG host gives by default. It starts directly with the svg tag; the tests on
// spaces, declarations and case put something else in its place.
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect/></svg>";

// What exchange hands back: the HTTP status and the body, already parsed.
struct Reply {
    int status = 0;
    Json body;
};

// A fresh home, the local API on a free port with one session, the hosted function and the SVG
// host. By default the function answers one item per requested image, each pointing at
// /img/<i>.svg on the SVG host.
struct Recraft {
    // Declared first, so it is destroyed last: the servers and the API are gone before the folder
    // they work in.
    TempHome home;
    FakeHttpServer backend;
    FakeHttpServer images;
    // Held by pointer because the values depend on the running fake server, and because the
    // destructor must drop them at a chosen point, before it resets the config.
    std::unique_ptr<ScopedEnv> base_env;
    std::unique_ptr<ScopedEnv> key_env;
    // Shared with the API server through its options, so a token issued here is one the server
    // knows.
    std::shared_ptr<service::FigmaSessions> sessions = std::make_shared<service::FigmaSessions>();
    std::unique_ptr<service::ManagerApiServer> api;
    std::string token;

    // Brings the parts up in order: the saved state, the API server, a session token, the
    // environment, the config, the backend connection and last the default routes. A test may
    // replace a route or an address afterwards.
    Recraft() {
        service::ServiceState state;
        state.running = true;
        state.save();
        service::ManagerApiOptions options;
        options.port = 0;
        options.sessions = sessions;
        api = std::make_unique<service::ManagerApiServer>(options);
        // A throw here skips the destructor, since the object is not complete, though the members
        // built so far are still destroyed. The environment overrides and the backend connection
        // come only after this point, so they need no undoing.
        if (!api->start()) throw std::runtime_error("the local API did not start");
        token = sessions->issue().first;

        base_env = std::make_unique<ScopedEnv>("OM_SUPABASE_URL", backend.url());
        key_env = std::make_unique<ScopedEnv>("OM_SUPABASE_ANON_KEY", "public-key");
        // The config is reset after both variables are set and before the backend is connected, so
        // the connection is made from the fake server's address. A test that changes the address
        // has to repeat the same order.
        config::detail::reset_for_tests();
        service::connect_desktop_backend();
        // The handler keeps this, which holds because a Recraft stays where it was built: its
        // unique_ptr members rule out a copy, and the declared destructor means no move is
        // generated.
        backend.route(
            "POST", kFunction, [this](const httplib::Request& request, httplib::Response& response) {
                const Json payload = Json::parse(request.body);
                Json items = Json::array();
                // The count comes from the payload the API sent on, not from the plugin's request.
                // With n = 2 the answer holds /img/0.svg and /img/1.svg.
                for (long long i = 0; i < payload["n"].get<long long>(); ++i) {
                    items.push_back(Json{{"url", images.url("/img/" + std::to_string(i) + ".svg")}});
                }
                response.set_content(Json{{"items", items}}.dump(), "application/json");
            });
        // One wildcard route serves each numbered image. Tests that need a special image add a
        // route for its exact path and count on that one being used, while the other numbers still
        // get kSvg.
        images.route("GET", "/img/*", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(kSvg, "image/svg+xml");
        });
    }
    // The API is stopped first, so it takes no request while the backend is taken away. The config
    // is reset last, after the variables are restored; otherwise values of this fixture could be
    // left in it for the next test.
    ~Recraft() {
        api->stop();
        core::set_desktop_backend({});
        base_env.reset();
        key_env.reset();
        config::detail::reset_for_tests();
    }

    // The function answers this JSON text with this status.
    void backend_answers(int status, const std::string& body, const std::string& type = "application/json") {
        // Takes the place of the constructor's per-image handler, so the reply no longer depends
        // on n.
        backend.reply("POST", kFunction, status, body, type);
    }

    // Writes the request out by hand, with the session token and a length counted in bytes, so a
    // body that is not JSON or not UTF-8 arrives exactly as the test gave it.
    Reply exchange(const std::string& method, const std::string& path, const std::string& body) const {
        const int port = api->port();
        const testkit::RawHttpReply reply = testkit::raw_http_exchange(
            port,
            testkit::raw_http_request(method, "/orvenmark/figma/" + path, port,
                                      {"Content-Length: " + std::to_string(body.size()),
                                       "Content-Type: application/json", "Authorization: Bearer " + token},
                                      body));
        auto parsed = support::parse_json_text(reply.body);
        // A reply that is not JSON becomes a JSON text holding the raw body, so a failed
        // comparison shows what the server really sent.
        return {reply.status, parsed ? *parsed : Json("<not json: " + reply.body + ">")};
    }
    // Sends the text as it stands, which the tests of malformed bodies need. The overload for Json
    // serialises first and then comes through here.
    Reply generate(const std::string& body) const { return exchange("POST", "recraft/generate", body); }
    Reply generate(const Json& body) const { return generate(body.dump()); }
    Reply history() const { return exchange("GET", "recraft/history", {}); }

    std::filesystem::path history_file() const { return home.data_dir() / service::RECRAFT_HISTORY_FILE; }
    // Reads the file on disk rather than asking the API, so a test can tell what was recorded from
    // what is answered. A failed read gives a text value, which compares unequal to an expected
    // array.
    Json stored() const {
        auto parsed = support::read_json_file(history_file());
        return parsed ? *parsed : Json("<no readable history>");
    }
    // The payload of the latest call to the hosted function, or a null value when no call arrived,
    // so an unexpected refusal shows up as a failed comparison and not as a read past the end.
    Json last_payload() const {
        const auto requests = backend.requests(kFunction);
        return requests.empty() ? Json() : Json::parse(requests.back().body);
    }
};

// A history entry in the stored form, with the keys in the order the file uses. The time is fixed,
// so entries compare equal whenever the test runs, and the null svg_content is the form for an
// image that was not kept.
Json entry(const std::string& id) {
    return Json{{"id", id},      {"prompt", "p"},          {"style", "s"},
                {"svg_url", ""}, {"svg_content", nullptr}, {"created_at", "2025-01-31T09:15:02.123456Z"}};
}

}  // namespace

// QTest runs a slot once for each row made by the slot of the same name ending in _data. The
// fixture is a local of the test body, so each row starts with its own home, servers and empty
// history, and rows do not depend on their order.
class TestRecraft : public QObject {
    Q_OBJECT
private slots:
    void image_count_rules_data() {
        QTest::addColumn<std::string>("n");  // the JSON text of n; empty: the key is left out
        QTest::addColumn<int>("status");
        // Compared only in the rows that expect 200; rows that expect 400 carry 0.
        QTest::addColumn<int>("images");
        QTest::newRow("missing") << std::string() << 200 << 1;
        QTest::newRow("null") << std::string("null") << 200 << 1;
        QTest::newRow("false") << std::string("false") << 200 << 1;
        QTest::newRow("true") << std::string("true") << 200 << 1;
        // Zero in its forms, like null, false and an empty text, counts as not given and yields
        // the default of 1. It is not refused as a number under the range.
        QTest::newRow("zero") << std::string("0") << 200 << 1;
        QTest::newRow("zero float") << std::string("0.0") << 200 << 1;
        QTest::newRow("empty text") << std::string("\"\"") << 200 << 1;
        // 0.5 is not zero, so the default does not apply. Dropping the fraction then leaves 0,
        // which is below 1 and refused, while 2.9 becomes 2 and passes.
        QTest::newRow("half is truncated to 0") << std::string("0.5") << 400 << 0;
        QTest::newRow("2.9 is 2") << std::string("2.9") << 200 << 2;
        // Text is read as a whole number after trimming, with an optional sign. Text that is no
        // whole number, such as "abc" or "2.5", falls back to 1 and is not an error.
        QTest::newRow("text with blanks") << std::string("\" 3 \"") << 200 << 3;
        QTest::newRow("text with sign") << std::string("\"+4\"") << 200 << 4;
        QTest::newRow("text not a number") << std::string("\"abc\"") << 200 << 1;
        QTest::newRow("text with a fraction") << std::string("\"2.5\"") << 200 << 1;
        QTest::newRow("list") << std::string("[3]") << 200 << 1;
        QTest::newRow("four") << std::string("4") << 200 << 4;
        QTest::newRow("five") << std::string("5") << 400 << 0;
        QTest::newRow("negative") << std::string("-1") << 400 << 0;
        QTest::newRow("negative text") << std::string("\"-2\"") << 400 << 0;
        // Far outside any integer type, where a plain conversion from double would be undefined in
        // C++. The value must end as out of range, and the same goes for the long run of digits
        // given as text.
        QTest::newRow("huge") << std::string("1e300") << 400 << 0;
        QTest::newRow("huge text") << std::string("\"99999999999999999999999\"") << 400 << 0;
        // The largest unsigned 64-bit value, which no signed 64-bit integer can hold. It has to be
        // refused like 5, not wrapped and not replaced by the default.
        QTest::newRow("huge integer") << std::string("18446744073709551615") << 400 << 0;
    }
    void image_count_rules() {
        QFETCH(std::string, n);
        QFETCH(int, status);
        QFETCH(int, images);
        Recraft r;
        // The body is put together as text because a Json value could write n differently from the
        // row. The row "text with blanks" gives {"prompt": "a fox", "n": " 3 "}, and an empty n
        // gives only the prompt.
        const std::string body =
            "{\"prompt\": \"a fox\"" + (n.empty() ? std::string() : ", \"n\": " + n) + "}";
        const Reply reply = r.generate(body);
        QCOMPARE(reply.status, status);
        // A refusal comes before any side effect: the hosted function is not called and the
        // history file is not created.
        if (status == 400) {
            QCOMPARE(reply.body, Json({{"error", "n must be between 1 and 4."}}));
            QCOMPARE(r.backend.request_count(), std::size_t(0));
            QVERIFY(!std::filesystem::exists(r.history_file()));
            return;
        }
        QCOMPARE(reply.body["items"].size(), std::size_t(images));
        // The payload sent on is the cleaned one: the default style is filled in and n is the
        // number after the rules above, so the text "+4" leaves as 4.
        QCOMPARE(r.last_payload(),
                 Json({{"prompt", "a fox"}, {"style", "vector_illustration"}, {"n", images}}));
        // Needed on top of the comparison above, because the JSON library treats 2 and 2.0 as
        // equal. Without it a float sent to the function would go unnoticed.
        QVERIFY(r.last_payload()["n"].is_number_integer());
    }

    void invalid_requests_call_nothing_data() {
        QTest::addColumn<std::string>("body");
        QTest::addColumn<std::string>("error");
        const std::string bad = "Recraft payload must be valid JSON.";
        // An empty body is read as an empty object, so the complaint is about the prompt and not
        // about the JSON.
        QTest::newRow("empty body is {}") << std::string() << std::string("Prompt is required.");
        QTest::newRow("not json") << std::string("{prompt") << bad;
        // This is valid JSON, but the top level has to be an object, so it gets the same answer as
        // broken text.
        QTest::newRow("a list") << std::string("[{\"prompt\": \"x\"}]") << bad;
        // The byte 0xff cannot occur in UTF-8. It reaches the server only because the body is sent
        // as raw text.
        QTest::newRow("not utf-8") << std::string("{\"prompt\": \"\xff\"}") << bad;
        // In a raw string the \t stays two characters, which the JSON parser turns into a tab. A
        // prompt of spaces and tabs is empty once trimmed.
        QTest::newRow("blank prompt")
            << std::string(R"({"prompt": "  \t"})") << std::string("Prompt is required.");
        // Both members are wrong here, and the answer fixes which check speaks first.
        QTest::newRow("prompt is checked before n")
            << std::string(R"({"prompt": "", "n": 9})") << std::string("Prompt is required.");
    }
    void invalid_requests_call_nothing() {
        QFETCH(std::string, body);
        QFETCH(std::string, error);
        Recraft r;
        const Reply reply = r.generate(body);
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.body, Json({{"error", error}}));
        QCOMPARE(r.backend.request_count(), std::size_t(0));
        QVERIFY(!std::filesystem::exists(r.history_file()));
    }

    void an_oversized_request_is_refused() {
        Recraft r;
        // The prompt alone is one byte over the limit, so the whole body is over it whatever the
        // JSON around it adds.
        const Reply reply =
            r.generate(Json{{"prompt", std::string(service::RECRAFT_MAX_BODY_BYTES + 1, 'a')}});
        QCOMPARE(reply.status, 413);
        QVERIFY(reply.body.contains("error"));
        QCOMPARE(r.backend.request_count(), std::size_t(0));
    }

    // One reply mixes usable and unusable items, to show that an item whose image cannot be had is
    // still answered and recorded, with an empty svg, and does not spoil the others. The answer is
    // checked first, then the file.
    void results_are_fetched_answered_and_recorded() {
        Recraft r;
        r.images.reply("GET", "/declared.svg", 200, "<?xml version=\"1.0\"?>\n" + kSvg, "image/svg+xml");
        r.images.reply("GET", "/spaced.svg", 200, "\n  " + kSvg, "image/svg+xml");
        r.images.reply("GET", "/upper.svg", 200, "<SVG></SVG>", "image/svg+xml");
        r.images.reply("GET", "/missing.svg", 404, "gone", "text/plain");
        // The text item is dropped, so positions shift after it: /declared.svg is the fourth item
        // here but answered[2]. Eight items come back for n = 4 and seven are answered, so the
        // result is not cut to n.
        const Json items = Json::array({
            Json{{"id", " given "}, {"url", r.images.url("/spaced.svg")}},
            Json{{"image", {{"url", r.images.url("/img/0.svg")}}}},
            "not an object",
            Json{{"url", r.images.url("/declared.svg")}},
            Json{{"url", r.images.url("/upper.svg")}},
            Json{{"url", r.images.url("/missing.svg")}},
            Json{{"url", "file:///etc/passwd"}},
            Json{{"id", 7}},
        });
        r.backend_answers(200, Json{{"items", items}}.dump());

        const Reply reply = r.generate(Json{{"prompt", "  a fox  "}, {"style", " icon "}, {"n", 4}});
        QCOMPARE(reply.status, 200);
        // Prompt and style are trimmed before they are sent on; the history entries further down
        // hold the trimmed prompt too.
        QCOMPARE(r.last_payload(), Json({{"prompt", "a fox"}, {"style", "icon"}, {"n", 4}}));
        const Json& answered = reply.body["items"];
        QCOMPARE(answered.size(), std::size_t(7));  // the text item leaves no trace
        for (const Json& item : answered) {
            // Exactly id, url and svg, with id first. The exact count also shows that these failed
            // images carry no svg_error, which appears for an image over the size cap.
            QCOMPARE(item.size(), std::size_t(3));
            QCOMPARE(item.begin().key(), std::string("id"));
        }
        QCOMPARE(answered[0]["id"], Json("given"));
        QCOMPARE(answered[0]["svg"], Json("\n  " + kSvg));  // the whole text is kept
        QCOMPARE(answered[1]["url"], Json(r.images.url("/img/0.svg")));
        QCOMPARE(answered[1]["svg"], Json(kSvg));
        QCOMPARE(answered[2]["svg"], Json(""));  // after an XML declaration
        QCOMPARE(answered[3]["svg"], Json(""));  // the test is case-sensitive
        QCOMPARE(answered[4]["svg"], Json(""));  // an error status
        QCOMPARE(answered[5]["svg"], Json(""));  // only http and https are fetched
        // A numeric id is turned into text, and an item without an address is still answered, with
        // empty url and svg.
        QCOMPARE(answered[6], Json({{"id", "7"}, {"url", ""}, {"svg", ""}}));

        // The form of an id made up for an item that brought none.
        const std::regex generated("recraft-[0-9a-f]{16}");
        std::set<std::string> ids;
        for (const Json& item : answered) ids.insert(item["id"].get<std::string>());
        // A set drops duplicates, so equal sizes mean that no two ids are the same.
        QCOMPARE(ids.size(), answered.size());
        // Positions 1 to 5 had no id of their own. Position 0 kept "given" and position 6 kept
        // "7", so neither fits the pattern.
        for (int i : {1, 2, 3, 4, 5})
            QVERIFY(std::regex_match(answered[i]["id"].get<std::string>(), generated));

        // The file keeps the order of the answer, so one index serves both lists in the loop
        // below.
        const Json stored = r.stored();
        QCOMPARE(stored.size(), std::size_t(7));
        const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
        for (std::size_t i = 0; i < stored.size(); ++i) {
            std::vector<std::string> keys;
            for (auto it = stored[i].begin(); it != stored[i].end(); ++it) keys.push_back(it.key());
            // The order of the keys is part of the check, which is why they are gathered in a
            // vector and not looked up by name.
            QCOMPARE(keys, (std::vector<std::string>{"id", "prompt", "style", "svg_url", "svg_content",
                                                     "created_at"}));
            QCOMPARE(stored[i]["id"], answered[i]["id"]);
            QCOMPARE(stored[i]["svg_url"], answered[i]["url"]);
            QCOMPARE(stored[i]["prompt"], Json("a fox"));
            // All entries of one generation carry the same time, taken once and not per item.
            QCOMPARE(stored[i]["created_at"], stored[0]["created_at"]);
            QVERIFY(std::regex_match(stored[i]["created_at"].get<std::string>(), stamp));
        }
        QCOMPARE(stored[0]["svg_content"], Json("\n  " + kSvg));
        // An image that was not kept is an empty text in the answer but null in the file.
        QCOMPARE(stored[2]["svg_content"], Json(nullptr));
        QCOMPARE(stored[6]["svg_content"], Json(nullptr));
        // The history is readable and writable by its owner alone. The mask leaves out the set-id
        // and sticky bits, so only the nine permission bits are compared.
        QCOMPARE(std::filesystem::status(r.history_file()).permissions() & std::filesystem::perms::all,
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // The file on disk is the indented, escaped form.
        QVERIFY(testkit::read_file(r.history_file()).find("\n  {\n    \"id\": \"given\",") !=
                std::string::npos);
    }

    // The first request is made signed out and the second after a session is saved, so the two
    // recorded calls show both forms of the Authorization header.
    void credentials_go_only_to_the_backend() {
        Recraft r;
        QCOMPARE(r.generate(Json{{"prompt", "x"}}).status, 200);
        account::save_account_session("access-123", "refresh-9");
        QCOMPARE(r.generate(Json{{"prompt", "x"}}).status, 200);

        const auto calls = r.backend.requests(kFunction);
        QCOMPARE(calls.size(), std::size_t(2));
        for (const auto& call : calls) QCOMPARE(call.header("apikey"), std::string("public-key"));
        // Without an account session the public key serves as the bearer token as well as the
        // apikey.
        QCOMPARE(calls[0].header("Authorization"), std::string("Bearer public-key"));
        QCOMPARE(calls[1].header("Authorization"), std::string("Bearer access-123"));
        const auto fetches = r.images.requests();
        // One image for each request, since n was left out. The image host is a different server,
        // so neither token, key nor cookie may go there.
        QCOMPARE(fetches.size(), std::size_t(2));
        for (const auto& fetch : fetches) {
            QCOMPARE(fetch.header("User-Agent"), std::string("OrvenmarkManager/1.0"));
            QVERIFY(!fetch.has_header("Authorization"));
            QVERIFY(!fetch.has_header("apikey"));
            QVERIFY(fetch.header("Cookie").empty());
        }
    }

    // A 401 to the account's token renews the session once and sends the request again; only a
    // second 401 is a rejection.
    void a_401_renews_the_session_once_data() {
        // When false, the fake function refuses the renewed token as well, which gives the second
        // 401.
        QTest::addColumn<bool>("new_token_accepted");
        QTest::addColumn<int>("refresh_status");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("calls");
        QTest::newRow("401, one refresh, then 200") << true << 200 << 200 << 2;
        QTest::newRow("two 401s") << false << 200 << 400 << 2;
        // With no new token there is nothing to send again, so the function sees a single call.
        // The first column has no effect in this row.
        QTest::newRow("the refresh is refused") << true << 400 << 400 << 1;
    }
    void a_401_renews_the_session_once() {
        QFETCH(bool, new_token_accepted);
        QFETCH(int, refresh_status);
        QFETCH(int, status);
        QFETCH(int, calls);
        Recraft r;
        account::save_account_session("access-old", "refresh-1");
        // The handler refers to new_token_accepted, which is declared before r and so outlives the
        // server that runs the handler.
        r.backend.route("POST", kFunction, [&](const httplib::Request& request, httplib::Response& response) {
            if (new_token_accepted && request.get_header_value("Authorization") == "Bearer access-new") {
                response.set_content(
                    Json{{"items", Json::array({Json{{"url", r.images.url("/img/0.svg")}}})}}.dump(),
                    "application/json");
                return;
            }
            response.status = 401;
            // When no retry succeeds, this message is what the plugin gets as its error.
            response.set_content(R"({"message":"JWT expired"})", "application/json");
        });
        r.backend.reply("POST", "/auth/v1/token", refresh_status,
                        refresh_status == 200 ? R"({"access_token":"access-new","refresh_token":"refresh-2"})"
                                              : R"({"error":"invalid_grant"})");
        // The expected warning has to be announced before the request is made. QTest also fails
        // the test if the warning does not come, so this checks that the refused refresh is
        // logged.
        if (refresh_status != 200)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("could not be renewed"));

        const Reply reply = r.generate(Json{{"prompt", "x"}});
        QCOMPARE(reply.status, status);
        if (status == 200)
            QCOMPARE(reply.body["items"][0]["svg"].get<std::string>(), kSvg);
        else
            QCOMPARE(reply.body["error"].get<std::string>(), std::string("JWT expired"));
        const auto sent = r.backend.requests(kFunction);
        QCOMPARE(sent.size(), std::size_t(calls));
        QCOMPARE(sent[0].header("Authorization"), std::string("Bearer access-old"));
        if (calls == 2) QCOMPARE(sent[1].header("Authorization"), std::string("Bearer access-new"));
        const auto refreshes = r.backend.requests("/auth/v1/token");
        // One refresh in every row: the second 401 must not start another one, or a token that
        // stays refused would loop.
        QCOMPARE(refreshes.size(), std::size_t(1));
        QCOMPARE(refreshes[0].param("grant_type"), std::string("refresh_token"));
        QCOMPARE(Json::parse(refreshes[0].body)["refresh_token"].get<std::string>(),
                 std::string("refresh-1"));
        const auto session = account::load_account_session();
        // A refused refresh leaves the saved session as it was; a successful one replaces the
        // access token even when the function then refuses the new one.
        QCOMPARE(session.access_token, std::string(refresh_status == 200 ? "access-new" : "access-old"));
    }

    void an_svg_over_the_cap_is_not_kept_data() {
        QTest::addColumn<std::size_t>("announced");
        // An announced length of 0 means none is sent, so the cap can only be noticed by counting
        // bytes as they arrive. The other row announces a length that is already too large.
        QTest::newRow("chunked, endless") << std::size_t(0);
        QTest::newRow("a Content-Length over the cap") << service::RECRAFT_SVG_MAX_BYTES + 1;
    }
    void an_svg_over_the_cap_is_not_kept() {
        QFETCH(std::size_t, announced);
        Recraft r;
        testkit::EndlessReply huge;
        huge.prefix = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
        huge.content_type = "image/svg+xml";
        huge.announced_length = announced;
        // Only the second image is endless; the first still comes from the wildcard route. That
        // shows one oversized image does not harm its neighbour.
        const auto sent = testkit::route_endless_reply(r.images, "GET", "/img/1.svg", huge);

        const Reply reply = r.generate(Json{{"prompt", "x"}, {"n", 2}});
        QCOMPARE(reply.status, 200);
        const Json& items = reply.body["items"];
        QCOMPARE(items.size(), std::size_t(2));
        QCOMPARE(items[0]["svg"].get<std::string>(), kSvg);
        QVERIFY(!items[0].contains("svg_error"));
        QCOMPARE(items[1]["svg"].get<std::string>(), std::string());
        // The size cap is reported in the item itself, while the request as a whole still
        // succeeds.
        QCOMPARE(items[1]["svg_error"].get<std::string>(), std::string(service::RECRAFT_SVG_TOO_LARGE));
        QCOMPARE(r.stored()[1]["svg_content"], Json(nullptr));
        // The address is recorded although the image is not, so the entry still says where the
        // image was.
        QCOMPARE(r.stored()[1]["svg_url"].get<std::string>(), r.images.url("/img/1.svg"));
        // The host must be cut off soon after the cap and not drained. The extra 16 MiB leaves
        // room for bytes already handed to the connection when the client stops reading.
        QVERIFY2(sent->load() < service::RECRAFT_SVG_MAX_BYTES + 16 * 1024 * 1024,
                 std::to_string(sent->load()).c_str());
    }

    void backend_failures_data() {
        QTest::addColumn<int>("backend_status");
        QTest::addColumn<std::string>("backend_body");
        QTest::addColumn<int>("status");
        QTest::addColumn<std::string>("error");  // a prefix of the error text
        // A 4xx from the function becomes a 400 with the function's own text, and "error" is
        // preferred to "message" when both are there.
        QTest::newRow("rejected with error")
            << 422 << std::string(R"({"error": "Not enough credits.", "message": "m"})") << 400
            << std::string("Not enough credits.");
        // No account session is saved in this test, so there is nothing to renew and the 401 is
        // passed on as a plain rejection.
        QTest::newRow("rejected with message")
            << 401 << std::string(R"({"message": "Sign in first."})") << 400 << std::string("Sign in first.");
        // The body is not JSON, so a fixed text stands in for the reason and the HTML is not
        // shown.
        QTest::newRow("rejected without text")
            << 400 << std::string("<html>bad</html>") << 400 << std::string("Recraft request was rejected.");
        // A 5xx is the backend's failure and not the caller's, so it becomes a 502 that names the
        // status and adds the function's text.
        QTest::newRow("server error") << 503 << std::string(R"({"error": "down"})") << 502
                                      << std::string("The Orvenmark backend failed (HTTP 503): down");
        QTest::newRow("redirect is not followed")
            << 302 << std::string() << 502 << std::string("The Orvenmark backend failed (HTTP 302)");
        QTest::newRow("reply not an object")
            << 200 << std::string("[1, 2]") << 502
            << std::string("The Orvenmark backend sent a reply that could not be read.");
        // Items that are not an array count as no items: the request succeeds with an empty list,
        // while a reply that is not an object at all is a 502.
        QTest::newRow("no items") << 200 << std::string(R"({"items": {"url": "x"}})") << 200 << std::string();
        QTest::newRow("empty items") << 200 << std::string(R"({"items": []})") << 200 << std::string();
    }
    void backend_failures() {
        QFETCH(int, backend_status);
        QFETCH(std::string, backend_body);
        QFETCH(int, status);
        QFETCH(std::string, error);
        Recraft r;
        r.backend_answers(backend_status, backend_body);
        const Reply reply = r.generate(Json{{"prompt", "x"}, {"n", 2}});
        QCOMPARE(reply.status, status);
        if (status == 200) {
            QCOMPARE(reply.body, Json({{"items", Json::array()}}));
        } else {
            // A search that may match only at position 0 is a test for a prefix, so a row need not
            // spell out the whole message.
            QVERIFY2(reply.body["error"].get<std::string>().rfind(error, 0) == 0, reply.body.dump().c_str());
        }
        QVERIFY(!std::filesystem::exists(r.history_file()));  // nothing recorded, no file created
    }

    void unusable_backend_addresses_send_nothing_data() {
        QTest::addColumn<std::string>("base");
        QTest::addColumn<std::string>("error");
        // Plain http is refused for another host but accepted for loopback, which the fixture
        // itself uses and the last row relies on to get as far as connecting.
        QTest::newRow("plain http to another host")
            << std::string("http://backend.example")
            << std::string("The Orvenmark backend address must use https");
        QTest::newRow("not configured")
            << std::string() << std::string("The Orvenmark backend is not configured");
        QTest::newRow("nobody listening") << "http://127.0.0.1:" + std::to_string(testkit::refused_port())
                                          << std::string("Could not reach");
    }
    void unusable_backend_addresses_send_nothing() {
        QFETCH(std::string, base);
        QFETCH(std::string, error);
        Recraft r;
        // Declared after r, so it goes first at the end and puts the fixture's address back before
        // the fixture restores the original one. Config and backend then have to be set up again,
        // since the constructor already did so with the fake server.
        ScopedEnv url("OM_SUPABASE_URL", base);
        config::detail::reset_for_tests();
        service::connect_desktop_backend();
        const Reply reply = r.generate(Json{{"prompt", "x"}});
        QCOMPARE(reply.status, 502);
        QVERIFY2(reply.body["error"].get<std::string>().rfind(error, 0) == 0, reply.body.dump().c_str());
    }

    // Starts from a full history of 100 and adds two, so two must go. The new ones stand in front
    // in the order of the answer, old-0 moves to position 2, old-97 ends at 99, and old-98 and
    // old-99 are dropped.
    void history_keeps_the_newest_hundred() {
        Recraft r;
        Json stored = Json::array();
        for (int i = 0; i < 100; ++i) stored.push_back(entry("old-" + std::to_string(i)));
        testkit::write_file(r.history_file(), support::dumps_pretty(stored));
        QCOMPARE(r.history().body["generations"], stored);

        const Reply reply = r.generate(Json{{"prompt", "x"}, {"n", 2}});
        QCOMPARE(reply.status, 200);
        const Json now = r.stored();
        QCOMPARE(now.size(), std::size_t(100));
        QCOMPARE(now[0]["id"], reply.body["items"][0]["id"]);
        QCOMPARE(now[1]["id"], reply.body["items"][1]["id"]);
        QCOMPARE(now[2], stored[0]);
        QCOMPARE(now[99], stored[97]);
        QCOMPARE(r.history().body["generations"], now);
    }

    void damaged_history_reads_as_empty_and_is_kept_aside_data() {
        QTest::addColumn<std::string>("content");
        // Valid JSON, but the top level of the history has to be an array.
        QTest::newRow("an object") << std::string(R"({"generations": [1]})");
        QTest::newRow("invalid json") << std::string("[{\"id\": ");
        QTest::newRow("not utf-8") << std::string("[\"\xff\"]");
    }
    void damaged_history_reads_as_empty_and_is_kept_aside() {
        QFETCH(std::string, content);
        Recraft r;
        testkit::write_file(r.history_file(), content);
        // Reading comes before any write, so this shows that damage alone gives an empty list and
        // no error.
        QCOMPARE(r.history().status, 200);
        QCOMPARE(r.history().body, Json({{"generations", Json::array()}}));

        QCOMPARE(r.generate(Json{{"prompt", "x"}}).status, 200);
        // The new entry starts a fresh history; nothing of the damaged content is carried into it.
        QCOMPARE(r.stored().size(), std::size_t(1));
        std::vector<std::string> aside;
        for (const auto& item : std::filesystem::directory_iterator(r.home.data_dir())) {
            const std::string name = item.path().filename().string();
            if (name.rfind(std::string(service::RECRAFT_HISTORY_FILE) + ".unreadable-", 0) == 0) {
                aside.push_back(testkit::read_file(item.path()));
            }
        }
        // Exactly one copy with the original bytes, although the file was asked for twice and then
        // written, so the content is neither lost nor set aside repeatedly.
        QCOMPARE(aside, std::vector<std::string>{content});
    }

    void history_with_a_bom_is_read() {
        Recraft r;
        // The three bytes in front are the UTF-8 byte order mark. A strict JSON parser would stop
        // there, so it has to be skipped before parsing.
        testkit::write_file(r.history_file(), "\xEF\xBB\xBF[" + entry("a").dump() + "]");
        QCOMPARE(r.history().body["generations"], Json::array({entry("a")}));
    }

    // The generation was paid for: a history that cannot be written costs the record, not the
    // items (a folder in the file's place, or a disk that takes no more bytes).
    void failed_history_write_still_answers_the_items_data() {
        QTest::addColumn<bool>("folder");
        QTest::newRow("a folder in its place") << true;
        QTest::newRow("full disk") << false;
    }
    void failed_history_write_still_answers_the_items() {
        QFETCH(bool, folder);
        Recraft r;
        Reply reply;
        if (folder) {
            // A folder with the file's name can be neither read as a history nor opened for
            // writing.
            std::filesystem::create_directories(r.history_file());
            reply = r.generate(Json{{"prompt", "x"}, {"n", 2}});
        } else {
            // 64 bytes are fewer than a single entry takes, so the write must fail. The limit ends
            // with this block, before the history is read again.
            testkit::ScopedFileSizeLimit limit(64);
            reply = r.generate(Json{{"prompt", "x"}, {"n", 2}});
        }
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body["items"].size(), std::size_t(2));
        QCOMPARE(reply.body["items"][1]["svg"], Json(kSvg));
        QCOMPARE(r.history().body, Json({{"generations", Json::array()}}));
    }

    // Calls the append function directly, with no server, because it takes the byte cap as an
    // argument and a small one keeps the test quick.
    void history_is_bounded_in_bytes() {
        TempHome home;
        const auto big = [](const std::string& id) {
            Json e = entry(id);
            e["svg_content"] = std::string(1000, 'x');
            return e;
        };
        // Three entries hold 3000 bytes of svg_content alone and cannot fit in 2500, while two
        // can. The front of the list counts as the newest, so entries are dropped from its end.
        service::append_recraft_history(Json::array({big("a"), big("b"), big("c")}), 2500);
        const std::filesystem::path file = home.data_dir() / service::RECRAFT_HISTORY_FILE;
        Json stored = *support::read_json_file(file);
        QCOMPARE(stored.size(), std::size_t(2));
        QVERIFY(std::filesystem::file_size(file) <= 2500);
        // The new entry goes in front and again only two fit, so "a" stays and the entry behind it
        // goes.
        service::append_recraft_history(Json::array({big("d")}), 2500);
        stored = *support::read_json_file(file);
        QCOMPARE(stored.size(), std::size_t(2));
        QCOMPARE(stored[0]["id"], Json("d"));  // the oldest went
        QCOMPARE(stored[1]["id"], Json("a"));
        QVERIFY(std::filesystem::file_size(file) <= 2500);
    }

    void svg_text_follows_the_charset_data() {
        QTest::addColumn<std::string>("content_type");
        QTest::addColumn<std::string>("bytes");
        QTest::addColumn<std::string>("svg");
        // In Latin-1 the byte e9 is the letter é, which UTF-8 writes as c3 a9. The answer is UTF-8
        // whatever the image was sent in.
        QTest::newRow("latin-1") << std::string("image/svg+xml; charset=ISO-8859-1")
                                 << std::string("<svg>caf\xe9</svg>")
                                 << std::string("<svg>caf\xc3\xa9</svg>");
        // The length is given because the text contains zero bytes; without it the string would
        // end after the first character. Ten bytes are five UTF-16 units, low byte first.
        QTest::newRow("quoted utf-16le") << std::string("image/svg+xml; charset=\"utf-16le\"")
                                         << std::string("<\0s\0v\0g\0>\0", 10) << std::string("<svg>");
        QTest::newRow("no charset is utf-8")
            << std::string("image/svg+xml") << std::string("<svg>\xc3\xa9</svg>")
            << std::string("<svg>\xc3\xa9</svg>");
        // A byte that is not valid UTF-8 becomes U+FFFD, written ef bf bd, so one bad byte does
        // not cost the image or break the JSON answer.
        QTest::newRow("bad bytes are replaced")
            << std::string("image/svg+xml; charset=utf-8") << std::string("<svg>\xff</svg>")
            << std::string("<svg>\xef\xbf\xbd</svg>");
        QTest::newRow("unknown charset is utf-8")
            << std::string("text/plain; charset=x-unknown") << std::string("<svg>\xc3\xa9</svg>")
            << std::string("<svg>\xc3\xa9</svg>");
    }
    void svg_text_follows_the_charset() {
        QFETCH(std::string, content_type);
        QFETCH(std::string, bytes);
        QFETCH(std::string, svg);
        Recraft r;
        r.images.reply("GET", "/img/0.svg", 200, bytes, content_type);
        const Reply reply = r.generate(Json{{"prompt", "x"}});
        QCOMPARE(reply.body["items"][0]["svg"], Json(svg));
    }

    void generations_at_once_keep_every_entry() {
        Recraft r;
        // The delay keeps all six calls open together, so their history updates come close to one
        // another.
        r.backend.set_delay("POST", kFunction, 300ms);
        constexpr int kGenerations = 6;
        std::vector<std::future<Reply>> runs;
        for (int i = 0; i < kGenerations; ++i) {
            // Futures from std::async wait for their thread when destroyed. They are declared
            // after r, so even a check that returns early leaves no thread using a fixture that is
            // gone.
            runs.push_back(std::async(std::launch::async, [&r] {
                return r.generate(Json{{"prompt", "x"}, {"n", 2}});
            }));
        }
        std::set<std::string> ids;
        for (auto& run : runs) {
            const Reply reply = run.get();
            QCOMPARE(reply.status, 200);
            for (const Json& item : reply.body["items"]) ids.insert(item["id"].get<std::string>());
        }
        std::set<std::string> stored_ids;
        for (const Json& e : r.stored()) stored_ids.insert(e["id"].get<std::string>());
        QCOMPARE(ids.size(), std::size_t(2 * kGenerations));
        // Each update reads the list, adds to it and writes it back. If two overlapped, one would
        // overwrite the other's entries and stored_ids would be short of the 12 answered.
        QCOMPARE(stored_ids, ids);
    }

    void slow_fetch_does_not_hold_the_history() {
        Recraft r;
        r.images.set_delay("GET", "/img/*", 1500ms);
        auto run = std::async(std::launch::async, [&r] { return r.generate(Json{{"prompt", "x"}}); });
        // Waits until the image request has arrived, so the history is asked for while the fetch
        // is surely under way.
        QVERIFY(r.images.wait_for_requests(1));
        const auto started = std::chrono::steady_clock::now();
        QCOMPARE(r.history().status, 200);
        // The fetch takes 1500 ms, so a history request that had to wait for it would miss the
        // 1000 ms limit.
        QVERIFY(std::chrono::steady_clock::now() - started < 1000ms);
        QCOMPARE(run.get().status, 200);
    }
};

// Supplies main with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestRecraft)
#include "test_recraft.moc"
