// The Figma plugin's loopback API, spoken to over real sockets, with a fake ComfyUI behind it.
#include "manager/service/comfy_proxy.h"
#include "manager/service/local_api.h"
#include "manager/service/state.h"
#include "support/json_io.h"
#include "testkit/fake_http_server.h"
#include "testkit/raw_http.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace orvenmark;
using namespace std::chrono_literals;
using namespace std::string_literals;
using service::FigmaSessions;
using service::ManagerApiOptions;
using service::ManagerApiServer;
using service::ServiceState;
using support::Json;
using testkit::FakeHttpServer;
using testkit::RawHttpReply;
using testkit::TempHome;

Q_DECLARE_METATYPE(std::string)

namespace {

const std::string kSessionRefused =
    R"({"error": "Figma session is missing or expired. Reopen the plugin from Figma."})";
const std::string kUnreachable = R"({"error": "Could not reach ComfyUI from Orvenmark Manager."})";

Json json_of(const RawHttpReply& reply) {
    auto parsed = support::parse_json_text(reply.body);
    return parsed ? *parsed : Json("<not json: " + reply.body + ">");
}

// A port nothing listens on now (taken from the kernel, then released).
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// One API server on a free port in a fresh home, state.json saying the Manager runs with ComfyUI
// at the fake server.
struct Api {
    TempHome home;
    FakeHttpServer comfy;
    std::atomic<double> clock{1000.5};
    std::shared_ptr<FigmaSessions> sessions;
    std::unique_ptr<ManagerApiServer> server;

    explicit Api(std::vector<std::string> origins = service::default_allowed_origins()) {
        sessions = std::make_shared<FigmaSessions>([this] { return clock.load(); });
        ManagerApiOptions options;
        options.port = 0;
        options.sessions = sessions;
        options.allowed_origins = std::move(origins);
        server = std::make_unique<ManagerApiServer>(options);
        if (!server->start()) throw std::runtime_error("the API server did not start");
        write_state(comfy.url());
    }

    void write_state(const std::string& comfy_url, bool running = true, const std::string& key = {},
                     Json workflows = Json::array()) const {
        ServiceState state;
        state.running = running;
        state.comfyui_url = comfy_url;
        state.comfyui_api_key = key;
        state.workflows = std::move(workflows);
        state.save();
    }

    // The server again, on a new port, with these limits and the same sessions.
    void restart(const support::HttpServerLimits& limits) {
        server->stop();
        ManagerApiOptions options;
        options.port = 0;
        options.sessions = sessions;
        options.limits = limits;
        server = std::make_unique<ManagerApiServer>(options);
        if (!server->start()) throw std::runtime_error("the API server did not start again");
    }

    int port() const { return server->port(); }

    RawHttpReply send(const std::string& method, const std::string& target,
                      std::vector<std::string> headers = {}, const std::string& body = {}) const {
        return testkit::raw_http_exchange(port(),
                                          testkit::raw_http_request(method, target, port(), headers, body));
    }
    RawHttpReply get(const std::string& target, const std::string& token = {},
                     std::vector<std::string> headers = {}) const {
        if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
        return send("GET", target, headers);
    }
    RawHttpReply post(const std::string& target, const std::string& body, const std::string& token,
                      const std::string& content_type = "application/json") const {
        std::vector<std::string> headers{"Content-Length: " + std::to_string(body.size())};
        if (!content_type.empty()) headers.push_back("Content-Type: " + content_type);
        if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
        return send("POST", target, headers, body);
    }

    std::string session() const {
        const RawHttpReply reply = get("/orvenmark/figma/session");
        if (reply.status != 200) throw std::runtime_error("no session: " + reply.body);
        return json_of(reply)["token"].get<std::string>();
    }
};

// Resident memory of this process (server and test client share it).
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A body source for raw_http_stream: total bytes in pieces of at most piece bytes, framed as
// chunks when chunked.
std::function<std::string()> body_source(std::size_t total, bool chunked, std::size_t piece = 256 * 1024) {
    auto left = std::make_shared<std::size_t>(total);
    auto ended = std::make_shared<bool>(false);
    return [=]() -> std::string {
        if (*left == 0) {
            if (!chunked || *ended) return {};
            *ended = true;
            return "0\r\n\r\n";
        }
        const std::size_t n = std::min(*left, piece);
        *left -= n;
        const std::string data(n, 'x');
        if (!chunked) return data;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        return size + data + "\r\n";
    };
}

}  // namespace

class TestLocalApi : public QObject {
    Q_OBJECT
private slots:
    void sessions_are_issued_and_stay_valid_together() {
        Api api;
        api.write_state(api.comfy.url(), true, "org-key");
        const RawHttpReply first = api.get("/orvenmark/figma/session");
        QCOMPARE(first.status, 200);
        QVERIFY(first.closed_by_server);
        QCOMPARE(first.header("content-type"), std::string("application/json; charset=utf-8"));
        QCOMPARE(first.header("content-length"), std::to_string(first.body.size()));
        const Json session = json_of(first);
        std::vector<std::string> keys;
        for (const auto& item : session.items()) keys.push_back(item.key());
        QCOMPARE(keys, (std::vector<std::string>{"comfyui_url", "expires_at", "has_comfy_api_key",
                                                 "has_recraft_api_key", "ok", "token"}));
        QCOMPARE(session["comfyui_url"].get<std::string>(), api.comfy.url());
        QCOMPARE(session["expires_at"], Json(4600));  // 1000.5 + 3600, the fraction cut off
        QCOMPARE(session["has_comfy_api_key"], Json(true));
        QCOMPARE(session["has_recraft_api_key"], Json(true));
        QCOMPARE(session["ok"], Json(true));
        const std::string token1 = session["token"].get<std::string>();
        QCOMPARE(token1.size(), std::size_t(43));
        QVERIFY(token1.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos);

        const std::string token2 = api.session();
        QVERIFY(token1 != token2);
        for (const std::string& token : {token1, token2}) {
            const RawHttpReply listed = api.get("/orvenmark/figma/workflows", token);
            QCOMPARE(listed.status, 200);
            QCOMPARE(listed.body, std::string(R"({"workflows": []})"));
        }

        api.write_state("", true);
        QCOMPARE(json_of(api.get("/orvenmark/figma/session"))["comfyui_url"], Json("http://127.0.0.1:8288"));
        QCOMPARE(json_of(api.get("/orvenmark/figma/session"))["has_comfy_api_key"], Json(false));
    }

    void no_session_while_the_manager_is_not_running() {
        Api api;
        for (bool unreadable : {false, true}) {
            if (unreadable)
                api.home.write(".orvenmark/state.json", "{broken");
            else
                api.write_state(api.comfy.url(), false);
            const RawHttpReply reply = api.get("/orvenmark/figma/session");
            QCOMPARE(reply.status, 503);
            QCOMPARE(reply.body, std::string(R"({"error": "Orvenmark Manager is not running."})"));
        }
        QCOMPARE(api.sessions->size(), std::size_t(0));
    }

    void tokens_expire_and_leave_the_table() {
        Api api;
        const std::string old_token = api.session();
        api.clock = 3000.0;
        const std::string young_token = api.session();
        api.clock = 4600.4;  // just before the first token's stored expiry 4600.5
        QCOMPARE(api.get("/orvenmark/figma/workflows", old_token).status, 200);
        api.clock = 4600.5;  // at it
        const RawHttpReply refused = api.get("/orvenmark/figma/workflows", old_token);
        QCOMPARE(refused.status, 401);
        QCOMPARE(refused.body, kSessionRefused);
        QCOMPARE(api.sessions->size(), std::size_t(1));
        QCOMPARE(api.get("/orvenmark/figma/workflows", young_token).status, 200);
        api.clock = 7000.0;
        QCOMPARE(api.get("/orvenmark/figma/workflows", "unknown").status, 401);  // any check prunes
        QCOMPARE(api.sessions->size(), std::size_t(0));
    }

    void authorization_forms_data() {
        QTest::addColumn<std::string>("pattern");  // TOKEN stands for the issued token
        QTest::addColumn<int>("status");
        QTest::newRow("Bearer") << std::string("Bearer TOKEN") << 200;
        QTest::newRow("lower case") << std::string("bearer TOKEN") << 200;
        QTest::newRow("upper case, several blanks") << std::string("BEARER    TOKEN") << 200;
        QTest::newRow("blanks around") << std::string("   Bearer TOKEN   ") << 200;
        QTest::newRow("word against token") << std::string("BearerTOKEN") << 401;
        QTest::newRow("tab after word") << std::string("Bearer\tTOKEN") << 401;
        QTest::newRow("other scheme") << std::string("Token TOKEN") << 401;
        QTest::newRow("bare token") << std::string("TOKEN") << 401;
        QTest::newRow("word only") << std::string("Bearer") << 401;
        QTest::newRow("unknown token")
            << std::string("Bearer AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA") << 401;
        QTest::newRow("no header") << std::string() << 401;
    }
    void authorization_forms() {
        QFETCH(std::string, pattern);
        QFETCH(int, status);
        Api api;
        const std::string token = api.session();
        std::vector<std::string> headers;
        if (!pattern.empty()) {
            const auto at = pattern.find("TOKEN");
            if (at != std::string::npos) pattern.replace(at, 5, token);
            headers.push_back("Authorization: " + pattern);
        }
        const RawHttpReply reply = api.send("GET", "/orvenmark/figma/workflows", headers);
        QCOMPARE(reply.status, status);
        if (status == 401) QCOMPARE(reply.body, kSessionRefused);
    }

    void paths_match_exactly_data() {
        QTest::addColumn<std::string>("method");
        QTest::addColumn<std::string>("target");
        QTest::addColumn<bool>("with_token");
        QTest::addColumn<int>("status");
        QTest::addColumn<std::string>("body");  // empty: not compared
        const std::string not_found = R"({"error": "Not found"})";
        QTest::newRow("workflows") << std::string("GET") << std::string("/orvenmark/figma/workflows") << true
                                   << 200 << std::string();
        QTest::newRow("with query") << std::string("GET") << std::string("/orvenmark/figma/workflows?page=2")
                                    << true << 200 << std::string();
        QTest::newRow("trailing slash")
            << std::string("GET") << std::string("/orvenmark/figma/workflows/") << true << 404 << not_found;
        QTest::newRow("letter case") << std::string("GET") << std::string("/orvenmark/figma/Workflows")
                                     << true << 404 << not_found;
        QTest::newRow("percent-encoded letter")
            << std::string("GET") << std::string("/orvenmark/figma/%73ession") << false << 404 << not_found;
        QTest::newRow("POST to a GET route")
            << std::string("POST") << std::string("/orvenmark/figma/session") << false << 404 << not_found;
        QTest::newRow("GET to a POST route")
            << std::string("GET") << std::string("/orvenmark/figma/prompt") << true << 404 << not_found;
        QTest::newRow("outside the prefix")
            << std::string("GET") << std::string("/session") << false << 404 << not_found;
        QTest::newRow("history without id")
            << std::string("GET") << std::string("/orvenmark/figma/history/") << true << 400
            << std::string(R"({"error": "Prompt id is required."})");
        QTest::newRow("history id of blanks")
            << std::string("GET") << std::string("/orvenmark/figma/history/%20") << true << 502
            << std::string();
        // ComfyUI decodes the id: a dot segment or a slash would reach another of its endpoints.
        for (const char* id : {".", "..", "%2e%2E", "a%2Fb", "a%5c..", "%zz", "ab%2", "%00"}) {
            QTest::addRow("history id %s", id)
                << std::string("GET") << std::string("/orvenmark/figma/history/") + id << true << 400
                << std::string(R"({"error": "Invalid prompt id."})");
        }
        QTest::newRow("history without token")
            << std::string("GET") << std::string("/orvenmark/figma/history/") << false << 401
            << kSessionRefused;
        QTest::newRow("recraft without token")
            << std::string("POST") << std::string("/orvenmark/figma/recraft/generate") << false << 401
            << kSessionRefused;
        QTest::newRow("recraft, empty body")
            << std::string("POST") << std::string("/orvenmark/figma/recraft/generate") << true << 400
            << std::string(R"({"error": "Prompt is required."})");
        QTest::newRow("recraft history")
            << std::string("GET") << std::string("/orvenmark/figma/recraft/history") << true << 200
            << std::string(R"({"generations": []})");
        QTest::newRow("recraft history without token")
            << std::string("GET") << std::string("/orvenmark/figma/recraft/history") << false << 401
            << kSessionRefused;
        QTest::newRow("PUT") << std::string("PUT") << std::string("/orvenmark/figma/workflows") << true << 501
                             << std::string();
        QTest::newRow("HEAD") << std::string("HEAD") << std::string("/orvenmark/figma/workflows") << true
                              << 501 << std::string();
    }
    void paths_match_exactly() {
        QFETCH(std::string, method);
        QFETCH(std::string, target);
        QFETCH(bool, with_token);
        QFETCH(int, status);
        QFETCH(std::string, body);
        Api api;
        api.write_state("http://127.0.0.1:" + std::to_string(testkit::refused_port()));
        std::vector<std::string> headers{"Content-Length: 0"};
        if (with_token) headers.push_back("Authorization: Bearer " + api.session());
        const RawHttpReply reply = api.send(method, target, headers);
        QCOMPARE(reply.status, status);
        if (!body.empty()) QCOMPARE(reply.body, body);
        if (status == 501 && method != "HEAD") QVERIFY(json_of(reply).contains("error"));
        if (status == 501 && target.find("recraft") == std::string::npos) {
            QVERIFY(!reply.has_header("access-control-allow-methods"));
        } else {
            QCOMPARE(reply.header("access-control-allow-methods"), std::string("GET, POST, OPTIONS"));
            QCOMPARE(reply.header("access-control-allow-headers"),
                     std::string("Content-Type, Authorization"));
        }
    }

    void callers_are_checked_first_data() {
        QTest::addColumn<std::string>("method");
        QTest::addColumn<std::vector<std::string>>("headers");  // HOST stands for 127.0.0.1:<port>
        QTest::addColumn<int>("status");
        QTest::addColumn<std::string>("allow_origin");  // empty: no Access-Control-Allow-Origin
        using V = std::vector<std::string>;
        QTest::newRow("plain") << std::string("GET") << V{} << 200 << std::string();
        QTest::newRow("localhost, any case")
            << std::string("GET") << V{"Host: LocalHost:PORT"} << 200 << std::string();
        QTest::newRow("other host") << std::string("GET") << V{"Host: evil.example:PORT"} << 403
                                    << std::string();
        QTest::newRow("other port") << std::string("GET") << V{"Host: 127.0.0.1:1"} << 403 << std::string();
        QTest::newRow("no port") << std::string("GET") << V{"Host: 127.0.0.1"} << 403 << std::string();
        QTest::newRow("plugin iframe")
            << std::string("GET") << V{"Origin: null"} << 200 << std::string("null");
        QTest::newRow("figma web") << std::string("GET") << V{"Origin: https://www.figma.com"} << 200
                                   << std::string("https://www.figma.com");
        QTest::newRow("other origin")
            << std::string("GET") << V{"Origin: https://evil.example"} << 403 << std::string();
        QTest::newRow("origin in other case")
            << std::string("GET") << V{"Origin: NULL"} << 403 << std::string();
        QTest::newRow("preflight") << std::string("OPTIONS") << V{"Origin: null"} << 204
                                   << std::string("null");
        QTest::newRow("preflight, no origin") << std::string("OPTIONS") << V{} << 204 << std::string();
        QTest::newRow("preflight, other origin")
            << std::string("OPTIONS") << V{"Origin: https://evil.example"} << 403 << std::string();
        QTest::newRow("preflight, other host")
            << std::string("OPTIONS") << V{"Host: evil.example:PORT"} << 403 << std::string();
    }
    void callers_are_checked_first() {
        QFETCH(std::string, method);
        QFETCH(std::vector<std::string>, headers);
        QFETCH(int, status);
        QFETCH(std::string, allow_origin);
        Api api;
        for (std::string& h : headers) {
            if (const auto at = h.find("PORT"); at != std::string::npos)
                h.replace(at, 4, std::to_string(api.port()));
        }
        const RawHttpReply reply = api.send(method, "/orvenmark/figma/session", headers);
        QCOMPARE(reply.status, status);
        QVERIFY(reply.closed_by_server);
        QCOMPARE(reply.header("access-control-allow-origin"), allow_origin);
        QCOMPARE(reply.has_header("vary"), !allow_origin.empty());
        QCOMPARE(reply.header("access-control-allow-methods"), std::string("GET, POST, OPTIONS"));
        if (status == 204) {
            QVERIFY(reply.body.empty());
            QVERIFY(!reply.has_header("content-type"));
        } else {
            QVERIFY(json_of(reply).is_object());
        }
        if (status == 403) QCOMPARE(api.sessions->size(), std::size_t(0));  // refused before any work
    }

    void a_request_without_host_is_served() {
        Api api;
        const RawHttpReply reply =
            testkit::raw_http_exchange(api.port(), "GET /orvenmark/figma/session HTTP/1.0\r\n\r\n");
        QCOMPARE(reply.status, 200);
    }

    void request_bodies_data() {
        QTest::addColumn<std::string>("content_length");  // the header's value; "-" for none
        QTest::addColumn<std::string>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<std::string>("forwarded");  // the body ComfyUI received; "-" when nothing was sent
        QTest::newRow("whole") << std::string("2") << std::string("{}") << 200 << std::string("{}");
        QTest::newRow("no header") << std::string("-") << std::string() << 200 << std::string("{}");
        QTest::newRow("empty header") << std::string("") << std::string() << 200 << std::string("{}");
        QTest::newRow("zero") << std::string("0") << std::string() << 200 << std::string("{}");
        QTest::newRow("negative") << std::string("-5") << std::string() << 200 << std::string("{}");
        QTest::newRow("letters") << std::string("abc") << std::string() << 400 << std::string("-");
        QTest::newRow("digits then letters")
            << std::string("2x") << std::string("{}") << 400 << std::string("-");
        QTest::newRow("fraction") << std::string("2.0") << std::string("{}") << 400 << std::string("-");
        QTest::newRow("above the cap")
            << std::string("268435457") << std::string() << 413 << std::string("-");
        QTest::newRow("beyond 64 bits")
            << std::string("99999999999999999999999") << std::string() << 413 << std::string("-");
    }
    void request_bodies() {
        QFETCH(std::string, content_length);
        QFETCH(std::string, body);
        QFETCH(int, status);
        QFETCH(std::string, forwarded);
        Api api;
        api.comfy.reply("POST", "/prompt", 200, R"({"prompt_id": "p1"})");
        std::vector<std::string> headers{"Authorization: Bearer " + api.session(),
                                         "Content-Type: application/json"};
        if (content_length != "-") headers.push_back("Content-Length: " + content_length);
        const RawHttpReply reply = api.send("POST", "/orvenmark/figma/prompt", headers, body);
        QCOMPARE(reply.status, status);
        QVERIFY(reply.closed_by_server);
        if (status != 200) QVERIFY(json_of(reply)["error"].is_string());
        const auto received = api.comfy.requests("/prompt");
        if (forwarded == "-") {
            QVERIFY(received.empty());
        } else {
            QCOMPARE(received.size(), std::size_t(1));
            QCOMPARE(received.front().body, forwarded);
        }
    }

    void a_bad_body_length_without_a_token_is_a_session_failure() {
        Api api;
        const RawHttpReply reply = api.send("POST", "/orvenmark/figma/prompt", {"Content-Length: abc"});
        QCOMPARE(reply.status, 401);
    }

    void bad_prompt_bodies_data() {
        QTest::addColumn<std::string>("body");
        QTest::newRow("not json") << std::string("{\"prompt\": ");
        QTest::newRow("array") << std::string("[1, 2]");
        QTest::newRow("text") << std::string("\"prompt\"");
        QTest::newRow("not utf-8") << std::string("{\"a\": \"\xff\"}");
    }
    void bad_prompt_bodies() {
        QFETCH(std::string, body);
        Api api;
        const RawHttpReply reply = api.post("/orvenmark/figma/prompt", body, api.session());
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.body, std::string(R"({"error": "Prompt payload must be valid JSON."})"));
        QCOMPARE(api.comfy.request_count(), std::size_t(0));
    }

    void the_prompt_reaches_comfyui_with_the_key_added() {
        const std::string prompt =
            R"({"prompt": {"3": {"class_type": "KSampler", "inputs": {"seed": 18446744073709551615, "cfg": 7.0,)"
            R"( "denoise": 1, "text": "caf\u00e9 \ud83c\udfa8", "model": ["4", 0]}}}, "client_id": "fig"})";
        Api api;
        api.comfy.reply("POST", "/prompt", 200, R"({"prompt_id": "abc", "number": 1})");
        const Json sent = *support::parse_json_text(prompt);

        // Without a key: the same content, and no key header.
        QCOMPARE(api.post("/orvenmark/figma/prompt", prompt, api.session()).status, 200);
        auto received = api.comfy.requests("/prompt").back();
        QCOMPARE(*support::parse_json_text(received.body), sent);
        QVERIFY(received.body.find("18446744073709551615") != std::string::npos);
        QVERIFY(received.body.find("7.0") != std::string::npos);
        QCOMPARE(received.header("Content-Type"), std::string("application/json"));
        QVERIFY(!received.has_header("X-API-Key"));

        // With a key: extra_data gains only the key, everything else stays as it was.
        api.write_state(api.comfy.url(), true, "org-key");
        const RawHttpReply reply = api.post("/orvenmark/figma/prompt", prompt, api.session());
        QCOMPARE(reply.status, 200);
        QCOMPARE(json_of(reply), Json::parse(R"({"prompt_id": "abc", "number": 1})"));
        received = api.comfy.requests("/prompt").back();
        Json expected = sent;
        expected["extra_data"] = {{"api_key_comfy_org", "org-key"}};
        QCOMPARE(*support::parse_json_text(received.body), expected);
        QVERIFY(received.body.find("18446744073709551615") != std::string::npos);
        QCOMPARE(received.header("X-API-Key"), std::string("org-key"));
    }

    void extra_data_is_kept_or_replaced_data() {
        QTest::addColumn<std::string>("body");
        QTest::addColumn<std::string>("expected");
        QTest::newRow("empty body") << std::string()
                                    << std::string(R"({"extra_data": {"api_key_comfy_org": "k"}})");
        QTest::newRow("other keys kept")
            << std::string(R"({"extra_data": {"a": 1, "api_key_comfy_org": "old"}, "b": 2})")
            << std::string(R"({"extra_data": {"a": 1, "api_key_comfy_org": "k"}, "b": 2})");
        QTest::newRow("not an object")
            << std::string(R"({"extra_data": [1], "b": 2})")
            << std::string(R"({"extra_data": {"api_key_comfy_org": "k"}, "b": 2})");
        QTest::newRow("null") << std::string(R"({"extra_data": null})")
                              << std::string(R"({"extra_data": {"api_key_comfy_org": "k"}})");
    }
    void extra_data_is_kept_or_replaced() {
        QFETCH(std::string, body);
        QFETCH(std::string, expected);
        Api api;
        api.write_state(api.comfy.url(), true, "k");
        api.comfy.reply("POST", "/prompt", 200, "{}");
        QCOMPARE(api.post("/orvenmark/figma/prompt", body, api.session()).status, 200);
        QCOMPARE(api.comfy.requests("/prompt").back().body, expected);  // key order as the plugin sent it
    }

    void the_key_never_travels_in_clear_to_another_host() {
        Api api;
        // 0.0.0.0 reaches this machine on Linux but is not a loopback name, so the key stays home.
        api.write_state("http://0.0.0.0:" + std::to_string(api.comfy.port()), true, "org-key");
        api.comfy.reply("POST", "/prompt", 200, "{}");
        api.comfy.reply("GET", "/view", 200, "img", "image/png");
        const std::string token = api.session();
        QCOMPARE(api.post("/orvenmark/figma/prompt", "{}", token).status, 200);
        QCOMPARE(api.get("/orvenmark/figma/view?filename=a.png", token).status, 200);
        for (const auto& request : api.comfy.requests()) QVERIFY(!request.has_header("X-API-Key"));
        QCOMPARE(api.comfy.requests("/prompt").back().body, std::string("{}"));
    }

    void forwarding_passes_comfyui_replies_through() {
        Api api;
        api.write_state(api.comfy.url() + "//", true, "org-key");  // trailing slashes are dropped
        api.comfy.reply("GET", "/history/*", 200, R"({"p2": {"status": {}}})");
        api.comfy.reply("GET", "/view", 200, std::string("\x89PNG\r\n\x1a\n\0\xff", 10), "image/png");
        api.comfy.reply("POST", "/prompt", 400,
                        R"({"error": {"type": "prompt_no_outputs"}, "node_errors": {}})", "application/json");
        const std::string token = api.session();

        RawHttpReply reply = api.get("/orvenmark/figma/history/p1/p2", token);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, std::string(R"({"p2": {"status": {}}})"));
        QCOMPARE(api.comfy.requests().back().path, std::string("/history/p2"));
        QCOMPARE(api.comfy.requests().back().header("X-API-Key"), std::string("org-key"));

        reply = api.get("/orvenmark/figma/view?filename=a%20b.png&type=output&subfolder=", token,
                        {"Range: bytes=0-3"});
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
        QCOMPARE(reply.header("content-type"), std::string("image/png"));
        QCOMPARE(api.comfy.requests().back().query, std::string("filename=a%20b.png&type=output&subfolder="));

        // The fake parses multipart bodies as ComfyUI does, so the part arrives intact or not at all.
        const std::string multipart =
            "--XB\r\nContent-Disposition: form-data; name=\"image\"; filename=\"in.png\"\r\n"
            "Content-Type: image/png\r\n\r\n\x89PNG\0\x01\r\n--XB--\r\n"s;
        std::vector<std::string> parts;
        api.comfy.route("POST", "/upload/image",
                        [&parts](const httplib::Request& request, httplib::Response& response) {
                            for (const auto& [name, file] : request.files)
                                parts.push_back(name + "|" + file.filename + "|" + file.content);
                            response.set_content(R"({"name": "in.png", "subfolder": "", "type": "input"})",
                                                 "application/json");
                        });
        for (const char* route : {"/orvenmark/figma/upload/image", "/orvenmark/figma/upload/video"}) {
            api.comfy.clear_requests();
            parts.clear();
            reply = api.post(route, multipart, token, "multipart/form-data; boundary=XB");
            QCOMPARE(reply.status, 200);
            QCOMPARE(json_of(reply)["name"], Json("in.png"));
            const auto received = api.comfy.requests("/upload/image");
            QCOMPARE(received.size(), std::size_t(1));
            QCOMPARE(received.front().header("Content-Type"),
                     std::string("multipart/form-data; boundary=XB"));
            QCOMPARE(parts, (std::vector<std::string>{"image|in.png|\x89PNG\0\x01"s}));
        }
        api.comfy.clear_requests();
        QCOMPARE(api.post("/orvenmark/figma/upload/image", "raw\0bytes"s, token, "").status, 200);
        QCOMPARE(api.comfy.requests().back().header("Content-Type"), std::string("application/octet-stream"));
        QCOMPARE(api.comfy.requests().back().body, "raw\0bytes"s);

        reply = api.post("/orvenmark/figma/prompt", "{}", token);
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.body, std::string(R"({"error": {"type": "prompt_no_outputs"}, "node_errors": {}})"));
        QCOMPARE(reply.header("content-type"), std::string("application/json"));
    }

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
        QTest::qWait(200);  // held by now, while the slow reader takes nothing
        reply = api.get("/orvenmark/figma/view?filename=a.png", token);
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

    // Requests reach ComfyUI over kept connections; a connection ComfyUI has closed in between is
    // replaced without the plugin noticing.
    void kept_connections_to_comfyui_give_whole_replies_and_are_renewed() {
        Api api;
        httplib::Server comfy;
        comfy.set_keep_alive_max_count(100);
        comfy.set_keep_alive_timeout(1);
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
            response.set_header("X-Other", "dropped");
            response.set_content("{\"" + id + "\": {\"outputs\": {}}}", "application/json");
        });
        const int comfy_port = comfy.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { comfy.listen_after_bind(); });
        const auto stop_serving = qScopeGuard([&] {
            comfy.stop();
            serving.join();
        });
        QTRY_VERIFY(comfy.is_running());
        api.write_state("http://127.0.0.1:" + std::to_string(comfy_port));
        const std::string token = api.session();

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
        for (const char* id : {"p1", "missing", "p3"}) {
            check(id);
            if (QTest::currentTestFailed()) return;
        }
        {
            std::lock_guard lock(mutex);
            QCOMPARE(ports.size(), std::size_t(3));
            QCOMPARE(ports[1], ports[0]);
            QCOMPARE(ports[2], ports[0]);
        }
        QTest::qWait(2200);  // ComfyUI closes the idle connection after 1 s
        check("p4");
        check("p5");
        std::lock_guard lock(mutex);
        QCOMPARE(ports.size(), std::size_t(5));
        QVERIFY(ports[3] != ports[0]);
        QCOMPARE(ports[4], ports[3]);
    }

    void an_unreachable_comfyui_gives_502_data() {
        QTest::addColumn<std::string>("method");
        QTest::addColumn<std::string>("target");
        QTest::addColumn<int>("mode");  // 0 refused, 1 closes without a reply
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
        QCOMPARE(reply.body, kUnreachable);
        QCOMPARE(reply.header("content-type"), std::string("application/json; charset=utf-8"));
    }

    void a_silent_comfyui_does_not_hold_the_workflow_list() {
        Api api;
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
        QVERIFY2(took < 1200ms, "the probe of a silent ComfyUI must give up after 0.75 s");
        QVERIFY(silent.connection_count() >= 1);
        const Json listed = json_of(reply)["workflows"];
        QCOMPARE(listed.size(), std::size_t(1));
        QCOMPARE(listed[0]["name"], Json("Boats"));
        QCOMPARE(listed[0]["prompt"]["3"]["inputs"]["seed"].get<std::uint64_t>(), 18446744073709551615ull);
        QVERIFY(reply.body.find("18446744073709551615") != std::string::npos);
    }

    void starting_twice_keeps_one_server_and_a_held_port_refuses() {
        TempHome home;
        ServiceState state;
        state.running = true;
        state.save();
        const int port = free_port();
        QVERIFY(service::start_manager_api_server(port));
        QVERIFY(service::start_manager_api_server(port));
        const RawHttpReply reply = testkit::raw_http_exchange(
            port, testkit::raw_http_request("GET", "/orvenmark/figma/session", port));
        QCOMPARE(reply.status, 200);
        service::stop_manager_api_server();
        service::stop_manager_api_server();
        QVERIFY(!testkit::raw_http_exchange(port, testkit::raw_http_request("GET", "/", port), 2s).received);
        QVERIFY(service::start_manager_api_server(port));  // a stopped server starts again
        service::stop_manager_api_server();

        FakeHttpServer holder;  // another program on the port
        QVERIFY(!service::start_manager_api_server(holder.port()));
        QVERIFY(!service::start_manager_api_server(holder.port()));
        ManagerApiOptions options;
        options.port = holder.port();
        ManagerApiServer second(options);
        QVERIFY(!second.start());
        QVERIFY(!second.running());
    }

    void stop_does_not_wait_for_requests_in_progress() {
        Api api;
        api.comfy.reply("GET", "/history/slow", 200, "{}");
        api.comfy.set_delay("GET", "/history/slow", 3000ms);
        const std::string token = api.session();
        std::thread slow([&] { api.get("/orvenmark/figma/history/slow", token); });
        QVERIFY(api.comfy.wait_for_requests(1));
        const auto began = std::chrono::steady_clock::now();
        api.server->stop();
        const auto took = std::chrono::steady_clock::now() - began;
        slow.join();
        QVERIFY(took < 1000ms);
        QVERIFY(!api.server->running());
    }

    void a_full_worker_pool_does_not_hold_up_stop() {
        TempHome home;
        FakeHttpServer comfy;
        comfy.reply("GET", "/history/slow", 200, "{}");
        comfy.set_delay("GET", "/history/slow", 2500ms);
        ServiceState state;
        state.running = true;
        state.comfyui_url = comfy.url();
        state.save();
        ManagerApiOptions options;
        options.port = 0;
        options.limits.worker_threads = 1;
        ManagerApiServer server(options);
        QVERIFY(server.start());
        const int port = server.port();
        const auto session = testkit::raw_http_exchange(
            port, testkit::raw_http_request("GET", "/orvenmark/figma/session", port));
        const std::string token = json_of(session)["token"].get<std::string>();

        std::vector<int> statuses(3, 0);
        struct Joined : std::vector<std::thread> {
            ~Joined() {
                for (auto& t : *this)
                    if (t.joinable()) t.join();
            }
        } clients;
        clients.emplace_back([&] {  // holds the only worker
            statuses[0] = testkit::raw_http_exchange(
                              port, testkit::raw_http_request("GET", "/orvenmark/figma/history/slow", port,
                                                              {"Authorization: Bearer " + token}))
                              .status;
        });
        QVERIFY(comfy.wait_for_requests(1));
        for (int i = 1; i <= 2; ++i) {  // both wait for the one worker
            clients.emplace_back([&, i] {
                statuses[i] = testkit::raw_http_exchange(
                                  port, testkit::raw_http_request("GET", "/orvenmark/figma/session", port))
                                  .status;
            });
        }
        QTest::qWait(300);
        QCOMPARE(statuses, (std::vector<int>{0, 0, 0}));  // the pool is bounded: nobody was served yet
        const auto began = std::chrono::steady_clock::now();
        server.stop();
        QVERIFY(std::chrono::steady_clock::now() - began < 1000ms);
        for (auto& client : clients) client.join();
        clients.clear();
        // The request in progress is answered; the requests waiting for a worker are closed unanswered.
        QCOMPARE(statuses, (std::vector<int>{200, 0, 0}));
    }

    // Heads are refused once they pass their bound, before the rest is read, and cost no memory
    // beyond it however much the client sends.
    void oversized_heads_are_refused_with_bounded_memory_data() {
        QTest::addColumn<std::string>("line");  // repeated until the head holds about total bytes
        QTest::addColumn<std::size_t>("total");
        QTest::addColumn<int>("status");
        QTest::newRow("many short fields")
            << std::string("X-A: b\r\n") << std::size_t(64) * 1024 * 1024 << 431;
        QTest::newRow("one long field") << std::string("a") << std::size_t(64) * 1024 * 1024 << 431;
        QTest::newRow("long request line") << std::string("a") << std::size_t(64) * 1024 * 1024 << 414;
        QTest::newRow("101 fields") << std::string("X-A: b\r\n") << std::size_t(101 * 8) << 431;
        QTest::newRow("100 fields") << std::string("X-A: b\r\n") << std::size_t(99 * 8)
                                    << 200;  // Host is one
    }
    void oversized_heads_are_refused_with_bounded_memory() {
        QFETCH(std::string, line);
        QFETCH(std::size_t, total);
        QFETCH(int, status);
        Api api;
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
        std::size_t left = total / line.size();
        const std::string piece_text = [&] {
            std::string p;
            for (int i = 0; i < 4096; ++i) p += line;
            return p;
        }();
        const std::size_t before = resident_bytes();
        std::size_t sent = 0;
        const RawHttpReply reply = testkit::raw_http_stream(
            api.port(), head,
            [&]() -> std::string {
                if (left == 0) return {};
                const std::size_t n = std::min<std::size_t>(left, 4096);
                left -= n;
                std::string piece = piece_text.substr(0, n * line.size());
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
        QVERIFY2(sent < std::size_t(16) * 1024 * 1024,
                 "the refusal must come before the client has sent it all");
        QVERIFY(resident_bytes() < before + std::size_t(16) * 1024 * 1024);
        QCOMPARE(api.get("/orvenmark/figma/session").status, 200);
    }

    // A client that sends its head a byte now and then holds a socket, not a worker, and only
    // until the head's deadline, which counts from the first byte, not from the last.
    void slow_clients_neither_block_others_nor_stay() {
        TempHome home;
        ServiceState state;
        state.running = true;
        state.save();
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
        QVERIFY2(worst < 100ms, ("a session took " + std::to_string(worst.count()) + " ms").c_str());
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
        ServiceState state;
        state.running = true;
        state.save();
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

    void bodies_are_held_to_their_cap_while_reading_data() {
        QTest::addColumn<std::string>("route");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<std::size_t>("size");
        QTest::addColumn<int>("status");
        const std::size_t MiB = 1024 * 1024;
        // The cap of forwarded bodies is 8 MiB here (256 MiB in the Manager), of JSON bodies 16 MiB.
        QTest::newRow("upload, chunked, past the cap")
            << std::string("upload/image") << true << 12 * MiB << 413;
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
        ServiceState state;
        state.running = true;
        state.comfyui_url = comfy.url();
        state.save();
        ManagerApiOptions options;
        options.port = 0;
        options.max_body_bytes = 8 * 1024 * 1024;
        ManagerApiServer server(options);
        QVERIFY(server.start());
        const int port = server.port();
        const std::string token = json_of(testkit::raw_http_exchange(
            port, testkit::raw_http_request("GET", "/orvenmark/figma/session", port)))["token"]
                                      .get<std::string>();
        const std::string head = testkit::raw_http_request(
            "POST", "/orvenmark/figma/" + route, port,
            {"Authorization: Bearer " + token, "Content-Type: application/octet-stream",
             chunked ? "Transfer-Encoding: chunked" : "Content-Length: " + std::to_string(size)});
        std::size_t sent = 0;
        const RawHttpReply reply = testkit::raw_http_stream(port, head, body_source(size, chunked), &sent);
        QCOMPARE(reply.status, status);
        if (status == 200) {
            QCOMPARE(comfy.requests("/upload/image").front().body.size(), size);
            return;
        }
        QCOMPARE(reply.body, std::string(R"({"error": "Request body is too large."})"));
        QCOMPARE(reply.header("access-control-allow-methods"), std::string("GET, POST, OPTIONS"));
        QVERIFY(sent < size);  // refused while the body was still coming
        QCOMPARE(comfy.request_count(), std::size_t(0));
    }

    void transfer_encodings_data() {
        QTest::addColumn<std::vector<std::string>>("headers");
        QTest::addColumn<std::string>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<std::string>("forwarded");  // "-": nothing reached ComfyUI
        using V = std::vector<std::string>;
        const std::string chunks = "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n";
        QTest::newRow("chunked") << V{"Transfer-Encoding: chunked"} << chunks << 200 << std::string("abcde");
        QTest::newRow("letter case") << V{"Transfer-Encoding: Chunked"} << chunks << 200
                                     << std::string("abcde");
        QTest::newRow("identity, chunked")
            << V{"Transfer-Encoding: identity, chunked"} << chunks << 200 << std::string("abcde");
        QTest::newRow("identity") << V{"Transfer-Encoding: identity", "Content-Length: 3"}
                                  << std::string("abc") << 200 << std::string("abc");
        QTest::newRow("xchunked") << V{"Transfer-Encoding: xchunked"} << chunks << 501 << std::string("-");
        QTest::newRow("gzip, chunked")
            << V{"Transfer-Encoding: gzip, chunked"} << chunks << 501 << std::string("-");
        QTest::newRow("chunked twice") << V{"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}
                                       << chunks << 400 << std::string("-");
        QTest::newRow("with Content-Length")
            << V{"Transfer-Encoding: chunked", "Content-Length: 5"} << chunks << 400 << std::string("-");
        QTest::newRow("bad chunk size") << V{"Transfer-Encoding: chunked"}
                                        << std::string("zz\r\nabc\r\n0\r\n\r\n") << 400 << std::string("-");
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
        ServiceState state;
        state.running = true;
        state.comfyui_url = comfy.url();
        state.save();
        ManagerApiOptions options;
        options.port = 0;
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
        while (!closed && std::chrono::steady_clock::now() - began < 5s) {
            const std::string piece = chunked ? "1\r\nx\r\n" : "x";
            ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            if (::poll(&p, 1, 100) == 1 && ::recv(fd, &byte, 1, 0) <= 0) closed = true;
        }
        ::close(fd);
        const auto took = std::chrono::steady_clock::now() - began;
        QVERIFY(closed);
        QVERIFY2(took > 400ms && took < 2500ms,
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()).c_str());
        QCOMPARE(comfy.request_count(), std::size_t(0));
    }

    void bodies_in_flight_share_one_budget() {
        Api api;
        support::HttpServerLimits limits;
        limits.body_bytes_in_flight = 1024 * 1024;
        api.restart(limits);
        api.comfy.reply("POST", "/upload/image", 200, R"({"name": "a"})", "application/json");
        const std::string token = api.session();
        const int holder = testkit::raw_http_connect(api.port());
        const std::string head =
            testkit::raw_http_request("POST", "/orvenmark/figma/upload/image", api.port(),
                                      {"Authorization: Bearer " + token, "Content-Length: 800000"});
        ::send(holder, head.data(), head.size(), MSG_NOSIGNAL);
        QTest::qWait(200);
        const RawHttpReply busy =
            api.post("/orvenmark/figma/upload/image", std::string(800000, 'x'), token, "");
        QCOMPARE(busy.status, 503);
        QVERIFY(json_of(busy)["error"].is_string());
        ::close(holder);
        int status = 0;  // the holder's share comes back once the server has seen it leave
        for (int i = 0; i < 50 && status != 200; ++i) {
            if (i > 0) QTest::qWait(50);
            status = api.post("/orvenmark/figma/upload/image", std::string(800000, 'x'), token, "").status;
        }
        QCOMPARE(status, 200);
        QCOMPARE(api.comfy.requests("/upload/image").size(), std::size_t(1));
    }

    void deep_json_is_refused_without_harm() {
        Api api;
        const RawHttpReply reply =
            api.post("/orvenmark/figma/prompt",
                     "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}", api.session());
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.body, std::string(R"({"error": "Prompt payload must be valid JSON."})"));
        QCOMPARE(api.comfy.request_count(), std::size_t(0));
    }

    void sessions_are_bounded_and_the_oldest_go_first() {
        double now = 1000.0;
        FigmaSessions sessions([&now] { return now; });
        std::vector<std::string> tokens;
        for (int i = 0; i < 1000; ++i) {
            tokens.push_back(sessions.issue().first);
            now += 0.001;
        }
        QCOMPARE(sessions.size(), service::FIGMA_MAX_SESSIONS);
        const std::size_t first_kept = tokens.size() - service::FIGMA_MAX_SESSIONS;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (sessions.is_valid(tokens[i]) != (i >= first_kept))
                QFAIL(("token " + std::to_string(i)).c_str());
        }
    }

    void configured_origins_replace_the_defaults() {
        const Json listed = {
            {"figma_allowed_origins", Json::array({" https://a.example ", 3, std::string()})}};
        const Json not_a_list = {{"figma_allowed_origins", "null"}};
        QCOMPARE(service::allowed_origins_from_config(listed),
                 (std::vector<std::string>{"https://a.example"}));
        QCOMPARE(service::allowed_origins_from_config(not_a_list), service::default_allowed_origins());
        Api api({"https://a.example"});
        QCOMPARE(api.get("/orvenmark/figma/session", {}, {"Origin: https://a.example"}).status, 200);
        QCOMPARE(api.get("/orvenmark/figma/session", {}, {"Origin: null"}).status, 403);
    }
};

QTEST_GUILESS_MAIN(TestLocalApi)
#include "test_local_api.moc"
