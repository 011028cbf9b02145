/*
 * Builds the service's addresses and request headers, fetches its JSON documents, compares
 * versions, and downloads and unpacks packages. fetch_manifest and download_file both take their
 * headers from auth_headers_for, which adds the license only where may_carry_license agrees. A
 * document that cannot be had is logged and comes back as nothing, while a failed package step is
 * thrown as UpdateError. safe_extract unpacks into a staging folder under package_extract_limits
 * and then moves the result over the destination. The only state kept here is the pair of test
 * limits, guarded by a mutex.
 */
#include "manager/update_client/updater.h"

#include "manager/account/account.h"
#include "manager/app/config.h"
#include "support/archive.h"
#include "support/json_text.h"
#include "support/log.h"
#include "support/sha256.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

namespace orvenmark::updater {

namespace fs = std::filesystem;
using support::Json;

// ---- Addresses ----

std::string UPDATE_BASE() {
    // The path is appended as it stands, so the base must come without a trailing slash. The
    // addresses below all build on this one and so share the origin that may_carry_license
    // compares against.
    return config::UPDATE_BASE_URL() + "/api/updates";
}
std::string MANAGER_MANIFEST_URL() {
    return UPDATE_BASE() + "/manager/manifest.json";
}
std::string LATEST_URL() {
    return UPDATE_BASE() + "/latest.json";
}
std::string PLUGINS_MANIFEST_URL() {
    return UPDATE_BASE() + "/plugins/manifest.json";
}
std::string WORKFLOWS_MANIFEST_URL() {
    return UPDATE_BASE() + "/workflows/manifest.json";
}
std::string DOWNLOAD_BASE_URL() {
    return UPDATE_BASE() + "/download";
}

// ---- Request headers ----

namespace {

// A missing key and a value that is not a string both read as empty, which is what lets
// auth_headers_for go on to its next fallback.
std::string config_text(const Json& object, const char* key) {
    const Json* value = json_text::member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

bool may_carry_license(std::string_view url) {
    const auto target = support::parse_url(url);
    const auto base = support::parse_url(config::UPDATE_BASE_URL());
    if (!target || !base) return false;
    // All three parts must match: another port on the same host is another origin and gets no
    // license.
    if (target->scheme != base->scheme || target->host != base->host || target->port != base->port)
        return false;
    // The origin already equals the base here, so this last test is really about the configured
    // base: a plain http base on a remote host fails it even for the service's own addresses.
    return target->scheme == "https" || (target->scheme == "http" && support::is_loopback_host(target->host));
}

support::HttpHeaders auth_headers_for(std::string_view url) {
    support::HttpHeaders headers = {{"User-Agent", USER_AGENT}};
    if (!may_carry_license(url)) return headers;
    // The configuration is read only once the address has passed, and again for each request, so
    // nothing about the license is cached here.
    const Json doc = config::load_config();
    std::string email;
    std::string key;
    if (const Json* record = json_text::member(doc, account::KEY_RECORD); record && record->is_object()) {
        email = config_text(*record, "email");
        key = config_text(*record, "key");
    }
    // Each value falls back on its own: a record with a key but no email keeps its key and takes
    // the email from the top-level keys.
    if (email.empty()) email = config_text(doc, "license_email");
    if (email.empty()) email = config_text(doc, "account_email");
    if (key.empty()) key = config_text(doc, "license_key");
    // Half a license is not sent; with either value still empty the request goes out with the
    // User-Agent alone.
    if (!email.empty() && !key.empty()) {
        headers.emplace_back("X-License-Email", email);
        headers.emplace_back("X-License-Key", key);
    }
    return headers;
}

// ---- Documents ----

namespace {

std::chrono::milliseconds to_ms(double seconds) {
    // Written as a negated comparison so that NaN, which compares false with everything, takes the
    // default along with zero and negative values. 2.5 seconds becomes 2500 ms.
    if (!(seconds > 0)) seconds = kManifestTimeoutSeconds;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

}  // namespace

std::optional<Json> fetch_manifest(const std::string& url, double timeout_s) {
    std::string error;
    // Building the headers is inside the try as well, so an exception while loading the
    // configuration ends in the same log line and empty result as a network failure.
    try {
        support::HttpRequest request;
        request.url = url;
        request.headers = auth_headers_for(url);
        request.connect_timeout = to_ms(timeout_s);
        request.total_timeout = to_ms(timeout_s);
        request.max_body_bytes = MANIFEST_MAX_BYTES;
        const support::HttpResponse response = support::http_request(request);
        if (!response.ok()) {
            // A transport error has its own text; without one the status speaks, as in "HTTP 404".
            // When the reply is fine but the parse fails, parse_json_text fills error instead.
            error = !response.error.empty() ? response.error : "HTTP " + std::to_string(response.status);
        } else if (auto document =
                       support::parse_json_text(response.body, support::JsonTop::Object, &error)) {
            return document;
        }
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    qCWarning(lcUpdater, "Failed to fetch manifest %s: %s", url.c_str(), error.c_str());
    return std::nullopt;
}

// ---- Versions ----

std::optional<Semver> parse_semver(std::string_view text) {
    // Skips the leading run of "v", so "v1.2" and "1.2" parse alike.
    std::size_t i = 0;
    while (i < text.size() && text[i] == 'v') ++i;
    Semver numbers;
    std::string current;
    bool have_digit = false;
    // Runs one step past the end and treats that position as a dot, so the last number is closed
    // by the same branch as the others. "1.2." therefore fails: the imagined dot finds no digit
    // after the real one.
    for (; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : '.';
        if (c >= '0' && c <= '9') {
            have_digit = true;
            // A lone "0" is replaced by the next digit instead of extended, which strips leading
            // zeros: "007" goes "0", "0", "7", while "10" stays "10". compare_semver relies on
            // this form.
            if (!(current == "0"))
                current.push_back(c);
            else
                current = std::string(1, c);
        } else if (c == '.') {
            if (!have_digit) return std::nullopt;
            numbers.push_back(current);
            current.clear();
            have_digit = false;
        } else {
            return std::nullopt;
        }
    }
    return numbers;
}

int compare_semver(const Semver& a, const Semver& b) {
    // For 1.9.0 against 1.10.0 the first numbers are equal, then "9" is shorter than "10", so the
    // answer is -1; comparing the texts alone would put 1.10.0 first. No number is converted to an
    // integer, so none can overflow.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // Digit texts without leading zeros: the longer is the larger, equal lengths compare as text.
        if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool is_newer(std::string_view remote, std::string_view local) {
    const auto r = parse_semver(remote);
    const auto l = parse_semver(local);
    // A version that does not parse on either side gives false, so a malformed manifest version is
    // never reported as an update. "1.2.0" does count as newer than "1.2", since the longer list
    // wins.
    return r && l && compare_semver(*r, *l) > 0;
}

bool matches_manifest_version(std::string_view latest, std::string_view url) {
    const std::size_t slash = url.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // The runs digits.digits.digits, from the left, without overlap; the last one counts.
    std::optional<std::string_view> last;
    std::size_t i = 0;
    while (i < name.size()) {
        if (!is_digit(name[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        int groups = 0;
        std::size_t end = i;
        // Takes up to three digit groups from i; j is the start of the group being read and end
        // lies just behind the last complete one. It stops early when a group is empty or no dot
        // follows it.
        while (groups < 3) {
            std::size_t k = j;
            while (k < name.size() && is_digit(name[k])) ++k;
            if (k == j) break;
            ++groups;
            end = k;
            if (groups == 3 || k >= name.size() || name[k] != '.') break;
            j = k + 1;
        }
        if (groups == 3) {
            last = name.substr(i, end - i);
            i = end;
        } else {
            // Digits that start no run: a run can begin only at the next digit group.
            while (i < name.size() && is_digit(name[i])) ++i;
        }
    }
    // A name without a full run has nothing to contradict the document, so it agrees even when
    // latest itself does not parse.
    if (!last) return true;
    const auto found = parse_semver(*last);
    const auto wanted = parse_semver(latest);
    return found && wanted && compare_semver(*found, *wanted) == 0;
}

// ---- Platform fields ----

std::string platform_key(support::Platform p) {
    // The switch names each platform and has no default, so a compiler can warn when a new one is
    // added; Linux leaves it for the shared return at the end.
    switch (p) {
        case support::Platform::MacOS:
            return "mac_url";
        case support::Platform::Windows:
            return "win_url";
        case support::Platform::Linux:
            break;
    }
    return "linux_url";
}

std::string hash_key(support::Platform p) {
    switch (p) {
        case support::Platform::MacOS:
            return "mac_sha256";
        case support::Platform::Windows:
            return "win_sha256";
        case support::Platform::Linux:
            break;
    }
    return "linux_sha256";
}

// ---- Packages ----

void download_file(const std::string& url, const fs::path& destination, const std::string& expected_sha256,
                   const DownloadProgress& progress) {
    // Trimmed and lower-cased first, so a digest made only of blanks counts as missing and is
    // refused before any request is made.
    const std::string expected = text::lower(text::trim(expected_sha256));
    if (expected.empty())
        throw UpdateError("No SHA-256 is published for " + destination.filename().string() +
                          ": an unverified package is not downloaded");
    support::DownloadRequest download;
    download.request.url = url;
    download.request.headers = auth_headers_for(url);
    download.request.connect_timeout = std::chrono::seconds(kDownloadStallTimeoutSeconds);
    download.request.total_timeout = std::chrono::milliseconds(0);
    download.request.stall_timeout = std::chrono::seconds(kDownloadStallTimeoutSeconds);
    download.destination = destination;
    download.expected_sha256 = expected;
    if (progress) {
        // The caller's callback returns nothing, so this wrapper supplies the bool the download
        // expects. It holds progress by reference, which is valid because download does not
        // outlive this call.
        download.progress = [&progress](std::int64_t received, std::int64_t total) {
            progress(received, total);
            return true;
        };
    }
    const support::DownloadResult result = support::download_to_file(download);
    if (result.ok) {
        qCInfo(lcUpdater, "SHA-256 verified: %s", expected.substr(0, 16).c_str());
        return;
    }
    // The shared download removes its .part file on any failure; only a mismatch needs our wording.
    const long status = result.response.status;
    // Only a complete, successful reply with a differing digest is worded as a mismatch. An error
    // status, or a failure that left no digest, falls through to the general error below.
    if (status >= 200 && status < 300 && !result.sha256.empty() &&
        !support::sha256_equal(result.sha256, expected))
        throw UpdateError("Hash mismatch: expected " + text::trim(expected_sha256).substr(0, 16) +
                          "..., got " + result.sha256.substr(0, 16) + "...");
    std::string error = result.response.error;
    if (error.empty()) error = "HTTP " + std::to_string(result.response.status);
    throw UpdateError(error);
}

namespace {

// A fresh owner-only folder beside path, named after it and its maker's pid.
fs::path make_sibling_temp_dir(const fs::path& path, const char* purpose) {
    // For /data/plugins and the purpose "extract" the name starts with ".plugins.extract-" inside
    // /data. A sibling is normally on the same file system as path, which the fs::rename in
    // move_contents needs.
    try {
        return support::make_pid_tagged_dir(path.parent_path(),
                                            "." + path.filename().string() + "." + purpose + "-");
    } catch (const std::system_error& error) {
        throw UpdateError("Cannot create a staging folder beside " + path.string() + ": " +
                          error.code().message());
    }
}

// Guards the value behind test_limits(), which hands out a plain reference: hold this lock for as
// long as that reference is in use.
std::mutex& test_limits_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::optional<support::ExtractLimits>& test_limits() {
    static std::optional<support::ExtractLimits> limits;
    return limits;
}

// Rounds down to whole MiB, so a limit of 1.5 MiB reads as 1 in the message.
std::string whole_mib(std::uint64_t bytes) {
    return std::to_string(bytes >> 20);
}

// Moves every entry of from into to: folders merge, anything else replaces what is there (a link
// in the way is replaced, never followed).
void move_contents(const fs::path& from, const fs::path& to) {
    for (const auto& item : fs::directory_iterator(from)) {
        const fs::path target = to / item.path().filename();
        // symlink_status looks at the entry itself, so a link to a folder is not taken for a
        // folder and is never descended into on either side.
        const auto source_type = item.symlink_status().type();
        const auto target_type = fs::symlink_status(target).type();
        if (source_type == fs::file_type::directory && target_type == fs::file_type::directory) {
            move_contents(item.path(), target);
            continue;
        }
        // A folder in the way of a file, or a file in the way of a folder, is removed whole before
        // the rename. Entries of to with no counterpart in from are not touched.
        if (target_type != fs::file_type::not_found) {
            std::error_code ec;
            if (!support::remove_tree_no_follow(target, ec))
                throw fs::filesystem_error("Cannot replace", target, ec);
        }
        fs::rename(item.path(), target);
    }
}

}  // namespace

support::ExtractLimits package_extract_limits(const fs::path& archive, const fs::path& destination) {
    support::ExtractLimits limits;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(archive, ec);
    // An archive whose size cannot be read counts as 0 bytes and so gets only the kMinUnpackBytes
    // allowance.
    const std::uint64_t packed = ec ? 0 : static_cast<std::uint64_t>(size);
    // A 10 MiB archive may unpack to 640 MiB; a 10 KiB one would get 640 KiB and is raised to 1
    // MiB. The division tests for overflow before multiplying, and a product too large becomes
    // UINT64_MAX.
    limits.max_bytes =
        std::max(kMinUnpackBytes, packed > UINT64_MAX / kUnpackRatio ? UINT64_MAX : packed * kUnpackRatio);
    const fs::space_info space = fs::space(destination, ec);
    if (!ec && space.available != static_cast<std::uintmax_t>(-1)) {
        const std::uint64_t available = static_cast<std::uint64_t>(space.available);
        // With 100 MiB free, 36 MiB remain for the package. With 64 MiB or less the limit is 0, as
        // the unsigned subtraction would otherwise wrap to a huge number.
        limits.max_bytes = std::min(
            limits.max_bytes, available > kFreeSpaceMarginBytes ? available - kFreeSpaceMarginBytes : 0);
    }
    limits.max_entries = kMaxPackageEntries;
    std::lock_guard<std::mutex> lock(test_limits_mutex());
    // Taken with min, so test limits can lower the real ones but never raise them.
    if (const auto& tighter = test_limits()) {
        limits.max_bytes = std::min(limits.max_bytes, tighter->max_bytes);
        limits.max_entries = std::min(limits.max_entries, tighter->max_entries);
    }
    return limits;
}

namespace detail {
void set_extract_limits_for_tests(const std::optional<support::ExtractLimits>& limits) {
    std::lock_guard<std::mutex> lock(test_limits_mutex());
    test_limits() = limits;
}
}  // namespace detail

void safe_extract(const fs::path& archive, const fs::path& destination_in) {
    std::error_code ec;
    fs::path destination = fs::absolute(destination_in, ec);
    if (ec) throw UpdateError("Cannot resolve " + destination_in.string() + ": " + ec.message());
    // Noted before the folder is created, since a failed unpack may remove only a destination made
    // by this call. symlink_status makes a dangling link count as existing too.
    const bool existed = fs::exists(fs::symlink_status(destination, ec));
    fs::create_directories(destination, ec);
    if (ec) throw UpdateError("Cannot create " + destination.string() + ": " + ec.message());
    // canonical needs an existing path, hence after the creation. It resolves links, so the
    // staging folder lands beside the real folder and not beside a link to it.
    destination = fs::canonical(destination, ec);
    if (ec) throw UpdateError("Cannot resolve " + destination_in.string() + ": " + ec.message());

    const fs::path staging_parent = make_sibling_temp_dir(destination, "extract");
    // Called by hand on the failed unpack, the failed move and the success path, because
    // staging_parent is a plain path. Errors in removing are dropped so that they cannot replace
    // the actual failure.
    const auto cleanup = [&] {
        std::error_code ignored;
        support::remove_tree_no_follow(staging_parent, ignored);
    };
    const fs::path staging = staging_parent / "content";
    const support::ExtractLimits limits = package_extract_limits(archive, destination);
    const support::ExtractResult extracted = support::extract_archive_safe(archive, staging, limits);
    if (!extracted.ok) {
        cleanup();
        // A failed unpack leaves no trace: a destination made here goes again (it is still empty).
        if (!existed) fs::remove(destination, ec);
        // The messages quote the limits that were passed to the extraction, so the number shown is
        // the one that applied, after free space and test limits.
        switch (extracted.failure) {
            case support::ExtractFailure::TooManyBytes:
                throw UpdateError("Package unpacks to more than " + whole_mib(limits.max_bytes) + " MiB");
            case support::ExtractFailure::TooManyEntries:
                throw UpdateError("Package unpacks to more than " + std::to_string(limits.max_entries) +
                                  " entries");
            default:
                break;
        }
        if (!extracted.refused_entry.empty())
            throw UpdateError("Blocked path traversal in ZIP: " + extracted.refused_entry);
        throw UpdateError(extracted.error);
    }
    try {
        move_contents(staging, destination);
    } catch (const std::exception& error) {
        cleanup();
        throw UpdateError(std::string("Cannot move the unpacked files into place: ") + error.what());
    }
    cleanup();
}

}  // namespace orvenmark::updater
