#pragma once
// Requests the local plugin API forwards to the ComfyUI server named in the state record, with the
// user's Comfy Org API key added where it may travel.
#include "manager/service/state.h"

#include <string>

namespace orvenmark::service {

inline constexpr const char* COMFY_PROXY_DEFAULT_URL = "http://127.0.0.1:8288";
inline constexpr const char* COMFY_PROXY_UNREACHABLE = "Could not reach ComfyUI from Orvenmark Manager.";

struct ProxyReply {
    int status = 502;
    std::string body;
    std::string content_type;
};

// The state's comfyui_url without trailing slashes ("http://127.0.0.1:8288" when empty).
std::string comfy_base(const ServiceState& state);

// The Comfy Org key when one is configured and ComfyUI is reached over https or on loopback;
// otherwise "": the key never travels in clear to another host.
std::string usable_api_key(const ServiceState& state);

// One request to ComfyUI (30 s time-out): its status, body and Content-Type (else
// "application/octet-stream"); 502 with the could-not-reach error object when it gives no reply.
ProxyReply proxy_comfy_request(const ServiceState& state, const std::string& method, const std::string& path,
                               std::string body, const std::string& content_type);

}  // namespace orvenmark::service
