#pragma once
// The switches the Spotlight feed reads, fixed at start-up.
#include <optional>
#include <string_view>

namespace orvenmark::spotlight_switches {

inline constexpr bool SPOTLIGHT_TAB_TEMP_DISABLED = false;
inline constexpr double SPOTLIGHT_TRANSITION_SPEED = 0.4;

// "1", "on", "yes", "true" in any case, surrounding blanks ignored.
bool is_truthy_switch(std::optional<std::string_view> value);

// True when ORVENMARK_SPOTLIGHT_STATIC is truthy; read once.
bool SPOTLIGHT_STATIC_WELCOME_MODE();

}  // namespace orvenmark::spotlight_switches
