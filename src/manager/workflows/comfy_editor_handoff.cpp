/*
 * Opens a workflow in the local ComfyUI editor by uploading two files to the engine's user data:
 * the workflow as JSON, and a small page that loads it. After a reachability check both files get
 * one shared name prefix; the JSON goes first because the page embeds the address that accepted
 * it. The page frames the engine's root, fetches the JSON, waits for the editor and hands the
 * workflow to a loader function it finds there. It has to be served by the engine, since a browser
 * lets a script reach into a frame only when both share an origin. Callers get the page's address
 * or a message to show.
 */
#include "manager/workflows/comfy_editor_handoff.h"

#include "manager/engine/comfy_api.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/http_client.h"
#include "support/json_text.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

namespace orvenmark::comfy_editor_handoff {

namespace fs = std::filesystem;
using json_text::member_text;

namespace {

// Fixed ASCII ranges, so the locale has no influence. The bytes of a UTF-8 letter such as é are
// all 0x80 or above and fail every test.
bool is_slug_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// The characters a URL may carry unescaped under RFC 3986: the slug set plus the tilde.
bool is_unreserved(unsigned char c) {
    return is_slug_char(c) || c == '~';
}

// Escapes the slash as well, so a relative path with folders travels as a single URL segment: a/b
// c.json becomes a%2Fb%20c.json. Non-ASCII text is escaped byte by byte.
std::string percent_encode_segment(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High half of the byte, then the low half: a slash is 0x2F and gives 2 and F. Because
            // c is unsigned, the shift stays within 0 to 15, the range of hex.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

// Removes every trailing slash, so that paths starting with a slash can be appended without
// doubling it. Text made of slashes alone becomes empty.
std::string without_trailing_slash(std::string_view url) {
    std::string out(url);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// Escapes text for HTML content and for quoted attributes. Working character by character keeps
// the ampersands of the entities it writes from being escaped again.
std::string html_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// The search resumes behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty: an empty one matches at every position and the loop would not
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The page's script reads these; the editor is the engine's root page in a same-origin frame.
constexpr const char* kPageTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Orvenmark Edit: @TITLE@</title>
<style>
html, body { margin: 0; padding: 0; width: 100%; height: 100%; overflow: hidden; background: #111111; color: #f3f3f3;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
#om-status { position: fixed; top: 14px; left: 14px; z-index: 2147483647; padding: 8px 12px; border-radius: 8px;
  background: rgba(17, 17, 17, 0.82); font-size: 13px; }
#om-status.ok { color: #9ae6b4; }
#om-status.error { color: #fca5a5; }
#om-editor { position: fixed; top: 0; left: 0; width: 100%; height: 100%; border: 0; }
</style>
</head>
<body>
<div id="om-status">Opening local ComfyUI and loading workflow...</div>
<iframe id="om-editor" src="/"></iframe>
<script>
(function () {
  "use strict";
  var WORKFLOW_NAME = @NAME@;
  var WORKFLOW_URL = @URL@;
  var statusBox = document.getElementById("om-status");
  var frame = document.getElementById("om-editor");
  var started = false;

  function setStatus(text, kind) { statusBox.textContent = text; statusBox.className = kind || ""; }
  function isObject(v) { return !!v && typeof v === "object" && !Array.isArray(v); }
  function isFn(v) { return typeof v === "function"; }
  function unwrap(value) {
    if (isObject(value) && isObject(value.workflow)) return value.workflow;
    if (isObject(value) && isObject(value.prompt)) return value.prompt;
    return value;
  }
  function findApp(win) {
    var lookups = [
      function () { return win.comfyAPI && win.comfyAPI.app && win.comfyAPI.app.app; },
      function () { return win.app; },
      function () { return win.comfyApp && win.comfyApp.app; },
      function () { return win.comfyApp; }
    ];
    for (var i = 0; i < lookups.length; i++) {
      var found = null;
      try { found = lookups[i](); } catch (e) { found = null; }
      if (found) return found;
    }
    return null;
  }
  function isReady(app, isGraph) {
    if (!app || !app.graph || !isFn(app.graph.clear)) return false;
    if (isGraph) return isFn(app.loadGraphData) || isFn(app.loadWorkflow);
    return isFn(app.loadApiJson) || isFn(app.loadGraphData) || isFn(app.loadWorkflow);
  }
  function waitForEditor(isGraph) {
    return new Promise(function (resolve, reject) {
      var waited = 0;
      (function poll() {
        var app = null;
        try { app = findApp(frame.contentWindow); } catch (e) { app = null; }
        if (isReady(app, isGraph)) { resolve(app); return; }
        if (waited >= 25000) { reject(new Error("Timed out waiting for the ComfyUI editor to initialize.")); return; }
        waited += 200;
        setTimeout(poll, 200);
      })();
    });
  }
  async function loadInto(app, workflow, isGraph) {
    var loaders = [];
    if (!isGraph && isFn(app.loadApiJson)) loaders.push(function () { return app.loadApiJson(workflow, WORKFLOW_NAME); });
    if (isFn(app.loadGraphData)) loaders.push(function () { return app.loadGraphData(workflow); });
    if (isFn(app.loadWorkflow)) loaders.push(function () { return app.loadWorkflow(workflow); });
    if (!loaders.length) throw new Error("No compatible ComfyUI workflow loader found.");
    var lastError = null;
    for (var i = 0; i < loaders.length; i++) {
      try { await loaders[i](); return; } catch (e) { lastError = e; console.warn("ComfyUI loader attempt failed", e); }
    }
    throw lastError || new Error("Failed to load workflow in ComfyUI.");
  }
  async function start() {
    if (started) return;
    started = true;
    try {
      var response = await fetch(WORKFLOW_URL, { cache: "no-store" });
      if (!response.ok) throw new Error("Could not load workflow JSON (HTTP " + response.status + ").");
      var workflow = unwrap(await response.json());
      var isGraph = isObject(workflow) && Array.isArray(workflow.nodes);
      var app = await waitForEditor(isGraph);
      await loadInto(app, workflow, isGraph);
      setStatus("Loaded \u0022" + WORKFLOW_NAME + "\u0022 into local ComfyUI.", "ok");
      setTimeout(function () { statusBox.style.display = "none"; }, 2500);
    } catch (error) {
      console.error(error);
      setStatus((error && error.message) || "Failed to open workflow in ComfyUI.", "error");
    }
  }
  var doc = null;
  try { doc = frame.contentDocument; } catch (e) { doc = null; }
  if (doc && doc.readyState === "complete" && doc.URL !== "about:blank") start();
  else frame.addEventListener("load", start, { once: true });
})();
</script>
</body>
</html>
)HTML";

// Expects a URL without a query. Only the request uses the result; callers of the upload get the
// plain address back.
std::string with_query(const std::string& url) {
    return url + "?overwrite=true";
}

// File name part for one hand-off: the id My Flow! at time 1700000000000 gives
// My_Flow-1700000000000. The time gives each later opening of the same workflow new files.
std::string make_edit_token(const std::string& workflow_id, std::int64_t now_ms) {
    return slugify_workflow_id(workflow_id) + "-" + std::to_string(now_ms);
}

}  // namespace

// Turns any id into a file name part. Each run of other characters becomes one underscore, then
// dots, underscores and dashes are cut from both ends: a / b!! turns into a_b_ and ends as a_b.
// Underscores already in the id do not join a run, so an underscore followed by a space gives two.
std::string slugify_workflow_id(std::string_view workflow_id) {
    const std::string trimmed = json_text::trim(workflow_id);
    std::string slug;
    bool in_run = false;
    for (unsigned char c : trimmed) {
        if (is_slug_char(c)) {
            slug.push_back(static_cast<char>(c));
            in_run = false;
        } else if (!in_run) {
            slug.push_back('_');
            in_run = true;
        }
    }
    // Cutting the ends also rules out names such as two dots or one with a leading dot. An id made
    // only of these characters is left empty and falls back to workflow.
    auto edge = [](char c) { return c == '.' || c == '_' || c == '-'; };
    std::size_t begin = 0, end = slug.size();
    while (begin < end && edge(slug[begin])) ++begin;
    while (end > begin && edge(slug[end - 1])) --end;
    slug = slug.substr(begin, end - begin);
    return slug.empty() ? "workflow" : slug;
}

// Two addresses for the same file, with the api prefix first; the upload tries them in this order.
std::pair<std::string, std::string> comfyui_userdata_urls(std::string_view engine_url,
                                                          std::string_view relative_path) {
    const std::string base = without_trailing_slash(engine_url);
    const std::string segment = percent_encode_segment(relative_path);
    return {base + "/api/userdata/" + segment, base + "/userdata/" + segment};
}

// Tries up to four requests: POST and PUT on the first address, then POST and PUT on the second.
// The first accepted one ends the search. Only answers showing that an attempt stored nothing lead
// to the next; any other failure is returned at once.
UploadResult upload_comfyui_userdata(std::string_view engine_url, std::string_view relative_path,
                                     const std::string& body, const std::string& content_type,
                                     std::chrono::milliseconds timeout) {
    const auto [first, second] = comfyui_userdata_urls(engine_url, relative_path);
    std::vector<std::string> records;
    for (const std::string& url : {first, second}) {
        for (const char* method : {"POST", "PUT"}) {
            support::HttpRequest request;
            request.method = method;
            request.url = with_query(url);
            request.headers = {{"Content-Type", content_type}};
            request.body = body;
            request.total_timeout = timeout;
            // Keeps the connect limit within the total: with a total of 3 seconds, a longer
            // connect limit is cut to 3.
            request.connect_timeout = std::min(request.connect_timeout, timeout);
            const support::HttpResponse response = support::http_request(request);
            if (response.replied()) {
                // Returns the address without the query, since the page later fetches the file
                // from it.
                if (response.status < 400) return {url, {}};
                // 404 and 405 mean that this engine lacks the route or the method, so another
                // combination may still work. A 500, for example, comes from a route that exists
                // and ends the upload.
                if (response.status == 404 || response.status == 405) {
                    records.push_back(std::string(method) + " " + request.url + " -> HTTP " +
                                      std::to_string(response.status));
                    continue;
                }
                return {std::nullopt,
                        "ComfyUI user data upload failed: HTTP " + std::to_string(response.status)};
            }
            // Without a connection no body was sent, so trying again cannot collide with a
            // half-finished write.
            if (response.connect_failed) {
                records.push_back(std::string(method) + " " + request.url + " -> " + response.error);
                continue;
            }
            // A read time-out or a reply cut short: the server may have the file half-written;
            // another address would not fix that.
            return {std::nullopt,
                    response.error.empty() ? "ComfyUI user data upload failed" : response.error};
        }
    }
    if (records.empty())
        return {std::nullopt, "ComfyUI user data upload failed. Tried: No endpoint attempts recorded."};
    const std::size_t from = records.size() > 6 ? records.size() - 6 : 0;
    std::string joined;
    for (std::size_t i = from; i < records.size(); ++i) joined += (i > from ? "; " : "") + records[i];
    return {std::nullopt, "ComfyUI user data upload failed. Tried: " + joined};
}

// Makes a JavaScript string literal, quotes included, for use inside a script element. The HTML
// parser ends that element at a closing script tag even within a string, so angle brackets must
// not appear as such; the script still reads the escapes as the original characters.
std::string script_string_literal(std::string_view text) {
    support::DumpOptions options;
    options.ensure_ascii = true;  // U+2028 and U+2029 become \u2028 and \u2029
    std::string literal = support::dumps_python(support::Json(std::string(text)), options);
    literal = replace_all(std::move(literal), "<", "\\u003c");
    literal = replace_all(std::move(literal), ">", "\\u003e");
    literal = replace_all(std::move(literal), "&", "\\u0026");
    return literal;
}

// The name is needed in two forms: HTML-escaped for the title, and as a script literal for the
// code. The literals bring their own quotes, so the template has none around its placeholders.
std::string build_comfyui_workflow_editor_html(std::string_view workflow_name,
                                               std::string_view workflow_url) {
    // One pass over the template: a substituted value is never searched for placeholders again.
    const std::string_view page = kPageTemplate;
    const std::string title = html_text(workflow_name);
    const std::string name = script_string_literal(workflow_name);
    const std::string url = script_string_literal(workflow_url);
    std::string out;
    // The sum is an upper bound, as each placeholder occurs once in the template; the output grows
    // without reallocating.
    out.reserve(page.size() + title.size() + name.size() + url.size());
    // No step in the loop header: each branch advances i itself, by the placeholder's length or by
    // one. The count given to compare must equal that length, or the placeholder would not match.
    // Near the end compare clips the count, so it does not read past the page.
    for (std::size_t i = 0; i < page.size();) {
        if (page.compare(i, 7, "@TITLE@") == 0) {
            out += title;
            i += 7;
        } else if (page.compare(i, 6, "@NAME@") == 0) {
            out += name;
            i += 6;
        } else if (page.compare(i, 5, "@URL@") == 0) {
            out += url;
            i += 5;
        } else {
            out.push_back(page[i++]);
        }
    }
    return out;
}

// Wires in the real server check and the wall clock in milliseconds since the epoch; the upload
// time limit keeps the default of HandoffEngine. A caller can swap the functions, for instance for
// a fixed clock.
HandoffEngine default_handoff_engine() {
    HandoffEngine engine;
    engine.check_server = [](const std::string& url) { return comfy_api::check_server(url); };
    engine.now_ms = [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    };
    return engine;
}

// Returns either a page address or an error text. Nothing is uploaded unless the engine answers
// the check, and the page is not uploaded when the workflow was refused.
HandoffResult open_workflow_in_comfy(const std::string& engine_url, const std::string& workflow_name,
                                     const std::string& workflow_id, const Json& document,
                                     const HandoffEngine& engine) {
    const std::string base = without_trailing_slash(engine_url);
    if (!engine.check_server(base))
        return {{}, "Local ComfyUI is not reachable. Start your local ComfyUI first, then try again."};
    const std::string token = make_edit_token(workflow_id, engine.now_ms());
    // Both files share this prefix and differ only in their extension. Slashes in it are
    // percent-encoded by the upload.
    const std::string prefix = std::string(EDIT_TMP_DIR) + token;
    try {
        const UploadResult workflow =
            upload_comfyui_userdata(base, prefix + ".json", support::dumps_pretty(document),
                                    "application/json; charset=utf-8", engine.upload_timeout);
        if (!workflow.url) return {{}, "Could not prepare the local ComfyUI editor page:\n" + workflow.error};
        // Takes the address that accepted the workflow, not a fixed one: if only the second form
        // worked, the page fetches from that one.
        const UploadResult page = upload_comfyui_userdata(
            base, prefix + ".html", build_comfyui_workflow_editor_html(workflow_name, *workflow.url),
            "text/html; charset=utf-8", engine.upload_timeout);
        if (!page.url) return {{}, "Could not prepare the local ComfyUI editor page:\n" + page.error};
        return {*page.url, {}};
    } catch (const std::exception& e) {
        // Serializing the document or building a request may throw; the caller gets the same kind
        // of message as for a refused upload.
        return {{}, "Could not prepare the local ComfyUI editor page:\n" + std::string(e.what())};
    }
}

// Opens a workflow file from disk. Each obstacle on the way, a missing path, a missing file or
// unreadable JSON, returns its own message before the engine is contacted.
HandoffResult open_local_workflow_in_comfy(const std::string& engine_url, const Json& entry,
                                           const HandoffEngine& engine) {
    const std::string path_text = member_text(entry, "path");
    if (path_text.empty()) return {{}, "This local workflow is missing its disk path."};
    const fs::path path(path_text);
    std::error_code ec;
    // The error code keeps a failed lookup, such as a folder without access, from throwing; it is
    // reported like a missing file.
    if (!fs::exists(path, ec)) return {{}, "Could not find the local workflow JSON on disk."};
    Json document;
    try {
        document = workflow_mapping::load_json_utf8(path);
    } catch (const std::exception& e) {
        return {{}, "Could not read the local workflow JSON:\n" + std::string(e.what())};
    }
    const std::string stem = path.stem().string();
    std::string name = member_text(entry, "name");
    std::string id = member_text(entry, "id");
    // Name and id fall back to the file name without its extension, each on its own: portrait.json
    // with a name but no id keeps the name and uses portrait as id.
    return open_workflow_in_comfy(engine_url, name.empty() ? stem : name, id.empty() ? stem : id, document,
                                  engine);
}

// Accepts only web addresses that name a host, so a file address, or text that does not parse as a
// URL, is refused.
bool is_openable_page_url(std::string_view url) {
    const auto parts = support::parse_url(url);
    return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

}  // namespace orvenmark::comfy_editor_handoff
