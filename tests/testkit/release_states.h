#pragma once
// The plugin release states a test starts from: every plugin of the pages enabled, some set apart.
#include <map>
#include <string>

namespace orvenmark::testkit {

// Stores plugin_release_states in config.json: "enabled" for every plugin the pages list, then the
// overrides (id -> state) on top.
void store_release_states(const std::map<std::string, std::string>& overrides = {});

}  // namespace orvenmark::testkit
