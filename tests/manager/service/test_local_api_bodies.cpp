// The loopback API's bounds on what a client sends: heads, bodies while reading, encodings,
// deadlines, deep JSON.
#include "local_api_fixture.h"

using namespace local_api_fixture;

// Sends the loopback server requests that are too large, oddly framed, too slow or too deeply
// nested, then checks the status, the error body and what reached the fake ComfyUI. Slots ending
// in _data fill a table, and the slot of the same name runs once per row with its own server, so
// rows share no state. Requests with a body first fetch a token from the session route and send it
// as a Bearer header. Two tests build a ManagerApiServer with their own options, the others go
// through Api.
class TestLocalApiBodies : public QObject {
    Q_OBJECT
private slots:
    // Heads are refused once they pass their bound, before the rest is read, and cost no memory
    // beyond it however much the client sends.
    void oversized_heads_are_refused_with_bounded_memory_data() {
        QTest::addColumn<std::string>("line");  // repeated until the head holds about total bytes
        QTest::addColumn<std::size_t>("total");
        QTest::addColumn<int>("status");
        QTest::newRow("many short fields")
            << std::string("X-A: b\r\n") << std::size_t(64) * 1024 * 1024 << 431;
        QTest::newRow("one long field") << std::string("a") << std::size_t(64) * 1024 * 1024 << 431;
        // Here the filler lands in the request line, before any field, so the refusal is 414 and
        // not 431.
        QTest::newRow("long request line") << std::string("a") << std::size_t(64) * 1024 * 1024 << 414;
        QTest::newRow("101 fields") << std::string("X-A: b\r\n") << std::size_t(101 * 8) << 431;
        // 99 repeats plus the Host field make 100, which is still accepted. The row above sends
        // only 808 bytes of filler, so what refuses it is the number of fields, not their size.
        QTest::newRow("100 fields") << std::string("X-A: b\r\n") << std::size_t(99 * 8)
                                    << 200;  // Host is one
    }

    void oversized_heads_are_refused_with_bounded_memory() {
        QFETCH(std::string, line);
        QFETCH(std::size_t, total);
        QFETCH(int, status);
        Api api;
        // The row's name picks both how the head opens and how its last piece ends, so renaming a
        // row here means changing the comparisons below too.
        const std::string tag = QTest::currentDataTag();
        std::string head;
        if (tag == "long request line")
            head = "GET /orvenmark/figma/session?q=";
        else if (tag == "one long field")
            head = "GET /orvenmark/figma/session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.port()) +
                   "\r\nX-Long: ";
        else
            head = "GET /orvenmark/figma/session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.port()) +
                   "\r\n";
        // For the 8-byte field, 64 MiB gives 8388608 repeats; for a single letter, 67108864.
        std::size_t left = total / line.size();
        // One block of 4096 repeats is built once and sliced for each piece, so the client never
        // holds the 64 MiB itself, which would spoil the memory check.
        const std::string piece_text = [&] {
            std::string p;
            for (int i = 0; i < 4096; ++i) p += line;
            return p;
        }();
        // Read after the block exists, so that its size does not count as growth.
        const std::size_t before = resident_bytes();
        std::size_t sent = 0;
        const RawHttpReply reply = testkit::raw_http_stream(
            api.port(), head,
            [&]() -> std::string {
                // An empty string tells the sender that there is nothing more to send.
                if (left == 0) return {};
                const std::size_t n = std::min<std::size_t>(left, 4096);
                left -= n;
                std::string piece = piece_text.substr(0, n * line.size());
                // The last piece completes the head. An open request line still needs its version
                // and a blank line, an open field its line end and a blank line, while repeated
                // fields already end their lines and need the blank line alone.
                if (left == 0)
                    piece += tag == "long request line" ? " HTTP/1.1\r\n\r\n"
                             : tag == "one long field"  ? "\r\n\r\n"
                                                        : "\r\n";
                return piece;
            },
            &sent);
        QCOMPARE(reply.status, status);
        QVERIFY(reply.closed_by_server);
        if (status == 200) return;
        QVERIFY(json_of(reply)["error"].is_string());
        // Of the 64 MiB on offer, less than 16 MiB may have left the client. The short 101-field
        // row meets this by its size.
        QVERIFY2(sent < std::size_t(16) * 1024 * 1024,
                 "the refusal must come before the client has sent it all");
        QVERIFY(resident_bytes() < before + std::size_t(16) * 1024 * 1024);
        // A refusal ends that connection only; the server must go on answering others.
        QCOMPARE(api.get("/orvenmark/figma/session").status, 200);
    }

    void bodies_are_held_to_their_cap_while_reading_data() {
        QTest::addColumn<std::string>("route");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<std::size_t>("size");
        QTest::addColumn<int>("status");
        const std::size_t MiB = 1024 * 1024;
        // The cap of forwarded bodies is 8 MiB here (256 MiB in the Manager), of JSON bodies 16 MiB.
        QTest::newRow("upload, chunked, past the cap")
            << std::string("upload/image") << true << 12 * MiB << 413;
        // The cap is inclusive: exactly 8 MiB passes, and the next row's single extra byte is
        // refused.
        QTest::newRow("upload, chunked, at the cap") << std::string("upload/image") << true << 8 * MiB << 200;
        QTest::newRow("upload, declared past the cap")
            << std::string("upload/image") << false << 8 * MiB + 1 << 413;
        QTest::newRow("prompt, 20 MiB declared") << std::string("prompt") << false << 20 * MiB << 413;
        QTest::newRow("prompt, 20 MiB chunked") << std::string("prompt") << true << 20 * MiB << 413;
    }

    void bodies_are_held_to_their_cap_while_reading() {
        QFETCH(std::string, route);
        QFETCH(bool, chunked);
        QFETCH(std::size_t, size);
        QFETCH(int, status);
        TempHome home;
        FakeHttpServer comfy;
        comfy.reply("POST", "/upload/image", 200, R"({"name": "a"})", "application/json");
        comfy.reply("POST", "/prompt", 200, "{}", "application/json");
        save_running_state(comfy.url());
        ManagerApiOptions options;
        // Port 0 lets the system pick a free port, so the real number must be read from the server
        // after start().
        options.port = 0;
        options.max_body_bytes = 8 * 1024 * 1024;
        ManagerApiServer server(options);
        QVERIFY(server.start());
        const int port = server.port();
        const std::string token = json_of(testkit::raw_http_exchange(
            port, testkit::raw_http_request("GET", "/orvenmark/figma/session", port)))["token"]
                                      .get<std::string>();
        // The head carries one framing header, either the chunked encoding or the declared length,
        // and body_source is given the same flag so that the body matches it.
        const std::string head = testkit::raw_http_request(
            "POST", "/orvenmark/figma/" + route, port,
            {"Authorization: Bearer " + token, "Content-Type: application/octet-stream",
             chunked ? "Transfer-Encoding: chunked" : "Content-Length: " + std::to_string(size)});
        std::size_t sent = 0;
        const RawHttpReply reply = testkit::raw_http_stream(port, head, body_source(size, chunked), &sent);
        QCOMPARE(reply.status, status);
        if (status == 200) {
            // The size is that of the decoded body: the chunk framing must be gone and no byte
            // lost.
            QCOMPARE(comfy.requests("/upload/image").front().body.size(), size);
            return;
        }
        QCOMPARE(reply.body, std::string(R"({"error": "Request body is too large."})"));
        // An early refusal still has to carry the cross-origin headers of a normal reply.
        QCOMPARE(reply.header("access-control-allow-methods"), std::string("GET, POST, OPTIONS"));
        QVERIFY(sent < size);  // refused while the body was still coming
        // Not even the first part of a refused body may go on to ComfyUI. The session request is
        // answered by the server itself and does not count.
        QCOMPARE(comfy.request_count(), std::size_t(0));
    }

    void transfer_encodings_data() {
        QTest::addColumn<std::vector<std::string>>("headers");
        QTest::addColumn<std::string>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<std::string>("forwarded");  // "-": nothing reached ComfyUI
        using V = std::vector<std::string>;
        // Decodes to "abc" plus "de". The chunk extension and the trailer field are valid and must
        // be read past without ending up in the forwarded body.
        const std::string chunks = "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n";
        QTest::newRow("chunked") << V{"Transfer-Encoding: chunked"} << chunks << 200 << std::string("abcde");
        QTest::newRow("letter case") << V{"Transfer-Encoding: Chunked"} << chunks << 200
                                     << std::string("abcde");
        QTest::newRow("identity, chunked")
            << V{"Transfer-Encoding: identity, chunked"} << chunks << 200 << std::string("abcde");
        // Identity changes nothing, so Content-Length frames the body as usual.
        QTest::newRow("identity") << V{"Transfer-Encoding: identity", "Content-Length: 3"}
                                  << std::string("abc") << 200 << std::string("abc");
        // The encoding is compared as a whole word; merely containing "chunked" is not enough.
        // Unsupported encodings get 501, while contradictory or broken framing below gets 400.
        QTest::newRow("xchunked") << V{"Transfer-Encoding: xchunked"} << chunks << 501 << std::string("-");
        QTest::newRow("gzip, chunked")
            << V{"Transfer-Encoding: gzip, chunked"} << chunks << 501 << std::string("-");
        QTest::newRow("chunked twice") << V{"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}
                                       << chunks << 400 << std::string("-");
        // The length of 5 even agrees with the decoded body, yet two framings in one request are
        // refused whatever their values.
        QTest::newRow("with Content-Length")
            << V{"Transfer-Encoding: chunked", "Content-Length: 5"} << chunks << 400 << std::string("-");
        QTest::newRow("bad chunk size") << V{"Transfer-Encoding: chunked"}
                                        << std::string("zz\r\nabc\r\n0\r\n\r\n") << 400 << std::string("-");
        // The first status read is the interim 100; the final reply then follows as that reply's
        // body.
        QTest::newRow("expect 100-continue") << V{"Expect: 100-continue", "Content-Length: 3"}
                                             << std::string("abc") << 100 << std::string("abc");
    }

    void transfer_encodings() {
        QFETCH(std::vector<std::string>, headers);
        QFETCH(std::string, body);
        QFETCH(int, status);
        QFETCH(std::string, forwarded);
        Api api;
        api.comfy.reply("POST", "/upload/image", 200, R"({"name": "a"})", "application/json");
        headers.push_back("Authorization: Bearer " + api.session());
        const RawHttpReply reply = api.send("POST", "/orvenmark/figma/upload/image", headers, body);
        QCOMPARE(reply.status, status);
        QVERIFY(reply.closed_by_server);
        if (status == 100)
            QVERIFY(reply.body.starts_with("HTTP/1.1 200 OK\r\n"));  // the reply after the interim one
        else if (status != 200)
            QVERIFY(json_of(reply)["error"].is_string());
        const auto received = api.comfy.requests("/upload/image");
        if (forwarded == "-") {
            QVERIFY(received.empty());
        } else {
            // Exactly one request, so a body is neither forwarded twice nor split.
            QCOMPARE(received.size(), std::size_t(1));
            QCOMPARE(received.front().body, forwarded);
        }
    }

    // A body must keep arriving: a stall or a trickle ends the connection at its deadline, and
    // nothing is forwarded.
    void slow_bodies_meet_their_deadline_data() {
        QTest::addColumn<bool>("chunked");
        QTest::newRow("declared length, stalls") << false;
        QTest::newRow("chunked, trickles") << true;
    }

    void slow_bodies_meet_their_deadline() {
        QFETCH(bool, chunked);
        TempHome home;
        FakeHttpServer comfy;
        save_running_state(comfy.url());
        ManagerApiOptions options;
        options.port = 0;
        // Even if all 4 MiB declared below count towards the allowance, the deadline is 500 + 4 *
        // 100 = 900 ms, well inside the limit checked at the end.
        options.limits.body_deadline = 500ms;
        options.limits.body_deadline_per_mib = 100ms;
        ManagerApiServer server(options);
        QVERIFY(server.start());
        const int port = server.port();
        const std::string token = json_of(testkit::raw_http_exchange(
            port, testkit::raw_http_request("GET", "/orvenmark/figma/session", port)))["token"]
                                      .get<std::string>();
        const int fd = testkit::raw_http_connect(port);
        const std::string head =
            testkit::raw_http_request("POST", "/orvenmark/figma/upload/image", port,
                                      {"Authorization: Bearer " + token,
                                       chunked ? "Transfer-Encoding: chunked" : "Content-Length: 4194304"});
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        const auto began = std::chrono::steady_clock::now();
        bool closed = false;
        // The 5 s bound keeps the test from hanging if the server never closes.
        while (!closed && std::chrono::steady_clock::now() - began < 5s) {
            // Each round sends one byte of body. MSG_NOSIGNAL matters once the server has closed:
            // the send then fails instead of raising a signal that would end the test process.
            const std::string piece = chunked ? "1\r\nx\r\n" : "x";
            ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            // The poll paces the loop at about 100 ms a round. A positive read is a byte of the
            // server's reply and is dropped; zero or an error means the connection has ended.
            if (::poll(&p, 1, 100) == 1 && ::recv(fd, &byte, 1, 0) <= 0) closed = true;
        }
        ::close(fd);
        const auto took = std::chrono::steady_clock::now() - began;
        QVERIFY(closed);
        // The lower bound catches a server that hangs up at once, the upper one a deadline that
        // starts afresh with every byte received.
        QVERIFY2(took > 400ms && took < 2500ms,
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()).c_str());
        QCOMPARE(comfy.request_count(), std::size_t(0));
    }

    void bodies_in_flight_share_one_budget() {
        Api api;
        support::HttpServerLimits limits;
        // Either 800000-byte body fits into 1048576 bytes alone, but the two together need
        // 1600000.
        limits.body_bytes_in_flight = 1024 * 1024;
        api.restart(limits);
        api.comfy.reply("POST", "/upload/image", 200, R"({"name": "a"})", "application/json");
        const std::string token = api.session();
        // This client declares its length and sends no body, so its share is taken by the
        // declaration alone.
        const int holder = testkit::raw_http_connect(api.port());
        const std::string head =
            testkit::raw_http_request("POST", "/orvenmark/figma/upload/image", api.port(),
                                      {"Authorization: Bearer " + token, "Content-Length: 800000"});
        ::send(holder, head.data(), head.size(), MSG_NOSIGNAL);
        // The holder gets no reply to wait for, so this pause gives the server time to read its
        // head.
        QTest::qWait(200);
        const RawHttpReply busy =
            api.post("/orvenmark/figma/upload/image", std::string(800000, 'x'), token, "");
        // 503 and not 413: the body is acceptable in itself, there is just no room for it now.
        QCOMPARE(busy.status, 503);
        QVERIFY(json_of(busy)["error"].is_string());
        ::close(holder);
        int status = 0;  // the holder's share comes back once the server has seen it leave
        for (int i = 0; i < 50 && status != 200; ++i) {
            if (i > 0) QTest::qWait(50);
            status = api.post("/orvenmark/figma/upload/image", std::string(800000, 'x'), token, "").status;
        }
        QCOMPARE(status, 200);
        // Neither the holder's unfinished body nor any refused attempt was forwarded, only the one
        // that got 200.
        QCOMPARE(api.comfy.requests("/upload/image").size(), std::size_t(1));
    }

    // The brackets balance and the text is only about 200 kB, so neither syntax nor size explains
    // the refusal: the depth does. A parser recursing once per level could run out of stack here.
    void deep_json_is_refused_without_harm() {
        Api api;
        const RawHttpReply reply =
            api.post("/orvenmark/figma/prompt",
                     "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}", api.session());
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.body, std::string(R"({"error": "Prompt payload must be valid JSON."})"));
        QCOMPARE(api.comfy.request_count(), std::size_t(0));
    }
};

// Runs the slots under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestLocalApiBodies)
#include "test_local_api_bodies.moc"
