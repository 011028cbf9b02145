/*
 * Gives fuzz targets a throwaway home directory, file helpers, an input splitter and a check
 * failure that ends the process. init_home must run before home(), which returns an empty path
 * until then, and before code that reads the environment variables it sets.
 */
#include "fuzz_kit.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <unistd.h>

namespace orvenmark::fuzz {

namespace fs = std::filesystem;

namespace {
fs::path& home_slot() {
    static fs::path path;
    return path;
}
}  // namespace

fs::path init_home() {
    std::error_code ec;
    // Prefers the memory-backed /dev/shm, falling back to the temporary directory where it does
    // not exist.
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "om-fuzz-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so pattern holds the real path afterwards.
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    const fs::path root(pattern);
    fs::create_directories(root / "runtime");
    // The XDG runtime directory must be accessible to its owner alone.
    fs::permissions(root / "runtime", fs::perms::owner_all);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    setenv("TMPDIR", root.c_str(), 1);
    // Nothing a target runs may reach a real service.
    for (const char* name : {"ORVENMARK_UPDATE_BASE_URL", "OM_SUPABASE_URL", "OM_SPOTLIGHT_API_BASE_URL",
                             "ORVENMARK_MODEL_CATALOG_URL", "ORVENMARK_HF_BASE_URL"}) {
        setenv(name, "http://127.0.0.1:9", 1);
    }
    home_slot() = root;
    return root;
}

const fs::path& home() {
    return home_slot();
}

void reset_dir(const fs::path& dir) {
    std::error_code ec;
    // Removal errors are ignored, but a failure to create the directory throws.
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
}

void write_file(const fs::path& file, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string_view> split_parts(std::string_view input, std::size_t parts) {
    std::vector<std::string_view> out;
    constexpr std::string_view marker = "\n%%\n";
    // Splits at the first markers only and leaves later ones in the last part: "a\n%%\nb\n%%\nc"
    // with 2 parts gives "a" and "b\n%%\nc". Absent parts come back empty. The views point into
    // the input, which must outlive them.
    while (out.size() + 1 < parts) {
        const std::size_t at = input.find(marker);
        if (at == std::string_view::npos) break;
        out.push_back(input.substr(0, at));
        input.remove_prefix(at + marker.size());
    }
    out.push_back(input);
    while (out.size() < parts) out.emplace_back();
    return out;
}

void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::fflush(stderr);
    // Aborting makes the fuzzer record the input as a crash.
    std::abort();
}

}  // namespace orvenmark::fuzz
