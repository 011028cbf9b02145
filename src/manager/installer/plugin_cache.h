#pragma once
// The plugin cache and the choice of plugin source.
//
// Plugin payloads come from the update service as zip packages; each is kept extracted in
// <data folder>/plugins/<dcc id>/ (the cache) with two marker files, `.version` and
// `.package_sha256`, written both at the cache root and inside <cache>/<dcc id>/. A plugin source
// is a folder laid out like an extracted package (<source>/<dcc id>/, <source>/core,
// <source>/workflows): a cache folder or the bridge folder. Installers read from a source.
//
// Every operation here blocks (disk and network): call it from a worker. None throws; failures end
// in an empty result, an install log line through on_log and a record in "orvenmark.installer".
#include "support/json_io.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::installer {

// Receives one install log line ("[RUN] houdini: ...") per call, on the worker that runs the install.
using InstallLog = std::function<void(const std::string&)>;

// Passes text to on_log; nothing without a callback; an exception from the callback is swallowed.
void emit_install_log(const InstallLog& on_log, const std::string& text);

inline constexpr double kPluginManifestTimeoutSeconds = 5.0;

// The folder an installer copies from for dcc_id, or nothing. In order: the release gate (a plugin
// that is not enabled gets nothing and a "[SKIP]" line); the cache when it looks usable, refreshed
// from the service first when its markers or contents disagree with the plugin manifest; the
// bridge folder when <fallback_bridge_dir>/<dcc id> exists and no other user could have planted it
// (support::planted_by_another_user; else a "[WARN]" line) (the bridge folder itself is returned);
// a download into the cache. fallback_bridge_dir is normally bridge::BRIDGE_DIR(); an empty one
// skips that step. Callers record the trimmed text of the source's root `.version` as the installed
// version. Resolutions of one DCC are serialised (plugin_cache_mutex).
std::optional<std::filesystem::path> get_plugin_bridge_dir(const std::string& dcc_id,
                                                           const std::filesystem::path& fallback_bridge_dir,
                                                           const InstallLog& on_log = {});

// Downloads the plugin manifest's current release of dcc_id into the cache and returns the cache
// folder, or nothing. Without force_download a cache of that version and digest that is sound and
// healthy is reused without a request. The package is verified, extracted into a staging folder
// beside the cache, checked and marked there, and only then swapped in: any failure leaves the old
// cache as it was. timeout_s applies to the manifest fetch.
std::optional<std::filesystem::path> fetch_plugin_from_server(
    const std::string& dcc_id, double timeout_s = kPluginManifestTimeoutSeconds,
    const InstallLog& on_log = {}, bool force_download = false);

// The plugin manifest as the installers see it: fetched once per process (the first fetch that
// returns a JSON object sticks, even {}; a failed fetch is tried again next time).
std::optional<support::Json> get_plugin_manifest(double timeout_s = kPluginManifestTimeoutSeconds);

// The first entry of `plugins` whose `id`, trimmed, equals dcc_id; nothing otherwise.
std::optional<support::Json> manifest_plugin_entry(const std::string& dcc_id,
                                                   const std::optional<support::Json>& manifest);

// (ok, reason): "OK" or the first problem, e.g. "Plugin cache missing: <folder>", "Plugin cache is
// incomplete; missing: <relative paths>", "Plugin cache contains stale HDA backups: <names>" (the
// last only with reject_stale_houdini_backups). Also judges a folder that is not the cache, such
// as a staged package.
std::pair<bool, std::string> plugin_cache_is_healthy(const std::string& dcc_id,
                                                     const std::filesystem::path& folder,
                                                     bool reject_stale_houdini_backups = false);

// Issue codes, empty when sound: "missing_dcc_root" alone when the folder does not look usable,
// else for Houdini "missing:<item>" for each absent core, workflows/manifest.json, houdini/python3.11libs.
std::vector<std::string> plugin_cache_integrity_issues(const std::string& dcc_id,
                                                       const std::filesystem::path& folder);

// The folder exists and <folder>/<dcc id> is a folder.
bool plugin_cache_looks_usable(const std::string& dcc_id, const std::filesystem::path& folder);

// Marker text (root first, then <folder>/<dcc id>/; the first non-blank wins), trimmed; the hash
// lower-cased; "" when there is none.
std::string read_plugin_version(const std::string& dcc_id, const std::filesystem::path& folder);
std::string read_plugin_hash(const std::string& dcc_id, const std::filesystem::path& folder);
// Writes the trimmed value to both places (the DCC folder only when it is a folder); a blank value
// writes nothing; a failed write logs a "[WARN]" line and the other place is still written.
void write_plugin_version_markers(const std::filesystem::path& folder, const std::string& dcc_id,
                                  const std::string& version, const InstallLog& on_log = {});
void write_plugin_hash_markers(const std::filesystem::path& folder, const std::string& dcc_id,
                               const std::string& sha256, const InstallLog& on_log = {});
// Writes the first non-blank marker (root first) to both places.
void backfill_plugin_version_markers(const std::filesystem::path& folder, const std::string& dcc_id,
                                     const InstallLog& on_log = {});
void backfill_plugin_hash_markers(const std::filesystem::path& folder, const std::string& dcc_id,
                                  const InstallLog& on_log = {});

// <data folder>/plugins/<dcc id>.
std::filesystem::path cached_plugin_dir(const std::string& dcc_id);

// Held by every writer of one DCC's cache (resolutions here, the plugin-update download) so two
// never extract into or swap the same folder at once. Recursive: a holder may call the operations
// above.
std::recursive_mutex& plugin_cache_mutex(const std::string& dcc_id);

// A fresh, owner-only staging folder beside cache (same file system, so the swap is a rename),
// ".<dcc id>.staging-<pid>-XXXXXX". Throws std::system_error.
std::filesystem::path make_plugin_cache_staging(const std::filesystem::path& cache);

// Replaces cache whole with the folder staged (made by make_plugin_cache_staging): the old cache is
// moved into "old" of a staging folder of its own, the staged folder renamed into its place, the old
// one removed. On failure the old cache is put back and the error text returned; nothing on
// success. Repairs interrupted swaps first. Hold plugin_cache_mutex.
std::optional<std::string> swap_in_plugin_cache(const std::filesystem::path& staged,
                                                const std::filesystem::path& cache);

// A kill between the two renames of a swap leaves no cache and the old one in
// "<plugins>/.<dcc id>.staging-<pid>-XXXXXX/old". For the staging and extract folders in
// plugins_dir of processes that are not alive (by alive): a missing cache whose old copy waits in
// one of them is put back, then they are removed. A live process's folders stay. only_id limits
// this to one DCC's folders (a writer holds only its own DCC's lock). Answers how many folders were
// removed. Runs at start for every DCC and before every write of a cache for its own.
std::size_t repair_plugin_cache_swaps(const std::filesystem::path& plugins_dir,
                                      const std::function<bool(long long)>& alive,
                                      const std::string& only_id = {});
// The same for one DCC's cache in the data folder, with the system's view of which processes live.
// Hold plugin_cache_mutex.
void repair_plugin_cache_swap(const std::string& dcc_id);

namespace detail {
// Forgets the process's plugin manifest (tests only).
void reset_plugin_manifest_cache_for_tests();
// The first rename of swap_in_plugin_cache: the cache into "old" of a fresh staging folder, which
// is returned (empty when there was no cache). Throws std::runtime_error with the reason.
std::filesystem::path move_plugin_cache_aside(const std::filesystem::path& cache);
}  // namespace detail

}  // namespace orvenmark::installer
