#pragma once
// The release gate as the pages apply it: the coming-soon message and the path gate of install
// runs. The gate's answer is read from the configuration at every call.
#include <string>

namespace orvenmark::installer {

// "{name} is coming soon and is currently unavailable in the manager.": the display name of the
// trimmed, lower-cased id, or the id exactly as given when it has none.
std::string plugin_softlaunch_message(const std::string& dcc_id);

// raw_path when the plugin is enabled, else empty text (the stored folder is left as it is).
std::string enabled_plugin_path(const std::string& dcc_id, const std::string& raw_path);

}  // namespace orvenmark::installer
