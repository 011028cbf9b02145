/*
 * Finds a newer Manager package, downloads it against its digest and puts it in the place of the
 * running program. The platform picks the path: a macOS bundle is staged and swapped in by
 * renames, a Linux executable is copied beside the old one, hashed again and renamed over it, and
 * on Windows the downloaded program is started and copies itself over the old one in
 * handle_update_flag. Bundles and plain files are prepared beside their target, so the last step
 * is a rename within one folder. Apart from a macOS Manager run as a plain executable, each path
 * ends by starting the new program.
 */
#include "manager/updates/self_update.h"

#include "manager/app/bridge_dir.h"
#include "manager/app/instance_lock.h"
#include "manager/app/restart.h"
#include "manager/updates/plugin_releases.h"
#include "support/log.h"
#include "support/sha256.h"
#include "support/temp_folder.h"
#include "support/text.h"

#include <QStringList>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace orvenmark::updater {

namespace fs = std::filesystem;

namespace {

std::string error_text(const std::exception& error) {
    return error.what();
}

// The length test asks for a name before the suffix: "Tool.APP" passes, a folder called just
// ".app" does not.
bool ends_with_app(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.size() > 4 && text::lower(name.substr(name.size() - 4)) == ".app";
}

// symlink_status looks at the entry itself, so a link that leads to a folder is not taken for a
// bundle.
bool is_real_dir(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Links are copied as links. Frameworks inside a macOS bundle rely on them, and following them
// would duplicate files and change the bundle's layout.
void copy_tree_keeping_links(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) throw UpdateError("Cannot copy " + from.string() + ": " + ec.message());
}

// Meant for clean-up, where a second error must not hide the one being reported.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    support::remove_tree_no_follow(path, ignored);
}

void default_start(const fs::path& program, const std::vector<std::string>& args) {
    QStringList arguments;
    for (const auto& arg : args) arguments << QString::fromStdString(arg);
    // Told to wait for this process, the new program takes the lock only after we have quit.
    restart::start_successor(QString::fromStdString(program.string()), arguments);
}

support::ProcessResult default_run_tool(const std::vector<std::string>& argv) {
    support::ProcessOptions options;
    options.argv = argv;
    options.timeout = std::chrono::minutes(5);
    return support::run_process(options);
}

// Takes the most telling text there is: the runner's own error, else the last line of output, else
// the exit code, as in "exit status 1".
std::string tool_failure(const support::ProcessResult& result) {
    std::string detail = result.error;
    if (detail.empty() && !result.tail.empty()) detail = result.tail.back();
    if (detail.empty()) detail = "exit status " + std::to_string(result.exit_code);
    return detail;
}

// The package's file name: the URL's last path segment.
std::string package_file_name(const std::string& url) {
    // Cuts at the last slash, then at a query or fragment: "dl/tool.dmg?v=2" gives "tool.dmg". The
    // suffix matters because stage_macos_package tells the package format by it.
    std::string name = url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
    name = name.substr(0, name.find_first_of("?#"));
    return support::is_plain_name(name) ? name : std::string("update_binary");
}

void apply_macos(const fs::path& package, const fs::path& executable, const std::string& sha256,
                 const ApplyContext& context, const StartProgram& start) {
    const auto bundle = find_installed_bundle(executable);
    if (!bundle) {
        // A Manager run as a plain executable is replaced; the caller's countdown ends it.
        replace_file_verified(package, executable, sha256);
        return;
    }
    support::TempFolder staging("bridge_mac_stage_");
    const RunTool run_tool = context.run_tool ? context.run_tool : RunTool(default_run_tool);
    // bundle_executable is called on the staged copy for its exception alone: a package without an
    // executable fails here, while the installed bundle is still untouched.
    const fs::path staged =
        stage_macos_package(package, staging.path(), bundle->filename().string(), run_tool);
    (void)bundle_executable(staged);
    swap_app_bundle(staged, *bundle, context.pid ? context.pid : instance_lock::current_pid());
    staging.remove();
    // The path is worked out again from the installed bundle, since the staged copy has just been
    // removed.
    start(bundle_executable(*bundle), {});
}

}  // namespace

UpdateCheckResult check_for_update(const std::optional<std::string>& current_version, double timeout_s,
                                   support::Platform platform) {
    const std::string given = current_version ? *current_version : std::string(VERSION);
    UpdateCheckResult none;
    // A result without an offer still carries the caller's own version as the latest one, so that
    // field is filled on the early returns too.
    none.latest = given;
    auto document = fetch_manifest(MANAGER_MANIFEST_URL(), timeout_s);
    // Tried only when the first document cannot be read. Each attempt has the full time-out, so
    // the check can take about twice timeout_s.
    if (!document) document = fetch_manifest(LATEST_URL(), timeout_s);
    if (!document) {
        none.error = kServiceUnreachable;
        return none;
    }
    const ManagerManifest manifest = read_manager_manifest(*document);
    const std::string latest = text::trim(manifest.version);
    const std::string url = text::trim(manifest.url_for(platform_key(platform)));
    // A release without a package for this platform is no error, just nothing to offer.
    if (latest.empty() || url.empty()) return none;
    // A version that does not match its address is treated as no update; otherwise one release
    // could be announced and another installed.
    if (!matches_manifest_version(latest, url)) {
        qCWarning(lcUpdater, "Ignoring mismatched update manifest for platform package: latest=%s, url=%s",
                  latest.c_str(), url.c_str());
        return none;
    }
    UpdateCheckResult result;
    result.latest = latest;
    result.url = url;
    result.reason = manifest.force_update_reason;
    result.sha256 = text::trim(manifest.sha256_for(hash_key(platform)));
    const std::string minimum = text::trim(manifest.minimum_version);
    // With 1.4.0 running, a minimum of 1.5.0 forces the update, while a minimum of 1.3.0 leaves it
    // optional. A forced update counts as available below even if the latest version is not newer
    // than the running one.
    result.force_required = !minimum.empty() && is_newer(minimum, given);
    result.available = is_newer(latest, given) || result.force_required;
    if (result.available && result.sha256.empty()) {
        // Nothing would verify the package: offering it would only end in a refused download.
        result.available = false;
        result.force_required = false;
        // The version and address stay in the result, and the error text tells this case apart
        // from being up to date.
        result.error = kNoPlatformDigest;
    }
    return result;
}

void download_and_apply_update(const std::string& url, const std::string& sha256,
                               const DownloadProgress& progress, const ApplyContext& context) {
    if (text::trim(url).empty()) throw UpdateError("No download URL provided.");
    const std::string digest = text::trim(sha256);
    if (digest.empty()) throw UpdateError(kNoPlatformDigest);
    // Held in an optional so that a failing constructor can be caught and reported as UpdateError
    // while the folder still lives to the end of the call.
    std::optional<support::TempFolder> temp;
    try {
        temp.emplace("darove_zoverid_update_");
    } catch (const std::exception& error) {
        throw UpdateError(error_text(error));
    }
    const fs::path package = temp->path() / package_file_name(url);
    download_file(url, package, digest, progress);

    const StartProgram start = context.start ? context.start : StartProgram(default_start);
    const fs::path executable = context.executable.empty()
                                    ? fs::path(restart::manager_executable().toStdString())
                                    : context.executable;
    if (executable.empty()) throw UpdateError("The Manager's own executable is unknown.");
    // Wraps the start hook so that its exceptions reach the caller as UpdateError. The macOS path
    // is handed this wrapper too.
    const auto started = [&](const fs::path& program, const std::vector<std::string>& args) {
        try {
            start(program, args);
        } catch (const std::exception& error) {
            throw UpdateError(error_text(error));
        }
    };
    switch (context.platform) {
        case support::Platform::MacOS:
            apply_macos(package, executable, digest, context, started);
            break;
        case support::Platform::Windows:
            // Windows does not let a running executable be overwritten, so the downloaded program
            // is started with the path of this one and does the copying itself.
            started(package, windows_update_arguments(executable));
            // The update process runs from its download folder: it must outlive this call.
            (void)temp->release();
            break;
        case support::Platform::Linux:
            // Renaming over a running executable works here: the current process keeps the old
            // file open while the path already leads to the new one.
            replace_file_verified(package, executable, digest);
            started(executable, {});
            break;
    }
    qCInfo(lcUpdater, "Manager update applied from %s", url.c_str());
}

void replace_file_verified(const fs::path& package, const fs::path& target, const std::string& sha256,
                           const CopyBytes& copy) {
    // A bare file name has no parent path; "." then keeps the temporary file in the same folder as
    // the target.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // The temporary file sits beside the target because rename cannot cross file systems.
    std::string pattern = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
    // mkstemp creates the file and writes the chosen name into pattern, which is why the string is
    // not const. The file starts out private to its owner, so the mode has to be set further down.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        throw UpdateError("Cannot write beside " + target.string() + ": " +
                          std::generic_category().message(errno));
    ::close(fd);
    const fs::path temporary = pattern;
    try {
        if (copy) {
            copy(package, temporary);
        } else {
            std::error_code ec;
            fs::copy_file(package, temporary, fs::copy_options::overwrite_existing, ec);
            if (ec)
                throw UpdateError("Cannot copy the update next to " + target.string() + ": " + ec.message());
        }
        std::string read_error;
        // The copy is hashed, not the package, so a short or altered copy is caught before it can
        // replace the target.
        const auto copied = support::sha256_file(temporary, &read_error);
        if (!copied || !support::sha256_equal(*copied, sha256))
            throw UpdateError("The copied update does not match its SHA-256" +
                              (read_error.empty() ? std::string() : ": " + read_error));
        struct stat old {};
        mode_t mode = 0755;
        // Keeps the old permission bits and adds execute for the owner: 0644 becomes 0744. A
        // target that does not exist yet gets 0755.
        if (::stat(target.c_str(), &old) == 0) mode = (old.st_mode & 07777) | S_IXUSR;
        if (::chmod(temporary.c_str(), mode) != 0)
            throw UpdateError("Cannot set the mode of the update: " + std::generic_category().message(errno));
        const int flush = ::open(temporary.c_str(), O_RDONLY);
        // The data must reach the disk before the rename, or a crash could leave the target's name
        // on a file with missing content.
        if (flush < 0 || ::fsync(flush) != 0) {
            // close may change errno, so the cause is saved first.
            const int saved = errno;
            if (flush >= 0) ::close(flush);
            throw UpdateError("Cannot flush the update to disk: " + std::generic_category().message(saved));
        }
        ::close(flush);
        // The rename replaces the target in one step: the path leads to the whole old file or the
        // whole new one. Every failure up to here removes the temporary file and leaves the target
        // as it was.
        if (::rename(temporary.c_str(), target.c_str()) != 0)
            throw UpdateError("Cannot replace " + target.string() + ": " +
                              std::generic_category().message(errno));
    } catch (const UpdateError&) {
        ::unlink(temporary.c_str());
        throw;
    } catch (const std::exception& error) {
        ::unlink(temporary.c_str());
        throw UpdateError(error_text(error));
    }
    // Flushing the folder makes the rename itself last through a crash. Errors are ignored because
    // the new file is already in place.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

std::optional<fs::path> find_installed_bundle(const fs::path& executable) {
    // Climbs from the executable's folder to the nearest bundle: from Tool.app/Contents/MacOS/tool
    // it passes MacOS and Contents and stops at Tool.app.
    for (fs::path folder = executable.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (ends_with_app(folder)) return folder;
        // The parent of the root is the root itself, so without this test an absolute path outside
        // a bundle would loop forever.
        if (folder == folder.parent_path()) break;
    }
    return std::nullopt;
}

std::optional<fs::path> find_app_bundle(const fs::path& folder, const std::string& preferred_name) {
    if (is_real_dir(folder) && ends_with_app(folder)) return folder;
    std::vector<fs::path> found;
    std::error_code ec;
    // The top level is searched first and deeper folders only if it holds no bundle, so helper
    // apps nested inside a bundle do not compete with it. A folder that cannot be read simply
    // yields nothing.
    for (const auto& item : fs::directory_iterator(folder, ec))
        if (is_real_dir(item.path()) && ends_with_app(item.path())) found.push_back(item.path());
    if (found.empty()) {
        for (auto it = fs::recursive_directory_iterator(folder, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (is_real_dir(it->path()) && ends_with_app(it->path())) found.push_back(it->path());
        }
    }
    if (found.empty()) return std::nullopt;
    // Directory order is unspecified; sorting makes the fallback choice repeatable. Of A.app and
    // B.app the preferred name wins, and A.app is taken if neither matches.
    std::sort(found.begin(), found.end());
    for (const auto& candidate : found)
        if (candidate.filename() == preferred_name) return candidate;
    return found.front();
}

fs::path bundle_executable(const fs::path& bundle) {
    const fs::path macos = bundle / "Contents" / "MacOS";
    const std::string name = bundle.filename().string();
    // Drops the four characters of ".app", so the name passed in must end with them. Tool.app
    // looks for Contents/MacOS/Tool, whereas a staged candidate.app looks for "candidate" and
    // usually ends up in the sorted list below.
    const fs::path named = macos / name.substr(0, name.size() - 4);
    std::error_code ec;
    if (fs::exists(named, ec)) return named;
    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator(macos, ec))
        if (item.is_regular_file(ec)) files.push_back(item.path());
    if (files.empty()) throw UpdateError("No executable found inside app bundle: " + bundle.string());
    std::sort(files.begin(), files.end());
    return files.front();
}

fs::path stage_macos_package(const fs::path& package, const fs::path& staging,
                             const std::string& preferred_name, const RunTool& run_tool) {
    // The staged bundle has this fixed name whatever the package calls it; swap_app_bundle gives
    // it the installed bundle's name.
    const fs::path candidate = staging / "candidate.app";
    const std::string name = text::lower(package.filename().string());
    const auto ends = [&](const char* suffix) {
        const std::string s(suffix);
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".dmg")) {
        support::TempFolder mount("bridge_dmg_mount_");
        const std::string mount_point = mount.path().string();
        const support::ProcessResult attached = run_tool(
            {"hdiutil", "attach", package.string(), "-mountpoint", mount_point, "-nobrowse", "-readonly"});
        // Failures are kept instead of thrown so that the detach below runs first; an early throw
        // would leave the image mounted on the temporary folder.
        std::optional<std::string> failure;
        if (!attached.success()) {
            failure = "hdiutil attach failed: " + tool_failure(attached);
        } else if (const auto found = find_app_bundle(mount.path(), preferred_name)) {
            try {
                // The bundle has to be copied out because it disappears with the image on detach.
                copy_tree_keeping_links(*found, candidate);
            } catch (const UpdateError& error) {
                failure = error.what();
            }
        } else {
            failure = "Update image does not contain a .app bundle.";
        }
        (void)run_tool({"hdiutil", "detach", mount_point, "-force"});
        // Removed only after the detach, since until then the folder is the mount point.
        mount.remove();
        if (failure) throw UpdateError(*failure);
        return candidate;
    }
    if (ends(".zip")) {
        const fs::path unzipped = staging / "unzipped";
        safe_extract(package, unzipped);
        const auto found = find_app_bundle(unzipped, preferred_name);
        if (!found) throw UpdateError("Update archive does not contain a .app bundle.");
        copy_tree_keeping_links(*found, candidate);
        return candidate;
    }
    if (ends(".app") && is_real_dir(package)) {
        copy_tree_keeping_links(package, candidate);
        return candidate;
    }
    throw UpdateError("Unsupported macOS update package: " + package.filename().string());
}

void swap_app_bundle(const fs::path& staged, const fs::path& installed, long long pid,
                     const RenamePath& rename) {
    const fs::path parent = installed.parent_path();
    const std::string name = installed.filename().string();
    // Both names lie beside the installed bundle, so the swap needs only renames, and the pid
    // keeps two processes apart: Tool.app with pid 42 uses .Tool.app.new-42 and .Tool.app.bak-42.
    const fs::path fresh = parent / ("." + name + ".new-" + std::to_string(pid));
    const fs::path backup = parent / ("." + name + ".bak-" + std::to_string(pid));
    const RenamePath move =
        rename ? rename : RenamePath([](const fs::path& from, const fs::path& to) { fs::rename(from, to); });
    // Leftovers under the same names would get mixed into the fresh copy or block the move to the
    // backup.
    remove_quietly(fresh);
    remove_quietly(backup);
    try {
        // The slow copy is done while the installed bundle is still in place, leaving only renames
        // for the time it is absent.
        copy_tree_keeping_links(staged, fresh);
    } catch (...) {
        remove_quietly(fresh);
        throw;
    }
    std::error_code ec;
    try {
        // With nothing installed there is no backup to make, and the second move alone puts the
        // bundle in place.
        if (fs::symlink_status(installed, ec).type() != fs::file_type::not_found) move(installed, backup);
        move(fresh, installed);
    } catch (const std::exception& error) {
        // Only a bundle that was moved aside may be put back; otherwise the old one never left.
        if (fs::symlink_status(backup, ec).type() != fs::file_type::not_found) {
            // Whatever occupies the installed path has to go first, because a folder cannot be
            // renamed onto one that is not empty.
            remove_quietly(installed);
            std::error_code ignored;
            fs::rename(backup, installed, ignored);
        }
        remove_quietly(fresh);
        remove_quietly(backup);
        throw UpdateError("Cannot swap in the new app bundle: " + error_text(error));
    }
    remove_quietly(fresh);
    remove_quietly(backup);
}

// handle_update_flag parses these arguments in the started program, so the two functions must
// agree on the flag names and on the path coming right after "--replace".
std::vector<std::string> windows_update_arguments(const fs::path& running_executable) {
    return {"--update", "--replace", running_executable.string()};
}

bool handle_update_flag(const std::vector<std::string>& args, const UpdateFlagHooks& hooks) {
    if (std::find(args.begin(), args.end(), "--update") == args.end()) return false;
    const auto replace = std::find(args.begin(), args.end(), "--replace");
    // Without a usable path the answer is false, the same as for a start without "--update", and
    // nothing has been touched.
    if (replace == args.end() || replace + 1 == args.end() || replace[1].empty()) return false;
    const fs::path target = replace[1];
    const fs::path own = hooks.own_executable.empty() ? bridge::executable_path() : hooks.own_executable;
    // The hook returns an error code instead of throwing, so the loop below can tell a busy target
    // from other failures. Time stamp and permissions are carried over as an extra: their errors
    // are dropped because the content is already copied.
    const auto copy = hooks.copy ? hooks.copy : [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) return ec;
        std::error_code ignored;
        fs::last_write_time(to, fs::last_write_time(from, ignored), ignored);
        fs::permissions(to, fs::status(from, ignored).permissions(), ignored);
        return std::error_code();
    };
    const auto sleep =
        hooks.sleep ? hooks.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    const auto start =
        hooks.start ? hooks.start : [](const fs::path& program) { default_start(program, {}); };
    std::error_code ec;
    for (int attempt = 1; attempt <= kReplaceAttempts; ++attempt) {
        ec = copy(own, target);
        // The old Manager still holds its executable until it has quit: wait for it.
        const bool busy = ec == std::errc::permission_denied || ec == std::errc::text_file_busy ||
                          ec == std::errc::operation_not_permitted ||
                          ec == std::errc::device_or_resource_busy;
        // Ends on success and also on errors that waiting would not cure, such as a missing source
        // file.
        if (!ec || !busy) break;
        // No pause follows the last attempt, so there is one wait fewer than there are attempts.
        if (attempt < kReplaceAttempts) sleep(kReplaceRetryDelay);
    }
    if (ec)
        qCWarning(lcUpdater, "Update could not replace %s: %s", target.string().c_str(),
                  ec.message().c_str());
    else
        qCInfo(lcUpdater, "Update replaced %s", target.string().c_str());
    // The target is started whether or not it was replaced, because the Manager that launched this
    // step is expected to have quit.
    try {
        start(target);
    } catch (const std::exception& error) {
        qCWarning(lcUpdater, "Could not start %s: %s", target.string().c_str(), error.what());
    }
    // True means this run was the update step, even if the copy or the start failed; those
    // outcomes are only logged.
    return true;
}

}  // namespace orvenmark::updater
