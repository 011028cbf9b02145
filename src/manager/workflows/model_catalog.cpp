/*
 * Finds the catalog rows that fit a model name and describes the best one. Rows come from the
 * cached download, or from the baseline file when that cannot be used, followed by manifest rows
 * and a few built-in hosted models. A refresh only replaces the cached file, so its rows are seen
 * by the next load, not by an index already built. A look-up scores precomputed keys, sorts by
 * score and then drops duplicates. One mutex guards the folder settings and another lets one
 * refresh run at a time.
 */
#include "manager/workflows/model_catalog.h"

#include "manager/app/config.h"
#include "manager/workflows/workflow_mapping.h"
#include "support/atomic_file.h"
#include "support/http_client.h"
#include "support/json_text.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

namespace orvenmark::model_catalog {

namespace fs = std::filesystem;
using json_text::lower;
using json_text::member;
using json_text::member_text;
using json_text::text_of;
using json_text::trim;

namespace {

// Guards both folder values below. Function-local statics are built on first use, so they work
// even when called during another global's initialisation.
std::mutex& dirs_mutex() {
    static std::mutex m;
    return m;
}
fs::path& module_dir_override() {
    static fs::path p;
    return p;
}
fs::path& resource_dir_value() {
    static fs::path p;
    return p;
}

// Kept apart from dirs_mutex because it is held through a whole download, and folder readers
// should not wait for the network.
std::mutex& refresh_mutex() {
    static std::mutex m;
    return m;
}

// The fallback applies only when the variable is unset. One set to an empty string is returned as
// empty.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string(fallback);
}

// Qt can give the application folder only once an application object exists. Before that the /proc
// link is read, and the current directory is the last resort.
fs::path program_dir() {
    if (QCoreApplication::instance()) return fs::path(QCoreApplication::applicationDirPath().toStdString());
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
    return fs::current_path(ec);
}

// Rows count as duplicates only when both texts agree, ignoring case. Rows where both are empty
// share one identity, so a merge keeps just the first of them.
std::pair<std::string, std::string> row_identity(const Json& row) {
    return {lower(member_text(row, "filename")), lower(member_text(row, "name"))};
}

std::vector<Json> rows_of(const Json& catalog) {
    std::vector<Json> rows;
    if (const Json* models = member(catalog, "models"); models && models->is_array())
        for (const auto& row : *models) rows.push_back(row);
    return rows;
}

// Counts bytes that do not have the UTF-8 continuation form 10xxxxxx, so "é", two bytes long,
// counts as one. The length limit in score_row relies on this.
std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

Json static_row(const char* name, const char* filename, const char* base,
                std::initializer_list<const char*> aliases) {
    Json row = Json::object();
    row["name"] = name;
    row["filename"] = filename;
    row["base"] = base;
    row["aliases"] = Json::array();
    for (const char* a : aliases) row["aliases"].push_back(a);
    // describe_model_catalog_matches tests for this exact value to choose the hosted wording over
    // the download wording.
    row["availability"] = "api_only";
    row["source"] = "orvenmark_static";
    row["notes"] = "Hosted/API model. No local ComfyUI download is expected.";
    return row;
}

std::string json_pretty_unicode(const Json& value) {
    support::DumpOptions options;
    options.indent = 2;
    options.ensure_ascii = false;
    return support::dumps_python(value, options);
}

}  // namespace

std::string MODEL_CATALOG_URL() {
    return env_or("ORVENMARK_MODEL_CATALOG_URL", DEFAULT_MODEL_CATALOG_URL);
}
std::string HF_BASE_URL() {
    return env_or("ORVENMARK_HF_BASE_URL", DEFAULT_HF_BASE_URL);
}

std::string huggingface_host() {
    auto parts = support::parse_url(HF_BASE_URL());
    return parts ? lower(parts->host) : std::string();
}

void set_module_dir(const fs::path& dir) {
    std::lock_guard lock(dirs_mutex());
    module_dir_override() = dir;
}

// The path is copied out under the lock, which is released before program_dir goes to the file
// system.
fs::path module_dir() {
    {
        std::lock_guard lock(dirs_mutex());
        if (!module_dir_override().empty()) return module_dir_override();
    }
    return program_dir();
}

void set_resource_dir(const fs::path& dir) {
    std::lock_guard lock(dirs_mutex());
    resource_dir_value() = dir;
}

fs::path baseline_catalog_path() {
    return module_dir() / "model_catalog.json";
}

// Creates the folder on each call and throws when that fails, so callers need to be ready for an
// exception even when they only want the path.
fs::path cached_catalog_dir() {
    fs::path dir = config::get_orvenmark_data_dir() / "catalogs";
    fs::create_directories(dir);
    return dir;
}

fs::path cached_catalog_path() {
    return cached_catalog_dir() / "comfyui_manager_model_list.json";
}

namespace detail {

// Drops everything but ASCII letters and digits, so "FLUX.1-dev" and "flux1 dev" both become
// "flux1dev". A name with no such characters becomes empty, which the scoring rules have to allow
// for.
std::string normalize_model_key(std::string_view value) {
    std::string out;
    for (char c : lower(trim(value)))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    return out;
}

// A file that cannot be read or parsed and one without a "models" array give the same empty
// result, so the caller can simply move on to its next source.
std::optional<Json> read_catalog(const fs::path& path) {
    try {
        Json value = workflow_mapping::load_json_utf8(path);
        const Json* models = member(value, "models");
        if (models && models->is_array()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Tries the module folder and then each parent up to the root, so the nearest manifest wins. The
// resource folder comes last, and an empty path means none was found.
fs::path find_workflow_manifest_path() {
    std::vector<fs::path> candidates;
    std::error_code ec;
    fs::path dir = fs::absolute(module_dir(), ec);
    while (true) {
        candidates.push_back(dir / "workflows" / "manifest.json");
        // The root is its own parent, so without the second test the climb would never end.
        if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
    }
    {
        std::lock_guard lock(dirs_mutex());
        if (!resource_dir_value().empty())
            candidates.push_back(resource_dir_value() / "workflows" / "manifest.json");
    }
    for (const auto& c : candidates)
        if (fs::exists(c, ec)) return c;
    return {};
}

// Walks group, entry, platform and file, giving one row per file and platform. Name and filename
// are equal here, so a later merge keeps only the first platform's row for a file listed under
// several.
std::vector<Json> workflow_manifest_catalog_models() {
    std::vector<Json> rows;
    fs::path path = find_workflow_manifest_path();
    if (path.empty()) return rows;
    Json manifest;
    try {
        manifest = workflow_mapping::load_json_utf8(path);
    } catch (const std::exception&) {
        return rows;
    }
    if (!manifest.is_object()) return rows;
    for (const char* group : {"workflows", "local_workflows"}) {
        const Json* entries = member(manifest, group);
        if (!entries || !entries->is_array()) continue;
        for (const auto& entry : *entries) {
            if (!entry.is_object()) continue;
            std::string id = member_text(entry, "id");
            // Id and name stand in for each other: an entry with only one of them uses it for
            // workflow_id, workflow_name and base alike.
            std::string workflow_id = !id.empty() ? id : member_text(entry, "name");
            std::string name = member_text(entry, "name");
            std::string workflow_name = !name.empty() ? name : workflow_id;
            const Json* models = member(entry, "models");
            if (!models || !models->is_object()) continue;
            for (auto platform = models->begin(); platform != models->end(); ++platform) {
                if (!platform->is_array()) continue;
                for (const auto& model_entry : *platform) {
                    std::string filename = member_text(model_entry, "filename");
                    if (!model_entry.is_object() || filename.empty()) continue;
                    Json row = Json::object();
                    row["name"] = filename;
                    row["filename"] = filename;
                    row["save_path"] = member_text(model_entry, "dest");
                    row["url"] = member_text(model_entry, "url");
                    row["base"] = !id.empty() ? id : workflow_name;
                    row["source"] = "orvenmark_manifest";
                    row["workflow_id"] = workflow_id;
                    row["workflow_name"] = workflow_name;
                    row["platform"] = trim(platform.key());
                    rows.push_back(std::move(row));
                }
            }
        }
    }
    return rows;
}

std::vector<Json> orvenmark_static_catalog_models() {
    return {static_row("Gemini 2.5 Flash Image", "gemini-2.5-flash-image", "Gemini",
                       {"gemini image", "gemini 3.1 flash image", "nano banana", "nano banana 2",
                        "nano banana 2 (gemini 3.1 flash image)"}),
            static_row("Kling Video O1", "kling-video-o1", "Kling", {"kling o1", "kling omni"})};
}

// Earlier lists take priority: the first row with a given identity is kept whole, and later ones
// add none of their fields. Entries that are not objects are dropped.
std::vector<Json> merge_catalog_models(const std::vector<std::vector<Json>>& lists) {
    std::vector<Json> out;
    std::set<std::pair<std::string, std::string>> kept;
    for (const auto& list : lists)
        for (const auto& row : list)
            if (row.is_object() && kept.insert(row_identity(row)).second) out.push_back(row);
    return out;
}

RowKeys row_keys(const Json& row) {
    RowKeys out;
    if (!row.is_object()) return out;
    out.valid = true;
    out.has_filename = !member_text(row, "filename").empty();
    for (const char* k : {"filename", "name"}) {
        std::string v = lower(member_text(row, k));
        if (!v.empty()) out.keys.push_back(v);
    }
    if (const Json* aliases = member(row, "aliases"); aliases && aliases->is_array())
        for (const auto& a : *aliases) {
            std::string v = lower(trim(text_of(a)));
            if (!v.empty()) out.keys.push_back(v);
        }
    // Runs parallel to keys and may hold empty strings. These match nothing, because the
    // normalised rules need a non-empty wanted form.
    for (const auto& k : out.keys) out.norms.push_back(normalize_model_key(k));
    std::string order = lower(member_text(row, "filename"));
    // Breaks ties between equal scores, by filename or, failing that, by name.
    out.order = order.empty() ? lower(member_text(row, "name")) : order;
    return out;
}

namespace {
// The wanted value in the forms the rules compare, computed once per look-up.
struct Wanted {
    // The norm and points initialisers read text, so text must stay declared first: members are
    // initialised in declaration order.
    explicit Wanted(std::string_view model_value)
        : text(lower(trim(model_value))), norm(normalize_model_key(text)), points(code_points(text)) {}
    std::string text, norm;
    std::size_t points;
};

// Returns the first rule that fits, 0 being best and -1 no match. For the key
// "flux1-dev.safetensors", the same text in any case gives 0, "unet/flux1-dev.safetensors" 1,
// "flux1_dev.safetensors" 2, "flux1-dev" 3 and "flux1 dev" 4.
int score_row(const RowKeys& row, const Wanted& w) {
    const std::string& wanted = w.text;
    const std::string& wanted_norm = w.norm;
    if (wanted.empty() || !row.valid) return -1;
    auto any = [&](const std::vector<std::string>& list, auto&& test) {
        return std::any_of(list.begin(), list.end(), test);
    };
    const auto& keys = row.keys;
    const auto& norms = row.norms;
    if (any(keys, [&](const std::string& k) { return k == wanted; })) return 0;
    // Lets a value with a folder in front match. The row needs a filename, yet the test runs over
    // all its keys, names and aliases included.
    if (row.has_filename && any(keys, [&](const std::string& k) { return wanted.ends_with(k); })) return 1;
    if (!wanted_norm.empty() && any(norms, [&](const std::string& k) { return k == wanted_norm; })) return 2;
    // Both containment rules need at least six characters, since a short piece such as "flux"
    // would hit a great many rows. Shorter values can still match by the rules above.
    if (w.points >= 6 && any(keys, [&](const std::string& k) { return json_text::contains(k, wanted); }))
        return 3;
    if (wanted_norm.size() >= 6 &&
        any(norms, [&](const std::string& k) { return json_text::contains(k, wanted_norm); }))
        return 4;
    return -1;
}
}  // namespace

int match_score(const RowKeys& row, std::string_view model_value) {
    return score_row(row, Wanted(model_value));
}

int match_score(const Json& row, std::string_view model_value) {
    return match_score(row_keys(row), model_value);
}

}  // namespace detail

// Manifest rows come first, so they win over a built-in row with the same identity.
Json load_orvenmark_model_supplement() {
    Json catalog = Json::object();
    catalog["models"] = detail::merge_catalog_models(
        {detail::workflow_manifest_catalog_models(), detail::orvenmark_static_catalog_models()});
    return catalog;
}

Json load_model_catalog() {
    std::optional<Json> base;
    try {
        base = detail::read_catalog(cached_catalog_path());
    } catch (const std::exception&) {
        // A cache folder that cannot be created counts as no cache.
    }
    // The baseline replaces an unusable cache and is never mixed with a usable one.
    if (!base) base = detail::read_catalog(baseline_catalog_path());
    std::vector<Json> supplement = rows_of(load_orvenmark_model_supplement());
    Json catalog = Json::object();
    // Base rows go first and so win over supplement rows of the same identity. With no base at
    // all, the supplement alone still gives a working catalog.
    catalog["models"] = base ? detail::merge_catalog_models({rows_of(*base), supplement})
                             : detail::merge_catalog_models({supplement});
    return catalog;
}

std::pair<bool, std::string> refresh_model_catalog(bool force, double timeout_s) {
    // Held to the end, so a second caller waits and then, unless forced, finds the new file and
    // returns "fresh" without another download.
    std::lock_guard lock(refresh_mutex());
    const fs::path cache = cached_catalog_path();
    std::error_code ec;
    if (!force && fs::is_regular_file(cache, ec)) {
        auto modified = fs::last_write_time(cache, ec);
        // When the file's time cannot be read, its age is unknown and the code goes on to
        // download.
        if (!ec) {
            auto age = fs::file_time_type::clock::now() - modified;
            if (age < std::chrono::seconds(MODEL_CATALOG_REFRESH_SECONDS)) return {true, "fresh"};
        }
    }
    support::HttpRequest request;
    request.url = MODEL_CATALOG_URL();
    request.headers = {{"User-Agent", USER_AGENT}};
    // Seconds become whole milliseconds, so 1.5 gives 1500. The same value limits connecting and
    // stalling separately.
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
    request.connect_timeout = timeout;
    request.stall_timeout = timeout;
    request.total_timeout = std::chrono::milliseconds(0);
    request.max_body_bytes = MODEL_CATALOG_MAX_BYTES;
    support::HttpResponse response = support::http_request(request);
    if (!response.replied()) throw std::runtime_error("Could not fetch the model catalog: " + response.error);
    if (!response.ok())
        throw std::runtime_error("The model catalog request failed with HTTP " +
                                 std::to_string(response.status) +
                                 (response.error.empty() ? "" : ": " + response.error));
    std::string error;
    auto document = support::parse_json_text(response.body, support::JsonTop::Any, &error);
    if (!document) throw std::runtime_error("Remote model catalog is not valid JSON: " + error);
    const Json* models = member(*document, "models");
    if (!models || !models->is_array())
        throw std::runtime_error("Remote model catalog returned an invalid format");
    // Reached only when every check has passed, so a failed or malformed reply leaves the old
    // cache in place. Loading does not take the refresh lock, which is why the file must be
    // swapped in one step.
    support::write_file_atomic(cache, json_pretty_unicode(*document));
    return {true, "updated"};
}

// Turns each standard exception into false plus its message, for callers that can carry on with
// the catalog they have.
std::pair<bool, std::string> refresh_model_catalog_if_due(double timeout_s) {
    try {
        return refresh_model_catalog(false, timeout_s);
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

std::vector<Json> find_model_catalog_matches(const Json& model_value) {
    // Tested before loading, so a blank value costs no file reads.
    if (trim(text_of(model_value)).empty()) return {};
    Json catalog = load_model_catalog();
    return find_model_catalog_matches(rows_of(catalog), model_value);
}

// Builds an index for this one call. Callers with many values to look up should build a
// CatalogIndex once and pass that.
std::vector<Json> find_model_catalog_matches(const std::vector<Json>& rows, const Json& model_value) {
    return find_model_catalog_matches(CatalogIndex(rows), model_value);
}

// keys[i] describes rows[i], and the look-up relies on it, so changing rows later means building a
// new index.
CatalogIndex::CatalogIndex(std::vector<Json> catalog_rows) : rows(std::move(catalog_rows)) {
    keys.reserve(rows.size());
    for (const auto& row : rows) keys.push_back(detail::row_keys(row));
}

std::vector<Json> find_model_catalog_matches(const CatalogIndex& index, const Json& model_value) {
    const std::string wanted = trim(text_of(model_value));
    if (wanted.empty()) return {};
    // Points into the index instead of copying rows, which holds because the index outlives the
    // call. Only rows that reach the result are copied.
    struct Match {
        int score;
        const std::string* order;
        const Json* row;
    };
    std::vector<Match> matches;
    const detail::Wanted w(wanted);
    for (std::size_t i = 0; i < index.rows.size(); ++i) {
        int score = detail::score_row(index.keys[i], w);
        if (score < 0) continue;
        matches.push_back({score, &index.keys[i].order, &index.rows[i]});
    }
    // The stable sort leaves rows with equal score and order text in catalog order, so earlier
    // sources stay ahead.
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
        return a.score != b.score ? a.score < b.score : *a.order < *b.order;
    });
    std::vector<Json> out;
    std::set<std::pair<std::string, std::string>> taken;
    // Duplicates go after sorting, so the best-scoring copy stays. Two rows with one identity can
    // score differently through their aliases.
    for (const auto& m : matches)
        if (taken.insert(row_identity(*m.row)).second) out.push_back(*m.row);
    return out;
}

// Describes only the first match, so the list must arrive best first. A manifest row may read
// "Downloadable match: a.safetensors → checkpoints. Source: Orvenmark workflow manifest (wf1, My
// flow). Download URL available."
std::string describe_model_catalog_matches(const std::vector<Json>& matches) {
    if (matches.empty()) return {};
    const Json& first = matches.front();
    std::string file = member_text(first, "filename");
    if (file.empty()) file = member_text(first, "name");
    // Hosted models return here, so their text never mentions a save path, source, URL or match
    // count.
    if (lower(member_text(first, "availability")) == "api_only") {
        std::string hint = "Known API-only model: " + file + ".";
        std::string notes = member_text(first, "notes");
        if (!notes.empty()) hint += " " + notes;
        return hint;
    }
    std::string hint = "Downloadable match: " + file;
    std::string save_path = member_text(first, "save_path");
    if (!save_path.empty()) hint += " \u2192 " + save_path;
    hint += ".";
    std::string source = member_text(first, "source");
    if (source == "orvenmark_manifest") {
        hint += " Source: Orvenmark workflow manifest";
        std::vector<std::string> extra;
        for (const char* k : {"base", "workflow_name"}) {
            std::string v = member_text(first, k);
            if (!v.empty()) extra.push_back(v);
        }
        if (!extra.empty()) {
            hint += " (" + extra[0];
            for (std::size_t i = 1; i < extra.size(); ++i) hint += ", " + extra[i];
            hint += ")";
        }
        hint += ".";
    } else if (!source.empty()) {
        hint += " Source: " + source + ".";
    }
    if (!member_text(first, "url").empty()) hint += " Download URL available.";
    // The count includes the match already described, so two matches read "2 catalog match(es)
    // found."
    if (matches.size() > 1) hint += " " + std::to_string(matches.size()) + " catalog match(es) found.";
    return hint;
}

}  // namespace orvenmark::model_catalog
