#pragma once
// Shared pieces of the fuzz targets: a private HOME on a memory file system (the readers under test
// write documents through fsync), input splitting, and a check that fails loudly whatever the
// build type, so libFuzzer records the input.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvenmark::fuzz {

// Sets HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR and TMPDIR to a fresh folder (below /dev/shm when it
// exists) and points every hosted service at a closed loopback port; call once from
// LLVMFuzzerInitialize. Returns the home folder.
std::filesystem::path init_home();
const std::filesystem::path& home();

// Removes everything below `dir` and creates it again.
void reset_dir(const std::filesystem::path& dir);
void write_file(const std::filesystem::path& file, std::string_view bytes);

// Splits the input at each line "%%" (the corpus files use it to hold several documents); at most
// `parts` pieces, the last taking the rest.
std::vector<std::string_view> split_parts(std::string_view input, std::size_t parts);

[[noreturn]] void fail(const char* what, const char* file, int line);

}  // namespace orvenmark::fuzz

#define FUZZ_CHECK(condition)                                                      \
    do {                                                                           \
        if (!(condition)) ::orvenmark::fuzz::fail(#condition, __FILE__, __LINE__); \
    } while (false)
