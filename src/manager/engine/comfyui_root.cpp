/*
 * Looks for a ComfyUI installation at or below a path and words the verdict for display.
 * validate_comfyui turns away a missing path, then lets resolve_comfyui_root try a fixed list of
 * candidates and after them the child folders, testing each with is_comfyui_root. Filesystem
 * queries use error codes, so a folder that cannot be read ends as nothing found.
 */
#include "manager/engine/comfyui_root.h"

#include "support/paths.h"

#include <system_error>

namespace orvenmark::installer {

namespace fs = std::filesystem;

bool is_comfyui_root(const fs::path& folder) noexcept {
    if (support::is_file(folder / "comfyui")) return true;
    // Plenty of projects have a main.py; ComfyUI's sits beside its own package and node table.
    std::error_code ec;
    return support::is_file(folder / "main.py") && support::is_file(folder / "nodes.py") &&
           fs::is_directory(folder / "comfy", ec);
}

std::optional<fs::path> resolve_comfyui_root(const std::optional<fs::path>& folder) {
    if (!folder || folder->empty()) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(*folder, ec) || ec) return std::nullopt;

    const fs::path& base = *folder;
    for (const fs::path& candidate :
         {base, base / "ComfyUI", base / "comfyui", base / "comfyui_orvenmark",
          base / "ComfyUI_windows_portable", base / "ComfyUI_windows_portable" / "ComfyUI"}) {
        if (is_comfyui_root(candidate)) return candidate;
    }

    fs::directory_iterator it(base, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        // A code of its own for each entry: a child whose type cannot be read is skipped without
        // ending the listing.
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || type_ec) continue;
        const fs::path child = it->path();
        if (is_comfyui_root(child)) return child;
        if (is_comfyui_root(child / "ComfyUI")) return child / "ComfyUI";
    }
    return std::nullopt;
}

std::pair<bool, std::string> validate_comfyui(const fs::path& path) {
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec) || ec) return {false, "Path does not exist"};
    const auto root = resolve_comfyui_root(path);
    if (!root) return {false, "Not a valid ComfyUI directory (no main.py found)"};
    // Paths compare by their text, so picking /a with the engine in /a/ComfyUI gives the longer
    // message.
    if (*root == path) return {true, "ComfyUI found"};
    return {true, "ComfyUI found at: " + root->string()};
}

}  // namespace orvenmark::installer
