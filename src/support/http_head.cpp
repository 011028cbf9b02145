#include "support/http_head.h"

#include "support/text.h"

#include <algorithm>
#include <string>

namespace orvenmark::support::http_head {

namespace {

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string trim_blanks(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// Field values may hold any visible byte, blanks and tabs; other control bytes (a lone CR or LF,
// NUL) would let a value smuggle a line break.
bool is_field_value(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

// The head without its final empty line: "METHOD target HTTP/1.x", then "Name: value" lines.
std::optional<HeadError> parse_head(std::string_view head, std::size_t max_fields, HttpServerRequest& out) {
    const HeadError bad{400, "Bad request."};
    std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t first_space = line.find(' ');
    const std::size_t last_space = line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == last_space) return bad;
    const std::string_view method = line.substr(0, first_space);
    const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
    const std::string_view version = line.substr(last_space + 1);
    if (!is_token(method) || target.empty()) return bad;
    if (std::any_of(target.begin(), target.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7f;
        })) {
        return bad;
    }
    if (version == "HTTP/1.1")
        out.version = 11;
    else if (version == "HTTP/1.0")
        out.version = 10;
    else
        return bad;
    out.method = std::string(method);
    out.target = std::string(target);
    while (line_end != std::string_view::npos) {
        const std::size_t begin = line_end + 2;
        line_end = head.find("\r\n", begin);
        const std::string_view field =
            head.substr(begin, line_end == std::string_view::npos ? head.npos : line_end - begin);
        // A line that begins with a blank continues the previous one (obsolete folding): refused,
        // because servers and proxies disagree on what it means.
        if (field.empty() || field.front() == ' ' || field.front() == '\t') return bad;
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) return bad;
        const std::string_view value = field.substr(colon + 1);
        if (!is_field_value(value)) return bad;
        if (out.fields.size() >= max_fields) return HeadError{431, "Too many header fields."};
        out.fields.emplace_back(std::string(field.substr(0, colon)), trim_blanks(value));
    }
    return std::nullopt;
}

Framing framing_of(const HttpServerRequest& request) {
    Framing result;
    const std::vector<std::string> encodings = request.values("Transfer-Encoding");
    if (!encodings.empty()) {
        // A list of codings; only "chunked" (last) is understood, and "identity" means none.
        std::vector<std::string> codings;
        for (const std::string& value : encodings) {
            std::size_t begin = 0;
            for (;;) {
                const std::size_t comma = value.find(',', begin);
                const std::string token =
                    text::lower(trim_blanks(std::string_view(value).substr(begin, comma - begin)));
                if (!token.empty() && token != "identity") codings.push_back(token);
                if (comma == std::string::npos) break;
                begin = comma + 1;
            }
        }
        for (const std::string& coding : codings) {
            if (coding != "chunked")
                return {HeadError{501, "Transfer-Encoding \"" + coding + "\" is not supported."}};
        }
        if (codings.size() > 1) return {HeadError{400, "Transfer-Encoding names chunked more than once."}};
        result.chunked = codings.size() == 1;
    }
    // Content-Length: missing or empty is 0 and a negative number means no body, as the earlier
    // servers of these clients read it; anything but an optionally signed run of digits is refused,
    // and so are repeats that disagree.
    std::optional<std::string> seen;
    for (const std::string& raw : request.values("Content-Length")) {
        if (seen && *seen != raw) return {HeadError{400, "Content-Length must be a whole number."}};
        seen = raw;
    }
    if (seen && !seen->empty()) {
        if (result.chunked)
            return {HeadError{400, "A request cannot carry both Content-Length and chunked encoding."}};
        std::string_view digits = *seen;
        bool negative = false;
        if (digits.front() == '+' || digits.front() == '-') {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        if (digits.empty() ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return {HeadError{400, "Content-Length must be a whole number."}};
        }
        if (negative) return result;
        const std::size_t significant = digits.find_first_not_of('0');
        if (significant == std::string_view::npos) return result;
        digits.remove_prefix(significant);
        // Nineteen digits always fit in 64 bits; more is beyond any limit anyway.
        result.length = digits.size() > 19 ? UINT64_MAX : std::stoull(std::string(digits));
    }
    return result;
}

}  // namespace orvenmark::support::http_head
