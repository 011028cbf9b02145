#pragma once
// Recraft vector generation for the Figma plugin: the hosted backend runs the generation, the
// Manager fetches each result's SVG text, answers with the results and keeps the generated images
// in figma_recraft_history.json (newest first). The two route handlers take the request body and
// give a status with a JSON reply, so the local API only has to check the session and send it.
//
// Everything here blocks (backend call up to 90 s, each SVG fetch up to 30 s): request threads only.
#include "support/json_io.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvenmark::service {

inline constexpr const char* RECRAFT_HISTORY_FILE = "figma_recraft_history.json";
inline constexpr std::size_t RECRAFT_HISTORY_LIMIT = 100;
// Each entry carries a whole SVG text, so a hundred of them can be large; the file is read whole
// for every history request, so the oldest entries go once the list passes this size.
inline constexpr std::size_t RECRAFT_HISTORY_MAX_BYTES = 32u * 1024u * 1024u;
inline constexpr const char* RECRAFT_BACKEND_FUNCTION = "desktop-recraft-generate";
inline constexpr std::chrono::seconds RECRAFT_BACKEND_TIMEOUT{90};
inline constexpr std::chrono::seconds RECRAFT_FETCH_TIMEOUT{30};
inline constexpr const char* RECRAFT_DEFAULT_STYLE = "vector_illustration";
inline constexpr const char* RECRAFT_USER_AGENT = "OrvenmarkManager/1.0";
// A generation request is a prompt and two small values; anything far larger is not one, and
// parsing it would only cost memory.
inline constexpr std::size_t RECRAFT_MAX_BODY_BYTES = 1024u * 1024u;
// A generated vector image is some KiB to a few hundred; a result past this is not kept (it would
// be held whole, decoded, sent to the plugin and stored in the history).
inline constexpr std::size_t RECRAFT_SVG_MAX_BYTES = 8u * 1024u * 1024u;
// The reply item's `svg_error` when a result was over RECRAFT_SVG_MAX_BYTES.
inline constexpr const char* RECRAFT_SVG_TOO_LARGE = "The SVG is larger than 8 MiB; it was not kept.";
// The session renewal after a 401 from the backend, as the Balance page allows it.
inline constexpr std::chrono::milliseconds RECRAFT_RENEW_TIMEOUT{12000};

struct RecraftReply {
    int status = 200;
    support::Json body;  // the reply object; {"error": ...} for a failure
};

// A generation request read and checked: the values the backend receives.
struct RecraftRequest {
    std::string prompt;
    std::string style;
    long long n = 1;
};
// Reads the raw request body ("" counts as {}); nothing, with the 4xx reply in *refusal, when it
// is not a valid request. Only this step parses, so a caller may bound parses separately.
std::optional<RecraftRequest> parse_recraft_request(std::string_view body, RecraftReply* refusal);
// Runs a checked request: 200 with the generation reply, else 400, 502 or 500 with the error.
RecraftReply run_recraft_request(const RecraftRequest& request);
// POST recraft/generate after the session check: parse_recraft_request, then run_recraft_request.
RecraftReply handle_recraft_generate(std::string_view body);
// GET recraft/history after the session check.
RecraftReply handle_recraft_history();

// The number of images a request asks for: missing, null, false, 0 and "" count as 1; a number is
// truncated toward zero; a text is read as a whole decimal number with blanks around it allowed;
// anything else counts as 1. Values far outside the range come back clamped, still out of range.
long long recraft_image_count(const support::Json* n);

// Runs one generation and records it: {"items": [{"id", "url", "svg"}, ...]}; an item whose SVG was
// over RECRAFT_SVG_MAX_BYTES has an empty `svg` and `svg_error` RECRAFT_SVG_TOO_LARGE. Throws
// core::DesktopBackendRejected / core::DesktopBackendUnavailable for the backend's failures and
// std::exception for anything else. A history that cannot be written is logged, not thrown: the
// generation was paid for, so its items are still answered.
support::Json run_recraft_generate(const std::string& prompt, const std::string& style, long long n);

// The text behind an http or https address, decoded by the reply's charset (else UTF-8, bad bytes
// replaced); nothing for another scheme, an error status, a network failure or a body over
// RECRAFT_SVG_MAX_BYTES (counted as it arrives; then *too_large is set). Sends no credential.
std::optional<std::string> fetch_text_url(const std::string& url, bool* too_large = nullptr);

// <data folder>/figma_recraft_history.json.
std::filesystem::path recraft_history_path();
// Held by every read and every read-modify-write of the history file, never during network work.
std::mutex& recraft_history_lock();
// The stored list; a missing, unreadable or damaged file (or one not holding a list) gives [].
support::Json load_recraft_history();
// Writes the list whole (0600, atomically), creating the data folder when needed. Throws.
void save_recraft_history(const support::Json& list);
// Puts entries in front of the stored ones, keeps the newest RECRAFT_HISTORY_LIMIT that fit in
// max_bytes of the written file and saves, holding the history lock throughout. A damaged file is
// moved aside first, never lost. Throws.
void append_recraft_history(const support::Json& entries, std::size_t max_bytes = RECRAFT_HISTORY_MAX_BYTES);

// Points the hosted-backend client at the account backend: its address and public key, the
// signed-in account's stored access token, and the renewal of that session with the stored refresh
// token (account::refresh_account_session) for a 401. Called once at start-up.
void connect_desktop_backend();

}  // namespace orvenmark::service
