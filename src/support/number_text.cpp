#include "support/number_text.h"

#include "support/text.h"

#include <charconv>
#include <system_error>

namespace orvenmark::support {

std::optional<double> parse_number(std::string_view text) {
    const std::string s = text::trim(text);
    if (s.empty()) return std::nullopt;
    std::size_t start = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        start = 1;
    }
    if (start >= s.size() || s[start] == '+' || s[start] == '-') return std::nullopt;
    double value = 0;
    const char* first = s.data() + start;
    const char* last = s.data() + s.size();
    const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec != std::errc() || end != last) return std::nullopt;
    return negative ? -value : value;
}

std::string fixed_decimals(double value, int decimals) {
    // 1e308 in fixed form has 309 digits before the dot.
    char buffer[400];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                                         decimals < 0 ? 0 : decimals);
    if (ec != std::errc()) return {};
    return std::string(buffer, end);
}

}  // namespace orvenmark::support
