#include "manager/service/local_api.h"

#include "support/json_text.h"
#include "manager/service/figma_payloads.h"
#include "manager/service/http_task_queue.h"
#include "manager/service/recraft.h"
#include "manager/service/secure_token.h"
#include "manager/service/state.h"
#include "support/http_client.h"
#include "support/json_io.h"
#include "support/log.h"

#include <httplib.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace orvenmark::service {

namespace {

using support::Json;

constexpr std::string_view kPrefix = "/orvenmark/figma/";
constexpr std::string_view kHistoryPrefix = "/orvenmark/figma/history/";
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kDefaultComfyUrl = "http://127.0.0.1:8288";
constexpr const char* kNotRunning = "Orvenmark Manager is not running.";
constexpr const char* kSessionRefused = "Figma session is missing or expired. Reopen the plugin from Figma.";
constexpr const char* kUnreachable = "Could not reach ComfyUI from Orvenmark Manager.";
constexpr const char* kPromptIdRequired = "Prompt id is required.";
constexpr const char* kBadPrompt = "Prompt payload must be valid JSON.";
constexpr const char* kNotFound = "Not found";
constexpr const char* kCallerRefused = "Request refused: only the Figma plugin on this computer may call this API.";
constexpr const char* kBadContentLength = "Content-Length must be a whole number.";
constexpr const char* kBodyTooLarge = "Request body is too large.";
constexpr auto kComfyTimeout = std::chrono::seconds(30);
// Where the caller's Content-Type waits while the body is read: the library would otherwise parse a
// multipart upload into parts and drop the bytes that ComfyUI must receive unchanged.
constexpr const char* kCallerContentType = "X-Orvenmark-Caller-Content-Type";

std::string trimmed(std::string_view text) { return json_text::trim(text); }
std::string lowered(std::string_view text) { return json_text::lower(text); }

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

enum class Route {
    None,
    Session,
    Workflows,
    History,
    View,
    RecraftHistory,
    UploadImage,
    UploadVideo,
    Prompt,
    RecraftGenerate,
};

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

Route match_route(const std::string& method, const std::string& path) {
    if (path.compare(0, kPrefix.size(), kPrefix) != 0) return Route::None;
    const std::string_view rest = std::string_view(path).substr(kPrefix.size());
    if (method == "GET") {
        if (rest == "session") return Route::Session;
        if (rest == "workflows") return Route::Workflows;
        if (rest == "view") return Route::View;
        if (rest == "recraft/history") return Route::RecraftHistory;
        if (path.compare(0, kHistoryPrefix.size(), kHistoryPrefix) == 0) return Route::History;
    } else if (method == "POST") {
        if (rest == "upload/image") return Route::UploadImage;
        if (rest == "upload/video") return Route::UploadVideo;
        if (rest == "prompt") return Route::Prompt;
        if (rest == "recraft/generate") return Route::RecraftGenerate;
    }
    return Route::None;
}

bool takes_body(Route route) {
    return route == Route::UploadImage || route == Route::UploadVideo || route == Route::Prompt ||
           route == Route::RecraftGenerate;
}

std::vector<std::string> header_values(const httplib::Request& request, const char* name) {
    std::vector<std::string> values;
    const auto range = request.headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
    return values;
}

// Content-Length: missing or empty is 0, a negative number means no body; anything but an
// optionally signed run of digits is refused. Disagreeing repeats are refused too.
struct BodyLength {
    bool valid = true;
    bool exceeds = false;  // larger than any cap
    long long value = 0;
};

BodyLength parse_content_length(const httplib::Request& request) {
    BodyLength result;
    std::optional<std::string> seen;
    for (const std::string& raw : header_values(request, "Content-Length")) {
        const std::string text = trimmed(raw);
        if (seen && *seen != text) return {false, false, 0};
        seen = text;
    }
    if (!seen || seen->empty()) return result;
    std::string_view digits = *seen;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return {false, false, 0};
    }
    const std::size_t significant = digits.find_first_not_of('0');
    if (significant != std::string_view::npos && digits.size() - significant > 18) {
        result.exceeds = !negative;
        result.value = negative ? -1 : 0;
        return result;
    }
    result.value = std::stoll(std::string(digits));
    if (negative) result.value = -result.value;
    return result;
}

bool is_chunked(const httplib::Request& request) {
    return lowered(request.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
}

std::string comfy_base(const ServiceState& state) {
    std::string base = state.comfyui_url.empty() ? std::string(kDefaultComfyUrl) : state.comfyui_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// The Comfy Org key travels only where it cannot be read on the way: https, or plain http to loopback.
bool key_may_travel_to(const std::string& base) {
    const auto parts = support::parse_url(base);
    if (!parts) return false;
    return parts->scheme == "https" || (parts->scheme == "http" && support::is_loopback_host(parts->host));
}

std::string usable_api_key(const ServiceState& state) {
    if (state.comfyui_api_key.empty() || !key_may_travel_to(comfy_base(state))) return {};
    return state.comfyui_api_key;
}

struct ProxyReply {
    int status = 502;
    std::string body;
    std::string content_type;
};

ProxyReply proxy_comfy_request(const ServiceState& state, const std::string& method, const std::string& path,
                               std::string body, const std::string& content_type) {
    support::HttpRequest request;
    request.method = method;
    request.url = comfy_base(state) + path;
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    if (const std::string key = usable_api_key(state); !key.empty()) request.headers.emplace_back("X-API-Key", key);
    request.body = std::move(body);
    request.connect_timeout = kComfyTimeout;
    request.stall_timeout = kComfyTimeout;
    request.total_timeout = std::chrono::milliseconds(0);
    support::HttpResponse response = support::http_request(request);
    if (!response.replied()) {
        return {502, support::dumps_python(Json{{"error", kUnreachable}}, {}), kJsonType};
    }
    ProxyReply reply;
    reply.status = static_cast<int>(response.status);
    reply.body = std::move(response.body);
    reply.content_type = response.header("content-type").value_or("application/octet-stream");
    return reply;
}

const char* library_error_text(int status) {
    switch (status) {
    case 400: return "Bad request.";
    case 413: return kBodyTooLarge;
    case 414: return "Request target is too long.";
    case 416: return "Range not satisfiable.";
    default: return "Request failed.";
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Allowed origins

std::vector<std::string> default_allowed_origins() { return {"null", "https://www.figma.com"}; }

std::vector<std::string> allowed_origins_from_config(const config::ConfigDocument& document) {
    if (!document.is_object()) return default_allowed_origins();
    const auto it = document.find("figma_allowed_origins");
    if (it == document.end() || !it->is_array()) return default_allowed_origins();
    std::vector<std::string> origins;
    for (const Json& item : *it) {
        if (!item.is_string()) continue;
        std::string origin = trimmed(item.get_ref<const std::string&>());
        if (!origin.empty()) origins.push_back(std::move(origin));
    }
    return origins;
}

// ---------------------------------------------------------------------------------------------
// Sessions

struct FigmaSessions::Impl {
    Clock clock;
    double ttl = FIGMA_SESSION_TTL_SECONDS;
    mutable std::mutex mutex;
    // Expiry order beside the token index, so pruning and eviction touch only what they remove.
    std::multimap<double, std::string> by_expiry;
    std::unordered_map<std::string, std::multimap<double, std::string>::iterator> by_token;

    void erase(std::multimap<double, std::string>::iterator it) {
        by_token.erase(it->second);
        by_expiry.erase(it);
    }
    void prune_locked(double now) {
        while (!by_expiry.empty() && by_expiry.begin()->first <= now) erase(by_expiry.begin());
    }
};

FigmaSessions::FigmaSessions(Clock clock, double ttl_seconds) : impl_(std::make_shared<Impl>()) {
    impl_->clock = clock ? std::move(clock) : Clock(wall_clock_seconds);
    impl_->ttl = ttl_seconds;
}

double FigmaSessions::now() const { return impl_->clock(); }

std::pair<std::string, std::int64_t> FigmaSessions::issue() {
    std::string token = secure_url_token(32);
    const double now_s = now();
    const double expiry = now_s + impl_->ttl;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->prune_locked(now_s);
        impl_->by_token[token] = impl_->by_expiry.emplace(expiry, token);
    }
    return {std::move(token), static_cast<std::int64_t>(std::floor(expiry))};
}

bool FigmaSessions::is_valid(const std::string& token) {
    if (token.empty()) return false;
    const double now_s = now();
    std::lock_guard lock(impl_->mutex);
    impl_->prune_locked(now_s);
    const auto it = impl_->by_token.find(token);
    return it != impl_->by_token.end() && it->second->first > now_s;
}

void FigmaSessions::prune(double now_s) {
    std::lock_guard lock(impl_->mutex);
    impl_->prune_locked(now_s);
}

void FigmaSessions::prune() { prune(now()); }

std::size_t FigmaSessions::size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->by_token.size();
}

std::string bearer_token_of(const std::string& authorization) {
    const std::string value = trimmed(authorization);
    if (value.size() < 7 || lowered(std::string_view(value).substr(0, 6)) != "bearer" || value[6] != ' ') return {};
    return trimmed(std::string_view(value).substr(7));
}

// ---------------------------------------------------------------------------------------------
// The server

// cpp-httplib listens with a backlog of 5: a few parallel clients (a browser opens up to six) would
// overflow it, and each dropped SYN costs its client a one-second retransmit. The listening socket
// is protected in httplib::Server, hence this shim that widens the backlog after binding.
class WideBacklogServer : public httplib::Server {
public:
    void widen_backlog() { ::listen(svr_sock_, MANAGER_API_LISTEN_BACKLOG); }
};

struct ManagerApiServer::Core {
    ManagerApiOptions options;
    std::shared_ptr<FigmaSessions> sessions;
    WideBacklogServer server;
    int port = 0;
    std::atomic<bool> loop_ended{false};
    std::mutex queue_mutex;
    std::function<void()> stop_queue;  // set when the serving loop has made its worker pool

    using HandlerResponse = httplib::Server::HandlerResponse;

    bool caller_allowed(const httplib::Request& request) const {
        const std::string suffix = ":" + std::to_string(port);
        for (const std::string& host : header_values(request, "Host")) {
            const std::string h = lowered(trimmed(host));
            if (h != "127.0.0.1" + suffix && h != "localhost" + suffix) return false;
        }
        for (const std::string& origin : header_values(request, "Origin")) {
            if (std::find(options.allowed_origins.begin(), options.allowed_origins.end(), origin) ==
                options.allowed_origins.end()) {
                return false;
            }
        }
        return true;
    }

    void add_cross_origin_headers(const httplib::Request& request, httplib::Response& response) const {
        const auto origins = header_values(request, "Origin");
        if (origins.size() == 1 && std::find(options.allowed_origins.begin(), options.allowed_origins.end(),
                                             origins.front()) != options.allowed_origins.end()) {
            response.set_header("Access-Control-Allow-Origin", origins.front());
            response.set_header("Vary", "Origin");
        }
        response.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        response.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
    }

    void send_bytes(const httplib::Request& request, httplib::Response& response, int status, const std::string& body,
                    const std::string& content_type = kJsonType) const {
        response.status = status;
        add_cross_origin_headers(request, response);
        response.set_content(body, content_type);
    }

    void send_json(const httplib::Request& request, httplib::Response& response, int status, const Json& value) const {
        send_bytes(request, response, status, support::dumps_python(value, {}));
    }

    void send_error(const httplib::Request& request, httplib::Response& response, int status,
                    const std::string& message) const {
        send_json(request, response, status, Json{{"error", message}});
    }

    void send_recraft(const httplib::Request& request, httplib::Response& response, const RecraftReply& reply) const {
        send_json(request, response, reply.status, reply.body);
    }

    void send_proxied(const httplib::Request& request, httplib::Response& response, const ProxyReply& reply) const {
        send_bytes(request, response, reply.status, reply.body, reply.content_type);
    }

    // Everything that can be decided before the body is read; Unhandled means "read the body and
    // come back through handle_with_body".
    HandlerResponse before_body(const httplib::Request& request, httplib::Response& response) {
        // The library hands the request over as const, but it is its own mutable object.
        auto& editable = const_cast<httplib::Request&>(request);
        // A Range header would make the library cut our replies; the API always answers whole bodies.
        editable.ranges.clear();
        editable.headers.erase(kCallerContentType);
        const std::string& method = request.method;
        if (method != "GET" && method != "POST" && method != "OPTIONS") {
            response.status = 501;
            response.set_content(support::dumps_python(Json{{"error", "Unsupported method"}}, {}), kJsonType);
            return HandlerResponse::Handled;
        }
        if (!caller_allowed(request)) {
            send_error(request, response, 403, kCallerRefused);
            return HandlerResponse::Handled;
        }
        if (method == "OPTIONS") {
            response.status = 204;
            add_cross_origin_headers(request, response);
            return HandlerResponse::Handled;
        }
        const Target target = split_target(request.target);
        const Route route = match_route(method, target.path);
        if (route == Route::None) {
            send_error(request, response, 404, kNotFound);
            return HandlerResponse::Handled;
        }
        if (!takes_body(route)) {
            handle(route, request, target, std::string(), response, true);
            return HandlerResponse::Handled;
        }
        if (!session_ok(request, response)) return HandlerResponse::Handled;
        const BodyLength length = parse_content_length(request);
        if (!length.valid) {
            send_error(request, response, 400, kBadContentLength);
            return HandlerResponse::Handled;
        }
        if (length.exceeds || (length.value > 0 && static_cast<unsigned long long>(length.value) > options.max_body_bytes)) {
            send_error(request, response, 413, kBodyTooLarge);
            return HandlerResponse::Handled;
        }
        if (length.value <= 0 && !is_chunked(request)) {
            handle(route, request, target, std::string(), response, false);
            return HandlerResponse::Handled;
        }
        if (const auto type = editable.headers.find("Content-Type"); type != editable.headers.end()) {
            editable.headers.emplace(kCallerContentType, type->second);
            type->second = "application/octet-stream";
        }
        return HandlerResponse::Unhandled;
    }

    void handle_with_body(const httplib::Request& request, httplib::Response& response) {
        const Target target = split_target(request.target);
        handle(match_route(request.method, target.path), request, target, request.body, response, false);
    }

    bool session_ok(const httplib::Request& request, httplib::Response& response) {
        if (sessions->is_valid(bearer_token_of(request.get_header_value("Authorization")))) return true;
        send_error(request, response, 401, kSessionRefused);
        return false;
    }

    void handle(Route route, const httplib::Request& request, const Target& target, std::string body,
                httplib::Response& response, bool check_session) {
        try {
            if (route != Route::Session && check_session && !session_ok(request, response)) return;
            const ServiceState state = ServiceState::load();
            switch (route) {
            case Route::Session: return handle_session(request, response, state);
            case Route::Workflows:
                return send_json(request, response, 200, Json{{"workflows", collect_figma_workflows(state)}});
            case Route::History: {
                const std::string prompt_id = trimmed(target.path.substr(target.path.rfind('/') + 1));
                if (prompt_id.empty()) return send_error(request, response, 400, kPromptIdRequired);
                return send_proxied(request, response, proxy_comfy_request(state, "GET", "/history/" + prompt_id, {}, {}));
            }
            case Route::View:
                return send_proxied(request, response, proxy_comfy_request(state, "GET", "/view?" + target.query, {}, {}));
            case Route::UploadImage:
            case Route::UploadVideo: {
                std::string type = request.has_header(kCallerContentType) ? request.get_header_value(kCallerContentType)
                                                                          : request.get_header_value("Content-Type");
                if (type.empty()) type = "application/octet-stream";
                return send_proxied(request, response,
                                    proxy_comfy_request(state, "POST", "/upload/image", std::move(body), type));
            }
            case Route::Prompt: return handle_prompt(request, response, state, body);
            case Route::RecraftHistory: return send_recraft(request, response, handle_recraft_history());
            case Route::RecraftGenerate: return send_recraft(request, response, handle_recraft_generate(body));
            case Route::None: return send_error(request, response, 404, kNotFound);
            }
        } catch (const std::exception& e) {
            qCWarning(lcService) << "Local API request failed:" << e.what();
            response.headers.clear();
            send_error(request, response, 500, "Internal error.");
        } catch (...) {
            response.headers.clear();
            send_error(request, response, 500, "Internal error.");
        }
    }

    void handle_session(const httplib::Request& request, httplib::Response& response, const ServiceState& state) {
        if (!state.running) return send_error(request, response, 503, kNotRunning);
        auto [token, expires_at] = sessions->issue();
        Json session = Json::object();
        session["comfyui_url"] = state.comfyui_url.empty() ? std::string(kDefaultComfyUrl) : state.comfyui_url;
        session["expires_at"] = expires_at;
        session["has_comfy_api_key"] = !state.comfyui_api_key.empty();
        session["has_recraft_api_key"] = true;
        session["ok"] = true;
        session["token"] = std::move(token);
        send_json(request, response, 200, session);
    }

    void handle_prompt(const httplib::Request& request, httplib::Response& response, const ServiceState& state,
                       const std::string& body) {
        auto payload = support::parse_json_text(body.empty() ? std::string_view("{}") : std::string_view(body),
                                                support::JsonTop::Object);
        if (!payload) return send_error(request, response, 400, kBadPrompt);
        if (const std::string key = usable_api_key(state); !key.empty()) {
            Json& extra = (*payload)["extra_data"];
            if (!extra.is_object()) extra = Json::object();
            extra["api_key_comfy_org"] = key;
        }
        send_proxied(request, response,
                     proxy_comfy_request(state, "POST", "/prompt", support::dumps_python(*payload, {}), "application/json"));
    }
};

ManagerApiServer::ManagerApiServer(ManagerApiOptions options)
    : options_(std::move(options)),
      sessions_(options_.sessions ? options_.sessions : std::make_shared<FigmaSessions>()) {}

ManagerApiServer::~ManagerApiServer() { stop(); }

FigmaSessions& ManagerApiServer::sessions() { return *sessions_; }

bool ManagerApiServer::running() const { return core_ && !core_->loop_ended && core_->server.is_running(); }

int ManagerApiServer::port() const { return core_ ? core_->port : 0; }

bool ManagerApiServer::start() {
    if (running()) return true;
    stop();
    auto core = std::make_shared<Core>();
    core->options = options_;
    core->sessions = sessions_;
    WideBacklogServer& server = core->server;
    // Plain SO_REUSEADDR: the library's default SO_REUSEPORT would let a second program share the port.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(options_.read_timeout_s, 0);
    server.set_payload_max_length(options_.max_body_bytes);
    const std::weak_ptr<Core> weak = core;
    const std::size_t threads = options_.worker_threads;
    const std::size_t waiting = options_.max_waiting;
    server.new_task_queue = [weak, threads, waiting]() -> httplib::TaskQueue* {
        const std::shared_ptr<Core> owner = weak.lock();
        auto* queue = new BoundedTaskQueue(threads, waiting, owner);
        if (owner) {
            std::lock_guard lock(owner->queue_mutex);
            owner->stop_queue = queue->shutdown_handle();
        }
        return queue;
    };
    Core* raw = core.get();
    server.set_pre_routing_handler(
        [raw](const httplib::Request& request, httplib::Response& response) { return raw->before_body(request, response); });
    server.Post(".*", [raw](const httplib::Request& request, httplib::Response& response) {
        raw->handle_with_body(request, response);
    });
    // Replies the library writes itself (malformed requests, oversized chunked bodies) get an error object too.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) return Core::HandlerResponse::Unhandled;
        response.set_content(support::dumps_python(Json{{"error", library_error_text(response.status)}}, {}), kJsonType);
        return Core::HandlerResponse::Handled;
    }));

    if (options_.port == 0) {
        const int bound = server.bind_to_any_port("127.0.0.1");
        if (bound <= 0) return false;
        core->port = bound;
    } else {
        if (!server.bind_to_port("127.0.0.1", options_.port)) return false;
        core->port = options_.port;
    }
    server.widen_backlog();
    listener_ = std::thread([core] {
        try {
            core->server.listen_after_bind();
        } catch (const std::exception& e) {
            qCWarning(lcService) << "Local API serving loop failed:" << e.what();
        }
        core->loop_ended = true;
    });
    // stop() is a no-op until the loop has begun, so do not hand out a server that cannot be stopped.
    while (!core->server.is_running() && !core->loop_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    core_ = std::move(core);
    return !core_->loop_ended;
}

void ManagerApiServer::stop() {
    if (core_) {
        core_->server.stop();
        // The accepting thread may be waiting for room in a full queue; release it so the loop can end.
        std::function<void()> stop_queue;
        {
            std::lock_guard lock(core_->queue_mutex);
            stop_queue = core_->stop_queue;
        }
        if (stop_queue) stop_queue();
    }
    if (listener_.joinable()) listener_.join();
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
