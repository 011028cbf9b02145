#pragma once
// What the Applications page and the setup wizard build their plugin folders and engine runs from:
// the plugin rows in the order both list them, the row's folder picker, and the engine run's hooks.
#include "manager/app/config.h"
#include "manager/installer/engine_install_run.h"
#include "manager/installer/path_validation.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QObject;
class QWidget;

namespace orvenmark::gui {

class PathPicker;

struct PluginRowSpec {
    const char* dcc_id;
    const char* page_caption;    // translation key on the Applications page, or the text when literal
    const char* wizard_caption;  // translation key in the setup wizard, or the text when literal
    const char* hint;            // translation key, or the text when literal
    const char* icon;
    const char* config_key;
    bool literal;
};

inline constexpr PluginRowSpec PLUGIN_ROWS[] = {
    {"houdini", "setup.label.houdini", "wizard.label.houdini", "setup.hint.houdini", "houdini",
     config::key::HOUDINI_PREF_DIR.name, false},
    {"blender", "setup.label.blender", "wizard.label.blender", "setup.hint.blender", "blender",
     config::key::BLENDER_ADDONS_DIR.name, false},
    {"cinema4d", "setup.label.c4d", "wizard.label.c4d", "setup.hint.c4d", "cinema4d",
     config::key::CINEMA4D_PLUGINS_DIR.name, false},
    {"unreal", "setup.label.unreal", "wizard.label.unreal", "setup.hint.unreal", "unrealengine",
     config::key::UNREAL_ENGINE_DIR.name, false},
    {"maya", "setup.label.maya", "wizard.label.maya", "setup.hint.maya", "maya",
     config::key::MAYA_SCRIPTS_DIR.name, false},
    {"nuke", "setup.label.nuke", "wizard.label.nuke", "setup.hint.nuke", "nuke",
     config::key::NUKE_PLUGIN_DIR.name, false},
    {"aftereffects", "setup.label.ae", "wizard.label.ae", "setup.hint.ae", "aftereffects",
     config::key::AE_EXTENSIONS_DIR.name, false},
    {"photoshop", "Photoshop", "Photoshop", "Photoshop UXP plugin directory", "photoshop",
     config::key::PS_UXP_DIR.name, true},
    {"figma", "Figma", "Figma", "Figma plugin directory", "figma", config::key::FIGMA_PLUGIN_DIR.name, true},
};

// The short key of the folder check and detection for a DCC id (c4d for cinema4d, ...).
std::string validation_key_of(const std::string& dcc_id);

// The row's folder picker with the page's or the wizard's caption, its hint and icon, and the
// stored folder as first text. Houdini's starts empty: its stored folder shows only while still
// usable, which the detection decides.
PathPicker* make_plugin_picker(const PluginRowSpec& row, bool wizard_caption,
                               const config::ConfigDocument& doc, QWidget* parent);

// The engine run's hooks; the reinstall question is asked over parent while it still exists.
installer::EngineRunHooks engine_run_hooks(
    const std::function<bool(QWidget*, const std::filesystem::path&)>& confirm_reinstall,
    const std::function<bool(const std::filesystem::path&)>& engine_running_from,
    const std::function<comfyui_setup::InstallOptions(const std::filesystem::path&)>& options,
    QWidget* parent);

// Runs the release-state refresh on a worker, then `applied` on the UI thread while owner lives,
// whether the refresh worked or not (a failure is only logged: the gate keeps its last answer).
// Without a refresh, `applied` runs at once.
void refresh_release_states_then(const std::function<void()>& refresh, std::function<void()> applied,
                                 QObject* owner);

// The first folders of empty rows (detect_initial_folders) found on a worker, by validation key;
// on_done runs on the UI thread while owner lives, with nothing found when the detection failed.
using FoundFolders = std::map<std::string, std::string>;
void detect_folders_then(const std::string& houdini_stored, const std::vector<std::string>& keys,
                         const installer::ValidationProbes& probes,
                         std::function<void(const FoundFolders&)> on_done, QObject* owner);

}  // namespace orvenmark::gui
