// safe_extract on any bytes (zip, tar and its compressions), as every package is unpacked: whatever
// the archive holds, nothing is written outside the destination, no link in it leads out, a file
// outside keeps its content and its single link, what is unpacked stays within the package's
// bounds, and a refused package leaves neither a destination nor a staging folder behind.
#include "fuzz_kit.h"

#include "manager/update_client/updater.h"
#include "support/archive.h"
#include "support/atomic_file.h"

#include <cstdio>
#include <cstdlib>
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
    const fs::path destination = parent / "plugin";
    const support::ExtractLimits limits = updater::package_extract_limits(archive, destination);

    bool ok = true;
    try {
        updater::safe_extract(archive, destination);
    } catch (const updater::UpdateError&) {
        ok = false;
    }

    std::error_code ec;
    // Nothing beside the destination appeared or changed, and no staging folder stayed.
    for (const auto& entry : fs::directory_iterator(root)) {
        const auto name = entry.path().filename();
        FUZZ_CHECK(name == "package.bin" || name == "sentinel.txt" || name == "plugins");
    }
    for (const auto& entry : fs::directory_iterator(parent)) {
        if (!ok || entry.path() != destination)
            std::fprintf(stderr, "left behind: %s\n", entry.path().c_str());
        FUZZ_CHECK(ok && entry.path() == destination);
    }
    FUZZ_CHECK(support::read_file_bytes(sentinel) == kSentinel);
    struct stat info {};
    FUZZ_CHECK(::lstat(sentinel.c_str(), &info) == 0 && info.st_nlink == 1);
    FUZZ_CHECK(::lstat(archive.c_str(), &info) == 0 && info.st_nlink == 1);
    if (!ok) return 0;
    const fs::path real_destination = fs::canonical(destination);
    std::uint64_t bytes = 0;
    std::uint64_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(destination, fs::directory_options::none, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        FUZZ_CHECK(inside(destination, path));
        const auto status = fs::symlink_status(path, ec);
        // Folders may come from the names alone; files and links are members of their own.
        if (!fs::is_directory(status)) ++entries;
        if (fs::is_symlink(status)) {
            const fs::path target = fs::read_symlink(path, ec);
            FUZZ_CHECK(!target.is_absolute());
            FUZZ_CHECK(inside(destination, path.parent_path() / target));
            // Also where the links lead once every link on the way is followed.
            const fs::path resolved = fs::weakly_canonical(path, ec);
            if (!ec) FUZZ_CHECK(resolved == real_destination || inside(real_destination, resolved));
        } else if (fs::is_regular_file(status)) {
            bytes += fs::file_size(path, ec);
            if (const char* trace = std::getenv("OM_FUZZ_TRACE"))
                std::fprintf(stderr, "%s%s %llu\n", trace, path.c_str(),
                             static_cast<unsigned long long>(fs::file_size(path, ec)));
        } else {
            FUZZ_CHECK(fs::is_directory(status));
        }
    }
    if (bytes > limits.max_bytes)
        std::fprintf(stderr, "unpacked %llu bytes, bound %llu\n", static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(limits.max_bytes));
    FUZZ_CHECK(bytes <= limits.max_bytes);
    FUZZ_CHECK(entries <= limits.max_entries);
    return 0;
}
