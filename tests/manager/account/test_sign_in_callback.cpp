/*
 * Drives the sign-in callback server over real loopback HTTP and checks the helpers that build
 * addresses and states. A server case creates a Running, which starts a CallbackServer with a
 * known state, sends requests to it and then looks at two things: the HTTP reply and the events
 * the sink received. The sink runs while the test thread waits for its reply, so the collected
 * events are shared between threads and guarded by a mutex. The address and state cases need no
 * server and call the functions directly.
 */
#include "manager/account/sign_in_callback.h"
#include "testkit/fake_http_server.h"

#include <httplib.h>

#include <QRegularExpression>
#include <QtTest>

#include <mutex>
#include <thread>

using namespace orvenmark;
using sign_in_callback::CallbackEvent;
using sign_in_callback::CallbackServer;
using sign_in_callback::CallbackSink;

namespace {

// 32 lower-case hex digits, the same shape desktop_state() demands of generated states. The last
// digit is f, which the "wrong state" row relies on.
const std::string kState = "0123456789abcdef0123456789abcdef";

// A running server whose events are collected.
struct Running {
    // Declared before sink and server on purpose: members are destroyed in reverse order, so the
    // mutex and the list outlive the server whose callbacks use them.
    std::mutex mutex;
    std::vector<CallbackEvent> events;
    // The lambda captures this, so a Running must stay at one address for its whole life. The
    // mutex member already rules out copying and moving.
    std::shared_ptr<CallbackSink> sink = std::make_shared<CallbackSink>([this](const CallbackEvent& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    });
    // Initialised from sink, so it has to stay declared after it.
    CallbackServer server{kState, sink};

    // A constructor cannot fail a single test case, so a server that does not start ends the whole
    // run through qFatal.
    Running() {
        std::string error;
        if (!server.start(&error)) qFatal("callback server: %s", error.c_str());
    }
    // Each call uses its own client, which lets several threads send at once. Only "POST" is
    // special; every other method name is sent as GET. The result is empty when the connection
    // fails or a two-second limit runs out, so callers test it before reading the status.
    httplib::Result send(const std::string& method, const std::string& target) {
        httplib::Client client("127.0.0.1", server.port());
        client.set_connection_timeout(std::chrono::seconds(2));
        client.set_read_timeout(std::chrono::seconds(2));
        if (method == "POST") return client.Post(target.c_str(), "x", "text/plain");
        return client.Get(target.c_str());
    }
    // Returns a copy made under the lock, so a test can look through the events while the server
    // is still running.
    std::vector<CallbackEvent> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

}  // namespace

class TestSignInCallback : public QObject {
    Q_OBJECT
private slots:
    // The reply table over real loopback HTTP, one fresh server per case.
    void replies_data() {
        // The order of the columns must match the order of the values in every row. An empty body
        // means the text is not compared, and kind none means that no event may arrive at all.
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("error");
        const QString s = QString::fromStdString(kState);
        const int none = int(CallbackEvent::Kind::None), refused = int(CallbackEvent::Kind::Refused),
                  received = int(CallbackEvent::Kind::Received);
        QTest::newRow("root") << "GET"
                              << "/" << 404 << "Not found" << none << "";
        // The query would be accepted on /callback, so the 404 and the missing event come from the
        // path alone.
        QTest::newRow("other path with a valid query")
            << "GET"
            << "/other?state=" + s + "&email=a&access_token=t" << 404 << "Not found" << none << "";
        QTest::newRow("no state") << "GET"
                                  << "/callback" << 400 << "Invalid state" << refused
                                  << sign_in_callback::TEXT_STATE_MISMATCH;
        // Keeps the first 31 characters and turns the final f into 0, so the length is right and
        // only the last character differs.
        QTest::newRow("wrong state") << "GET"
                                     << "/callback?state=" + s.left(31) + "0&email=a%40x.io&access_token=t"
                                     << 400 << "Invalid state" << refused
                                     << sign_in_callback::TEXT_STATE_MISMATCH;
        QTest::newRow("no access token")
            << "GET"
            << "/callback?state=" + s + "&email=a%40x.io" << 400 << "Missing account data" << refused
            << sign_in_callback::TEXT_NO_ACCOUNT_DATA;
        // An empty value counts as missing, just like the absent token in the row above.
        QTest::newRow("empty e-mail")
            << "GET"
            << "/callback?state=" + s + "&email=&access_token=t" << 400 << "Missing account data" << refused
            << sign_in_callback::TEXT_NO_ACCOUNT_DATA;
        QTest::newRow("post") << "POST"
                              << "/callback?state=" + s << 501 << "" << none << "";
        QTest::newRow("valid, empty key")
            << "GET"
            << "/callback?state=" + s +
                   "&email=a%2Bb%40x.io&license_key=&access_token=t1&refresh_token=r1&state=x"
            << 200 << "" << received << "";
    }
    void replies() {
        QFETCH(QString, method);
        QFETCH(QString, target);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(int, kind);
        QFETCH(QString, error);
        Running r;
        auto res = r.send(method.toStdString(), target.toStdString());
        // Returns from the test when the request failed, before the empty result is dereferenced
        // below.
        QVERIFY(res);
        QCOMPARE(res->status, status);
        if (!body.isEmpty()) QCOMPARE(QString::fromStdString(res->body), body);
        const auto events = r.seen();
        // The events are read as soon as the reply is in, so a row that expects one passes only if
        // the sink has run by then.
        QCOMPARE(events.empty() ? int(CallbackEvent::Kind::None) : int(events.front().kind), kind);
        QVERIFY(events.size() <= 1);
        if (!events.empty()) QCOMPARE(QString::fromStdString(events.front().error), error);
        // The kind has already matched, so the list is known to hold an event here and front() is
        // valid.
        if (kind == int(CallbackEvent::Kind::Received)) {
            QCOMPARE(res->get_header_value("Content-Type"), std::string("text/html; charset=utf-8"));
            QVERIFY(res->body.find("Connected to Orvenmark") != std::string::npos);
            QCOMPARE(events.front().email, std::string("a+b@x.io"));
            QCOMPARE(events.front().license_key, std::string());
            QCOMPARE(events.front().access_token, std::string("t1"));
            QCOMPARE(events.front().refresh_token, std::string("r1"));
        } else {
            QCOMPARE(res->get_header_value("Content-Type"), std::string("text/plain; charset=utf-8"));
        }
        // Still serving after any of them.
        auto again = r.send("GET", "/");
        QVERIFY(again && again->status == 404);
    }

    // Many valid callbacks at once: exactly one is taken; the others are refused and emit nothing.
    void first_valid_callback_wins() {
        Running r;
        const std::string target = "/callback?state=" + kState + "&email=a%40x.io&access_token=t";
        std::vector<std::thread> threads;
        // Guards only the list of statuses; the events have their own mutex inside Running.
        std::mutex mutex;
        std::vector<int> statuses;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                // Sent before the lock is taken, otherwise the requests would run one after
                // another and never compete.
                auto res = r.send("GET", target);
                std::lock_guard<std::mutex> lock(mutex);
                // A failed request is recorded as -1, which counts as neither 200 nor 400, so the
                // sums 1 and 7 below cannot hide it.
                statuses.push_back(res ? res->status : -1);
            });
        }
        for (auto& t : threads) t.join();
        QCOMPARE(std::count(statuses.begin(), statuses.end(), 200), 1L);
        QCOMPARE(std::count(statuses.begin(), statuses.end(), 400), 7L);
        QCOMPARE(r.seen().size(), std::size_t(1));
        // Even a wrong state is refused quietly once the sign-in is over.
        auto late = r.send("GET", "/callback?state=nope");
        QVERIFY(late && late->status == 400);
        QCOMPARE(r.seen().size(), std::size_t(1));
    }

    // A head past the bound is refused by the server itself, in plain text, with no event.
    void oversized_head_is_refused() {
        Running r;
        const std::string target =
            "/callback?state=" + kState + "&email=a%40x.io&access_token=" + std::string(40 * 1024, 'a');
        auto res = r.send("GET", target);
        QVERIFY(res);
        // Both codes are accepted: 414 is for a request target that is too long, 431 for header
        // fields that are too large.
        QVERIFY2(res->status == 414 || res->status == 431, qPrintable(QString::number(res->status)));
        QCOMPARE(res->get_header_value("Content-Type"), std::string("text/plain; charset=utf-8"));
        QVERIFY(r.seen().empty());
        // The refusal must not use up the sign-in. A token of 4096 characters still gets through
        // where 40960 did not.
        auto ok = r.send(
            "GET", "/callback?state=" + kState + "&email=a%40x.io&access_token=" + std::string(4096, 'a'));
        QVERIFY(ok && ok->status == 200);
    }

    void a_closed_sink_delivers_nothing_and_a_stopped_server_refuses() {
        Running r;
        const int port = r.server.port();
        r.sink->close();
        // With an open sink this request would emit a refused event, as in the "no state" row, so
        // the empty list shows the effect of close().
        QVERIFY(r.send("GET", "/callback")->status == 400);
        QVERIFY(r.seen().empty());
        r.server.stop();
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(std::chrono::seconds(1));
        QVERIFY(!client.Get("/"));
    }

    void addresses_data() {
        QTest::addColumn<QString>("portal");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("sign_in");
        QTest::addColumn<QString>("reset");
        // The portal has no query yet, so the parameters begin with a question mark. The redirect
        // is percent-encoded as a whole, and the plus sign becomes %2B so that it cannot be read
        // as a blank.
        QTest::newRow("plain portal")
            << "https://orvenmark.com/account.html"
            << "a+b@x.io"
            << "https://orvenmark.com/account.html?desktop=1&desktop_state=S&desktop_redirect="
               "http%3A%2F%2F127.0.0.1%3A4321%2Fcallback&email=a%2Bb%40x.io"
            << "https://orvenmark.com/account.html?email=a%2Bb%40x.io";
        // An existing query is continued with an ampersand. The two builders differ on the slash
        // in the e-mail: the sign-in address encodes it as %2F, the reset address leaves it as it
        // is.
        QTest::newRow("portal with a query")
            << "https://p.example/a?ref=app"
            << "x/y@z.io"
            << "https://p.example/a?ref=app&desktop=1&desktop_state=S&desktop_redirect="
               "http%3A%2F%2F127.0.0.1%3A4321%2Fcallback&email=x%2Fy%40z.io"
            << "https://p.example/a?ref=app&email=x/y%40z.io";
        // Without an e-mail the parameter is left out entirely, and the reset address is the
        // portal unchanged.
        QTest::newRow("no e-mail") << "https://p.example/a"
                                   << ""
                                   << "https://p.example/a?desktop=1&desktop_state=S&desktop_redirect="
                                      "http%3A%2F%2F127.0.0.1%3A4321%2Fcallback"
                                   << "https://p.example/a";
    }
    void addresses() {
        QFETCH(QString, portal);
        QFETCH(QString, email);
        QFETCH(QString, sign_in);
        QFETCH(QString, reset);
        QCOMPARE(QString::fromStdString(
                     sign_in_callback::sign_in_address(portal.toStdString(), "S", 4321, email.toStdString())),
                 sign_in);
        QCOMPARE(QString::fromStdString(
                     sign_in_callback::reset_password_address(portal.toStdString(), email.toStdString())),
                 reset);
    }

    void desktop_state() {
        const std::string a = sign_in_callback::new_desktop_state();
        const std::string b = sign_in_callback::new_desktop_state();
        QVERIFY(
            QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromStdString(a)).hasMatch());
        QVERIFY(a != b);
        QVERIFY(sign_in_callback::states_equal(a, a));
        QVERIFY(!sign_in_callback::states_equal(a, b));
        // A prefix of the right state is not enough: 31 matching characters out of 32 must still
        // compare unequal.
        QVERIFY(!sign_in_callback::states_equal(a, a.substr(0, 31)));
        QVERIFY(!sign_in_callback::states_equal("", a));
        // Starts as false, so the 400 below comes from the empty state and not from a sign-in that
        // is already over.
        std::atomic<bool> taken{false};
        CallbackEvent event;
        // A server started without a state accepts nothing.
        QCOMPARE(sign_in_callback::handle_callback("GET", "/callback?state=&email=a&access_token=t", "",
                                                   taken, event)
                     .status,
                 400);
    }
};

QTEST_GUILESS_MAIN(TestSignInCallback)
#include "test_sign_in_callback.moc"
