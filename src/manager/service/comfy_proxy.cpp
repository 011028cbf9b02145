/*
 * Forwards one request to the ComfyUI server named in the state record and turns the outcome into
 * a reply for the local caller. The server address is worked out first, then decides whether the
 * API key goes along. With a reply budget the body is streamed into a held body that counts
 * against it; without one it is collected whole. A refusal by the budget becomes a 503 and a
 * server that gives no reply a 502.
 */
#include "manager/service/comfy_proxy.h"

#include "support/http_client.h"
#include "support/json_io.h"

#include <charconv>
#include <chrono>
#include <utility>

namespace orvenmark::service {

namespace {

constexpr auto kComfyTimeout = std::chrono::seconds(30);
constexpr const char* kJsonType = "application/json; charset=utf-8";

std::string error_object(const char* message) {
    return support::dumps_python(support::Json{{"error", message}}, {});
}

// The Comfy Org key travels only where it cannot be read on the way: https, or plain http to loopback.
bool key_may_travel_to(const std::string& base) {
    // An address that cannot be parsed gets no key, since neither its scheme nor its host is
    // known.
    const auto parts = support::parse_url(base);
    if (!parts) return false;
    return parts->scheme == "https" || (parts->scheme == "http" && support::is_loopback_host(parts->host));
}

}  // namespace

std::string comfy_base(const ServiceState& state) {
    std::string base = state.comfyui_url.empty() ? std::string(COMFY_PROXY_DEFAULT_URL) : state.comfyui_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string usable_api_key(const ServiceState& state) {
    // Judges the same base address that the request URL is built from, so the check and the
    // destination cannot differ.
    if (state.comfyui_api_key.empty() || !key_may_travel_to(comfy_base(state))) return {};
    return state.comfyui_api_key;
}

ProxyReply proxy_comfy_request(const ServiceState& state, const std::string& method, const std::string& path,
                               std::string body, const std::string& content_type,
                               const ComfyProxyChannel& channel) {
    support::HttpRequest request;
    request.method = method;
    request.url = comfy_base(state) + path;
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    if (const std::string key = usable_api_key(state); !key.empty())
        request.headers.emplace_back("X-API-Key", key);
    request.body = std::move(body);
    request.connect_timeout = kComfyTimeout;
    request.stall_timeout = kComfyTimeout;
    request.total_timeout = std::chrono::milliseconds(0);
    request.connection_pool = channel.pool;
    ProxyReply reply;
    support::HttpResponse response;
    // Both callbacks set this before they stop the transfer; zero afterwards means the budget
    // refused nothing.
    std::uint64_t refused_at = 0;  // the body's size when the budget had no room for it
    if (channel.reply_budget) {
        reply.held = support::HttpHeldBody(channel.reply_budget);
        // An announced length is taken from the budget at once, so no part of a reply that cannot
        // be held is fetched, and readers that ask at once do not each hold a share that fails.
        const auto on_headers = [&](long, const support::HttpHeaders& headers) {
            for (const auto& [name, value] : headers) {
                std::uint64_t length = 0;
                // The whole value must be a number: "12abc" stops short of the end and is passed
                // over, leaving the body to be counted piece by piece as it arrives.
                const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
                if (name != "content-length" || ec != std::errc() || end != value.data() + value.size())
                    continue;
                if (reply.held.reserve(length)) return true;
                refused_at = length;
                return false;
            }
            return true;
        };
        response =
            support::http_request_streamed(request, on_headers, [&](const char* data, std::size_t size) {
                if (reply.held.append(data, size)) return true;
                // With 900 bytes held and a piece of 200 refused, this is 1100, the least the
                // reply would have needed.
                refused_at = reply.held.size() + size;
                return false;
            });
    } else {
        response = support::http_request(request);
    }
    // Tested before replied(), because a transfer stopped by the budget must be reported as a 503
    // and not as an unreachable server. A size above the limit could not fit even an unused
    // budget, so trying again would not help.
    if (refused_at > 0) {
        reply.held.clear();
        const bool never = refused_at > channel.reply_budget->limit();
        return {503, error_object(never ? COMFY_PROXY_TOO_LARGE : COMFY_PROXY_BUSY), kJsonType, {}};
    }
    if (!response.replied()) return {502, error_object(COMFY_PROXY_UNREACHABLE), kJsonType, {}};
    reply.status = static_cast<int>(response.status);
    reply.body = std::move(response.body);
    reply.content_type = response.header("content-type").value_or("application/octet-stream");
    return reply;
}

}  // namespace orvenmark::service
