// The loopback API's ComfyUI proxy: replies passed through, kept connections, a ComfyUI that is
// gone or silent.
#include "local_api_fixture.h"

using namespace local_api_fixture;

// Sends raw HTTP requests to the loopback API and compares the client's reply with what stood in
// for ComfyUI sent or received. Each test builds its own Api, writes a state that names the
// ComfyUI address, takes a session token and then makes its requests with that token. The upstream
// is the fixture's fake, an httplib server that notes client ports, a port that refuses, or a
// server that closes or keeps silent. No test depends on another's state.
class TestLocalApiProxy : public QObject {
    Q_OBJECT
private slots:
    void forwarding_passes_comfyui_replies_through() {
        Api api;
        // The last argument must come back as the X-API-Key header that ComfyUI receives, which is
        // checked after the first request.
        api.write_state(api.comfy.url() + "//", true, "org-key");  // trailing slashes are dropped
        api.comfy.reply("GET", "/history/*", 200, R"({"p2": {"status": {}}})");
        // The length is given because the body holds a NUL: built from the bare literal, the
        // string would end after 8 of its 10 bytes and the test would miss a truncated reply.
        api.comfy.reply("GET", "/view", 200, std::string("\x89PNG\r\n\x1a\n\0\xff", 10), "image/png");
        api.comfy.reply("POST", "/prompt", 400,
                        R"({"error": {"type": "prompt_no_outputs"}, "node_errors": {}})", "application/json");
        const std::string token = api.session();

        // Of the two path segments only the last one goes upstream: history/p1/p2 is asked of
        // ComfyUI as /history/p2.
        RawHttpReply reply = api.get("/orvenmark/figma/history/p1/p2", token);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, std::string(R"({"p2": {"status": {}}})"));
        QCOMPARE(api.comfy.requests().back().path, std::string("/history/p2"));
        QCOMPARE(api.comfy.requests().back().header("X-API-Key"), std::string("org-key"));

        // The client's Range header must not shorten the picture: the reply is 200 with all 10
        // bytes, not the 4 bytes of 0-3.
        reply = api.get("/orvenmark/figma/view?filename=a%20b.png&type=output&subfolder=", token,
                        {"Range: bytes=0-3"});
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
        QCOMPARE(reply.header("content-type"), std::string("image/png"));
        // The query travels undecoded: %20 stays as it is and the empty subfolder parameter is
        // kept.
        QCOMPARE(api.comfy.requests().back().query, std::string("filename=a%20b.png&type=output&subfolder="));

        // The fake parses multipart bodies as ComfyUI does, so the part arrives intact or not at all.
        const std::string multipart =
            "--XB\r\nContent-Disposition: form-data; name=\"image\"; filename=\"in.png\"\r\n"
            "Content-Type: image/png\r\n\r\n\x89PNG\0\x01\r\n--XB--\r\n"s;
        // One "field|filename|content" text for each part the fake parsed. It has to outlive the
        // route's handler, which holds a reference to it.
        std::vector<std::string> parts;
        api.comfy.route("POST", "/upload/image",
                        [&parts](const httplib::Request& request, httplib::Response& response) {
                            for (const auto& [name, file] : request.files)
                                parts.push_back(name + "|" + file.filename + "|" + file.content);
                            response.set_content(R"({"name": "in.png", "subfolder": "", "type": "input"})",
                                                 "application/json");
                        });
        // Both upload routes end at the same ComfyUI path. Requests and parts are cleared on each
        // pass, so the counts below belong to one route.
        for (const char* route : {"/orvenmark/figma/upload/image", "/orvenmark/figma/upload/video"}) {
            api.comfy.clear_requests();
            parts.clear();
            reply = api.post(route, multipart, token, "multipart/form-data; boundary=XB");
            QCOMPARE(reply.status, 200);
            QCOMPARE(json_of(reply)["name"], Json("in.png"));
            // Exactly one request means the upload was not sent twice. A failed QCOMPARE returns
            // from the test, so front() is not reached on an empty list.
            const auto received = api.comfy.requests("/upload/image");
            QCOMPARE(received.size(), std::size_t(1));
            // The boundary parameter has to survive with the type, since the receiver needs it to
            // split the body.
            QCOMPARE(received.front().header("Content-Type"),
                     std::string("multipart/form-data; boundary=XB"));
            QCOMPARE(parts, (std::vector<std::string>{"image|in.png|\x89PNG\0\x01"s}));
        }
        api.comfy.clear_requests();
        // With an empty content type the upload arrives as application/octet-stream, and its 9
        // bytes go through whole, including the NUL after "raw".
        QCOMPARE(api.post("/orvenmark/figma/upload/image", "raw\0bytes"s, token, "").status, 200);
        QCOMPARE(api.comfy.requests().back().header("Content-Type"), std::string("application/octet-stream"));
        QCOMPARE(api.comfy.requests().back().body, "raw\0bytes"s);

        // An error that ComfyUI itself answers keeps its status, body and type; the proxy's own
        // 502 is for a ComfyUI that gives no reply.
        reply = api.post("/orvenmark/figma/prompt", "{}", token);
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.body, std::string(R"({"error": {"type": "prompt_no_outputs"}, "node_errors": {}})"));
        QCOMPARE(reply.header("content-type"), std::string("application/json"));
    }

    // Requests reach ComfyUI over kept connections; a connection ComfyUI has closed in between is
    // replaced without the plugin noticing.
    void kept_connections_to_comfyui_give_whole_replies_and_are_renewed() {
        Api api;
        httplib::Server comfy;
        // The count is far above the five requests made here, so only the 1 s idle timeout ends a
        // connection.
        comfy.set_keep_alive_max_count(100);
        comfy.set_keep_alive_timeout(1);
        // The handler runs on the server's threads while the test reads ports on its own.
        std::mutex mutex;
        std::vector<int> ports;  // the client port of each request: one per connection
        comfy.Get("/history/(.*)", [&](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(mutex);
                ports.push_back(request.remote_port);
            }
            const std::string id = request.matches[1];
            if (id == "missing") {
                response.status = 404;
                response.set_content(R"({"error": "no such prompt"})", "application/json");
                return;
            }
            // The client must not see this header; check() looks for it in every reply.
            response.set_header("X-Other", "dropped");
            response.set_content("{\"" + id + "\": {\"outputs\": {}}}", "application/json");
        });
        // Binding comes before the thread starts, so the port is known at once;
        // listen_after_bind() then blocks its thread until stop().
        const int comfy_port = comfy.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { comfy.listen_after_bind(); });
        // A failed check returns early, and destroying a thread that is still joinable would end
        // the process, so stopping and joining are left to a guard.
        const auto stop_serving = qScopeGuard([&] {
            comfy.stop();
            serving.join();
        });
        QTRY_VERIFY(comfy.is_running());
        api.write_state("http://127.0.0.1:" + std::to_string(comfy_port));
        const std::string token = api.session();

        // QCOMPARE inside the lambda leaves only the lambda, so the loop below asks
        // currentTestFailed() itself.
        const auto check = [&](const std::string& id) {
            const RawHttpReply reply = api.get("/orvenmark/figma/history/" + id, token);
            if (id == "missing") {
                QCOMPARE(reply.status, 404);
                QCOMPARE(reply.body, std::string(R"({"error": "no such prompt"})"));
            } else {
                QCOMPARE(reply.status, 200);
                QCOMPARE(reply.body, "{\"" + id + "\": {\"outputs\": {}}}");
            }
            QCOMPARE(reply.header("content-type"), std::string("application/json"));
            QVERIFY(!reply.has_header("x-other"));
        };
        // The 404 sits in the middle to show that an error reply leaves the connection usable for
        // p3.
        for (const char* id : {"p1", "missing", "p3"}) {
            check(id);
            if (QTest::currentTestFailed()) return;
        }
        {
            // The lock ends with this block; held any longer, it would block the handler of the
            // next request.
            std::lock_guard lock(mutex);
            QCOMPARE(ports.size(), std::size_t(3));
            QCOMPARE(ports[1], ports[0]);
            QCOMPARE(ports[2], ports[0]);
        }
        QTest::qWait(2200);  // ComfyUI closes the idle connection after 1 s
        check("p4");
        check("p5");
        // Declared after the guard, this lock is released before the guard joins the server's
        // thread.
        std::lock_guard lock(mutex);
        QCOMPARE(ports.size(), std::size_t(5));
        // p4 needed a new connection, hence a new client port, and p5 then shares it.
        QVERIFY(ports[3] != ports[0]);
        QCOMPARE(ports[4], ports[3]);
    }

    void an_unreachable_comfyui_gives_502_data() {
        QTest::addColumn<std::string>("method");
        QTest::addColumn<std::string>("target");
        QTest::addColumn<int>("mode");  // 0 refused, 1 closes without a reply
        // Two ways to fail times four requests gives eight rows, all with the same expected reply.
        for (int mode : {0, 1}) {
            const char* how = mode == 0 ? "refused" : "dropped";
            QTest::addRow("view, %s", how)
                << std::string("GET") << std::string("/orvenmark/figma/view?filename=x") << mode;
            QTest::addRow("history, %s", how)
                << std::string("GET") << std::string("/orvenmark/figma/history/p1") << mode;
            QTest::addRow("upload, %s", how)
                << std::string("POST") << std::string("/orvenmark/figma/upload/image") << mode;
            QTest::addRow("prompt, %s", how)
                << std::string("POST") << std::string("/orvenmark/figma/prompt") << mode;
        }
    }

    void an_unreachable_comfyui_gives_502() {
        QFETCH(std::string, method);
        QFETCH(std::string, target);
        QFETCH(int, mode);
        Api api;
        // Declared outside the branch so that the server still lives when the request is made.
        std::unique_ptr<testkit::FakeSilentServer> dropping;
        if (mode == 0) {
            api.write_state("http://127.0.0.1:" + std::to_string(testkit::refused_port()));
        } else {
            dropping = std::make_unique<testkit::FakeSilentServer>(
                testkit::FakeSilentServer::Mode::CloseAfterRequest);
            api.write_state(dropping->url());
        }
        const std::string token = api.session();
        const RawHttpReply reply = method == "GET" ? api.get(target, token) : api.post(target, "{}", token);
        QCOMPARE(reply.status, 502);
        // Refused and dropped connections give the same text, whatever the route or method.
        QCOMPARE(reply.body, kUnreachable);
        QCOMPARE(reply.header("content-type"), std::string("application/json; charset=utf-8"));
    }

    void a_silent_comfyui_does_not_hold_the_workflow_list() {
        Api api;
        // This server accepts the connection but holds it without answering, so only a timeout on
        // the API's side can end the wait.
        testkit::FakeSilentServer silent(testkit::FakeSilentServer::Mode::Hold);
        const auto file =
            api.home.write("designs/boats.json",
                           testkit::read_file(std::string(OM_TEST_FIXTURES) + "/figma/my_flux_v2.json"));
        api.write_state(silent.url(), true, {}, Json::array({{{"path", file.string()}, {"name", "Boats"}}}));
        const std::string token = api.session();
        const auto began = std::chrono::steady_clock::now();
        const RawHttpReply reply = api.get("/orvenmark/figma/workflows", token);
        const auto took = std::chrono::steady_clock::now() - began;
        QCOMPARE(reply.status, 200);
        // The bound leaves 450 ms above the probe's limit for the rest of the request.
        QVERIFY2(took < 1200ms, "the probe of a silent ComfyUI must give up after 0.75 s");
        // Without a connection the quick answer would prove nothing, as no probe would have been
        // waiting.
        QVERIFY(silent.connection_count() >= 1);
        const Json listed = json_of(reply)["workflows"];
        QCOMPARE(listed.size(), std::size_t(1));
        QCOMPARE(listed[0]["name"], Json("Boats"));
        // The seed is 2^64 - 1, which overflows a signed 64-bit integer and which a double would
        // round up to 2^64. The search in the raw body shows that the digits were also sent in
        // full.
        QCOMPARE(listed[0]["prompt"]["3"]["inputs"]["seed"].get<std::uint64_t>(), 18446744073709551615ull);
        QVERIFY(reply.body.find("18446744073709551615") != std::string::npos);
    }
};

QTEST_GUILESS_MAIN(TestLocalApiProxy)
#include "test_local_api_proxy.moc"
