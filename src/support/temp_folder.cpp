#include "support/temp_folder.h"

#include "support/paths.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace orvenmark::support {

namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "Cannot create a temporary folder");
    path_ = pattern;
}

void TempFolder::remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    remove_tree_no_follow(path_, ignored);
    path_.clear();
}

}  // namespace orvenmark::support
