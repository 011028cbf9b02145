/*
 * Builds new plugin folders and files beside their destination and swaps them in by rename, so a
 * failed build leaves the previous install alone. install_payload decides what to copy and hands
 * replace_folder_staged a callback, which fills the staging folder through copy_tree. The state
 * lives on disk: staging and retired names derive from the destination, so the next run finds and
 * settles what an interrupted one left there. Operations that change the disk report failure by
 * throwing, while the path and text predicates at the end mostly answer false when they cannot
 * tell.
 */
#include "manager/installer/install_fs.h"

#include "support/atomic_file.h"
#include "support/text.h"

#include <cerrno>
#include <chrono>
#ifdef __linux__
#include <fcntl.h>
#endif
#include <cstdio>
#include <fstream>

namespace orvenmark::installer {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::errc code, const std::string& what, const fs::path& a, const fs::path& b = {}) {
    if (b.empty()) throw fs::filesystem_error(what, a, std::make_error_code(code));
    throw fs::filesystem_error(what, a, b, std::make_error_code(code));
}

// Runs after the content is written: writing would reset the modification time, and a read-only
// mode set early could block the writing itself.
void copy_attributes(const fs::path& src, const fs::path& dst) {
    fs::perms mode = fs::status(src).permissions();
    // A folder copied from a read-only source (a bundle, a root-owned share) stays ours to fill and to
    // replace at the next install.
    if (fs::is_directory(fs::symlink_status(dst))) mode |= fs::perms::owner_all;
    fs::permissions(dst, mode, fs::perm_options::replace);
    fs::last_write_time(dst, fs::last_write_time(src));
}

void copy_one_file(const fs::path& src, const fs::path& dst) {
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
    copy_attributes(src, dst);
}

// Compares whole components, so /a/b contains /a/b/c and /a/b itself but not /a/bc, which a plain
// string prefix test would accept. Both paths must already be resolved the same way.
bool contains_path(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    for (auto i = inner.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

// Staying in the destination's own parent folder lets the later swap be a plain rename instead of
// a copy across volumes.
fs::path sibling(const fs::path& dest, const char* suffix) {
    return dest.parent_path() / (dest.filename().string() + suffix);
}

// Looks at the entry itself, so a dangling link counts as present. A stat failure other than "not
// found" throws, because treating an unreadable entry as absent could lead a caller to overwrite
// it.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec && st.type() != fs::file_type::not_found) throw fs::filesystem_error("cannot stat", p, ec);
    return fs::exists(st);
}

// Where a chain of links finally points, the last hop possibly not existing yet.
fs::path final_target(fs::path p) {
    // The hop limit ends a link cycle such as a -> b -> a, which would otherwise loop forever. A
    // relative link is resolved against the folder holding the link, not the working directory.
    for (int hops = 0; hops < 40; ++hops) {
        if (!fs::is_symlink(fs::symlink_status(p))) return p;
        const fs::path next = fs::read_symlink(p);
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    fail(std::errc::too_many_symbolic_link_levels, "cannot resolve", p);
}

}  // namespace

// Follows links, and any stat error gives false rather than an exception.
bool is_folder(const fs::path& path) noexcept {
    std::error_code ec;
    return fs::is_directory(fs::status(path, ec));
}

bool is_regular(const fs::path& path) noexcept {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

std::int64_t epoch_seconds() {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

bool excluded_by_copy_rule(const std::string& name, bool is_dir) {
    if (name == "__pycache__" || name == ".DS_Store") return true;
    // The length test comes first because size() - 4 would wrap round on a shorter name and make
    // compare throw. A folder whose name ends in .pyc is still copied.
    return !is_dir && name.size() >= 4 && name.compare(name.size() - 4, 4, ".pyc") == 0;
}

// Merges into an existing dst: same-named files are overwritten and unrelated ones stay, so
// callers wanting an exact copy clear the target first.
void copy_tree(const fs::path& src, const fs::path& dst) {
    fs::create_directories(dst);
    for (const auto& entry : fs::directory_iterator(src)) {
        const std::string name = entry.path().filename().string();
        const auto st = entry.symlink_status();
        const fs::path target = dst / entry.path().filename();
        // Tested before the folder case so a link is recreated as a link and never descended into,
        // which also rules out endless recursion through a link to a parent. copy_symlink will not
        // overwrite, hence the removal before it.
        if (fs::is_symlink(st)) {
            if (excluded_by_copy_rule(name, false)) continue;
            if (entry_exists(target)) remove_entry(target);
            fs::copy_symlink(entry.path(), target);
        } else if (fs::is_directory(st)) {
            if (excluded_by_copy_rule(name, true)) continue;
            copy_tree(entry.path(), target);
        } else if (fs::is_regular_file(st)) {
            if (excluded_by_copy_rule(name, false)) continue;
            copy_one_file(entry.path(), target);
        }
        // Sockets, pipes and devices are not plugin files; copying a pipe would block.
    }
    // Last, since adding children changes the folder's modification time.
    copy_attributes(src, dst);
}

void remove_entry(const fs::path& path) {
    std::error_code ec;
    if (!support::remove_tree_no_follow(path, ec)) throw fs::filesystem_error("cannot remove", path, ec);
}

// build receives a path that does not exist yet and must create it, as copy_tree does; otherwise
// the swap fails and the old folder is renamed back.
void replace_folder_staged(const fs::path& dest_in, const std::vector<fs::path>& sources,
                           const std::function<void(const fs::path&)>& build) {
    fs::path dest = dest_in.lexically_normal();
    // "plugins/x/" has an empty file name; dropping the slash gives "plugins/x", so the siblings
    // land next to the folder and not inside it.
    if (dest.filename().empty()) dest = dest.parent_path();
    const fs::path real_dest = fs::weakly_canonical(fs::absolute(dest));
    for (const fs::path& source : sources) {
        const fs::path real_source = fs::weakly_canonical(fs::absolute(source));
        // Checked both ways: a source inside the destination would be moved away with the old
        // install, and a destination inside a source would make the copy include its own staging
        // folder.
        if (contains_path(real_dest, real_source) || contains_path(real_source, real_dest))
            fail(std::errc::invalid_argument, "install destination overlaps the plugin source", dest, source);
    }

    const fs::path staging = sibling(dest, STAGING_SUFFIX);
    const fs::path retired = sibling(dest, RETIRED_SUFFIX);
    fs::create_directories(dest.parent_path());
    remove_entry(staging);
    if (entry_exists(retired)) {
        // An earlier run stopped between its two renames: its old install is the one to keep.
        if (!entry_exists(dest))
            fs::rename(retired, dest);
        else
            remove_entry(retired);
    }

    try {
        build(staging);
    } catch (...) {
        // Cleanup errors are dropped so that the caller sees the build's own exception.
        std::error_code ignored;
        support::remove_tree_no_follow(staging, ignored);
        throw;
    }

    const bool had_old = entry_exists(dest);
    try {
        if (had_old) fs::rename(dest, retired);
        fs::rename(staging, dest);
    } catch (...) {
        std::error_code ignored;
        // If the first rename failed, dest is still there and nothing needs restoring; only a
        // failure of the second leaves the old install under the retired name.
        if (had_old && !entry_exists(dest)) fs::rename(retired, dest, ignored);
        support::remove_tree_no_follow(staging, ignored);
        throw;
    }
    // The new install is in place; an old folder that will not go is cleared by the next run.
    std::error_code ignored;
    support::remove_tree_no_follow(retired, ignored);
}

void install_payload(const fs::path& dest, const fs::path& payload, const fs::path& bridge_dir,
                     const std::optional<fs::path>& core_at, bool with_workflows,
                     const std::function<void(const fs::path& staging)>& before_swap) {
    const fs::path core = bridge_dir / "core";
    const fs::path workflows = bridge_dir / "workflows";
    const bool copy_core = core_at && is_folder(core);
    const bool copy_workflows = with_workflows && is_folder(workflows);
    std::vector<fs::path> sources = {payload};
    if (copy_core) sources.push_back(core);
    if (copy_workflows) sources.push_back(workflows);
    replace_folder_staged(dest, sources, [&](const fs::path& staging) {
        copy_tree(payload, staging);
        if (copy_core) {
            // Clears whatever the payload shipped at this place, so the result is the bridge's
            // core alone and not a mix of both. When the bridge has no core folder, the payload's
            // copy stays.
            remove_entry(staging / *core_at);
            copy_tree(core, staging / *core_at);
        }
        if (copy_workflows) {
            remove_entry(staging / "workflows");
            copy_tree(workflows, staging / "workflows");
        }
        // The old install is still live here, so throwing from this hook abandons the update
        // without touching it.
        if (before_swap) before_swap(staging);
    });
}

void replace_file_contents(const fs::path& path, std::string_view bytes) {
    // Writing to the link's final target keeps a linked settings file a link. The mode is read
    // before the write, as an atomic write may put a new file there.
    const fs::path target = final_target(path);
    std::error_code ec;
    const auto st = fs::status(target, ec);
    const fs::perms mode = fs::exists(st) ? st.permissions()
                                          : fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read | fs::perms::others_read;
    support::write_file_atomic(target, bytes);
    fs::permissions(target, mode, fs::perm_options::replace);
}

// Readers see either the old or the complete new file. Unlike replace_file_contents, a link at dst
// is itself replaced.
void copy_file_replace(const fs::path& src, const fs::path& dst) {
    const fs::path temp = dst.parent_path() / ("." + dst.filename().string() + STAGING_SUFFIX);
    remove_entry(temp);
    try {
        copy_one_file(src, temp);
        fs::rename(temp, dst);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

// With "a.json" taken the next tries are "a_1.json" and "a_2.json"; "a.tar.gz" becomes
// "a.tar_1.gz", as only the last extension is split off. The name is not reserved.
fs::path free_name_in(const fs::path& folder, const std::string& name) {
    fs::path candidate = folder / name;
    if (!entry_exists(candidate)) return candidate;
    const fs::path as_path(name);
    const std::string stem = as_path.stem().string();
    const std::string suffix = as_path.extension().string();
    for (int n = 1;; ++n) {
        candidate = folder / (stem + "_" + std::to_string(n) + suffix);
        if (!entry_exists(candidate)) return candidate;
    }
}

void move_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    // These two codes mean the filesystem or kernel lacks the flag, so the fallback below is
    // tried. Others, such as an existing target, are final.
    if (errno != EINVAL && errno != ENOSYS)
        throw fs::filesystem_error("cannot move", from, to, std::error_code(errno, std::generic_category()));
#endif
    // Without an atomic no-replace rename the check and the rename are two steps.
    if (entry_exists(to)) fail(std::errc::file_exists, "cannot move", from, to);
    fs::rename(from, to);
}

bool is_permission_error(const std::error_code& ec) {
    if (!ec) return false;
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return true;
#ifdef _WIN32
    if (ec.category() == std::system_category() && ec.value() == 5) return true;  // ERROR_ACCESS_DENIED
#endif
    return false;
}

// An exception that carries no error code counts as not permission related.
bool is_permission_error(const std::exception& error) {
    if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error))
        return is_permission_error(fs_error->code());
    if (const auto* sys_error = dynamic_cast<const std::system_error*>(&error))
        return is_permission_error(sys_error->code());
    return false;
}

bool is_windows_program_files_path(const std::string& path, support::Platform platform) {
    return platform == support::Platform::Windows && text::contains(text::lower(path), "program files");
}

// Links are resolved first, so a link inside parent that leads elsewhere is not within it. Equal
// paths count as within, and path need not exist.
bool is_within_path(const fs::path& path, const fs::path& parent) {
    std::error_code ec;
    const fs::path real_path = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return false;
    const fs::path real_parent = fs::weakly_canonical(fs::absolute(parent, ec), ec);
    if (ec) return false;
    return contains_path(real_parent, real_path);
}

// Case is ignored on both sides and one matching marker is enough. An unreadable file or an empty
// marker list gives false.
bool text_file_contains(const fs::path& path, const std::vector<std::string>& markers) {
    const auto bytes = read_file_bytes(path);
    if (!bytes) return false;
    const std::string lowered = text::lower(*bytes);
    for (const auto& marker : markers)
        if (text::contains(lowered, text::lower(marker))) return true;
    return false;
}

}  // namespace orvenmark::installer
