#include "manager/service/local_api.h"

#include "manager/service/comfy_proxy.h"
#include "manager/service/figma_payloads.h"
#include "manager/service/recraft.h"
#include "manager/service/state.h"
#include "support/atomic_file.h"
#include "support/json_io.h"
#include "support/log.h"
#include "support/text.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string_view>
#include <utility>

namespace orvenmark::service {

namespace {

using support::HttpHeadDecision;
using support::HttpServerReply;
using support::HttpServerRequest;
using support::Json;

constexpr std::string_view kPrefix = "/orvenmark/figma/";
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kNotRunning = "Orvenmark Manager is not running.";
constexpr const char* kSessionRefused = "Figma session is missing or expired. Reopen the plugin from Figma.";
constexpr const char* kPromptIdRequired = "Prompt id is required.";
constexpr const char* kPromptIdInvalid = "Invalid prompt id.";
constexpr const char* kBadPrompt = "Prompt payload must be valid JSON.";
constexpr const char* kNotFound = "Not found";
constexpr const char* kCallerRefused =
    "Request refused: only the Figma plugin on this computer may call this API.";

// The request target as sent: nothing is percent-decoded, so a route matches only its own spelling.
struct Target {
    std::string path;
    std::string query;
};

Target split_target(const std::string& target) {
    const std::size_t fragment = target.find('#');
    const std::string_view head = std::string_view(target).substr(0, fragment);
    const std::size_t question = head.find('?');
    if (question == std::string_view::npos) return {std::string(head), {}};
    return {std::string(head.substr(0, question)), std::string(head.substr(question + 1))};
}

// A prompt id is forwarded as it came, percent-encoded, as one segment of ComfyUI's path. ComfyUI
// decodes it, so judge the decoded form: "." and ".." would name another endpoint, and a slash,
// a backslash, a control character or a broken escape makes it more than one plain name.
bool is_plain_path_segment(std::string_view raw) {
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            decoded += raw[i];
            continue;
        }
        unsigned value = 0;
        const char* first = raw.data() + i + 1;
        const char* last = raw.data() + std::min(raw.size(), i + 3);
        auto [end, ec] = std::from_chars(first, last, value, 16);
        if (ec != std::errc() || end != first + 2) return false;
        decoded += static_cast<char>(value);
        i += 2;
    }
    if (decoded.empty() || decoded == "." || decoded == "..") return false;
    return std::none_of(decoded.begin(), decoded.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
    });
}

// What a route reads before its work: nothing, a body forwarded unread, or a body parsed as JSON.
enum class Body { None, Forwarded, Parsed };

struct Call {
    HttpServerRequest& request;
    const Target& target;
    const ServiceState& state;
};

// state.json as every request reads it anew. Saves replace the file whole, so its bytes tell whether
// it has changed: when they are the ones read last, the state parsed from them then is used again.
// Parsing the workflow list was most of what a request cost, and the file changes rarely.
class StateReader {
public:
    std::shared_ptr<const ServiceState> load() {
        std::optional<std::string> bytes = support::read_file_bytes(STATE_FILE());
        if (!bytes) return std::make_shared<const ServiceState>();
        {
            std::lock_guard lock(mutex_);
            if (last_ && *bytes == last_bytes_) return last_;
        }
        const auto document = support::parse_json_text(*bytes, support::JsonTop::Object);
        auto state = std::make_shared<const ServiceState>(document ? ServiceState::from_json(*document)
                                                                   : ServiceState{});
        std::lock_guard lock(mutex_);
        last_bytes_ = std::move(*bytes);
        last_ = state;
        return state;
    }

private:
    std::mutex mutex_;
    std::string last_bytes_;
    std::shared_ptr<const ServiceState> last_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Allowed origins

std::vector<std::string> default_allowed_origins() {
    return {"null", "https://www.figma.com"};
}

std::vector<std::string> allowed_origins_from_config(const config::ConfigDocument& document) {
    if (!document.is_object()) return default_allowed_origins();
    const auto it = document.find("figma_allowed_origins");
    if (it == document.end() || !it->is_array()) return default_allowed_origins();
    std::vector<std::string> origins;
    for (const Json& item : *it) {
        if (!item.is_string()) continue;
        std::string origin = text::trim(item.get_ref<const std::string&>());
        if (!origin.empty()) origins.push_back(std::move(origin));
    }
    return origins;
}

// ---------------------------------------------------------------------------------------------
// The server

struct ManagerApiServer::Core {
    using Handler = HttpServerReply (Core::*)(Call&);
    struct Route {
        std::string_view method;
        std::string_view path;  // after the prefix
        bool by_prefix;         // the path followed by anything
        bool needs_session;
        Body body;
        Handler handler;
    };
    // Every route of the API (defined below the handlers).
    static const Route kRoutes[];

    ManagerApiOptions options;
    std::shared_ptr<FigmaSessions> sessions;
    // Connections to ComfyUI kept open between requests: one per worker thread at most, so a burst of
    // proxied requests neither opens a connection each nor waits for the handshake.
    std::unique_ptr<support::HttpConnectionPool> comfy_connections;
    StateReader state_reader;
    std::atomic<int> port{0};
    std::counting_semaphore<MANAGER_API_JSON_PARSES_AT_ONCE> json_parses{MANAGER_API_JSON_PARSES_AT_ONCE};

    static const Route* match_route(const std::string& method, const std::string& path);

    bool origin_allowed(const std::string& origin) const {
        return std::find(options.allowed_origins.begin(), options.allowed_origins.end(), origin) !=
               options.allowed_origins.end();
    }

    bool caller_allowed(const HttpServerRequest& request) const {
        const std::string suffix = ":" + std::to_string(port.load());
        for (const std::string& host : request.values("Host")) {
            const std::string h = text::lower(text::trim(host));
            if (h != "127.0.0.1" + suffix && h != "localhost" + suffix) return false;
        }
        for (const std::string& origin : request.values("Origin")) {
            if (!origin_allowed(origin)) return false;
        }
        return true;
    }

    void add_cross_origin_headers(const HttpServerRequest& request, HttpServerReply& reply) const {
        const auto origins = request.values("Origin");
        if (origins.size() == 1 && origin_allowed(origins.front())) {
            reply.fields.emplace_back("Access-Control-Allow-Origin", origins.front());
            reply.fields.emplace_back("Vary", "Origin");
        }
        reply.fields.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        reply.fields.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization");
    }

    HttpServerReply send_bytes(const HttpServerRequest& request, int status, std::string body,
                               const std::string& content_type = kJsonType) const {
        HttpServerReply reply{status, {{"Content-Type", content_type}}, std::move(body)};
        add_cross_origin_headers(request, reply);
        return reply;
    }

    HttpServerReply send_json(const HttpServerRequest& request, int status, const Json& value) const {
        return send_bytes(request, status, support::dumps_python(value, {}));
    }

    HttpServerReply send_error(const HttpServerRequest& request, int status,
                               const std::string& message) const {
        return send_json(request, status, Json{{"error", message}});
    }

    HttpServerReply send_proxied(const HttpServerRequest& request, ProxyReply proxied) const {
        HttpServerReply reply =
            send_bytes(request, proxied.status, std::move(proxied.body), proxied.content_type);
        reply.held = std::move(proxied.held);
        return reply;
    }

    // ComfyUI's replies are held under the server's reply budget, on kept connections.
    ProxyReply proxy(const Call& call, const std::string& method, const std::string& path, std::string body,
                     const std::string& content_type) const {
        return proxy_comfy_request(call.state, method, path, std::move(body), content_type,
                                   {comfy_connections.get(), call.request.reply_budget});
    }

    // Refusals of the HTTP layer: once the head has passed the caller check (a body past its
    // limit, a bad Content-Length) they carry the cross-origin headers, so the plugin can read them.
    HttpServerReply error_reply(int status, const std::string& message, const HttpServerRequest* head) const {
        if (head) return send_error(*head, status, message);
        return {status, {{"Content-Type", kJsonType}}, support::dumps_python(Json{{"error", message}}, {})};
    }

    // Runs on an I/O thread: everything decided from the head alone, without blocking.
    HttpHeadDecision on_head(const HttpServerRequest& request) {
        const std::string& method = request.method;
        if (method != "GET" && method != "POST" && method != "OPTIONS") {
            return HttpHeadDecision::answer(
                {501,
                 {{"Content-Type", kJsonType}},
                 support::dumps_python(Json{{"error", "Unsupported method"}}, {})});
        }
        if (!caller_allowed(request))
            return HttpHeadDecision::answer(send_error(request, 403, kCallerRefused));
        if (method == "OPTIONS") {
            HttpServerReply preflight{204, {}, {}};
            add_cross_origin_headers(request, preflight);
            return HttpHeadDecision::answer(std::move(preflight));
        }
        const Route* route = match_route(method, split_target(request.target).path);
        if (!route) return HttpHeadDecision::answer(send_error(request, 404, kNotFound));
        if (route->needs_session && !sessions->is_valid(bearer_token_of(request.value("Authorization")))) {
            return HttpHeadDecision::answer(send_error(request, 401, kSessionRefused));
        }
        auto work = [this, route](HttpServerRequest& full) { return run(*route, full); };
        switch (route->body) {
            case Body::None:
                return HttpHeadDecision::no_body(std::move(work));
            case Body::Forwarded:
                return HttpHeadDecision::read_body(options.max_body_bytes, std::move(work));
            case Body::Parsed:
                return HttpHeadDecision::read_body(options.max_json_body_bytes, std::move(work));
        }
        return HttpHeadDecision::answer(send_error(request, 404, kNotFound));
    }

    // Runs on a worker thread, with the body read.
    HttpServerReply run(const Route& route, HttpServerRequest& request) {
        try {
            const Target target = split_target(request.target);
            const std::shared_ptr<const ServiceState> state = state_reader.load();
            Call call{request, target, *state};
            return (this->*route.handler)(call);
        } catch (const std::exception& e) {
            qCWarning(lcService) << "Local API request failed:" << e.what();
        } catch (...) {
            qCWarning(lcService) << "Local API request failed";
        }
        return send_error(request, 500, "Internal error.");
    }

    HttpServerReply handle_session(Call& call) {
        if (!call.state.running) return send_error(call.request, 503, kNotRunning);
        auto [token, expires_at] = sessions->issue();
        Json session = Json::object();
        session["comfyui_url"] =
            call.state.comfyui_url.empty() ? std::string(COMFY_PROXY_DEFAULT_URL) : call.state.comfyui_url;
        session["expires_at"] = expires_at;
        session["has_comfy_api_key"] = !call.state.comfyui_api_key.empty();
        session["has_recraft_api_key"] = true;
        session["ok"] = true;
        session["token"] = std::move(token);
        return send_json(call.request, 200, session);
    }

    HttpServerReply handle_workflows(Call& call) {
        return send_json(call.request, 200, Json{{"workflows", collect_figma_workflows(call.state)}});
    }

    HttpServerReply handle_history(Call& call) {
        const std::string prompt_id = text::trim(call.target.path.substr(call.target.path.rfind('/') + 1));
        if (prompt_id.empty()) return send_error(call.request, 400, kPromptIdRequired);
        if (!is_plain_path_segment(prompt_id)) return send_error(call.request, 400, kPromptIdInvalid);
        return send_proxied(call.request, proxy(call, "GET", "/history/" + prompt_id, {}, {}));
    }

    HttpServerReply handle_view(Call& call) {
        return send_proxied(call.request, proxy(call, "GET", "/view?" + call.target.query, {}, {}));
    }

    // Uploads reach ComfyUI's one upload endpoint unchanged, neither parsed nor inspected.
    HttpServerReply handle_upload(Call& call) {
        std::string type = call.request.value("Content-Type");
        if (type.empty()) type = "application/octet-stream";
        return send_proxied(call.request,
                            proxy(call, "POST", "/upload/image", std::move(call.request.body), type));
    }

    // One of the few places among the JSON parses, held for the life of the object.
    struct JsonParseSlot {
        std::counting_semaphore<MANAGER_API_JSON_PARSES_AT_ONCE>& gate;
        explicit JsonParseSlot(std::counting_semaphore<MANAGER_API_JSON_PARSES_AT_ONCE>& g) : gate(g) {
            gate.acquire();
        }
        ~JsonParseSlot() { gate.release(); }
        JsonParseSlot(const JsonParseSlot&) = delete;
        JsonParseSlot& operator=(const JsonParseSlot&) = delete;
    };

    HttpServerReply handle_prompt(Call& call) {
        std::string forwarded;
        {
            // The parsed document is many times its text: only a few are held at once.
            const JsonParseSlot slot(json_parses);
            const std::string& body = call.request.body;
            auto payload = support::parse_json_text(
                body.empty() ? std::string_view("{}") : std::string_view(body), support::JsonTop::Object);
            if (!payload) return send_error(call.request, 400, kBadPrompt);
            if (const std::string key = usable_api_key(call.state); !key.empty()) {
                Json& extra = (*payload)["extra_data"];
                if (!extra.is_object()) extra = Json::object();
                extra["api_key_comfy_org"] = key;
            }
            forwarded = support::dumps_python(*payload, {});
        }
        call.request.body = std::string();
        return send_proxied(call.request,
                            proxy(call, "POST", "/prompt", std::move(forwarded), "application/json"));
    }

    HttpServerReply send_recraft(const HttpServerRequest& request, const RecraftReply& reply) const {
        return send_json(request, reply.status, reply.body);
    }

    HttpServerReply handle_recraft_history(Call& call) {
        return send_recraft(call.request, service::handle_recraft_history());
    }

    // Only the parse takes a place among the JSON parses: the generation waits on the network.
    HttpServerReply handle_recraft_generate(Call& call) {
        RecraftReply refusal;
        std::optional<RecraftRequest> request;
        {
            const JsonParseSlot slot(json_parses);
            request = parse_recraft_request(call.request.body, &refusal);
        }
        call.request.body = std::string();
        return send_recraft(call.request, request ? run_recraft_request(*request) : refusal);
    }
};

// Every route of the API; a new one is a row here and a handler in Core.
const ManagerApiServer::Core::Route ManagerApiServer::Core::kRoutes[] = {
    {"GET", "session", false, false, Body::None, &Core::handle_session},
    {"GET", "workflows", false, true, Body::None, &Core::handle_workflows},
    {"GET", "history/", true, true, Body::None, &Core::handle_history},
    {"GET", "view", false, true, Body::None, &Core::handle_view},
    {"GET", "recraft/history", false, true, Body::None, &Core::handle_recraft_history},
    {"POST", "upload/image", false, true, Body::Forwarded, &Core::handle_upload},
    {"POST", "upload/video", false, true, Body::Forwarded, &Core::handle_upload},
    {"POST", "prompt", false, true, Body::Parsed, &Core::handle_prompt},
    {"POST", "recraft/generate", false, true, Body::Parsed, &Core::handle_recraft_generate},
};

const ManagerApiServer::Core::Route* ManagerApiServer::Core::match_route(const std::string& method,
                                                                         const std::string& path) {
    if (path.compare(0, kPrefix.size(), kPrefix) != 0) return nullptr;
    const std::string_view rest = std::string_view(path).substr(kPrefix.size());
    for (const Route& route : kRoutes) {
        if (route.method != method) continue;
        if (route.by_prefix ? rest.starts_with(route.path) : rest == route.path) return &route;
    }
    return nullptr;
}

ManagerApiServer::ManagerApiServer(ManagerApiOptions options)
    : options_(std::move(options)),
      sessions_(options_.sessions ? options_.sessions : std::make_shared<FigmaSessions>()) {}

ManagerApiServer::~ManagerApiServer() {
    stop();
}

FigmaSessions& ManagerApiServer::sessions() {
    return *sessions_;
}

bool ManagerApiServer::running() const {
    return server_ && server_->running();
}

int ManagerApiServer::port() const {
    return server_ ? server_->port() : 0;
}

bool ManagerApiServer::start() {
    if (running()) return true;
    stop();
    // The core outlives the server object while requests are still in progress after a stop.
    auto core = std::make_shared<Core>();
    core->options = options_;
    core->sessions = sessions_;
    core->comfy_connections = std::make_unique<support::HttpConnectionPool>(
        std::max<std::size_t>(options_.limits.worker_threads, 1));
    support::HttpServerOptions server_options;
    server_options.address = "127.0.0.1";
    server_options.port = options_.port;
    server_options.limits = options_.limits;
    server_options.on_head = [core](const HttpServerRequest& head) { return core->on_head(head); };
    server_options.error_reply = [core](int status, const std::string& message,
                                        const HttpServerRequest* head) {
        return core->error_reply(status, message, head);
    };
    auto server = std::make_unique<support::HttpServer>(std::move(server_options));
    core->port = options_.port;
    if (!server->start()) return false;
    core->port = server->port();
    core_ = std::move(core);
    server_ = std::move(server);
    return true;
}

void ManagerApiServer::stop() {
    if (server_) server_->stop();
    server_.reset();
    core_.reset();
}

// ---------------------------------------------------------------------------------------------
// The Manager's one server

namespace {

std::mutex& manager_api_lock() {
    static std::mutex lock;
    return lock;
}

std::unique_ptr<ManagerApiServer>& manager_api_server() {
    static std::unique_ptr<ManagerApiServer> server;
    return server;
}

// Sessions outlive a restart of the server: they end with the process.
std::shared_ptr<FigmaSessions> manager_sessions() {
    static const auto sessions = std::make_shared<FigmaSessions>();
    return sessions;
}

}  // namespace

bool start_manager_api_server(int port) {
    std::lock_guard lock(manager_api_lock());
    auto& server = manager_api_server();
    if (server && server->running()) return true;
    ManagerApiOptions options;
    options.port = port;
    options.allowed_origins = allowed_origins_from_config(config::load_config());
    options.sessions = manager_sessions();
    auto candidate = std::make_unique<ManagerApiServer>(std::move(options));
    if (!candidate->start()) return false;
    server = std::move(candidate);
    return true;
}

void stop_manager_api_server() {
    std::unique_ptr<ManagerApiServer> server;
    {
        std::lock_guard lock(manager_api_lock());
        server = std::move(manager_api_server());
    }
    try {
        if (server) server->stop();
    } catch (...) {
    }
}

}  // namespace orvenmark::service
