/*
 * Turns text from users, settings or archives into paths, and guards the file operations that act
 * on them. Expansion runs as a chain in expand_path: home first, then variables, then Windows
 * folding, with the platform passed along as a value so either form can run on any machine.
 * safe_join works in two passes, first over the text of the relative path and then over the links
 * that exist on disk under the root. No state is kept between calls; the results depend on the
 * arguments, the environment and the file system.
 */
#include "support/paths.h"
#include "support/text.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace orvenmark::support {

namespace {

bool is_sep(char c, Platform p) {
    return c == '/' || (p == Platform::Windows && c == '\\');
}

// ASCII ranges rather than isalnum, so the locale cannot change what counts as a name. A digit may
// come first, so $1 is looked up as a variable named 1.
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_drive_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// from may equal text.size(), as for a "$" at the very end; the result is then 0 and callers take
// that as no name.
std::size_t name_length(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size() && is_name_char(text[i])) ++i;
    return i - from;
}

// Splits a backslash-only path into (drive or UNC prefix, rest) as ntpath.splitdrive does:
// "X:", or "\\server\share" / "\\?\UNC\server\share" / "\\.\device" up to the next separator.
std::pair<std::string_view, std::string_view> split_windows_drive(std::string_view p) {
    if (p.size() >= 2 && p.substr(0, 2) == "\\\\") {
        std::string head(p.substr(0, 8));
        head = text::upper(head);
        // With a start of 2, "\\?\UNC\server\share" would split after "\\?\UNC", and a later ".."
        // could remove the server or share. Starting at 8 skips that marker, and upper-casing the
        // head lets "unc" match too.
        const std::size_t start = head == "\\\\?\\UNC\\" ? 8 : 2;
        const std::size_t server_end = p.find('\\', start);
        if (server_end == std::string_view::npos) return {p, {}};
        const std::size_t share_end = p.find('\\', server_end + 1);
        if (share_end == std::string_view::npos) return {p, {}};
        return {p.substr(0, share_end), p.substr(share_end)};
    }
    if (p.size() >= 2 && p[1] == ':') return {p.substr(0, 2), p.substr(2)};
    return {{}, p};
}

// Compares whole components, so /a/bc is not within /a/b, while a path counts as within itself.
// Both arguments must already be resolved, since ".." and links are not interpreted here.
bool is_within(const fs::path& inner, const fs::path& root) {
    auto r = root.begin();
    for (auto i = inner.begin(); r != root.end(); ++r, ++i) {
        if (i == inner.end() || *i != *r) return false;
    }
    return true;
}

// Where the link at p finally points, following a chain whose last hop may not exist yet
// (creating a file through a dangling link creates its target).
std::optional<fs::path> resolve_link(fs::path p) {
    // The cap ends a link cycle: canonical fails on it each time while symlink_status still sees a
    // link, so the loop would otherwise not stop.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        fs::path resolved = fs::canonical(p, ec);
        if (!ec) return resolved;
        const auto st = fs::symlink_status(p, ec);
        if (ec || !fs::is_symlink(st)) {
            // p is no link, so what is missing is an ordinary name: the existing part is resolved
            // and the rest appended as text.
            resolved = fs::weakly_canonical(p, ec);
            if (ec) return std::nullopt;
            return resolved;
        }
        const fs::path target = fs::read_symlink(p, ec);
        if (ec) return std::nullopt;
        // A relative link target counts from the folder holding the link, not from the working
        // folder.
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return std::nullopt;  // a loop
}

}  // namespace

Platform current_platform() {
#if defined(_WIN32)
    return Platform::Windows;
#elif defined(__APPLE__)
    return Platform::MacOS;
#else
    return Platform::Linux;
#endif
}

const char* platform_system_name(Platform p) {
    switch (p) {
        case Platform::Windows:
            return "Windows";
        case Platform::MacOS:
            return "Darwin";
        case Platform::Linux:
            break;
    }
    return "Linux";
}

fs::path home_dir() {
    const char* var = current_platform() == Platform::Windows ? "USERPROFILE" : "HOME";
    // A variable that is set but empty is treated like an unset one.
    if (const char* home = std::getenv(var); home && *home) return fs::path(home);
#ifndef _WIN32
    // The entry's strings live in this buffer, so the path must be built from pw_dir before the
    // buffer goes. A zero return with found still null means there is no such user.
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return fs::path(found->pw_dir);
#endif
    return {};
}

std::string expand_user(std::string_view text, const std::string& home, Platform p) {
    if (text.empty() || text[0] != '~') return std::string(text);
    if (text.size() > 1 && !is_sep(text[1], p)) return std::string(text);  // ~user: left alone
    std::string base = home;
    if (p != Platform::Windows) {
        // posixpath drops the home's trailing slashes and turns an empty result into "/".
        while (!base.empty() && base.back() == '/') base.pop_back();
        // With home "/home/u/", "~/x" gives "/home/u/x". With home "/", the base is empty, so
        // "~/x" gives "/x" and not "//x".
        std::string out = base + std::string(text.substr(1));
        return out.empty() ? "/" : out;
    }
    return base + std::string(text.substr(1));
}

// One pass from left to right: inserted values are not scanned again, so a value containing "$"
// stays as it is.
std::string expand_vars(std::string_view text, Platform p) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    // Relies on i still standing at the start of the reference, so an unset name can be copied out
    // whole, then moves i past it. For "${HOME}" at 0 the name is at 2 with length 4, and ref_end
    // is 7.
    const auto emit_value_or = [&](std::size_t name_at, std::size_t name_len, std::size_t ref_end) {
        const std::string name(text.substr(name_at, name_len));
        if (const char* value = std::getenv(name.c_str()))
            out += value;
        else
            out.append(text.substr(i, ref_end - i));
        i = ref_end;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            const std::size_t len = name_length(text, i + 2);
            if (len > 0 && i + 2 + len < text.size() && text[i + 2 + len] == '}') {
                emit_value_or(i + 2, len, i + 3 + len);
                continue;
            }
        } else if (c == '$') {
            if (const std::size_t len = name_length(text, i + 1); len > 0) {
                emit_value_or(i + 1, len, i + 1 + len);
                continue;
            }
        } else if (c == '%' && p == Platform::Windows) {
            const std::size_t len = name_length(text, i + 1);
            if (len > 0 && i + 1 + len < text.size() && text[i + 1 + len] == '%') {
                emit_value_or(i + 1, len, i + 2 + len);
                continue;
            }
        }
        // Also reached by a sign that starts no complete reference, such as "${A" without its
        // brace; just the sign is copied and scanning resumes after it.
        out += c;
        ++i;
    }
    return out;
}

std::string normalize_windows_path(std::string_view text) {
    std::string path(text);
    for (char& c : path)
        if (c == '/') c = '\\';
    // drive and rest are views into path, which must not be modified from here on.
    auto [drive, rest] = split_windows_drive(path);
    std::string prefix(drive);
    if (!rest.empty() && rest[0] == '\\') {
        prefix += '\\';
        const std::size_t first = rest.find_first_not_of('\\');
        rest = first == std::string_view::npos ? std::string_view{} : rest.substr(first);
    }
    std::vector<std::string_view> steps;
    for (std::size_t start = 0; start <= rest.size();) {
        std::size_t end = rest.find('\\', start);
        if (end == std::string_view::npos) end = rest.size();
        const std::string_view step = rest.substr(start, end - start);
        if (step.empty() || step == ".") {
            // folded away
        } else if (step == "..") {
            // "C:\a\..\..\b" gives "C:\b", as the second ".." finds no step under a rooted prefix.
            // "C:..\b" keeps its "..", because "C:" without a separator is relative to that
            // drive's current folder.
            if (!steps.empty() && steps.back() != "..")
                steps.pop_back();
            else if (!(steps.empty() && !prefix.empty() && prefix.back() == '\\'))
                steps.push_back(step);
            // ".." at a rooted path's top stays at the root
        } else {
            steps.push_back(step);
        }
        start = end + 1;
    }
    std::string out = prefix;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        if (k > 0) out += '\\';
        out += steps[k];
    }
    return out.empty() ? "." : out;
}

std::string expand_path(std::string_view text, Platform p) {
    std::string out(text);
    // Done before the variables, so a "~" that comes out of a variable's value is not expanded.
    if (!out.empty() && out[0] == '~') out = expand_user(out, home_dir().string(), p);
    out = expand_vars(out, p);
    // The empty check matters because normalising an empty text would give ".".
    if (p == Platform::Windows && !out.empty()) out = normalize_windows_path(out);
    return out;
}

std::optional<fs::path> safe_join(const fs::path& root, std::string_view relative) {
    if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
    // Names may come from Windows archives and manifests, so both separators count everywhere.
    if (relative[0] == '/' || relative[0] == '\\') return std::nullopt;
    if (relative.size() >= 2 && relative[1] == ':' && is_drive_letter(relative[0])) return std::nullopt;

    fs::path joined = root;
    std::vector<fs::path> prefixes;
    for (std::size_t start = 0; start <= relative.size();) {
        std::size_t end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view step = relative.substr(start, end - start);
        // Refused even where it would stay inside, as in "a/../b", so no later step has to reason
        // about it.
        if (step == "..") return std::nullopt;
        if (!step.empty() && step != ".") {
            const fs::path part{std::string(step)};
            if (part.has_root_path()) return std::nullopt;  // "C:" would replace the whole path on Windows
            joined /= part;
            // Every intermediate path is kept, because a link at any level can lead out of root,
            // not just one at the end.
            prefixes.push_back(joined);
        }
        start = end + 1;
    }

    std::error_code ec;
    if (!fs::exists(root, ec)) return joined;  // nothing below it exists either
    // Link targets come back resolved, so root must be resolved too; otherwise a root reached
    // through a link would not match its own contents.
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    for (const fs::path& prefix : prefixes) {
        // Looks at the link itself, so a dangling one still counts as existing and gets its target
        // checked.
        const auto st = fs::symlink_status(prefix, ec);
        if (ec || !fs::exists(st)) break;  // the rest does not exist yet
        if (!fs::is_symlink(st)) continue;
        const auto target = resolve_link(prefix);
        if (!target || !is_within(*target, real_root)) return std::nullopt;
    }
    return joined;
}

bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would end
    // before it.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    // "C:" would take the drive's place when joined on Windows.
    return !(name.size() >= 2 && name[1] == ':' && is_drive_letter(name[0]));
}

bool is_file(const fs::path& path) noexcept {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && !ec;
}

bool remove_tree_no_follow(const fs::path& path, std::error_code& ec) {
    ec.clear();
    // A link to a folder reports as a link here, so it skips the directory branch and is itself
    // removed below.
    const auto st = fs::symlink_status(path, ec);
    // Tested before ec, since the library may report a missing path through ec as well.
    if (st.type() == fs::file_type::not_found) {
        ec.clear();
        return true;
    }
    if (ec) return false;
    if (fs::is_directory(st)) {
        // The contents go first because fs::remove takes a folder only when it is empty. The
        // recursion shares ec, so the first failure stops the whole walk with its reason intact.
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            if (!remove_tree_no_follow(it->path(), ec)) return false;
        }
        if (ec) return false;
    }
    fs::remove(path, ec);
    // Judged by ec and not by the result of remove, so an entry that vanished in the meantime
    // still counts as success.
    return !ec;
}

}  // namespace orvenmark::support
