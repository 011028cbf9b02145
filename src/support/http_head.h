#pragma once
// The request head of our loopback servers: the parser of the request line and fields, and the
// body framing the fields declare. Apart from the server so that its rules can be checked on
// their own; the server calls nothing else to read a head.
#include "support/http_server.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvenmark::support::http_head {

struct HeadError {
    int status = 0;
    std::string message;
};

// RFC 9110 token characters (method, field names).
bool is_token(std::string_view text);
// Any visible byte, blanks and tabs; other control bytes (a lone CR or LF, NUL) would let a value
// smuggle a line break.
bool is_field_value(std::string_view text);

// The head without its final empty line: "METHOD target HTTP/1.x", then "Name: value" lines.
// Fills `out` and returns nothing, or the refusal (400, or 431 past max_fields).
std::optional<HeadError> parse_head(std::string_view head, std::size_t max_fields, HttpServerRequest& out);

// How the body is framed, from Content-Length and Transfer-Encoding.
struct Framing {
    std::optional<HeadError> error;
    bool chunked = false;
    std::uint64_t length = 0;  // when not chunked
};
Framing framing_of(const HttpServerRequest& request);

}  // namespace orvenmark::support::http_head
