// safe_extract on any bytes (zip, tar and its compressions): whatever the archive holds, nothing is
// written outside the staging folder, no link in it leads out, a file outside keeps its content
// and its single link, and a refused archive leaves no staging folder behind.
#include "fuzz_kit.h"

#include "support/archive.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace orvenmark;

namespace {

const std::string kSentinel = "outside the staging folder";

bool inside(const fs::path& root, const fs::path& path) {
    const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path root = fuzz::home() / "extract";
    fuzz::reset_dir(root);
    const fs::path archive = root / "package.bin";
    fuzz::write_file(archive, std::string_view(reinterpret_cast<const char*>(data), size));
    const fs::path sentinel = root / "sentinel.txt";
    fuzz::write_file(sentinel, kSentinel);
    const fs::path parent = root / "plugins";
    fs::create_directories(parent);
    const fs::path staging = parent / "stage";

    const auto result = support::extract_archive_safe(archive, staging);

    std::error_code ec;
    if (!result.ok) FUZZ_CHECK(!fs::exists(fs::symlink_status(staging, ec)));
    // Nothing beside the staging folder appeared or changed.
    for (const auto& entry : fs::directory_iterator(root)) {
        const auto name = entry.path().filename();
        FUZZ_CHECK(name == "package.bin" || name == "sentinel.txt" || name == "plugins");
    }
    for (const auto& entry : fs::directory_iterator(parent)) FUZZ_CHECK(entry.path() == staging);
    FUZZ_CHECK(read_all(sentinel) == kSentinel);
    struct stat info {};
    FUZZ_CHECK(::lstat(sentinel.c_str(), &info) == 0 && info.st_nlink == 1);
    FUZZ_CHECK(::lstat(archive.c_str(), &info) == 0 && info.st_nlink == 1);
    if (!result.ok) return 0;
    const fs::path real_staging = fs::canonical(staging);
    for (auto it = fs::recursive_directory_iterator(staging, fs::directory_options::none, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        FUZZ_CHECK(inside(staging, path));
        const auto status = fs::symlink_status(path, ec);
        if (fs::is_symlink(status)) {
            const fs::path target = fs::read_symlink(path, ec);
            FUZZ_CHECK(!target.is_absolute());
            FUZZ_CHECK(inside(staging, path.parent_path() / target));
            // Also where the links lead once every link on the way is followed.
            const fs::path resolved = fs::weakly_canonical(path, ec);
            if (!ec) FUZZ_CHECK(resolved == real_staging || inside(real_staging, resolved));
        } else {
            FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status));
        }
    }
    for (const std::string& name : result.top_level)
        FUZZ_CHECK(fs::exists(fs::symlink_status(staging / name, ec)));
    return 0;
}
