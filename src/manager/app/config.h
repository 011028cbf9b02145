#pragma once
// The settings layer: built-in constants, the configuration document config.json and its
// accessors, the data folder. There is no settings object in memory: each reader loads the whole
// document, each writer changes its own keys and saves the whole document back. The last parse is
// kept with the bytes it came from, so a reader of an unchanged file skips the parse (the
// credit-history caches make the document hundreds of kilobytes). A page that asks several
// questions loads once and passes the document to the accessors that take one.
#include "manager/app/config_keys.h"
#include "support/json_io.h"
#include "support/paths.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::config {

using ConfigDocument = support::Json;

inline constexpr const char* APP_NAME = "Orvenmark";
inline constexpr const char* APP_VERSION = "3.0.217";
inline constexpr const char* WORKFLOW_VERSION = "1.4.5";
inline constexpr const char* PLUGIN_STATE_ENABLED = "enabled";
inline constexpr const char* PLUGIN_STATE_COMING_SOON = "coming_soon";
inline constexpr const char* PLUGIN_STATE_HIDDEN = "hidden";

// Built-in plugin versions and release states, in the order of PLUGIN_VERSIONS.
const std::vector<std::pair<std::string, std::string>>& PLUGIN_VERSIONS();
const std::vector<std::pair<std::string, std::string>>& DEFAULT_PLUGIN_RELEASE_STATES();
const std::vector<std::string>& CONFIG_PATH_KEYS();

// Hosted-service settings: the environment, read once on first use, replaces the built-in value
// when the variable is set, even to an empty text.
struct Settings {
    bool enable_spotlight = true;
    std::string supabase_url;
    std::string supabase_anon_key;
    std::string supabase_desktop_balance_function;
    std::string supabase_desktop_checkout_function;
    std::string account_portal_url;
    // The maker's update and notification service, without a trailing slash.
    std::string update_base_url;
};
const Settings& settings();
// The same rules applied to a given environment lookup (for tests and for settings()).
Settings settings_from_env(const std::function<std::optional<std::string>(const char*)>& getenv_fn);
bool ENABLE_SPOTLIGHT();
const std::string& SUPABASE_URL();
const std::string& SUPABASE_ANON_KEY();
const std::string& SUPABASE_DESKTOP_BALANCE_FUNCTION();
const std::string& SUPABASE_DESKTOP_CHECKOUT_FUNCTION();
const std::string& ACCOUNT_PORTAL_URL();
const std::string& UPDATE_BASE_URL();

// The per-user application-data base for a platform: ~/Library/Application Support, ~/AppData/Roaming,
// ~/.config.
std::filesystem::path config_base_dir(support::Platform p, const std::filesystem::path& home);
// The configuration folder: orvenmark-comfyui-bridge under the base; the legacy folder
// brackenfold-comfyui-bridge while the new folder has no config.json and the legacy one has
// (or the new folder is missing and the legacy folder exists). Creates the new folder when it is used.
std::filesystem::path get_config_dir();
std::filesystem::path get_config_path();
// ~/.orvenmark, created with its parents.
std::filesystem::path get_orvenmark_data_dir();

// The one process-wide lock of config.json. Re-entrant: update_config and the accessors hold it
// across read, change and write, and call load_config/save_config inside.
std::recursive_mutex& config_mutex();

// The document with its path keys expanded; an empty object when missing or unusable.
ConfigDocument load_config();
// The same document shared and read-only, without a copy, for a reader that only looks; it stays
// as it was when read, whatever is written later.
std::shared_ptr<const ConfigDocument> read_config();
// Writes the whole document atomically (0600); unchanged path keys keep their stored form.
// Throws std::system_error (or std::runtime_error) when the write fails.
void save_config(const ConfigDocument& document);
// Read, change, write under the lock, so no other thread's change is lost in between.
void update_config(const std::function<void(ConfigDocument&)>& change);

std::string normalize_plugin_release_state(const std::optional<std::string>& state);
std::map<std::string, std::string> get_plugin_release_states();  // ordered by id; built-ins overlaid
std::vector<std::pair<std::string, std::string>>
get_plugin_release_states_ordered();  // built-ins first, in table order
std::vector<std::pair<std::string, std::string>> get_plugin_release_states_ordered(const ConfigDocument& doc);
void set_plugin_release_states(const std::vector<std::pair<std::string, std::string>>& states);
std::string get_plugin_release_state(const std::string& plugin_id);
bool is_plugin_softlaunch_enabled(const std::string& plugin_id);
bool is_plugin_softlaunch_enabled(const ConfigDocument& doc, const std::string& plugin_id);
std::set<std::string> get_softlaunch_disabled_plugin_ids(
    const std::optional<std::vector<std::string>>& ids = std::nullopt);
std::set<std::string> get_softlaunch_disabled_plugin_ids(const ConfigDocument& doc,
                                                         const std::optional<std::vector<std::string>>& ids);

support::Json get_installed_versions();  // {"manager", "plugins": {...}, "workflows"}
support::Json get_installed_versions(const ConfigDocument& doc);
void set_installed_version(const std::string& channel, const std::string& version,
                           const std::optional<std::string>& plugin_id = std::nullopt);
std::string get_selected_plugin_version(const std::string& plugin_id);
std::string get_selected_plugin_version(const ConfigDocument& doc, const std::string& plugin_id);
void set_selected_plugin_version(const std::string& plugin_id, const std::string& version);

// Process-start options for a child without a console window. Only Windows has any.
struct NoWindowOptions {
    bool hide_window = false;          // STARTF_USESHOWWINDOW with SW_HIDE
    unsigned long creation_flags = 0;  // CREATE_NO_WINDOW
};
NoWindowOptions no_window_options(support::Platform p = support::current_platform());

// Typed readers with the key tables' defaults, tolerant of members of another type.
std::string get_string(const ConfigDocument& doc, const std::string& key, const std::string& fallback = "");
bool get_bool(const ConfigDocument& doc, const std::string& key, bool fallback);
long long get_int(const ConfigDocument& doc, const std::string& key, long long fallback);
// The same with the default of the key table (config_keys.h).
std::string get(const ConfigDocument& doc, const TextKey& key);
std::string get(const ConfigDocument& doc, const PathKey& key);
bool get(const ConfigDocument& doc, const BoolKey& key);
long long get(const ConfigDocument& doc, const IntKey& key);
// The key's member, or null when it is absent (any type: callers with their own rules check it).
support::Json member(const ConfigDocument& doc, const char* name);

namespace detail {
// load_config and save_config with the path rules of the given platform; the public pair uses the
// running one. Lets the Windows forms be exercised everywhere.
ConfigDocument load_config_for(support::Platform p);
std::shared_ptr<const ConfigDocument> read_config_for(support::Platform p);
void save_config_for(const ConfigDocument& document, support::Platform p);
// Forgets the remembered stored forms, the kept parse and the cached environment settings (tests only).
void reset_for_tests();
// How many times the document has been loaded since the process started (served from the kept
// parse or not), so tests and benchmarks can count a page's reads.
long long config_read_count();
}  // namespace detail

}  // namespace orvenmark::config
