#pragma once
// An owner-only folder of its own in the system's temporary folder, removed (links not followed)
// with the object.
#include <filesystem>
#include <string>

namespace orvenmark::support {

class TempFolder {
public:
    // <temp>/<prefix>XXXXXX. Throws std::system_error when it cannot be made.
    explicit TempFolder(const std::string& prefix);
    ~TempFolder() { remove(); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Removes the folder now; later calls do nothing.
    void remove();
    // Keeps the folder after the object is gone and returns its path.
    std::filesystem::path release() {
        std::filesystem::path kept = path_;
        path_.clear();
        return kept;
    }

private:
    std::filesystem::path path_;
};

}  // namespace orvenmark::support
