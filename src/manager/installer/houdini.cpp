/*
 * Writes the JSON package that makes Houdini load the bridge, and clears away what older installs
 * left behind. write_houdini_package checks the plugin source, builds the package text, and then
 * tries candidate preferences folders in order until one takes the file. In each candidate, old
 * assets and packages are first moved to a disabled folder, then a wider cleanup moves further
 * leftovers to a timestamped backup, and the new package is written last. Old entries are moved
 * rather than deleted, under names that are still free. A permission error sends the writer on to
 * the next candidate; another error ends the attempt.
 */
#include "manager/installer/houdini.h"

#include "manager/installer/install_fs.h"
#include "manager/installer/install_result.h"
#include "manager/installer/plugin_cache.h"
#include "support/atomic_file.h"
#include "support/json_io.h"
#include "support/text.h"

#include <algorithm>
#include <set>

namespace orvenmark::installer {

namespace fs = std::filesystem;
using support::Platform;

namespace {

// Compared with the lowered file name, so entries here must be written in lower case to match.
const std::vector<std::string> kLegacyPackageNames = {
    "houdini_comfyui.json", "orvenmark-comfyui.json", "brackenmere-comfyui-bridge.json",
    "houdini-comfyui.json", "brackenfold-comfyui-bridge.json"};
// Looked for inside package files, which finds an old package even after its file was renamed.
const std::vector<std::string> kLegacyPackageMarkers = {"houdini-comfyui", "houdini_comfyui_connection",
                                                        "houdini-comfyui-connection", "brackenfold",
                                                        "orvenmark-comfyui"};
const std::vector<std::string> kLegacyHdaPatterns = {
    "rop_orvenmark.render*.hda*",        "sop_orvenmark.vistaloom*.hda*", "cop_xxx.comfyui*.hda*",
    "cop_xxx.diffusion_rendering*.hda*", "cop_xxx.generate_image*.hda*",  "cop_xxx.autodepth*.hda*",
    "cop_xxx.pick_points*.hda*",         "lop_xxx.comfyui*.hda*",         "top_xxx.comfyui*.hda*"};
// These are moved by name alone, except externaldragdrop.py, whose content is checked first
// because users may have a script of that name.
const std::vector<std::string> kLegacyScriptNames = {"create_vistaloom_hda.py", "repair_vistaloom_node.py",
                                                     "externaldragdrop.py"};

// What the package writer itself retires from a preferences folder.
const std::vector<std::string> kRetirePackageNames = {"houdini-comfyui-bridge.json", "houdini-comfyui.json",
                                                      "brackenfold-comfyui-bridge.json"};
// A package holding one of these texts is retired whatever its name, except the one named
// HOUDINI_PACKAGE_NAME, which is skipped before its content is read.
const std::vector<std::string> kRetirePackageMarkers = {"houdini-comfyui", "brackenfold",
                                                        "rop_orvenmark.render", "sop_orvenmark.vistaloom"};
const std::vector<std::string> kRetireAssetPatterns = {"rop_orvenmark.render*.hda*",
                                                       "sop_orvenmark.vistaloom*.hda*"};

// Left by older installs inside the Houdini application folders (Windows).
const std::vector<std::string> kAppLegacyFolders = {"houdini-comfyui", "orvenmark-comfyui-bridge",
                                                    "brackenfold-comfyui-bridge"};
// Only the content decides in the application folders; there is no list of package names for them.
const std::vector<std::string> kAppPackageMarkers = {"houdini-comfyui", "orvenmark-comfyui-bridge",
                                                     "brackenfold-comfyui-bridge", "rop_orvenmark.render",
                                                     "sop_orvenmark.vistaloom"};

bool contains_name(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A folder of its own, not a link: a linked otls or packages folder is usually a studio share.
bool is_real_dir(const fs::path& p) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link to a folder gives false. So does a
    // missing or unreadable entry.
    return fs::is_directory(fs::symlink_status(p, ec));
}

bool entry_present(const fs::path& p) {
    std::error_code ec;
    // Not following the link means that a link whose target is gone still counts as present and
    // can be moved away.
    return fs::exists(fs::symlink_status(p, ec));
}

// Accepts either the preferences folder or its packages folder. "/home/u/houdini20.5/packages/"
// first loses the trailing slash, then "packages", and gives "/home/u/houdini20.5". The
// has_relative_path test in the loop stops it at a bare root, whose parent is itself.
fs::path strip_packages(const fs::path& chosen) {
    fs::path p = chosen;
    while (!p.empty() && p.filename().empty() && p.has_relative_path()) p = p.parent_path();
    if (text::lower(p.filename().string()) == "packages") return p.parent_path();
    return p;
}

// Moves an entry of `folder` (a real folder inside `owner`) flat into `into` under a free name.
fs::path retire_into(const fs::path& item, const fs::path& owner, const fs::path& into) {
    // Checks the parent rather than the item, since the item may itself be a link that leads
    // elsewhere.
    if (!is_within_path(item.parent_path(), owner))
        throw fs::filesystem_error("refusing to move an entry from outside", item, owner,
                                   std::make_error_code(std::errc::operation_not_permitted));
    // An entry of the same name from an earlier run is kept: a free name is picked first, and the
    // move refuses to replace in case that name is taken meanwhile.
    const fs::path target = free_name_in(into, item.filename().string());
    move_no_replace(item, target);
    return target;
}

// The writer's own pass over one candidate. Errors propagate: they decide the candidate.
void retire_in_candidate(const fs::path& candidate, Platform platform, std::vector<std::string>& actions) {
    const fs::path otls = candidate / "otls";
    if (is_real_dir(otls)) {
        const fs::path disabled = candidate / "orvenmark_legacy_disabled" / "otls";
        // Made before any match is known, so a preferences folder that cannot be written to fails
        // here, before any of its entries have moved.
        fs::create_directories(disabled);
        for (const auto& pattern : kRetireAssetPatterns) {
            // The names are gathered before the inner loop starts, so moving files does not
            // disturb a directory listing in progress.
            for (const auto& name : config::matching_entries(otls, pattern, platform)) {
                const fs::path item = otls / name;
                if (!is_regular(item)) continue;
                retire_into(item, candidate, disabled);
                actions.push_back("retired legacy OTL " + item.string());
            }
        }
    }
    const fs::path packages = candidate / "packages";
    if (is_real_dir(packages)) {
        const fs::path disabled = candidate / "orvenmark_legacy_disabled" / "packages";
        fs::create_directories(disabled);
        for (const auto& name : config::matching_entries(packages, "*.json", platform)) {
            // The current package stays in place until the new text replaces it.
            if (name == HOUDINI_PACKAGE_NAME) continue;
            const fs::path item = packages / name;
            if (!is_regular(item)) continue;
            // Either a known old name or an old marker in the content is enough; a user's own
            // packages match neither and stay.
            if (!contains_name(kRetirePackageNames, name) && !text_file_contains(item, kRetirePackageMarkers))
                continue;
            retire_into(item, candidate, disabled);
            actions.push_back("retired legacy package " + item.string());
        }
    }
}

std::vector<std::string> list_or_nothing(const fs::path& folder, const std::string& pattern,
                                         Platform platform) {
    // For optional searches, where a missing or unreadable folder means there is nothing to do.
    // retire_in_candidate calls matching_entries directly instead, because there an error has to
    // reach the caller.
    try {
        return config::matching_entries(folder, pattern, platform);
    } catch (const std::exception&) {
        return {};
    }
}

// Windows: older installs also put bridge folders and packages into the application folders.
void retire_in_app_folders(const config::DccContext& ctx, std::vector<std::string>& actions) {
    const fs::path base = ctx.system_path("C:/Program Files/Side Effects Software");
    auto roots = list_or_nothing(base, "Houdini*", ctx.platform);
    // Handles the installations in the reverse of the listed order, which is also the order of
    // their notes in the summary.
    std::reverse(roots.begin(), roots.end());
    for (const auto& root_name : roots) {
        const fs::path root = base / root_name;
        if (!is_real_dir(root)) continue;
        for (const auto& name : kAppLegacyFolders) {
            const fs::path item = root / name;
            if (!entry_present(item)) continue;
            // Application folders often need administrator rights. A failure is noted for this
            // entry alone and neither stops the pass nor rejects the preferences folder being
            // prepared.
            try {
                const fs::path into = root / "orvenmark_legacy_disabled" / "bridge_dirs";
                fs::create_directories(into);
                retire_into(item, root, into);
                actions.push_back("retired legacy install bridge dir " + item.string());
            } catch (const std::exception& e) {
                actions.push_back("legacy install bridge dir retained: " + item.string() + " (" + e.what() +
                                  ")");
            }
        }
        const fs::path packages = root / "packages";
        if (!is_real_dir(packages)) continue;
        for (const auto& name : list_or_nothing(packages, "*.json", ctx.platform)) {
            const fs::path item = packages / name;
            if (!is_regular(item) || !text_file_contains(item, kAppPackageMarkers)) continue;
            try {
                const fs::path into = root / "orvenmark_legacy_disabled" / "packages";
                fs::create_directories(into);
                retire_into(item, root, into);
                actions.push_back("retired legacy install package " + item.string());
            } catch (const std::exception& e) {
                actions.push_back("legacy install package retained: " + item.string() + " (" + e.what() +
                                  ")");
            }
        }
    }
}

// Compares the resolved paths, so two spellings or a link to the same file count as equal. If
// either path cannot be resolved, for instance because the file does not exist yet, the answer is
// false.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const fs::path ra = fs::canonical(a, ec);
    if (ec) return false;
    const fs::path rb = fs::canonical(b, ec);
    return !ec && ra == rb;
}

}  // namespace

// The health check, the file writer and the clock are replaceable callables, so the package writer
// can run without the real plugin cache, disk writes or time.
HoudiniOptions default_houdini_options() {
    HoudiniOptions options;
    options.health_check = [](const fs::path& source) { return plugin_cache_is_healthy("houdini", source); };
    options.write_file = [](const fs::path& file, const std::string& bytes) {
        support::write_file_atomic(file, bytes);
    };
    options.now_seconds = epoch_seconds;
    return options;
}

std::string houdini_package_text(const fs::path& bridge_dir, const std::optional<fs::path>& comfyui_path) {
    using support::Json;
    const std::string source = bridge_dir.string();
    const std::string houdini = (bridge_dir / "houdini").string();
    // A list of single-entry objects rather than one object, because PYTHONPATH appears twice with
    // different methods and an object could hold that key only once.
    Json env = Json::array();
    env.push_back(Json{{"HOUDINI_PATH", Json{{"value", houdini}, {"method", "prepend"}}}});
    env.push_back(Json{{"PYTHONPATH", Json{{"value", source}, {"method", "prepend"}}}});
    // Appended, unlike the bridge folder above, so modules found earlier on the path win over
    // those in this folder.
    env.push_back(Json{{"PYTHONPATH", Json{{"value", (bridge_dir / "houdini" / "python3.11libs").string()},
                                           {"method", "append"}}}});
    // The key is written with or without a ComfyUI folder.
    env.push_back(Json{{"COMFYUI_PATH", comfyui_path ? comfyui_path->string() : std::string()}});
    env.push_back(Json{{"ORVENMARK_BRIDGE_DIR", source}});
    env.push_back(Json{{"BRACKENFOLD_BRIDGE_DIR", source}});
    Json doc = Json::object();
    doc["env"] = env;
    doc["path"] = houdini;
    support::DumpOptions options;
    options.indent = 4;
    return support::dumps_python(doc, options);
}

// Tells the program's own folder from a user's preferences. Outside Windows the lowered text is
// compared, so "/opt/hfs20.5" matches on Linux, and on macOS anything under "/Applications/" or
// with "houdini.framework" in its path does.
bool is_houdini_install_path(const std::string& path, Platform platform) {
    if (platform == Platform::Windows) return is_windows_program_files_path(path, platform);
    const std::string lowered = text::lower(path);
    if (platform == Platform::MacOS)
        return lowered.rfind("/applications/", 0) == 0 || text::contains(lowered, "houdini.framework");
    return lowered.rfind("/opt/hfs", 0) == 0;
}

std::pair<bool, std::string> validate_houdini_prefs(const std::string& path, const config::DccContext& ctx) {
    if (path.empty() || !fs::exists(fs::status(path))) return {false, "Path does not exist"};
    // Tested before the marker files, so an installation folder is refused even if it happens to
    // contain one of them.
    if (is_houdini_install_path(path, ctx.platform)) {
        if (ctx.platform == Platform::MacOS)
            return {false,
                    "This looks like the Houdini app folder. Select your prefs folder "
                    "(~/Library/Preferences/houdini/22.0)."};
        return {false,
                "This looks like the Houdini install directory. Select your user prefs folder "
                "(Documents/houdini20.x)."};
    }
    // A marker only makes the message more definite. A path with none of them is still accepted,
    // which lets a fresh preferences folder through.
    for (const char* name : {"houdini.env", "houdini.pref", "otls"})
        if (fs::exists(fs::status(fs::path(path) / name)))
            return {true, std::string("Houdini prefs found (") + name + ")"};
    return {true, "Directory exists (assuming valid)"};
}

std::optional<fs::path> usable_houdini_pref_dir(const std::string& path_text, const config::DccContext& ctx) {
    const std::string trimmed = text::trim(path_text);
    if (trimmed.empty()) return std::nullopt;
    // The packages folder is stripped before the checks, so both they and the returned path refer
    // to the preferences folder itself.
    const fs::path folder = strip_packages(support::expand_user(trimmed, ctx.home.string(), ctx.platform));
    if (folder.empty() || !is_folder(folder) || is_houdini_install_path(folder.string(), ctx.platform))
        return std::nullopt;
    return folder;
}

// Reads the trailing "<major>.<minor>" of the folder name from the end backwards. In "houdini20.5"
// the first scan stops behind the dot and gives 5, the second starts before the dot and gives 20,
// for (20, 5). The macOS form "20.5" works the same way.
std::optional<std::pair<int, int>> houdini_version_from_pref_dir(const fs::path& folder) {
    const std::string name = text::lower(strip_packages(folder).filename().string());
    std::size_t end = name.size();
    std::size_t k = end;
    while (k > 0 && name[k - 1] >= '0' && name[k - 1] <= '9') --k;
    // Nothing for a name without trailing digits ("houdini"), one made of digits alone ("20"), or
    // digits that do not follow a dot ("houdini20").
    if (k == end || k == 0 || name[k - 1] != '.') return std::nullopt;
    const std::string minor = name.substr(k, end - k);
    end = k - 1;
    k = end;
    while (k > 0 && name[k - 1] >= '0' && name[k - 1] <= '9') --k;
    if (k == end) return std::nullopt;
    const std::string major = name.substr(k, end - k);
    // At most six digits each, so std::stoi cannot overflow an int.
    if (major.size() > 6 || minor.size() > 6) return std::nullopt;
    return std::make_pair(std::stoi(major), std::stoi(minor));
}

std::pair<bool, std::string> move_legacy_path(const fs::path& path, const fs::path& pref_dir,
                                              const fs::path& backup_root) {
    try {
        // Resolves the parent and not the entry, so an entry that is a link is moved as a link and
        // its target stays untouched.
        const fs::path real_parent = fs::canonical(path.parent_path());
        const fs::path real_pref = fs::canonical(pref_dir);
        // A linked subfolder, such as a python3.11libs that really lives on a share, resolves to a
        // place outside the preferences folder. Its content must not be pulled into this user's
        // backup.
        if (!is_within_path(real_parent, real_pref))
            throw fs::filesystem_error("refusing to move an entry from outside the preferences folder", path,
                                       std::make_error_code(std::errc::operation_not_permitted));
        // Keeps the entry's place below the preferences folder: with "/p" as that folder,
        // "/p/otls/backup" goes to "otls/backup" under the backup root. Both sides are resolved
        // paths, so the relative form has no stray "..".
        const fs::path relative = (real_parent / path.filename()).lexically_relative(real_pref);
        const fs::path wanted = backup_root / relative;
        fs::create_directories(wanted.parent_path());
        move_no_replace(path, free_name_in(wanted.parent_path(), wanted.filename().string()));
        return {true, relative.generic_string()};
    } catch (const std::exception& e) {
        return {false, path.string() + ": " + e.what()};
    }
}

LegacyCleanup cleanup_legacy_houdini_pref_install(const fs::path& pref_dir, const fs::path& package_file,
                                                  const fs::path& bridge_dir, std::int64_t now_seconds,
                                                  Platform platform) {
    LegacyCleanup result;
    if (!is_folder(pref_dir)) return result;
    // Only names the folder; move_legacy_path creates it when there is something to move, so a
    // clean preferences folder gains no empty backup. The seconds keep separate runs apart.
    const fs::path backup_root = pref_dir / "orvenmark_legacy_backup" / std::to_string(now_seconds);

    std::vector<fs::path> items;
    std::set<fs::path> seen;
    // Collects first and moves later, so the searches see the folder unchanged. The set drops an
    // entry found by two searches.
    const auto add = [&](const fs::path& p) {
        if (seen.insert(p).second) items.push_back(p);
    };
    const fs::path packages = pref_dir / "packages";
    if (is_real_dir(packages)) {
        for (const auto& name : list_or_nothing(packages, "*.json", platform)) {
            const fs::path item = packages / name;
            // The package about to be replaced must not count as a leftover. The plain comparison
            // covers the case where same_file cannot resolve the path.
            if (same_file(item, package_file) || item == package_file) continue;
            if (contains_name(kLegacyPackageNames, text::lower(name)) ||
                text_file_contains(item, kLegacyPackageMarkers))
                add(item);
        }
    }
    const fs::path otls = pref_dir / "otls";
    if (is_real_dir(otls)) {
        for (const auto& pattern : kLegacyHdaPatterns)
            for (const auto& name : list_or_nothing(otls, pattern, platform)) add(otls / name);
        // Added without a search; the presence check in the moving loop drops it when it does not
        // exist.
        add(otls / "backup");
    }
    // One folder per Python version, for example python3.10libs and python3.11libs. Only the old
    // module inside is moved, since the folder may hold the user's own code.
    for (const auto& name : list_or_nothing(pref_dir, "python3.*libs", platform))
        if (is_real_dir(pref_dir / name)) add(pref_dir / name / "houdini_comfyui_connection");
    if (is_real_dir(pref_dir / "python_panels"))
        for (const auto& name : list_or_nothing(pref_dir / "python_panels", "orvenmark_*.pypanel", platform))
            add(pref_dir / "python_panels" / name);
    if (is_real_dir(pref_dir / "scripts")) {
        for (const auto& name : kLegacyScriptNames) {
            const fs::path item = pref_dir / "scripts" / name;
            // Moved only when its content mentions the bridge, so a user's own drag-and-drop
            // script stays.
            if (name == "externaldragdrop.py" &&
                !text_file_contains(item, {"houdini_comfyui_connection", "orvenmark"}))
                continue;
            add(item);
        }
    }

    for (const fs::path& item : items) {
        if (!entry_present(item)) continue;
        if (is_within_path(item, bridge_dir)) continue;  // never take apart the plugin source itself
        // A failed move is collected and the loop goes on, so one locked file does not hold back
        // the other leftovers.
        const auto [ok, text] = move_legacy_path(item, pref_dir, backup_root);
        if (ok)
            ++result.moved;
        else
            result.errors.push_back(text);
    }
    // Set only when something moved; the package writer relies on this when it reads the path
    // after testing the count.
    if (result.moved > 0) result.backup_root = backup_root;
    return result;
}

std::pair<bool, std::string> write_houdini_package(const fs::path& bridge_dir,
                                                   const std::string& houdini_pref_dir,
                                                   const std::optional<fs::path>& comfyui_path,
                                                   const HoudiniOptions& options) {
    const config::DccContext& ctx = options.context;
    // An incomplete source is refused before any preferences folder is touched. Without a
    // health_check callable the test is left out.
    if (options.health_check) {
        const auto [healthy, reason] = options.health_check(bridge_dir);
        if (!healthy) return {false, "Houdini plugin source is incomplete: " + reason};
    }
    std::string package_text;
    // The text is built before the first move, so a failure here leaves old installs as they were.
    try {
        package_text = houdini_package_text(bridge_dir, comfyui_path);
    } catch (const std::exception& e) {
        return {false, std::string("Failed to write: ") + e.what()};
    }

    const fs::path requested = strip_packages(fs::path(houdini_pref_dir));
    std::optional<fs::path> detected;
    // Detection is only a help: when it throws, the requested folder and the pattern search still
    // supply candidates.
    try {
        detected = config::find_houdini_pref_dir(ctx);
    } catch (const std::exception&) {
    }
    // Where version folders sit on each system: "houdini20.5" in the home folder on Linux or in
    // Documents on Windows, and "20.5" below Library/Preferences/houdini on macOS.
    fs::path pattern_base = ctx.home;
    std::string pattern = "houdini*.*";
    if (ctx.platform == Platform::MacOS) {
        pattern_base = ctx.home / "Library" / "Preferences" / "houdini";
        pattern = "*.*";
    } else if (ctx.platform == Platform::Windows) {
        pattern_base = ctx.home / "Documents";
    }

    std::vector<fs::path> candidates;
    std::set<std::string> taken;
    // Insertion order is the order of trial: the requested folder, the detected one, then the
    // search results. The set keeps a folder from being tried twice under the same path text.
    const auto add = [&](const fs::path& p) {
        if (!p.empty() && taken.insert(p.string()).second) candidates.push_back(p);
    };
    add(requested);
    if (detected) add(*detected);
    // The pattern matches plain files as well, hence the folder test.
    for (const auto& name : list_or_nothing(pattern_base, pattern, ctx.platform))
        if (is_folder(pattern_base / name)) add(pattern_base / name);

    // An unusable request is taken out of the list, so its folder is not created by the steps
    // below. The detected folder then leads: with "/gone" requested and "/home/u/houdini20.5"
    // detected, the latter is tried first.
    if (requested.empty() || !is_folder(requested) ||
        is_houdini_install_path(requested.string(), ctx.platform)) {
        std::vector<fs::path> reordered;
        if (detected && detected->string() != requested.string()) reordered.push_back(*detected);
        for (const auto& c : candidates)
            if (c.string() != requested.string() && (!detected || c.string() != detected->string()))
                reordered.push_back(c);
        candidates = std::move(reordered);
    }

    // Reported as it stands when no candidate is left to try.
    std::string last_error = "no usable Houdini preferences folder (" + houdini_pref_dir + ")";
    for (const fs::path& candidate : candidates) {
        try {
            std::vector<std::string> actions;
            // Runs before the packages folder is created, and its errors reject this candidate.
            // Entries already moved stay in the disabled folder even if a later step fails.
            retire_in_candidate(candidate, ctx.platform, actions);
            if (ctx.platform == Platform::Windows) retire_in_app_folders(ctx, actions);
            fs::create_directories(candidate / "packages");
            const fs::path package_file = candidate / "packages" / HOUDINI_PACKAGE_NAME;
            // Runs after the first pass, so it finds only what that pass left. Without a clock the
            // backup folder is named "0".
            const LegacyCleanup cleanup = cleanup_legacy_houdini_pref_install(
                candidate, package_file, bridge_dir, options.now_seconds ? options.now_seconds() : 0,
                ctx.platform);
            if (cleanup.moved > 0)
                actions.push_back("moved " + std::to_string(cleanup.moved) +
                                  " stale Houdini plugin item(s) to " + cleanup.backup_root->string());
            // Only the first three errors are passed on, to keep the message short; cleanup errors
            // do not stop the package from being written.
            for (std::size_t i = 0; i < cleanup.errors.size() && i < 3; ++i)
                actions.push_back("cleanup warning: " + cleanup.errors[i]);
            // Pairs compare the major number first and then the minor. The result is a warning
            // only, and the package is written all the same. A folder name without a version gives
            // no warning.
            if (const auto version = houdini_version_from_pref_dir(candidate);
                version && *version < SUPPORTED_HOUDINI_MIN)
                actions.push_back("WARNING: Houdini " + std::to_string(version->first) + "." +
                                  std::to_string(version->second) +
                                  " is not supported - Orvenmark requires Houdini 20.5 or newer");
            // Written last, so that once the new package is in place the known leftovers that
            // could be moved are already gone.
            if (options.write_file)
                options.write_file(package_file, package_text);
            else
                support::write_file_atomic(package_file, package_text);

            std::string summary = "Written Houdini package";
            if (!actions.empty()) {
                summary += " | ";
                for (std::size_t i = 0; i < actions.size(); ++i) summary += (i ? "; " : "") + actions[i];
            }
            std::vector<ExtraItem> extras = {{"bridge", bridge_dir.string()}};
            // Tells the caller that the package went to another folder than the one requested.
            if (candidate.string() != requested.string())
                extras.emplace_back("fallback_from", requested.string());
            return {
                true,
                format_install_result(
                    summary, package_file.string(),
                    {{"package_json", path_status(package_file, PathKind::File)},
                     {"houdini_dir", path_status(bridge_dir / "houdini", PathKind::Dir)},
                     {"pythonlibs", path_status(bridge_dir / "houdini" / "python3.11libs", PathKind::Dir)},
                     {"method", "prepend+pythonlibs_append"}},
                    extras)};
        } catch (const std::exception& e) {
            last_error = e.what();
            // Another preferences folder may well be writable when this one is not, so only a
            // permission error moves on. After any other error the loop ends with that error as
            // the message.
            if (!is_permission_error(e)) break;
        }
    }
    return {false, "Failed to write: " + last_error};
}

}  // namespace orvenmark::installer
