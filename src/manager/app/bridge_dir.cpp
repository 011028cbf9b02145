/*
 * Finds the folder with the shipped data by building an ordered candidate list and taking the
 * first one that holds "workflows". collect_candidates puts the named and packaged folders first
 * and marks where the upward walk begins; find_bridge_dir applies the other-user check from that
 * mark on, and to its fallback. executable_path and loaded_image_dir give the walk its two
 * starting points. BRIDGE_DIR runs the search once on the process's own inputs and the other two
 * constants build on its result, so the environment must be set before the first of them is used.
 */
#include "manager/app/bridge_dir.h"

#include "support/log.h"
#include "support/paths.h"

#include <QString>

#include <cstdlib>
#include <set>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <dlfcn.h>
#include <mach-o/dyld.h>
#else
#include <dlfcn.h>
#endif

namespace orvenmark::bridge {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The folder and its parents, count folders at most (fewer when the root comes first).
void append_with_parents(std::vector<fs::path>& out, fs::path folder, int count) {
    if (folder.empty()) return;
    for (int i = 0; i < count; ++i) {
        out.push_back(folder);
        fs::path parent = folder.parent_path();
        // The parent of "/" is "/" itself and the parent of a bare name is empty; both end the
        // walk. From /opt/app/bin a count of 10 yields four folders: /opt/app/bin, /opt/app, /opt
        // and /.
        if (parent.empty() || parent == folder) break;
        folder = parent;
    }
}

bool holds_workflows(const fs::path& folder) {
    std::error_code ec;
    // Links are followed, and an error such as a missing folder or no permission counts as no.
    return fs::is_directory(folder / "workflows", ec);
}

fs::path real_path(const fs::path& path) {
    std::error_code ec;
    // canonical() needs the path to exist. When it fails, the absolute form is used with links
    // unresolved, and failing that the path as given.
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) return resolved;
    resolved = fs::absolute(path, ec);
    return ec ? path : resolved;
}

fs::path loaded_image_dir() {
#if defined(_WIN32)
    return executable_path().parent_path();
#else
    // The address of this object lies in the image that holds this code, so dladdr names that
    // image, which may be a shared library and not the executable.
    static const int marker = 0;
    Dl_info info{};
    // dladdr returns 0 on failure, unlike most system calls.
    if (::dladdr(&marker, &info) != 0 && info.dli_fname && *info.dli_fname) {
        std::error_code ec;
        fs::path image = fs::absolute(fs::path(info.dli_fname), ec);
        // A bare name means the loader did not record where the program came from.
        if (!ec && fs::path(info.dli_fname).has_parent_path()) return image.parent_path();
    }
    return executable_path().parent_path();
#endif
}

}  // namespace

namespace {

struct Candidates {
    std::vector<fs::path> folders;
    std::size_t walk_start = 0;  // folders from here on were found by walking up
};

Candidates collect_candidates(const BridgeSearch& search) {
    Candidates out;
    std::optional<std::string> named = search.orvenmark_bridge_dir;
    // An empty variable counts as not set, so the legacy one is tried then as well. When both have
    // a value the legacy one is ignored.
    if (!named || named->empty()) named = search.legacy_bridge_dir;
    if (named && !named->empty()) {
        std::error_code ec;
        // The "~" has to be expanded first; fs::absolute would take "~/x" as a folder below the
        // current one.
        fs::path folder(support::expand_user(*named, search.home.string(), support::current_platform()));
        fs::path absolute = fs::absolute(folder, ec);
        out.folders.push_back(ec ? folder : absolute);
    }
    if (search.packaged_data_dir && !search.packaged_data_dir->empty())
        out.folders.push_back(*search.packaged_data_dir);
    // Folders before this index were named or packaged and skip the other-user check. With both
    // present it is 2; with neither it is 0 and the whole list is checked.
    out.walk_start = out.folders.size();
    // The walk starts from the real file, so a program started through a link is searched for
    // where it is installed, not where the link lies.
    if (!search.executable.empty())
        append_with_parents(out.folders, real_path(search.executable).parent_path(), 10);
    append_with_parents(out.folders, search.modules_dir, 10);
    return out;
}

// The walk meets some folders twice (the executable's and the modules folder's parents share the
// upper ones); each passed-over folder is named once.
std::optional<std::string> planted(const fs::path& folder, const BridgeSearch& search,
                                   std::set<fs::path>& warned) {
    auto reason = support::planted_by_another_user(folder, search.trust);
    std::error_code ec;
    const fs::path key = fs::weakly_canonical(folder, ec);
    // The set holds resolved paths, so one folder reached by two spellings is logged once. The
    // reason is returned each time, whether or not it was logged.
    if (reason && warned.insert(ec ? folder : key).second)
        qCWarning(lcOrvenmark).noquote()
            << "Bridge folder candidate" << QString::fromStdString(folder.string())
            << "passed over:" << QString::fromStdString(*reason);
    return reason;
}

}  // namespace

std::vector<fs::path> bridge_dir_candidates(const BridgeSearch& search) {
    return collect_candidates(search).folders;
}

fs::path find_bridge_dir(const BridgeSearch& search) {
    const Candidates candidates = collect_candidates(search);
    std::set<fs::path> warned;
    for (std::size_t i = 0; i < candidates.folders.size(); ++i) {
        const fs::path& candidate = candidates.folders[i];
        if (!holds_workflows(candidate)) continue;
        if (i >= candidates.walk_start && planted(candidate, search, warned)) continue;
        return candidate;
    }
    // For /opt/app/lib/modules this is /opt/app. A fallback that does not exist skips the check
    // and is returned as it is, so callers cannot take the result as proof of a folder.
    const fs::path fallback = search.modules_dir.parent_path().parent_path();
    std::error_code ec;
    if (!fallback.empty() && fs::exists(fallback, ec) && planted(fallback, search, warned))
        return search.packaged_data_dir.value_or(fs::path());
    return fallback;
}

fs::path executable_path() {
#if defined(_WIN32)
    // Large enough for the longest path Windows allows, so one call does without a retry. The
    // returned length leaves out the terminator, and the resize cuts the buffer to it.
    std::wstring buffer(32768, L'\0');
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    buffer.resize(length);
    return real_path(fs::path(buffer));
#elif defined(__APPLE__)
    // The first call has no room to write and just fills in the size that is needed.
    uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
    // c_str() ends the text at the terminator; the whole buffer would carry zero characters into
    // the path.
    return real_path(fs::path(buffer.c_str()));
#else
    std::error_code ec;
    fs::path resolved = fs::canonical("/proc/self/exe", ec);
    return ec ? fs::path() : resolved;
#endif
}

fs::path packaged_data_dir() {
    fs::path exe = executable_path();
    if (exe.empty()) return {};
    // For /usr/bin/program this gives /usr/share/orvenmark-manager. The path is computed as text
    // and may not exist.
    return (exe.parent_path().parent_path() / "share" / "orvenmark-manager").lexically_normal();
}

BridgeSearch default_bridge_search() {
    BridgeSearch search;
    search.orvenmark_bridge_dir = env_value(BRIDGE_DIR_ENV);
    search.legacy_bridge_dir = env_value(LEGACY_BRIDGE_DIR_ENV);
    search.home = support::home_dir();
    search.executable = executable_path();
    fs::path packaged = packaged_data_dir();
    if (!packaged.empty()) search.packaged_data_dir = packaged;
    search.modules_dir = loaded_image_dir();
    return search;
}

const fs::path& BRIDGE_DIR() {
    // The search runs on the first call, and the static keeps its result; later changes to the
    // environment or the disk have no effect.
    static const fs::path dir = find_bridge_dir(default_bridge_search());
    return dir;
}

const fs::path& WORKFLOWS_DIR() {
    static const fs::path dir = BRIDGE_DIR() / "workflows";
    return dir;
}

const fs::path& MANIFEST_PATH() {
    static const fs::path file = WORKFLOWS_DIR() / "manifest.json";
    return file;
}

}  // namespace orvenmark::bridge
