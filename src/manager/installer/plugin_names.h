#pragma once
// Plugin ids with their display names, and the short keys of the folder validation mapped to ids.
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::plugin_names {

// In the order the pages list the plugins.
inline const std::vector<std::pair<std::string, std::string>>& PLUGIN_DISPLAY_NAMES() {
    static const std::vector<std::pair<std::string, std::string>> names = {
        {"houdini", "Houdini"},           {"blender", "Blender"}, {"cinema4d", "Cinema 4D"},
        {"unreal", "Unreal Engine"},      {"maya", "Maya"},       {"nuke", "Nuke"},
        {"aftereffects", "After Effects"}, {"photoshop", "Photoshop"}, {"figma", "Figma"},
    };
    return names;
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
