#pragma once
// What the main window reads and tidies in the configuration, kept apart from its widgets.
#include "manager/app/config.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::shell_state {

// Drops the older provider keys (recraft_api_key, worldlabs_api_key) from the document. True when
// one was there, so the caller knows the document needs saving.
bool remove_legacy_keys(config::ConfigDocument& doc);
// Drops them from config.json itself, read, changed and written under the configuration lock, so
// what another thread stored since the caller read its copy (release states) is kept.
void clean_up_legacy_keys();

// The Applications page's path fields as the configuration has them, field id to path, refilled
// when the setup wizard closes: "comfyui" (the given managed engine folder), "houdini", then the
// other applications' folder keys by their key names.
std::vector<std::pair<std::string, std::string>> setup_path_fields(const config::ConfigDocument& doc,
                                                                   const std::filesystem::path& comfyui_dir);

}  // namespace orvenmark::shell_state
