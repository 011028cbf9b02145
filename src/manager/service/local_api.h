#pragma once
// The loopback HTTP API through which the Figma plugin opens sessions, lists the workflows it can
// run and renders through ComfyUI. Everything it needs of the rest of the Manager it reads from
// state.json on each request, so it always sees what the interface saved last.
#include "manager/app/config.h"
#include "manager/service/figma_sessions.h"
#include "support/http_server.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace orvenmark::service {

inline constexpr int MANAGER_LOCAL_API_PORT = 49848;

// Bodies the API forwards unread (image and video uploads): the largest input a plugin sends.
inline constexpr std::size_t MANAGER_API_MAX_BODY_BYTES = 256u * 1024u * 1024u;
// Bodies the API parses as JSON (prompt, Recraft). A parsed document takes up to about twenty
// times its text, so 16 MiB (far above any real prompt) costs at most some 300 MiB ...
inline constexpr std::size_t MANAGER_API_MAX_JSON_BODY_BYTES = 16u * 1024u * 1024u;
// ... and at most two are parsed at once, so no mix of requests takes the Manager past about 1 GB.
inline constexpr std::ptrdiff_t MANAGER_API_JSON_PARSES_AT_ONCE = 2;

// The origins a browser reports for the plugin's interface: the plugin iframe's opaque origin and
// the Figma web application. Any web page can make its requests carry "null" too (a sandboxed
// iframe), so this check keeps out only pages that send their own origin; the configuration key
// figma_allowed_origins (a list of texts) replaces the list.
std::vector<std::string> default_allowed_origins();
std::vector<std::string> allowed_origins_from_config(const config::ConfigDocument& document);

struct ManagerApiOptions {
    int port = MANAGER_LOCAL_API_PORT;  // 0: a free port (see ManagerApiServer::port)
    std::vector<std::string> allowed_origins = default_allowed_origins();
    std::shared_ptr<FigmaSessions> sessions;  // nothing: a table of its own
    std::size_t max_body_bytes = MANAGER_API_MAX_BODY_BYTES;
    std::size_t max_json_body_bytes = MANAGER_API_MAX_JSON_BODY_BYTES;
    support::HttpServerLimits limits;  // head, deadlines, connections, threads
};

// One server on 127.0.0.1. stop() closes the port and every connection still being read, and
// returns without waiting for requests in progress (they are still answered).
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
    std::unique_ptr<support::HttpServer> server_;
};

// The Manager's one server: start is true when it runs after the call (also when it already ran),
// false when the port cannot be bound. The allowed origins come from the configuration.
bool start_manager_api_server(int port = MANAGER_LOCAL_API_PORT);
void stop_manager_api_server();

}  // namespace orvenmark::service
