/*
 * Gathers local image files into one ordered list without duplicates and registers them with the
 * image loader. The folders and files come from an environment variable or from defaults. For each
 * folder, the images its manifest lists come first, then a recursive walk adds the rest. Both go
 * through one Pool, which drops repeats and says when the limit is reached, and that ends the
 * whole search.
 */
#include "manager/spotlight/spotlight_pool.h"

#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/spotlight_values.h"
#include "support/json_io.h"
#include "support/text.h"

#include <QDir>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace orvenmark::spotlight_pool {

namespace fs = std::filesystem;

namespace {

bool allowed_suffix(const fs::path& path) {
    static const std::set<std::string> allowed{".bmp", ".jpg", ".png", ".jpeg", ".webp"};
    return allowed.count(text::lower(path.extension().string())) > 0;
}

std::string home() {
    return QDir::homePath().toStdString();
}

std::string expand_home(const std::string& entry) {
    if (entry.empty() || entry[0] != '~') return entry;
    return home() + entry.substr(1);
}

bool is_image_file(const fs::path& path) {
    std::error_code ec;
    // is_regular_file follows links, so a link to a picture counts here; Pool::add then stores the
    // file it points to.
    return fs::is_regular_file(path, ec) && allowed_suffix(path);
}

class Pool {
public:
    // False once the pool is full.
    bool add(const fs::path& path) {
        std::error_code ec;
        // Canonical form makes a file reached by several routes or links count once.
        const fs::path canonical = fs::canonical(fs::absolute(path, ec), ec);
        // A path that cannot be resolved, like a repeat below, is skipped but reports true,
        // because false would stop the search.
        if (ec) return true;
        const std::string text = canonical.string();
        if (!seen_.insert(text).second) return true;
        paths_.push_back(text);
        // The path that fills the pool is still stored: the 240th is added and returns false.
        return paths_.size() < MAX_POOL_PATHS;
    }
    // Moves the list out, so the pool is not meant to be used afterwards.
    std::vector<std::string> take() { return std::move(paths_); }

private:
    std::vector<std::string> paths_;
    std::set<std::string> seen_;
};

// Walks without following links to folders: a link loop, or a link to "/", would never end.
bool walk(const fs::path& folder, Pool& pool) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    const fs::recursive_directory_iterator end;
    // An error while advancing ends this walk only. The function still returns true, so the next
    // entry is searched.
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        std::error_code status_ec;
        const bool is_dir = it->is_directory(status_ec) && !it->is_symlink(status_ec);
        if (!name.empty() && name[0] == '.') {
            // Skipping the folder's own entry is not enough: without this call the iterator would
            // still go down into it.
            if (is_dir) it.disable_recursion_pending();
            continue;
        }
        if (is_dir) {
            // A file in a folder at depth d has d + 2 parts.
            if (it.depth() + 2 > MAX_WALK_PARTS) it.disable_recursion_pending();
            continue;
        }
        if (it.depth() + 1 > MAX_WALK_PARTS || !is_image_file(path)) continue;
        if (!pool.add(path)) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> placeholder_entries(const std::optional<std::string>& variable) {
    std::vector<std::string> out;
    // A value of separators only, such as ";", is not blank, so it gives an empty list and not the
    // default folders.
    if (variable && !text::trim(*variable).empty()) {
        std::string piece;
        auto flush = [&] {
            const std::string t = text::trim(piece);
            if (!t.empty()) out.push_back(expand_home(t));
            piece.clear();
        };
        for (char c : *variable) {
            if (c == ':' || c == ';' || c == ',')
                flush();
            else
                piece += c;
        }
        // The last piece has no separator after it, so it is flushed here. "~/a; ,/b" gives the
        // folder a under home, then "/b".
        flush();
        return out;
    }
    const fs::path h(home());
    // The images folders come before their parents, so their pictures lead; the later walk of the
    // parent meets them again and the pool drops them.
    for (const char* rel : {"Documents/Orvenmark/Spotlight/images", "Documents/Orvenmark/Spotlight",
                            "Downloads/Orvenmark/Spotlight/images", "Downloads/Orvenmark/Spotlight",
                            "Downloads/orvenmark_placeholders"})
        out.push_back((h / rel).string());
    return out;
}

std::vector<std::string> manifest_images(const std::string& folder) {
    std::vector<std::string> out;
    support::Json doc;
    try {
        std::ifstream in(fs::path(folder) / "_manifest.json", std::ios::binary);
        if (!in) return out;
        std::stringstream buffer;
        buffer << in.rdbuf();
        doc = support::Json::parse(buffer.str());
    } catch (...) {
        return out;
    }
    if (!doc.is_array()) return out;
    // The map sorts by name, so the order in which categories first appear is kept separately.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> groups;
    std::vector<std::string> fallback;
    for (const auto& element : doc) {
        if (!element.is_object()) continue;
        const std::string file = spotlight_values::member_text(element, "file");
        if (file.empty()) continue;
        const fs::path path = fs::path(folder) / file;
        if (!is_image_file(path)) continue;
        std::string category = text::lower(spotlight_values::member_text(element, "category"));
        if (category.empty()) {
            const fs::path rel(file);
            // Without a category, the first folder of the file's path serves: "Cats/1.png" falls
            // under "cats". A bare file name has none and goes to the fallback list.
            if (std::distance(rel.begin(), rel.end()) > 1)
                category = text::lower(text::trim(rel.begin()->string()));
        }
        if (category.empty()) {
            fallback.push_back(path.string());
            continue;
        }
        if (!groups.count(category)) order.push_back(category);
        groups[category].push_back(path.string());
    }
    // Takes one image per category in each round, so that one large category does not fill the
    // front of the pool. With a1, a2, a3 and b1 the result is a1, b1, a2, a3, followed by the
    // images without a category. A round that adds nothing ends the loop.
    for (std::size_t round = 0;; ++round) {
        bool any = false;
        for (const std::string& category : order) {
            const auto& group = groups[category];
            if (round < group.size()) {
                out.push_back(group[round]);
                any = true;
            }
        }
        if (!any) break;
    }
    out.insert(out.end(), fallback.begin(), fallback.end());
    return out;
}

std::vector<std::string> spotlight_placeholder_image_paths() {
    const char* env = std::getenv("OM_SPOTLIGHT_PLACEHOLDER_DIR");
    const auto entries = placeholder_entries(env ? std::optional<std::string>(env) : std::nullopt);
    Pool pool;
    bool open = true;
    for (const std::string& entry : entries) {
        if (!open) break;
        try {
            const fs::path path(entry);
            std::error_code ec;
            if (fs::is_regular_file(path, ec)) {
                if (allowed_suffix(path)) open = pool.add(path);
                continue;
            }
            if (!fs::is_directory(path, ec)) continue;
            // The manifest comes before the walk so that its interleaved order is kept; the walk
            // then adds only files not yet in the pool.
            for (const std::string& image : manifest_images(entry)) {
                if (!(open = pool.add(image))) break;
            }
            if (open) open = walk(path, pool);
        } catch (...) {
            // One unreadable entry ends that entry only.
        }
    }
    std::vector<std::string> paths = pool.take();
    // The loader refuses local files that are not registered, so this must happen before the paths
    // are handed out. It adds to what earlier calls registered.
    for (const std::string& path : paths) spotlight_images::register_local_image_source(path);
    return paths;
}

}  // namespace orvenmark::spotlight_pool
