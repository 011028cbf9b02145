#include "core/desktop_backend.h"

#include "support/http_client.h"
#include "support/json_text.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

namespace orvenmark::core {

namespace {

using support::Json;

// Time to open the connection, within the caller's whole time-out.
constexpr std::chrono::seconds kConnectTimeout{10};

std::mutex& connection_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const DesktopBackendConnection>& connection_slot() {
    static std::shared_ptr<const DesktopBackendConnection> slot;
    return slot;
}

std::shared_ptr<const DesktopBackendConnection> current_connection() {
    std::lock_guard lock(connection_mutex());
    return connection_slot();
}

// The function's address, or a failure before anything is sent: the bearer may travel only over
// https, or over plain http to this computer.
std::string function_url(const DesktopBackendConnection& connection, const std::string& name) {
    std::string base = json_text::trim(connection.base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    const auto parts = support::parse_url(base);
    if (base.empty() || !parts || parts->host.empty()) {
        throw DesktopBackendUnavailable("The Orvenmark backend is not configured; nothing was sent.");
    }
    if (parts->scheme != "https" && !(parts->scheme == "http" && support::is_loopback_host(parts->host))) {
        throw DesktopBackendUnavailable(
            "The Orvenmark backend address must use https (plain http only to this computer); nothing was "
            "sent.");
    }
    return base + DESKTOP_BACKEND_FUNCTIONS_PATH + name;
}

// A token from one of the connection's callbacks; an unreadable account counts as signed out.
std::string token_from(const std::function<std::string()>& source) {
    if (!source) return {};
    try {
        return json_text::trim(source());
    } catch (const std::exception&) {
        return {};
    }
}

std::string reply_message(const std::string& body) {
    const auto parsed = support::parse_json_text(body, support::JsonTop::Object);
    if (!parsed) return {};
    for (const char* field : {"error", "message"}) {
        std::string text = json_text::member_text(*parsed, field);
        if (!text.empty()) return text;
    }
    return {};
}

}  // namespace

void set_desktop_backend(DesktopBackendConnection connection) {
    auto shared = std::make_shared<const DesktopBackendConnection>(std::move(connection));
    std::lock_guard lock(connection_mutex());
    connection_slot() = std::move(shared);
}

Json call_desktop_backend_function(const std::string& name, const Json& payload,
                                   std::chrono::seconds timeout) {
    const auto connection = current_connection();
    if (!connection)
        throw DesktopBackendUnavailable("The Orvenmark backend is not configured; nothing was sent.");

    support::HttpRequest request;
    request.method = "POST";
    request.url = function_url(*connection, name);
    request.body = support::dumps_python(payload, {});
    request.follow_redirects = false;
    request.total_timeout = timeout;
    request.connect_timeout = std::min<std::chrono::milliseconds>(kConnectTimeout, timeout);
    request.max_body_bytes = DESKTOP_BACKEND_MAX_REPLY_BYTES;
    const auto send = [&](const std::string& token) {
        request.headers = {{"apikey", connection->public_key},
                           {"Authorization", "Bearer " + (token.empty() ? connection->public_key : token)},
                           {"Content-Type", "application/json"},
                           {"Accept", "application/json"}};
        return support::http_request(request);
    };

    const std::string token = token_from(connection->access_token);
    support::HttpResponse response = send(token);
    // An access token lives about an hour; the Manager may have been open for longer.
    if (response.replied() && response.status == 401 && !token.empty()) {
        if (const std::string renewed = token_from(connection->renew_access_token); !renewed.empty())
            response = send(renewed);
    }
    if (response.body_too_large) throw DesktopBackendUnavailable(DESKTOP_BACKEND_TOO_LARGE);
    if (!response.replied()) {
        throw DesktopBackendUnavailable("Could not reach the Orvenmark backend: " +
                                        (response.error.empty() ? std::string("no reply") : response.error));
    }
    if (response.status >= 400 && response.status < 500) {
        const std::string message = reply_message(response.body);
        throw DesktopBackendRejected(message.empty() ? std::string(DESKTOP_BACKEND_REJECTED_DEFAULT)
                                                     : message);
    }
    if (response.status < 200 || response.status >= 300) {
        const std::string message = reply_message(response.body);
        throw DesktopBackendUnavailable("The Orvenmark backend failed (HTTP " +
                                        std::to_string(response.status) + ")" +
                                        (message.empty() ? std::string(".") : ": " + message));
    }
    auto parsed = support::parse_json_text(response.body, support::JsonTop::Object);
    if (!parsed)
        throw DesktopBackendUnavailable("The Orvenmark backend sent a reply that could not be read.");
    return std::move(*parsed);
}

}  // namespace orvenmark::core
