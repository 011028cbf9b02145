#pragma once
// The loopback HTTP API through which the Figma plugin opens sessions, lists the workflows it can
// run and renders through ComfyUI. Everything it needs of the rest of the Manager it reads from
// state.json on each request, so it always sees what the interface saved last.
#include "manager/app/config.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvenmark::service {

inline constexpr int MANAGER_LOCAL_API_PORT = 49848;
inline constexpr double FIGMA_SESSION_TTL_SECONDS = 3600.0;

// Limits that keep one misbehaving client from exhausting the Manager.
inline constexpr std::size_t MANAGER_API_MAX_BODY_BYTES = 256u * 1024u * 1024u;  // image and video uploads
inline constexpr std::size_t MANAGER_API_WORKER_THREADS = 16;
inline constexpr std::size_t MANAGER_API_MAX_WAITING = 64;
inline constexpr int MANAGER_API_READ_TIMEOUT_S = 10;
inline constexpr int MANAGER_API_LISTEN_BACKLOG = 128;

// The origins a browser reports for the plugin's interface: the plugin iframe's opaque origin and
// the Figma web application. Guarding is the session token's job; this only keeps other web pages
// out. The configuration key figma_allowed_origins (a list of texts) replaces the list.
std::vector<std::string> default_allowed_origins();
std::vector<std::string> allowed_origins_from_config(const config::ConfigDocument& document);

// Sessions: token -> expiry (seconds since the epoch). Expired entries go on every issue and check.
class FigmaSessions {
public:
    using Clock = std::function<double()>;  // seconds since the epoch
    explicit FigmaSessions(Clock clock = {}, double ttl_seconds = FIGMA_SESSION_TTL_SECONDS);

    std::pair<std::string, std::int64_t> issue();  // token, expiry in whole seconds
    bool is_valid(const std::string& token);
    void prune(double now);
    void prune();
    std::size_t size() const;
    double now() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The bearer token of an Authorization value: "Bearer" in any letter case, a space, then the token
// (trimmed); anything else gives an empty text.
std::string bearer_token_of(const std::string& authorization);

struct ManagerApiOptions {
    int port = MANAGER_LOCAL_API_PORT;  // 0: a free port (see ManagerApiServer::port)
    std::vector<std::string> allowed_origins = default_allowed_origins();
    std::shared_ptr<FigmaSessions> sessions;  // nothing: a table of its own
    std::size_t max_body_bytes = MANAGER_API_MAX_BODY_BYTES;
    std::size_t worker_threads = MANAGER_API_WORKER_THREADS;
    std::size_t max_waiting = MANAGER_API_MAX_WAITING;
    int read_timeout_s = MANAGER_API_READ_TIMEOUT_S;
};

// One server on 127.0.0.1. Requests run on a bounded pool of detached workers: stop() ends the
// serving loop and returns without waiting for requests in progress.
class ManagerApiServer {
public:
    explicit ManagerApiServer(ManagerApiOptions options = {});
    ~ManagerApiServer();
    ManagerApiServer(const ManagerApiServer&) = delete;
    ManagerApiServer& operator=(const ManagerApiServer&) = delete;

    bool start();  // false when the port cannot be bound; true when it already runs
    void stop();   // never fails
    bool running() const;
    int port() const;  // the bound port, 0 before start
    FigmaSessions& sessions();

    struct Core;
private:
    ManagerApiOptions options_;
    std::shared_ptr<FigmaSessions> sessions_;
    std::shared_ptr<Core> core_;
    std::thread listener_;
};

// The Manager's one server: start is true when it runs after the call (also when it already ran),
// false when the port cannot be bound. The allowed origins come from the configuration.
bool start_manager_api_server(int port = MANAGER_LOCAL_API_PORT);
void stop_manager_api_server();

}  // namespace orvenmark::service
