// The server base of our loopback servers, through a small handler and real sockets: how heads
// are read, how replies are written, and what a stop does to work in progress.
#include "support/http_server.h"
#include "support/json_io.h"
#include "testkit/raw_http.h"

#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace orvenmark;
using namespace std::chrono_literals;
using support::HttpHeadDecision;
using support::HttpServer;
using support::HttpServerOptions;
using support::HttpServerReply;
using support::HttpServerRequest;
using testkit::RawHttpReply;

// The data tables below have std::string columns, and QTest can store and fetch only types that
// the meta-type system knows.
Q_DECLARE_METATYPE(std::string)

namespace {

// GET /echo answers at once with what the head held; POST /echo reads a body of at most 16 bytes
// and answers with it from a worker; GET /slow waits on a worker until released.
struct EchoServer {
    // Atomic because the test thread sets it while a worker polls it.
    std::atomic<bool> release{false};
    // Goes up as slow work begins, so a test can wait until a worker is really inside the handler.
    std::atomic<int> slow_started{0};
    // Declared last and so destroyed first: the handlers reach the two atomics through this, and
    // these must outlive the server.
    std::unique_ptr<HttpServer> server;

    // The handlers capture this, so the object has to stay where it was built. A failed start
    // throws, so no test goes on with a server that does not listen.
    EchoServer() {
        HttpServerOptions options;
        options.on_head = [this](const HttpServerRequest& head) -> HttpHeadDecision {
            if (head.method == "GET" && head.target == "/slow") {
                return HttpHeadDecision::no_body([this](HttpServerRequest&) {
                    // Counted before the wait begins; counted after it, a test waiting for 1 would
                    // hang until the release.
                    ++slow_started;
                    while (!release) std::this_thread::sleep_for(10ms);
                    return HttpServerReply{200, {}, "slow"};
                });
            }
            if (head.method == "POST") {
                // The limit is part of the decision made on the head, before this work runs; the
                // work then sees the body whole in request.body.
                return HttpHeadDecision::read_body(16, [](HttpServerRequest& request) {
                    return HttpServerReply{200, {{"Content-Type", "text/plain"}}, request.body};
                });
            }
            std::string fields;
            for (const auto& [name, value] : head.fields) fields += name + "=" + value + ";";
            // X-Bad carries a line break on purpose: written as it is, it would add a field named
            // Injected to the reply. The version arrives as a number, 10 for HTTP/1.0.
            return HttpHeadDecision::answer({200,
                                             {{"X-Target", head.target},
                                              {"X-Version", std::to_string(head.version)},
                                              {"X-Bad", "a\r\nInjected: 1"}},
                                             fields});
        };
        server = std::make_unique<HttpServer>(options);
        if (!server->start()) throw std::runtime_error("the server did not start");
    }
    // Runs before the members are destroyed, so a worker still in the slow loop can leave it
    // within about 10 ms, also when a failed check ends a test early.
    ~EchoServer() { release = true; }

    RawHttpReply exchange(const std::string& raw) const {
        return testkit::raw_http_exchange(server->port(), raw);
    }
};

}  // namespace

// QTest runs the private slots in order; a slot whose name ends in _data is not a test but fills
// the rows for the slot it is named after.
class TestHttpServer : public QObject {
    Q_OBJECT
private slots:
    void heads_are_read_as_sent_data() {
        QTest::addColumn<std::string>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<std::string>("body");  // for 200: the fields as the handler saw them
        // The blanks around a value go and those inside stay: two before and one after "b c" are
        // dropped. The handler does not echo the target here, only the fields.
        QTest::newRow("plain") << std::string("GET /echo?a=%20 HTTP/1.1\r\nHost: h\r\nX-A:  b c \r\n\r\n")
                               << 200 << std::string("Host=h;X-A=b c;");
        QTest::newRow("HTTP/1.0, no fields")
            << std::string("GET /echo HTTP/1.0\r\n\r\n") << 200 << std::string();
        QTest::newRow("empty value") << std::string("GET /echo HTTP/1.1\r\nX-A:\r\n\r\n") << 200
                                     << std::string("X-A=;");
        // A line that starts with a blank would continue the value before it; the head is refused
        // rather than joined to "b c".
        QTest::newRow("folded line") << std::string("GET /echo HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n") << 400
                                     << std::string();
        // Blanks are trimmed around a value but not accepted after a name.
        QTest::newRow("blank before colon")
            << std::string("GET /echo HTTP/1.1\r\nX-A : b\r\n\r\n") << 400 << std::string();
        QTest::newRow("no colon") << std::string("GET /echo HTTP/1.1\r\nX-A\r\n\r\n") << 400 << std::string();
        // Taken as a line end, the lone LF would turn this into two fields, X-A and X-B; kept in
        // the value, it would put a line break there.
        QTest::newRow("bare LF in a value")
            << std::string("GET /echo HTTP/1.1\r\nX-A: b\nX-B: c\r\n\r\n") << 400 << std::string();
        QTest::newRow("HTTP/2.0") << std::string("GET /echo HTTP/2.0\r\n\r\n") << 400 << std::string();
        QTest::newRow("no version") << std::string("GET /echo\r\n\r\n") << 400 << std::string();
        QTest::newRow("garbage") << std::string("HELLO\r\n\r\n") << 400 << std::string();
        QTest::newRow("blank in the target")
            << std::string("GET /a b HTTP/1.1\r\n\r\n") << 400 << std::string();
    }
    void heads_are_read_as_sent() {
        QFETCH(std::string, request);
        QFETCH(int, status);
        QFETCH(std::string, body);
        EchoServer echo;
        const RawHttpReply reply = echo.exchange(request);
        QCOMPARE(reply.status, status);
        QVERIFY(reply.closed_by_server);
        if (status == 200) {
            QCOMPARE(reply.body, body);
        } else {
            // A refused head never reaches the handler's reply, so this body is the server's own:
            // a JSON object, not plain text.
            QCOMPARE(reply.header("content-type"), std::string("application/json; charset=utf-8"));
            QVERIFY(support::parse_json_text(reply.body, support::JsonTop::Object).has_value());
        }
    }

    void replies_are_written_whole_and_safe() {
        EchoServer echo;
        const RawHttpReply reply = echo.exchange("GET /echo?q=1 HTTP/1.0\r\n\r\n");
        // The reply states the server's version, 1.1, even though the request came as 1.0.
        QCOMPARE(reply.status_line, std::string("HTTP/1.1 200 OK"));
        std::vector<std::string> names;
        for (const auto& field : reply.headers) names.push_back(field.first);
        // Sorted by name; a value that would break the reply into lines is left out.
        QCOMPARE(names, (std::vector<std::string>{"connection", "content-length", "x-target", "x-version"}));
        QCOMPARE(reply.header("connection"), std::string("close"));
        QCOMPARE(reply.header("x-target"), std::string("/echo?q=1"));
        QCOMPARE(reply.header("x-version"), std::string("10"));
        // The request had no fields, so the handler's body is empty; the length is still sent.
        QCOMPARE(reply.header("content-length"), std::string("0"));

        // HEAD falls through to the handler's last branch, which builds "X-A=b;", 6 bytes. The
        // length must tell those 6 while no body follows.
        const RawHttpReply head = echo.exchange("HEAD /echo HTTP/1.1\r\nX-A: b\r\n\r\n");
        QCOMPARE(head.header("content-length"), std::string("6"));
        QVERIFY(head.body.empty());
    }

    void bodies_reach_the_work_within_their_limit() {
        EchoServer echo;
        RawHttpReply reply = echo.exchange("POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
        QCOMPARE(reply.body, std::string("hello"));
        // The same five bytes in chunks of 2 and 3; the work must see them joined, without the
        // chunk sizes.
        reply = echo.exchange(
            "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n");
        QCOMPARE(reply.body, std::string("hello"));
        // One byte over the limit of 16, and known from the announced length.
        reply = echo.exchange("POST /echo HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'));
        QCOMPARE(reply.status, 413);
        // Each chunk of 9 fits by itself, but together they make 18, so the limit has to count the
        // sum.
        reply = echo.exchange(
            "POST /echo HTTP/1.1\r\nTransfer-Encoding: "
            "chunked\r\n\r\n9\r\n123456789\r\n9\r\n123456789\r\n0\r\n\r\n");
        QCOMPARE(reply.status, 413);
    }

    // A held body's bytes stay taken from the budget exactly as long as it holds them: a piece past
    // the budget is refused whole, and moving, writing out (pop_front) or dropping it gives back;
    // a reservation for an announced size counts as held until the body is dropped.
    void held_bodies_keep_their_budget_honest() {
        // 3 MiB are 3145728 bytes and a piece is 1048583. Two pieces take 2097166; a third would
        // reach 3145749, 21 bytes too many.
        auto budget = std::make_shared<support::HttpReplyBudget>(3 * 1024 * 1024);
        // The 7 bytes over 1 MiB keep pieces and blocks from lining up, so partly filled blocks
        // are covered too.
        const std::string piece(1024 * 1024 + 7, 'p');
        {
            support::HttpHeldBody body(budget);
            QVERIFY(body.append(piece.data(), piece.size()));
            QVERIFY(body.append(piece.data(), piece.size()));
            // A refused piece must leave no part behind, which the size and the budget checked
            // next would show.
            QVERIFY(!body.append(piece.data(), piece.size()));
            QCOMPARE(body.size(), std::uint64_t(2 * piece.size()));
            QCOMPARE(budget->used(), body.size());
            support::HttpHeldBody moved(std::move(body));
            QCOMPARE(budget->used(), moved.size());
            std::string out;
            while (!moved.empty()) {
                // Copied before pop_front, which drops the block that front refers to.
                out += moved.front();
                moved.pop_front();
                QCOMPARE(budget->used(), moved.size());
            }
            QCOMPARE(out, piece + piece);
            // Leaves bytes held at the end of the scope, so the zero checked after it comes from
            // the destructor and not from the loop.
            QVERIFY(moved.append(piece.data(), piece.size()));
        }
        QCOMPARE(budget->used(), std::uint64_t(0));
        {
            // A reserved size is taken at once and covers the appends up to it.
            support::HttpHeldBody body(budget);
            QVERIFY(body.reserve(2 * piece.size()));
            // The first reservation leaves 1048562 bytes free, 21 fewer than this piece needs,
            // though nothing has been appended yet.
            QVERIFY(!support::HttpHeldBody(budget).reserve(piece.size()));
            QVERIFY(body.append(piece.data(), piece.size()));
            QCOMPARE(budget->used(), std::uint64_t(2 * piece.size()));
            body.pop_front();  // its first 1 MiB block
            // 2097166 less 1048576 leaves 1048590: writing out gives back the block, while the
            // unused part of the reservation stays taken.
            QCOMPARE(budget->used(), std::uint64_t(2 * piece.size() - 1024 * 1024));
        }
        QCOMPARE(budget->used(), std::uint64_t(0));
        QVERIFY(!support::HttpHeldBody().append("x", 1));  // no budget: nothing may be held
    }

    void stop_frees_the_port_and_answers_work_in_progress() {
        EchoServer echo;
        const int port = echo.server->port();
        RawHttpReply slow;
        std::thread client([&] { slow = testkit::raw_http_exchange(port, "GET /slow HTTP/1.1\r\n\r\n"); });
        // The stop must meet work that has begun, not a request still on its way.
        QTRY_COMPARE(echo.slow_started.load(), 1);
        const int waiting = testkit::raw_http_connect(port);  // has sent nothing yet
        // Gives the server time to take in the silent connection before the stop.
        QTest::qWait(50);
        const auto began = std::chrono::steady_clock::now();
        echo.server->stop();
        // The slow work is not released yet, so a stop that waited for it would not return in
        // time.
        QVERIFY(std::chrono::steady_clock::now() - began < 500ms);
        QVERIFY(!echo.server->running());
        QCOMPARE(testkit::raw_http_connect(port), -1);
        char byte = 0;
        // Zero from recv means the peer closed in order and sent no byte.
        QCOMPARE(::recv(waiting, &byte, 1, 0), ssize_t(0));  // closed, unanswered
        ::close(waiting);
        // Released only after stop has returned, so the answer checked below is written by a
        // server that no longer listens.
        echo.release = true;
        // The client thread writes slow, so it may be read only after the join.
        client.join();
        QCOMPARE(slow.status, 200);
        QCOMPARE(slow.body, std::string("slow"));
    }
};

QTEST_GUILESS_MAIN(TestHttpServer)
#include "test_http_server.moc"
