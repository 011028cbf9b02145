#pragma once
// Our own client of the hosted backend's functions: one POST of a JSON payload to
// <base>/functions/v1/<name>, answered by a JSON object. It knows nothing of the Manager: the
// Manager hands it the backend's address, its public client key and a way to read the signed-in
// account's access token once at start (set_desktop_backend).
//
// Blocking: call it from a worker or request thread, never from the UI thread.
#include "support/json_io.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace orvenmark::core {

inline constexpr const char* DESKTOP_BACKEND_FUNCTIONS_PATH = "/functions/v1/";
inline constexpr const char* DESKTOP_BACKEND_REJECTED_DEFAULT = "Recraft request was rejected.";
// A function's answer is a small JSON object (Recraft: a list of result addresses); a larger reply
// stops arriving here and counts as a failure of the service.
inline constexpr std::size_t DESKTOP_BACKEND_MAX_REPLY_BYTES = 4u * 1024u * 1024u;
inline constexpr const char* DESKTOP_BACKEND_TOO_LARGE =
    "The Orvenmark backend sent a reply larger than 4 MiB; it was not read.";

struct DesktopBackendConnection {
    std::string base_url;    // the backend's address; https, or plain http to this computer only
    std::string public_key;  // sent as apikey, and as the bearer when no account is signed in
    // The signed-in account's access token, or "" when there is none. Called once per request.
    std::function<std::string()> access_token;
    // Renews the signed-in account's session and returns its new access token ("" when it cannot).
    // Called at most once per call, when the backend answers 401 to a request that carried the
    // account's token; the request is then sent once more with the new token. Empty: no renewal.
    std::function<std::string()> renew_access_token;
};

// Replaces the connection used by every later call (thread-safe). An empty base_url disconnects.
void set_desktop_backend(DesktopBackendConnection connection);

// The backend read the request and refused it (a 4xx reply): what() is its `error`, else its
// `message`, else DESKTOP_BACKEND_REJECTED_DEFAULT. The user can change the request and retry.
class DesktopBackendRejected : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The hosted service failed or could not be used: a 5xx or other unexpected status, no reply, a
// time-out, a reply that is not a JSON object, or no usable connection (then nothing was sent).
class DesktopBackendUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// POSTs payload to the function `name` and returns its JSON object. The access token (else the
// public key) goes as the bearer only to the configured host; redirects are not followed, so it
// goes nowhere else. A 401 to the account's token renews the session once and retries (each try
// has the whole time-out); only a second 401 reads as a rejection. A reply over
// DESKTOP_BACKEND_MAX_REPLY_BYTES is a failure of the service. Throws DesktopBackendRejected or
// DesktopBackendUnavailable.
support::Json call_desktop_backend_function(const std::string& name, const support::Json& payload,
                                            std::chrono::seconds timeout);

}  // namespace orvenmark::core
