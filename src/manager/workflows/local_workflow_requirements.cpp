/*
 * Works out what one workflow needs (models, custom nodes, node types, a download token) and
 * checks which models and nodes are on disk. The workflow info given at construction is merged
 * with the manifest files by workflow_metadata, and the resolve and required methods start from
 * that merged object. Custom nodes and node types are also inferred from the workflow's own JSON,
 * found through workflow_json_path. The custom node list is stored under a mutex once resolved;
 * the merged metadata is rebuilt from disk at each call. Manifests and workflow files that fail to
 * load add nothing and raise no error. The free functions turn loosely shaped entries into URLs
 * and names, and read and update env files.
 */
#include "manager/workflows/local_workflow_requirements.h"

#include "manager/app/config.h"
#include "manager/app/config_keys.h"
#include "manager/engine/comfy_api.h"
#include "manager/workflows/workflow_cache.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/atomic_file.h"
#include "support/http_client.h"
#include "support/json_text.h"
#include "support/text.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace orvenmark::local_workflow_requirements {

namespace fs = std::filesystem;
using json_text::member;
using json_text::member_text;
using text::iequals;
using text::lower;
using text::trim;

namespace {

constexpr const char* DEFAULT_CUSTOM_NODE_GIT_HOST = "github.com";
// For local workflows workflow_metadata drops these from the given info, and it opens the
// manifests only while at least one of them is missing.
const char* const SETUP_KEYS[] = {"models", "custom_nodes", "required_custom_nodes", "required_nodes"};

// The error_code overload does not throw on a failed lookup, so a path that cannot be examined
// counts as absent.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Values of other types become an empty string, so callers need just one test for both "wrong
// type" and "blank".
std::string trimmed_text(const Json& value) {
    return value.is_string() ? trim(value.get<std::string>()) : std::string();
}

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The last component of a path or URL path, without trailing "/".
std::string last_component(const std::string& text) {
    // Trailing slashes go first, otherwise "nodes/pack/" would give an empty name instead of
    // "pack".
    const std::string stripped = strip_trailing_slashes(text);
    const auto slash = stripped.find_last_of("/\\");
    return slash == std::string::npos ? stripped : stripped.substr(slash + 1);
}

// Joined to a directory, "." and ".." name that directory or its parent, which exist, so a
// presence check on them would succeed for a pack that is not there.
bool usable_component(const std::string& name) {
    return !name.empty() && name != "." && name != "..";
}

std::optional<Json> read_object(const fs::path& file) {
    try {
        return support::read_json_file(file, support::JsonTop::Object);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A slash, colon, space or "?" fails, so an owner or name stays within its one segment of the
// built URL. The unsigned char parameter matters: std::isalnum is undefined for negative char
// values.
bool plain_pack_part(std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '.' || c == '-';
    });
}

std::optional<std::string> read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    // For an empty file this inserts nothing and sets failbit on out, not on in, so the result is
    // an empty string and not nullopt.
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        // The file is read in binary mode, so CRLF text still has its "\r" here. "A=1\r\nB=2\r\n"
        // gives the two lines "A=1" and "B=2"; the final line break adds no empty third line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A setting line's key, or nothing for blank, comment and other lines.
std::optional<std::string> setting_key(const std::string& line) {
    // "A = 1" gives the key "A", while "# A=1", "=1" and "A" give nothing. The reader and the
    // writer of env files both go through this function, so they agree on which lines are
    // settings.
    const std::string t = trim(line);
    if (t.empty() || t.front() == '#') return std::nullopt;
    const auto eq = t.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string key = trim(t.substr(0, eq));
    if (key.empty()) return std::nullopt;
    return key;
}

}  // namespace

// Platforms other than macOS get "nvidia", which is also the key models_of falls back to.
std::string detect_gpu_platform(support::Platform platform) {
    return platform == support::Platform::MacOS ? "apple" : "nvidia";
}

// Null, blank text and empty containers count as missing. false and 0 do not, so a merge leaves
// such values as they are.
bool value_missing_for_merge(const Json& value) {
    if (value.is_null()) return true;
    if (value.is_string()) return trim(value.get<std::string>()).empty();
    if (value.is_array() || value.is_object()) return value.empty();
    return false;
}

// The environment variable wins over the config, and the config over the default; a blank value at
// either step falls through to the next. A config that cannot be loaded also leads to the default.
std::string custom_node_git_host() {
    if (const char* env = std::getenv(CUSTOM_NODE_GIT_HOST_ENV)) {
        if (!trim(env).empty()) return lower(trim(env));
    }
    try {
        const std::string configured =
            trim(config::get(config::load_config(), config::key::CUSTOM_NODE_GIT_HOST));
        if (!configured.empty()) return lower(configured);
    } catch (const std::exception&) {
    }
    return DEFAULT_CUSTOM_NODE_GIT_HOST;
}

std::string pack_id_to_git_url(const std::string& pack_id, const std::string& git_host) {
    const std::string id = trim(pack_id);
    if (id.starts_with("https://")) return id.ends_with(".git") ? id : id + ".git";
    if (id.starts_with("http://")) return {};
    const auto slash = id.find('/');
    if (slash == std::string::npos || id.find('/', slash + 1) != std::string::npos) return {};
    const std::string owner = id.substr(0, slash), name = id.substr(slash + 1);
    if (!plain_pack_part(owner) || !plain_pack_part(name) || git_host.empty()) return {};
    return "https://" + git_host + "/" + owner + "/" + name + ".git";
}

// The order is the order of preference: "url", then the fallback list, then the single fallback.
// Repeats keep their first place, so url A, fallback_urls [B, A] and fallback_url C give A, B, C.
std::vector<std::string> model_urls(const Json& entry_spec) {
    std::vector<std::string> urls;
    const auto add = [&](const Json* value) {
        if (!value) return;
        const std::string url = trimmed_text(*value);
        if (!url.empty() && std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
    };
    add(member(entry_spec, "url"));
    if (const Json* list = member(entry_spec, "fallback_urls"); list && list->is_array())
        for (const Json& item : *list) add(&item);
    add(member(entry_spec, "fallback_url"));
    return urls;
}

std::vector<std::string> model_alternate_filenames(const Json& entry_spec) {
    std::vector<std::string> names;
    for (const char* key : {"alternate_filenames", "alt_filenames", "aliases"}) {
        const Json* value = member(entry_spec, key);
        // An empty list under one key lets the next key be tried. The first key with content
        // settles the result, even if its value is not an array or holds no usable name; lists
        // under several keys are not joined.
        if (!value || value_missing_for_merge(*value)) continue;
        if (!value->is_array()) return names;
        for (const Json& item : *value) {
            const std::string name = trimmed_text(item);
            if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }
        return names;
    }
    return names;
}

// Makes the model available under a second name, preferring a hard link because it takes no
// further space. An existing target counts as success without its content being compared. False
// means the source is absent or both the link and the copy failed.
bool materialize_model_alias(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    if (!fs::exists(source, ec)) return false;
    if (fs::exists(target, ec)) return true;
    // The error code is not looked at here: the next call overwrites it, and a directory that
    // could not be created makes the link fail too.
    fs::create_directories(target.parent_path(), ec);
    fs::create_hard_link(source, target, ec);
    if (!ec) return true;
    // Hard links do not work across volumes or on some file systems, so the fallback is a copy. It
    // is written beside the target under a ".part" name so that the target name never shows a
    // half-copied model.
    fs::path part = target;
    part += ".part";
    fs::remove(part, ec);
    // copy_file keeps the permission bits; the times follow.
    if (!fs::copy_file(source, part, fs::copy_options::overwrite_existing, ec)) {
        fs::remove(part, ec);
        return false;
    }
    // Failing to carry over the time does not fail the copy, since the rename below sets ec anew.
    fs::last_write_time(part, fs::last_write_time(source, ec), ec);
    fs::rename(part, target, ec);
    if (ec) {
        fs::remove(part, ec);
        return false;
    }
    return true;
}

// An entry may be the bare URL or an object; in an object the first non-empty key in this order
// wins.
std::string custom_node_repo_url(const Json& entry_spec) {
    if (entry_spec.is_string()) return trim(entry_spec.get<std::string>());
    for (const char* key : {"url", "git", "repo", "repository"}) {
        const std::string url = member_text(entry_spec, key);
        if (!url.empty()) return url;
    }
    return {};
}

std::string custom_node_folder_name(const Json& entry_spec) {
    for (const char* key : {"folder", "dir", "repo_name"}) {
        const std::string value = member_text(entry_spec, key);
        if (value.empty()) continue;
        const std::string name = last_component(value);
        if (usable_component(name)) return name;
    }
    std::string path = custom_node_repo_url(entry_spec);
    // Dropping scheme and host keeps a URL without a path from yielding its host as the folder
    // name. Text that does not parse as a URL is used whole.
    if (const auto parts = support::parse_url(path)) path = parts->path_and_query;
    if (const auto q = path.find_first_of("?#"); q != std::string::npos) path.erase(q);
    std::string name = last_component(path);
    if (name.ends_with(".git")) name.erase(name.size() - 4);
    // Reached with an empty name for entries without any URL, hence the fixed fallback: callers
    // can always join the result to a directory.
    return usable_component(name) ? name : "custom-node";
}

std::string custom_node_display_name(const Json& entry_spec) {
    const std::string name = member_text(entry_spec, "name");
    return name.empty() ? custom_node_folder_name(entry_spec) : name;
}

// A later line for the same key replaces an earlier one. A file that is missing, unreadable or not
// UTF-8 gives an empty map, the same as a file without settings.
std::map<std::string, std::string> read_env_file(const fs::path& file) {
    std::map<std::string, std::string> settings;
    const auto bytes = read_bytes(file);
    if (!bytes || !support::is_valid_utf8(*bytes)) return settings;
    for (const std::string& line : split_lines(*bytes)) {
        const auto key = setting_key(line);
        if (!key) continue;
        const std::string t = trim(line);
        // The split is at the first "=", so "K=a=b" gives the value "a=b".
        std::string value = trim(t.substr(t.find('=') + 1));
        // Quotes come off only as a matching pair; the length test keeps a value made of one quote
        // character from being taken for both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        settings[*key] = value;
    }
    return settings;
}

// Rewrites matching lines in place and appends the keys not found, leaving comments and unrelated
// lines where they were. All updates are checked before the file is opened, so one bad entry
// refuses the whole call with nothing written. False is also returned when no update has a key.
bool upsert_env_file(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& updates) {
    std::vector<std::pair<std::string, std::string>> pending;
    for (const auto& [raw_key, raw_value] : updates) {
        const std::string key = trim(raw_key), value = trim(raw_value);
        if (key.empty()) continue;
        // A line break would start a setting of its own in the file.
        if (key.find_first_of("\r\n=") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            return false;
        pending.emplace_back(key, value);
    }
    if (pending.empty()) return false;
    std::vector<std::string> lines;
    if (path_exists(file)) {
        const auto bytes = read_bytes(file);
        // An existing file that cannot be read as text stops the update: going on with no lines
        // would replace it and lose its other settings.
        if (!bytes || !support::is_valid_utf8(*bytes)) return false;
        lines = split_lines(*bytes);
    }
    // Every line of a key gets the new value: readers take the last one, so rewriting only the
    // first of two would leave the old value in force.
    std::set<std::string> written;
    for (std::string& line : lines) {
        const auto key = setting_key(line);
        if (!key) continue;
        const auto it =
            std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.first == *key; });
        if (it == pending.end()) continue;
        line = it->first + "=" + it->second;
        written.insert(it->first);
    }
    for (const auto& [key, value] : pending) {
        if (!written.count(key)) lines.push_back(key + "=" + value);
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    // Trailing blank lines collapse into one final line break, so repeated updates do not make the
    // file grow at its end.
    text = text::rstrip(std::move(text)) + "\n";
    try {
        std::error_code ec;
        // The error code is ignored on purpose of flow: if the directory is still absent, the
        // write below is what decides the result.
        fs::create_directories(file.parent_path(), ec);
        support::write_file_atomic(file, text);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// True for the host itself or a subdomain of it. The added "." is what makes the difference: for
// "example.com", "cdn.example.com" matches and "myexample.com" does not. Plain http is accepted
// only for a loopback host, so the token does not cross a network unencrypted. An empty hf_host
// allows nothing.
bool token_allowed_for(const std::string& url, const std::string& hf_host) {
    const auto parts = support::parse_url(url);
    const std::string host = lower(trim(hf_host));
    if (!parts || host.empty()) return false;
    const bool host_matches = parts->host == host || parts->host.ends_with("." + host);
    if (!host_matches) return false;
    return parts->scheme == "https" || (parts->scheme == "http" && support::is_loopback_host(parts->host));
}

LocalWorkflowRequirements::LocalWorkflowRequirements(Json wf_info, fs::path bridge_dir, fs::path comfyui_dir,
                                                     std::string gpu_platform)
    : wf_info_(wf_info.is_object() ? std::move(wf_info) : Json::object()),
      bridge_dir_(std::move(bridge_dir)),
      comfyui_dir_(std::move(comfyui_dir)),
      gpu_platform_(std::move(gpu_platform)) {}

// The order is a priority: workflow_metadata fills only what is still missing, so an earlier
// manifest wins over a later one.
std::vector<fs::path> LocalWorkflowRequirements::manifest_metadata_candidates() const {
    fs::path data;
    try {
        data = config::get_orvenmark_data_dir();
    } catch (const std::exception&) {
        data = support::home_dir() / ".orvenmark";
    }
    const fs::path home_data = support::home_dir() / ".orvenmark";
    const std::vector<fs::path> all{
        data / "workflows" / "manifest.json", data / "workflows" / "workflows" / "manifest.json",
        home_data / "workflows" / "manifest.json", home_data / "workflows" / "workflows" / "manifest.json",
        bridge_dir_ / "workflows" / "manifest.json"};
    std::vector<fs::path> out;
    std::set<std::string> seen;
    for (const fs::path& path : all) {
        std::error_code ec;
        // Resolved paths serve only to spot duplicates; weakly_canonical also accepts files that
        // do not exist. When the data directory is the home one, the five candidates shrink to at
        // most three and no manifest is read twice.
        fs::path resolved = fs::weakly_canonical(path, ec);
        if (ec) resolved = path;
        if (seen.insert(resolved.string()).second) out.push_back(path);
    }
    return out;
}

// Without a stated id the workflow file's stem is used, so "flows/upscale.json" gives "upscale".
// workflow_json_path reads the raw "id" member and must not call this method, or the two would
// recurse.
std::string LocalWorkflowRequirements::workflow_id() const {
    std::string id = member_text(wf_info_, "id");
    if (id.empty()) {
        if (const auto file = workflow_json_path()) id = file->stem().string();
    }
    return id;
}

// Fills the gaps in the given info from the manifest items with the same id. Without an id no item
// can match, so the info is returned unchanged.
Json LocalWorkflowRequirements::workflow_metadata() const {
    Json result = wf_info_;
    const std::string id = workflow_id();
    if (id.empty()) return result;
    // For a local workflow the setup keys in the given info are dropped first, so the manifests
    // alone decide them.
    if (lower(member_text(result, "source")) == "orvenmarklocal" || id.starts_with("LOCAL_"))
        for (const char* key : SETUP_KEYS) result.erase(key);
    // Looks at result as it stands at that moment, so a key filled from one manifest is no longer
    // missing for the next.
    const auto missing = [&](const std::string& key) {
        const Json* value = member(result, key);
        return !value || value_missing_for_merge(*value);
    };
    if (std::none_of(std::begin(SETUP_KEYS), std::end(SETUP_KEYS), [&](const char* k) { return missing(k); }))
        return result;
    for (const fs::path& candidate : manifest_metadata_candidates()) {
        const auto manifest = read_object(candidate);
        if (!manifest) continue;
        for (const char* group : {"local_workflows", "workflows"}) {
            const Json* list = member(*manifest, group);
            if (!list || !list->is_array()) continue;
            for (const Json& item : *list) {
                if (!item.is_object() || member_text(item, "id") != id) continue;
                // Any key of the item may fill a gap, not just the setup keys. If the info has
                // models [] and the first match has [m1], a later match with [m2] changes nothing.
                for (const auto& [key, value] : item.items())
                    if (missing(key)) result[key] = value;
                // Only the first item with this id counts within a group; the other group and the
                // remaining manifests are still searched.
                break;
            }
        }
    }
    return result;
}

// A plain array applies to every platform; an object is keyed by platform.
std::vector<Json> LocalWorkflowRequirements::models_of(const Json& models) const {
    const Json* list = nullptr;
    if (models.is_array()) {
        list = &models;
    } else if (models.is_object()) {
        // The presence of the platform's own key decides, not its content: an empty list there
        // means no models and does not fall back to "nvidia". The contains tests are needed
        // because operator[] on a const object must not be given an absent key.
        if (models.contains(gpu_platform_))
            list = &models[gpu_platform_];
        else if (models.contains("nvidia"))
            list = &models["nvidia"];
    }
    if (!list || !list->is_array()) return {};
    return std::vector<Json>(list->begin(), list->end());
}

std::vector<Json> LocalWorkflowRequirements::resolve_models() const {
    const Json metadata = workflow_metadata();
    const Json* models = member(metadata, "models");
    return models ? models_of(*models) : std::vector<Json>{};
}

std::optional<fs::path> LocalWorkflowRequirements::model_file(const Json& entry_spec) const {
    if (!entry_spec.is_object()) return std::nullopt;
    return workflow_mapping::model_spec_file(models_dir(), entry_spec);
}

// The lock is held during the whole computation, so simultaneous callers wait and share one
// result. Later changes to manifests or the workflow file are not seen by this object once the
// list is stored.
std::vector<Json> LocalWorkflowRequirements::resolve_custom_nodes() const {
    std::lock_guard lock(nodes_mutex_);
    if (custom_nodes_) return *custom_nodes_;
    const Json metadata = workflow_metadata();
    const Json* declared = member(metadata, "custom_nodes");
    if (!declared || declared->is_null()) declared = member(metadata, "required_custom_nodes");
    // A declaration of another type gives an empty list, without inference and without storing it,
    // so the next call looks again.
    if (declared && !declared->is_null() && !declared->is_array()) return {};
    std::vector<Json> nodes;
    std::set<std::string> seen;
    // Entries without a URL are dropped, and the first of several with the same URL, ignoring
    // case, is kept. Declared entries are taken before inferred ones, so their own folder and name
    // survive. The URL is written back under "url", whichever key it came from.
    const auto take = [&](Json entry_spec, const std::string& url) {
        if (url.empty() || !seen.insert(lower(url)).second) return;
        entry_spec["url"] = url;
        nodes.push_back(std::move(entry_spec));
    };
    if (declared) {
        for (const Json& item : *declared) {
            if (item.is_string())
                take(Json::object(), trim(item.get<std::string>()));
            else if (item.is_object())
                take(item, custom_node_repo_url(item));
        }
    }
    for (Json& entry_spec : infer_custom_nodes_from_workflow()) {
        // Copied out before the move, because the entry may be emptied by the time its URL is
        // needed.
        const std::string url = member_text(entry_spec, "url");
        take(std::move(entry_spec), url);
    }
    custom_nodes_ = nodes;
    return nodes;
}

// Tries the stated path, then the cache, then the bridge's own workflows. Each result must be an
// existing file, so a stale path moves on to the next source; the last two need an id.
std::optional<fs::path> LocalWorkflowRequirements::workflow_json_path() const {
    const std::string stated = member_text(wf_info_, "path");
    if (!stated.empty()) {
        const fs::path path =
            support::expand_user(stated, support::home_dir().string(), support::current_platform());
        if (support::is_file(path)) return path;
    }
    const std::string id = member_text(wf_info_, "id");
    if (id.empty()) return std::nullopt;
    if (const auto cached = workflow_cache::get_cached_workflow_path(id); cached && support::is_file(*cached))
        return cached;
    if (const auto shipped = workflow_mapping::manifest_workflow_file(bridge_dir_ / "workflows", wf_info_);
        shipped && support::is_file(*shipped))
        return shipped;
    return std::nullopt;
}

std::vector<Json> LocalWorkflowRequirements::infer_custom_nodes_from_workflow() const {
    const auto file = workflow_json_path();
    if (!file) return {};
    std::map<std::string, std::optional<std::string>> packs;
    try {
        packs = comfy_api::extract_node_pack_info(*file);
    } catch (const std::exception&) {
        return {};
    }
    const std::string host = custom_node_git_host();
    std::vector<Json> specs;
    std::set<std::string> seen;
    for (const auto& [type, pack] : packs) {
        if (!pack) continue;
        const std::string pack_id = trim(*pack);
        if (pack_id.empty()) continue;
        const std::string url = pack_id_to_git_url(pack_id, host);
        // Many node types can come from one pack; the lowercased URL reduces them to one entry.
        if (url.empty() || !seen.insert(lower(url)).second) continue;
        const std::string repo = comfy_api::repository_name_from_url(url);
        // If no repository name can be derived, the folder stays empty and custom_node_folder_name
        // falls back to the URL.
        specs.push_back(Json{{"url", url}, {"name", repo.empty() ? pack_id : repo}, {"folder", repo}});
    }
    return specs;
}

// Joins the declared types with those the workflow file assigns to a pack. Types without a pack
// are left out, and if the file cannot be parsed the declared ones still stand.
std::set<std::string> LocalWorkflowRequirements::required_runtime_nodes() const {
    std::set<std::string> types;
    const Json metadata = workflow_metadata();
    if (const Json* declared = member(metadata, "required_nodes"); declared && declared->is_array()) {
        for (const Json& item : *declared) {
            const std::string type = trimmed_text(item);
            if (!type.empty() && !comfy_api::is_ignorable_node_type(type)) types.insert(type);
        }
    }
    if (const auto file = workflow_json_path()) {
        try {
            for (const auto& [type, pack] : comfy_api::extract_node_pack_info(*file)) {
                if (pack && !trim(*pack).empty() && !comfy_api::is_ignorable_node_type(type))
                    types.insert(type);
            }
        } catch (const std::exception&) {
        }
    }
    return types;
}

// A model whose file cannot be determined counts as not installed; a workflow without models
// counts as complete.
bool LocalWorkflowRequirements::all_models_installed() const {
    for (const Json& entry_spec : resolve_models()) {
        const auto file = model_file(entry_spec);
        if (!file || !path_exists(*file)) return false;
    }
    return true;
}

// A pack may sit under the folder its entry states or under its repository's name, so either one
// is enough.
bool LocalWorkflowRequirements::custom_node_present(const Json& entry_spec) const {
    if (path_exists(custom_nodes_dir() / custom_node_folder_name(entry_spec))) return true;
    const std::string repo = comfy_api::repository_name_from_url(custom_node_repo_url(entry_spec));
    return support::is_plain_name(repo) && path_exists(custom_nodes_dir() / repo);
}

bool LocalWorkflowRequirements::all_custom_nodes_installed() const {
    const auto nodes = resolve_custom_nodes();
    return std::all_of(nodes.begin(), nodes.end(),
                       [&](const Json& entry_spec) { return custom_node_present(entry_spec); });
}

// Maps "dest/filename" to the names of other workflows listing that model, so a caller can tell
// which files are shared. Only the "local_workflows" groups are read, and models_of picks the list
// for this platform.
std::map<std::string, std::vector<std::string>> LocalWorkflowRequirements::models_used_by_other_workflows()
    const {
    std::string own = member_text(workflow_metadata(), "id");
    if (own.empty()) own = member_text(wf_info_, "id");
    std::map<std::string, std::vector<std::string>> index;
    for (const fs::path& candidate : manifest_metadata_candidates()) {
        const auto manifest = read_object(candidate);
        if (!manifest) continue;
        const Json* list = member(*manifest, "local_workflows");
        if (!list || !list->is_array()) continue;
        for (const Json& item : *list) {
            if (!item.is_object()) continue;
            const std::string id = member_text(item, "id");
            if (id.empty() || id == own) continue;
            std::string name = member_text(item, "name");
            if (name.empty()) name = id;
            const Json* models = member(item, "models");
            if (!models) continue;
            for (const Json& entry_spec : models_of(*models)) {
                const std::string dest = member_text(entry_spec, "dest"),
                                  filename = member_text(entry_spec, "filename");
                if (!entry_spec.is_object() || dest.empty() || filename.empty()) continue;
                auto& names = index[dest + "/" + filename];
                // The same workflow may appear in several manifests; its name is listed once per
                // file.
                if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
            }
        }
    }
    return index;
}

// The process environment wins over the settings file under either name, and HF_TOKEN comes first
// within each. An empty result means no token was found.
std::string LocalWorkflowRequirements::huggingface_token() const {
    for (const char* name : {"HF_TOKEN", "HUGGINGFACE_HUB_TOKEN"}) {
        if (const char* value = std::getenv(name); value && !trim(value).empty()) return trim(value);
    }
    const auto settings = read_comfy_env();
    for (const char* name : {"HF_TOKEN", "HUGGINGFACE_HUB_TOKEN"}) {
        if (const auto it = settings.find(name); it != settings.end() && !it->second.empty())
            return it->second;
    }
    return {};
}

}  // namespace orvenmark::local_workflow_requirements
