#pragma once
// The Manager's side of the maker's update service.
//
// The client (addresses, request headers, documents, version rules, verified downloads and safe
// unpacking) is complete. Every call blocks: run it on a worker, never on the UI thread.
//
// Plugin releases, the workflow pack and the Manager's own update build on it in updates/; the
// plugin cache (installer/plugin_cache.h) fetches its packages through it, and ffmpeg provisioning
// lives with the installers (installer/ffmpeg.h).
#include "manager/update_client/update_manifest.h"
#include "support/archive.h"
#include "support/http_client.h"
#include "support/json_io.h"
#include "support/paths.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvenmark::updater {

// ---- Addresses: all under config::UPDATE_BASE_URL() (ORVENMARK_UPDATE_BASE_URL) ----
std::string UPDATE_BASE();             // <base>/api/updates
std::string MANAGER_MANIFEST_URL();    // <base>/api/updates/manager/manifest.json
std::string LATEST_URL();              // <base>/api/updates/latest.json (same fields, fallback)
std::string PLUGINS_MANIFEST_URL();    // <base>/api/updates/plugins/manifest.json
std::string WORKFLOWS_MANIFEST_URL();  // <base>/api/updates/workflows/manifest.json
std::string DOWNLOAD_BASE_URL();       // <base>/api/updates/download (+ /plugins/<file>, /workflows/<file>)

// ---- Request headers ----
inline constexpr const char* USER_AGENT = "DaroveZoverid";

// The headers for one request to url: always User-Agent; X-License-Email and X-License-Key only
// when both values are known (the account record's `email`/`key`, else the top-level keys
// `license_email` then `account_email`, and `license_key`), and only when url has the update
// service's own scheme, host and port and that is https, or plain http to a loopback host. Any
// other address (a Manager package on a CDN, a plain-http base elsewhere) gets the User-Agent only.
// The shared HTTP client drops the license headers when a redirect leaves that origin.
support::HttpHeaders auth_headers_for(std::string_view url);
// The rule above: url has the update service's own scheme, host and port, and that is https or
// plain http to a loopback host. The license is the service's own: it travels only to that origin,
// and only where nobody on the way can read it.
bool may_carry_license(std::string_view url);

// ---- Documents ----
inline constexpr double kManifestTimeoutSeconds = 10.0;
// The service's documents (plugin list with older releases, Manager and workflow-pack documents) are
// a few KiB; a reply larger than this is no document of ours and stops arriving here.
inline constexpr std::size_t MANIFEST_MAX_BYTES = 4u * 1024u * 1024u;

// GETs url and returns the JSON object it holds, or nothing when it cannot be had (network error,
// HTTP error status, time-out, a body over MANIFEST_MAX_BYTES, not UTF-8, not JSON or not an object);
// the reason is logged as
// "Failed to fetch manifest <url>: <error>". Never throws, never retries, caches nothing.
std::optional<support::Json> fetch_manifest(const std::string& url,
                                            double timeout_s = kManifestTimeoutSeconds);

// ---- Versions: an optional run of leading "v", then dot-separated decimal numbers ----
// The numbers as decimal digit texts without leading zeros ("0" for zero), so numbers of any
// length compare exactly. Nothing for "", "1.2.3-beta", "1..2", "v", " 1.2".
using Semver = std::vector<std::string>;
std::optional<Semver> parse_semver(std::string_view text);
// -1, 0 or 1; a prefix is the older (1.2 < 1.2.0).
int compare_semver(const Semver& a, const Semver& b);
// True only when both parse and remote is greater.
bool is_newer(std::string_view remote, std::string_view local);

// The package's file name (the last path segment of url) agrees with the document's version: the
// last run of digits.digits.digits in it parses equal to latest. A name without such a run always
// agrees; a version that does not parse never does.
bool matches_manifest_version(std::string_view latest, std::string_view url);

// ---- Platform fields of the ManagerManifest ----
// "mac_url" / "win_url" / "linux_url" (every system but macOS and Windows reads linux_*).
std::string platform_key(support::Platform p = support::current_platform());
// "mac_sha256" / "win_sha256" / "linux_sha256".
std::string hash_key(support::Platform p = support::current_platform());

// ---- Packages ----
// Thrown by download_file and safe_extract; what() is the text shown to the user.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A download stalls out after this long without a byte (also bounds the connect).
inline constexpr int kDownloadStallTimeoutSeconds = 600;

// (bytes received so far, total from Content-Length or -1 when the server sends none).
using DownloadProgress = std::function<void(std::int64_t received, std::int64_t total)>;

// Streams url to destination (through <destination>.part, hashed while it arrives) and renames it
// into place only when the SHA-256 matches expected_sha256 (either letter case). An empty digest
// is refused before any request: an unverified package is never written. Throws UpdateError on
// any network, HTTP, disk or digest failure; on a digest mismatch the text is "Hash mismatch:
// expected <16 hex>..., got <16 hex>..." and nothing is left at destination. An existing
// destination is replaced only by a verified file. The folder of destination must exist.
void download_file(const std::string& url, const std::filesystem::path& destination,
                   const std::string& expected_sha256, const DownloadProgress& progress = {});

// What a package may unpack: at most kUnpackRatio times its own size (never less than
// kMinUnpackBytes) and never more than the free space beside the destination less
// kFreeSpaceMarginBytes; at most kMaxPackageEntries members.
inline constexpr std::uint64_t kUnpackRatio = 64;  // far above what deflate gives real payloads
inline constexpr std::uint64_t kMinUnpackBytes = 1ULL << 20;
inline constexpr std::uint64_t kFreeSpaceMarginBytes = 64ULL << 20;  // the disk stays usable for the rest
inline constexpr std::uint64_t kMaxPackageEntries = 100000;
support::ExtractLimits package_extract_limits(const std::filesystem::path& archive,
                                              const std::filesystem::path& destination);

// Unpacks a zip (or tar) archive into destination (created when missing; existing files of the
// same names are replaced, others kept). The archive is first extracted whole into a staging
// folder beside destination, so any failure leaves destination untouched: a refused entry (a ".."
// step, an absolute name, a link leading out, a device file) fails with "Blocked path traversal in
// ZIP: <member>"; going past package_extract_limits with "Package unpacks to more than <N> MiB"
// (or "... <N> entries"); a damaged member (a bad checksum) or a write the disk refuses (full,
// quota, I/O error) with its own text. Throws UpdateError. Every package the Manager unpacks goes
// through here.
void safe_extract(const std::filesystem::path& archive, const std::filesystem::path& destination);

namespace detail {
// Tightens package_extract_limits for the tests (nothing: the real rule alone).
void set_extract_limits_for_tests(const std::optional<support::ExtractLimits>& limits);
}  // namespace detail

}  // namespace orvenmark::updater
