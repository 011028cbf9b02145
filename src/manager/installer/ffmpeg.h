#pragma once
// ffmpeg for the bridge's video workflows: an ffmpeg the user already has is used as it is;
// otherwise a static build is downloaded and kept as <data folder>/bin/ffmpeg (ffmpeg.exe on Windows).
//
// A download is only made with an expected SHA-256, checked while the archive streams to disk.
// ORVENMARK_FFMPEG_URLS items carry theirs as a "#sha256=<64 hex>" fragment. The built-in archives
// are rebuilt every day under the same names, so no digest can be pinned for them: each one's is
// taken from the checksum list its release publishes beside it, fetched over https, and an archive
// that list does not name is passed over without a request.
#include "manager/installer/plugin_cache.h"
#include "support/paths.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvenmark::installer {

inline constexpr const char* FFMPEG_USER_AGENT = "OrvenmarkManager/ffmpeg-setup";
// The public static builds (master branch, GPL) the built-in candidates come from.
inline constexpr const char* FFMPEG_RELEASE_BASE_URL =
    "https://github.com/BtbN/FFmpeg-Builds/releases/download/latest/";
// The checksum list the release publishes beside its archives, in sha256sum's format.
inline constexpr const char* FFMPEG_CHECKSUM_LIST_NAME = "checksums.sha256";
// That list is one line per published archive (a few KiB); a longer reply is not one.
inline constexpr std::size_t kFfmpegChecksumListMaxBytes = 256 * 1024;
inline constexpr double kFfmpegTimeoutSeconds = 120.0;

// What the search and the candidate list look at. default_ffmpeg_environment() fills it from the
// process; tests give their own, so the machine's own ffmpeg decides nothing.
struct FfmpegEnvironment {
    support::Platform platform = support::current_platform();
    std::string processor;  // "arm64", "aarch64", "x86_64", ...
    std::function<std::optional<std::string>(const std::string&)> getenv;
    std::filesystem::path home;
    std::filesystem::path data_dir;                  // the managed copy lives in <data_dir>/bin
    std::optional<std::string> path_env;             // PATH
    std::vector<std::filesystem::path> fixed_paths;  // looked at last, in order
    std::filesystem::path temp_dir;                  // where the om_ffmpeg_* download folders go
    // Where the built-in archives and their checksum list are fetched from (https; tests give a
    // loopback address).
    std::string release_base_url = FFMPEG_RELEASE_BASE_URL;
};
FfmpegEnvironment default_ffmpeg_environment();

// The fixed places an ffmpeg is looked for on every system, in order.
const std::vector<std::filesystem::path>& FFMPEG_FIXED_PATHS();

std::string ffmpeg_executable_name(support::Platform platform = support::current_platform());
// <data_dir>/bin/<executable name>; creates the bin folder.
std::filesystem::path orvenmark_ffmpeg_target_path(
    const FfmpegEnvironment& env = default_ffmpeg_environment());

// ORVENMARK_FFMPEG_PATH or FFMPEG_PATH (the first that is set and not blank), the managed copy, the
// first ffmpeg on PATH, the fixed paths: the first that is a regular file.
std::optional<std::filesystem::path> find_existing_ffmpeg(
    const FfmpegEnvironment& env = default_ffmpeg_environment());

// ORVENMARK_FFMPEG_URLS items (trimmed, empty ones dropped) when it holds anything but blanks, else
// the built-in archives for the platform and processor under release_base_url.
std::vector<std::string> ffmpeg_candidate_urls(
    support::Platform platform, const std::string& processor,
    const std::function<std::optional<std::string>(const std::string&)>& getenv,
    const std::string& release_base_url = FFMPEG_RELEASE_BASE_URL);

// The digest a checksum list gives for archive_name (lower-case hex): lines in sha256sum's form
// ("<hex>  <name>", "<hex> *<name>") or the BSD form ("SHA256 (<name>) = <hex>"). Nothing when the
// name is not listed, or listed with two different digests.
std::optional<std::string> find_published_sha256(std::string_view checksum_list,
                                                 const std::string& archive_name);

// An archive URL split into the address to request and the digest of its "#sha256=" fragment.
struct FfmpegCandidate {
    std::string url;                    // without the fragment
    std::optional<std::string> sha256;  // lower-case hex, when the fragment gave a valid one
    bool has_fragment_digest = false;   // a "sha256=" fragment was present (valid or not)
};
FfmpegCandidate parse_ffmpeg_candidate(const std::string& item);

// Streams the first regular file named ffmpeg (ffmpeg.exe on Windows; letter case ignored) out of the
// archive to <folder>/<executable name> and returns that path. A name ending in .zip is read as zip,
// anything else as tar (gzip, bzip2, xz). Throws std::runtime_error ("ffmpeg binary not found in zip
// archive", "... tar archive", or the reader's error).
std::filesystem::path extract_ffmpeg_binary(const std::filesystem::path& archive,
                                            const std::filesystem::path& folder,
                                            support::Platform platform = support::current_platform());

// (ok, message): "ffmpeg ready at <path>", "Installed ffmpeg at <path>", "ffmpeg available at
// <path>", or "Automatic ffmpeg install failed (<last two failures>)". Progress goes to on_log as
// install log lines, and a built-in archive passed over for want of a published SHA-256 also to the
// Manager's log. timeout_s bounds connecting, each stall of a download and the whole checksum-list
// fetch. Never throws.
std::pair<bool, std::string> ensure_orvenmark_ffmpeg(
    const InstallLog& on_log = {}, bool force_download = false, double timeout_s = kFfmpegTimeoutSeconds,
    const FfmpegEnvironment& env = default_ffmpeg_environment());

}  // namespace orvenmark::installer
