#pragma once
// Loopback stand-ins for the servers the Manager talks to (ComfyUI, the update service, the account
// backend...). Each binds 127.0.0.1 on a free port and serves from its own threads until destroyed.
//
//   FakeHttpServer server;
//   server.reply("GET", "/system_stats", 200, R"({"system":{}})");
//   server.route("POST", "/prompt", [](const httplib::Request& req, httplib::Response& res) {
//       res.set_content(R"({"prompt_id":"p1"})", "application/json");
//   });
//   server.set_delay("GET", "/system_stats", 500ms);
//   ... code under test calls server.url("/system_stats") ...
//   QVERIFY(server.wait_for_requests(1));
//   QVERIFY(server.requests().front().header("X-API-Key") == "key");
//
// FakeHttpServer(make_self_signed_certificate(dir)) serves https; point SSL_CERT_FILE at the
// certificate to trust it. FakeSilentServer never answers; refused_port() has nobody listening.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvenmark::testkit {

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path;        // decoded, without the query
    std::string query;       // raw, without the '?'
    httplib::Params params;  // the decoded query
    httplib::Headers headers;
    std::string body;

    bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
    // The first value of a header (names are case-insensitive); empty when absent.
    std::string header(const std::string& name) const;
    std::string param(const std::string& name) const;
};

// A certificate and key for a TLS server on 127.0.0.1 (SAN IP:127.0.0.1 and DNS:localhost).
struct TlsFiles {
    std::filesystem::path certificate;  // PEM, also usable as the CA bundle that trusts it
    std::filesystem::path private_key;
};
// Writes a fresh self-signed pair named <name>.crt / <name>.key into dir (made with the openssl tool).
TlsFiles make_self_signed_certificate(const std::filesystem::path& dir, const std::string& name = "server");

class FakeHttpServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    FakeHttpServer();                              // http
    explicit FakeHttpServer(const TlsFiles& tls);  // https with that certificate
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (https for a TLS server) followed by path.
    std::string url(std::string_view path = {}) const;

    // method is "GET", "POST", ... or "*" for any; a HEAD request uses the GET route when it has
    // none of its own. path matches exactly, or as a prefix when it ends in '*'. Exact routes win
    // over prefixes, longer prefixes over shorter ones, a named method over "*". Routing a method
    // and path again replaces the old route. Unrouted requests get 404 "no route". A handler that
    // throws gives 500 with the exception's text as the body.
    void route(const std::string& method, const std::string& path, Handler handler);
    void reply(const std::string& method, const std::string& path, int status, std::string body = {},
               std::string content_type = "application/json", httplib::Headers headers = {});
    void redirect(const std::string& method, const std::string& path, int status, std::string location);
    // Holds requests to an existing route this long before its handler runs (interrupted when the
    // server stops).
    void set_delay(const std::string& method, const std::string& path, std::chrono::milliseconds delay);

    // Sleeps up to d; false as soon as the server is stopping. For handlers and content providers
    // that pace what they send.
    bool pause(std::chrono::milliseconds d) const;

    // Every request received (routed or not), in arrival order; a request is logged before its
    // delay and handler run.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view path) const;
    std::size_t request_count() const;
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    void clear_requests();

private:
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
        std::chrono::milliseconds delay{0};
    };
    void start();
    void dispatch(const httplib::Request& request, httplib::Response& response);
    std::optional<Route> find_route(const std::string& method, const std::string& path) const;

    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<Route> routes_;
    std::vector<RecordedRequest> log_;
};

// A TCP listener on 127.0.0.1 that accepts connections and never answers (Hold), or reads the
// request head and closes without a byte (CloseAfterRequest: an empty reply). Clients meet their
// time-outs or a dropped connection.
class FakeSilentServer {
public:
    enum class Mode { Hold, CloseAfterRequest };
    explicit FakeSilentServer(Mode mode = Mode::Hold);
    ~FakeSilentServer();
    FakeSilentServer(const FakeSilentServer&) = delete;
    FakeSilentServer& operator=(const FakeSilentServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = {}) const;
    std::size_t connection_count() const { return connections_.load(); }

private:
    void serve();

    Mode mode_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<std::size_t> connections_{0};
    std::thread thread_;
};

// A loopback port with nothing listening on it: connecting is refused.
int refused_port();

}  // namespace orvenmark::testkit
