/*
 * Finds an ffmpeg executable on the machine or downloads one into the bin folder of the data
 * directory. ensure_orvenmark_ffmpeg drives it: it searches first, then tries the candidate
 * archives in order, and searches once more when none could be installed. A candidate is
 * downloaded only with a SHA-256 in hand, taken from its URL fragment or, for the built-in
 * archives, from the checksum list published beside them. FfmpegEnvironment carries the platform,
 * variables and folders through all steps, and the fetched checksum lists are shared by the
 * candidates of one run.
 */
#include "manager/installer/ffmpeg.h"

#include "manager/app/config.h"
#include "manager/installer/install_fs.h"
#include "support/archive.h"
#include "support/http_client.h"
#include "support/log.h"
#include "support/process.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <QSysInfo>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <stdexcept>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace orvenmark::installer {

namespace fs = std::filesystem;
using support::Platform;

namespace {

// These names are appended to release_base_url as they stand, so the base has to end in a slash.
// They are also the names looked up in the checksum list, and their ending selects the archive
// reader.
constexpr const char* kWindowsArchive = "ffmpeg-master-latest-win64-gpl.zip";
constexpr const char* kMacArmArchive = "ffmpeg-master-latest-macosarm64-gpl.zip";
constexpr const char* kMacIntelArchive = "ffmpeg-master-latest-macos64-gpl.zip";
constexpr const char* kLinuxArchive = "ffmpeg-master-latest-linux64-gpl.tar.xz";
constexpr std::int64_t kMiB = 1024 * 1024;

// A SHA-256 is 32 bytes, hence 64 hexadecimal digits. Both letter cases pass, so callers lower the
// text before they store or compare it.
bool is_hex_digest(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::optional<std::string> lookup(const FfmpegEnvironment& env, const std::string& name) {
    return env.getenv ? env.getenv(name) : std::nullopt;
}

std::optional<std::string> process_getenv(const std::string& name) {
    // A variable that is set but empty gives an empty string, not nullopt; callers that treat the
    // two alike trim and test for empty.
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
}

bool is_executable_file(const fs::path& path) {
    if (!support::is_file(path)) return false;
#ifndef _WIN32
    // A regular file without execute permission for this user is passed over, and the search goes
    // on with the next folder.
    return ::access(path.c_str(), X_OK) == 0;
#else
    return true;
#endif
}

std::optional<fs::path> find_on_path(const FfmpegEnvironment& env) {
    if (!env.path_env) return std::nullopt;
    const bool windows = env.platform == Platform::Windows;
    const char separator = windows ? ';' : ':';
    std::vector<std::string> names;
    if (windows) {
        // The way the Windows shell looks a command up: the name with each executable extension.
        const std::string pathext = lookup(env, "PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
        // With the default list the names are ffmpeg.com, ffmpeg.exe, ffmpeg.bat and ffmpeg.cmd,
        // tried in that order within each folder. An earlier folder wins over an earlier
        // extension.
        for (const auto& ext : text::split(pathext, ';'))
            if (!text::trim(ext).empty()) names.push_back("ffmpeg" + text::lower(text::trim(ext)));
    } else {
        names.push_back("ffmpeg");
    }
    for (const auto& dir : text::split(*env.path_env, separator)) {
        // A POSIX shell reads an empty PATH entry as the current directory; here it is skipped, so
        // /a::/b searches only /a and /b.
        if (dir.empty()) continue;
        for (const auto& name : names) {
            const fs::path candidate = fs::path(dir) / name;
            if (windows ? support::is_file(candidate) : is_executable_file(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

// The archive's file name: the URL's last path segment without the query.
std::string archive_file_name(const std::string& url) {
    std::string rest = url;
    // The scheme goes first so that its slashes are not taken for the start of the path. From
    // host/files/ff.zip?x=1 the query is cut, the path is /files/ff.zip and the name ff.zip; an
    // address without a path leaves an empty name.
    if (const auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto slash = rest.find('/');
    const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
    const std::string last = path.substr(path.rfind('/') + 1);
    // The name is joined to the temporary folder, so one that is not a plain name or holds a
    // backslash gives way to a fixed one.
    return support::is_plain_name(last) && last.find('\\') == std::string::npos ? last : "ffmpeg_download";
}

std::string mib_text(std::int64_t bytes) {
    // Half a MiB is added to round to the nearest: 1572864 bytes (1.5 MiB) become 2097152 /
    // 1048576 = 2.
    return std::to_string((bytes + kMiB / 2) / kMiB);
}

// The address of the checksum list published beside an archive: its folder plus the list's name.
std::string checksum_list_url(const std::string& archive_url) {
    // The query and fragment go first, since a slash inside them would otherwise be taken for the
    // end of the folder.
    const std::string address = archive_url.substr(0, archive_url.find_first_of("?#"));
    return address.substr(0, address.rfind('/') + 1) + FFMPEG_CHECKSUM_LIST_NAME;
}

// The checksum lists fetched during one provisioning run, by address: the text, or why there is none.
using ChecksumLists = std::map<std::string, std::pair<std::optional<std::string>, std::string>>;

// The digest published for a built-in archive, or nothing with the reason in why. A list is
// fetched once per run (both macOS archives share one), with the archive's trust: https only
// (plain http only to this computer), redirects the same way, its size capped as it arrives.
std::optional<std::string> published_archive_sha256(const std::string& archive_url, double timeout_s,
                                                    ChecksumLists& lists, std::string& why) {
    const std::string list_url = checksum_list_url(archive_url);
    auto it = lists.find(list_url);
    // A failed fetch is stored as well, so a second archive with the same list gets the same
    // reason at once instead of waiting for another timeout.
    if (it == lists.end()) {
        std::optional<std::string> text;
        std::string error;
        const auto parts = support::parse_url(list_url);
        if (!parts || !(parts->scheme == "https" ||
                        (parts->scheme == "http" && support::is_loopback_host(parts->host)))) {
            error = "not an https address";
        } else {
            support::HttpRequest request;
            request.url = list_url;
            request.headers = {{"User-Agent", FFMPEG_USER_AGENT}};
            const auto limit = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000.0));
            request.connect_timeout = limit;
            // Unlike the archive download, the whole request is bound by timeout_s; 2.5 seconds
            // become 2500 ms.
            request.total_timeout = limit;
            request.max_body_bytes = kFfmpegChecksumListMaxBytes;
            support::HttpResponse response = support::http_request(request);
            if (response.ok())
                text = std::move(response.body);
            else
                error = response.error.empty() ? "HTTP " + std::to_string(response.status) : response.error;
        }
        it = lists.emplace(list_url, std::make_pair(std::move(text), std::move(error))).first;
    }
    const auto& [text, error] = it->second;
    if (!text) {
        why = list_url + ": " + error;
        return std::nullopt;
    }
    const std::string name = archive_file_name(archive_url);
    // The list is searched by the archive's file name, so a list that holds other archives too
    // gives only this one's digest.
    auto digest = find_published_sha256(*text, name);
    if (!digest) why = list_url + " gives no single SHA-256 for " + name;
    return digest;
}

// One candidate: the installed path, or a throw with the reason.
fs::path install_candidate(const FfmpegCandidate& candidate, const std::string& digest,
                           const InstallLog& on_log, double timeout_s, const FfmpegEnvironment& env) {
    // The archive and the extracted binary both live in this folder, so the binary must be copied
    // to its target before temp goes out of scope.
    support::TempFolder temp(env.temp_dir.empty() ? support::temp_base_dir() : env.temp_dir, "om_ffmpeg_");
    emit_install_log(on_log, "[RUN] ffmpeg: downloading " + candidate.url);

    support::DownloadRequest download;
    download.request.url = candidate.url;
    download.request.headers = {{"User-Agent", FFMPEG_USER_AGENT}};
    const auto limit = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000.0));
    download.request.connect_timeout = limit;
    download.request.stall_timeout = limit;
    download.request.total_timeout =
        std::chrono::milliseconds(0);  // a large archive on a slow line still arrives
    download.destination = temp.path() / archive_file_name(candidate.url);
    // The digest is handed to the download itself; nothing is extracted unless that download
    // reports ok.
    download.expected_sha256 = digest;
    int reported_tenths = 0;
    download.progress = [&](std::int64_t received, std::int64_t total) {
        // Without a known total there is no share to report, and the division below would fail on
        // zero.
        if (total <= 0) return true;
        // 35 of 100 bytes give 3 tenths. A line is logged only when the number grows, so a jump
        // from 1 to 4 logs once and a download logs at most ten lines; min keeps the value at 10
        // if more arrives than announced.
        const int tenths = static_cast<int>(std::min<std::int64_t>(10, received * 10 / total));
        if (tenths > reported_tenths) {
            reported_tenths = tenths;
            emit_install_log(
                on_log, "[RUN] ffmpeg: downloaded " + mib_text(received) + " of " + mib_text(total) + " MB");
        }
        return true;
    };
    const support::DownloadResult got = support::download_to_file(download);
    if (!got.ok) {
        // A transport error explains more than a status, which is used only when there is no such
        // text. The caller catches the throw and goes on to the next candidate.
        std::string why = got.response.error;
        if (why.empty()) why = "HTTP status " + std::to_string(got.response.status);
        throw std::runtime_error(why);
    }

    const fs::path extracted = extract_ffmpeg_binary(download.destination, temp.path(), env.platform);
    // Sets mode 0755 whatever the extracted file came with, since without an execute bit it could
    // not be started.
    if (env.platform != Platform::Windows)
        fs::permissions(extracted,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::replace);
    // This call also creates the bin folder, which the copy needs.
    const fs::path target = orvenmark_ffmpeg_target_path(env);
    // Written beside the managed copy and renamed over it: a crash leaves the old copy or the new one.
    copy_file_replace(extracted, target);
    return target;
}

}  // namespace

const std::vector<fs::path>& FFMPEG_FIXED_PATHS() {
    // One list serves all platforms; a path of another system is simply not a file here and is
    // skipped by the search.
    static const std::vector<fs::path> paths = {
        "/opt/homebrew/bin/ffmpeg",
        "/usr/local/bin/ffmpeg",
        "/usr/bin/ffmpeg",
        "C:\\ffmpeg\\bin\\ffmpeg.exe",
        "C:\\Program Files\\ffmpeg\\bin\\ffmpeg.exe",
        "C:\\Program Files (x86)\\ffmpeg\\bin\\ffmpeg.exe",
    };
    return paths;
}

FfmpegEnvironment default_ffmpeg_environment() {
    // temp_dir is not set here; when it is empty, install_candidate uses support::temp_base_dir.
    FfmpegEnvironment env;
    env.platform = support::current_platform();
    env.processor = QSysInfo::currentCpuArchitecture().toStdString();
    env.getenv = process_getenv;
    env.home = support::home_dir();
    env.data_dir = config::get_orvenmark_data_dir();
    env.path_env = process_getenv("PATH");
    env.fixed_paths = FFMPEG_FIXED_PATHS();
    return env;
}

// Names the managed copy and also the member searched for in an archive, so both stay the same on
// each platform.
std::string ffmpeg_executable_name(Platform platform) {
    return platform == Platform::Windows ? "ffmpeg.exe" : "ffmpeg";
}

fs::path orvenmark_ffmpeg_target_path(const FfmpegEnvironment& env) {
    const fs::path bin = env.data_dir / "bin";
    // Throws when the folder cannot be made. find_existing_ffmpeg builds the same path itself, so
    // a mere search creates nothing; keep the two in step.
    fs::create_directories(bin);
    return bin / ffmpeg_executable_name(env.platform);
}

// Searches in falling priority: the path named by a variable, the managed copy, PATH, then the
// fixed places. A variable that names no file does not end the search; it goes on with the managed
// copy.
std::optional<fs::path> find_existing_ffmpeg(const FfmpegEnvironment& env) {
    for (const char* name : {"ORVENMARK_FFMPEG_PATH", "FFMPEG_PATH"}) {
        const std::string value = text::trim(lookup(env, name).value_or(""));
        if (value.empty()) continue;
        const fs::path named(support::expand_user(value, env.home.string(), env.platform));
        if (support::is_file(named)) return named;
        break;  // the first variable that is set decides; the other one is not consulted
    }
    const fs::path managed = env.data_dir / "bin" / ffmpeg_executable_name(env.platform);
    if (support::is_file(managed)) return managed;
    if (auto on_path = find_on_path(env)) return on_path;
    for (const auto& fixed : env.fixed_paths)
        if (support::is_file(fixed)) return fixed;
    return std::nullopt;
}

std::vector<std::string> ffmpeg_candidate_urls(
    Platform platform, const std::string& processor,
    const std::function<std::optional<std::string>(const std::string&)>& getenv,
    const std::string& release_base_url) {
    const std::string configured = getenv ? getenv("ORVENMARK_FFMPEG_URLS").value_or("") : "";
    // A configured list replaces the built-in archives entirely. Items keep their #sha256= part
    // for parse_ffmpeg_candidate, and a value of commas alone gives an empty list.
    if (!text::trim(configured).empty()) {
        std::vector<std::string> urls;
        for (const auto& item : text::split(configured, ','))
            if (!text::trim(item).empty()) urls.push_back(text::trim(item));
        return urls;
    }
    const std::string& base = release_base_url;
    switch (platform) {
        case Platform::Windows:
            return {base + kWindowsArchive};
        case Platform::MacOS: {
            const std::string cpu = text::lower(processor);
            // The native build comes first; the Intel one follows as a second choice because Apple
            // silicon can run it through Rosetta.
            if (cpu == "arm64" || cpu == "aarch64") return {base + kMacArmArchive, base + kMacIntelArchive};
            return {base + kMacIntelArchive};
        }
        case Platform::Linux:
            break;
    }
    return {base + kLinuxArchive};
}

// Splits an item at its first #. The url never keeps the fragment, and a fragment of another kind
// is dropped without giving a digest.
FfmpegCandidate parse_ffmpeg_candidate(const std::string& item) {
    FfmpegCandidate candidate;
    const auto hash = item.find('#');
    candidate.url = item.substr(0, hash);
    if (hash == std::string::npos) return candidate;
    const std::string fragment = item.substr(hash + 1);
    if (text::lower(fragment.substr(0, 7)) != "sha256=") return candidate;
    // Set before the digits are checked, so a malformed digest (flag set, sha256 empty) can be
    // told from a missing one in the failure text.
    candidate.has_fragment_digest = true;
    const std::string digest = text::lower(text::trim(fragment.substr(7)));
    if (is_hex_digest(digest)) candidate.sha256 = digest;
    return candidate;
}

// Reads two line formats, SHA256 (name) = digest and digest followed by name, and skips lines that
// fit neither. The name must match exactly, including its letter case.
std::optional<std::string> find_published_sha256(std::string_view checksum_list,
                                                 const std::string& archive_name) {
    std::optional<std::string> found;
    bool conflicting = false;
    for (const auto& raw : text::split(checksum_list, '\n')) {
        const std::string line = text::trim(raw);
        std::string digest, name;
        if (line.rfind("SHA256 (", 0) == 0) {
            // The prefix is 8 characters long. In SHA256 (a.zip) = 12ab the close is at 13, so the
            // name is the 5 characters from 8 and the digest starts at 17. Searching from the end
            // keeps a name that holds the same marks whole.
            const auto close = line.rfind(") = ");
            if (close == std::string::npos || close < 8) continue;
            name = line.substr(8, close - 8);
            digest = text::trim(line.substr(close + 4));
        } else {
            const auto space = line.find(' ');
            if (space == std::string::npos) continue;
            digest = line.substr(0, space);
            name = line.substr(space + 1);
            // sha256sum writes one blank and then a blank (text) or a star (binary) before the name.
            if (!name.empty() && (name.front() == ' ' || name.front() == '*')) name.erase(0, 1);
        }
        // A list made from relative paths writes ./a.zip where the archive is called a.zip.
        if (name.rfind("./", 0) == 0) name.erase(0, 2);
        digest = text::lower(digest);
        if (name != archive_name || !is_hex_digest(digest)) continue;
        // The same digest listed twice is accepted. Two different ones make the answer ambiguous,
        // and since the flag is never cleared, a later matching line cannot undo that.
        if (found && *found != digest) conflicting = true;
        found = digest;
    }
    if (conflicting) return std::nullopt;
    return found;
}

fs::path extract_ffmpeg_binary(const fs::path& archive, const fs::path& folder, Platform platform) {
    const std::string name = ffmpeg_executable_name(platform);
    const std::string lowered_archive = text::lower(archive.filename().string());
    // Only the .zip ending, in either letter case, selects the zip reader; every other name is
    // read as a tar archive.
    const bool zip =
        lowered_archive.size() >= 4 && lowered_archive.compare(lowered_archive.size() - 4, 4, ".zip") == 0;
    const fs::path out = folder / name;
    // Takes the first regular file whose lowered name equals the executable's, so FFMPEG.EXE also
    // matches ffmpeg.exe, and writes it to out.
    const auto read = support::read_first_regular_member(
        archive, zip ? support::ArchiveKind::Zip : support::ArchiveKind::Tar,
        [&](const std::string& last) { return text::lower(last) == name; }, out);
    // A read error comes first, so a damaged archive is not reported as one without the binary.
    if (!read.error.empty()) throw std::runtime_error(read.error);
    if (!read.found)
        throw std::runtime_error(zip ? "ffmpeg binary not found in zip archive"
                                     : "ffmpeg binary not found in tar archive");
    return out;
}

std::pair<bool, std::string> ensure_orvenmark_ffmpeg(const InstallLog& on_log, bool force_download,
                                                     double timeout_s, const FfmpegEnvironment& env) {
    try {
        // Forcing skips only this first search. The one after the loop still runs, so a failed
        // refresh reports success when an ffmpeg is already there.
        if (!force_download)
            if (auto found = find_existing_ffmpeg(env)) return {true, "ffmpeg ready at " + found->string()};

        // Must test the same variable in the same way as ffmpeg_candidate_urls, because it tells
        // whether the URLs are the built-in ones. Only those may take their digest from a
        // published list; configured ones have to bring it in the fragment.
        const bool configured = !text::trim(lookup(env, "ORVENMARK_FFMPEG_URLS").value_or("")).empty();
        const auto urls =
            ffmpeg_candidate_urls(env.platform, env.processor, env.getenv, env.release_base_url);
        std::vector<std::string> failures;
        // Declared outside the loop so that the candidates share the fetched lists.
        ChecksumLists lists;
        for (const auto& item : urls) {
            const FfmpegCandidate candidate = parse_ffmpeg_candidate(item);
            std::optional<std::string> digest = candidate.sha256;
            if (!configured && !digest) {
                std::string why;
                digest = published_archive_sha256(candidate.url, timeout_s, lists, why);
                if (!digest) {
                    const std::string failure = candidate.url + ": no published SHA-256 (" + why + ")";
                    emit_install_log(on_log, "[WARN] ffmpeg: passed over " + failure);
                    qCWarning(lcInstaller, "ffmpeg: passed over %s", failure.c_str());
                    failures.push_back(failure);
                    continue;
                }
            }
            if (!digest) {
                if (candidate.has_fragment_digest)
                    failures.push_back(candidate.url +
                                       ": the #sha256= fragment is not 64 hexadecimal digits");
                else
                    failures.push_back(candidate.url + ": no SHA-256 given (add #sha256=<hex>)");
                continue;
            }
            // A failed download, extraction or copy is recorded and the next candidate is tried;
            // the first one that succeeds ends the run.
            try {
                const fs::path installed = install_candidate(candidate, *digest, on_log, timeout_s, env);
                return {true, "Installed ffmpeg at " + installed.string()};
            } catch (const std::exception& e) {
                failures.push_back(candidate.url + ": " + e.what());
            }
        }

        if (auto found = find_existing_ffmpeg(env)) return {true, "ffmpeg available at " + found->string()};
        std::string details;
        if (failures.empty()) {
            details = "no candidate URLs configured";
        } else {
            // Only the last two reasons are shown, to keep the message short: with 3 failures from
            // is 1, which leaves those at index 1 and 2.
            const std::size_t from = failures.size() > 2 ? failures.size() - 2 : 0;
            for (std::size_t i = from; i < failures.size(); ++i)
                details += (details.empty() ? "" : "; ") + failures[i];
        }
        return {false, "Automatic ffmpeg install failed (" + details + ")"};
    } catch (const std::exception& e) {
        // Errors from outside the candidate loop's own handler, such as a failing search, end
        // here, so callers get a (false, reason) pair instead of a standard exception.
        return {false, std::string("Automatic ffmpeg install failed (") + e.what() + ")"};
    }
}

}  // namespace orvenmark::installer
