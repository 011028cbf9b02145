#include "manager/spotlight/spotlight_gates.h"

#include "manager/spotlight/spotlight_switches.h"
#include "manager/spotlight/spotlight_values.h"

namespace orvenmark::spotlight_gates {

bool detail::live_feed_enabled(const config::ConfigDocument& document, bool static_mode,
                               bool enable_default) {
    if (spotlight_switches::SPOTLIGHT_TAB_TEMP_DISABLED) return false;
    if (static_mode || !document.is_object()) return false;
    // Hand-written documents hold "yes", 1 or "" here as often as true and false, so the key
    // counts by its truth rather than by its type.
    const auto it = document.find(config::key::ENABLE_SPOTLIGHT.name);
    if (it == document.end()) return enable_default;
    return spotlight_values::truthy(*it);
}

bool spotlight_live_feed_enabled(const config::ConfigDocument& document) {
    return detail::live_feed_enabled(document, spotlight_switches::SPOTLIGHT_STATIC_WELCOME_MODE(),
                                     config::ENABLE_SPOTLIGHT());
}

bool spotlight_feature_enabled(const config::ConfigDocument& document) {
    if (spotlight_switches::SPOTLIGHT_TAB_TEMP_DISABLED) return false;
    if (spotlight_switches::SPOTLIGHT_STATIC_WELCOME_MODE()) return true;
    return spotlight_live_feed_enabled(document);
}

}  // namespace orvenmark::spotlight_gates
