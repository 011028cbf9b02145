/*
 * Builds the portal addresses for a browser sign-in and answers the loopback request that ends it.
 * CallbackServer::start hands a request head to handle_callback, which checks method, path, state
 * and account data in that order, fills a CallbackEvent and returns the reply; an event that is
 * not None then goes to the CallbackSink. The state text, the sink and the taken flag live in one
 * shared block that the head handler co-owns. The state given to sign_in_address must be the one
 * the server was built with, and the server must be started first, since the address needs its
 * port.
 */
#include "manager/account/sign_in_callback.h"

#include "support/http_server.h"
#include "support/log.h"
#include "support/secure_token.h"

#include <QByteArray>
#include <QUrl>

#include <algorithm>
#include <map>

namespace orvenmark::sign_in_callback {

namespace {

// The refusals are plain text (the server's own words), never something a browser would render.
constexpr const char* kPlain = "text/plain; charset=utf-8";

// Characters in keep stay as they are. With the default, a "&" or "=" inside a value becomes %26
// or %3D, so a value cannot split the query it is put into.
std::string percent_encoded(const std::string& value, const QByteArray& keep = {}) {
    return QUrl::toPercentEncoding(QString::fromStdString(value), keep).toStdString();
}

// A form-encoded query value: "+" is a blank, %XX a byte.
std::string query_decoded(std::string value) {
    // Blanks are restored before the %XX decoding, while a real plus is still %2B: "a+b%2Bc"
    // becomes "a b%2Bc" and then "a b+c". In the other order that plus would turn into a blank
    // too.
    for (char& c : value)
        if (c == '+') c = ' ';
    return QByteArray::fromPercentEncoding(QByteArray::fromStdString(value)).toStdString();
}

// The first value of each key; a key without "=" or with an empty value reads as empty.
std::map<std::string, std::string> first_values(const std::string& query) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // After a trailing separator start equals the size; the pair is then empty and is skipped. The
    // last pair sets end to the size, so start passes it and the loop ends.
    while (start <= query.size()) {
        std::size_t end = query.find_first_of("&;", start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            // Splitting comes before decoding, so an encoded "&" or "=" stays inside its value.
            // The first "=" divides the pair: "a=b=c" gives key "a" and value "b=c".
            const std::size_t eq = pair.find('=');
            const std::string key = query_decoded(pair.substr(0, eq));
            const std::string value =
                eq == std::string::npos ? std::string() : query_decoded(pair.substr(eq + 1));
            out.emplace(key, value);  // keeps the first
        }
        start = end + 1;
    }
    return out;
}

// A missing key and a key with an empty value give the same result, so handle_callback needs just
// one emptiness test for both.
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
    // The high half of the byte comes first, so 0xA7 is written "a7". Reading each byte as
    // unsigned keeps both indexes within 0 to 15.
    for (unsigned char byte : support::secure_random_bytes(16)) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

bool states_equal(const std::string& a, const std::string& b) {
    // Unequal lengths must count from the start: the loop pads the shorter text with zero bytes,
    // so a text and the same text with a zero byte added would otherwise compare equal.
    unsigned difference = a.size() == b.size() ? 0U : 1U;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Differences are gathered instead of returned at once, so the loop runs over the longer
        // length whatever the texts hold.
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

std::string sign_in_address(const std::string& portal, const std::string& state, int port,
                            const std::string& email) {
    // The host is the literal address that start() binds. The port has to come from a running
    // server, because port() gives 0 before start().
    const std::string callback = "http://127.0.0.1:" + std::to_string(port) + CALLBACK_PATH;
    std::string query = "desktop=1&desktop_state=" + percent_encoded(state) +
                        "&desktop_redirect=" + percent_encoded(callback);
    if (!email.empty()) query += "&email=" + percent_encoded(email);
    return join_query(portal, query);
}

std::string reset_password_address(const std::string& portal, const std::string& email) {
    if (email.empty()) return portal;
    return join_query(portal, "email=" + percent_encoded(email, "/"));
}

CallbackReply handle_callback(const std::string& method, const std::string& target, const std::string& state,
                              std::atomic<bool>& taken, CallbackEvent& event) {
    // Clears whatever the caller passed in. The returns below that set no kind leave it at None,
    // which tells start() that there is nothing to post.
    event = {};
    if (method != "GET") return {501, kPlain, "Unsupported method"};
    const std::size_t mark = target.find('?');
    // Without a "?" mark is npos and the whole target is the path. The comparison is exact and on
    // the raw text, so "/callback/" gets a 404.
    const std::string path = target.substr(0, mark);
    if (path != CALLBACK_PATH) return {404, kPlain, "Not found"};
    const auto params = first_values(mark == std::string::npos ? std::string() : target.substr(mark + 1));
    // A callback after the one that was taken is refused quietly: the sign-in is over.
    if (taken.load()) return {400, kPlain, "Invalid state"};
    // An empty expected state refuses the request, since a callback without a state would
    // otherwise match it. The refusal is reported as an event but leaves taken false, so a correct
    // callback can still arrive afterwards.
    if (state.empty() || !states_equal(value_of(params, "state"), state)) {
        event.kind = CallbackEvent::Kind::Refused;
        event.error = TEXT_STATE_MISMATCH;
        return {400, kPlain, "Invalid state"};
    }
    const std::string email = value_of(params, "email");
    const std::string access = value_of(params, "access_token");
    // The e-mail and the access token are required; the license key and the refresh token may be
    // missing and are then passed on as empty texts.
    if (email.empty() || access.empty()) {
        event.kind = CallbackEvent::Kind::Refused;
        event.error = TEXT_NO_ACCOUNT_DATA;
        return {400, kPlain, "Missing account data"};
    }
    bool expected = false;
    // The flag is claimed after the other checks, so a refused request cannot use it up. Two
    // requests may both get past the load above; the exchange lets one win, and the other returns
    // with kind None and posts nothing.
    if (!taken.compare_exchange_strong(expected, true)) return {400, kPlain, "Invalid state"};
    event.kind = CallbackEvent::Kind::Received;
    event.email = email;
    event.license_key = value_of(params, "license_key");
    event.access_token = access;
    event.refresh_token = value_of(params, "refresh_token");
    return {200, "text/html; charset=utf-8", confirmation_page()};
}

const std::string& confirmation_page() {
    // Built on the first call and kept, so the returned reference stays valid. The raw text is cut
    // in two at the place where the icon address goes in.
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
<img src=")HTML") + CONFIRMATION_ICON_URL +
                                    R"HTML(" alt="Orvenmark">
<h1>Connected to Orvenmark</h1>
<p>You can close this page now.</p>
</div>
</body>
</html>
)HTML";
    return page;
}

void CallbackSink::post(const CallbackEvent& event) {
    // The lock is held while deliver_ runs, so close() waits for a delivery in progress. The
    // receiver must not call post() or close() on the same sink from inside deliver_: the mutex is
    // not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_ && deliver_) deliver_(event);
}

void CallbackSink::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing opens the sink again; later events are dropped without a word to the sender.
    open_ = false;
}

// State the I/O threads use; shared, since stop() does not wait for a head being handled.
struct CallbackServer::Shared {
    // Set in the constructor, before the server's threads exist, and just read after that, so the
    // handler needs no lock for it.
    std::string state;
    std::shared_ptr<CallbackSink> sink;
    std::atomic<bool> taken{false};
};

CallbackServer::CallbackServer(std::string state, std::shared_ptr<CallbackSink> sink,
                               CallbackServerLimits limits)
    : shared_(std::make_shared<Shared>()), limits_(limits) {
    shared_->state = std::move(state);
    shared_->sink = std::move(sink);
}

CallbackServer::~CallbackServer() {
    stop();
}

bool CallbackServer::start(std::string* error) {
    // A second call on a running server keeps its port, so an address already given to the browser
    // stays good.
    if (server_) return true;
    support::HttpServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.limits.head_bytes = limits_.head_bytes;
    // One timeout serves as the head, body and write deadline, so changing read_timeout moves all
    // three.
    options.limits.head_deadline = limits_.read_timeout;
    options.limits.body_deadline = limits_.read_timeout;
    options.limits.write_deadline = limits_.read_timeout;
    options.limits.max_connections = limits_.connections;
    options.limits.io_threads = 1;
    options.limits.worker_threads = 1;
    std::shared_ptr<Shared> shared = shared_;
    // Every request is answered from its head; nothing is logged.
    options.on_head = [shared](const support::HttpServerRequest& head) {
        support::HttpServerReply out;
        // An exception, also one thrown by the receiver inside post(), becomes a 500 reply here
        // instead of leaving the handler.
        try {
            CallbackEvent event;
            const CallbackReply reply =
                handle_callback(head.method, head.target, shared->state, shared->taken, event);
            out.status = reply.status;
            out.fields = {{"Content-Type", reply.content_type}};
            out.body = reply.body;
            if (event.kind != CallbackEvent::Kind::None && shared->sink) shared->sink->post(event);
        } catch (...) {
            out = {500, {{"Content-Type", kPlain}}, "Internal error"};
        }
        return support::HttpHeadDecision::answer(std::move(out));
    };
    options.error_reply = [](int status, const std::string& message, const support::HttpServerRequest*) {
        return support::HttpServerReply{status, {{"Content-Type", kPlain}}, message};
    };
    // Kept in a local until start() succeeds. After a failed bind server_ is still null, port()
    // still gives 0 and start() can be called again.
    auto server = std::make_unique<support::HttpServer>(std::move(options));
    if (!server->start()) {
        if (error) *error = "could not bind 127.0.0.1";
        return false;
    }
    server_ = std::move(server);
    return true;
}

int CallbackServer::port() const {
    return server_ ? server_->port() : 0;
}

void CallbackServer::stop() {
    if (!server_) return;
    server_->stop();
    // With server_ null, another stop() does nothing and port() gives 0. The taken flag is not
    // reset, so a new sign-in needs a new CallbackServer.
    server_.reset();
}

}  // namespace orvenmark::sign_in_callback
