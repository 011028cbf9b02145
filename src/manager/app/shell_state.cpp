/*
 * Works on the configuration document the caller passes in, except for the clean-up, which goes
 * through update_config to change the stored one. Missing legacy keys are no error.
 */
#include "manager/app/shell_state.h"

namespace orvenmark::shell_state {

bool remove_legacy_keys(config::ConfigDocument& doc) {
    if (!doc.is_object()) return false;
    bool removed = false;
    for (const config::TextKey& key : {config::key::RECRAFT_API_KEY, config::key::WORLDLABS_API_KEY}) {
        // The erase stands first because || would skip it once removed is true, leaving the second
        // key in place.
        removed = doc.erase(key.name) > 0 || removed;
    }
    return removed;
}

void clean_up_legacy_keys() {
    config::update_config([](config::ConfigDocument& doc) { remove_legacy_keys(doc); });
}

std::vector<std::pair<std::string, std::string>> setup_path_fields(const config::ConfigDocument& doc,
                                                                   const std::filesystem::path& comfyui_dir) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"comfyui", comfyui_dir.string()},
        {"houdini", config::get(doc, config::key::HOUDINI_PREF_DIR)},
    };
    for (const config::PathKey& key :
         {config::key::BLENDER_ADDONS_DIR, config::key::CINEMA4D_PLUGINS_DIR, config::key::UNREAL_ENGINE_DIR,
          config::key::MAYA_SCRIPTS_DIR, config::key::NUKE_PLUGIN_DIR, config::key::AE_EXTENSIONS_DIR}) {
        fields.emplace_back(key.name, config::get(doc, key));
    }
    return fields;
}

}  // namespace orvenmark::shell_state
