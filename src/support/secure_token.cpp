#include "support/secure_token.h"

#include <QByteArray>

#include <cerrno>
#include <stdexcept>

#if defined(__linux__)
#include <sys/random.h>
#elif defined(__APPLE__)
#include <stdlib.h>
#elif defined(_WIN32)
#include <bcrypt.h>
#include <windows.h>
#endif

namespace orvenmark::support {

std::string secure_random_bytes(std::size_t n) {
    std::string out(n, '\0');
#if defined(__linux__)
    std::size_t filled = 0;
    while (filled < n) {
        const ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("The secure random source is not available.");
        }
        filled += static_cast<std::size_t>(got);
    }
#elif defined(__APPLE__)
    ::arc4random_buf(out.data(), n);
#elif defined(_WIN32)
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        throw std::runtime_error("The secure random source is not available.");
    }
#else
#error "no secure random source for this platform"
#endif
    return out;
}

std::string base64url_no_padding(std::string_view bytes) {
    const QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

std::string secure_url_token(std::size_t n) {
    return base64url_no_padding(secure_random_bytes(n));
}

}  // namespace orvenmark::support
