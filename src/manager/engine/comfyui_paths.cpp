/*
 * Turns configuration values, typed paths and page hints into the engine's folder, port, URL and
 * source label. Lookups start from a freshly loaded configuration that falls back to an empty
 * object, so a broken document leads to defaults instead of an exception. The managed folder is
 * cached once per process behind a mutex: the first use fills it, while a refresh or a newly
 * chosen folder overwrites it. Configuration reads and writes happen outside that lock. Typed
 * folders get their home prefix expanded and are made absolute before their names are compared.
 */
#include "manager/engine/comfyui_paths.h"

#include "manager/app/config.h"
#include "manager/engine/comfyui_root.h"
#include "support/log.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace orvenmark::comfyui_paths {

namespace fs = std::filesystem;

namespace {

using text::lower;

// Python writes a missing folder as the text None; such a value means "not configured".
bool is_unset_text(const std::string& value) {
    const std::string t = lower(text::trim(value));
    return t.empty() || t == "none" || t == "null";
}

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The path "/a/b/" has an empty filename, which would defeat the callers' comparison with
// MANAGED_DIR_NAME; its parent_path is "/a/b". The has_relative_path test ends the loop at "/",
// which is its own parent.
fs::path without_trailing_separator(const fs::path& path) {
    fs::path p = path;
    while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    return p;
}

fs::path expand_home(std::string_view text) {
    return fs::path(support::expand_user(text, support::home_dir().string(), support::current_platform()));
}

// Callers can look up keys without checking the type: a failed load is logged and a document that
// is not an object is dropped, both giving an empty object.
support::Json load_config_or_empty() {
    try {
        support::Json doc = config::load_config();
        if (doc.is_object()) return doc;
    } catch (const std::exception& e) {
        qCWarning(lcOrvenmark) << "Could not read the configuration:" << e.what();
    }
    return support::Json::object();
}

// The two resolvers read the folder keys in opposite orders. The Manager always writes both with the
// same value; a document edited by hand can make them disagree, and then the launcher and the
// installer may use different folders. Say so once per distinct pair.
void warn_if_folder_keys_differ(const std::string& path_value, const std::string& custom_value) {
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::string>> warned;
    const std::string a = text::trim(path_value);
    const std::string b = text::trim(custom_value);
    // A single blank key is no disagreement, and values that differ only in surrounding blanks
    // count as equal.
    if (a.empty() || b.empty() || a == b) return;
    std::lock_guard lock(mutex);
    if (!warned.emplace(a, b).second) return;
    qCWarning(lcOrvenmark).noquote() << QString::fromStdString(
        "Configuration keys comfyui_path (" + a + ") and comfyui_custom_path (" + b +
        ") differ; the engine launcher uses comfyui_path, the engine installer uses "
        "comfyui_custom_path.");
}

struct ManagedDir {
    std::mutex mutex;
    std::optional<fs::path> value;
};

// The function-local static is built on first call, and the language makes that construction
// thread-safe.
ManagedDir& managed_dir() {
    static ManagedDir dir;
    return dir;
}

}  // namespace

// Each accepted form is reduced to a long long first, so one range check at the end serves them
// all. The number 8188.9 is cut to 8188 and the text " +8188 " gives 8188, but the text "8188.0"
// gives fallback because of its dot.
int coerce_port(const support::Json& value, int fallback) {
    long long port = 0;
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto u = value.get<unsigned long long>();
            // Checked before the cast, since a huge unsigned value may not fit a long long.
            if (u > 65535ULL) return fallback;
            port = static_cast<long long>(u);
        } else {
            port = value.get<long long>();
        }
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // Converting NaN, infinity or a double beyond the range of long long is undefined, so
        // these leave before the cast.
        if (!std::isfinite(d) || std::fabs(d) > 1e9) return fallback;
        port = static_cast<long long>(std::trunc(d));
    } else if (value.is_string()) {
        const std::string trimmed = text::trim(value.get<std::string>());
        size_t i = 0;
        bool negative = false;
        if (i < trimmed.size() && (trimmed[i] == '+' || trimmed[i] == '-')) negative = trimmed[i++] == '-';
        // Catches empty text as well as a lone sign.
        if (i >= trimmed.size()) return fallback;
        for (; i < trimmed.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(trimmed[i]))) return fallback;
            port = port * 10 + (trimmed[i] - '0');
            // Leaving here keeps a long run of digits from overflowing port.
            if (port > 1000000) return fallback;
        }
        if (negative) port = -port;
    } else {
        return fallback;
    }
    // Negative numbers end here too. The fallback itself is returned unchecked.
    if (port < 1024 || port > 65535) return fallback;
    return static_cast<int>(port);
}

int configured_port(const support::Json& doc, const config::IntKey& key) {
    return coerce_port(config::member(doc, key.name), static_cast<int>(key.fallback));
}

std::string engine_url(int port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

fs::path default_comfyui_dir() {
    try {
        return config::get_orvenmark_data_dir() / MANAGED_DIR_NAME;
    } catch (const std::exception& e) {
        qCWarning(lcOrvenmark) << "Data folder unavailable:" << e.what();
        return support::home_dir() / ".orvenmark" / MANAGED_DIR_NAME;
    }
}

// With comfyui_path "/a" and comfyui_custom_path "/b" this gives "/b", where
// get_configured_comfyui_dir gives "/a".
fs::path resolve_comfyui_dir() {
    const support::Json doc = load_config_or_empty();
    const std::string path_value = config::get(doc, config::key::COMFYUI_PATH);
    const std::string custom_value = config::get(doc, config::key::COMFYUI_CUSTOM_PATH);
    warn_if_folder_keys_differ(path_value, custom_value);
    const std::string& raw = !custom_value.empty() ? custom_value : path_value;
    if (is_unset_text(raw)) return default_comfyui_dir();
    return fs::path(raw);
}

fs::path COMFYUI_DIR() {
    ManagedDir& dir = managed_dir();
    {
        std::lock_guard lock(dir.mutex);
        if (dir.value) return *dir.value;
    }
    fs::path resolved = resolve_comfyui_dir();
    std::lock_guard lock(dir.mutex);
    // Another thread may have stored a folder while this one was resolving without the lock; that
    // folder stays, so both callers get the same answer.
    if (!dir.value) dir.value = std::move(resolved);
    return *dir.value;
}

// Unlike COMFYUI_DIR, this replaces a folder that is already cached.
fs::path current_comfyui_dir() {
    fs::path resolved = resolve_comfyui_dir();
    ManagedDir& dir = managed_dir();
    std::lock_guard lock(dir.mutex);
    dir.value = resolved;
    return resolved;
}

fs::path get_configured_comfyui_dir() {
    const support::Json doc = load_config_or_empty();
    const std::string path_value = text::trim(config::get(doc, config::key::COMFYUI_PATH));
    const std::string custom_value = text::trim(config::get(doc, config::key::COMFYUI_CUSTOM_PATH));
    warn_if_folder_keys_differ(path_value, custom_value);
    const std::string& value = !path_value.empty() ? path_value : custom_value;
    if (is_unset_text(value)) return COMFYUI_DIR();
    return resolve_loosely(expand_home(value));
}

fs::path set_configured_comfyui_dir(const fs::path& path) {
    const fs::path resolved = resolve_loosely(expand_home(path.string()));
    {
        // The inner scope releases the mutex before the configuration is written, so other threads
        // asking for the folder do not wait for the file.
        ManagedDir& dir = managed_dir();
        std::lock_guard lock(dir.mutex);
        dir.value = resolved;
    }
    config::update_config([&](config::ConfigDocument& doc) {
        if (!doc.is_object()) doc = config::ConfigDocument::object();
        // Both keys get the same text, which keeps the two resolvers in agreement.
        doc[config::key::COMFYUI_PATH.name] = resolved.string();
        doc[config::key::COMFYUI_CUSTOM_PATH.name] = resolved.string();
    });
    return resolved;
}

// An existing installation is looked for first, so one under another name is used as it is.
// Otherwise "/data" becomes "/data/comfyui_orvenmark", while "/data/ComfyUI_Orvenmark" stays, as
// case is ignored.
fs::path resolve_selected_comfyui_dir(std::string_view raw_path) {
    if (text::trim(raw_path).empty()) return get_configured_comfyui_dir();
    const fs::path folder = without_trailing_separator(resolve_loosely(expand_home(raw_path)));
    if (auto root = installer::resolve_comfyui_root(folder)) return *root;
    if (lower(folder.filename().string()) == MANAGED_DIR_NAME) return folder;
    return folder / MANAGED_DIR_NAME;
}

fs::path prompt_start_dir(std::string_view current_path) {
    const fs::path home = support::home_dir();
    if (text::trim(current_path).empty()) return home;
    const fs::path start = expand_home(current_path);
    std::error_code ec;
    const bool names_file = fs::is_regular_file(start, ec);
    // A path that does not exist yet is still returned; other errors, such as denied access, lead
    // to the home folder.
    if (ec && ec != std::errc::no_such_file_or_directory) return home;
    return names_file ? start.parent_path() : start;
}

// The result is the chosen folder or its direct child, never an installation found elsewhere.
std::string install_location_for_choice(const fs::path& chosen) {
    const fs::path folder = without_trailing_separator(resolve_loosely(expand_home(chosen.string())));
    if (lower(folder.filename().string()) == MANAGED_DIR_NAME || installer::is_comfyui_root(folder)) {
        return folder.string();
    }
    return (folder / MANAGED_DIR_NAME).string();
}

// An empty hint counts as absent, and the configuration is read only when both hints are.
std::string get_local_comfyui_url(const std::optional<std::string>& engine_page_url,
                                  const std::optional<std::string>& state_url) {
    if (engine_page_url && !engine_page_url->empty()) return strip_trailing_slashes(*engine_page_url);
    if (state_url && !state_url->empty()) return strip_trailing_slashes(*state_url);
    const support::Json doc = load_config_or_empty();
    if (config::get(doc, config::key::COMFYUI_SOURCE) == SOURCE_LOCAL) {
        return engine_url(configured_port(doc, config::key::LOCAL_COMFYUI_PORT));
    }
    return engine_url(configured_port(doc, config::key::PORT));
}

std::string get_active_comfyui_source_label(const std::optional<std::string>& engine_page_source) {
    // An absent optional equals neither constant, so it falls through to the configuration, as
    // does an unknown source.
    if (engine_page_source == SOURCE_LOCAL) return LABEL_LOCAL;
    if (engine_page_source == SOURCE_MANAGED) return LABEL_MANAGED;
    const support::Json doc = load_config_or_empty();
    return config::get(doc, config::key::COMFYUI_SOURCE) == SOURCE_LOCAL ? LABEL_LOCAL : LABEL_MANAGED;
}

fs::path venv_python(const fs::path& folder, support::Platform p) {
    return p == support::Platform::Windows ? folder / ".venv" / "Scripts" / "python.exe"
                                           : folder / ".venv" / "bin" / "python";
}

fs::path venv_pip(const fs::path& folder, support::Platform p) {
    return p == support::Platform::Windows ? folder / ".venv" / "Scripts" / "pip.exe"
                                           : folder / ".venv" / "bin" / "pip";
}

// On Linux or macOS "/usr/bin:/x" becomes "/opt/homebrew/bin:/usr/local/bin:/bin:/usr/bin:/x".
// Entries are compared as exact text.
std::string with_extra_tool_paths(std::string_view path_env, support::Platform p) {
    static constexpr std::array<const char*, 4> kExtra = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",
                                                          "/bin"};
    const char sep = p == support::Platform::Windows ? ';' : ':';
    std::vector<std::string> entries;
    for (size_t start = 0; start <= path_env.size();) {
        // Without a further separator find gives npos, which min turns into the end of the text;
        // start then passes the size and the loop ends.
        const size_t end = std::min(path_env.find(sep, start), path_env.size());
        entries.emplace_back(path_env.substr(start, end - start));
        start = end + 1;
    }
    std::string result;
    for (const char* extra : kExtra) {
        if (std::find(entries.begin(), entries.end(), extra) != entries.end()) continue;
        if (!result.empty()) result += sep;
        result += extra;
    }
    // Skipping an empty path_env avoids a trailing separator, which POSIX shells read as the
    // current folder.
    if (!path_env.empty()) {
        if (!result.empty()) result += sep;
        result += path_env;
    }
    return result;
}

fs::path resolve_loosely(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return path;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) return absolute;
    return resolved;
}

namespace detail {
// Pairs already warned about stay remembered.
void reset_for_tests() {
    ManagedDir& dir = managed_dir();
    std::lock_guard lock(dir.mutex);
    dir.value.reset();
}
}  // namespace detail

}  // namespace orvenmark::comfyui_paths
