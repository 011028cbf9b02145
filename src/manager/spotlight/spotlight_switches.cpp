#include "manager/spotlight/spotlight_switches.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace orvenmark::spotlight_switches {

bool is_truthy_switch(std::optional<std::string_view> value) {
    if (!value) return false;
    std::string_view text = *value;
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

bool SPOTLIGHT_STATIC_WELCOME_MODE() {
    static const bool value = [] {
        if (!SPOTLIGHT_API_AVAILABLE) return true;
        const char* text = std::getenv("ORVENMARK_SPOTLIGHT_STATIC");
        return is_truthy_switch(text ? std::optional<std::string_view>(text) : std::nullopt);
    }();
    return value;
}

}  // namespace orvenmark::spotlight_switches
