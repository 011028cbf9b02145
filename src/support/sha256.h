#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvenmark::support {

// Incremental SHA-256 (OpenSSL EVP), fed while data streams in.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    std::string hex_digest();  // lower-case hex; finishes the digest

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view data);
// Nothing when the file cannot be read (the reason in *error when given).
std::optional<std::string> sha256_file(const std::filesystem::path& path, std::string* error = nullptr);

// Case-insensitive comparison of two hex digests, ignoring surrounding blanks.
bool sha256_equal(std::string_view a, std::string_view b);

}  // namespace orvenmark::support
