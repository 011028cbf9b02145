#pragma once
// Opening a workflow in the graph editor of the local ComfyUI: the workflow JSON and a small
// loader page are uploaded into ComfyUI's user data (orvenmark/edit_tmp/), and the page, served
// by ComfyUI from the editor's own origin, shows the editor in a frame and loads the workflow
// into it. Everything here blocks on the network: run it on a worker thread.
#include "support/json_io.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvenmark::comfy_editor_handoff {

using support::Json;

inline constexpr const char* EDIT_TMP_DIR = "orvenmark/edit_tmp/";
inline constexpr std::chrono::milliseconds UPLOAD_TIMEOUT{15000};

// "My Workflow (final)!" -> "My_Workflow_final"; nothing usable -> "workflow".
std::string slugify_workflow_id(std::string_view workflow_id);

// <engine>/api/userdata/<path> and <engine>/userdata/<path>, the path percent-encoded as one segment.
std::pair<std::string, std::string> comfyui_userdata_urls(std::string_view engine_url,
                                                          std::string_view relative_path);

struct UploadResult {
    std::optional<std::string> url;  // the user-data URL that took the file, without its query
    std::string error;               // set when url is not
};
// POST, then PUT, to each of the two user-data URLs until one accepts; 404 and 405 and refused
// connections move on to the next attempt, anything else ends the upload.
UploadResult upload_comfyui_userdata(std::string_view engine_url, std::string_view relative_path,
                                     const std::string& body, const std::string& content_type,
                                     std::chrono::milliseconds timeout = UPLOAD_TIMEOUT);

// The loader page: the editor in a full-window frame, a status box, and a script that fetches
// workflow_url, waits for the editor and loads the workflow. Every outside text is escaped.
std::string build_comfyui_workflow_editor_html(std::string_view workflow_name, std::string_view workflow_url);

// The JSON string literal of text with < > & U+2028 U+2029 written as \u escapes, safe inside a
// <script> element.
std::string script_string_literal(std::string_view text);

// What one hand-off came to: the loader page's URL to open, or the warning to show.
struct HandoffResult {
    std::string page_url;
    std::string warning;
    bool ok() const { return warning.empty(); }
};

struct HandoffEngine {
    std::function<bool(const std::string& url)> check_server;  // the default 5 s probe
    std::function<std::int64_t()> now_ms;                      // the edit token's clock
    std::chrono::milliseconds upload_timeout = UPLOAD_TIMEOUT;
};
HandoffEngine default_handoff_engine();

// Probe, token, both uploads. engine_url without trailing "/".
HandoffResult open_workflow_in_comfy(const std::string& engine_url, const std::string& workflow_name,
                                     const std::string& workflow_id, const Json& document,
                                     const HandoffEngine& engine = default_handoff_engine());
// A user workflow entry: its file read from `path`, then open_workflow_in_comfy.
HandoffResult open_local_workflow_in_comfy(const std::string& engine_url, const Json& entry,
                                           const HandoffEngine& engine = default_handoff_engine());

// Only http and https pages are handed to the browser.
bool is_openable_page_url(std::string_view url);

}  // namespace orvenmark::comfy_editor_handoff
