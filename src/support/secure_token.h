#pragma once
// Unguessable tokens for loopback sessions and sign-in state values.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvenmark::support {

// n bytes from the operating system's secure random source. Throws std::runtime_error when the
// source fails: a predictable token must never be handed out instead.
std::string secure_random_bytes(std::size_t n);

// URL-safe base64 (RFC 4648 section 5) without '=' padding.
std::string base64url_no_padding(std::string_view bytes);

// base64url_no_padding(secure_random_bytes(n)): 32 bytes give 43 characters.
std::string secure_url_token(std::size_t n = 32);

}  // namespace orvenmark::support
