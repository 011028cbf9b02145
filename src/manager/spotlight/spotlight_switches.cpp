/*
 * Turns an environment variable into a yes or no that holds for the whole process.
 */
#include "manager/spotlight/spotlight_switches.h"
#include "support/text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace orvenmark::spotlight_switches {

bool is_truthy_switch(std::optional<std::string_view> value) {
    if (!value) return false;
    const std::string lower = text::lower(text::trim(*value));
    return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

bool SPOTLIGHT_STATIC_WELCOME_MODE() {
    static const bool value = [] {
        // getenv gives null for an unset variable, and a string_view must not be built from null,
        // so that case becomes nullopt and reads as false.
        const char* text = std::getenv("ORVENMARK_SPOTLIGHT_STATIC");
        return is_truthy_switch(text ? std::optional<std::string_view>(text) : std::nullopt);
    }();
    return value;
}

}  // namespace orvenmark::spotlight_switches
