/*
 * Checks the cloud balance code at two levels. The pure helpers (reading cents, formatting money,
 * the count-up curve, choosing a route, normalising a record) are called directly and compared
 * with fixed values. The load and checkout tests start a fake account backend, script its replies,
 * make one call, and then compare both the returned outcome and the ordered log of requests. That
 * log is the main evidence, since it shows which credentials were tried, in what order, and when
 * the code stopped.
 */
#include "manager/account/cloud_balance.h"
#include "manager/account/credential_store.h"
#include "testkit/fake_account_backend.h"

#include <QtTest>

#include <cmath>
#include <limits>

using namespace orvenmark;
using cloud_balance::LoadInputs;
using support::Json;
using testkit::FakeAccountBackend;

namespace {

using Calls = std::vector<std::string>;
// Log entries hold the method, path and query. The two token grants share a path, so only the
// query tells a password sign-in from a refresh.
const std::string kPassword = "POST /auth/v1/token?grant_type=password";
const std::string kRefresh = "POST /auth/v1/token?grant_type=refresh_token";
const std::string kTokenBalance = "GET /functions/v1/credits-balance";
const std::string kRecordBalance = "POST /functions/v1/desktop-credits-balance-v2";
const std::string kCheckout = "POST /functions/v1/desktop-credits-create-checkout";

// A constant id lets the tests compare sent request bodies exactly.
std::string fixed_machine_id() {
    return "0123456789abcdef";
}

// Builds the stored state a load starts from. Without its flag, the record or the remembered
// sign-in keeps its default value, so each table row turns on just the sources it needs.
LoadInputs inputs(std::string access, std::string refresh, bool record = false, bool remembered = false) {
    LoadInputs in;
    in.session = {std::move(access), std::move(refresh)};
    if (record) in.record = {"a@x.io", "KEY-1"};
    if (remembered) in.remembered = {true, "a@x.io", "pw"};
    return in;
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data fills the table for the
// slot of the same name, which then runs once per row. QFETCH looks columns up by variable name
// and type, so a renamed column must be changed in both slots.
class TestCloudBalance : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this once before the first test. The in-memory store is not replaced between
    // rows or tests, so no test should count on finding it empty.
    void initTestCase() { account::set_credential_store(std::make_shared<account::MemoryCredentialStore>()); }

    void cents_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<qlonglong>("cents");
        QTest::newRow("integer") << "1999" << true << 1999LL;
        // Halves go to the even neighbour: 250.5 becomes 250, while 251.5 becomes 252. Rounding
        // halves up would give 251 here.
        QTest::newRow("half down to even") << "250.5" << true << 250LL;
        QTest::newRow("half up to even") << "251.5" << true << 252LL;
        // Numbers sent as text follow the same rounding, after the surrounding spaces are dropped.
        QTest::newRow("text half to even") << R"(" 250.5 ")" << true << 250LL;
        QTest::newRow("text half up") << R"("251.5")" << true << 252LL;
        QTest::newRow("negative text") << R"("-2.5")" << true << -2LL;
        QTest::newRow("plus sign") << R"("+7")" << true << 7LL;
        QTest::newRow("exponent") << R"("1e3")" << true << 1000LL;
        QTest::newRow("not a number") << R"("lots")" << false << 0LL;
        QTest::newRow("blank") << R"("  ")" << false << 0LL;
        // Common number parsers accept "nan" and "inf", so successful parsing is not enough; the
        // result must also be finite.
        QTest::newRow("nan text") << R"("nan")" << false << 0LL;
        QTest::newRow("infinity text") << R"("inf")" << false << 0LL;
        // Finite, but far beyond the roughly 9.2e18 a 64-bit integer can hold. Converting it
        // unchecked would be undefined behaviour.
        QTest::newRow("too large") << "1e300" << false << 0LL;
        // A parser that stops at the first unknown character would read 2 here, so the whole text
        // has to be a number.
        QTest::newRow("decimal comma") << R"("2,5")" << false << 0LL;
        QTest::newRow("boolean") << "true" << false << 0LL;
        QTest::newRow("null") << "null" << false << 0LL;
    }
    void cents() {
        QFETCH(QString, json);
        QFETCH(bool, usable);
        QFETCH(qlonglong, cents);
        const auto got = cloud_balance::coerce_cents(Json::parse(json.toStdString()));
        // QCOMPARE leaves the function on failure, so the dereference below is reached only when
        // the presence of a value matches the table.
        QCOMPARE(got.has_value(), usable);
        if (usable) QCOMPARE(*got, cents);
        // JSON text cannot express infinity or NaN, so these values are built directly instead of
        // being table rows.
        QVERIFY(!cloud_balance::coerce_cents(Json(std::numeric_limits<double>::infinity())));
        QVERIFY(!cloud_balance::coerce_cents(Json(std::nan(""))));
    }

    void money_data() {
        QTest::addColumn<qlonglong>("cents");
        QTest::addColumn<QString>("currency");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("signed_text");
        QTest::newRow("eur") << 123456LL << "EUR"
                             << "1.234,56€"
                             << "+1.234,56€";
        // Whole euros are 0 here, and an integer zero has no sign, so the minus must come from the
        // full amount and not from the euro part.
        QTest::newRow("eur negative") << -5LL << "EUR"
                                      << "-0,05€"
                                      << "-0,05€";
        // An empty currency is formatted as euros, and zero gets no plus sign even in the signed
        // form.
        QTest::newRow("eur zero") << 0LL << ""
                                  << "0,00€"
                                  << "0,00€";
        // The currency code is matched without regard to case or surrounding spaces.
        QTest::newRow("eur millions") << 123456789LL << " eur "
                                      << "1.234.567,89€"
                                      << "+1.234.567,89€";
        QTest::newRow("usd lower case") << 1999LL << "usd"
                                        << "$19.99"
                                        << "+$19.99";
        // A minus stands between the symbol and the digits, whereas the plus of the signed form
        // goes before the symbol. For negative amounts both forms are the same.
        QTest::newRow("usd negative") << -5LL << "USD"
                                      << "$-0.05"
                                      << "$-0.05";
        QTest::newRow("gbp") << 123456LL << "GBP"
                             << "£1,234.56"
                             << "+£1,234.56";
        // A currency without its own symbol rule shows its upper-case code, a space, and then the
        // number.
        QTest::newRow("other") << -123456LL << "chf"
                               << "CHF -1,234.56"
                               << "CHF -1,234.56";
        QTest::newRow("hundred exactly") << 100000LL << "USD"
                                         << "$1,000.00"
                                         << "+$1,000.00";
    }
    void money() {
        QFETCH(qlonglong, cents);
        QFETCH(QString, currency);
        QFETCH(QString, text);
        QFETCH(QString, signed_text);
        QCOMPARE(QString::fromStdString(cloud_balance::money_text(cents, currency.toStdString())), text);
        QCOMPARE(QString::fromStdString(cloud_balance::signed_money_text(cents, currency.toStdString())),
                 signed_text);
    }

    // Rises fast, then slowly, and lands exactly.
    void count_up_curve() {
        using ms = std::chrono::milliseconds;
        const ms d(900);
        QCOMPARE(cloud_balance::count_up_value(0, 1000, ms(0), d), 0LL);
        const long long quarter = cloud_balance::count_up_value(0, 1000, ms(225), d);
        const long long half = cloud_balance::count_up_value(0, 1000, ms(450), d);
        const long long late = cloud_balance::count_up_value(0, 1000, ms(800), d);
        // Matches a cubic ease-out: at half time the remaining share is 0.5^3 = 0.125, so 1000 *
        // (1 - 0.125) = 875. At a quarter of the time the same curve gives about 578.
        QCOMPARE(half, 875LL);
        QVERIFY(quarter > 500 && quarter < half);
        QVERIFY(late > 990 && late < 1000);
        QCOMPARE(cloud_balance::count_up_value(0, 1000, ms(900), d), 1000LL);
        // Time past the duration is clamped, so a late timer tick cannot overshoot the target.
        QCOMPARE(cloud_balance::count_up_value(0, 1000, ms(5000), d), 1000LL);
        // The same curve works downwards: 875 of the 1000 has gone by half time, leaving 125.
        QCOMPARE(cloud_balance::count_up_value(1000, 0, ms(450), d), 125LL);
    }

    // Which calls a load makes, by what is stored; read from the backend's request log.
    void load_routes_data() {
        // The balance_status column applies to every balance request in the row, including a
        // retry. An empty shown column means the load is expected to succeed.
        QTest::addColumn<QString>("access");
        QTest::addColumn<QString>("refresh");
        QTest::addColumn<bool>("record");
        QTest::addColumn<bool>("remembered");
        QTest::addColumn<int>("balance_status");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("shown");
        const QString rec = QString::fromStdString(kRecordBalance),
                      tok = QString::fromStdString(kTokenBalance), pw = QString::fromStdString(kPassword),
                      rf = QString::fromStdString(kRefresh);
        // A complete record wins over both the session and the remembered sign-in, so no token
        // request is made.
        QTest::newRow("record and session: only the credit call")
            << "a1"
            << "r1" << true << true << 200 << QStringList{rec} << "";
        QTest::newRow("token") << "a1"
                               << "r1" << false << false << 200 << QStringList{tok} << "";
        // The retry gets 401 as well. The load must then give up and ask for a sign-in instead of
        // refreshing again.
        QTest::newRow("401: one refresh, one retry")
            << "a1"
            << "r1" << false << false << 401 << QStringList{tok, rf, tok}
            << cloud_balance::TEXT_SIGN_IN_TO_REFRESH;
        QTest::newRow("401 without refresh token")
            << "a1"
            << "" << false << false << 401 << QStringList{tok} << cloud_balance::TEXT_SIGN_IN_TO_REFRESH;
        QTest::newRow("remembered credentials first")
            << ""
            << "" << false << true << 200 << QStringList{pw, tok} << "";
        // With no access token to try, the refresh comes before the first balance request, not
        // after a 401.
        QTest::newRow("refresh token when no access token")
            << ""
            << "r1" << false << false << 200 << QStringList{rf, tok} << "";
        QTest::newRow("404") << "a1"
                             << "" << false << false << 404 << QStringList{tok}
                             << cloud_balance::TEXT_NOT_DEPLOYED;
        QTest::newRow("record 404") << ""
                                    << "" << true << false << 404 << QStringList{rec}
                                    << cloud_balance::TEXT_NOT_DEPLOYED;
        QTest::newRow("500") << "a1"
                             << "" << false << false << 500 << QStringList{tok}
                             << cloud_balance::TEXT_LOAD_FAILED;
    }
    void load_routes() {
        QFETCH(QString, access);
        QFETCH(QString, refresh);
        QFETCH(bool, record);
        QFETCH(bool, remembered);
        QFETCH(int, balance_status);
        QFETCH(QStringList, calls);
        QFETCH(QString, shown);
        FakeAccountBackend backend;
        // Each grant hands out a different token, so the bearer value of a later request reveals
        // which grant it came from.
        backend.grant("password", 200, R"({"access_token":"a2","refresh_token":"r2"})");
        backend.grant("refresh_token", 200, R"({"access_token":"a3"})");
        const std::string reply = R"({"balanceCents":1999,"currency":"usd","transactions":[]})";
        backend.server.reply("GET", "/functions/v1/credits-balance", balance_status, reply);
        backend.server.reply("POST", "/functions/v1/desktop-credits-balance-v2", balance_status, reply);

        const auto outcome = cloud_balance::load_balance(
            inputs(access.toStdString(), refresh.toStdString(), record, remembered), fixed_machine_id);
        QStringList made;
        for (const std::string& c : backend.calls()) made << QString::fromStdString(c);
        QCOMPARE(made, calls);
        QCOMPARE(outcome.ok, shown.isEmpty());
        QCOMPARE(QString::fromStdString(outcome.shown), shown);
        if (outcome.ok) QCOMPARE(outcome.reply["balanceCents"], Json(1999));
        // Error details must not carry the access token, since such text can end up on screen or
        // in a log.
        QVERIFY(!QString::fromStdString(outcome.error).contains(QStringLiteral("a1")));

        const auto requests = backend.server.requests();
        if (record) {
            const Json body = Json::parse(requests.front().body);
            // The whole object is compared, so an extra field in the request fails the test just
            // as a missing one does.
            QCOMPARE(body,
                     (Json{{"email", "a@x.io"}, {"licenseKey", "KEY-1"}, {"machineId", "0123456789abcdef"}}));
            // The record route sends the anon key as bearer even when a session is stored; the
            // record in the body identifies the customer.
            QCOMPARE(requests.front().header("Authorization"),
                     std::string("Bearer ") + FakeAccountBackend::ANON_KEY);
        } else {
            const auto& last = requests.back();
            QCOMPARE(last.header("apikey"), std::string(FakeAccountBackend::ANON_KEY));
            // The token route is a GET without a body, so it must not declare a content type.
            QVERIFY(!last.has_header("Content-Type"));
            // Once a refresh has run, the final balance request has to use the new token a3, not
            // the stored a1.
            if (calls.size() == 3 || calls.contains(QString::fromStdString(kRefresh)))
                QCOMPARE(last.header("Authorization"), std::string("Bearer a3"));
            // A renewed session is stored for the next load.
            if (calls.size() > 1)
                QVERIFY(account::load_account_session().access_token != access.toStdString());
        }
    }

    void nothing_to_load_with() {
        FakeAccountBackend backend;
        // A lone refresh token counts as no route here, although load_balance can still use one,
        // as the load_routes table shows. None therefore does not mean that load_balance would
        // send nothing.
        QCOMPARE(cloud_balance::load_route(inputs("", "r1")), cloud_balance::LoadRoute::None);
        QCOMPARE(cloud_balance::load_route(inputs("", "", false, false)), cloud_balance::LoadRoute::None);
        LoadInputs half = inputs("", "");
        // Half-filled credentials count as absent: an email without its password or key opens no
        // route.
        half.remembered = {true, "a@x.io", ""};
        half.record = {"a@x.io", ""};
        QCOMPARE(cloud_balance::load_route(half), cloud_balance::LoadRoute::None);
        // A grant without an access token goes on to the refresh; one without is an ordinary failure.
        backend.grant("password", 200, "{}");
        backend.grant("refresh_token", 200, "{}");
        const auto outcome = cloud_balance::load_balance(inputs("", "r1", false, true), fixed_machine_id);
        QCOMPARE(outcome.shown, std::string(cloud_balance::TEXT_LOAD_FAILED));
        // Both grants answer 200 but carry no token, so the status alone does not count as
        // success, and no balance request follows.
        QCOMPARE(backend.calls(), (Calls{kPassword, kRefresh}));
    }

    void record_credentials_are_normalised() {
        const auto creds =
            cloud_balance::record_credentials(Json{{"email", " Jane@X.io "}, {"key", " abc-1 "}, {"x", 1}});
        // The email is trimmed and lower-cased and the key trimmed and upper-cased, so differently
        // typed copies compare equal. Unrelated fields such as x are ignored.
        QCOMPARE(creds.email, std::string("jane@x.io"));
        QCOMPARE(creds.key, std::string("ABC-1"));
        QVERIFY(!cloud_balance::record_credentials(std::nullopt).complete());
    }

    void checkout_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("shown");
        QTest::newRow("ok") << 200 << R"({"checkoutUrl":"https://pay.example/c/1"})" << true << "";
        // A 200 status is not enough for success: the address must also start with https, or the
        // checkout counts as having no address.
        QTest::newRow("plain http is not opened") << 200 << R"({"checkoutUrl":"http://pay.example/c/1"})"
                                                  << false << cloud_balance::TEXT_CHECKOUT_URL_MISSING;
        // The J delimiter is needed because the JSON itself contains a closing parenthesis
        // followed by a quote, which would end a plain raw string early.
        QTest::newRow("script address") << 200 << R"J({"checkoutUrl":"javascript:alert(1)"})J" << false
                                        << cloud_balance::TEXT_CHECKOUT_URL_MISSING;
        QTest::newRow("missing") << 200 << "{}" << false << cloud_balance::TEXT_CHECKOUT_URL_MISSING;
        // With both fields present, error is shown in preference to details, with its spaces
        // trimmed.
        QTest::newRow("error field") << 400 << R"({"error":" Unknown pack ","details":"d"})" << false
                                     << "Unknown pack";
        QTest::newRow("details field") << 400 << R"({"details":"Pack sold out"})" << false << "Pack sold out";
        QTest::newRow("plain body") << 502 << "  Bad gateway  " << false << "Bad gateway";
        QTest::newRow("empty body") << 503 << "" << false << "Checkout request failed (HTTP 503).";
        // The error field is empty, so the message falls back to the raw body. The generic text
        // with the HTTP status is used when the body is empty too.
        QTest::newRow("json without text") << 500 << R"({"error":""})" << false << R"({"error":""})";
    }
    void checkout() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(bool, ok);
        QFETCH(QString, shown);
        FakeAccountBackend backend;
        backend.server.reply("POST", "/functions/v1/desktop-credits-create-checkout", status,
                             body.toStdString());
        const auto outcome =
            cloud_balance::request_checkout({"a@x.io", "KEY-1"}, " Medium ", fixed_machine_id);
        QCOMPARE(outcome.ok, ok);
        QCOMPARE(QString::fromStdString(outcome.shown), shown);
        if (ok) QCOMPARE(outcome.checkout_url, std::string("https://pay.example/c/1"));
        // Exactly one request is expected in every row, so a failed checkout is not retried.
        QCOMPARE(backend.calls(), Calls{kCheckout});
        const Json sent = Json::parse(backend.server.requests().front().body);
        // The pack id passed in as " Medium " is trimmed and lower-cased before it is sent.
        QCOMPARE(sent["packId"], Json("medium"));
        QCOMPARE(sent["machineId"], Json("0123456789abcdef"));
    }

    void checkout_without_a_record_sends_nothing() {
        FakeAccountBackend backend;
        const auto outcome = cloud_balance::request_checkout({"a@x.io", ""}, "mini", fixed_machine_id);
        // An incomplete record is turned down before any network use, which the empty request log
        // confirms.
        QCOMPARE(outcome.shown, std::string(cloud_balance::TEXT_CHECKOUT_NEEDS_RECORD));
        QVERIFY(backend.calls().empty());
        // The lambda limits the changed environment and temporary home to this one call; both are
        // undone when it returns, while the outcome is returned by value and outlives them.
        const auto unreachable = [] {
            testkit::ScopedEnv url("OM_SUPABASE_URL",
                                   "http://127.0.0.1:" + std::to_string(testkit::refused_port()));
            testkit::TempHome home;
            return cloud_balance::request_checkout({"a@x.io", "K"}, "mini", fixed_machine_id);
        }();
        // A refused connection gives no HTTP status or body, yet the call must still return a
        // failed outcome with text to show.
        QVERIFY(!unreachable.ok);
        QVERIFY(!unreachable.shown.empty());
    }
};

// Runs the tests with a core application only, so no display is needed. The moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCloudBalance)
#include "test_cloud_balance.moc"
