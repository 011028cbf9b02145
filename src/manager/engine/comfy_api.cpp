/*
 * Queries a ComfyUI server over HTTP, reads node types and pack ids out of workflow files, and
 * installs custom nodes by running git and pip. The node-type queries share one request and one
 * decoding step that throw on failure, while the server probe and the installer turn failures into
 * their return value. Both workflow readers use the same depth-first walk for the UI format; only
 * the type reader also understands the API format. The installer checks the URL and the folder
 * name before it runs a command, and sends its progress lines through a runner that masks the
 * URL's credentials.
 */
#include "manager/engine/comfy_api.h"

#include "manager/engine/comfyui_paths.h"
#include "support/http_client.h"
#include "support/log.h"
#include "support/process.h"
#include "support/text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace orvenmark::comfy_api {

namespace fs = std::filesystem;
using support::Json;

namespace {

// Rounds up, so a tiny positive timeout does not shrink to zero: 0.0004 s becomes ceil(0.4) = 1
// ms. Zero, negative, infinite and NaN inputs give 1 ms as well.
std::chrono::milliseconds to_ms(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return std::chrono::milliseconds(1);
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

// The text form Python's str() gives a JSON value, which is what the node-type rules compare.
std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    // Null becomes empty text, not Python's "None", so a null class_type is later dropped as a
    // blank type.
    if (value.is_null()) return "";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_number_float()) return support::python_float_repr(value.get<double>());
    return value.dump();
}

// Follows Python's truth rules: null, false, zero, "" and empty containers count as false, but the
// string "0" counts as true. extract_node_pack_info uses it to choose between two ids.
bool is_truthy(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_number_integer()) return value.get<long long>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    return !value.empty();
}

Json read_workflow(const fs::path& path) {
    std::string error;
    auto doc = support::read_json_file(path, support::JsonTop::Any, &error);
    if (!doc) {
        throw std::runtime_error("Cannot read workflow " + path.string() +
                                 (error.empty() ? "" : ": " + error));
    }
    // *doc is an lvalue inside the optional, so without the move the whole parsed tree would be
    // copied.
    return std::move(*doc);
}

// The UI format has a top-level "nodes" array. Any other object is read as the API format, which
// maps node ids to nodes; an entry that happens to be called "nodes" is an object there, not an
// array, and does not mislead this test.
bool is_ui_format(const Json& doc) {
    if (!doc.is_object()) return false;
    const auto it = doc.find("nodes");
    return it != doc.end() && it->is_array();
}

bool is_node_like(const Json& value) {
    if (!value.is_object()) return false;
    const auto type = value.find("type");
    if (type == value.end() || !type->is_string() || text::trim(type->get_ref<const std::string&>()).empty())
        return false;
    // A type alone does not make a node, since the walk also meets input and output slots:
    // {"name": "model", "type": "MODEL"} is turned down, {"id": 3, "type": "KSampler"} passes.
    for (const char* key : {"id", "inputs", "outputs", "properties", "widgets_values"}) {
        if (value.contains(key)) return true;
    }
    return false;
}

// Visits every node-like object at any depth in document order (subgraph definitions included),
// without recursion so a deeply nested file cannot exhaust the stack.
template <typename Visit>
void for_each_node_like(const Json& root, Visit&& visit) {
    // Holds pointers into root, so visit must not modify the document while the walk runs.
    std::vector<const Json*> stack{&root};
    while (!stack.empty()) {
        const Json* value = stack.back();
        stack.pop_back();
        if (is_node_like(*value)) visit(*value);
        if (value->is_object() || value->is_array()) {
            std::vector<const Json*> children;
            children.reserve(value->size());
            for (const auto& child : *value) children.push_back(&child);
            // Pushed in reverse because the stack hands back the last entry first: for [a, b] it
            // takes a, then everything below a, then b. extract_node_pack_info relies on this
            // order when a type occurs twice.
            for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
        }
    }
}

// The names must match exactly, including case. Only the UI-format branch of
// extract_workflow_node_types asks this; the pack reader and the API format keep such types.
bool is_display_only(const std::string& type) {
    return type == "Note" || type == "Reroute" || type == "MarkdownNote" || type == "PrimitiveNode";
}

support::HttpResponse get_object_info(const std::string& url, double timeout_s) {
    support::HttpRequest request;
    // The path is simply appended, so url must come without a trailing slash.
    request.url = url + "/object_info";
    // The caller's timeout limits the connection and each stall separately. It is not used as a
    // limit for the whole transfer, because a long node list may keep arriving for longer than
    // that.
    request.connect_timeout = to_ms(timeout_s);
    request.stall_timeout = to_ms(timeout_s);
    request.total_timeout = std::chrono::milliseconds(0);
    support::HttpResponse response = support::http_request(request);
    if (!response.replied()) {
        throw std::runtime_error("Could not reach ComfyUI at " + url + ": " + response.error);
    }
    // A server that answers with an error status is running, so it gets a different message from
    // one that could not be reached.
    if (response.status < 200 || response.status >= 300) {
        throw std::runtime_error("ComfyUI answered HTTP " + std::to_string(response.status) + " for " +
                                 request.url);
    }
    return response;
}

Json decode_object_info(const support::HttpResponse& response) {
    std::string error;
    auto doc = support::parse_json_text(response.body, support::JsonTop::Any, &error);
    if (!doc) throw std::runtime_error("ComfyUI sent an unreadable /object_info reply: " + error);
    return std::move(*doc);
}

// ---- the custom-node installer ----

using Emit = std::function<void(const std::string&)>;

struct UrlPieces {
    std::string scheme;    // lower-case; empty when the text has none
    std::string userinfo;  // what precedes '@' in the authority
    std::string hostname;  // lower-case; empty when there is none
};

// Splits as Python's urllib does, which is what the refusal texts describe.
UrlPieces split_url(const std::string& url) {
    // For the authority "user:pw@Host:8443" the result is userinfo "user:pw" and hostname "host";
    // the port is dropped. Whatever cannot be found stays empty, and the caller decides what to
    // refuse.
    UrlPieces pieces;
    std::string rest = url;
    const size_t colon = url.find(':');
    if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
        // A colon alone does not prove a scheme. In "git@host:path" the '@' before the colon is
        // not allowed, so the scheme stays empty and the installer refuses the text.
        const bool valid = std::all_of(url.begin(), url.begin() + static_cast<long>(colon), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
        if (valid) {
            pieces.scheme = text::lower(url.substr(0, colon));
            rest = url.substr(colon + 1);
        }
    }
    if (rest.rfind("//", 0) != 0) return pieces;
    // When no delimiter follows, find_first_of gives npos; npos - 2 is still longer than the text,
    // and substr stops at its end.
    const std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    std::string host = authority;
    // Splits at the last '@', so a password that contains one stays whole: "u:p@q@host" gives
    // userinfo "u:p@q", and redact then masks all of it.
    if (const size_t at = authority.rfind('@'); at != std::string::npos) {
        pieces.userinfo = authority.substr(0, at);
        host = authority.substr(at + 1);
    }
    // An IPv6 address has colons of its own, so its brackets mark the end: "[::1]:443" gives
    // "::1". A missing ']' leaves no hostname.
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    pieces.hostname = text::lower(host);
    return pieces;
}

// Credentials written into a Git URL must not reach the install log.
std::string redact(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    // The search resumes behind the inserted "***". Starting again at the same place would never
    // end for a secret such as "*".
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
        text.replace(pos, secret.size(), "***");
    }
    return text;
}

struct RunOutcome {
    bool ok = false;
    std::string error;
};

// Runs the installer's commands with one shared environment and masks the secret both in reported
// lines and in the error texts taken from a process. The secret is the URL's userinfo; when that
// is empty, redact leaves texts alone.
class LoggedRunner {
public:
    LoggedRunner(Emit sink, std::map<std::string, std::string> env, std::string secret)
        : emit_(std::move(sink)), env_(std::move(env)), secret_(std::move(secret)) {}

    void report(const std::string& line) const {
        if (!emit_) return;
        try {
            emit_(redact(line, secret_));
        } catch (...) {
            // A failing progress sink must not stop the install.
        }
    }

    RunOutcome run(const std::vector<std::string>& argv, const fs::path& cwd,
                   std::chrono::milliseconds timeout) const {
        // This joined line is only for the log and has no quoting; the process receives argv as
        // separate words.
        std::string words;
        for (const auto& word : argv) words += (words.empty() ? "" : " ") + word;
        report("$ " + words);

        std::deque<std::string> tail;
        support::ProcessOptions options;
        options.argv = argv;
        options.cwd = cwd;
        options.env_set = env_;
        options.timeout = timeout;
        // The callback borrows tail and this runner, so it must not be kept beyond this call.
        options.on_line = [&](const std::string& raw) {
            const std::string line = text::rstrip(raw);
            if (line.empty()) return;
            report(line);
            // tail holds the line unmasked, so anything taken from it must go through redact
            // before it leaves this method.
            tail.push_back(line);
            if (tail.size() > 30) tail.pop_front();
        };
        const support::ProcessResult result = support::run_process(options);
        // The order matters: an exit code says something useful only for a process that started
        // and was not stopped for running too long.
        if (!result.started) return {false, redact(result.error, secret_)};
        if (result.timed_out) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
            return {false, "Timed out after " + std::to_string(seconds) + " s and was stopped"};
        }
        // A cancelled run is a failure even when its exit code is 0. Otherwise the last non-empty
        // output line serves as the error, since command-line tools usually end with the reason.
        if (result.exit_code == 0 && !result.was_cancelled) return {true, ""};
        if (!tail.empty()) return {false, redact(tail.back(), secret_)};
        return {false, "Command failed with exit code " + std::to_string(result.exit_code)};
    }

private:
    Emit emit_;
    std::map<std::string, std::string> env_;
    std::string secret_;
};

// Picks the first installer found, without running it as a test: pip in ComfyUI's virtual
// environment, then pip on path_env, then "-m pip" with the environment's Python, python3 or
// python. Returns nothing when none of them exists.
std::optional<std::vector<std::string>> requirements_command(const fs::path& comfyui_path,
                                                             const fs::path& file,
                                                             const std::string& path_env,
                                                             support::Platform platform) {
    const fs::path venv_pip = comfyui_paths::venv_pip(comfyui_path, platform);
    if (comfyui_paths::is_file(venv_pip))
        return std::vector<std::string>{venv_pip.string(), "install", "-r", file.string()};
    if (auto pip = support::find_executable("pip", path_env)) {
        return std::vector<std::string>{pip->string(), "install", "-r", file.string()};
    }
    std::optional<fs::path> python;
    if (const fs::path venv_py = comfyui_paths::venv_python(comfyui_path, platform);
        comfyui_paths::is_file(venv_py)) {
        python = venv_py;
    } else if (auto found = support::find_executable("python3", path_env)) {
        python = found;
    } else if (auto plain = support::find_executable("python", path_env)) {
        python = plain;
    }
    if (!python) return std::nullopt;
    return std::vector<std::string>{python->string(), "-m", "pip", "install", "-r", file.string()};
}

}  // namespace

bool check_server(const std::string& url, double timeout_s) {
    try {
        support::HttpRequest request;
        request.url = url + "/system_stats";
        request.connect_timeout = to_ms(timeout_s);
        // Unlike the /object_info request, the whole exchange is limited here, so a probe of a
        // server that hangs still ends in time.
        request.total_timeout = to_ms(timeout_s);
        const support::HttpResponse response = support::http_request(request);
        // Only status 200 counts as running, while get_object_info accepts the whole 2xx range.
        return response.replied() && response.status == 200;
    } catch (const std::exception& e) {
        qCDebug(lcOrvenmark) << "check_server failed:" << e.what();
        return false;
    } catch (...) {
        return false;
    }
}

std::set<std::string> get_installed_node_types(const std::string& url, double timeout_s) {
    const Json doc = decode_object_info(get_object_info(url, timeout_s));
    if (!doc.is_object()) throw std::runtime_error("ComfyUI's /object_info reply is not a JSON object");
    std::set<std::string> types;
    // The type names are the keys of the reply. items() only refers to doc, so doc has to be a
    // named value that outlives the loop.
    for (const auto& item : doc.items()) types.insert(item.key());
    return types;
}

Json get_node_definitions(const std::string& url, double timeout_s) {
    Json doc = decode_object_info(get_object_info(url, timeout_s));
    // A reply of another JSON type becomes an empty object here, whereas get_installed_node_types
    // throws for it. A failed request or unreadable JSON throws in both.
    if (!doc.is_object()) return Json::object();
    return doc;
}

// Ignores blank types and those shaped like a UUID, which ComfyUI gives to subgraph instances. The
// nodes inside a subgraph are still found, because the walk also enters the definitions.
bool is_ignorable_node_type(const std::string& node_type) {
    const std::string t = text::trim(node_type);
    if (t.empty()) return true;
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        // The groups are 8-4-4-4-12 hex digits: 32 digits and 4 dashes make the 36 characters,
        // with dashes at 8, 13, 18 and 23.
        const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_position ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
}

std::set<std::string> extract_workflow_node_types(const fs::path& workflow_path) {
    const Json doc = read_workflow(workflow_path);
    std::set<std::string> types;
    if (is_ui_format(doc)) {
        for_each_node_like(doc, [&](const Json& node) {
            // at() cannot throw and the string access is valid, because is_node_like has already
            // checked that "type" is a string.
            const std::string type = text::trim(node.at("type").get_ref<const std::string&>());
            if (!is_display_only(type) && !is_ignorable_node_type(type)) types.insert(type);
        });
        return types;
    }
    // A file with another top level, such as a plain array, gives an empty set and not an error;
    // only an unreadable file throws.
    if (!doc.is_object()) return types;
    for (const auto& item : doc.items()) {
        const Json& node = item.value();
        if (!node.is_object() || !node.contains("class_type")) continue;
        // class_type has not been checked to be a string, so text_of converts it: the number 5
        // becomes "5".
        const std::string type = text::trim(text_of(node.at("class_type")));
        if (!is_ignorable_node_type(type)) types.insert(type);
    }
    return types;
}

std::map<std::string, std::optional<std::string>> extract_node_pack_info(const fs::path& workflow_path) {
    const Json doc = read_workflow(workflow_path);
    std::map<std::string, std::optional<std::string>> packs;
    // Without the UI layout the result is empty, which does not mean that the workflow needs no
    // packs.
    if (!is_ui_format(doc)) return packs;
    for_each_node_like(doc, [&](const Json& node) {
        const std::string type = text::trim(node.at("type").get_ref<const std::string&>());
        if (is_ignorable_node_type(type)) return;
        // A shared empty object lets props be a plain reference in both cases, without copying the
        // node's properties.
        static const Json kEmpty = Json::object();
        const auto props_it = node.find("properties");
        const Json& props = props_it != node.end() && props_it->is_object() ? *props_it : kEmpty;
        const Json aux = props.value("aux_id", Json());
        // aux_id wins over cnr_id unless it is missing or empty: aux_id "" with cnr_id "some-pack"
        // gives "some-pack". The expression yields a temporary, which the const reference keeps
        // alive to the end of the visit.
        const Json& chosen = is_truthy(aux) ? aux : props.value("cnr_id", Json());
        std::optional<std::string> pack;
        if (is_truthy(chosen)) {
            std::string text = text::trim(text_of(chosen));
            if (!text.empty()) pack = std::move(text);
        }
        // Types without a pack id are kept with an empty value, so callers can tell "unknown pack"
        // from "not used". With several nodes of one type the last one visited decides, even if it
        // has no id.
        packs[type] = std::move(pack);
    });
    return packs;
}

std::string repository_name_from_url(const std::string& git_url) {
    std::string url = git_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    std::string name = url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
    // Removes ".git" wherever it occurs, not just at the end, and searches from the start after
    // each removal. A last segment "Some-Nodes.git" gives "Some-Nodes".
    for (size_t pos = name.find(".git"); pos != std::string::npos; pos = name.find(".git"))
        name.erase(pos, 4);
    return name;
}

std::pair<bool, std::string> install_custom_node_from_git(
    const fs::path& comfyui_path, const std::string& git_url,
    const std::function<void(const std::string&)>& on_output) {
    return install_custom_node_from_git(comfyui_path, git_url, on_output, GitInstallOptions{});
}

// The bool tells whether the node folder is in place and its requirements, if this call had to
// install them, went in; the text is a message to show. Steps run in a fixed order, and the first
// failure ends the call.
std::pair<bool, std::string> install_custom_node_from_git(
    const fs::path& comfyui_path, const std::string& git_url,
    const std::function<void(const std::string&)>& on_output, const GitInstallOptions& options) {
    try {
        const UrlPieces url = split_url(git_url);
        if (url.scheme != "https")
            return {false, "Only HTTPS git URLs are allowed (got " + url.scheme + "://)"};
        if (url.hostname.empty()) return {false, "Invalid git URL: no hostname"};

        const char* current_path = std::getenv("PATH");
        // The same extended PATH serves the lookups here and the child processes, so git and pip
        // find their helpers where this code found them.
        const std::string path_env =
            comfyui_paths::with_extra_tool_paths(current_path ? current_path : "", options.platform);
        // GIT_TERMINAL_PROMPT=0 makes git fail at once when it needs a login, where it would
        // otherwise wait for input until the timeout. PYTHONUNBUFFERED makes Python's output
        // arrive line by line as progress.
        const LoggedRunner runner(
            on_output, {{"PATH", path_env}, {"PYTHONUNBUFFERED", "1"}, {"GIT_TERMINAL_PROMPT", "0"}},
            url.userinfo);
        const std::string shown_url = redact(git_url, url.userinfo);

        const auto git = support::find_executable("git", path_env);
        if (!git) return {false, "git executable not found in PATH"};

        const fs::path custom_nodes = comfyui_path / "custom_nodes";
        std::error_code ec;
        fs::create_directories(custom_nodes, ec);
        if (ec) return {false, "Cannot create " + custom_nodes.string() + ": " + ec.message()};

        std::string name = repository_name_from_url(git_url);
        // On Windows a backslash separates folders too, so "a\b" becomes "b". Without one, rfind
        // gives npos and npos + 1 wraps to 0, which keeps the whole name.
        if (options.platform == support::Platform::Windows) name = name.substr(name.rfind('\\') + 1);
        // The name comes from outside: it must stay one plain folder directly inside custom_nodes.
        const auto destination =
            support::is_plain_name(name) ? support::safe_join(custom_nodes, name) : std::nullopt;
        if (!destination) return {false, "Invalid repository name: " + redact(name, url.userinfo)};

        // symlink_status looks at the link itself, so even a dangling link counts as taken. An
        // existing entry is reported as success and left untouched: no update, and no requirements
        // run.
        if (fs::exists(fs::symlink_status(*destination, ec))) {
            runner.report(name + " already exists at " + destination->string());
            return {true, "Already exists: " + name};
        }

        runner.report("Cloning " + shown_url + " -> " + destination->string());
        // git receives the real URL, since it needs any credentials in it; only the logged form is
        // masked. Depth 1 fetches just the latest commit.
        const RunOutcome clone =
            runner.run({git->string(), "clone", "--depth", "1", git_url, destination->string()}, custom_nodes,
                       options.clone_timeout);
        if (!clone.ok) {
            std::error_code rm_ec;
            // A partial clone left behind would make the next attempt answer "Already exists".
            // Nothing older is lost, because the check above returned if the folder was there. A
            // failed removal is ignored so that the clone's own error is reported.
            support::remove_tree_no_follow(*destination, rm_ec);
            return {false, "Failed to clone " + name + ": " + clone.error};
        }

        const fs::path requirements = *destination / "requirements.txt";
        if (comfyui_paths::is_file(requirements)) {
            // From here on a failure leaves the cloned folder in place, which is why these
            // messages begin with "Installed" although the result is false.
            const auto command = requirements_command(comfyui_path, requirements, path_env, options.platform);
            if (!command) {
                return {false, "Installed " + name +
                                   ", but requirements install failed: no pip or Python interpreter found"};
            }
            runner.report("Installing Python requirements from " + requirements.string());
            const RunOutcome install = runner.run(*command, *destination, options.requirements_timeout);
            if (!install.ok)
                return {false, "Installed " + name + ", but requirements install failed: " + install.error};
        }
        return {true, "Installed: " + name};
    } catch (const std::exception& e) {
        // Exceptions from path handling or the helpers end up in the same pair as ordinary
        // failures, so callers have one result to check.
        return {false, std::string("Custom-node install failed: ") + e.what()};
    } catch (...) {
        return {false, "Custom-node install failed"};
    }
}

}  // namespace orvenmark::comfy_api
