#include "support/sha256.h"
#include "support/text.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace orvenmark::support {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;

    void start() {
        if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256: cannot start a digest");
    }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx) throw std::runtime_error("SHA-256: out of memory");
    impl_->start();
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(impl_->ctx);
}

void Sha256::update(const void* data, std::size_t size) {
    if (size == 0) return;
    if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) throw std::runtime_error("SHA-256: update failed");
}

std::string Sha256::hex_digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, digest.data(), &length) != 1)
        throw std::runtime_error("SHA-256: finish failed");
    // A finished context is ready for the next digest, so one object can hash several inputs in turn.
    impl_->start();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    Sha256 hash;
    hash.update(data);
    return hash.hex_digest();
}

std::optional<std::string> sha256_file(const std::filesystem::path& path, std::string* error) {
    auto fail = [&](const std::string& what) -> std::optional<std::string> {
        if (error) *error = what + " " + path.string() + ": " + std::strerror(errno);
        return std::nullopt;
    };
    errno = 0;
#ifdef _WIN32
    std::FILE* file = ::_wfopen(path.c_str(), L"rb");
#else
    std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
    if (!file) return fail("Cannot open");
    Sha256 hash;
    std::array<char, 65536> buffer{};
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
        hash.update(buffer.data(), n);
        if (n < buffer.size()) break;
    }
    const bool failed = std::ferror(file) != 0;
    const int read_errno = errno;
    std::fclose(file);
    errno = read_errno;
    if (failed) return fail("Cannot read");
    return hash.hex_digest();
}

bool sha256_equal(std::string_view a, std::string_view b) {
    const std::string left = text::trim(a);
    // Two missing digests are not a match: an empty value must never pass as a verified download.
    return !left.empty() && text::iequals(left, text::trim(b));
}

}  // namespace orvenmark::support
