#pragma once
// Whether the main view has a Spotlight page, and whether it is fed live by the Spotlight service.
#include "manager/app/config.h"

namespace orvenmark::spotlight_gates {

// False in the static welcome mode or for a document that is not an object; else the document's
// enable_spotlight, defaulting to ENABLE_SPOTLIGHT.
bool spotlight_live_feed_enabled(const config::ConfigDocument& document);
// True in the static welcome mode; else spotlight_live_feed_enabled.
bool spotlight_feature_enabled(const config::ConfigDocument& document);

namespace detail {
bool live_feed_enabled(const config::ConfigDocument& document, bool static_mode, bool enable_default);
}

}  // namespace orvenmark::spotlight_gates
