#include "manager/spotlight/spotlight_gates.h"

#include "manager/spotlight/spotlight_switches.h"

namespace orvenmark::spotlight_gates {

bool detail::live_feed_enabled(const config::ConfigDocument& document, bool static_mode, bool enable_default) {
    if (static_mode || !document.is_object()) return false;
    return config::get_bool(document, config::key::ENABLE_SPOTLIGHT.name, enable_default);
}

bool spotlight_live_feed_enabled(const config::ConfigDocument& document) {
    return detail::live_feed_enabled(document, spotlight_switches::SPOTLIGHT_STATIC_WELCOME_MODE(),
                                     config::ENABLE_SPOTLIGHT());
}

bool spotlight_feature_enabled(const config::ConfigDocument& document) {
    if (spotlight_switches::SPOTLIGHT_STATIC_WELCOME_MODE()) return true;
    return spotlight_live_feed_enabled(document);
}

}  // namespace orvenmark::spotlight_gates
