/*
 * Reads and writes config.json, answers typed questions about it, and holds the settings taken
 * from the environment. A read goes through read_config_for, which parses the file when its bytes
 * have changed, expands the path keys and remembers how the user wrote them; save_config_for uses
 * that memory to restore the written form before it replaces the file. Both hold config_mutex,
 * which update_config keeps across its read, change and write. Lookups give a default when a key
 * is missing or has another type. The environment settings are cached apart, under their own
 * mutex.
 */
#include "manager/app/config.h"

#include "support/atomic_file.h"
#include "support/log.h"
#include "support/text.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace orvenmark::config {

namespace {

using text::lower;
using text::trim;

bool is_blank(const std::string& s) {
    return trim(s).empty();
}

// Stored form of each path key as last read, with its expansion: a path the user wrote as ~/x
// or $VAR/x is written back that way for as long as nobody changes it.
std::map<std::string, std::pair<std::string, std::string>>& remembered_forms() {
    static std::map<std::string, std::pair<std::string, std::string>> forms;
    return forms;
}

// Stands for a missing or unreadable file. Readers thus get a pointer that is never null, and
// load_config_for can dereference it without a test.
const std::shared_ptr<const ConfigDocument>& empty_document() {
    static const std::shared_ptr<const ConfigDocument> empty =
        std::make_shared<const ConfigDocument>(ConfigDocument::object());
    return empty;
}

using Forms = std::map<std::string, std::pair<std::string, std::string>>;

// The last document parsed, as stored, with the exact bytes it came from: keyed by content rather
// than by mtime and size, so a rewrite within one timestamp tick that keeps the size cannot serve a
// stale document. Beside it the expanded document last handed out, with the platform and the
// expansions it was made with (HOME and the environment may differ at the next read). Guarded by
// config_mutex().
struct KeptParse {
    std::string bytes;
    ConfigDocument document;
    // Null right after a parse, which makes read_config_for build the expanded document.
    std::shared_ptr<const ConfigDocument> expanded;
    support::Platform platform = support::Platform::Linux;
    Forms forms;
};
std::optional<KeptParse>& kept_parse() {
    static std::optional<KeptParse> kept;
    return kept;
}

// Atomic, so config_read_count() can read it without taking config_mutex.
std::atomic<long long>& read_count() {
    static std::atomic<long long> count{0};
    return count;
}

// True when the file holds a usable document; the kept parse answers for bytes it has seen.
bool readable_config(const fs::path& path) {
    const auto bytes = support::read_file_bytes(path);
    if (!bytes) return false;
    const auto& kept = kept_parse();
    if (kept && kept->bytes == *bytes) return true;
    // The top level must be an object; a file holding a valid JSON list still counts as
    // unreadable.
    return support::parse_json_text(*bytes, support::JsonTop::Object).has_value();
}

std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}
std::optional<Settings>& cached_settings() {
    static std::optional<Settings> s;
    return s;
}

const char* const kConfigFolder = "orvenmark-comfyui-bridge";
const char* const kLegacyConfigFolder = "brackenfold-comfyui-bridge";

}  // namespace

// These serve as the fallback in get_installed_versions, and their ids are the default set for
// get_softlaunch_disabled_plugin_ids. An id left out here is missing from both answers.
const std::vector<std::pair<std::string, std::string>>& PLUGIN_VERSIONS() {
    static const std::vector<std::pair<std::string, std::string>> v = {
        {"houdini", "1.5.162"},    {"nuke", "0.2.7"},      {"cinema4d", "0.2.6"},
        {"unreal", "0.2.6"},       {"blender", "0.2.8"},   {"maya", "0.2.3"},
        {"aftereffects", "1.1.2"}, {"photoshop", "1.0.0"}, {"figma", "1.0.5"},
    };
    return v;
}

// The stored states are laid over this list, so its order is the order in which these plugins are
// returned. A plugin in neither place counts as coming soon.
const std::vector<std::pair<std::string, std::string>>& DEFAULT_PLUGIN_RELEASE_STATES() {
    static const std::vector<std::pair<std::string, std::string>> v = {
        {"houdini", PLUGIN_STATE_ENABLED},      {"nuke", PLUGIN_STATE_HIDDEN},
        {"cinema4d", PLUGIN_STATE_COMING_SOON}, {"unreal", PLUGIN_STATE_COMING_SOON},
        {"blender", PLUGIN_STATE_COMING_SOON},  {"maya", PLUGIN_STATE_COMING_SOON},
        {"aftereffects", PLUGIN_STATE_ENABLED}, {"photoshop", PLUGIN_STATE_COMING_SOON},
        {"figma", PLUGIN_STATE_COMING_SOON},
    };
    return v;
}

// Keys listed here are expanded on reading and put back in their written form on saving. A path
// setting left out of the list would reach its users with "~" still in it.
const std::vector<std::string>& CONFIG_PATH_KEYS() {
    static const std::vector<std::string> v = {
        key::COMFYUI_PATH.name,      key::COMFYUI_CUSTOM_PATH.name, key::LOCAL_WORKFLOWS_DIR.name,
        key::HOUDINI_PREF_DIR.name,  key::BLENDER_ADDONS_DIR.name,  key::CINEMA4D_PLUGINS_DIR.name,
        key::UNREAL_ENGINE_DIR.name, key::MAYA_SCRIPTS_DIR.name,    key::NUKE_PLUGIN_DIR.name,
        key::AE_EXTENSIONS_DIR.name, key::PS_UXP_DIR.name,
    };
    return v;
}

Settings settings_from_env(const std::function<std::optional<std::string>(const char*)>& getenv_fn) {
    // The fallback applies when the variable is not set. One that is set but empty gives an empty
    // text, so an empty value can blank out a default.
    auto pick = [&](const char* name, const char* fallback) {
        auto v = getenv_fn(name);
        return v ? *v : std::string(fallback);
    };
    Settings s;
    // Blanks and case do not matter, so " Yes " switches it on. Any text outside the four accepted
    // words, an empty one included, switches it off.
    const std::string spotlight = lower(trim(pick("ORVENMARK_ENABLE_SPOTLIGHT", "1")));
    s.enable_spotlight = spotlight == "1" || spotlight == "on" || spotlight == "yes" || spotlight == "true";
    s.supabase_url = pick("OM_SUPABASE_URL", OM_DEFAULT_SUPABASE_URL);
    s.supabase_anon_key = pick("OM_SUPABASE_ANON_KEY", OM_DEFAULT_SUPABASE_ANON_KEY);
    s.supabase_desktop_balance_function =
        pick("OM_SUPABASE_DESKTOP_BALANCE_FUNCTION", "desktop-credits-balance-v2");
    s.supabase_desktop_checkout_function =
        pick("OM_SUPABASE_DESKTOP_CHECKOUT_FUNCTION", "desktop-credits-create-checkout");
    s.account_portal_url = pick("OM_ACCOUNT_PORTAL_URL", OM_DEFAULT_ACCOUNT_PORTAL_URL);
    // The loop below cuts all trailing slashes, so "base//" becomes "base" and a path can be added
    // with a single slash.
    s.update_base_url = pick("ORVENMARK_UPDATE_BASE_URL", OM_DEFAULT_UPDATE_BASE_URL);
    while (!s.update_base_url.empty() && s.update_base_url.back() == '/') s.update_base_url.pop_back();
    return s;
}

// The environment is read on the first call, and later changes to it are not seen. The reference
// outlives the lock because the cached value stays in place until reset_for_tests().
const Settings& settings() {
    std::lock_guard<std::mutex> lock(settings_mutex());
    auto& cached = cached_settings();
    if (!cached) {
        cached = settings_from_env([](const char* name) -> std::optional<std::string> {
            const char* v = std::getenv(name);
            if (!v) return std::nullopt;
            return std::string(v);
        });
    }
    return *cached;
}

bool ENABLE_SPOTLIGHT() {
    return settings().enable_spotlight;
}
const std::string& SUPABASE_URL() {
    return settings().supabase_url;
}
const std::string& SUPABASE_ANON_KEY() {
    return settings().supabase_anon_key;
}
const std::string& SUPABASE_DESKTOP_BALANCE_FUNCTION() {
    return settings().supabase_desktop_balance_function;
}
const std::string& SUPABASE_DESKTOP_CHECKOUT_FUNCTION() {
    return settings().supabase_desktop_checkout_function;
}
const std::string& ACCOUNT_PORTAL_URL() {
    return settings().account_portal_url;
}
const std::string& UPDATE_BASE_URL() {
    return settings().update_base_url;
}

fs::path config_base_dir(support::Platform p, const fs::path& home) {
    switch (p) {
        case support::Platform::MacOS:
            return home / "Library" / "Application Support";
        case support::Platform::Windows:
            return home / "AppData" / "Roaming";
        // Linux leaves the switch and shares the last return, which also gives a path for a value
        // outside the enum.
        case support::Platform::Linux:
            break;
    }
    return home / ".config";
}

fs::path get_config_dir() {
    const fs::path base = config_base_dir(support::current_platform(), support::home_dir());
    const fs::path current = base / kConfigFolder;
    const fs::path legacy = base / kLegacyConfigFolder;
    std::error_code ec;
    // A user who only has the legacy folder's document keeps it, also after something else (the
    // notifications store) has created the new folder.
    if (!fs::exists(current / "config.json", ec)) {
        // The legacy folder wins here because the new one has no document. Once a config.json
        // exists in the new folder, the legacy one is no longer looked at.
        if (fs::is_regular_file(legacy / "config.json", ec)) return legacy;
        // Neither folder has a document at this point. The legacy folder is then kept just as long
        // as the new one does not exist.
        if (!fs::exists(current, ec) && fs::is_directory(legacy, ec)) return legacy;
    }
    // Asking for the path therefore creates the folder. An error is dropped, and the path is
    // returned either way.
    fs::create_directories(current, ec);
    return current;
}

fs::path get_config_path() {
    return get_config_dir() / "config.json";
}

fs::path get_orvenmark_data_dir() {
    const fs::path dir = support::home_dir() / ".orvenmark";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The failure is logged and the path still returned, so callers must expect that the folder
    // may be missing.
    if (ec) qCWarning(lcConfig, "Cannot create the data folder %s: %s", dir.c_str(), ec.message().c_str());
    return dir;
}

// Recursive because update_config holds it while calling load_config and save_config, which lock
// it again; a plain mutex would deadlock there. It also lets a change function read the
// configuration.
std::recursive_mutex& config_mutex() {
    static std::recursive_mutex m;
    return m;
}

ConfigDocument load_config() {
    return detail::load_config_for(support::current_platform());
}

std::shared_ptr<const ConfigDocument> read_config() {
    return detail::read_config_for(support::current_platform());
}

void save_config(const ConfigDocument& document) {
    detail::save_config_for(document, support::current_platform());
}

ConfigDocument detail::load_config_for(support::Platform platform) {
    // Copies the document, so the caller can edit it without touching the shared one. read_config
    // spares that copy for callers that just look.
    return *read_config_for(platform);
}

// Two results are reused. Equal bytes keep the parse, and an equal platform and equal expansions
// keep the expanded document, so repeated reads hand out the same object. The file itself is read
// each time, which is how a change made by another program is noticed.
std::shared_ptr<const ConfigDocument> detail::read_config_for(support::Platform platform) {
    std::lock_guard<std::recursive_mutex> lock(config_mutex());
    ++read_count();
    const fs::path path = get_config_path();
    std::error_code ec;
    if (!fs::exists(path, ec)) return empty_document();
    auto bytes = support::read_file_bytes(path);
    if (!bytes) return empty_document();
    auto& kept = kept_parse();
    if (!kept || kept->bytes != *bytes) {
        // Dropped before parsing, so a damaged file does not leave the previous document behind as
        // the kept one.
        kept.reset();
        auto doc = support::parse_json_text(*bytes, support::JsonTop::Object);
        if (!doc) return empty_document();
        kept = KeptParse{std::move(*bytes), std::move(*doc), nullptr, platform, {}};
    }
    // Worked out on each read, even for unchanged bytes, because the expansion depends on the home
    // folder and the environment. With /home/a as home, "~/ui" is recorded as the pair "~/ui" and
    // "/home/a/ui".
    Forms forms;
    for (const auto& key : CONFIG_PATH_KEYS()) {
        auto it = kept->document.find(key);
        if (it == kept->document.end() || !it->is_string()) continue;
        const std::string stored = it->get<std::string>();
        if (is_blank(stored)) continue;
        const std::string expanded = support::expand_path(stored, platform);
        // A path that expands to itself needs no replacing here and no restoring on save, so it is
        // not recorded.
        if (expanded != stored) forms[key] = {stored, expanded};
    }
    if (!kept->expanded || kept->platform != platform || kept->forms != forms) {
        // The kept document stays in its stored form and the expansions go into a copy. That copy
        // becomes a new shared object, so readers still holding the earlier one see no change.
        ConfigDocument doc = kept->document;
        for (const auto& [key, form] : forms) doc[key] = form.second;
        kept->expanded = std::make_shared<const ConfigDocument>(std::move(doc));
        kept->platform = platform;
        kept->forms = forms;
    }
    // Moved from last, since the comparison and the copy above still need it. From here on a save
    // matches against the forms of this read.
    remembered_forms() = std::move(forms);
    return kept->expanded;
}

void detail::save_config_for(const ConfigDocument& document, support::Platform platform) {
    std::lock_guard<std::recursive_mutex> lock(config_mutex());
    // The stored forms go into a copy and the caller's document stays expanded. Anything that is
    // not an object is written as an empty object.
    ConfigDocument copy = document.is_object() ? document : ConfigDocument::object();
    const auto& forms = remembered_forms();
    const bool windows = platform == support::Platform::Windows;
    for (const auto& key : CONFIG_PATH_KEYS()) {
        auto it = copy.find(key);
        if (it == copy.end() || !it->is_string()) continue;
        const std::string value = it->get<std::string>();
        if (is_blank(value)) continue;
        auto form = forms.find(key);
        // A value equal to the last expansion was not changed, so the written form returns: "~/ui"
        // read as /home/a/ui is saved as "~/ui", while a new value /home/a/other is saved as a
        // path of its own.
        if (form != forms.end() && form->second.second == value) {
            *it = form->second.first;
        } else if (windows) {
            *it = support::normalize_windows_path(value);
        }
    }
    const fs::path path = get_config_path();
    // A document that is there but cannot be read (hand-edited, damaged) read as empty; writing
    // over it would silently drop every setting and the signed-in account with it.
    std::error_code ec;
    // This test comes before the kept parse is dropped, because readable_config uses that parse to
    // avoid parsing the same bytes again.
    if (fs::exists(path, ec) && !readable_config(path)) {
        const fs::path aside = support::move_aside_unreadable(path);
        qCWarning(lcConfig, "config.json could not be read; kept it as %s and started a new one",
                  aside.c_str());
    }
    // Our own write changes the bytes anyway; dropping the kept parse also frees its memory early.
    kept_parse().reset();
    // The file is replaced as one step, so a reader finds the old document or the new one and not
    // a part of either.
    support::write_file_atomic(path, support::dumps_pretty(copy));
}

void update_config(const std::function<void(ConfigDocument&)>& change) {
    // Held across all three steps, so a change made by another thread cannot fall between the read
    // and the write and be lost. If change throws, nothing is saved.
    std::lock_guard<std::recursive_mutex> lock(config_mutex());
    ConfigDocument doc = load_config();
    change(doc);
    save_config(doc);
}

// Missing and unknown texts both become coming soon, so a typing error in the file cannot enable a
// plugin.
std::string normalize_plugin_release_state(const std::optional<std::string>& state) {
    if (!state) return PLUGIN_STATE_COMING_SOON;
    const std::string s = lower(trim(*state));
    if (s == PLUGIN_STATE_ENABLED || s == PLUGIN_STATE_COMING_SOON || s == PLUGIN_STATE_HIDDEN) return s;
    return PLUGIN_STATE_COMING_SOON;
}

namespace {
// A state that is not text becomes nullopt, which the normalization turns into coming soon.
std::optional<std::string> json_text(const support::Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> get_plugin_release_states_ordered() {
    return get_plugin_release_states_ordered(load_config());
}

std::vector<std::pair<std::string, std::string>> get_plugin_release_states_ordered(
    const ConfigDocument& doc) {
    // Starts from the defaults and overlays the stored entries, so a document that names one
    // plugin leaves the others at their defaults.
    std::vector<std::pair<std::string, std::string>> states = DEFAULT_PLUGIN_RELEASE_STATES();
    if (!doc.is_object()) return states;
    auto it = doc.find(key::PLUGIN_RELEASE_STATES.name);
    if (it == doc.end() || !it->is_object()) return states;
    for (const auto& [raw_id, raw_state] : it->items()) {
        // Ids are compared trimmed and in lower case: " Nuke " in the file changes the "nuke"
        // entry and does not add a second one.
        const std::string id = lower(trim(raw_id));
        if (id.empty()) continue;
        const std::string state = normalize_plugin_release_state(json_text(raw_state));
        // A linear search over the list keeps its order. Ids that are not in the defaults are
        // appended behind them.
        auto found = std::find_if(states.begin(), states.end(), [&](const auto& p) { return p.first == id; });
        if (found != states.end())
            found->second = state;
        else
            states.emplace_back(id, state);
    }
    return states;
}

std::map<std::string, std::string> get_plugin_release_states() {
    auto ordered = get_plugin_release_states_ordered();
    // The map sorts by id and loses the display order. No entry is dropped, since the ordered list
    // holds each id once.
    return {ordered.begin(), ordered.end()};
}

void set_plugin_release_states(const std::vector<std::pair<std::string, std::string>>& states) {
    update_config([&](ConfigDocument& doc) {
        // The stored map is replaced as a whole. A plugin left out of states returns to its
        // default at the next read, and of two spellings of one id the later wins.
        support::Json map = support::Json::object();
        for (const auto& [raw_id, raw_state] : states) {
            const std::string id = lower(trim(raw_id));
            if (id.empty()) continue;
            map[id] = normalize_plugin_release_state(raw_state);
        }
        doc[key::PLUGIN_RELEASE_STATES.name] = map;
    });
}

namespace {
std::string release_state_in(const ConfigDocument& doc, const std::string& plugin_id) {
    const std::string id = lower(trim(plugin_id));
    for (const auto& [known, state] : get_plugin_release_states_ordered(doc))
        if (known == id) return state;
    // An id that is neither built in nor stored is treated as coming soon, and so as not enabled.
    return PLUGIN_STATE_COMING_SOON;
}
}  // namespace

std::string get_plugin_release_state(const std::string& plugin_id) {
    return release_state_in(load_config(), plugin_id);
}

bool is_plugin_softlaunch_enabled(const std::string& plugin_id) {
    return get_plugin_release_state(plugin_id) == PLUGIN_STATE_ENABLED;
}

// Taking the document lets one read answer for several plugins, and the answers then agree with
// each other even if the file changes meanwhile.
bool is_plugin_softlaunch_enabled(const ConfigDocument& doc, const std::string& plugin_id) {
    return release_state_in(doc, plugin_id) == PLUGIN_STATE_ENABLED;
}

std::set<std::string> get_softlaunch_disabled_plugin_ids(const std::optional<std::vector<std::string>>& ids) {
    return get_softlaunch_disabled_plugin_ids(load_config(), ids);
}

std::set<std::string> get_softlaunch_disabled_plugin_ids(const ConfigDocument& doc,
                                                         const std::optional<std::vector<std::string>>& ids) {
    std::vector<std::string> wanted;
    // No list means all ids of PLUGIN_VERSIONS. An empty list is a real request for none and gives
    // an empty set.
    if (ids) {
        wanted = *ids;
    } else {
        for (const auto& [id, version] : PLUGIN_VERSIONS()) wanted.push_back(id);
    }
    std::set<std::string> disabled;
    for (const auto& raw : wanted) {
        const std::string id = lower(trim(raw));
        if (id.empty()) continue;
        // Coming soon, hidden and unknown plugins all land in the result; being enabled is the one
        // way to stay out of it.
        if (!is_plugin_softlaunch_enabled(doc, id)) disabled.insert(id);
    }
    return disabled;
}

support::Json get_installed_versions() {
    return get_installed_versions(load_config());
}

support::Json get_installed_versions(const ConfigDocument& doc) {
    support::Json stored = support::Json::object();
    // An entry of the wrong type is treated like a missing one, so the lookups below work on an
    // object in either case.
    if (auto it = doc.find(key::INSTALLED_VERSIONS.name); it != doc.end() && it->is_object()) stored = *it;
    support::Json stored_plugins = support::Json::object();
    if (auto it = stored.find("plugins"); it != stored.end() && it->is_object()) stored_plugins = *it;

    support::Json result = support::Json::object();
    result["manager"] = stored.contains("manager") ? stored["manager"] : support::Json(APP_VERSION);
    support::Json plugins = support::Json::object();
    // The result covers the ids of PLUGIN_VERSIONS and no others; a stored version for a different
    // id is left out. With nothing stored for "nuke" it reports the built-in "0.2.7".
    for (const auto& [id, version] : PLUGIN_VERSIONS()) {
        plugins[id] = stored_plugins.contains(id) ? stored_plugins[id] : support::Json(version);
    }
    result["plugins"] = plugins;
    result["workflows"] =
        stored.contains("workflows") ? stored["workflows"] : support::Json(WORKFLOW_VERSION);
    return result;
}

void set_installed_version(const std::string& channel, const std::string& version,
                           const std::optional<std::string>& plugin_id) {
    update_config([&](ConfigDocument& doc) {
        // A missing entry, or one that is not an object, is replaced by an empty object so that
        // keys can be written below it. The other channels are kept when it is already an object.
        if (!doc.contains(key::INSTALLED_VERSIONS.name) || !doc[key::INSTALLED_VERSIONS.name].is_object()) {
            doc[key::INSTALLED_VERSIONS.name] = support::Json::object();
        }
        auto& installed = doc[key::INSTALLED_VERSIONS.name];
        // Plugin versions go one level deeper: channel "plugins" with id "blender" writes
        // plugins.blender, while channel "manager" writes directly below the installed versions.
        if (channel == "plugins" && plugin_id) {
            if (!installed.contains("plugins") || !installed["plugins"].is_object()) {
                installed["plugins"] = support::Json::object();
            }
            installed["plugins"][*plugin_id] = version;
        } else {
            installed[channel] = version;
        }
    });
}

std::string get_selected_plugin_version(const std::string& plugin_id) {
    return get_selected_plugin_version(load_config(), plugin_id);
}

std::string get_selected_plugin_version(const ConfigDocument& doc, const std::string& plugin_id) {
    if (!doc.is_object()) return {};
    auto it = doc.find(key::SELECTED_PLUGIN_VERSIONS.name);
    if (it == doc.end() || !it->is_object()) return {};
    // The id is used exactly as given, without the trimming and lower case of the release states,
    // so reading and setting must spell it the same way.
    auto entry = it->find(plugin_id);
    // An empty result means that no version is selected; a stored null counts as that too.
    if (entry == it->end() || entry->is_null()) return {};
    if (entry->is_string()) return trim(entry->get<std::string>());
    // A value of another type, such as a number from a hand-edited file, is written out as text
    // and not rejected.
    return trim(support::dumps_python(*entry, {}));
}

void set_selected_plugin_version(const std::string& plugin_id, const std::string& version) {
    update_config([&](ConfigDocument& doc) {
        if (!doc.contains(key::SELECTED_PLUGIN_VERSIONS.name) ||
            !doc[key::SELECTED_PLUGIN_VERSIONS.name].is_object()) {
            doc[key::SELECTED_PLUGIN_VERSIONS.name] = support::Json::object();
        }
        auto& selected = doc[key::SELECTED_PLUGIN_VERSIONS.name];
        const std::string trimmed = trim(version);
        // Clearing removes the key instead of storing an empty text. The getter gives an empty
        // text for a removed key, so callers see no selection.
        if (trimmed.empty())
            selected.erase(plugin_id);
        else
            selected[plugin_id] = trimmed;
    });
}

NoWindowOptions no_window_options(support::Platform p) {
    NoWindowOptions options;
    // On the other platforms the options keep their defaults, so a caller can apply the result
    // without its own platform test.
    if (p == support::Platform::Windows) {
        options.hide_window = true;           // STARTF_USESHOWWINDOW, wShowWindow = SW_HIDE
        options.creation_flags = 0x08000000;  // CREATE_NO_WINDOW
    }
    return options;
}

std::string get_string(const ConfigDocument& doc, const std::string& key, const std::string& fallback) {
    if (!doc.is_object()) return fallback;
    auto it = doc.find(key);
    // A value of another type is not converted: the number 5 gives the fallback, not "5". The
    // other typed getters follow the same rule.
    if (it == doc.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

bool get_bool(const ConfigDocument& doc, const std::string& key, bool fallback) {
    if (!doc.is_object()) return fallback;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

long long get_int(const ConfigDocument& doc, const std::string& key, long long fallback) {
    if (!doc.is_object()) return fallback;
    auto it = doc.find(key);
    if (it == doc.end()) return fallback;
    // is_number_integer() is also true for unsigned values, hence the second test. They go to the
    // branch below, where the range can be checked before the conversion.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<long long>();
    if (it->is_number_unsigned()) {
        auto v = it->get<unsigned long long>();
        // 9223372036854775807 still fits; one more would wrap to a negative number in the cast, so
        // the fallback is returned.
        return v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                   ? fallback
                   : static_cast<long long>(v);
    }
    return fallback;
}

std::string get(const ConfigDocument& doc, const TextKey& key) {
    return get_string(doc, key.name, key.fallback);
}
std::string get(const ConfigDocument& doc, const PathKey& key) {
    return get_string(doc, key.name);
}
bool get(const ConfigDocument& doc, const BoolKey& key) {
    return get_bool(doc, key.name, key.fallback);
}
long long get(const ConfigDocument& doc, const IntKey& key) {
    return get_int(doc, key.name, key.fallback);
}

// Returns a copy, so changing it does not change the document. A missing key and a stored null
// look the same to the caller.
support::Json member(const ConfigDocument& doc, const char* name) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(name);
    return it == doc.end() ? support::Json() : *it;
}

namespace detail {
void reset_for_tests() {
    {
        // The inner block releases this lock before the settings lock is taken, so the two are not
        // held together and no lock order arises between them.
        std::lock_guard<std::recursive_mutex> lock(config_mutex());
        remembered_forms().clear();
        kept_parse().reset();
    }
    std::lock_guard<std::mutex> lock(settings_mutex());
    // References handed out by settings() and the accessors built on it are invalid after this.
    cached_settings().reset();
}
long long config_read_count() {
    // Counts calls to read_config_for, including those answered from the kept parse or with the
    // empty document, so it is not a number of parses.
    return read_count().load();
}
}  // namespace detail

}  // namespace orvenmark::config
