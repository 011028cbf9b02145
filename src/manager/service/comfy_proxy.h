#pragma once
// Requests the local plugin API forwards to the ComfyUI server named in the state record, with the
// user's Comfy Org API key added where it may travel.
#include "manager/service/state.h"
#include "support/http_client.h"
#include "support/http_server.h"

#include <memory>
#include <string>

namespace orvenmark::service {

inline constexpr const char* COMFY_PROXY_DEFAULT_URL = "http://127.0.0.1:8288";
inline constexpr const char* COMFY_PROXY_UNREACHABLE = "Could not reach ComfyUI from Orvenmark Manager.";

inline constexpr const char* COMFY_PROXY_BUSY =
    "Orvenmark Manager is passing on other large replies; try again shortly.";
inline constexpr const char* COMFY_PROXY_TOO_LARGE =
    "ComfyUI's reply is larger than Orvenmark Manager passes on.";

struct ProxyReply {
    int status = 502;
    std::string body;  // the API's own error objects
    std::string content_type;
    support::HttpHeldBody held{};  // ComfyUI's reply body, when a reply budget was given
};

// How requests reach ComfyUI: kept connections from a pool (nothing: a new connection each time),
// and the budget the reply body is held under (nothing: held whole in ProxyReply::body).
struct ComfyProxyChannel {
    support::HttpConnectionPool* pool = nullptr;
    std::shared_ptr<support::HttpReplyBudget> reply_budget;
};

// The state's comfyui_url without trailing slashes ("http://127.0.0.1:8288" when empty).
std::string comfy_base(const ServiceState& state);

// The Comfy Org key when one is configured and ComfyUI is reached over https or on loopback;
// otherwise "": the key never travels in clear to another host.
std::string usable_api_key(const ServiceState& state);

// One request to ComfyUI (30 s time-out): its status, body and Content-Type (else
// "application/octet-stream"); 502 with the could-not-reach error object when it gives no reply;
// 503 with an error object when the reply body does not fit the channel's reply budget (its
// message says whether it never can).
ProxyReply proxy_comfy_request(const ServiceState& state, const std::string& method, const std::string& path,
                               std::string body, const std::string& content_type,
                               const ComfyProxyChannel& channel = {});

}  // namespace orvenmark::service
