#pragma once
// Plugin ids with their display names, and the short keys of the folder validation mapped to ids.
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::plugin_names {

// In the order the pages list the plugins. 3ds Max has an installer but no row on the pages, so it
// is not listed here (see display_name).
inline const std::vector<std::pair<std::string, std::string>>& PLUGIN_DISPLAY_NAMES() {
    static const std::vector<std::pair<std::string, std::string>> names = {
        {"houdini", "Houdini"},
        {"blender", "Blender"},
        {"cinema4d", "Cinema 4D"},
        {"unreal", "Unreal Engine"},
        {"maya", "Maya"},
        {"nuke", "Nuke"},
        {"aftereffects", "After Effects"},
        {"photoshop", "Photoshop"},
        {"figma", "Figma"},
    };
    return names;
}

// The display name of any DCC id, 3ds Max included; the id itself for an unknown one.
inline std::string display_name(const std::string& dcc_id) {
    if (dcc_id == "max") return "3ds Max";
    for (const auto& [id, name] : PLUGIN_DISPLAY_NAMES())
        if (id == dcc_id) return name;
    return dcc_id;
}

inline const std::vector<std::pair<std::string, std::string>>& PLUGIN_VALIDATION_KEY_TO_DCC_ID() {
    static const std::vector<std::pair<std::string, std::string>> keys = {
        {"houdini", "houdini"}, {"blender", "blender"}, {"c4d", "cinema4d"},
        {"unreal", "unreal"},   {"maya", "maya"},       {"nuke", "nuke"},
        {"ae", "aftereffects"}, {"ps", "photoshop"},    {"figma", "figma"},
    };
    return keys;
}

}  // namespace orvenmark::plugin_names
