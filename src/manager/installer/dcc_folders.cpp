/*
 * Finds the folders where plugins for creative applications belong and judges folders the user
 * typed. A DccContext supplies the platform, home folder, environment and system root, so path
 * rules follow the context rather than the machine running the code. The finders list candidates
 * through matching_entries, highest name first, and return the first acceptable one or nullopt;
 * some of the returned folders need not exist yet. The validators split the typed text into
 * components and return a verdict with a message for the user. The code only reads the file
 * system, and both groups let errors from it propagate as exceptions.
 */
#include "manager/installer/dcc_folders.h"

#include "support/text.h"

#include <algorithm>
#include <cstdlib>

namespace orvenmark::config {

namespace fs = std::filesystem;
using support::Platform;

namespace {

// Existence tests that raise when the file system cannot answer (a stat failing for another reason
// than "not there"), so a broken drive is reported instead of looking empty.
bool path_exists(const fs::path& p) {
    return fs::exists(fs::status(p));
}
bool is_dir(const fs::path& p) {
    return fs::is_directory(fs::status(p));
}

// A backslash separates components only on Windows; elsewhere it is a legal character in a file
// name and stays part of the component.
bool is_sep(char c, Platform p) {
    return c == '/' || (p == Platform::Windows && c == '\\');
}

std::string last_component(const std::string& path, Platform p) {
    const auto parts = path_components(path, p);
    return parts.empty() ? std::string() : parts.back();
}

// The parent as text, the way the typed path names it: "a/b/" gives "a", "b" gives ".".
std::string parent_text(const std::string& path, Platform p) {
    // Trailing separators go first, otherwise "a/b/" would yield "a/b" instead of its parent. One
    // character is kept so that "/" does not shrink to nothing.
    std::size_t end = path.size();
    while (end > 1 && is_sep(path[end - 1], p)) --end;
    std::size_t cut = end;
    while (cut > 0 && !is_sep(path[cut - 1], p)) --cut;
    // No separator is left in front of the name, so the parent is the current directory.
    if (cut == 0) return ".";
    // Drops the separators between parent and name but keeps a leading one: "a//b" gives "a",
    // while "/b" gives "/".
    std::size_t keep = cut;
    while (keep > 1 && is_sep(path[keep - 1], p)) --keep;
    return path.substr(0, keep);
}

// Compares whole components, case included, on every platform: "Engine" is found in
// "UE/Engine/Plugins" but not in "MyEngine/Plugins".
bool has_component(const std::string& path, const std::string& name, Platform p) {
    const auto parts = path_components(path, p);
    return std::find(parts.begin(), parts.end(), name) != parts.end();
}

bool starts_with_digit(const std::string& name) {
    return !name.empty() && name[0] >= '0' && name[0] <= '9';
}

// The first *.uproject file of a folder in listing order, as its name without extension.
std::optional<std::string> first_uproject(const fs::path& folder, Platform p) {
    if (!is_dir(folder)) return std::nullopt;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // On Windows name_matches ignores case, so "Game.UPROJECT" counts there too. Hidden files
        // are passed over.
        if (name.empty() || name[0] == '.' || !name_matches(name, "*.uproject", p)) continue;
        // A folder can carry the extension as well; only a non-folder entry marks a project.
        if (entry.is_directory()) continue;
        return entry.path().stem().string();
    }
    return std::nullopt;
}

}  // namespace

DccContext DccContext::current() {
    DccContext ctx;
    ctx.platform = support::current_platform();
    ctx.home = support::home_dir();
    // Keeps an unset variable (nullopt) apart from one set to an empty string. The value is copied
    // because the pointer from std::getenv may not survive a later change of the environment.
    ctx.getenv = [](const std::string& name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name.c_str())) return std::string(v);
        return std::nullopt;
    };
    return ctx;
}

// Maps an absolute system path below root when one is set. With root "/tmp/r", "C:/Program Files"
// becomes "/tmp/r/C/Program Files" and "/Applications" becomes "/tmp/r/Applications".
fs::path DccContext::system_path(const std::string& absolute) const {
    if (root.empty()) return fs::path(absolute);
    std::string rest = absolute;
    if (rest.size() >= 2 && rest[1] == ':') rest = rest.substr(0, 1) + rest.substr(2);  // "C:/x" -> "C/x"
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    // The leading slashes had to go first: joining a path with an absolute one discards the left
    // side, which would lead back out of root.
    return root / rest;
}

// Empty components are dropped, so "/a//b/" gives "a" and "b", and a path made only of separators
// gives an empty list. The result therefore does not show whether the path was absolute.
std::vector<std::string> path_components(const std::string& path, Platform p) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (is_sep(c, p)) {
            if (!current.empty()) parts.push_back(std::move(current));
            // Clearing also matters after the move above, which leaves the string in an
            // unspecified state.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

// Matches the whole name, not a part of it, and ignores case only on Windows. Only "*" is special;
// it may stand for nothing, so "*.*" accepts any name that contains a dot.
bool name_matches(const std::string& name, const std::string& pattern, Platform p) {
    const bool fold = p == Platform::Windows;
    const auto same = [fold](char a, char b) {
        return fold ? text::lower_char(a) == text::lower_char(b) : a == b;
    };
    // Greedy "*" with one backtrack point: enough for patterns made of literals and stars.
    std::size_t n = 0, k = 0, star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (k < pattern.size() && pattern[k] == '*') {
            // Remembers the star and lets it cover nothing at first; resume marks where the text
            // after the star is currently assumed to begin.
            star = k++;
            resume = n;
        } else if (k < pattern.size() && same(pattern[k], name[n])) {
            ++k;
            ++n;
        } else if (star != std::string::npos) {
            // On a mismatch the last star swallows one more character and matching restarts behind
            // it. For "a.b.c" against "*.c", the first dot matches but "b" is not "c", so the star
            // grows until it covers "a.b" and ".c" fits the end.
            k = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (k < pattern.size() && pattern[k] == '*') ++k;
    // The name is used up; the match holds only if nothing but stars was left in the pattern.
    return k == pattern.size();
}

// Returns bare names, files as well as folders, so callers must test for a directory themselves. A
// folder that is not there gives an empty list.
std::vector<std::string> matching_entries(const fs::path& folder, const std::string& pattern, Platform p) {
    std::vector<std::string> names;
    if (!is_dir(folder)) return names;
    // As in a shell, hidden entries are listed only when the pattern itself starts with a dot.
    const bool want_hidden = !pattern.empty() && pattern[0] == '.';
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!want_hidden && !name.empty() && name[0] == '.') continue;
        if (name_matches(name, pattern, p)) names.push_back(name);
    }
    const bool fold = p == Platform::Windows;
    // Directory listings have no guaranteed order, and callers take the first acceptable entry, so
    // this order decides which version wins. Names are compared as text, descending: "2025" comes
    // before "2024".
    std::stable_sort(names.begin(), names.end(), [fold](const std::string& a, const std::string& b) {
        return fold ? text::lower(a) > text::lower(b) : a > b;
    });
    return names;
}

// Only builds the path and does not check that it exists. On macOS and Windows the CEP folder lies
// in the user's home while the UXP folder is shared by the whole system.
fs::path adobe_extensions_dir(AdobeExtensions kind, const DccContext& ctx) {
    const char* word = kind == AdobeExtensions::Cep ? "CEP" : "UXP";
    switch (ctx.platform) {
        case Platform::MacOS:
            if (kind == AdobeExtensions::Cep)
                return ctx.home / "Library" / "Application Support" / "Adobe" / word / "extensions";
            return ctx.system_path("/Library/Application Support/Adobe/UXP/extensions");
        case Platform::Windows: {
            if (kind == AdobeExtensions::Cep)
                return ctx.home / "AppData" / "Roaming" / "Adobe" / word / "extensions";
            // An empty function object would throw when called, hence the test. An empty value
            // counts as unset; a value that is present is used as it stands, without system_path.
            const auto common = ctx.getenv ? ctx.getenv("COMMONPROGRAMFILES") : std::nullopt;
            const fs::path base = common && !common->empty()
                                      ? fs::path(*common)
                                      : ctx.system_path("C:/Program Files/Common Files");
            return base / "Adobe" / word / "extensions";
        }
        case Platform::Linux:
            break;
    }
    return ctx.home / ".adobe" / word / "extensions";
}

std::optional<fs::path> find_houdini_pref_dir(const DccContext& ctx) {
    fs::path base;
    std::string pattern = "houdini*.*";
    switch (ctx.platform) {
        case Platform::MacOS:
            base = ctx.home / "Library" / "Preferences" / "houdini";
            // The version folders already sit inside a "houdini" folder here, so their names carry
            // no prefix, as in "20.5" against "houdini20.5" elsewhere.
            pattern = "*.*";
            break;
        case Platform::Windows:
            base = ctx.home / "Documents";
            break;
        case Platform::Linux:
            base = ctx.home;
            break;
    }
    for (const auto& name : matching_entries(base, pattern, ctx.platform))
        if (is_dir(base / name)) return base / name;
    return std::nullopt;
}

std::optional<fs::path> find_blender_addons_dir(const DccContext& ctx) {
    fs::path base;
    switch (ctx.platform) {
        case Platform::MacOS:
            base = ctx.home / "Library" / "Application Support" / "Blender";
            break;
        case Platform::Windows:
            base = ctx.home / "AppData" / "Roaming" / "Blender Foundation" / "Blender";
            break;
        case Platform::Linux:
            base = ctx.home / ".config" / "blender";
            break;
    }
    // The pattern needs a dot, so folders named after a version such as "4.2" qualify and names
    // without a dot are skipped.
    for (const auto& name : matching_entries(base, "*.*", ctx.platform)) {
        const fs::path addons = base / name / "scripts" / "addons";
        if (is_dir(addons)) return addons;
        if (is_dir(base / name)) return addons;  // a version folder whose add-ons folder comes later
    }
    return std::nullopt;
}

std::optional<fs::path> find_cinema4d_plugins_dir(const DccContext& ctx) {
    fs::path base;
    if (ctx.platform == Platform::MacOS)
        base = ctx.home / "Library" / "Preferences" / "Maxon";
    else if (ctx.platform == Platform::Windows)
        base = ctx.home / "AppData" / "Roaming" / "Maxon";
    else
        return std::nullopt;
    // Without a Maxon preferences folder the search ends here; the application folders further
    // down are consulted only when that folder exists but holds no match.
    if (!path_exists(base)) return std::nullopt;

    // The patterns are tried in turn, so any folder matching the first one wins over a folder
    // matching the second, whatever their versions.
    for (const char* pattern : {"Cinema 4D*", "Maxon Cinema 4D*"}) {
        for (const auto& name : matching_entries(base, pattern, ctx.platform)) {
            const fs::path plugins = base / name / "plugins";
            if (is_dir(plugins)) return plugins;
            // A preferences folder is enough even if "plugins" is still absent, so the caller may
            // receive a path it has to create. The application folders below must already contain
            // "plugins".
            if (is_dir(base / name)) return plugins;
        }
    }
    if (ctx.platform == Platform::MacOS) {
        const fs::path apps = ctx.system_path("/Applications");
        for (const auto& name : matching_entries(apps, "Maxon Cinema 4D*", ctx.platform))
            if (is_dir(apps / name / "plugins")) return apps / name / "plugins";
    } else {
        const fs::path maxon = ctx.system_path("C:/Program Files/Maxon");
        for (const auto& name : matching_entries(maxon, "Cinema 4D*", ctx.platform))
            if (is_dir(maxon / name / "plugins")) return maxon / name / "plugins";
    }
    return std::nullopt;
}

// Returns a project folder, not the engine: the most recently modified folder in "Unreal Projects"
// that directly holds a .uproject file.
std::optional<fs::path> find_unreal_engine_dir(const DccContext& ctx) {
    if (ctx.platform != Platform::MacOS && ctx.platform != Platform::Windows) return std::nullopt;
    const fs::path base = ctx.home / "Documents" / "Unreal Projects";
    if (!is_dir(base)) return std::nullopt;
    std::vector<std::pair<fs::file_time_type, fs::path>> projects;
    for (const auto& entry : fs::directory_iterator(base)) {
        if (!entry.is_directory()) continue;
        projects.emplace_back(fs::last_write_time(entry.path()), entry.path());
    }
    std::stable_sort(projects.begin(), projects.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // Folders are opened newest first and only until one fits. If the newest has no .uproject
    // file, the next one is tried.
    for (const auto& [time, folder] : projects)
        if (first_uproject(folder, ctx.platform)) return folder;
    return std::nullopt;
}

std::optional<fs::path> find_maya_scripts_dir(const DccContext& ctx) {
    fs::path base;
    switch (ctx.platform) {
        case Platform::MacOS:
            base = ctx.home / "Library" / "Preferences" / "Autodesk" / "maya";
            break;
        case Platform::Windows:
            base = ctx.home / "Documents" / "maya";
            break;
        case Platform::Linux:
            base = ctx.home / "maya";
            break;
    }
    for (const auto& name : matching_entries(base, "*", ctx.platform)) {
        // The "*" pattern lists everything, and in descending order letters come before digits, so
        // entries such as "scripts" or "projects" must be skipped to reach "2025".
        if (!starts_with_digit(name) || !is_dir(base / name)) continue;
        // Only the newest version counts: an older version's scripts folder would install the
        // plugin where the running Maya never looks.
        if (path_exists(base / name / "scripts")) return base / name / "scripts";
        // Without a scripts folder the version folder itself is returned; validate_maya_scripts
        // accepts it because its name starts with a digit and its parent is "maya".
        return base / name;
    }
    return std::nullopt;
}

std::optional<fs::path> find_max_scripts_dir(const DccContext& ctx) {
    if (ctx.platform != Platform::Windows) return std::nullopt;
    const auto local = ctx.getenv ? ctx.getenv("LOCALAPPDATA") : std::nullopt;
    if (local && !local->empty() && path_exists(*local)) {
        const fs::path base = fs::path(*local) / "Autodesk" / "3dsMax";
        for (const auto& name : matching_entries(base, "*", ctx.platform)) {
            // Unlike the Maya search, a version without a startup folder does not end the loop;
            // the next lower one is tried.
            if (!starts_with_digit(name) || !is_dir(base / name)) continue;
            if (path_exists(base / name / "ENU" / "scripts" / "startup"))
                return base / name / "ENU" / "scripts" / "startup";
            if (path_exists(base / name / "scripts" / "startup")) return base / name / "scripts" / "startup";
        }
    }
    // Reached when the per-user folders gave nothing. Drive C is searched completely before D, so
    // a match on C wins even over a higher version on D.
    for (const char* drive : {"C:/Program Files/Autodesk", "D:/Program Files/Autodesk"}) {
        const fs::path base = ctx.system_path(drive);
        if (!path_exists(base)) continue;
        for (const auto& name : matching_entries(base, "*3ds Max*", ctx.platform)) {
            if (!is_dir(base / name)) continue;
            if (path_exists(base / name / "scripts" / "startup")) return base / name / "scripts" / "startup";
        }
    }
    return std::nullopt;
}

std::optional<fs::path> find_nuke_plugin_dir(const DccContext& ctx) {
    const fs::path nuke = ctx.home / ".nuke";
    if (is_dir(nuke)) return nuke;
    return std::nullopt;
}

namespace {

// The Adobe folder when it exists; on macOS also when the application is installed, because the
// installer creates the folder.
std::optional<fs::path> find_adobe_dir(AdobeExtensions kind, const char* app_pattern, const DccContext& ctx) {
    const fs::path folder = adobe_extensions_dir(kind, ctx);
    // Except on macOS, the folder must already exist for the application to count as found.
    if (is_dir(folder)) return folder;
    if (ctx.platform == Platform::MacOS) {
        const fs::path apps = ctx.system_path("/Applications");
        for (const auto& name : matching_entries(apps, app_pattern, ctx.platform))
            if (is_dir(apps / name)) return folder;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_ae_extensions_dir(const DccContext& ctx) {
    return find_adobe_dir(AdobeExtensions::Cep, "Adobe After Effects*", ctx);
}

std::optional<fs::path> find_ps_uxp_plugins_dir(const DccContext& ctx) {
    return find_adobe_dir(AdobeExtensions::Uxp, "Adobe Photoshop*", ctx);
}

namespace {

constexpr const char* kMissing = "Path does not exist";
constexpr const char* kAssumed = "Directory exists (assuming valid)";

// An empty text counts as missing. A relative path is looked up from the current working
// directory.
bool typed_exists(const std::string& path) {
    return !path.empty() && path_exists(fs::path(path));
}

}  // namespace

Validation validate_blender_addons(const std::string& path, const DccContext& ctx) {
    if (!typed_exists(path)) return {false, kMissing};
    const auto parts = path_components(path, ctx.platform);
    // The ending only selects the message; an existing path with another ending is accepted as
    // well.
    if (parts.size() >= 2 && parts.back() == "addons" && parts[parts.size() - 2] == "scripts")
        return {true, "Blender addons directory found"};
    return {true, kAssumed};
}

Validation validate_cinema4d_plugins(const std::string& path, const DccContext& ctx) {
    if (!typed_exists(path)) return {false, kMissing};
    if (last_component(path, ctx.platform) == "plugins") return {true, "Cinema 4D plugins directory found"};
    return {true, kAssumed};
}

Validation validate_unreal_engine(const std::string& path, const DccContext& ctx) {
    if (!typed_exists(path)) return {false, kMissing};
    // Tested before the engine check, so a project stored somewhere below a folder named "Engine"
    // is still accepted. Choosing the .uproject file itself does not count, since first_uproject
    // wants its folder.
    if (const auto project = first_uproject(path, ctx.platform)) return {true, "UE Project: " + *project};
    const std::string name = last_component(path, ctx.platform);
    if (name == "Plugins") {
        // Someone may pick the project's own plugin folder: for "MyGame/Plugins" the .uproject
        // file is looked for in "MyGame".
        if (const auto project = first_uproject(parent_text(path, ctx.platform), ctx.platform))
            return {true, "UE Project: " + *project};
    }
    // Both outcomes from here on are refusals; this test only picks the more helpful message. The
    // "Developer" subfolder reveals an engine's Plugins folder when the typed path does not
    // mention "Engine".
    if (has_component(path, "Engine", ctx.platform) ||
        (name == "Plugins" && path_exists(fs::path(path) / "Developer")))
        return {false,
                "This is the Engine path — please select your UE project folder instead (the folder with the "
                ".uproject file)"};
    return {false, "No .uproject file found — select the UE project folder (containing the .uproject file)"};
}

Validation validate_maya_scripts(const std::string& path, const DccContext& ctx) {
    if (!typed_exists(path)) return {false, kMissing};
    // Must come before the name tests, because a "scripts" folder inside the install directory
    // would otherwise pass. Searching for part of the text also catches "Program Files (x86)".
    if (ctx.platform == Platform::Windows && text::contains(text::lower(path), "program files"))
        return {false,
                "This looks like the Maya install directory. Select your user scripts folder "
                "(Documents/maya/<version>/scripts)."};
    const auto parts = path_components(path, ctx.platform);
    const std::string name = parts.empty() ? std::string() : parts.back();
    const std::string parent = parts.size() >= 2 ? parts[parts.size() - 2] : std::string();
    if (name == "scripts" || (starts_with_digit(name) && parent == "maya"))
        return {true, "Maya scripts dir (" + path + ")"};
    // Catches a preferences folder under another parent, such as "backup/2025", provided it
    // contains a scripts folder.
    if (path_exists(fs::path(path) / "scripts")) return {true, "Maya prefs (" + name + ")"};
    return {false, "Not a valid Maya scripts directory"};
}

Validation validate_max_scripts(const std::string& path, const DccContext& ctx) {
    if (!typed_exists(path)) return {false, kMissing};
    // Either name may stand anywhere in the path, so a subfolder of "startup" passes too. The
    // product name is looked for afterwards as plain text, so it may be part of a longer folder
    // name.
    if (has_component(path, "startup", ctx.platform) || has_component(path, "scripts", ctx.platform))
        return {true, "3ds Max scripts (" + path + ")"};
    if (text::contains(path, "3dsMax") || text::contains(path, "3ds Max"))
        return {true, "3ds Max directory (" + last_component(path, ctx.platform) + ")"};
    return {false, "Not a valid 3ds Max scripts directory"};
}

Validation validate_nuke_plugin_dir(const std::string& path, const DccContext& ctx) {
    if (!typed_exists(path)) return {false, kMissing};
    if (last_component(path, ctx.platform) == ".nuke") return {true, "Nuke plugin directory found"};
    return {true, kAssumed};
}

Validation validate_ae_extensions(const std::string& path, const DccContext& ctx) {
    if (!typed_exists(path)) return {false, kMissing};
    // Checked first, so a path inside a CEP extensions folder is reported as such even if it also
    // mentions the application.
    if (has_component(path, "CEP", ctx.platform) && has_component(path, "extensions", ctx.platform))
        return {true, "CEP extensions directory found"};
    if (text::contains(path, "Adobe After Effects") || has_component(path, "Plug-ins", ctx.platform))
        return {true,
                "After Effects app path detected — Orvenmark will install into the CEP extensions directory"};
    return {true, kAssumed};
}

Validation validate_ps_uxp_plugins(const std::string& path, const DccContext& ctx) {
    // A missing or empty path is valid here, unlike in the other validators, because the folder
    // can be created during installation. The remaining branches differ only in their message.
    if (!typed_exists(path)) return {true, "UXP extensions directory will be created"};
    if (text::contains(path, "Adobe Photoshop") || has_component(path, "Plug-ins", ctx.platform))
        return {
            true,
            "Photoshop app path detected — Orvenmark will install into the shared UXP extensions directory"};
    return {true, "UXP extensions directory found"};
}

}  // namespace orvenmark::config
