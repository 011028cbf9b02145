// The Spotlight client against a fake service on loopback: addresses, replies and their failures,
// tokens, and the records' reading of loosely typed values.
#include "manager/account/account.h"
#include "manager/account/credential_store.h"
#include "manager/spotlight/spotlight_api.h"
#include "manager/spotlight/spotlight_values.h"
#include "support/qt_text.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_home.h"

#include <QtTest>

using namespace orvenmark;
using namespace orvenmark::spotlight_api;
using testkit::FakeHttpServer;
using testkit::ScopedEnv;
using testkit::TempHome;

namespace {

using orvenmark::text::q;

// Session operations that record what the client asked of them.
struct FakeAccount {
    // What load_session hands out. Neither refresh_session nor save_session writes back here, so a
    // stored refresh token stays without an access token and each later call has to refresh again.
    AccountSessionOps::Tokens stored;
    AccountSessionOps::Remembered remembered;
    std::string refreshed_token = "fresh-token";
    bool refresh_fails = false;
    int refreshes = 0;
    int grants = 0;
    // Pairs of access token and refresh token, in the order in which the client saved them.
    std::vector<std::pair<std::string, std::string>> saved;

    // The lambdas capture this, so the FakeAccount has to outlive the client that holds its
    // operations. The tests declare the account before the client, which destroys the client
    // first.
    AccountSessionOps ops() {
        AccountSessionOps o;
        o.load_session = [this] { return stored; };
        o.save_session = [this](const std::string& a, const std::string& r) { saved.emplace_back(a, r); };
        o.refresh_session = [this](const std::string&, double) -> std::string {
            // Counted before the throw, so refreshes holds attempts and includes the failed ones.
            ++refreshes;
            if (refresh_fails) throw std::runtime_error("Could not refresh the account session.");
            return refreshed_token;
        };
        o.password_grant = [this](const std::string&, const std::string&, double) {
            ++grants;
            return AccountSessionOps::Tokens{"granted-token", "granted-refresh"};
        };
        o.load_remembered = [this] { return remembered; };
        return o;
    }
};

}  // namespace

class TestSpotlightApi : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and again for each data row. A fresh in-memory
    // store keeps a session saved by one run from signing in the next.
    void init() { account::set_credential_store(std::make_shared<account::MemoryCredentialStore>()); }
    void cleanup() { account::set_credential_store(nullptr); }

    void base_address_and_paths_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // The base already ends in the api folder and the path starts with it, so the joined
        // address must hold that folder once.
        QTest::newRow("base names the api folder") << "https://s.example/api"
                                                   << "/api/spotlight/layout"
                                                   << "https://s.example/api/spotlight/layout";
        // Both slashes have to go before the overlap with the path is looked for. Otherwise the
        // base would not end in "/api" and the folder would appear twice.
        QTest::newRow("trailing slashes dropped first") << "https://s.example/api//"
                                                        << "/api/spotlight/layout"
                                                        << "https://s.example/api/spotlight/layout";
        // A path without a leading slash gets one when it is joined to the base.
        QTest::newRow("plain host") << "https://s.example"
                                    << "api/spotlight/feed"
                                    << "https://s.example/api/spotlight/feed";
        // The overlap is matched on a whole path segment. "myapi" merely ends in the same letters,
        // so the path keeps its own "/api".
        QTest::newRow("api inside a word is not the folder") << "https://s.example/myapi"
                                                             << "/api/x"
                                                             << "https://s.example/myapi/api/x";
    }
    void base_address_and_paths() {
        QFETCH(QString, base);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        TempHome home;
        SpotlightApiClient client(base.toStdString());
        QCOMPARE(q(client.build_url(path.toStdString())), expected);
    }

    void base_address_sources_data() {
        QTest::addColumn<QString>("argument");
        // The marker keeps a variable that is absent apart from one that is set to blank text,
        // since both cases have to fall through to the next source.
        QTest::addColumn<QString>("env");     // "<unset>" for none
        QTest::addColumn<QString>("config");  // "" for no key
        QTest::addColumn<QString>("expected");
        QTest::newRow("argument first") << " http://a.example/ "
                                        << "http://env.example"
                                        << "http://cfg.example"
                                        << "http://a.example";
        QTest::newRow("blank argument, environment") << "  "
                                                     << "http://env.example"
                                                     << "http://cfg.example"
                                                     << "http://env.example";
        // A variable holding one space counts as missing, just like a blank argument, and does not
        // hide the configured address.
        QTest::newRow("blank environment, configuration") << ""
                                                          << " "
                                                          << "http://cfg.example/"
                                                          << "http://cfg.example";
        QTest::newRow("built-in default") << ""
                                          << "<unset>"
                                          << "" << q(DEFAULT_SPOTLIGHT_API_BASE_URL());
    }
    void base_address_sources() {
        QFETCH(QString, argument);
        QFETCH(QString, env);
        QFETCH(QString, config);
        QFETCH(QString, expected);
        TempHome home;
        ScopedEnv variable("OM_SPOTLIGHT_API_BASE_URL",
                           env == "<unset>" ? std::nullopt : std::optional<std::string>(env.toStdString()));
        // The file is written before the client is built, so the address is in place whenever the
        // client looks for it. Rows with an empty config write no file.
        if (!config.isEmpty())
            home.write(".config/orvenmark-comfyui-bridge/config.json",
                       Json{{"spotlight_api_base_url", config.toStdString()}}.dump());
        SpotlightApiClient client(argument.toStdString());
        QCOMPARE(q(client.base_url()), expected);
        // The default has to be https, because a remote http address gets no credentials and
        // signing in would then not work out of the box.
        QVERIFY(QString::fromLatin1(DEFAULT_SPOTLIGHT_API_BASE_URL()).startsWith("https://"));
    }

    void feed_query_and_ids_reach_the_service() {
        TempHome home;
        FakeHttpServer server;
        // The first item has a heart_count of 0, so like_count 7 supplies the hearts. Its 2.5
        // comments round to 2 and the second item's 3.5 to 4, as halves go to the even number. The
        // bare "junk" string is dropped, which leaves two items.
        server.reply(
            "GET", "/api/spotlight/feed", 200,
            R"({"items":[{"id":"1","heart_count":0,"like_count":7,"comment_count":2.5},"junk",)"
            R"({"id":"2","comment_count":3.5,"type":"IMAGE","author":"ann"}],"next_cursor":" c2 "})");
        // The route is registered with a plain space although the client sends %20, because the
        // server matches the decoded path.
        server.reply("GET", "/api/spotlight/asset/a b", 200,
                     R"({"asset":{"id":"a b","title":"T"},"author":{"name":"x"},)"
                     R"("comments":[{"id":"c1"},7,{"id":"c2"}]})");
        SpotlightApiClient client(server.url("/api/"));

        SpotlightFeedQuery query;
        query.plugin = " Houdini ";
        auto [items, cursor] = client.get_feed(query);
        QCOMPARE(static_cast<int>(items.size()), 2);
        QCOMPARE(items[0].heart_count, 7LL);
        QCOMPARE(items[0].comment_count, 2LL);
        QCOMPARE(items[1].comment_count, 4LL);
        QCOMPARE(q(items[1].asset_type), QString("image"));
        QCOMPARE(q(items[1].author_handle), QString("ann"));
        QCOMPARE(q(cursor), QString("c2"));
        // A default query follows, to show that unset fields leave no empty parameters behind: the
        // second request carries "sort=new" and nothing else.
        client.get_feed();
        const auto feeds = server.requests("/api/spotlight/feed");
        QCOMPARE(static_cast<int>(feeds.size()), 2);
        // The plugin name is trimmed and put in lower case before it is sent, so " Houdini "
        // arrives as "houdini".
        QCOMPARE(q(feeds[0].query), QString("sort=new&plugin=houdini"));
        QCOMPARE(q(feeds[1].query), QString("sort=new"));
        QCOMPARE(q(feeds[0].header("User-Agent")), QString("OrvenmarkManager/Spotlight"));
        QCOMPARE(q(feeds[0].header("Accept")), QString("application/json"));

        const SpotlightAssetDetail detail = client.get_asset_detail(" a b ");
        QCOMPARE(q(detail.asset_id), QString("a b"));
        // Here the author is an object with a name but no handle, and the name must not stand in
        // for it. In the feed above, an author given as plain text is itself the handle.
        QCOMPARE(q(detail.author_handle), QString());
        QCOMPARE(static_cast<int>(detail.comments.size()), 2);
        // The asset carries no comment_count, so the number comes from the comments list: three
        // elements, less the 7 that is not an object.
        QCOMPARE(detail.comment_count, 2LL);
        // Ids are trimmed and then percent-encoded for a path, where a space is %20. Query values
        // use "+" for a space instead, as feed_query_values shows.
        QCOMPARE(q(client.build_url("/api/spotlight/asset/" + *encode_id_path(" a b"))),
                 q(server.url("/api/spotlight/asset/a%20b")));
    }

    void feed_query_values() {
        SpotlightFeedQuery blank_sort;
        // A sort set to blanks removes the parameter. It does not bring back the default "new", so
        // the address below holds just the trimmed cursor.
        blank_sort.sort = "   ";
        blank_sort.cursor = " x ";
        TempHome home;
        SpotlightApiClient client("https://s.example");
        QCOMPARE(q(client.build_url("/f", blank_sort.to_query())), QString("https://s.example/f?cursor=x"));
        SpotlightFeedQuery spaced;
        spaced.asset_type = "Big Image";
        // The cursor contains the two characters that separate query parameters. They have to be
        // escaped to %26 and %3D, or the service would read a cursor "a" and a parameter "b".
        spaced.cursor = "a&b=c";
        QCOMPARE(q(client.build_url("/f", spaced.to_query())),
                 QString("https://s.example/f?sort=new&type=big+image&cursor=a%26b%3Dc"));
    }

    void ids_that_could_pick_another_endpoint_fail_before_a_request_data() {
        QTest::addColumn<QString>("id");
        QTest::newRow("blanks") << "   ";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("dot") << ".";
        // Placed after "/api/spotlight/asset/", this id would resolve to
        // "/api/spotlight/comment/9", so a like or a read could land on a different kind of
        // record.
        QTest::newRow("climbing segment") << "../comment/9";
        // An empty segment is refused in the middle of an id as well as at its end, which the next
        // row covers.
        QTest::newRow("empty segment") << "a//b";
        QTest::newRow("trailing slash") << "a/";
    }
    void ids_that_could_pick_another_endpoint_fail_before_a_request() {
        QFETCH(QString, id);
        TempHome home;
        FakeHttpServer server;
        FakeAccount account;
        // With a token stored, a missing sign-in cannot be the reason why the likes, comments and
        // reports below fail.
        account.stored.access_token = "tok";
        SpotlightApiClient client(server.url(), 15, account.ops());
        const std::string text = id.toStdString();
        // The checks inside return from the lambda alone, so a failed comparison marks the test as
        // failed while the remaining calls still run. An exception of another type passes through
        // and ends the test.
        const auto fails_with = [&](auto&& call, const QString& message) {
            try {
                call();
            } catch (const SpotlightApiError& error) {
                QCOMPARE(QString(error.what()), message);
                // Status 0 means that no HTTP error reply stands behind the failure, as the client
                // refused the id by itself.
                QCOMPARE(error.status_code(), 0L);
                return;
            }
            QFAIL("no error");
        };
        fails_with([&] { client.get_asset_detail(text); }, "Asset id is required.");
        fails_with([&] { client.set_like(text, true); }, "Asset id is required.");
        fails_with([&] { client.add_comment(text, "hi"); }, "Asset id is required.");
        fails_with([&] { client.get_artist_page(text); }, "Artist id is required.");
        fails_with([&] { client.delete_comment(text); }, "Comment id is required.");
        fails_with([&] { client.report_comment(text, "r"); }, "Comment id is required.");
        // One count after all six calls shows that none of them reached the service.
        QCOMPARE(server.request_count(), std::size_t(0));
        // A slash between two non-empty segments is allowed, so the refusals above concern the
        // segments and not the slash itself.
        QVERIFY(encode_id_path("a/b").has_value());
    }

    void replies_and_failures_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("content_type");
        QTest::addColumn<QString>("message");  // empty: success
        QTest::addColumn<QByteArray>("payload");
        // Only the message is trimmed. The payload keeps the body as it was parsed, blanks
        // included.
        QTest::newRow("error text") << 400 << QByteArray(R"({"error":" Bad layout "})") << "application/json"
                                    << "Bad layout" << QByteArray(R"({"error":" Bad layout "})");
        // An empty "error" is passed over in favour of "message", and "details" is used when
        // neither gives any text.
        QTest::newRow("message when no error")
            << 403 << QByteArray(R"({"error":"","message":"No"})") << "application/json"
            << "No" << QByteArray(R"({"error":"","message":"No"})");
        QTest::newRow("details last") << 422 << QByteArray(R"({"details":"d"})") << "application/json"
                                      << "d" << QByteArray(R"({"details":"d"})");
        QTest::newRow("empty error body") << 500 << QByteArray() << "text/plain"
                                          << "Spotlight request failed (HTTP 500)." << QByteArray("{}");
        // A body that is not JSON is kept under "raw". On an error status it gets no "ok" key,
        // while the html success row below gets "ok":true beside it.
        QTest::newRow("text error body")
            << 502 << QByteArray("gateway") << "text/plain"
            << "Spotlight request failed (HTTP 502)." << QByteArray(R"({"raw":"gateway"})");
        // A JSON list has no message fields to read, so the text falls back to the status, yet the
        // list itself is kept as the payload.
        QTest::newRow("list error body") << 409 << QByteArray("[1]") << "application/json"
                                         << "Spotlight request failed (HTTP 409)." << QByteArray("[1]");
        QTest::newRow("html success") << 200 << QByteArray("<html>hi</html>") << "text/html"
                                      << "" << QByteArray(R"({"ok":true,"raw":"<html>hi</html>"})");
        QTest::newRow("empty success") << 200 << QByteArray() << "application/json"
                                       << "" << QByteArray("{}");
        // The body is valid JSON but a layout has to be an object. The payload column stays empty
        // because the test does not compare it for failures below status 400.
        QTest::newRow("list success is no layout") << 200 << QByteArray("[]") << "application/json"
                                                   << "Invalid spotlight layout payload." << QByteArray();
        // The byte ff is not valid UTF-8. It becomes the replacement character U+FFFD, whose bytes
        // are ef bf bd, and the rest of the reply is still used.
        QTest::newRow("undecodable bytes replaced")
            << 200 << QByteArray("{\"t\":\"a\xff\"}") << "application/json"
            << "" << QByteArray("{\"t\":\"a\xef\xbf\xbd\"}");
    }
    void replies_and_failures() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, content_type);
        QFETCH(QString, message);
        QFETCH(QByteArray, payload);
        TempHome home;
        FakeHttpServer server;
        server.reply("GET", "/api/spotlight/layout", status, body.toStdString(), content_type.toStdString());
        SpotlightApiClient client(server.url());
        try {
            const Json layout = client.get_layout();
            // A failing row that returns normally is caught here. A successful row that throws is
            // caught in the handler, where the error text is compared with an empty message.
            QVERIFY2(message.isEmpty(), "expected a failure");
            // Parsing the expected text and dumping it again removes differences in spacing from
            // the comparison.
            QCOMPARE(q(layout.dump()), q(Json::parse(payload.toStdString()).dump()));
        } catch (const SpotlightApiError& error) {
            QCOMPARE(QString(error.what()), message);
            // An HTTP error carries its status and its body. A 200 reply of the wrong shape
            // reports status 0, so callers cannot take it for an error of the service.
            if (status >= 400) {
                QCOMPARE(error.status_code(), static_cast<long>(status));
                QVERIFY(error.payload().has_value());
                QCOMPARE(q(error.payload()->dump()), q(Json::parse(payload.toStdString()).dump()));
            } else {
                QCOMPARE(error.status_code(), 0L);
            }
        }
        // Exactly one request has to arrive in every row, so a failure such as 500 or 502 is not
        // retried.
        QCOMPARE(server.request_count(), std::size_t(1));
    }

    void no_reply_and_oversized_replies_fail_with_status_0_data() {
        QTest::addColumn<bool>("oversized");
        QTest::addColumn<bool>("chunked");
        QTest::newRow("closed port") << false << false;
        QTest::newRow("over the cap, with a length") << true << false;
        QTest::newRow("over the cap, chunked") << true << true;
    }
    void no_reply_and_oversized_replies_fail_with_status_0() {
        QFETCH(bool, oversized);
        QFETCH(bool, chunked);
        TempHome home;
        FakeHttpServer server;
        // This base is kept for the closed port row alone. The fake server runs there too but is
        // not contacted.
        std::string base = "http://127.0.0.1:" + std::to_string(testkit::refused_port());
        if (oversized) {
            base = server.url();
            server.route("GET", "/api/spotlight/layout",
                         [chunked](const httplib::Request&, httplib::Response& res) {
                             // One mebibyte over the cap, so the reply exceeds it clearly and does
                             // not depend on how the exact limit is treated.
                             const std::size_t total = SpotlightApiClient::MAX_REPLY_BYTES + 1024 * 1024;
                             if (!chunked) {
                                 // Setting the whole body at once sends a Content-Length, which
                                 // lets the size be known before the body is read. The chunked
                                 // branch gives no such hint, so there the cap must hold on the
                                 // bytes received.
                                 res.set_content(std::string(total, ' '), "application/json");
                                 return;
                             }
                             // The provider runs after this handler has returned, so the counter
                             // is shared and owned by the lambda. A local captured by reference
                             // would be gone by then.
                             auto sent = std::make_shared<std::size_t>(0);
                             res.set_chunked_content_provider(
                                 "application/json", [sent, total](std::size_t, httplib::DataSink& sink) {
                                     if (*sent >= total) {
                                         sink.done();
                                         return true;
                                     }
                                     // Pieces of 64 KiB make the overrun 16 pieces long. When the
                                     // client hangs up, write returns false and the provider stops
                                     // early.
                                     const std::string piece(64 * 1024, ' ');
                                     *sent += piece.size();
                                     return sink.write(piece.data(), piece.size());
                                 });
                         });
        }
        SpotlightApiClient client(base, 5);
        try {
            client.get_layout();
            QFAIL("no error");
        } catch (const SpotlightApiError& error) {
            // Only the start of the text is compared, because the remainder depends on the kind of
            // failure.
            QVERIFY2(QString(error.what()).startsWith("Spotlight request failed: "), error.what());
            QCOMPARE(error.status_code(), 0L);
            QVERIFY(!error.payload());
        }
    }

    void tokens_data() {
        QTest::addColumn<QString>("access");
        QTest::addColumn<QString>("refresh");
        QTest::addColumn<bool>("remember");
        QTest::addColumn<bool>("refresh_fails");
        QTest::addColumn<QString>("bearer");  // empty: no header, a like fails with 401
        // Both counters cover the two client calls of the test, the layout and the like, so a step
        // that runs for each call shows up as 2.
        QTest::addColumn<int>("refreshes");
        QTest::addColumn<int>("grants");
        QTest::newRow("nothing stored") << ""
                                        << "" << false << false << "" << 0 << 0;
        // A stored access token is trimmed and used as it is. The refresh token and the remembered
        // sign-in are both present but must stay untouched, hence the zeros.
        QTest::newRow("stored access token") << " tok "
                                             << "r" << true << false << "tok" << 0 << 0;
        QTest::newRow("refresh token alone") << ""
                                             << "r" << false << false << "fresh-token" << 2 << 0;
        // Each call tries the refresh first, and the remembered password is used only after that
        // has failed. Two calls give two refreshes and two grants.
        QTest::newRow("failed refresh, remembered sign-in")
            << ""
            << "r" << true << true << "granted-token" << 2 << 2;
        // The refresh error itself does not reach the caller. The layout is fetched without a
        // header, and the like fails with the request to sign in again.
        QTest::newRow("failed refresh, nothing remembered") << ""
                                                            << "r" << false << true << "" << 2 << 0;
    }
    void tokens() {
        QFETCH(QString, access);
        QFETCH(QString, refresh);
        QFETCH(bool, remember);
        QFETCH(bool, refresh_fails);
        QFETCH(QString, bearer);
        QFETCH(int, refreshes);
        QFETCH(int, grants);
        TempHome home;
        FakeHttpServer server;
        server.reply("GET", "/api/spotlight/layout", 200, "{}");
        server.reply("POST", "/api/spotlight/asset/a1/like", 200, R"({"like_count":"4"})");
        FakeAccount account;
        account.stored = {access.toStdString(), refresh.toStdString()};
        account.remembered = {remember, remember ? " me@example.com " : "", remember ? "pw" : ""};
        account.refresh_fails = refresh_fails;
        SpotlightApiClient client(server.url(), 15, account.ops());

        client.get_layout();
        const auto layout = server.requests("/api/spotlight/layout").front();
        QCOMPARE(q(layout.header("Authorization")), bearer.isEmpty() ? QString() : "Bearer " + bearer);
        try {
            const SpotlightActionResult liked = client.set_like("a1", true);
            QVERIFY(!bearer.isEmpty());
            // The service sent the count as the text "4" and no "ok" at all. The text is read as a
            // number and the missing key counts as success.
            QCOMPARE(liked.like_count, 4LL);
            QVERIFY(liked.ok);
            QCOMPARE(q(server.requests("/api/spotlight/asset/a1/like").front().header("Authorization")),
                     "Bearer " + bearer);
        } catch (const SpotlightApiError& error) {
            QVERIFY(bearer.isEmpty());
            QCOMPARE(QString(error.what()), QString("Please sign in again to use Spotlight interactions."));
            QCOMPARE(error.status_code(), 401L);
            // The client raises the 401 by itself: no like reached the server.
            QCOMPARE(server.requests("/api/spotlight/asset/a1/like").size(), std::size_t(0));
        }
        QCOMPARE(account.refreshes, refreshes);
        QCOMPARE(account.grants, grants);
        // The client saves the tokens from a password grant but calls save_session for no refresh,
        // so the number of saves equals the number of grants.
        QCOMPARE(static_cast<int>(account.saved.size()), grants);
        if (grants) QCOMPARE(q(account.saved.front().second), QString("granted-refresh"));
    }

    void credentials_only_over_https_or_to_loopback_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("https") << "https://s.example" << true;
        QTest::newRow("loopback http") << "http://127.0.0.1:9" << true;
        QTest::newRow("localhost http") << "http://localhost:9/api" << true;
        QTest::newRow("remote http") << "http://s.example" << false;
        // Without a scheme the address is neither https nor loopback, so it is refused like remote
        // http.
        QTest::newRow("not an address") << "s.example" << false;
    }
    void credentials_only_over_https_or_to_loopback() {
        QFETCH(QString, base);
        QFETCH(bool, allowed);
        TempHome home;
        // The key is set so that a missing "apikey" header in the refused rows comes from the
        // address and not from an absent key.
        ScopedEnv key("OM_SUPABASE_ANON_KEY", "anon");
        FakeAccount account;
        account.stored.access_token = "tok";
        SpotlightApiClient client(base.toStdString(), 15, account.ops());
        QCOMPARE(client.credentials_allowed(), allowed);
        // With Optional the credentials are left out quietly for a refused address, while Required
        // throws below. Only headers are built here, so none of these hosts is contacted.
        const auto headers = client.build_headers(AuthMode::Optional, true);
        const auto has = [&](const char* name) {
            return std::any_of(headers.begin(), headers.end(),
                               [&](const auto& h) { return h.first == name; });
        };
        QCOMPARE(has("Authorization"), allowed);
        QCOMPARE(has("apikey"), allowed);
        QVERIFY(has("Content-Type"));
        if (!allowed)
            QVERIFY_THROWS_EXCEPTION(SpotlightApiError, client.build_headers(AuthMode::Required, false));
    }

    void the_stored_account_session_gives_the_token() {
        FakeHttpServer backend;
        // Only the grant type "refresh_token" with the token "r1" succeeds. A wrong grant or token
        // gets 400, and the like further down would then fail.
        backend.route("POST", "/auth/v1/token", [](const httplib::Request& req, httplib::Response& res) {
            const Json body = Json::parse(req.body);
            if (req.get_param_value("grant_type") == "refresh_token" &&
                body.value("refresh_token", "") == "r1")
                res.set_content(R"({"access_token":"new-access","refresh_token":"r2"})", "application/json");
            else
                res.status = 400;
        });
        ScopedEnv url("OM_SUPABASE_URL", backend.url());
        ScopedEnv key("OM_SUPABASE_ANON_KEY", "anon");
        TempHome home;
        FakeHttpServer server;
        server.reply("GET", "/api/spotlight/layout", 200, R"({"gallery":[]})");
        server.reply("POST", "/api/spotlight/asset/a1/like", 200, "{}");
        // No operations are passed in, so the client works with the real account session, held in
        // the memory store that init sets.
        SpotlightApiClient client(server.url());

        // Nothing stored and nothing remembered: no header, and a like fails without a request.
        QCOMPARE(q(client.get_layout().dump()), QString(R"({"gallery":[]})"));
        QVERIFY(!server.requests().front().has_header("Authorization"));
        QCOMPARE(q(server.requests().front().header("apikey")), QString("anon"));
        QVERIFY_THROWS_EXCEPTION(SpotlightApiError, client.set_like("a1", true));
        // The count is still 1, from the layout, so the refused like sent nothing. The backend was
        // not asked either, as there was no refresh token to trade.
        QCOMPARE(server.request_count(), std::size_t(1));
        QCOMPARE(backend.request_count(), std::size_t(0));

        // A refresh token alone: one refresh at the backend, then the bearer; the session is saved.
        account::save_account_session("", "r1");
        client.set_like("a1", true);
        QCOMPARE(backend.requests("/auth/v1/token").size(), std::size_t(1));
        QCOMPARE(q(server.requests("/api/spotlight/asset/a1/like").front().header("Authorization")),
                 QString("Bearer new-access"));
        // The backend replaced "r1" with "r2", and both new tokens have to be stored, not just the
        // access token.
        QCOMPARE(account::load_account_session(), (account::AccountSession{"new-access", "r2"}));
        client.get_layout();
        // The second layout finds the saved access token, so the backend count stays at one.
        QCOMPARE(backend.request_count(), std::size_t(1));
    }

    void actions_and_bodies() {
        TempHome home;
        FakeHttpServer server;
        server.reply("DELETE", "/api/spotlight/comment/c1", 200, "OK", "text/plain");
        server.reply("POST", "/api/spotlight/asset/a1/comment", 200,
                     R"({"id":"c9","body":"hi","can_delete":1})");
        server.reply("POST", "/api/spotlight/asset/a1/report", 200, R"({"ok":false,"message":"Later"})");
        server.reply("GET", "/api/spotlight/posts", 200,
                     R"([{"id":"p","kind":"NEWS","hero_url":"h","order_hint":"2.5"},1])");
        FakeAccount account;
        account.stored.access_token = "tok";
        SpotlightApiClient client(server.url(), 15, account.ops());

        const SpotlightActionResult deleted = client.delete_comment("c1");
        QVERIFY(deleted.ok);
        QCOMPARE(q(deleted.raw.dump()), QString(R"({"ok":true,"raw":"OK"})"));
        // A blank comment is refused before sending. The front request checked below is therefore
        // the one with "hi"; had the blank one gone out, it would stand first.
        QVERIFY_THROWS_EXCEPTION(SpotlightApiError, client.add_comment("a1", "   "));
        const SpotlightComment comment = client.add_comment("a1", "  hi  ");
        QCOMPARE(q(comment.id), QString("c9"));
        QVERIFY(comment.can_delete);
        const auto posted = server.requests("/api/spotlight/asset/a1/comment").front();
        QCOMPARE(q(posted.body), QString(R"({"body":"hi"})"));
        QCOMPARE(q(posted.header("Content-Type")), QString("application/json"));
        // Unlike a comment, a report may have a blank reason, which is trimmed and sent as an
        // empty string. The 200 reply with "ok":false is returned as a result and does not throw.
        const SpotlightActionResult report = client.report_asset("a1", "  ");
        QVERIFY(!report.ok);
        QCOMPARE(q(report.message), QString("Later"));
        QCOMPARE(q(server.requests("/api/spotlight/asset/a1/report").front().body),
                 QString(R"({"reason":""})"));
        const auto posts = client.get_editorial_posts();
        // The reply is a bare list, and its second element, the number 1, is skipped because it is
        // not an object. The order_hint text "2.5" rounds to the even 2.
        QCOMPARE(static_cast<int>(posts.size()), 1);
        QCOMPARE(q(posts[0].kind), QString("news"));
        QCOMPARE(q(posts[0].hero_image_url), QString("h"));
        QCOMPARE(posts[0].order_hint, 2LL);
        // A payload that is not an object has no "ok" to read and counts as success.
        QVERIFY(SpotlightActionResult::from_payload(Json::array()).ok);
    }

    void truth_text_and_numbers_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("truth");
        QTest::addColumn<QString>("text");
        // The fallback of -1 keeps "no usable number" apart from a real 0: null gives -1, while
        // false gives 0.
        QTest::addColumn<int>("number");  // with fallback -1
        QTest::newRow("null") << QByteArray("null") << false << "" << -1;
        QTest::newRow("false") << QByteArray("false") << false << "" << 0;
        QTest::newRow("true") << QByteArray("true") << true << "True" << 1;
        // The text of a false value is empty, so a zero reads as "" and not as "0".
        QTest::newRow("zero") << QByteArray("0") << false << "" << 0;
        QTest::newRow("zero float") << QByteArray("0.0") << false << "" << 0;
        QTest::newRow("empty text") << QByteArray(R"("")") << false << "" << -1;
        QTest::newRow("empty list") << QByteArray("[]") << false << "" << -1;
        QTest::newRow("empty object") << QByteArray("{}") << false << "" << -1;
        QTest::newRow("no") << QByteArray(R"("no")") << true << "no" << -1;
        // Truth is judged before trimming, so a single space is true although its text is empty.
        // Code that needs visible text has to test the text.
        QTest::newRow("blank text") << QByteArray(R"(" ")") << true << "" << -1;
        QTest::newRow("half down to even") << QByteArray("2.5") << true << "2.5" << 2;
        QTest::newRow("half up to even") << QByteArray("3.5") << true << "3.5" << 4;
        QTest::newRow("negative half") << QByteArray("-2.5") << true << "-2.5" << -2;
        // Text is trimmed, read as a number and then rounded, so " 7.6 " gives 8.
        QTest::newRow("number text") << QByteArray(R"(" 7.6 ")") << true << "7.6" << 8;
        QTest::newRow("exponent text") << QByteArray(R"("1e2")") << true << "1e2" << 100;
        QTest::newRow("not a number") << QByteArray(R"("seven")") << true << "seven" << -1;
        // Values that cannot be held as an integer take the fallback: the text "nan" here, and
        // 1e300 in the next row, which is far beyond the range of long long.
        QTest::newRow("nan text") << QByteArray(R"("nan")") << true << "nan" << -1;
        QTest::newRow("too large") << QByteArray("1e300") << true << "1e+300" << -1;
        QTest::newRow("list") << QByteArray("[1]") << true << "[1]" << -1;
    }
    void truth_text_and_numbers() {
        QFETCH(QByteArray, value);
        QFETCH(bool, truth);
        QFETCH(QString, text);
        QFETCH(int, number);
        const Json json = Json::parse(value.toStdString());
        QCOMPARE(spotlight_values::truthy(json), truth);
        QCOMPARE(q(spotlight_values::as_text(json)), text);
        QCOMPARE(spotlight_values::coerce_int(json, -1), static_cast<long long>(number));
    }
};

// The guiless main needs no display. The moc file is included below because the Q_OBJECT class is
// defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestSpotlightApi)
#include "test_spotlight_api.moc"
