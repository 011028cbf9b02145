#include "manager/account/sign_in_callback.h"

#include "manager/service/secure_token.h"
#include "support/log.h"

#include <httplib.h>

#include <QByteArray>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

namespace orvenmark::sign_in_callback {

namespace {

// The refusals are plain text (the server's own words), never something a browser would render.
constexpr const char* kPlain = "text/plain; charset=utf-8";

std::string percent_encoded(const std::string& value, const QByteArray& keep = {}) {
    return QUrl::toPercentEncoding(QString::fromStdString(value), keep).toStdString();
}

// A form-encoded query value: "+" is a blank, %XX a byte.
std::string query_decoded(std::string value) {
    for (char& c : value)
        if (c == '+') c = ' ';
    return QByteArray::fromPercentEncoding(QByteArray::fromStdString(value)).toStdString();
}

// The first value of each key; a key without "=" or with an empty value reads as empty.
std::map<std::string, std::string> first_values(const std::string& query) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find_first_of("&;", start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            const std::string key = query_decoded(pair.substr(0, eq));
            const std::string value = eq == std::string::npos ? std::string() : query_decoded(pair.substr(eq + 1));
            out.emplace(key, value);  // keeps the first
        }
        start = end + 1;
    }
    return out;
}

std::string value_of(const std::map<std::string, std::string>& params, const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}

std::string join_query(const std::string& base, const std::string& query) {
    return base + (base.find('?') == std::string::npos ? "?" : "&") + query;
}

}  // namespace

std::string new_desktop_state() {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : service::secure_random_bytes(16)) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

bool states_equal(const std::string& a, const std::string& b) {
    unsigned difference = a.size() == b.size() ? 0U : 1U;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

std::string sign_in_address(const std::string& portal, const std::string& state, int port, const std::string& email) {
    const std::string callback = "http://127.0.0.1:" + std::to_string(port) + CALLBACK_PATH;
    std::string query = "desktop=1&desktop_state=" + percent_encoded(state) + "&desktop_redirect=" + percent_encoded(callback);
    if (!email.empty()) query += "&email=" + percent_encoded(email);
    return join_query(portal, query);
}

std::string reset_password_address(const std::string& portal, const std::string& email) {
    if (email.empty()) return portal;
    return join_query(portal, "email=" + percent_encoded(email, "/"));
}

CallbackReply handle_callback(const std::string& method, const std::string& target, const std::string& state,
                              std::atomic<bool>& taken, CallbackEvent& event) {
    event = {};
    if (method != "GET") return {501, kPlain, "Unsupported method"};
    const std::size_t mark = target.find('?');
    const std::string path = target.substr(0, mark);
    if (path != CALLBACK_PATH) return {404, kPlain, "Not found"};
    const auto params = first_values(mark == std::string::npos ? std::string() : target.substr(mark + 1));
    // A callback after the one that was taken is refused quietly: the sign-in is over.
    if (taken.load()) return {400, kPlain, "Invalid state"};
    if (state.empty() || !states_equal(value_of(params, "state"), state)) {
        event.kind = CallbackEvent::Kind::Refused;
        event.error = TEXT_STATE_MISMATCH;
        return {400, kPlain, "Invalid state"};
    }
    const std::string email = value_of(params, "email");
    const std::string access = value_of(params, "access_token");
    if (email.empty() || access.empty()) {
        event.kind = CallbackEvent::Kind::Refused;
        event.error = TEXT_NO_ACCOUNT_DATA;
        return {400, kPlain, "Missing account data"};
    }
    bool expected = false;
    if (!taken.compare_exchange_strong(expected, true)) return {400, kPlain, "Invalid state"};
    event.kind = CallbackEvent::Kind::Received;
    event.email = email;
    event.license_key = value_of(params, "license_key");
    event.access_token = access;
    event.refresh_token = value_of(params, "refresh_token");
    return {200, "text/html; charset=utf-8", confirmation_page()};
}

const std::string& confirmation_page() {
    static const std::string page = std::string(R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Orvenmark</title>
<style>
* { margin: 0; padding: 0; box-sizing: border-box; }
body { font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; background: #0a0a0a; color: #e0e0e0;
       display: flex; align-items: center; justify-content: center; min-height: 100vh; text-align: center; }
.card { padding: 3rem 2rem; }
.card img { width: 64px; height: 64px; margin-bottom: 1.5rem; border-radius: 12px; }
h1 { font-size: 1.2rem; font-weight: 600; color: #ffffff; margin-bottom: .5rem; }
p { font-size: .85rem; color: #666; }
</style>
</head>
<body>
<div class="card">
<img src=")HTML") + CONFIRMATION_ICON_URL + R"HTML(" alt="Orvenmark">
<h1>Connected to Orvenmark</h1>
<p>You can close this page now.</p>
</div>
</body>
</html>
)HTML";
    return page;
}

void CallbackSink::post(const CallbackEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_ && deliver_) deliver_(event);
}

void CallbackSink::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
}

CallbackServer::CallbackServer(std::string state, std::shared_ptr<CallbackSink> sink, CallbackServerLimits limits)
    : state_(std::move(state)), sink_(std::move(sink)), limits_(limits) {}

CallbackServer::~CallbackServer() { stop(); }

bool CallbackServer::start(std::string* error) {
    if (server_) return true;
    auto server = std::make_unique<httplib::Server>();
    const std::size_t threads = limits_.threads;
    server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server->set_keep_alive_max_count(1);
    server->set_payload_max_length(limits_.body_bytes);
    server->set_read_timeout(limits_.read_timeout);
    server->set_write_timeout(limits_.read_timeout);
    // Every request, whatever its method or path, is answered here; nothing is logged.
    server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        try {
            CallbackEvent event;
            const CallbackReply reply = handle_callback(req.method, req.target, state_, taken_, event);
            res.status = reply.status;
            res.body = reply.body;
            if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
            if (event.kind != CallbackEvent::Kind::None && sink_) sink_->post(event);
        } catch (...) {
            res.status = 500;
            res.set_content("Internal error", "text/plain; charset=utf-8");
        }
        return httplib::Server::HandlerResponse::Handled;
    });
    const int port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        if (error) *error = "could not bind 127.0.0.1 (" + std::string(std::strerror(errno)) + ")";
        return false;
    }
    port_ = port;
    httplib::Server* raw = server.get();
    server_ = std::move(server);
    thread_ = std::make_unique<std::thread>([raw] { raw->listen_after_bind(); });
    // stop() only ends a loop that has begun; wait for it so a quick stop cannot miss it.
    for (int i = 0; i < 2000 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void CallbackServer::stop() {
    if (!server_) return;
    server_->stop();
    if (thread_ && thread_->joinable()) thread_->join();
    thread_.reset();
    server_.reset();
    port_ = 0;
}

}  // namespace orvenmark::sign_in_callback
