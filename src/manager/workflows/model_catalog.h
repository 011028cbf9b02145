#pragma once
// What a model value found in a workflow stands for: where its file can be downloaded, which
// models sub-folder it belongs in, or that it is a hosted model with no local file. The catalog
// is merged on every call from a weekly cached copy of the ComfyUI-Manager model list (or the
// shipped baseline), rows derived from the workflows manifest, and two built-in hosted rows.
#include "support/json_io.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvenmark::model_catalog {

using support::Json;

inline constexpr const char* DEFAULT_MODEL_CATALOG_URL =
    "https://raw.githubusercontent.com/ltdrdata/ComfyUI-Manager/main/model-list.json";
inline constexpr const char* DEFAULT_HF_BASE_URL = "https://huggingface.co";
inline constexpr long long MODEL_CATALOG_REFRESH_SECONDS = 604800;
inline constexpr const char* USER_AGENT = "OrvenmarkManager";
// The published model list is well under 1 MiB; it may grow, but a reply past this is not it.
inline constexpr std::size_t MODEL_CATALOG_MAX_BYTES = 8u * 1024u * 1024u;

// ORVENMARK_MODEL_CATALOG_URL, else the built-in address (read on every call).
std::string MODEL_CATALOG_URL();
// ORVENMARK_HF_BASE_URL, else https://huggingface.co: the Hugging Face hub, whose host name
// decides where a Hugging Face token may be sent.
std::string HF_BASE_URL();
std::string huggingface_host();  // the host name of HF_BASE_URL(), lower-cased

// The folder the baseline model_catalog.json lives in and where the manifest search starts: by
// default the folder of the running program. The resource folder is searched last for the manifest.
void set_module_dir(const std::filesystem::path& dir);
std::filesystem::path module_dir();
void set_resource_dir(const std::filesystem::path& dir);

std::filesystem::path baseline_catalog_path();
std::filesystem::path cached_catalog_dir();  // created when asked for
std::filesystem::path cached_catalog_path();

Json load_model_catalog();
Json load_orvenmark_model_supplement();

// (true, "fresh") while the cache is younger than a week and force is false; otherwise downloads
// and answers (true, "updated"). Network, HTTP and format failures throw std::runtime_error and
// leave the cache as it was. Refreshes in one process never overlap.
std::pair<bool, std::string> refresh_model_catalog(bool force = false, double timeout_s = 20.0);
// refresh_model_catalog without force; a failure comes back as (false, its text). Never throws.
std::pair<bool, std::string> refresh_model_catalog_if_due(double timeout_s = 20.0);

// Matching rows, best first; empty for a blank value.
std::vector<Json> find_model_catalog_matches(const Json& model_value);
// The same against rows already loaded (load_model_catalog()["models"]).
std::vector<Json> find_model_catalog_matches(const std::vector<Json>& rows, const Json& model_value);

namespace detail {
// A row's match keys, lower-cased and normalised once.
struct RowKeys {
    bool valid = false;
    bool has_filename = false;
    std::vector<std::string> keys, norms;
    std::string order;  // the sort key among equal scores
};
RowKeys row_keys(const Json& row);
}  // namespace detail

// Rows with their match keys prepared, for callers that look up many values in one catalog.
struct CatalogIndex {
    explicit CatalogIndex(std::vector<Json> catalog_rows);
    std::vector<Json> rows;
    std::vector<detail::RowKeys> keys;
};
std::vector<Json> find_model_catalog_matches(const CatalogIndex& index, const Json& model_value);
std::string describe_model_catalog_matches(const std::vector<Json>& matches);

namespace detail {
std::string normalize_model_key(std::string_view value);
std::optional<Json> read_catalog(const std::filesystem::path& path);
std::filesystem::path find_workflow_manifest_path();
std::vector<Json> workflow_manifest_catalog_models();
std::vector<Json> orvenmark_static_catalog_models();
std::vector<Json> merge_catalog_models(const std::vector<std::vector<Json>>& lists);
// The score a row would have for the wanted value, or -1 when it does not match.
int match_score(const Json& row, std::string_view model_value);
int match_score(const RowKeys& row, std::string_view model_value);
}  // namespace detail

}  // namespace orvenmark::model_catalog
