// The loopback servers' request head: what the connection hands the parser (the bytes before the
// first empty line), then the body framing. A head is never accepted with two framings, nor with
// a line break or control byte smuggled into a field.
#include "fuzz_kit.h"

#include "support/http_head.h"
#include "support/text.h"

using namespace orvenmark;
namespace http_head = support::http_head;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view head(reinterpret_cast<const char*>(data), size);
    if (const std::size_t end = head.find("\r\n\r\n"); end != std::string_view::npos)
        head = head.substr(0, end);
    support::HttpServerRequest request;
    if (http_head::parse_head(head, support::HTTP_SERVER_HEAD_FIELDS, request)) return 0;
    FUZZ_CHECK(http_head::is_token(request.method));
    FUZZ_CHECK(request.version == 10 || request.version == 11);
    FUZZ_CHECK(request.fields.size() <= support::HTTP_SERVER_HEAD_FIELDS);
    for (const auto& [name, value] : request.fields) {
        FUZZ_CHECK(http_head::is_token(name));
        FUZZ_CHECK(http_head::is_field_value(value));
    }
    const http_head::Framing framing = http_head::framing_of(request);
    if (framing.error) {
        FUZZ_CHECK(framing.error->status >= 400 && framing.error->status < 600);
        return 0;
    }
    bool declares_length = false;
    for (const std::string& value : request.values("Content-Length")) declares_length |= !value.empty();
    // Chunked and a length at once is the smuggling shape: always refused.
    if (framing.chunked) FUZZ_CHECK(!declares_length);
    if (!framing.chunked && framing.length > 0) FUZZ_CHECK(declares_length);
    // Only chunked (with identity around it) is understood as a coding.
    if (framing.chunked) {
        bool named = false;
        for (const std::string& value : request.values("Transfer-Encoding"))
            named |= text::lower(value).find("chunked") != std::string::npos;
        FUZZ_CHECK(named);
    }
    return 0;
}
