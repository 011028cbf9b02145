#pragma once
// Blank trimming and case folding of ASCII text, as the engine modules compare names, keys and lines.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace orvenmark::ascii {

inline bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

inline std::string trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

inline std::string rstrip(std::string text) {
    while (!text.empty() && is_space(text.back())) text.pop_back();
    return text;
}

inline std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace orvenmark::ascii
