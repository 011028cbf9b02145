/*
 * Joins an installer's outcome into one line of text and supplies the "ok" and "missing" words
 * that go into its verify part.
 */
#include "manager/installer/install_result.h"

#include "manager/installer/install_fs.h"
#include "support/text.h"

namespace orvenmark::installer {

namespace fs = std::filesystem;

// Summary "Done", target "/p", extra v=" 2 " and checks a=ok, b=missing give "Done | target=/p |
// v=2 | verify=a=ok; b=missing". With no target, extras or checks the summary comes back
// unchanged.
std::string format_install_result(const std::string& summary, const std::optional<std::string>& target,
                                  const std::vector<CheckItem>& checks,
                                  const std::vector<ExtraItem>& extras) {
    std::string out = summary;
    if (target) out += " | target=" + *target;
    for (const auto& [key, value] : extras) {
        if (!value) continue;
        const std::string trimmed = text::trim(*value);
        if (!trimmed.empty()) out += " | " + key + "=" + trimmed;
    }
    if (!checks.empty()) {
        out += " | verify=";
        for (std::size_t i = 0; i < checks.size(); ++i) {
            if (i > 0) out += "; ";
            out += checks[i].first + "=" + checks[i].second;
        }
    }
    return out;
}

std::string path_status(const fs::path& path, PathKind kind) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec) return "missing";
    switch (kind) {
        case PathKind::Dir:
            return fs::is_directory(st) ? "ok" : "missing";
        case PathKind::File:
            return fs::is_regular_file(st) ? "ok" : "missing";
        case PathKind::Any:
            break;
    }
    // Reached for PathKind::Any alone, since the other two cases return inside the switch.
    return fs::exists(st) ? "ok" : "missing";
}

std::string text_contains(const fs::path& path, std::string_view needle) {
    const auto bytes = read_file_bytes(path);
    // The bytes are looked at only after a successful read.
    return bytes && text::contains(*bytes, needle) ? "ok" : "missing";
}

}  // namespace orvenmark::installer
