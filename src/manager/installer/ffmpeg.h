#pragma once
// ffmpeg for the bridge's video workflows: an ffmpeg the user already has is used as it is;
// otherwise a static build is downloaded and kept as <data folder>/bin/ffmpeg (ffmpeg.exe on Windows).
//
// A download is only made with an expected SHA-256, checked while the archive streams to disk.
// ORVENMARK_FFMPEG_URLS items carry theirs as a "#sha256=<64 hex>" fragment. The built-in archives
// are rebuilt every day under the same names, so no digest can be pinned for them: they are refused
// without a request until one is.
#include "manager/installer/plugin_cache.h"
#include "support/paths.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::installer {

inline constexpr const char* FFMPEG_USER_AGENT = "OrvenmarkManager/ffmpeg-setup";
// The public static builds (master branch, GPL) the built-in candidates come from.
inline constexpr const char* FFMPEG_RELEASE_BASE_URL =
    "https://github.com/BtbN/FFmpeg-Builds/releases/download/latest/";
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
    // Digests pinned for built-in archive URLs; a URL without one is never fetched.
    std::function<std::optional<std::string>(const std::string& url)> pinned_sha256;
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
// the built-in archives for the platform and processor.
std::vector<std::string> ffmpeg_candidate_urls(
    support::Platform platform, const std::string& processor,
    const std::function<std::optional<std::string>(const std::string&)>& getenv);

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
// install log lines. timeout_s bounds connecting and each stall of a download. Never throws.
std::pair<bool, std::string> ensure_orvenmark_ffmpeg(
    const InstallLog& on_log = {}, bool force_download = false, double timeout_s = kFfmpegTimeoutSeconds,
    const FfmpegEnvironment& env = default_ffmpeg_environment());

}  // namespace orvenmark::installer
