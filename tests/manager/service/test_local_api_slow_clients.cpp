// The loopback API's slow clients: the shared reply budget, readers cut when they fall behind, a full table.
#include "local_api_fixture.h"

using namespace local_api_fixture;

class TestLocalApiSlowClients : public QObject {
    Q_OBJECT
private slots:
    // Large replies are held under the server's reply budget: one larger than the whole budget is
    // refused, one that fits while another reader holds its share waits for it (503), and a reader
    // that does not read is cut by the minimum write rate, which gives its share back.
    void proxied_replies_share_one_budget_and_slow_readers_are_cut() {
        Api api;
        support::HttpServerLimits limits;
        limits.reply_bytes_in_flight = 64 * 1024 * 1024;
        limits.write_deadline = 300ms;
        limits.write_min_rate = 8 * 1024 * 1024;
        api.restart(limits);
        std::string picture(40 * 1024 * 1024, '\0');
        for (std::size_t i = 0; i < picture.size(); i += 4096) picture[i] = static_cast<char>(i / 4096);
        api.comfy.reply("GET", "/view", 200, picture, "image/png");
        api.comfy.reply("GET", "/history/*", 200, std::string(65 * 1024 * 1024, 'h'));
        const std::string token = api.session();
        const auto busy_text = [](const char* text) { return "{\"error\": \""s + text + "\"}"; };

        RawHttpReply reply = api.get("/orvenmark/figma/history/p1", token);
        QCOMPARE(reply.status, 503);
        QCOMPARE(reply.body, busy_text(service::COMFY_PROXY_TOO_LARGE));

        const int slow = testkit::raw_http_connect(api.port());
        const std::string request = testkit::raw_http_request("GET", "/orvenmark/figma/view?filename=a.png",
                                                              api.port(), {"Authorization: Bearer " + token});
        ::send(slow, request.data(), request.size(), MSG_NOSIGNAL);
        QTRY_COMPARE(api.comfy.request_count(), std::size_t(2));
        // The server holds the reply once it has read it from ComfyUI, while the slow reader takes
        // nothing; on a loaded machine that reading can take a while, so ask until it is held.
        for (int i = 0; i < 50; ++i) {
            reply = api.get("/orvenmark/figma/view?filename=a.png", token);
            if (reply.status == 503) break;
            QTest::qWait(100);
        }
        QCOMPARE(reply.status, 503);
        QCOMPARE(reply.body, busy_text(service::COMFY_PROXY_BUSY));

        // Cut once it falls behind 8 MiB/s after 0.3 s: what arrived is less than the reply.
        QTest::qWait(2500);
        std::size_t received = 0;
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::recv(slow, buffer, sizeof buffer, 0)) > 0) received += static_cast<std::size_t>(n);
        ::close(slow);
        QVERIFY2(received < picture.size(), std::to_string(received).c_str());

        reply = api.get("/orvenmark/figma/view?filename=a.png", token);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("content-type"), std::string("image/png"));
        QCOMPARE(reply.header("content-length"), std::to_string(picture.size()));
        QVERIFY(reply.body == picture);
    }

    // A client that sends its head a byte now and then holds a socket, not a worker, and only
    // until the head's deadline, which counts from the first byte, not from the last.
    void slow_clients_neither_block_others_nor_stay() {
        TempHome home;
        save_running_state();
        ManagerApiOptions options;
        options.port = 0;
        options.limits.head_deadline = 2000ms;
        ManagerApiServer server(options);
        QVERIFY(server.start());
        const int port = server.port();
        std::vector<int> slow;
        for (int i = 0; i < 200; ++i) {
            const int fd = testkit::raw_http_connect(port);
            QVERIFY(fd >= 0);
            slow.push_back(fd);
        }
        const std::string head = "GET /orvenmark/figma/session HTTP/1.1\r\n";
        const auto began = std::chrono::steady_clock::now();
        std::size_t at = 0;
        std::chrono::milliseconds worst{0};
        while (std::chrono::steady_clock::now() - began < 1500ms) {
            for (const int fd : slow) ::send(fd, head.data() + at % head.size(), 1, MSG_NOSIGNAL);
            ++at;
            const auto asked = std::chrono::steady_clock::now();
            const RawHttpReply reply = testkit::raw_http_exchange(
                port, testkit::raw_http_request("GET", "/orvenmark/figma/session", port));
            QCOMPARE(reply.status, 200);
            worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - asked));
            QTest::qWait(100);
        }
        // A server whose workers the slow heads held would answer only at their 2 s deadline; the
        // bound stays well below that and well above a loaded machine's scheduling delays.
        QVERIFY2(worst < 1000ms, ("a session took " + std::to_string(worst.count()) + " ms").c_str());
        // Past the deadline every slow connection has been closed, although each kept sending.
        QTest::qWait(1000);
        int closed = 0;
        for (const int fd : slow) {
            ::send(fd, "x", 1, MSG_NOSIGNAL);
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            if (::poll(&p, 1, 2000) == 1 && ::recv(fd, &byte, 1, 0) <= 0) ++closed;
            ::close(fd);
        }
        QCOMPARE(closed, 200);
    }

    // When every slot is taken, the connection that has waited longest for its head makes room, so
    // a flood of half heads that reconnect at once cannot keep out a client that sends its request;
    // connections past their head are never closed for a newcomer, which is then closed at once.
    void a_full_table_makes_room_for_a_prompt_client() {
        TempHome home;
        save_running_state();
        ManagerApiOptions options;
        options.port = 0;
        options.limits.max_connections = 4;
        ManagerApiServer server(options);
        QVERIFY(server.start());
        const int port = server.port();
        const std::string session = testkit::raw_http_request("GET", "/orvenmark/figma/session", port);
        const auto closed_by_server = [](int fd) {
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            return ::poll(&p, 1, 2000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
        };

        std::vector<int> idle;
        for (int i = 0; i < 4; ++i) {
            idle.push_back(testkit::raw_http_connect(port));
            QTest::qWait(20);  // so that their ages differ
        }
        QCOMPARE(testkit::raw_http_exchange(port, session).status, 200);
        QVERIFY(closed_by_server(idle[0]));  // the oldest went
        pollfd others[3] = {{idle[1], POLLIN, 0}, {idle[2], POLLIN, 0}, {idle[3], POLLIN, 0}};
        QCOMPARE(::poll(others, 3, 100), 0);  // the others are still open
        for (const int fd : idle) ::close(fd);

        {
            testkit::PartialHeadFlood flood(port, 12);
            QTRY_VERIFY(flood.connections() > 100);
            for (int i = 0; i < 20; ++i) {
                const auto asked = std::chrono::steady_clock::now();
                const RawHttpReply reply = testkit::raw_http_exchange(port, session, 3000ms);
                const auto took = std::chrono::steady_clock::now() - asked;
                QCOMPARE(reply.status, 200);
                QVERIFY2(took < 1s,
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())
                             .c_str());
            }
        }

        // Four uploads whose bodies are on their way hold every slot; a newcomer is closed unread.
        std::vector<int> uploading;
        for (int i = 0; i < 4; ++i) {
            const int fd = testkit::raw_http_connect(port);
            const std::string head = testkit::raw_http_request(
                "POST", "/orvenmark/figma/upload/image", port,
                {"Authorization: Bearer " + server.sessions().issue().first, "Content-Length: 1000"});
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            uploading.push_back(fd);
        }
        QTest::qWait(100);
        const auto began = std::chrono::steady_clock::now();
        const RawHttpReply refused = testkit::raw_http_exchange(port, session, 3000ms);
        QVERIFY(!refused.received);
        QVERIFY(std::chrono::steady_clock::now() - began < 1000ms);
        for (const int fd : uploading) {
            pollfd p{fd, POLLIN, 0};
            QCOMPARE(::poll(&p, 1, 0), 0);  // still waiting for their bodies
            ::close(fd);
        }
        // The listener went on accepting: once the uploads are gone, clients are served again.
        QTRY_COMPARE(testkit::raw_http_exchange(port, session).status, 200);
    }
};

QTEST_GUILESS_MAIN(TestLocalApiSlowClients)
#include "test_local_api_slow_clients.moc"
