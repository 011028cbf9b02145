/*
 * Installs the bridge into the user folders of several DCC applications and, where one needs it,
 * hooks it into that application's start-up. The installers defined here follow one path: check
 * that the source exists under the bridge folder, turn the folder the user chose into the real
 * target, have install_payload put the files there, then add scripts or links that point at them.
 * Hooks come after the payload, so a copy that throws leaves the start-up files as they were.
 * Exceptions from these steps become a failed outcome with a message, while success reports the
 * state of the main paths. The table at the end maps an application id to its installer and to the
 * setting that holds its folder.
 */
#include "manager/installer/dcc_installers.h"

#include "manager/installer/adobe.h"
#include "manager/installer/houdini.h"
#include "manager/installer/install_fs.h"
#include "manager/installer/install_result.h"
#include "manager/installer/plugin_names.h"
#include "support/json_io.h"
#include "support/process.h"
#include "support/text.h"

#include <algorithm>
#include <set>

namespace orvenmark::installer {

namespace fs = std::filesystem;
using support::Platform;

namespace {

// "plugins/" has an empty filename, so a test such as filename() == "Plugins" would miss a folder
// typed with a final separator. Callers trim first and then look at the last name.
fs::path without_trailing_separator(const fs::path& p) {
    // Each pass of the loop drops one empty last component. has_relative_path() ends it at a bare
    // root such as "/", whose parent is itself and would loop forever, and at an empty path.
    fs::path out = p;
    while (out.filename().empty() && out.has_relative_path()) out = out.parent_path();
    return out;
}

std::string failure(const std::string& prefix, const std::exception& e) {
    return prefix + e.what();
}

// Reads a start-up script that may not exist yet. One that exists but cannot be read is an error:
// treating it as empty would overwrite the user's script.
std::string read_startup_script(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::status(path, ec))) return {};
    const auto bytes = read_file_bytes(path);
    if (!bytes) throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
    return *bytes;
}

// Returns the bare file name, not the path. With several projects in one folder the directory
// listing decides which comes first, and that order is not specified. A missing folder sets ec, so
// the loop never starts and the result is empty.
std::optional<std::string> first_uproject(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The suffix has 9 characters, so "Game.uproject" (13) is compared from position 4, while
        // a file called just ".uproject" has no project name and is passed over. A folder with
        // such a name does not count either.
        if (name.size() > 9 && name.compare(name.size() - 9, 9, ".uproject") == 0 && !it->is_directory(ec))
            return name;
    }
    return std::nullopt;
}

// Same bytes (files) or the same tree (folders, leaving out what the copy rule leaves out, such as
// the __pycache__ Python adds at run time).
bool same_content(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // status() follows links, so a link is judged by what it points to. A caller that treats links
    // differently has to test for them first, as install_unreal_plugin does.
    const auto sa = fs::status(a, ec);
    if (ec) return false;
    const auto sb = fs::status(b, ec);
    if (ec) return false;
    if (fs::is_regular_file(sa) && fs::is_regular_file(sb)) {
        // Sizes are compared first, so files of different length are told apart without reading
        // them.
        if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
        const auto ba = read_file_bytes(a);
        const auto bb = read_file_bytes(b);
        // A file that cannot be read counts as different. For the Unreal installer that is the
        // careful answer, because a different entry is moved aside instead of removed.
        return ba && bb && *ba == *bb;
    }
    if (!fs::is_directory(sa) || !fs::is_directory(sb)) return false;
    // Collects names in a set, so the order in which the two folders list their entries does not
    // matter.
    const auto names = [](const fs::path& dir) {
        std::set<std::string> out;
        std::error_code iec;
        for (fs::directory_iterator it(dir, iec), end; !iec && it != end; it.increment(iec)) {
            const std::string name = it->path().filename().string();
            if (!excluded_by_copy_rule(name, it->is_directory(iec))) out.insert(name);
        }
        return out;
    };
    const auto na = names(a);
    // The name sets must be equal before any content is read, so one extra file on either side,
    // such as a script the user added, already makes the trees different.
    if (na != names(b)) return false;
    for (const auto& name : na)
        if (!same_content(a / name, b / name)) return false;
    return true;
}

// Decides whether a failed link may be replaced by a copy. The numbers have this meaning only in
// the Windows system category, so both platform and category must match, and elsewhere the answer
// is false.
bool is_link_privilege_error(const std::error_code& ec, Platform platform) {
    // ERROR_PRIVILEGE_NOT_HELD and ERROR_ACCESS_DENIED: Windows without the right to create links.
    return platform == Platform::Windows && ec.category() == std::system_category() &&
           (ec.value() == 1314 || ec.value() == 5);
}

}  // namespace

// Sets the clock that gives backup names their time; the other options keep their defaults.
// Installers called through the table run with exactly these options.
InstallerOptions default_installer_options() {
    InstallerOptions options;
    options.now_seconds = epoch_seconds;
    return options;
}

// Accepts three levels of the Blender folder and ends at the same place: "4.2", "4.2/scripts" and
// "4.2/scripts/addons" all give "4.2/scripts/addons". The names are compared with exact letter
// case.
fs::path blender_addons_root(const fs::path& folder) {
    const fs::path chosen = without_trailing_separator(folder);
    const std::string name = chosen.filename().string();
    if (name == "addons") return chosen;
    if (name == "scripts") return chosen / "addons";
    return chosen / "scripts" / "addons";
}

// Lets the user pick either the project or its Plugins folder: "Game/Plugins/" is trimmed to
// "Game/Plugins" and gives "Game". Other folders are taken as the project itself, and the caller
// then checks for a .uproject file.
fs::path unreal_project_dir(const fs::path& folder) {
    const fs::path chosen = without_trailing_separator(folder);
    return chosen.filename() == "Plugins" ? chosen.parent_path() : chosen;
}

// The source is checked before the target is touched, so an incomplete bridge folder fails without
// changing the Blender installation.
InstallOutcome install_blender_addon(const fs::path& bridge_dir, const fs::path& blender_addons_dir,
                                     const InstallerOptions&) {
    const fs::path addons = blender_addons_root(blender_addons_dir);
    const fs::path payload = bridge_dir / "blender" / "orvenmark_bridge";
    if (!is_folder(payload)) return {false, "Blender addon source not found: " + payload.string()};
    const fs::path installed = addons / "orvenmark_bridge";
    try {
        // The relative path "core" names where the shared core lands inside the installed addon;
        // the report below looks for it there.
        install_payload(installed, payload, bridge_dir, fs::path("core"), true);
    } catch (const std::exception& e) {
        return {false, failure("Failed to install Blender addon: ", e)};
    }
    return {true, format_install_result("Installed Blender addon", installed.string(),
                                        {{"addon_dir", path_status(installed, PathKind::Dir)},
                                         {"init", path_status(installed / "__init__.py", PathKind::File)},
                                         {"core", path_status(installed / "core", PathKind::Dir)}})};
}

// Picks one of two variants. A built orvenmark_c4d folder wins; without it the build script is
// tried; if that yields no such folder, the orvenmark_bridge variant is used. Only when neither is
// available does the install fail.
InstallOutcome install_cinema4d_plugin(const fs::path& bridge_dir, const fs::path& cinema4d_plugins_dir,
                                       const InstallerOptions& options) {
    const fs::path source = bridge_dir / "cinema4d";
    const fs::path built = source / "orvenmark_c4d";
    const fs::path bridge_variant = source / "orvenmark_bridge";
    std::string variant;
    if (is_folder(built)) {
        variant = "orvenmark_c4d";
    } else if (is_regular(source / "build_renderer.sh")) {
        support::ProcessOptions run;
        // The script's path is a separate argument, so spaces in it need no quoting.
        run.argv = {"bash", (source / "build_renderer.sh").string()};
        run.cwd = bridge_dir;
        run.timeout = options.build_timeout;
        const support::ProcessResult result = run_process(run);
        // A failed build is fatal only when there is no bridge variant to fall back on.
        if (!result.success() && !is_folder(bridge_variant)) {
            std::string detail = support::output_text(result);
            // The script's own output explains a failure best. If there is none, or the run timed
            // out, the message uses the process error, and if that is empty too, the exit status,
            // for example "exit status 2".
            if (detail.empty() || result.timed_out)
                detail =
                    result.error.empty() ? "exit status " + std::to_string(result.exit_code) : result.error;
            return {false, "Failed to build Cinema 4D renderer: " + detail};
        }
        // The folder must really be there: a script that ends with success but leaves no
        // orvenmark_c4d keeps variant empty and leads to the fallback below.
        if (is_folder(built)) variant = "orvenmark_c4d";
    }
    if (variant.empty()) {
        if (!is_folder(bridge_variant))
            return {false, "Cinema 4D plugin source not found: " + bridge_variant.string()};
        variant = "orvenmark_bridge";
    }

    const fs::path plugins = without_trailing_separator(cinema4d_plugins_dir);
    const fs::path installed = plugins / variant;
    // Decides both whether the core is added to the payload and which rival folder is removed
    // afterwards.
    const bool is_bridge = variant == "orvenmark_bridge";
    try {
        fs::create_directories(plugins);
        install_payload(installed, source / variant, bridge_dir,
                        is_bridge ? std::optional<fs::path>("core") : std::nullopt);
        // Only one variant may load; the other goes once the new one is in place.
        if (is_bridge) {
            // Runs only after install_payload has returned, so a failed copy throws first and the
            // variant that worked before stays in place.
            remove_entry(plugins / "orvenmark_c4d");
        } else {
            remove_entry(plugins / "orvenmark_bridge");
            remove_entry(plugins / "orvenmark_bridge.disabled");
        }
    } catch (const std::exception& e) {
        return {false, failure("Failed to install Cinema 4D plugin: ", e)};
    }
    return {true, format_install_result(
                      "Installed Cinema 4D plugin", installed.string(),
                      {{"plugin_dir", path_status(installed, PathKind::Dir)},
                       {"core", is_bridge ? path_status(installed / "core", PathKind::Dir) : "n/a"}},
                      {{"variant", variant}})};
}

// Puts the plugin under Plugins and makes its two Python entries reachable from the project's
// Content/Python, by link or, where Windows refuses links, by copy. Entries already standing there
// are classified first and replaced only after the new plugin is installed.
InstallOutcome install_unreal_plugin(const fs::path& bridge_dir, const fs::path& unreal_engine_dir,
                                     const InstallerOptions& options) {
    const fs::path payload = bridge_dir / "unreal" / "OrvenmarkPlugin";
    if (!is_folder(payload)) return {false, "UE plugin source not found: " + payload.string()};
    const fs::path project = unreal_project_dir(unreal_engine_dir);
    const auto uproject = first_uproject(project);
    if (!uproject) return {false, "No .uproject file found in " + project.string()};

    const fs::path installed = project / "Plugins" / "OrvenmarkPlugin";
    const fs::path python = project / "Content" / "Python";
    // The position in this list is also the position in existing, so both loops must run over the
    // same order.
    const std::vector<std::string> names = {"init_unreal.py", "orvenmark_bridge"};
    // What stands at Content/Python/<name> now. A link goes; a real entry goes only when it is the
    // plugin's own (the old install's or the new one's), else it may be the project's own script
    // and is moved aside.
    enum class Existing { none, link, ours, foreign };
    std::vector<Existing> existing(names.size(), Existing::none);
    bool copied = false;
    try {
        // The callback classifies the old entries while the previous install can still be
        // compared. Once the new files have taken its place, a copy made by an older version would
        // match nothing and be mistaken for the project's own script.
        install_payload(installed, payload, bridge_dir, fs::path("Content/Python/orvenmark_bridge/core"),
                        false, [&](const fs::path& staging) {
                            for (std::size_t i = 0; i < names.size(); ++i) {
                                const fs::path at = python / names[i];
                                // symlink_status() looks at the link itself, so a link whose
                                // target is gone is still found. With status() it would seem
                                // absent, stay in place and make the new link fail.
                                const auto st = fs::symlink_status(at);
                                if (!fs::exists(st)) continue;
                                if (fs::is_symlink(st))
                                    existing[i] = Existing::link;
                                else if (same_content(at, installed / "Content" / "Python" / names[i]) ||
                                         same_content(at, staging / "Content" / "Python" / names[i]))
                                    existing[i] = Existing::ours;
                                else
                                    existing[i] = Existing::foreign;
                            }
                        });
        fs::create_directories(python);
        // Read once, so both entries moved aside in one run carry the same number. Without a clock
        // it is 0, giving for instance "init_unreal.py.backup_0" as the name to start from.
        const std::int64_t now = options.now_seconds ? options.now_seconds() : 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const fs::path at = python / names[i];
            const fs::path target = installed / "Content" / "Python" / names[i];
            // The place must be free before linking, because creating a link fails when the name
            // is taken. Foreign entries are renamed within Content/Python, links and the plugin's
            // own copies are removed, and Existing::none needs nothing.
            if (existing[i] == Existing::foreign)
                move_no_replace(at, free_name_in(python, names[i] + ".backup_" + std::to_string(now)));
            else if (existing[i] != Existing::none)
                remove_entry(at);
            // Collects the error instead of throwing, so that a missing right to create links can
            // be told from other failures.
            std::error_code ec;
            if (is_folder(target))
                fs::create_directory_symlink(target, at, ec);
            else
                fs::create_symlink(target, at, ec);
            if (ec) {
                // Only the Windows privilege errors lead to a copy; a different error, such as a
                // full disk, ends the install with its own message.
                if (!is_link_privilege_error(ec, options.context.platform))
                    throw fs::filesystem_error("cannot link", target, at, ec);
                if (is_folder(target))
                    copy_tree(target, at);
                else
                    copy_file_replace(target, at);
                // One copied entry is enough for the report to say "copied". Copies, unlike links,
                // do not follow later changes to the installed plugin, so the install has to run
                // again to refresh them.
                copied = true;
            }
        }
    } catch (const std::exception& e) {
        return {false, failure("Failed to install UE plugin: ", e)};
    }
    return {true, format_install_result(
                      "Installed Unreal plugin", installed.string(),
                      {{"plugin_dir", path_status(installed, PathKind::Dir)},
                       {"uplugin", path_status(installed / "OrvenmarkPlugin.uplugin", PathKind::File)},
                       {"project_init", path_status(python / "init_unreal.py", PathKind::File)},
                       {"project_bridge", path_status(python / "orvenmark_bridge", PathKind::Dir)}},
                      {{"project", fs::path(*uproject).stem().string()},
                       {"bootstrap_mode", copied ? "copied" : "symlinked"}})};
}

// Adds the start-up block at most once: if the marker is anywhere in the file, the file is left
// exactly as it is. A changed block therefore does not reach scripts that already carry the old
// one.
void ensure_maya_startup(const fs::path& user_setup) {
    const std::string current = read_startup_script(user_setup);
    if (text::contains(current, MAYA_STARTUP_MARKER)) return;
    // The leading newline keeps the marker on its own line when the user's script does not end
    // with one. The block's try/except prints an error from the bridge instead of letting it stop
    // userSetup.py, and evalDeferred puts off the registration until Maya is idle.
    std::string block = "\n";
    for (const char* line :
         {MAYA_STARTUP_MARKER, "try:", "    from orvenmark_bridge.menu import register as _om_register",
          "    import maya.cmds as cmds", "    cmds.evalDeferred(_om_register)",
          "except Exception as _e:", "    print(f\"Orvenmark: {_e}\")", MAYA_STARTUP_MARKER})
        block += std::string(line) + "\n";
    replace_file_contents(user_setup, current + block);
}

// Guesses the per-user scripts folder from a year in the given path. "C:/Program
// Files/Autodesk/Maya2024" gives <home>/Documents/maya/2024/scripts. Other platforms, and paths
// without a year after "maya", give nothing.
std::optional<fs::path> infer_maya_user_scripts_fallback(const std::string& path_hint,
                                                         const config::DccContext& ctx) {
    if (ctx.platform != Platform::Windows) return std::nullopt;
    const std::string lowered = text::lower(path_hint);
    for (std::size_t at = lowered.find("maya"); at != std::string::npos; at = lowered.find("maya", at + 1)) {
        // Skips the four letters of "maya" and at most one separator, so "maya2024", "maya-2024"
        // and "maya/2024" all put k at the year.
        std::size_t k = at + 4;
        if (k < lowered.size() &&
            (lowered[k] == '\\' || lowered[k] == '/' || lowered[k] == '_' || lowered[k] == '-'))
            ++k;
        // Needs four characters from k on, starting with "20". A "maya" without them is passed
        // over and the search goes on, so "maya/tools/maya2025" still yields 2025.
        if (k + 4 > lowered.size() || lowered.compare(k, 2, "20") != 0) continue;
        const std::string year = lowered.substr(k, 4);
        if (std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return ctx.home / "Documents" / "maya" / year / "scripts";
    }
    return std::nullopt;
}

// Tries several scripts folders in turn, because the chosen one may not be writable. The first
// folder that takes both the payload and the userSetup.py block ends the search.
InstallOutcome install_maya_plugin(const fs::path& bridge_dir, const fs::path& maya_scripts_dir,
                                   const InstallerOptions& options) {
    const config::DccContext& ctx = options.context;
    const fs::path source = bridge_dir / "maya";
    if (!is_folder(source)) return {false, "Maya plugin source not found: " + source.string()};
    const fs::path payload = source / "orvenmark_bridge";
    if (!is_folder(payload)) return {false, "Maya plugin source not found: " + payload.string()};

    const fs::path chosen = without_trailing_separator(maya_scripts_dir);
    const fs::path requested = chosen.filename() == "scripts" ? chosen : chosen / "scripts";
    std::vector<fs::path> candidates;
    std::set<std::string> taken;
    // Keeps the first appearance of each path, so a folder reached in two ways is not tried twice.
    // Paths are compared as text.
    const auto add = [&](const fs::path& p) {
        if (taken.insert(p.string()).second) candidates.push_back(p);
    };
    add(requested);
    // Detection only adds another candidate, so an error while looking must not stop an install
    // into the folder the user asked for.
    try {
        if (auto found = config::find_maya_scripts_dir(ctx))
            add(found->filename() == "scripts" ? *found : *found / "scripts");
    } catch (const std::exception&) {
    }
    if (auto inferred = infer_maya_user_scripts_fallback(maya_scripts_dir.string(), ctx)) add(*inferred);
    // When the request lies under Program Files, the other candidates move to the front and the
    // request is tried only after them. The stable partition keeps the order within both groups.
    if (is_windows_program_files_path(requested.string(), ctx.platform))
        std::stable_partition(candidates.begin(), candidates.end(), [&](const fs::path& p) {
            return !is_windows_program_files_path(p.string(), ctx.platform);
        });

    std::string last_error;
    for (const fs::path& candidate : candidates) {
        try {
            fs::create_directories(candidate);
            const fs::path installed = candidate / "orvenmark_bridge";
            install_payload(installed, payload, bridge_dir, fs::path("core"));
            const fs::path user_setup = candidate / "userSetup.py";
            ensure_maya_startup(user_setup);
            std::vector<ExtraItem> extras;
            // Tells the user that the plugin went somewhere other than the requested folder, and
            // which folder that was.
            if (candidate.string() != requested.string())
                extras.emplace_back("fallback_from", requested.string());
            return {true, format_install_result(
                              "Installed Maya plugin", installed.string(),
                              {{"plugin_dir", path_status(installed, PathKind::Dir)},
                               {"userSetup", path_status(user_setup, PathKind::File)},
                               {"userSetup_block", text_contains(user_setup, MAYA_STARTUP_MARKER)},
                               {"core", path_status(installed / "core", PathKind::Dir)}},
                              extras)};
        } catch (const std::exception& e) {
            last_error = e.what();
            // A different folder can help only against a permission error. Other failures, such as
            // a broken source, would repeat, so the loop stops and reports them.
            if (!is_permission_error(e)) break;
        }
    }
    // The requested folder is always a candidate, so at least one attempt has set last_error here.
    // It holds the last failure, not the first.
    return {false, "Failed to install Maya plugin: " + last_error};
}

InstallOutcome install_max_plugin(const fs::path& bridge_dir, const fs::path& max_scripts_dir,
                                  const InstallerOptions& options) {
    const fs::path source = bridge_dir / "max";
    if (!is_folder(source)) return {false, "3ds Max plugin source not found: " + source.string()};
    const fs::path payload = source / "orvenmark_bridge";
    if (!is_folder(payload)) return {false, "3ds Max plugin source not found: " + payload.string()};

    const fs::path chosen = without_trailing_separator(max_scripts_dir);
    const auto parts = config::path_components(chosen.string(), options.context.platform);
    // Compares whole components, so "startup_old" does not count as "startup". The comparison
    // respects letter case.
    const bool names_startup = std::find(parts.begin(), parts.end(), "startup") != parts.end();
    const fs::path startup = names_startup ? chosen : chosen / "scripts" / "startup";
    // The package goes beside the startup folder, not into it: "scripts/startup" gives
    // "scripts/orvenmark_bridge". Only the small .ms script is placed in startup.
    const fs::path installed = startup.parent_path() / "orvenmark_bridge";
    const fs::path script = source / "orvenmark_startup.ms";
    // The start-up script is optional in the source. Without it the install still succeeds and the
    // report shows "n/a".
    const bool has_script = is_regular(script);
    try {
        fs::create_directories(startup);
        install_payload(installed, payload, bridge_dir, fs::path("core"));
        if (has_script) copy_file_replace(script, startup / "orvenmark_startup.ms");
    } catch (const std::exception& e) {
        return {false, failure("Failed to install 3ds Max plugin: ", e)};
    }
    return {true, format_install_result(
                      "Installed 3ds Max plugin", installed.string(),
                      {{"plugin_dir", path_status(installed, PathKind::Dir)},
                       {"startup_ms",
                        has_script ? path_status(startup / "orvenmark_startup.ms", PathKind::File) : "n/a"},
                       {"core", path_status(installed / "core", PathKind::Dir)}})};
}

// Writes a path as Python source that evaluates to the same path. A plain path such as
// C:\tools\nuke becomes r"C:\tools\nuke"; whatever a raw string cannot hold takes the escaped form
// below.
std::string python_path_literal(const std::string& path) {
    const bool valid = support::is_valid_utf8(path);
    // A raw literal cannot end in a single backslash, which would take the closing quote with it,
    // nor hold a bare double quote. The emptiness test must come before back(), which is undefined
    // on an empty string.
    const bool raw_ok =
        valid && !path.empty() && path.back() != '\\' && std::none_of(path.begin(), path.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return c == '"' || u < 0x20 || u == 0x7f;
        });
    if (raw_ok) return "r\"" + path + "\"";

    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    // The loop header does not advance i, because a UTF-8 sequence moves it by its whole length
    // and the other cases by one byte.
    for (std::size_t i = 0; i < path.size();) {
        const auto u = static_cast<unsigned char>(path[i]);
        if (u >= 0x80) {
            // The lead byte gives the length: 0xC3 means 2 bytes, 0xE2 means 3. A stray
            // continuation byte (0x80 to 0xBF) gets 1, fails the check that follows and is
            // escaped.
            const std::size_t len = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 1;
            if (i + len <= path.size() && support::is_valid_utf8(std::string_view(path).substr(i, len))) {
                out.append(path, i, len);
                i += len;
            } else {
                // Python reads undecodable bytes of a file name as these escapes and writes them back as the
                // bytes.
                out += "\\udc";
                out += hex[u >> 4];
                out += hex[u & 0xF];
                ++i;
            }
            continue;
        }
        switch (path[i]) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Remaining control characters are written as two hex digits, so byte 0x01 becomes
                // \x01 and cannot break the line of the script.
                if (u < 0x20 || u == 0x7f) {
                    out += "\\x";
                    out += hex[u >> 4];
                    out += hex[u & 0xF];
                } else {
                    out += path[i];
                }
        }
        ++i;
    }
    return out + "\"";
}

// Rewrites the block in init.py and menu.py instead of skipping a file that has one, so a changed
// plugin path takes effect. Earlier blocks are cut out and a single new one goes at the end, after
// the user's own text.
void ensure_nuke_startup(const fs::path& nuke_plugin_dir, const fs::path& plugin_path) {
    const std::string block = std::string("\n") + NUKE_START_MARKER + "\nimport nuke\nnuke.pluginAddPath(" +
                              python_path_literal(plugin_path.string()) + ")\n" + NUKE_END_MARKER + "\n";
    for (const char* name : {"init.py", "menu.py"}) {
        // Only scripts that the installed plugin itself contains get a hook, so the payload must
        // be in place before this function runs.
        if (!is_regular(plugin_path / name)) continue;
        const fs::path script = nuke_plugin_dir / name;
        const std::string current = read_startup_script(script);

        // Each line keeps its newline, so joining the kept lines gives back the user's text byte
        // for byte, including a last line without one.
        std::vector<std::string> lines;
        for (std::size_t start = 0; start < current.size();) {
            std::size_t end = current.find('\n', start);
            end = end == std::string::npos ? current.size() : end + 1;
            lines.push_back(current.substr(start, end - start));
            start = end;
        }
        std::string kept;
        bool lost_unclosed = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Trimming lets a marker be recognised even when it is indented or the file has
            // Windows line ends.
            if (text::trim(lines[i]) != NUKE_START_MARKER) {
                kept += lines[i];
                continue;
            }
            std::size_t j = i + 1;
            while (j < lines.size() && text::trim(lines[j]) != NUKE_END_MARKER) ++j;
            if (j == lines.size()) {
                // No end marker: everything after the start marker goes, so keep the old text beside it.
                for (std::size_t k = i + 1; k < lines.size(); ++k)
                    if (!text::trim(lines[k]).empty()) lost_unclosed = true;
            }
            i = j;
        }
        // The backup is written before the script is replaced, so the dropped text is on disk
        // first. It is made only when something other than blank lines would be lost.
        if (lost_unclosed)
            replace_file_contents(nuke_plugin_dir / (std::string(name) + ".orvenmark-backup"), current);
        while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.pop_back();
        // With the trailing line breaks cut, the newline that opens the block ends the user's last
        // line. A second run with the same path therefore gives the same text instead of piling up
        // blank lines.
        replace_file_contents(script, kept + block);
    }
}

InstallOutcome install_nuke_plugin(const fs::path& bridge_dir, const fs::path& nuke_plugin_dir,
                                   const InstallerOptions&) {
    const fs::path source = bridge_dir / "nuke";
    if (!is_folder(source)) return {false, "Nuke plugin source not found: " + source.string()};
    const fs::path nuke = without_trailing_separator(nuke_plugin_dir);
    const fs::path installed = nuke / "orvenmark";
    try {
        fs::create_directories(nuke);
        install_payload(installed, source, bridge_dir, fs::path("orvenmark_bridge/core"));
        // Must follow install_payload, because it looks in the installed folder to see which of
        // the two scripts need a hook.
        ensure_nuke_startup(nuke, installed);
    } catch (const std::exception& e) {
        return {false, failure("Failed to install Nuke plugin: ", e)};
    }
    return {true,
            format_install_result("Installed Nuke plugin", installed.string(),
                                  {{"plugin_dir", path_status(installed, PathKind::Dir)},
                                   {"bridge_dir", path_status(installed / "orvenmark_bridge", PathKind::Dir)},
                                   {"init_hook", text_contains(nuke / "init.py", NUKE_START_MARKER)},
                                   {"menu_hook", text_contains(nuke / "menu.py", NUKE_START_MARKER)}})};
}

// Adds missing plugins to the project's .uproject file. Without a project file or a readable JSON
// object in it, nothing happens and the caller is not told.
void enable_ue_plugins(const fs::path& project_dir, const std::vector<std::string>& plugin_names) {
    const auto name = first_uproject(project_dir);
    if (!name) return;
    const fs::path file = project_dir / *name;
    auto doc = support::read_json_file(file, support::JsonTop::Object);
    if (!doc) return;
    // The index operator creates the member when it is absent. The next step turns that null, or a
    // value of another type, into an empty array so that entries can be appended.
    support::Json& plugins = (*doc)["Plugins"];
    if (!plugins.is_array()) plugins = support::Json::array();
    // Names already listed are left alone, even with "Enabled" set to false, so a user's choice to
    // disable a plugin stands. Inserting each new name also stops a repeated entry in plugin_names
    // from being added twice.
    std::set<std::string> listed;
    for (const auto& item : plugins)
        if (item.is_object() && item.contains("Name") && item["Name"].is_string())
            listed.insert(item["Name"].get<std::string>());
    for (const auto& plugin : plugin_names)
        if (listed.insert(plugin).second)
            plugins.push_back(support::Json{{"Name", plugin}, {"Enabled", true}});
    // Written with one tab per level and with non-ASCII text kept as it is. The file is rewritten
    // even when no plugin was added.
    replace_file_contents(file, doc->dump(1, '\t', false));
}

const std::vector<InstallerEntry>& dcc_installers() {
    // Fits an installer with the common three-argument form to the table's signature. The optional
    // ComfyUI path is dropped, and fresh default options are made for each call.
    const auto simple = [](InstallOutcome (*fn)(const fs::path&, const fs::path&, const InstallerOptions&)) {
        return InstallFunction(
            [fn](const fs::path& bridge, const fs::path& target, const std::optional<fs::path>&) {
                return fn(bridge, target, default_installer_options());
            });
    };
    // Built once, on the first call, and kept until the program ends, so references and pointers
    // to its entries stay valid.
    static const std::vector<InstallerEntry> table = {
        {"houdini", plugin_names::display_name("houdini"), config::key::HOUDINI_PREF_DIR,
         [](const fs::path& bridge, const fs::path& target, const std::optional<fs::path>& comfyui) {
             // Houdini is the only entry that makes use of the ComfyUI path.
             return write_houdini_package(bridge, target.string(), comfyui);
         }},
        {"blender", plugin_names::display_name("blender"), config::key::BLENDER_ADDONS_DIR,
         simple(install_blender_addon)},
        {"cinema4d", plugin_names::display_name("cinema4d"), config::key::CINEMA4D_PLUGINS_DIR,
         simple(install_cinema4d_plugin)},
        {"unreal", plugin_names::display_name("unreal"), config::key::UNREAL_ENGINE_DIR,
         simple(install_unreal_plugin)},
        {"maya", plugin_names::display_name("maya"), config::key::MAYA_SCRIPTS_DIR,
         simple(install_maya_plugin)},
        {"max", plugin_names::display_name("max"), config::key::MAX_SCRIPTS_DIR, simple(install_max_plugin)},
        {"nuke", plugin_names::display_name("nuke"), config::key::NUKE_PLUGIN_DIR,
         simple(install_nuke_plugin)},
        {"aftereffects", plugin_names::display_name("aftereffects"), config::key::AE_EXTENSIONS_DIR,
         [](const fs::path& bridge, const fs::path& target, const std::optional<fs::path>&) {
             return install_aftereffects_plugin(bridge, target);
         }},
        {"photoshop", plugin_names::display_name("photoshop"), config::key::PS_UXP_DIR,
         [](const fs::path& bridge, const fs::path& target, const std::optional<fs::path>&) {
             return install_photoshop_plugin(bridge, target);
         }},
    };
    return table;
}

// Returns a pointer into the static table, which the caller must not free, or null for an unknown
// id. Ids are matched exactly, so "Maya" does not find "maya".
const InstallerEntry* find_dcc_installer(const std::string& dcc_id) {
    for (const auto& entry : dcc_installers())
        if (entry.dcc_id == dcc_id) return &entry;
    return nullptr;
}

}  // namespace orvenmark::installer
