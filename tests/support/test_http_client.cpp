/*
 * Runs an HTTP client against servers started inside the test process and checks both ends: the
 * response the caller gets and the requests the server recorded. Most tests follow one path: set
 * up routes on a fake server, build a request with short time-outs, send it, then compare.
 * Failures are sorted by error kind, where Local stands for what the client itself refused or
 * broke off, NoReply for a transfer that gave no usable answer, and an HTTP error status is still
 * a reply. Downloads add a file on disk, which must end up either complete or untouched. The
 * certificates are made once, before the first test, and shared by the TLS tests.
 */
#include "support/http_client.h"
#include "testkit/fake_http_server.h"
#include "testkit/file_size_limit.h"
#include "testkit/temp_home.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace orvenmark::support;
using namespace orvenmark::testkit;
using namespace std::chrono_literals;

namespace {

// Both sides of a QCOMPARE go through this, since Qt prints byte arrays when a comparison fails.
// Embedded zero bytes survive, which the binary payloads need.
QByteArray q(const std::string& text) {
    return QByteArray::fromStdString(text);
}
std::string s(const QByteArray& text) {
    return text.toStdString();
}

// The limits keep a hanging request from blocking the run: 2 s to connect and 10 s in total. Tests
// about time-outs or other methods override what they need.
HttpRequest request_to(const std::string& url, std::string method = "GET") {
    HttpRequest request;
    request.method = std::move(method);
    request.url = url;
    request.connect_timeout = 2000ms;
    request.total_timeout = 10000ms;
    return request;
}

// The steady clock cannot jump when the system time is set, so the lower and upper bounds in the
// time-out tests hold.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

// Answers with what it received, so a test can see what reached the server.
void echo(const httplib::Request& req, httplib::Response& res) {
    // 201 differs from the usual 200, so a test comparing it knows the status came from this
    // handler.
    res.status = 201;
    res.set_header("X-Reply", "Yes");
    res.set_content("got:" + req.method + ":" + req.body, "text/plain");
}

// Sends body in `chunks` equal pieces with `gap` between them; with_length false sends it chunked.
void route_trickle(FakeHttpServer& server, const std::string& path, std::string body, int chunks,
                   std::chrono::milliseconds gap, bool with_length = true) {
    // The handler keeps a reference to the server for pause(), so the server must outlive it; the
    // body is moved in and belongs to the handler.
    server.route(
        "GET", path,
        [&server, body = std::move(body), chunks, gap, with_length](const httplib::Request&,
                                                                    httplib::Response& res) {
            // Rounds up so that the pieces cover the whole body: 20 bytes in 5 chunks give (20 +
            // 4) / 5 = 4 bytes each. With sizes that do not divide evenly the last piece is
            // shorter.
            const std::size_t piece = (body.size() + chunks - 1) / chunks;
            // Writes the piece at offset; answers the next offset, or nothing to stop.
            auto send = [&server, body, piece, gap](std::size_t offset,
                                                    httplib::DataSink& sink) -> std::optional<std::size_t> {
                // The first piece goes out at once, so n pieces have n - 1 gaps. A false answer
                // from pause() ends the body early.
                if (offset > 0 && !server.pause(gap)) return std::nullopt;
                // Keeps the last piece inside the body when rounding up made the pieces too large
                // for an even split.
                const std::size_t n = std::min(piece, body.size() - offset);
                if (!sink.write(body.data() + offset, n)) return std::nullopt;
                return offset + n;
            };
            if (with_length) {
                // With a known length httplib calls the provider again with the next offset until
                // all bytes are out, so this branch needs no counter of its own.
                res.set_content_provider(body.size(), "application/octet-stream",
                                         [send](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             return send(offset, sink).has_value();
                                         });
                return;
            }
            // The chunked branch counts for itself. The counter sits behind a shared pointer
            // because the lambda is not mutable and may be copied, and copies must see the same
            // count.
            auto sent = std::make_shared<std::size_t>(0);
            res.set_chunked_content_provider(
                "application/octet-stream",
                [send, sent, size = body.size()](std::size_t, httplib::DataSink& sink) {
                    // A failed write or an ended pause returns false, which makes httplib abort
                    // the response instead of finishing it properly.
                    const auto next = send(*sent, sink);
                    if (!next) return false;
                    *sent = *next;
                    // Without done() the closing chunk would not be sent and the client would go
                    // on waiting for more data.
                    if (*sent == size) sink.done();
                    return true;
                });
        });
}

// Produces the same bytes for the same size on each run, so sizes and digests can be compared. The
// sequence does not repeat block by block, so a block written twice or out of order changes the
// digest.
std::string payload(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 12345;
    for (auto& c : out) {
        // Unsigned arithmetic wraps at 32 bits by definition, so overflow here is intended.
        x = x * 1103515245u + 12345u;
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// toHex() writes lower-case digits, which is the form the download result is compared with.
std::string sha256_of(const std::string& data) {
    return QCryptographicHash::hash(q(data), QCryptographicHash::Sha256).toHex().toStdString();
}

// Looks at the entry itself without following links, so a dangling link counts as present. An
// error while looking counts as absent, since no exception is thrown and the status stays unknown.
bool present(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Each of these must reach the same origin unchanged and must be gone once a redirect has left it.
const std::vector<std::string> kCredentialHeaders = {"Authorization", "X-License-Email", "X-License-Key",
                                                     "X-API-Key",     "apikey",          "Cookie"};

}  // namespace

class TestHttpClient : public QObject {
    Q_OBJECT

private:
    // Holds the certificate and key files for the whole run; being declared first, it is removed
    // after the two members that point into it.
    QTemporaryDir tls_dir_;
    TlsFiles tls_;
    // A valid certificate that no server here uses, for a bundle that must not vouch for the
    // server.
    TlsFiles other_tls_;

private slots:
    // Qt Test calls this once before the first test. The folder is checked first because both
    // certificates are written into it.
    void initTestCase() {
        QVERIFY(tls_dir_.isValid());
        tls_ = make_self_signed_certificate(tls_dir_.path().toStdString(), "server");
        other_tls_ = make_self_signed_certificate(tls_dir_.path().toStdString(), "other");
    }

    void sends_method_headers_and_body_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("content_type");  // empty: none given
        QTest::addColumn<QByteArray>("reply_body");
        QTest::newRow("GET with query")
            << QByteArray("GET") << QByteArray() << QByteArray() << QByteArray("got:GET:");
        QTest::newRow("POST json") << QByteArray("POST") << QByteArray(R"({"a":1})")
                                   << QByteArray("application/json") << QByteArray(R"(got:POST:{"a":1})");
        // The client must not make up a type of its own: the test compares the header's presence
        // with whether this column is filled.
        QTest::newRow("POST without a content type")
            << QByteArray("POST") << QByteArray("raw") << QByteArray() << QByteArray("got:POST:raw");
        QTest::newRow("POST empty") << QByteArray("POST") << QByteArray() << QByteArray()
                                    << QByteArray("got:POST:");
        QTest::newRow("PUT") << QByteArray("PUT") << QByteArray("put body") << QByteArray("text/plain")
                             << QByteArray("got:PUT:put body");
        QTest::newRow("PATCH") << QByteArray("PATCH") << QByteArray("p") << QByteArray("text/plain")
                               << QByteArray("got:PATCH:p");
        QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray() << QByteArray()
                                << QByteArray("got:DELETE:");
        // The handler sets a body here as well, but a reply to HEAD carries none, so the expected
        // body is empty.
        QTest::newRow("HEAD") << QByteArray("HEAD") << QByteArray() << QByteArray() << QByteArray();
    }
    void sends_method_headers_and_body() {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, content_type);
        QFETCH(QByteArray, reply_body);
        FakeHttpServer server;
        // One route takes all methods; the echoed text then proves which one arrived.
        server.route("*", "/echo", echo);

        // The query holds an escape on purpose: it must arrive as a%20b in the raw query and as "a
        // b" once the server has decoded it.
        auto request = request_to(server.url("/echo?q=a%20b&n=1"), s(method));
        request.body = s(body);
        request.headers = {{"X-Custom", "v1"}, {"Authorization", "Bearer t"}};
        // Adding an empty header instead would make the presence check further down meaningless.
        if (!content_type.isEmpty()) request.headers.emplace_back("Content-Type", s(content_type));
        const auto response = http_request(request);

        QVERIFY2(response.ok(), response.error.c_str());
        QCOMPARE(response.status, 201L);
        QCOMPARE(q(response.body), reply_body);
        // The server sent X-Reply, so this lookup has to ignore case; the loop after it checks
        // that the stored names are lower case.
        QCOMPARE(q(response.header("X-REPLY").value_or("")), QByteArray("Yes"));
        for (const auto& [name, value] : response.headers) QCOMPARE(q(name), q(name).toLower());
        // Without a redirect the final URL is the requested one, with its escapes left as they
        // were.
        QCOMPARE(q(response.final_url), q(request.url));

        // Exactly one request: a silent retry would show up here. It also makes front() valid.
        QCOMPARE(server.request_count(), std::size_t(1));
        // Taken as a copy, so it stays usable whether requests() returns a list by value or not.
        const auto seen = server.requests().front();
        QCOMPARE(q(seen.method), method);
        QCOMPARE(q(seen.path), QByteArray("/echo"));
        QCOMPARE(q(seen.query), QByteArray("q=a%20b&n=1"));
        QCOMPARE(q(seen.param("q")), QByteArray("a b"));
        QCOMPARE(q(seen.header("x-custom")), QByteArray("v1"));
        QCOMPARE(q(seen.header("Authorization")), QByteArray("Bearer t"));
        QCOMPARE(q(seen.body), body);
        QCOMPARE(seen.has_header("Content-Type"), !content_type.isEmpty());
        if (!content_type.isEmpty()) QCOMPARE(q(seen.header("Content-Type")), content_type);
        // An Expect header would have the client wait for an interim reply before it sends the
        // body.
        QVERIFY(!seen.has_header("Expect"));
    }

    void error_statuses_are_replies_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("200") << 200;
        QTest::newRow("204") << 204;
        QTest::newRow("404") << 404;
        QTest::newRow("500") << 500;
        QTest::newRow("503") << 503;
    }
    void error_statuses_are_replies() {
        QFETCH(int, status);
        FakeHttpServer server;
        // A 204 reply has no body by definition, so that row must not promise one.
        const std::string body = status == 204 ? "" : R"({"detail":"x"})";
        server.reply("GET", "/x", status, body);

        const auto response = http_request(request_to(server.url("/x")));
        // The kind describes the transfer, not the status, so even a 500 leaves it at None and
        // callers must look at ok() or the status.
        QCOMPARE(response.error_kind, HttpErrorKind::None);
        QVERIFY(response.replied());
        QCOMPARE(response.status, long(status));
        // ok() and the error text are tested at different limits, 300 and 400. None of the rows
        // lies between them, so this test says nothing about a redirect status.
        QCOMPARE(response.ok(), status < 300);
        QCOMPARE(q(response.body), q(body));
        QCOMPARE(response.error.empty(), status < 400);
        if (status >= 400)
            QVERIFY2(response.error.find(std::to_string(status)) != std::string::npos,
                     response.error.c_str());
    }

    // A stall limit of 0 must mean no limit: the row with 300 ms in total has to last at least 250
    // ms and not fail at once. The 50 ms below each limit allow for coarse timers.
    void no_reply_data() {
        QTest::addColumn<QByteArray>("server");  // refused, silent, empty
        QTest::addColumn<int>("total_ms");
        QTest::addColumn<int>("stall_ms");
        QTest::addColumn<int>("at_least_ms");
        QTest::newRow("refused port") << QByteArray("refused") << 5000 << 0 << 0;
        QTest::newRow("silent server, total time-out") << QByteArray("silent") << 300 << 0 << 250;
        // The total limit of 5 s is far above the 3 s allowed by the test, so passing proves that
        // the 300 ms stall limit ended the wait.
        QTest::newRow("silent server, stall time-out first") << QByteArray("silent") << 5000 << 300 << 250;
        QTest::newRow("connection closed without a reply") << QByteArray("empty") << 5000 << 0 << 0;
    }
    void no_reply() {
        QFETCH(QByteArray, server);
        QFETCH(int, total_ms);
        QFETCH(int, stall_ms);
        QFETCH(int, at_least_ms);
        // Left empty for the refused row, which needs a port where nothing listens; it has to stay
        // alive until the request is over.
        std::optional<FakeSilentServer> silent;
        std::string base = "http://127.0.0.1:" + std::to_string(refused_port());
        if (server != "refused") {
            silent.emplace(server == "silent" ? FakeSilentServer::Mode::Hold
                                              : FakeSilentServer::Mode::CloseAfterRequest);
            base = silent->url();
        }
        // The token in the query is there to be searched for in the error text, which may end up
        // in logs.
        auto request = request_to(base + "/x?token=secret-value");
        request.total_timeout = std::chrono::milliseconds(total_ms);
        request.stall_timeout = std::chrono::milliseconds(stall_ms);

        const auto started = std::chrono::steady_clock::now();
        const auto response = http_request(request);
        const auto took = elapsed_ms(started);

        QCOMPARE(response.error_kind, HttpErrorKind::NoReply);
        QVERIFY(!response.replied());
        // Status 0 marks that no status line was received.
        QCOMPARE(response.status, 0L);
        QVERIFY(!response.error.empty());
        QVERIFY2(response.error.find("secret-value") == std::string::npos, response.error.c_str());
        QVERIFY2(took >= at_least_ms, std::to_string(took).c_str());
        QVERIFY2(took < 3000, std::to_string(took).c_str());
        // Shows that the client did connect, so the failure came from the silence or the close and
        // not from a refused connection.
        if (silent) QVERIFY(silent->connection_count() >= 1);
    }

    // The body has 20 bytes, sent as four pieces of 5. With a cap of 19 the chunked row is still
    // within it after 15 bytes and passes it with the fourth piece; a cap of 20 is met exactly and
    // must be allowed.
    void body_cap_is_checked_as_bytes_arrive_data() {
        QTest::addColumn<bool>("with_length");
        QTest::addColumn<int>("cap");
        QTest::addColumn<bool>("completes");
        QTest::newRow("length over the cap") << true << 19 << false;
        QTest::newRow("chunked over the cap") << false << 19 << false;
        QTest::newRow("exactly the cap") << false << 20 << true;
    }
    void body_cap_is_checked_as_bytes_arrive() {
        QFETCH(bool, with_length);
        QFETCH(int, cap);
        QFETCH(bool, completes);
        FakeHttpServer server;
        // The chunked form announces no length, so the client can notice the excess only by
        // counting what arrives.
        route_trickle(server, "/big", "abcdefghijklmnopqrst", 4, std::chrono::milliseconds(1), with_length);
        auto request = request_to(server.url("/big"));
        request.max_body_bytes = static_cast<std::size_t>(cap);
        const auto response = http_request(request);
        if (completes) {
            QVERIFY2(response.ok(), response.error.c_str());
            QCOMPARE(q(response.body), QByteArray("abcdefghijklmnopqrst"));
        } else {
            // Breaking off is the client's own decision, hence Local and not NoReply. The bytes
            // already received are dropped, so a caller cannot take a partial body for a whole
            // one.
            QCOMPARE(response.error_kind, HttpErrorKind::Local);
            QVERIFY(response.body.empty());
            QVERIFY2(response.error.find("larger than") != std::string::npos, response.error.c_str());
        }
    }

    void stall_time_out_watches_the_body_data() {
        QTest::addColumn<int>("gap_ms");
        QTest::addColumn<bool>("completes");
        // Five pieces 150 ms apart take longer than the stall limit in total, yet never stall.
        QTest::newRow("steady trickle completes") << 150 << true;
        // The single 2 s pause after the first piece is well over the 400 ms limit.
        QTest::newRow("stalled body aborts") << 2000 << false;
    }
    void stall_time_out_watches_the_body() {
        QFETCH(int, gap_ms);
        QFETCH(bool, completes);
        FakeHttpServer server;
        // Five pieces of 4 bytes have four gaps, so the steady row takes about 4 x 150 = 600 ms.
        route_trickle(server, "/trickle", "abcdefghijklmnopqrst", 5, std::chrono::milliseconds(gap_ms));
        auto request = request_to(server.url("/trickle"));
        request.total_timeout = 5000ms;
        // Lies between the two gaps: longer than 150 ms, shorter than 2000 ms. The limit has to
        // start afresh with arriving data, otherwise the steady row would fail after 400 ms.
        request.stall_timeout = 400ms;

        const auto started = std::chrono::steady_clock::now();
        const auto response = http_request(request);
        const auto took = elapsed_ms(started);
        if (completes) {
            QVERIFY2(response.ok(), response.error.c_str());
            QCOMPARE(q(response.body), QByteArray("abcdefghijklmnopqrst"));
            // Confirms that the server really paused; 500 leaves slack below the nominal 600 ms.
            QVERIFY(took >= 500);
        } else {
            QCOMPARE(response.error_kind, HttpErrorKind::NoReply);
            // The first four bytes did arrive, yet they are not handed out after a failure.
            QVERIFY(response.body.empty());
            // The upper bound lies below the 2 s gap, so the client must have given up before the
            // second piece was due.
            QVERIFY2(took >= 350 && took < 1500, std::to_string(took).c_str());
        }
    }

    // These requests cannot be sent as given, so the client has to refuse them by itself.
    void local_errors_data() {
        QTest::addColumn<QByteArray>("url");  // "SERVER" is replaced by the fake's address
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("header_value");
        QTest::newRow("not a URL") << QByteArray("not a url") << QByteArray("GET") << QByteArray("v");
        QTest::newRow("empty URL") << QByteArray() << QByteArray("GET") << QByteArray("v");
        QTest::newRow("not http") << QByteArray("ftp://127.0.0.1/x") << QByteArray("GET") << QByteArray("v");
        // The line break would end the header early and turn the rest of the value into a second
        // header line.
        QTest::newRow("header injection")
            << QByteArray("SERVER") << QByteArray("GET") << QByteArray("v\r\nX-Evil: 1");
        // A blank separates the parts of the request line, so this method would change how the
        // line is read.
        QTest::newRow("method with a blank") << QByteArray("SERVER") << QByteArray("GE T") << QByteArray("v");
    }
    void local_errors() {
        QFETCH(QByteArray, url);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, header_value);
        FakeHttpServer server;
        server.route("*", "/x", echo);
        // The server's port is known only at run time, so the row carries a placeholder; other
        // values, the empty one included, pass through unchanged.
        auto request = request_to(url == "SERVER" ? server.url("/x") : s(url), s(method));
        request.headers = {{"X-Custom", s(header_value)}};

        const auto response = http_request(request);
        QCOMPARE(response.error_kind, HttpErrorKind::Local);
        QVERIFY(!response.error.empty());
        // Refusing must happen before anything is sent. For the two rows with a valid address this
        // is the real check, as the server would have recorded the request.
        QCOMPARE(server.request_count(), std::size_t(0));
    }

    // A 301 or 302 turns POST into GET but leaves PUT alone, a 303 turns PUT into GET, and 307 and
    // 308 keep method and body.
    void redirect_changes_method_as_browsers_do_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<QByteArray>("landed_method");
        QTest::addColumn<bool>("body_kept");
        QTest::newRow("301 POST becomes GET")
            << 301 << QByteArray("POST") << QByteArray("/a/to") << QByteArray("GET") << false;
        QTest::newRow("302 POST becomes GET")
            << 302 << QByteArray("POST") << QByteArray("/a/to") << QByteArray("GET") << false;
        // The relative form "to" is resolved against /a/from and so becomes /a/to.
        QTest::newRow("303 PUT becomes GET")
            << 303 << QByteArray("PUT") << QByteArray("to") << QByteArray("GET") << false;
        QTest::newRow("302 PUT is kept")
            << 302 << QByteArray("PUT") << QByteArray("to") << QByteArray("PUT") << true;
        QTest::newRow("307 POST is kept")
            << 307 << QByteArray("POST") << QByteArray("/a/to") << QByteArray("POST") << true;
        QTest::newRow("308 PUT is kept")
            << 308 << QByteArray("PUT") << QByteArray("ABSOLUTE") << QByteArray("PUT") << true;
        // From /a/from, "../a/to?x=1" goes up to the root and down again to /a/to, keeping its
        // query. body_kept is false because a GET sends no body to begin with.
        QTest::newRow("302 GET, relative")
            << 302 << QByteArray("GET") << QByteArray("../a/to?x=1") << QByteArray("GET") << false;
    }
    void redirect_changes_method_as_browsers_do() {
        QFETCH(int, status);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, location);
        QFETCH(QByteArray, landed_method);
        QFETCH(bool, body_kept);
        FakeHttpServer server;
        // The absolute form needs the server's port, so it is filled in here.
        server.redirect("*", "/a/from", status, location == "ABSOLUTE" ? server.url("/a/to") : s(location));
        server.route("*", "/a/to", echo);

        auto request = request_to(server.url("/a/from"), s(method));
        if (method != "GET") {
            request.body = "payload";
            request.headers = {{"Content-Type", "text/plain"}};
        }
        const auto response = http_request(request);

        QVERIFY2(response.ok(), response.error.c_str());
        QCOMPARE(response.status, 201L);
        // Compares only the beginning, since one row lands with a query attached.
        QVERIFY(q(response.final_url).startsWith(q(server.url("/a/to"))));
        const auto landed = server.requests("/a/to");
        // One landing means the redirect was followed once; the size check also guards the index
        // used below.
        QCOMPARE(landed.size(), std::size_t(1));
        QCOMPARE(q(landed[0].method), landed_method);
        QCOMPARE(q(landed[0].body), QByteArray(body_kept ? "payload" : ""));
        // A Content-Type without its body would describe nothing, so both must be dropped
        // together.
        QCOMPARE(landed[0].has_header("Content-Type"), body_kept);
        QCOMPARE(q(response.body), "got:" + landed_method + ":" + (body_kept ? "payload" : ""));
    }

    // An origin is scheme, host and port together, so a change in just one of them is enough to
    // drop the headers.
    void redirect_to_another_origin_drops_credentials_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<bool>("credentials_kept");
        QTest::newRow("same origin") << QByteArray("same") << true;
        QTest::newRow("other port") << QByteArray("other-port") << false;
        // The same server is reached under another name, and the names are compared as they are
        // written, not by the address behind them.
        QTest::newRow("other host name, same port") << QByteArray("localhost") << false;
        // The path is origin, other, origin. Headers dropped on the first hop must not return when
        // the last hop reaches the first origin again.
        QTest::newRow("away and back") << QByteArray("bounce") << false;
    }
    void redirect_to_another_origin_drops_credentials() {
        QFETCH(QByteArray, target);
        QFETCH(bool, credentials_kept);
        FakeHttpServer origin;
        FakeHttpServer other;
        origin.route("GET", "/land", echo);
        other.route("GET", "/land", echo);
        other.redirect("GET", "/bounce", 302, origin.url("/land"));
        const std::map<QByteArray, std::string> locations = {
            {"same", "/land"},
            {"other-port", other.url("/land")},
            {"localhost", "http://localhost:" + std::to_string(origin.port()) + "/land"},
            {"bounce", other.url("/bounce")}};
        // at() throws for a target missing from the map, so a mistyped row fails instead of
        // testing an empty location.
        origin.redirect("GET", "/start", 302, locations.at(target));
        // Of the four targets only other-port ends on the second server; bounce passes through it
        // and returns.
        FakeHttpServer& landing = target == "other-port" ? other : origin;

        auto request = request_to(origin.url("/start"));
        // The value contains the header's name, so a mix-up between two headers would be noticed.
        for (const auto& name : kCredentialHeaders) request.headers.emplace_back(name, "secret-" + name);
        request.headers.emplace_back("X-Custom", "c");
        request.headers.emplace_back("User-Agent", "DaroveZoverid");
        request.headers.emplace_back("Accept", "application/json");
        request.headers.emplace_back("Accept-Language", "de");
        const auto response = http_request(request);

        QVERIFY2(response.ok(), response.error.c_str());
        const auto landed = landing.requests("/land");
        QCOMPARE(landed.size(), std::size_t(1));
        for (const auto& name : kCredentialHeaders) {
            QVERIFY2(landed[0].has_header(name) == credentials_kept, name.c_str());
            if (credentials_kept) QCOMPARE(q(landed[0].header(name)), q("secret-" + name));
        }
        // X-Custom is not on the credential list but is dropped as well: the client cannot know
        // what an unfamiliar header holds. The three ordinary headers below survive in all rows.
        QCOMPARE(landed[0].has_header("X-Custom"), credentials_kept);
        QCOMPARE(q(landed[0].header("User-Agent")), QByteArray("DaroveZoverid"));
        QCOMPARE(q(landed[0].header("Accept")), QByteArray("application/json"));
        QCOMPARE(q(landed[0].header("Accept-Language")), QByteArray("de"));
    }

    void loopback_bypasses_a_proxy_from_the_environment() {
        FakeHttpServer server;
        server.reply("GET", "/x", 200, "direct");
        // Nothing listens on this port, so a request sent through the proxy would fail and the
        // test with it.
        const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(refused_port());
        ScopedEnv http_proxy("http_proxy", dead_proxy);
        ScopedEnv all_proxy("ALL_PROXY", dead_proxy);
        // Cleared so that an exception list already set on the machine cannot be what makes the
        // request go direct.
        ScopedEnv no_proxy("NO_PROXY", std::nullopt);

        const auto response = http_request(request_to(server.url("/x")));
        QVERIFY2(response.ok(), response.error.c_str());
        QCOMPARE(q(response.body), QByteArray("direct"));
    }

    void redirect_loop_ends() {
        FakeHttpServer server;
        server.redirect("GET", "/loop", 302, "/loop");
        auto request = request_to(server.url("/loop"));
        // Three redirects may be followed, which makes four requests with the first one; the count
        // at the end checks just that.
        request.max_redirects = 3;

        const auto response = http_request(request);
        QVERIFY(!response.ok());
        // The server did answer each time, but no final reply was reached, so this counts as
        // NoReply.
        QCOMPARE(response.error_kind, HttpErrorKind::NoReply);
        QVERIFY2(response.error.find("redirect") != std::string::npos, response.error.c_str());
        QCOMPARE(server.request_count(), std::size_t(4));
    }

    void redirect_is_returned_when_not_followed() {
        FakeHttpServer server;
        server.redirect("GET", "/from", 302, "/to");
        auto request = request_to(server.url("/from"));
        // The 302 is then an ordinary reply, and the caller finds the target in the location
        // header.
        request.follow_redirects = false;

        const auto response = http_request(request);
        QVERIFY(response.replied());
        QCOMPARE(response.status, 302L);
        QCOMPARE(q(response.header("location").value_or("")), QByteArray("/to"));
        QCOMPARE(server.request_count(), std::size_t(1));
    }

    // An untrusted certificate is a failed connection, NoReply, while a bundle that cannot be
    // found is a fault on this side, Local.
    void https_uses_the_ca_bundle_from_the_environment_data() {
        QTest::addColumn<QByteArray>("bundle");  // own, other, missing, unset
        QTest::addColumn<int>("kind");
        QTest::newRow("bundle that trusts the server") << QByteArray("own") << int(HttpErrorKind::None);
        QTest::newRow("bundle that does not") << QByteArray("other") << int(HttpErrorKind::NoReply);
        // A certificate made for this test is not among the system's authorities, so leaving the
        // variable unset must fail.
        QTest::newRow("system bundle") << QByteArray("unset") << int(HttpErrorKind::NoReply);
        QTest::newRow("missing bundle file") << QByteArray("missing") << int(HttpErrorKind::Local);
    }
    void https_uses_the_ca_bundle_from_the_environment() {
        QFETCH(QByteArray, bundle);
        QFETCH(int, kind);
        FakeHttpServer server(tls_);
        server.reply("GET", "/x", 200, "secure");
        const std::string missing = tls_dir_.path().toStdString() + "/no-such-bundle.pem";
        // An empty optional stands for a variable that is not set, which is different from one set
        // to an empty string.
        const std::map<QByteArray, std::optional<std::string>> bundles = {
            {"own", tls_.certificate.string()},
            {"other", other_tls_.certificate.string()},
            {"unset", std::nullopt},
            {"missing", missing}};
        // Has to be in place before the request and stay until it is done, as the client takes the
        // bundle from the environment.
        ScopedEnv bundle_override("SSL_CERT_FILE", bundles.at(bundle));

        const auto response = http_request(request_to(server.url("/x")));
        QCOMPARE(int(response.error_kind), kind);
        if (kind == int(HttpErrorKind::None))
            QCOMPARE(q(response.body), QByteArray("secure"));
        else
            QVERIFY(!response.error.empty());
        // The message must name both the file and the variable, so that a user can see which
        // setting to correct.
        if (bundle == "missing") {
            QVERIFY2(response.error.find(missing) != std::string::npos, response.error.c_str());
            QVERIFY2(response.error.find("SSL_CERT_FILE") != std::string::npos, response.error.c_str());
        }
    }

    // Going from https to http loses the encryption. That is accepted when the target is this
    // machine and refused for a remote host.
    void https_redirect_to_plain_http_only_on_loopback() {
        FakeHttpServer secure(tls_);
        FakeHttpServer plain;
        plain.route("GET", "/land", echo);
        secure.redirect("GET", "/to-loopback", 302, plain.url("/land"));
        // Names under .invalid never resolve. The Local kind expected below therefore shows that
        // the client refused the hop by itself and did not fail on a lookup.
        secure.redirect("GET", "/to-remote", 302, "http://example.invalid/land");
        ScopedEnv bundle_override("SSL_CERT_FILE", tls_.certificate.string());

        auto request = request_to(secure.url("/to-loopback"));
        request.headers = {{"Authorization", "Bearer t"}, {"User-Agent", "DaroveZoverid"}};
        const auto loopback = http_request(request);
        QVERIFY2(loopback.ok(), loopback.error.c_str());
        const auto landed = plain.requests("/land");
        QCOMPARE(landed.size(), std::size_t(1));
        QVERIFY(!landed[0].has_header("Authorization"));  // the scheme changed
        QCOMPARE(q(landed[0].header("User-Agent")), QByteArray("DaroveZoverid"));

        // Reuses the request with its Authorization header; only the address changes.
        request.url = secure.url("/to-remote");
        const auto remote = http_request(request);
        QCOMPARE(remote.error_kind, HttpErrorKind::Local);
        QVERIFY2(remote.error.find("https") != std::string::npos, remote.error.c_str());
    }

    // Each row names the route, what the caller expects of the file and what must come out. Kind
    // and status are separate because a 404 is a complete reply, while a broken transfer reports
    // status 0 even though headers had arrived.
    void download_outcomes_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("digest");  // "good", "GOOD", "" or a literal
        QTest::addColumn<qint64>("size_delta");  // expected size = payload size + delta; absent when -999
        QTest::addColumn<QByteArray>("interference");  // "", "cancel" (from progress) or "disk-full"
        QTest::addColumn<int>("kind");
        QTest::addColumn<long>("status");
        QTest::addColumn<QStringList>("error_mentions");
        const QStringList none;
        const auto ok = int(HttpErrorKind::None);
        const auto local = int(HttpErrorKind::Local);
        // Has the length and digits of a SHA-256, so it passes as well formed and fails only when
        // compared with the body's digest.
        const QByteArray zeros(64, '0');
        QTest::newRow("digest and size match")
            << QByteArray("/file") << QByteArray("good") << qint64(0) << QByteArray() << ok << 200L << none;
        QTest::newRow("upper-case digest") << QByteArray("/file") << QByteArray("GOOD") << qint64(-999)
                                           << QByteArray() << ok << 200L << none;
        QTest::newRow("after a redirect")
            << QByteArray("/moved") << QByteArray("good") << qint64(0) << QByteArray() << ok << 200L << none;
        // The size is expected by the caller but not announced by the server, so it can be checked
        // only against the bytes received.
        QTest::newRow("chunked, no size known") << QByteArray("/chunked") << QByteArray("good") << qint64(0)
                                                << QByteArray() << ok << 200L << none;
        // The message must contain the expected and the actual digest, so that the two can be
        // compared.
        QTest::newRow("digest mismatch") << QByteArray("/file") << zeros << qint64(-999) << QByteArray()
                                         << local << 200L << QStringList{QString(zeros), "ACTUAL"};
        // The expected size is one byte above what Content-Length announces.
        QTest::newRow("announced size differs")
            << QByteArray("/file") << QByteArray() << qint64(1) << QByteArray() << local << 200L
            << QStringList{"Size mismatch"};
        // No length is announced here, so the excess shows only when the last byte arrives.
        QTest::newRow("chunked body longer than expected")
            << QByteArray("/chunked") << QByteArray() << qint64(-1) << QByteArray() << local << 200L
            << QStringList{"Size mismatch"};
        QTest::newRow("not found") << QByteArray("/missing") << QByteArray("good") << qint64(-999)
                                   << QByteArray() << ok << 404L << QStringList{"404"};
        // Status 200 remains, since the reply had begun when progress asked to stop.
        QTest::newRow("cancelled") << QByteArray("/file") << QByteArray() << qint64(-999)
                                   << QByteArray("cancel") << int(HttpErrorKind::Cancelled) << 200L << none;
        QTest::newRow("cut mid-block") << QByteArray("/cut") << QByteArray("good") << qint64(0)
                                       << QByteArray() << int(HttpErrorKind::NoReply) << 0L << none;
        QTest::newRow("stalls mid-block") << QByteArray("/stall") << QByteArray() << qint64(-999)
                                          << QByteArray() << int(HttpErrorKind::NoReply) << 0L << none;
        // Status 0 shows that no reply was taken: a digest that can never match is turned down as
        // a local fault.
        QTest::newRow("malformed expected digest") << QByteArray("/file") << QByteArray("xyz") << qint64(-999)
                                                   << QByteArray() << local << 0L << QStringList{"xyz"};
        QTest::newRow("disk full") << QByteArray("/file") << QByteArray() << qint64(-999)
                                   << QByteArray("disk-full") << local << 200L << QStringList{"Cannot write"};
    }

    void download_outcomes() {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, digest);
        QFETCH(qint64, size_delta);
        QFETCH(QByteArray, interference);
        QFETCH(int, kind);
        QFETCH(long, status);
        QFETCH(QStringList, error_mentions);
        // Larger than two of the download's write blocks and ending inside a third, so every outcome
        // also holds with blocks already hashed and written when the transfer fails.
        const std::string body = payload(2 * (std::size_t(1) << 20) + 300 * 1024 + 77);
        const std::string actual = sha256_of(body);
        FakeHttpServer server;
        server.reply("GET", "/file", 200, body, "application/octet-stream");
        // Announces the whole body, sends 1.5 blocks and closes the connection.
        server.route("GET", "/cut", [&body](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [&body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // 3 x 2^19 is 1,572,864 bytes, one whole block of 2^20
                                         // and half of the next.
                                         const std::size_t cut = 3 * (std::size_t(1) << 19);
                                         // Returning false before the announced length is reached
                                         // makes the server give up the connection.
                                         if (offset >= cut) return false;
                                         return sink.write(body.data() + offset, cut - offset);
                                     });
        });
        server.redirect("GET", "/moved", 302, "/file");
        server.reply("GET", "/missing", 404, "nope", "text/plain");
        // Four pieces without a pause: 2,404,429 bytes give three of 601,108 and a last one of
        // 601,105.
        route_trickle(server, "/chunked", body, 4, 0ms, false);
        // The first half, 1,202,215 bytes, fills more than one block; the 5 s pause after it is
        // far longer than the stall limit set below.
        route_trickle(server, "/stall", body, 2, 5000ms);

        QTemporaryDir dir;
        const std::filesystem::path folder = dir.path().toStdString();
        const auto destination = folder / "model.bin";
        write_file(destination, "old");  // a failed download must leave the old file alone

        DownloadRequest request;
        request.request = request_to(server.url(s(path)));
        // Replaces the need to wait for the 10 s total limit in the stalling row.
        request.request.stall_timeout = 300ms;
        request.destination = destination;
        if (digest == "good")
            request.expected_sha256 = actual;
        else if (digest == "GOOD")
            request.expected_sha256 = q(actual).toUpper().toStdString();
        else if (!digest.isEmpty())
            request.expected_sha256 = s(digest);
        // -999 means that no size is expected, so it must not be added. A delta of -1 works
        // although the sum is unsigned, because the wrap-around gives the size minus one.
        if (size_delta != -999) request.expected_size = body.size() + size_delta;
        // A false answer from progress is the caller's way to cancel.
        if (interference == "cancel") request.progress = [](std::int64_t, std::int64_t) { return false; };

        // Starts only after the old file has been written and is lifted straight after the
        // download, so it covers nothing but the client's own writing. 64 KiB is less than the
        // first block.
        std::optional<ScopedFileSizeLimit> disk_full;
        if (interference == "disk-full") disk_full.emplace(64 * 1024);
        const auto result = download_to_file(request);
        disk_full.reset();

        QCOMPARE(int(result.response.error_kind), kind);
        QCOMPARE(result.response.status, status);
        // Both conditions are needed: the 404 row has kind None and still is not a success.
        const bool succeeded = kind == int(HttpErrorKind::None) && status == 200;
        QCOMPARE(result.ok, succeeded);
        // Downloaded bytes belong in the file. This holds for the 404 row too, whose text must not
        // appear as the body.
        QVERIFY(result.response.body.empty());
        // The temporary file has to be gone after success and after each kind of failure.
        QVERIFY2(!present(folder / "model.bin.part"), "the .part file is left behind");
        // The destination is either the complete new file or the old one, never something in
        // between.
        QCOMPARE(q(read_file(destination)), q(succeeded ? body : "old"));
        if (succeeded) {
            QCOMPARE(q(result.sha256), q(actual));
            QCOMPARE(result.bytes, std::uint64_t(body.size()));
        } else {
            QVERIFY(!result.response.error.empty());
        }
        // Taken by value because the placeholder is replaced by the real digest, which is known
        // only at run time.
        for (auto mention : error_mentions) {
            if (mention == "ACTUAL") mention = QString::fromStdString(actual);
            QVERIFY2(result.response.error.find(mention.toStdString()) != std::string::npos,
                     result.response.error.c_str());
        }
    }

    void download_needs_an_existing_folder() {
        FakeHttpServer server;
        server.reply("GET", "/file", 200, "data");
        QTemporaryDir dir;
        DownloadRequest request;
        request.request = request_to(server.url("/file"));
        request.destination = std::filesystem::path(dir.path().toStdString()) / "no-such-folder" / "file.bin";

        const auto result = download_to_file(request);
        QVERIFY(!result.ok);
        QCOMPARE(result.response.error_kind, HttpErrorKind::Local);
        // The client must not create the missing folder for the caller.
        QVERIFY(!present(request.destination.parent_path()));
        // The folder is checked before anything is sent, so a hopeless download costs no traffic.
        QCOMPARE(server.request_count(), std::size_t(0));
    }

    void download_progress_data() {
        QTest::addColumn<bool>("with_length");
        QTest::newRow("Content-Length gives the total") << true;
        QTest::newRow("chunked: total unknown") << false;
    }
    void download_progress() {
        QFETCH(bool, with_length);
        // Six pieces of 20,000 bytes with five gaps of 80 ms make the transfer last about 400 ms,
        // long enough for several progress calls.
        const std::string body = payload(6 * 20000);
        FakeHttpServer server;
        route_trickle(server, "/file", body, 6, 80ms, with_length);
        QTemporaryDir dir;

        std::vector<std::pair<std::int64_t, std::int64_t>> calls;
        DownloadRequest request;
        request.request = request_to(server.url("/file"));
        request.destination = std::filesystem::path(dir.path().toStdString()) / "f.bin";
        // Records the pair and returns true to go on; false would cancel the download. The list is
        // read only after the download has returned.
        request.progress = [&calls](std::int64_t bytes, std::int64_t total) {
            calls.emplace_back(bytes, total);
            return true;
        };
        const auto result = download_to_file(request);

        QVERIFY2(result.ok, result.response.error.c_str());
        // Three is a low bound, as the client may report less often than pieces arrive. It also
        // ensures that back() below has an element.
        QVERIFY2(calls.size() >= 3, std::to_string(calls.size()).c_str());
        // -1 is what progress reports when the server announced no length.
        const std::int64_t total = with_length ? std::int64_t(body.size()) : -1;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            QCOMPARE(calls[i].second, total);
            // Equal neighbours are allowed, since progress may be reported again without new data;
            // going backwards is not.
            if (i > 0) QVERIFY(calls[i].first >= calls[i - 1].first);
        }
        // The last call must report the full size, so that a display does not stop short of the
        // end.
        QCOMPARE(calls.back().first, std::int64_t(body.size()));
    }

    void parallel_requests() {
        FakeHttpServer server;
        server.route("GET", "/n*", [](const httplib::Request& req, httplib::Response& res) {
            // Cuts off the leading "/n", so /n31 is answered with 31.
            res.set_content(req.path.substr(2), "text/plain");
        });
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&server, &good, t] {
                for (int i = 0; i < 4; ++i) {
                    // Since i stays below 10, t * 10 + i is different for each request: thread 3
                    // asks for 30 to 33. A reply that went to the wrong thread would therefore not
                    // match.
                    const std::string id = std::to_string(t * 10 + i);
                    const auto response = http_request(request_to(server.url("/n" + id)));
                    // Matches are counted and not checked on the spot, because a QCOMPARE in here
                    // would only return from the lambda. The counter is atomic since eight threads
                    // raise it.
                    if (response.ok() && response.body == id) ++good;
                }
            });
        }
        // The threads use the server and the counter by reference, so they must be finished before
        // the results are read and the locals go away.
        for (auto& thread : threads) thread.join();
        QCOMPARE(good.load(), 32);
        QCOMPARE(server.request_count(), std::size_t(32));
    }

    void parse_url_data() {
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("scheme");
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QByteArray>("path_and_query");
        // Scheme and host come out in lower case, while path and query keep theirs; the port
        // follows from the scheme.
        QTest::newRow("https default port")
            << QByteArray("https://Example.COM/a/b?x=1&y=2") << true << QByteArray("https")
            << QByteArray("example.com") << 443 << QByteArray("/a/b?x=1&y=2");
        // A missing path becomes "/", so that the result can be used in a request line as it is.
        QTest::newRow("http default port, no path") << QByteArray("HTTP://host") << true << QByteArray("http")
                                                    << QByteArray("host") << 80 << QByteArray("/");
        QTest::newRow("explicit port")
            << QByteArray("http://127.0.0.1:8288/system_stats") << true << QByteArray("http")
            << QByteArray("127.0.0.1") << 8288 << QByteArray("/system_stats");
        // The brackets only keep the address apart from the port and are not part of the host.
        QTest::newRow("IPv6 literal") << QByteArray("http://[::1]:49848/x") << true << QByteArray("http")
                                      << QByteArray("::1") << 49848 << QByteArray("/x");
        // What stands before the @ is a user name. Taking it for the host would make later checks
        // on the host look at the wrong name.
        QTest::newRow("user info is not the host")
            << QByteArray("http://evil.com@127.0.0.1/") << true << QByteArray("http")
            << QByteArray("127.0.0.1") << 80 << QByteArray("/");
        QTest::newRow("no scheme") << QByteArray("127.0.0.1:8188") << false << QByteArray() << QByteArray()
                                   << 0 << QByteArray();
        QTest::newRow("no host") << QByteArray("http://") << false << QByteArray() << QByteArray() << 0
                                 << QByteArray();
        // Ports end at 65535, so 99999 must be rejected and not cut down to 16 bits.
        QTest::newRow("bad port") << QByteArray("http://host:99999/") << false << QByteArray() << QByteArray()
                                  << 0 << QByteArray();
        QTest::newRow("blank inside")
            << QByteArray("http://ho st/") << false << QByteArray() << QByteArray() << 0 << QByteArray();
        QTest::newRow("empty") << QByteArray() << false << QByteArray() << QByteArray() << 0 << QByteArray();
    }
    void parse_url() {
        QFETCH(QByteArray, url);
        QFETCH(bool, valid);
        QFETCH(QByteArray, scheme);
        QFETCH(QByteArray, host);
        QFETCH(int, port);
        QFETCH(QByteArray, path_and_query);
        // Needs the full name, because inside this method the plain name finds the test method
        // itself.
        const auto parts = orvenmark::support::parse_url(s(url));
        QCOMPARE(parts.has_value(), valid);
        // Rows for invalid URLs fill the other columns with placeholders, and there are no parts
        // to compare them with.
        if (!parts) return;
        QCOMPARE(q(parts->scheme), scheme);
        QCOMPARE(q(parts->host), host);
        QCOMPARE(parts->port, port);
        QCOMPARE(q(parts->path_and_query), path_and_query);
    }

    void is_loopback_host_data() {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<bool>("loopback");
        QTest::newRow("127.0.0.1") << QByteArray("127.0.0.1") << true;
        QTest::newRow("elsewhere in 127/8") << QByteArray("127.8.9.10") << true;
        QTest::newRow("localhost") << QByteArray("LocalHost") << true;
        QTest::newRow("::1") << QByteArray("::1") << true;
        // Accepted with brackets as well, although parse_url hands the host out without them.
        QTest::newRow("[::1]") << QByteArray("[::1]") << true;
        // The same address in long form, which comparing text with "::1" would miss.
        QTest::newRow("::1 written out") << QByteArray("0:0:0:0:0:0:0:1") << true;
        QTest::newRow("mapped IPv4 loopback") << QByteArray("::ffff:127.0.0.1") << true;
        QTest::newRow("128.0.0.1") << QByteArray("128.0.0.1") << false;
        // This is the unspecified address, not one of the loopback block.
        QTest::newRow("0.0.0.0") << QByteArray("0.0.0.0") << false;
        // A name that merely begins like a loopback address can belong to any host, so matching a
        // prefix is not enough; the same goes for the next row.
        QTest::newRow("name starting with 127") << QByteArray("127.0.0.1.example.com") << false;
        QTest::newRow("name starting with localhost") << QByteArray("localhost.example.com") << false;
        // 256 does not fit in an octet, so this is no address even though it begins with 127.
        QTest::newRow("out of range") << QByteArray("127.0.0.256") << false;
        QTest::newRow("::2") << QByteArray("::2") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void is_loopback_host() {
        QFETCH(QByteArray, host);
        QFETCH(bool, loopback);
        // Qualified for the same reason as in parse_url: the test method hides the function under
        // test.
        QCOMPARE(orvenmark::support::is_loopback_host(s(host)), loopback);
    }
};

// Builds a main() with a core application only, so the test needs no display. The moc file is
// included after it because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestHttpClient)
#include "test_http_client.moc"
