#include "manager/installer/softlaunch.h"

#include "manager/app/config.h"
#include "manager/installer/plugin_names.h"
#include "support/text.h"

namespace orvenmark::installer {

std::string plugin_softlaunch_message(const std::string& dcc_id) {
    const std::string normalized = text::lower(text::trim(dcc_id));
    std::string name = dcc_id;
    for (const auto& [id, display] : plugin_names::PLUGIN_DISPLAY_NAMES())
        if (id == normalized) name = display;
    return name + " is coming soon and is currently unavailable in the manager.";
}

std::string enabled_plugin_path(const std::string& dcc_id, const std::string& raw_path) {
    return config::is_plugin_softlaunch_enabled(dcc_id) ? raw_path : std::string();
}

}  // namespace orvenmark::installer
