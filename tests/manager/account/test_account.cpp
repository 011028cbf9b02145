/*
 * Checks sign-in, session renewal, stored account data and remembered logins against a loopback
 * backend and a temporary home. Backend points the address and key variables at a fake server,
 * answers the token and lookup requests, and gives raw access to config.json. The tests then
 * compare three things: what a call returns or throws, which requests reached the server, and what
 * was left in the config file or the credential store. The store is one global object, replaced by
 * an in-memory one before the first test and after each. Many tests are tables: a function ending
 * in _data supplies the rows for the function of the same name.
 */
#include "manager/account/account.h"
#include "manager/account/credential_store.h"
#include "manager/app/config.h"
#include "support/sha256.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_home.h"

#include <QRegularExpression>
#include <QtTest>

#include <filesystem>
#include <memory>
#include <thread>

using namespace orvenmark;
using testkit::FakeHttpServer;
using testkit::ScopedEnv;
using testkit::TempHome;

namespace {

// Sent with every password grant, both as the apikey header and as the bearer token, until the
// backend has issued an access token.
const std::string kAnonKey = "anon.public.key";

// The hosted backend on loopback with its address and key in the environment, and a fresh home
// (made after the environment, so the settings are read anew).
struct Backend {
    // Declared first because the address variable is built from server.url(). The environment
    // follows, and the home is left empty until the constructor body.
    FakeHttpServer server;
    ScopedEnv url;
    ScopedEnv key{"OM_SUPABASE_ANON_KEY", kAnonKey};
    std::optional<TempHome> home;

    // Without an argument the address gets a trailing slash, so the ordinary tests also cover its
    // removal. With one, the address is used as given and may be something the client has to
    // refuse.
    explicit Backend(std::optional<std::string> base = std::nullopt)
        : url("OM_SUPABASE_URL", base ? *base : server.url() + "/") {
        home.emplace();
    }

    // Answers the token endpoint per grant type; an unlisted grant gets 404.
    void grant(const std::string& type, int status, std::string body) {
        // The handler looks the answer up when a request arrives, so a second call for the same
        // grant type replaces the first answer. It captures this, so a Backend has to stay where
        // it was built.
        grants[type] = {status, std::move(body)};
        server.route("POST", "/auth/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
            auto it = grants.find(req.get_param_value("grant_type"));
            if (it == grants.end()) {
                res.status = 404;
                return;
            }
            res.status = it->second.first;
            res.set_content(it->second.second, "application/json");
        });
    }
    // Gives the same rows whatever the query says. Tests that care about the filter therefore look
    // at the recorded request and not at the result.
    void lookup(int status, std::string body) {
        server.reply("GET", "/rest/v1/licenses", status, std::move(body));
    }

    // Reads the file itself and not through the account functions, so that it can contradict them.
    support::Json config() const {
        return support::Json::parse(home->read(".config/orvenmark-comfyui-bridge/config.json"));
    }
    std::string config_text() const { return home->read(".config/orvenmark-comfyui-bridge/config.json"); }
    // Takes text and not JSON, which lets a test plant a damaged document or one with older keys.
    void write_config(const std::string& text) const {
        home->write(".config/orvenmark-comfyui-bridge/config.json", text);
    }

    // Maps the grant type to the HTTP status and the reply body.
    std::map<std::string, std::pair<int, std::string>> grants;
};

// Installs the store globally and also returns it, so the test can list its entries or make it
// unavailable while the account code is using the same object.
std::shared_ptr<account::MemoryCredentialStore> memory_store() {
    auto store = std::make_shared<account::MemoryCredentialStore>();
    account::set_credential_store(store);
    return store;
}

}  // namespace

class TestAccount : public QObject {
    Q_OBJECT
private slots:
    // No test reaches the system's keyring.
    void initTestCase() { account::set_credential_store(std::make_shared<account::MemoryCredentialStore>()); }
    // Runs after each test function and each table row, so entries remembered by one do not reach
    // the next.
    void cleanup() { account::set_credential_store(std::make_shared<account::MemoryCredentialStore>()); }

    // The whole interactive sign-in: grant, e-mail choice, account key lookup, and each way it fails.
    void sign_in_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("grant_status");
        QTest::addColumn<QString>("grant_reply");
        QTest::addColumn<int>("lookup_status");
        QTest::addColumn<QString>("lookup_reply");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("expected");  // the e-mail on success, else the error text
        QTest::addColumn<QString>("key");

        // The blanks around the access token are deliberate: the result has to hold "a-1", and the
        // lookup has to send it in that form.
        const QString tokens = R"("access_token":" a-1 ","refresh_token":"r-1")";
        // Sets three addresses against each other. The one inside the user object wins over the
        // top-level one and over the typed one, and it is trimmed and lower-cased.
        QTest::newRow("e-mail of the user object")
            << "typed@x.io" << 200
            << "{" + tokens + R"(,"user":{"email":" Artist@Example.COM "},"email":"top@x.io"})" << 200
            << R"([{"license_key":"OM-KEY-1"}])" << true << "artist@example.com"
            << "OM-KEY-1";
        QTest::newRow("top-level e-mail") << "typed@x.io" << 200 << "{" + tokens + R"(,"email":"Top@X.io"})"
                                          << 200 << R"([{"license_key":"K"}])" << true << "top@x.io"
                                          << "K";
        // With no e-mail in the reply the typed one is used, in the same normalised form.
        QTest::newRow("typed e-mail, lower-cased") << "  Typed@X.IO " << 200 << "{" + tokens + "}" << 200
                                                   << R"([{"license_key":"K"}])" << true << "typed@x.io"
                                                   << "K";
        // An account without a key is still a successful sign-in; the key is then empty.
        QTest::newRow("no account key kept")
            << "a@x.io" << 200 << "{" + tokens + "}" << 200 << "[]" << true << "a@x.io"
            << "";
        QTest::newRow("invalid credentials")
            << "a@x.io" << 400
            << R"({"error":"invalid_grant","error_description":"Invalid login credentials"})" << 200 << "[]"
            << false << account::TEXT_INVALID_CREDENTIALS << "";
        QTest::newRow("backend message") << "a@x.io" << 400 << R"({"msg":"Email not confirmed"})" << 200
                                         << "[]" << false << "Email not confirmed"
                                         << "";
        // With no body to quote, the status supplies the text.
        QTest::newRow("error without a body")
            << "a@x.io" << 503 << "" << 200 << "[]" << false << "HTTP Error 503"
            << "";
        // A 200 reply alone is not enough: a null token counts as a missing one and ends the
        // sign-in before the lookup.
        QTest::newRow("no access token") << "a@x.io" << 200 << R"({"access_token":null,"refresh_token":"r"})"
                                         << 200 << "[]" << false << account::TEXT_NO_ACCESS_TOKEN << "";
        // Two rows mean that the answer is not clearly this account's, so the sign-in fails and
        // neither key is returned.
        QTest::newRow("more than one account key")
            << "a@x.io" << 200 << "{" + tokens + "}" << 200
            << R"([{"license_key":"MINE"},{"license_key":"SOMEONE-ELSES"}])" << false
            << QString(account::TEXT_LOOKUP_FAILED_PREFIX) + account::TEXT_SEVERAL_ACCOUNT_KEYS << "";
        // A refused lookup shows the reply body as it came, whereas a refused grant has its
        // message field picked out.
        QTest::newRow("lookup refused")
            << "a@x.io" << 200 << "{" + tokens + "}" << 401 << R"({"message":"JWT expired"})" << false
            << R"(Account lookup failed: {"message":"JWT expired"})"
            << "";
    }
    void sign_in() {
        QFETCH(QString, typed);
        QFETCH(int, grant_status);
        QFETCH(QString, grant_reply);
        QFETCH(int, lookup_status);
        QFETCH(QString, lookup_reply);
        QFETCH(bool, success);
        QFETCH(QString, expected);
        QFETCH(QString, key);
        Backend backend;
        // Both answers are in place even for rows whose grant fails, so a missing lookup request
        // shows a decision of the client and not of the server.
        backend.grant("password", grant_status, grant_reply.toStdString());
        backend.lookup(lookup_status, lookup_reply.toStdString());

        const auto result = account::authenticate_account_remote(typed.toStdString(), " pass word ");
        QCOMPARE(result.success, success);
        // The expected column has two meanings, chosen by the success flag: the e-mail or the
        // error text.
        QCOMPARE(QString::fromStdString(success ? result.email : result.error), expected);
        QCOMPARE(QString::fromStdString(result.account_key), key);
        if (success) {
            // Holds for all successful rows because each of them builds its reply from the same
            // tokens string.
            QCOMPARE(result.access_token, std::string("a-1"));
            QCOMPARE(result.refresh_token, std::string("r-1"));
        }

        const auto grants = backend.server.requests("/auth/v1/token");
        // A single request also for the failing rows, so a refused grant is not repeated.
        QCOMPARE(grants.size(), std::size_t(1));
        QCOMPARE(grants[0].param("grant_type"), std::string("password"));
        QCOMPARE(grants[0].header("apikey"), kAnonKey);
        QCOMPARE(grants[0].header("Authorization"), "Bearer " + kAnonKey);
        QCOMPARE(grants[0].header("Content-Type"), std::string("application/json"));
        const auto body = support::Json::parse(grants[0].body);
        QCOMPARE(body["email"].get<std::string>(), text_lower_trim(typed.toStdString()));
        QCOMPARE(body["password"].get<std::string>(), std::string(" pass word "));  // as typed

        const auto lookups = backend.server.requests("/rest/v1/licenses");
        // The lookup depends on the grant and not on the final result. The row with two keys fails
        // and still has one lookup, while the row without an access token has status 200 and none.
        const bool granted = grant_status == 200 && expected != QLatin1String(account::TEXT_NO_ACCESS_TOKEN);
        QCOMPARE(lookups.size(), std::size_t(granted ? 1 : 0));
        if (granted) {
            QCOMPARE(lookups[0].header("Authorization"), std::string("Bearer a-1"));
            QVERIFY(lookups[0].query.find('@') == std::string::npos);  // no filter from the typed e-mail
        }
        // The sign-in itself stores nothing: the sign-in view does, in its own order.
        QVERIFY(!std::filesystem::exists(backend.home->config_dir() / "config.json"));
    }

    // The lookup asks for the signed-in account's row by its id, never for whatever rows the
    // backend lets the token see.
    void the_key_lookup_names_the_account_data() {
        QTest::addColumn<QString>("grant_reply");
        QTest::addColumn<QString>("filter");  // the user_id parameter; "" for none
        // Just the middle segment matters to this row: a JSON object with the subject u-2, in
        // base64url without padding as JWTs carry it.
        const QString jwt = "h." +
                            QString::fromLatin1(QByteArray(R"({"sub":"u-2","role":"authenticated"})")
                                                    .toBase64(QByteArray::Base64UrlEncoding |
                                                              QByteArray::OmitTrailingEquals)) +
                            ".sig";
        QTest::newRow("the user object's id")
            << R"({"access_token":"a","user":{"id":"u-1","email":"a@x.io"}})"
            << "eq.u-1";
        QTest::newRow("the token's subject") << QString(R"({"access_token":"%1"})").arg(jwt) << "eq.u-2";
        // Pasted in raw, this id would end the filter at the ampersand and add a second limit
        // parameter. Encoded, it comes back whole as the value of user_id.
        QTest::newRow("an id that needs encoding") << R"({"access_token":"a","user":{"id":"u&limit=99"}})"
                                                   << "eq.u&limit=99";
        QTest::newRow("no id anywhere") << R"({"access_token":"a"})"
                                        << "";
    }
    void the_key_lookup_names_the_account() {
        QFETCH(QString, grant_reply);
        QFETCH(QString, filter);
        Backend backend;
        backend.grant("password", 200, grant_reply.toStdString());
        backend.lookup(200, R"([{"license_key":"K"}])");
        const auto result = account::authenticate_account_remote("a@x.io", "pw");
        QVERIFY2(result.success, result.error.c_str());
        const auto lookups = backend.server.requests("/rest/v1/licenses");
        QCOMPARE(lookups.size(), std::size_t(1));
        // An absent parameter reads as an empty string here, so the count further down is what
        // tells no filter from an empty one.
        QCOMPARE(QString::fromStdString(lookups[0].param("user_id")), filter);
        // Two rows are enough to notice that there is more than one, so no more are asked for.
        QCOMPARE(lookups[0].param("limit"), std::string("2"));
        QCOMPARE(lookups[0].params.count("user_id"), std::size_t(filter.isEmpty() ? 0 : 1));
    }

    void sign_in_network_failures() {
        {
            // Nothing listens on this port. The failure comes back inside the result with a fixed
            // prefix and is not thrown.
            Backend backend("http://127.0.0.1:" + std::to_string(testkit::refused_port()));
            const auto result = account::authenticate_account_remote("a@x.io", "pw");
            QVERIFY(!result.success);
            QVERIFY2(result.error.rfind("Network error: ", 0) == 0, result.error.c_str());
        }
        {
            // Nor does the lookup follow a redirect with the access token.
            Backend backend;
            // Exists to be left alone: the redirect points to it, and its request count must stay
            // at zero.
            FakeHttpServer lookup_host;
            backend.grant("password", 200, R"({"access_token":"a"})");
            backend.server.redirect("GET", "/rest/v1/licenses", 302, lookup_host.url("/rest/v1/licenses"));
            const auto result = account::authenticate_account_remote("a@x.io", "pw");
            QCOMPARE(QString::fromStdString(result.error),
                     QStringLiteral("Account lookup failed: redirecting"));
            QCOMPARE(lookup_host.request_count(), std::size_t(0));
        }
        {
            Backend backend;
            // A 200 reply that is not JSON is not one of the failures reported through the result,
            // so the call throws.
            backend.grant("password", 200, "<html>maintenance</html>");
            QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                     account::authenticate_account_remote("a@x.io", "pw"));
        }
    }

    // Credentials go to the configured host only, over https or plain http to loopback.
    void credentials_only_to_their_host_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("https") << "https://project.supabase.co" << true;
        QTest::newRow("https with slash") << "https://project.supabase.co/" << true;
        QTest::newRow("http loopback") << "http://127.0.0.1:5400" << true;
        QTest::newRow("http localhost") << "http://localhost:5400" << true;
        QTest::newRow("http ipv6 loopback") << "http://[::1]:5400" << true;
        QTest::newRow("plain http elsewhere") << "http://project.supabase.co" << false;
        // Begins like a loopback address but names another host, so a comparison by prefix would
        // let it through. The host has to be compared as a whole.
        QTest::newRow("loopback-looking host") << "http://127.0.0.1.example.com" << false;
        QTest::newRow("other scheme") << "ftp://project.supabase.co" << false;
        QTest::newRow("not an address") << "project.supabase.co" << false;
        QTest::newRow("empty") << "" << false;
    }
    void credentials_only_to_their_host() {
        QFETCH(QString, base);
        QFETCH(bool, allowed);
        Backend backend(base.toStdString());
        // Rows that are allowed just build the address. Nothing is sent, so the table can name a
        // public host without the test needing a network.
        if (allowed) {
            std::string trimmed = base.toStdString();
            if (trimmed.back() == '/') trimmed.pop_back();
            QCOMPARE(account::backend_url("/auth/v1/token"), trimmed + "/auth/v1/token");
            return;
        }
        // The refusal takes two forms. The address function and the two lower-level calls throw,
        // while the interactive sign-in turns the same error into a result with the usual network
        // prefix.
        QVERIFY_THROWS_EXCEPTION(account::AccountNetworkError, account::backend_url("/auth/v1/token"));
        const auto result = account::authenticate_account_remote("a@x.io", "pw");
        QVERIFY(result.error.rfind("Network error: ", 0) == 0);
        QVERIFY(text_contains(result.error, "nothing was sent"));
        QVERIFY_THROWS_EXCEPTION(account::AccountNetworkError,
                                 account::request_password_grant("a@x.io", "pw", std::chrono::seconds(1)));
        QVERIFY_THROWS_EXCEPTION(account::AccountNetworkError,
                                 account::refresh_account_session("r", std::chrono::seconds(1)));
    }

    // A redirect would carry the password in a 307's body to another host: it is not followed.
    void grant_is_not_redirected() {
        Backend backend;
        FakeHttpServer elsewhere;
        backend.server.redirect("POST", "/auth/v1/token", 307, elsewhere.url("/auth/v1/token"));
        const auto result = account::authenticate_account_remote("a@x.io", "secret-pw");
        QVERIFY(!result.success);
        QCOMPARE(elsewhere.request_count(), std::size_t(0));
        // The lower-level call reports the redirect as an HTTP error with its own status, 307.
        // Returning normally would mean that the redirect had been taken for a grant, hence the
        // QFAIL.
        try {
            account::request_password_grant("a@x.io", "secret-pw", std::chrono::seconds(5));
            QFAIL("a redirect was taken as a reply");
        } catch (const account::AccountHttpError& e) {
            QCOMPARE(e.status(), 307L);
        }
        QCOMPARE(elsewhere.request_count(), std::size_t(0));
    }

    void auth_error_texts_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("text");
        // The known phrase is recognised in any letter case, inside JSON or as bare text, and
        // replaced by the program's own wording.
        QTest::newRow("invalid credentials, any case")
            << R"({"error_description":"INVALID Login Credentials"})" << account::TEXT_INVALID_CREDENTIALS;
        QTest::newRow("invalid credentials in plain text")
            << "invalid login credentials" << account::TEXT_INVALID_CREDENTIALS;
        // When several fields are present msg comes first, and its outer blanks are removed.
        QTest::newRow("msg") << R"({"msg":" Signups not allowed ","message":"other"})"
                             << "Signups not allowed";
        QTest::newRow("empty msg, then message") << R"({"msg":"","message":"Rate limit exceeded"})"
                                                 << "Rate limit exceeded";
        // A field that holds nothing but blanks counts as absent, so the search moves on to the
        // next one.
        QTest::newRow("blank msg, then error") << R"({"msg":"  ","error":"invalid_request"})"
                                               << "invalid_request";
        // Valid JSON without a usable field is shown as it is, which at least keeps the code
        // visible.
        QTest::newRow("object without the fields") << R"({"code":400})"
                                                   << R"({"code":400})";
        QTest::newRow("empty body") << "" << account::TEXT_LOGIN_FAILED;
        // Nothing but white space is treated like no body at all and gives the general text.
        QTest::newRow("blank body") << " \n " << account::TEXT_LOGIN_FAILED;
        QTest::newRow("plain text") << "  Service Unavailable \n"
                                    << "Service Unavailable";
        QTest::newRow("JSON array") << R"(["x"])"
                                    << R"(["x"])";
    }
    void auth_error_texts() {
        QFETCH(QString, body);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(account::extract_auth_error_message(body.toStdString())), text);
    }

    void long_error_pages_are_cut() {
        // 2002 bytes in all, ending in a two-byte character. The text shown has to stay below 600
        // bytes with the ellipsis included, which itself takes three bytes in UTF-8.
        const std::string page = std::string(2000, 'x') + "\xC3\xA9";
        const std::string shown = account::extract_auth_error_message(page);
        QVERIFY(shown.size() < 600);
        QVERIFY(QString::fromStdString(shown).endsWith(QChar(0x2026)));
    }

    // The grant repeated by the Balance page and the Spotlight client: tokens back, nothing stored,
    // the HTTP status kept for the caller's wording.
    void password_grant() {
        Backend backend;
        backend.grant("password", 200, R"({"access_token":" a-2 ","refresh_token":null})");
        // Unlike the interactive sign-in, this call sends the e-mail in the letter case it was
        // given, as the recorded body shows.
        const auto session = account::request_password_grant("Kept@Case.io", "pw", std::chrono::seconds(5));
        // The access token is trimmed, and a null refresh token becomes an empty string and not an
        // error.
        QCOMPARE(session, (account::AccountSession{"a-2", ""}));
        QCOMPARE(support::Json::parse(backend.server.requests().at(0).body)["email"].get<std::string>(),
                 std::string("Kept@Case.io"));
        QVERIFY(!std::filesystem::exists(backend.home->config_dir() / "config.json"));

        // Replaces the answer for the same grant type, so the next call meets a refusal.
        backend.grant("password", 401, R"({"msg":"expired"})");
        try {
            account::request_password_grant("a@x.io", "pw", std::chrono::seconds(5));
            QFAIL("no error");
        } catch (const account::AccountHttpError& e) {
            QCOMPARE(e.status(), 401L);
            QCOMPARE(e.body(), std::string(R"({"msg":"expired"})"));
            QVERIFY(!text_contains(e.what(), "expired"));  // the body stays out of what()
        }
    }

    void refresh_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reply");
        // Names the path that a row must take through the three branches of the test: a normal
        // return, the plain refresh failure or the HTTP error.
        QTest::addColumn<QString>("outcome");  // the returned token, "refresh failed" or "http"
        QTest::addColumn<QString>("stored_refresh");
        QTest::newRow("both tokens") << 200 << R"({"access_token":"new-a","refresh_token":" new-r "})"
                                     << "new-a"
                                     << "new-r";
        QTest::newRow("no refresh token: the old one stays") << 200 << R"({"access_token":"new-a"})"
                                                             << "new-a"
                                                             << "old-r";
        QTest::newRow("no access token") << 200 << R"({"refresh_token":"new-r"})"
                                         << "refresh failed"
                                         << "old-r";
        QTest::newRow("expired refresh token") << 400 << R"({"error":"invalid_grant"})"
                                               << "http"
                                               << "old-r";
    }
    void refresh() {
        QFETCH(int, status);
        QFETCH(QString, reply);
        QFETCH(QString, outcome);
        QFETCH(QString, stored_refresh);
        Backend backend;
        // Gives the failing rows something to lose: after an error both old tokens must still be
        // stored.
        account::save_account_session("old-a", "old-r");
        backend.grant("refresh_token", status, reply.toStdString());
        try {
            const std::string token = account::refresh_account_session("old-r", std::chrono::seconds(5));
            QCOMPARE(QString::fromStdString(token), outcome);
            // The returned token and the stored one must agree, so the caller may use either.
            QCOMPARE(account::load_account_session().access_token, token);
        } catch (const account::AccountHttpError& e) {
            QCOMPARE(outcome, QStringLiteral("http"));
            QCOMPARE(e.status(), long(status));
            QCOMPARE(account::load_account_session().access_token, std::string("old-a"));
        } catch (const std::runtime_error& e) {
            // Reached when the backend answered 200 but gave no access token. The refresh token in
            // that reply is not stored either, as the last column of that row demands.
            QCOMPARE(outcome, QStringLiteral("refresh failed"));
            QCOMPARE(std::string(e.what()), std::string(account::TEXT_REFRESH_FAILED));
            QCOMPARE(account::load_account_session().access_token, std::string("old-a"));
        }
        QCOMPARE(QString::fromStdString(account::load_account_session().refresh_token), stored_refresh);
        // Checked for failing rows as well. The body holds the old refresh token and no other
        // field.
        const auto sent = backend.server.requests("/auth/v1/token").at(0);
        QCOMPARE(sent.param("grant_type"), std::string("refresh_token"));
        QCOMPARE(support::Json::parse(sent.body), (support::Json{{"refresh_token", "old-r"}}));
    }

    void refresh_without_a_token_sends_nothing() {
        Backend backend;
        // A token of blanks counts as none, and the call throws before any request is made.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 account::refresh_account_session("  ", std::chrono::seconds(5)));
        QCOMPARE(backend.server.request_count(), std::size_t(0));
    }

    void session_record_and_sign_out() {
        Backend backend;
        // Starts from a config with no tokens, an older account record with an additional field,
        // and a language setting that has nothing to do with the account.
        backend.write_config(R"({"language":"de","license":{"email":"old@x.io","key":"K0","legacy":1}})");
        QCOMPARE(account::load_account_session(), (account::AccountSession{"", ""}));

        // The line break and blanks around the token are removed before it can end up in a header,
        // and the empty refresh token loads as an empty string.
        account::save_account_session(" a-3 \n", "");
        QCOMPARE(account::load_account_session(), (account::AccountSession{"a-3", ""}));
        // Stored as passed in: the credit functions normalise the e-mail and key themselves.
        account::save_account_record(" Mixed@Case.IO ", " lower-key");
        // Compares the whole object: the loaded record has these two fields and nothing of the
        // earlier one, not even its additional field.
        QCOMPARE(account::load_account_record().value(),
                 (support::Json{{"email", " Mixed@Case.IO "}, {"key", " lower-key"}}));
        account::store_remembered_credentials("Mixed@Case.IO", "pw");

        // Signing out removes the account record and both tokens. The language stays, and so does
        // the remembered login, which has a switch of its own.
        account::sign_out();
        const auto doc = backend.config();
        QVERIFY(!account::load_account_record());
        QVERIFY(!doc.contains(account::KEY_ACCESS_TOKEN) && !doc.contains(account::KEY_REFRESH_TOKEN));
        QCOMPARE(doc["language"].get<std::string>(), std::string("de"));
        QVERIFY(account::load_remembered_credentials().remember);
        account::clear_account_record();  // nothing to clear is no error

        // The file holds tokens, so its mode has to be 0600: read and write for the owner and
        // nothing for others. The mask limits the comparison to the nine permission bits.
        const auto mode = std::filesystem::status(backend.home->config_dir() / "config.json").permissions();
        QCOMPARE(mode & std::filesystem::perms::all,
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    // A config.json that cannot be read must not be replaced by an almost empty one.
    void unreadable_config_is_moved_aside() {
        Backend backend;
        const std::string damaged = "{\"license\": {\"email\": \"a@x.io\", \"key\": \"K\"},,";
        backend.write_config(damaged);
        // Loading from the damaged file yields no record and does not throw. The file is dealt
        // with by the first write, on the next line.
        QVERIFY(!account::load_account_record());
        account::save_account_session("a", "r");

        std::vector<std::filesystem::path> aside;
        // The name continues after this prefix with a part the test does not fix, so the folder is
        // searched.
        for (const auto& entry : std::filesystem::directory_iterator(backend.home->config_dir()))
            if (entry.path().filename().string().rfind("config.json.unreadable-", 0) == 0)
                aside.push_back(entry.path());
        QCOMPARE(aside.size(), std::size_t(1));
        // The copy must match byte for byte, so that an account key in it can still be recovered
        // by hand. It may hold such data, hence the same owner-only mode.
        QCOMPARE(testkit::read_file(aside[0]), damaged);
        QCOMPARE(std::filesystem::status(aside[0]).permissions() & std::filesystem::perms::all,
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        QCOMPARE(account::load_account_session(), (account::AccountSession{"a", "r"}));
        account::save_account_session("b", "r");  // a readable document is simply replaced
        // Counts config.json and the one file moved aside. A second save that moved the good file
        // away, or left a temporary one behind, would raise the number.
        QCOMPARE(std::distance(std::filesystem::directory_iterator(backend.home->config_dir()), {}), 2L);
    }

    void remembered_credentials() {
        Backend backend;
        auto store = memory_store();
        // The e-mail is trimmed but keeps its letter case, and the password is stored exactly as
        // typed, blanks included.
        account::store_remembered_credentials(" First@X.io ", " typed pw ");
        auto remembered = account::load_remembered_credentials();
        QVERIFY(remembered.remember);
        QCOMPARE(remembered.email, std::string("First@X.io"));
        QCOMPARE(remembered.password, std::string(" typed pw "));
        // The config holds the choice and the e-mail; the password belongs in the credential
        // store.
        QVERIFY(!text_contains(backend.config_text(), "typed pw"));

        // Another e-mail takes the place of the first, in the store too.
        account::store_remembered_credentials("second@x.io", "pw2");
        // Entries are keyed by a service name and the e-mail. Comparing the entire map shows that
        // the first address's password was deleted and not just left unused.
        QCOMPARE(store->entries(), (std::map<std::pair<std::string, std::string>, std::string>{
                                       {{"Orvenmark", "second@x.io"}, "pw2"}}));

        // Off forgets both at once; on again remembers nothing until the next sign-in.
        account::set_remember_login(false);
        QVERIFY(store->entries().empty());
        QVERIFY(!backend.config().contains(account::KEY_REMEMBERED_EMAIL));
        // Turning the choice back on restores no old data: the flag is set while e-mail and
        // password are both empty.
        account::set_remember_login(true);
        remembered = account::load_remembered_credentials();
        QVERIFY(remembered.remember);
        QCOMPARE(remembered.email + remembered.password, std::string());
    }

    // A missing or locked keyring: the choice and the e-mail are kept, the password nowhere, and
    // nothing about the signed-in account changes.
    void locked_store_is_not_signed_out() {
        Backend backend;
        auto store = memory_store();
        account::save_account_session("a", "r");
        account::save_account_record("a@x.io", "K");
        // Made unavailable after the session and record are saved, so the checks below can show
        // that the failing store did not disturb them.
        store->set_available(false);
        account::store_remembered_credentials("a@x.io", "pw");
        // Searches for the password as a quoted JSON value, because two bare letters could also
        // turn up inside some other word.
        QVERIFY(!text_contains(backend.config_text(), "\"pw\""));

        const auto remembered = account::load_remembered_credentials();
        QVERIFY(remembered.remember);
        QCOMPARE(remembered.email, std::string("a@x.io"));
        QCOMPARE(remembered.password, std::string());
        QCOMPARE(account::load_account_session(), (account::AccountSession{"a", "r"}));
        QVERIFY(account::load_account_record());

        account::clear_remembered_credentials();  // a warning, and config.json still changes
        QVERIFY(!account::load_remembered_credentials().remember);
    }

    // An earlier version kept the password in config.json.
    void legacy_password_migration_data() {
        QTest::addColumn<bool>("store_available");
        QTest::addColumn<bool>("remember");
        // The password returned by the first load; the column after it is for a second load, when
        // the config no longer contains it.
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("moved into the store") << true << true << "old pw"
                                              << "old pw";
        // With no store to take it, the password is handed out a single time and is gone
        // afterwards, since it leaves config.json in any case.
        QTest::newRow("no store: returned once") << false << true << "old pw"
                                                 << "";
        // When the user chose not to be remembered, the old password is removed and neither
        // returned nor moved.
        QTest::newRow("not remembering: dropped") << true << false << ""
                                                  << "";
    }
    void legacy_password_migration() {
        QFETCH(bool, store_available);
        QFETCH(bool, remember);
        QFETCH(QString, first);
        QFETCH(QString, second);
        Backend backend;
        auto store = memory_store();
        store->set_available(store_available);
        backend.write_config(
            std::string(R"({"remember_login_credentials": )") + (remember ? "true" : "false") +
            R"(, "remembered_login_email": " a@x.io ", "remembered_login_password": "old pw"})");

        // The first load does the move, so the order matters: load, then look at the file, then
        // load again to see where the password lives now.
        QCOMPARE(QString::fromStdString(account::load_remembered_credentials().password), first);
        QVERIFY(!text_contains(backend.config_text(), "old pw"));
        QCOMPARE(QString::fromStdString(account::load_remembered_credentials().password), second);
        // One entry when the store works and the choice is on, as in the first row, and none in
        // the other two.
        QCOMPARE(store->entries().size(), std::size_t(store_available && remember ? 1 : 0));
    }

    // Other pages renew the session from their workers while the UI thread writes config.json.
    void session_writes_from_workers_lose_nothing() {
        Backend backend;
        backend.grant("refresh_token", 200, R"({"access_token":"renewed"})");
        // The worker stores its new token at some point during the 50 record writes. Both sides
        // change the same file, so if one wrote back a document it had read too early, the other's
        // change would vanish.
        std::thread worker([] { (void)account::refresh_account_session("r", std::chrono::seconds(5)); });
        for (int i = 0; i < 50; ++i) account::save_account_record("a@x.io", "K" + std::to_string(i));
        worker.join();
        // The reply had no refresh token and none was stored before, so the "r" found here is the
        // one passed to the call.
        QCOMPARE(account::load_account_session(), (account::AccountSession{"renewed", "r"}));
        // The loop runs from 0 to 49, so K49 is the last record written, and it must survive
        // wherever the worker's write fell.
        QCOMPARE(account::load_account_record().value()["key"].get<std::string>(), std::string("K49"));
    }

    void account_record_shapes() {
        // A bare home is enough because nothing here goes over the network. Neither a missing file
        // nor a record of the wrong JSON type is an error; both mean that there is no record.
        TempHome home;
        QVERIFY(!account::load_account_record());
        home.write(".config/orvenmark-comfyui-bridge/config.json", "{\"license\": \"not an object\"}");
        QVERIFY(!account::load_account_record());
    }

    void hardware_ids_data() {
        QTest::addColumn<int>("platform");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("uuid");
        // The value is taken from between the quotes after the IOPlatformUUID key, and the other
        // lines of the listing are passed over.
        QTest::newRow("ioreg")
            << int(support::Platform::MacOS)
            << "+-o J314sAP  <class IOPlatformExpertDevice>\n    \"IOPlatformUUID\" = \"1A2B-3C4D\"\n"
            << "1A2B-3C4D";
        QTest::newRow("ioreg without uuid") << int(support::Platform::MacOS) << "\"model\" = <\"Mac\">\n"
                                            << "";
        // The first line is a heading and not a value. The identifier stands further down, after
        // an empty line, with blanks and carriage returns to be removed.
        QTest::newRow("wmic") << int(support::Platform::Windows) << "UUID  \r\n\r\n  4C4C4544-0042  \r\n"
                              << "4C4C4544-0042";
        QTest::newRow("wmic heading only") << int(support::Platform::Windows) << "UUID\r\n\r\n"
                                           << "";
    }
    void hardware_ids() {
        QFETCH(int, platform);
        QFETCH(QString, output);
        QFETCH(QString, uuid);
        // The platform is an argument and not detected, so the output formats of both systems are
        // tested on whichever machine runs this.
        QCOMPARE(QString::fromStdString(
                     account::hardware_uuid_from_output(support::Platform(platform), output.toStdString())),
                 uuid);
    }

    void machine_id() {
        // A hardware identifier makes the second and third arguments irrelevant; just the system
        // name is added. Without one, those two are joined with the system name instead.
        QCOMPARE(account::machine_id_input("U-1", "ignored", "ignored", "Darwin"), std::string("U-1:Darwin"));
        QCOMPARE(account::machine_id_input("", "0a1b2c3d4e5f", "studio", "Linux"),
                 std::string("0a1b2c3d4e5f:studio:Linux"));
        const std::string id = account::generate_machine_id();
        // The result is 16 lower-case hexadecimal digits whatever this machine provides, and a
        // second call must give the same value.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$"))
                    .match(QString::fromStdString(id))
                    .hasMatch());
        QCOMPARE(account::generate_machine_id(), id);
    }

private:
    // Works out the expected e-mail with Qt's own functions and not with the account code, so a
    // mistake there cannot confirm itself.
    static std::string text_lower_trim(const std::string& s) {
        std::string out = QString::fromStdString(s).trimmed().toLower().toStdString();
        return out;
    }
    static bool text_contains(const std::string& hay, const std::string& needle) {
        return hay.find(needle) != std::string::npos;
    }
};

// Creates a QCoreApplication, so the tests run without a display. No widgets are used here.
QTEST_GUILESS_MAIN(TestAccount)
#include "test_account.moc"
