#pragma once
// What the tests of the Figma plugin's loopback API share: the server on a free port in a fresh home
// with a fake ComfyUI behind it, spoken to over real sockets. The tests are split by theme over
// several executables, so that ctest runs the slow ones (deadlines, slow clients) side by side.
#include "manager/service/comfy_proxy.h"
#include "manager/service/local_api.h"
#include "manager/service/state.h"
#include "support/json_io.h"
#include "testkit/fake_engine.h"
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

namespace local_api_fixture {

inline const std::string kSessionRefused =
    R"({"error": "Figma session is missing or expired. Reopen the plugin from Figma."})";
inline const std::string kUnreachable = R"({"error": "Could not reach ComfyUI from Orvenmark Manager."})";

inline Json json_of(const RawHttpReply& reply) {
    auto parsed = support::parse_json_text(reply.body);
    return parsed ? *parsed : Json("<not json: " + reply.body + ">");
}

// state.json saying the Manager runs, with ComfyUI at comfy_url when there is one.
inline void save_running_state(const std::string& comfy_url = {}) {
    ServiceState state;
    state.running = true;
    if (!comfy_url.empty()) state.comfyui_url = comfy_url;
    state.save();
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
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A body source for raw_http_stream: total bytes in pieces of at most piece bytes, framed as
// chunks when chunked.
inline std::function<std::string()> body_source(std::size_t total, bool chunked,
                                                std::size_t piece = 256 * 1024) {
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

}  // namespace local_api_fixture
