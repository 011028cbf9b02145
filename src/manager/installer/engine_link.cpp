/*
 * Puts a link named ENGINE_LINK_NAME into ComfyUI's custom_nodes folder and clears whatever stands
 * in its place first. create_comfyui_symlink sorts the present entry into a link, a Windows
 * reparse point or a real folder or file, then unlinks it or moves it to a backup before the new
 * link is made. The Windows steps go through run_cmd, which has windows_cmd_line quote and check
 * the paths. The options carry the platform, clock, process runner and link maker, so each of them
 * can be replaced.
 */
#include "manager/installer/engine_link.h"

#include "manager/installer/install_fs.h"
#include "support/text.h"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvenmark::installer {

namespace fs = std::filesystem;
using support::Platform;

namespace {

// ERROR_UNTRUSTED_MOUNT_POINT: Windows refuses to move an entry whose path crosses an untrusted
// mount point; such an entry is itself a link and can be unlinked instead.
constexpr int kUntrustedMountPoint = 448;

// Options built by hand may leave run empty; the real process runner then takes its place.
support::ProcessResult run_with(const EngineLinkOptions& options, const support::ProcessOptions& process) {
    return options.run ? options.run(process) : support::run_process(process);
}

// Runs one cmd line; empty on exit status 0, else what it said.
std::optional<std::string> run_cmd(const EngineLinkOptions& options, const std::vector<std::string>& words,
                                   const std::vector<fs::path>& paths) {
    const CmdLine line = windows_cmd_line(words, paths);
    // A refused path ends here, before any process is started.
    if (!line.error.empty()) return line.error;
    support::ProcessOptions process;
    process.argv = line.argv;
    const auto result = run_with(options, process);
    if (result.success()) return std::nullopt;
    // An engaged result means failure even when its text is empty, so callers test the optional
    // and supply their own wording for an empty detail.
    std::string detail = support::output_text(result);
    if (detail.empty()) detail = result.error;
    return detail;
}

void make_link_default(const EngineLinkOptions& options, const fs::path& target, const fs::path& link) {
    if (options.platform == Platform::Windows) {
        // mklink is built into cmd and takes the link before the target, the reverse of this
        // function's parameters and of create_directory_symlink below. The error code thrown is
        // the same for every failure; the real reason is in the text.
        if (auto error = run_cmd(options, {"mklink", "/J"}, {link, target}))
            throw fs::filesystem_error(error->empty() ? "mklink failed" : *error, link, target,
                                       std::make_error_code(std::errc::operation_not_permitted));
        return;
    }
    fs::create_directory_symlink(target, link);
}

// Finds a free name beside the link. With now = 1700000000 it tries the suffix .backup_1700000000,
// then .backup_1700000000_1, then _2, so two backups within one second do not collide.
fs::path backup_path(const fs::path& custom_nodes, std::int64_t now) {
    const std::string base = std::string(ENGINE_LINK_NAME) + ".backup_" + std::to_string(now);
    fs::path candidate = custom_nodes / base;
    for (int n = 1; path_lexists(candidate); ++n) candidate = custom_nodes / (base + "_" + std::to_string(n));
    return candidate;
}

// Removes the link itself: unlinked, never recursed into.
void remove_link(const fs::path& link, const EngineLinkOptions& options) {
    if (options.platform == Platform::Windows) {
        remove_windows_link_entry(link, options);
        return;
    }
    fs::remove(link);
}

}  // namespace

// make_link stays empty here, which makes create_comfyui_symlink use make_link_default.
EngineLinkOptions default_engine_link_options() {
    EngineLinkOptions options;
    options.now_seconds = epoch_seconds;
    options.run = support::run_process;
    return options;
}

bool path_lexists(const fs::path& path) noexcept {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    // A missing entry may also set ec, so the type decides: not_found means absent, while a
    // failure such as denied access leaves another type and counts as present.
    if (ec) return st.type() != fs::file_type::not_found;
    return fs::exists(st);
}

bool path_exists(const fs::path& path) noexcept {
    std::error_code ec;
    // status fills ec before the right side of && reads it, so the order of the operands matters.
    return fs::exists(fs::status(path, ec)) && !ec;
}

bool is_windows_reparse_point(const fs::path& path, Platform platform) noexcept {
    // The platform is an option and may say Windows on another system; the build without windows.h
    // then answers false below.
    if (platform != Platform::Windows) return false;
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    (void)path;
    return false;
#endif
}

CmdLine windows_cmd_line(const std::vector<std::string>& words, const std::vector<fs::path>& paths) {
    // The whole command is one argv element: the words mklink and /J with two paths become mklink
    // /J "link" "target".
    CmdLine out;
    std::string line;
    for (const auto& word : words) line += (line.empty() ? "" : " ") + word;
    for (const auto& path : paths) {
        const std::string text = path.string();
        for (char c : text) {
            // char may be signed; without the cast the bytes of non-ASCII letters would be
            // negative and pass for control characters.
            const auto u = static_cast<unsigned char>(c);
            if (c == '%' || c == '"' || u < 0x20 || u == 0x7f) {
                out.error = text + ": unsupported character in path";
                return out;
            }
        }
        line += " \"" + text + "\"";
    }
    out.argv = {"cmd", "/c", line};
    return out;
}

void remove_windows_link_entry(const fs::path& path, const EngineLinkOptions& options) {
    // rmdir without /s takes away the directory entry alone. When del fails as well, its message
    // replaces the one from rmdir in the error.
    std::optional<std::string> detail = run_cmd(options, {"rmdir"}, {path});
    if (!detail) return;
    detail = run_cmd(options, {"del", "/f", "/q"}, {path});
    if (!detail) return;
    throw std::runtime_error("Failed to remove existing link/junction: " + path.string() + " (" +
                             (detail->empty() ? std::string("unknown error") : *detail) + ")");
}

InstallOutcome create_comfyui_symlink(const fs::path& bridge_dir, const fs::path& comfyui_path,
                                      const EngineLinkOptions& options) {
    const fs::path custom_nodes = comfyui_path / "custom_nodes";
    fs::create_directories(custom_nodes);
    // The target is made absolute so that the link does not depend on the current directory;
    // weakly_canonical also accepts a path whose last parts do not exist.
    const fs::path target = fs::weakly_canonical(fs::absolute(bridge_dir));
    const fs::path link = custom_nodes / ENGINE_LINK_NAME;
    const bool windows = options.platform == Platform::Windows;

    std::optional<fs::path> backup;
    if (path_lexists(link)) {
        std::error_code ec;
        const auto st = fs::symlink_status(link, ec);
        if (fs::is_symlink(st)) {
            // equivalent needs both paths to exist, so a dangling link is caught by path_exists
            // and goes on to be replaced.
            if (path_exists(link) && fs::equivalent(link, target, ec) && !ec)
                return {true, "Symlink already exists"};
            try {
                remove_link(link, options);
            } catch (const std::exception& e) {
                return {false, std::string("Failed to replace existing symlink: ") + e.what()};
            }
        } else if (windows && is_windows_reparse_point(link, options.platform)) {
            // Reached for an entry with the reparse bit that does not read as a symbolic link, as
            // with a junction. Its target is not compared, so even one that already points to
            // bridge_dir is removed and made again.
            try {
                remove_windows_link_entry(link, options);
            } catch (const std::exception& e) {
                return {false, std::string("Failed to replace existing junction: ") + e.what()};
            }
        } else {
            // A real folder or file (a manual clone, say) is the user's: it is kept beside the link.
            const fs::path to =
                backup_path(custom_nodes, options.now_seconds ? options.now_seconds() : epoch_seconds());
            try {
                move_no_replace(link, to);
                backup = to;
            } catch (const fs::filesystem_error& e) {
                const bool untrusted = windows && e.code().category() == std::system_category() &&
                                       e.code().value() == kUntrustedMountPoint;
                if (!untrusted)
                    return {false, std::string("Failed to replace existing directory: ") + e.what()};
                try {
                    // The entry is unlinked instead of moved, so backup stays empty and there is
                    // nothing to put back later.
                    remove_windows_link_entry(link, options);
                } catch (const std::exception& removal) {
                    return {false, std::string("Failed to replace existing directory: ") + removal.what()};
                }
            } catch (const std::exception& e) {
                return {false, std::string("Failed to replace existing directory: ") + e.what()};
            }
        }
    }

    try {
        if (options.make_link)
            options.make_link(target, link);
        else
            make_link_default(options, target, link);
    } catch (const std::exception& e) {
        // The user's entry goes back only if the link's place is still empty. A failed rename is
        // ignored so that the message below keeps the reason the link could not be made.
        if (backup && path_lexists(*backup) && !path_lexists(link)) {
            std::error_code ignored;
            fs::rename(*backup, link, ignored);
        }
        return {false, std::string("Failed to create symlink: ") + e.what()};
    }
    if (backup)
        return {true, "Replaced existing folder and created symlink: " + link.string() +
                          " (backup: " + backup->string() + ")"};
    return {true, "Created symlink: " + link.string()};
}

}  // namespace orvenmark::installer
