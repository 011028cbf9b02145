/*
 * Downloads a plugin release and installs it into the folder the configuration names for that
 * plugin. install_plugin_release notes the recorded version, downloads, passes the folder to
 * apply_plugin_update_to_configured_path and puts the old record back when that step fails. The
 * installers come in as callbacks in ReinstallServices, so a caller can supply its own; defaults()
 * wires up the real ones. Houdini has a route of its own with ffmpeg and a ComfyUI root, while the
 * other targets share one installer signature. Paths are read from the document the caller passes
 * in, but restoring a record writes to the stored configuration.
 */
#include "manager/updates/plugin_reinstall.h"

#include "manager/app/config.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/engine/comfyui_root.h"
#include "manager/installer/dcc_installers.h"
#include "manager/installer/ffmpeg.h"
#include "manager/installer/houdini.h"
#include "manager/update_client/updater.h"
#include "manager/updates/plugin_releases.h"
#include "support/json_text.h"
#include "support/paths.h"
#include "support/text.h"

namespace orvenmark::updater {

namespace fs = std::filesystem;

namespace {

// Every reinstall target has an installer in the registry; this answers only if one goes missing.
InstallAnswer no_installer(const std::string& what) {
    return {false, "No installer is registered for " + what + "."};
}

}  // namespace

const std::vector<ReinstallTarget>& reinstall_targets() {
    // dcc_id links three places: this table, the installer lookup in defaults() and the
    // services.installers map. An id added here without a registered installer makes its reinstall
    // answer Failed. The static list also keeps pointers to its entries valid for the whole run.
    static const std::vector<ReinstallTarget> targets = {
        {"houdini", config::key::HOUDINI_PREF_DIR.name, "No Houdini prefs path configured"},
        {"blender", config::key::BLENDER_ADDONS_DIR.name, "No Blender addons path configured"},
        {"cinema4d", config::key::CINEMA4D_PLUGINS_DIR.name, "No Cinema 4D plugins path configured"},
        {"unreal", config::key::UNREAL_ENGINE_DIR.name, "No Unreal project path configured"},
        {"maya", config::key::MAYA_SCRIPTS_DIR.name, "No Maya scripts path configured"},
        {"max", config::key::MAX_SCRIPTS_DIR.name, "No 3ds Max scripts path configured"},
        {"nuke", config::key::NUKE_PLUGIN_DIR.name, "No Nuke plugin path configured"},
        {"aftereffects", config::key::AE_EXTENSIONS_DIR.name, "No After Effects extensions path configured"},
        {"photoshop", config::key::PS_UXP_DIR.name, "No Photoshop UXP path configured"},
    };
    return targets;
}

ReinstallServices ReinstallServices::defaults() {
    ReinstallServices services;
    services.ensure_ffmpeg = [] { return installer::ensure_orvenmark_ffmpeg({}, false); };
    services.write_houdini_package = [](const fs::path& source, const fs::path& prefs,
                                        const std::optional<fs::path>& root) {
        return installer::write_houdini_package(source, prefs.string(), root);
    };
    services.comfyui_root = [] {
        return installer::resolve_comfyui_root(comfyui_paths::get_configured_comfyui_dir());
    };
    for (const auto& target : reinstall_targets()) {
        // Houdini is served by write_houdini_package and never looks in the installers map.
        if (target.dcc_id == "houdini") continue;
        const std::string id = target.dcc_id;
        const installer::InstallerEntry* entry = installer::find_dcc_installer(id);
        // A missing installer gets a callback that answers with a failure, so the user sees a
        // message naming the plugin instead of an empty slot being called.
        if (!entry || !entry->install) {
            services.installers[id] = [id](const fs::path&, const fs::path&) { return no_installer(id); };
            continue;
        }
        // The install function is copied into the callback, which therefore does not depend on the
        // entry pointer later.
        services.installers[id] = [install = entry->install](const fs::path& source, const fs::path& folder) {
            return install(source, folder, std::nullopt);
        };
    }
    return services;
}

ReinstallResult apply_plugin_update_to_configured_path(const std::string& dcc_id, const fs::path& source,
                                                       const support::Json& config_document,
                                                       const ReinstallServices& services) {
    const ReinstallTarget* target = nullptr;
    for (const auto& candidate : reinstall_targets())
        if (candidate.dcc_id == dcc_id) target = &candidate;
    if (!target) return {ReinstallOutcome::NoTarget, "No installer mapping for this plugin type"};
    // Anything thrown while reading the path or installing becomes a Failed result, so
    // install_plugin_release still reaches the step that restores the recorded version.
    try {
        // Trimmed before the expansion, so a blank in front of "~" does not keep the home folder
        // from being filled in.
        const std::string configured =
            support::expand_user(text::trim(config::get_string(config_document, target->config_key)),
                                 support::home_dir().string(), support::current_platform());
        if (dcc_id == "houdini") {
            std::string suffix;
            // Runs before the path check, so ffmpeg is provided for even when no Houdini path is
            // set, and its message is attached to whichever answer follows. A failure here is only
            // a warning: the text ends in " | [WARN] ..." while the outcome still depends on the
            // package step.
            if (services.ensure_ffmpeg) {
                const auto [ok, message] = services.ensure_ffmpeg();
                suffix = ok ? " | " + message : " | [WARN] " + message;
            }
            if (configured.empty()) return {ReinstallOutcome::NoTarget, target->no_target_message + suffix};
            const std::optional<fs::path> root =
                services.comfyui_root ? services.comfyui_root() : std::nullopt;
            if (!services.write_houdini_package)
                return {ReinstallOutcome::Failed, "No Houdini installer" + suffix};
            const auto [ok, message] = services.write_houdini_package(source, configured, root);
            return {ok ? ReinstallOutcome::Reinstalled : ReinstallOutcome::Failed, message + suffix};
        }
        if (configured.empty()) return {ReinstallOutcome::NoTarget, target->no_target_message};
        // A missing entry and an empty callback are treated alike, because calling an empty
        // std::function would throw.
        const auto installer = services.installers.find(dcc_id);
        if (installer == services.installers.end() || !installer->second)
            return {ReinstallOutcome::Failed, no_installer(dcc_id).second};
        const auto [ok, message] = installer->second(source, configured);
        return {ok ? ReinstallOutcome::Reinstalled : ReinstallOutcome::Failed, message};
    } catch (const std::exception& error) {
        return {ReinstallOutcome::Failed, error.what()};
    }
}

// Answers a copy, so the value outlives the document it was read from, and keeps it as JSON so
// that it can be written back unchanged whatever its type. Nothing means that no version was
// recorded, which restore_recorded_plugin_version turns into an erase.
std::optional<support::Json> recorded_plugin_version(const support::Json& config_document,
                                                     const std::string& dcc_id) {
    const support::Json* installed = json_text::member(config_document, config::key::INSTALLED_VERSIONS.name);
    const support::Json* plugins = installed ? json_text::member(*installed, "plugins") : nullptr;
    const support::Json* recorded = plugins ? json_text::member(*plugins, dcc_id) : nullptr;
    if (!recorded) return std::nullopt;
    return *recorded;
}

void restore_recorded_plugin_version(const std::string& dcc_id,
                                     const std::optional<support::Json>& recorded) {
    if (recorded) {
        config::update_config([&](config::ConfigDocument& doc) {
            auto& installed = doc[config::key::INSTALLED_VERSIONS.name];
            // Each level that is missing or not an object is made an empty object first, so the
            // assignment below has somewhere to go; other plugins' entries in an existing object
            // stay.
            if (!installed.is_object()) installed = support::Json::object();
            auto& plugins = installed["plugins"];
            if (!plugins.is_object()) plugins = support::Json::object();
            plugins[dcc_id] = *recorded;
        });
        return;
    }
    config::update_config([&](config::ConfigDocument& doc) {
        const auto installed = doc.find(config::key::INSTALLED_VERSIONS.name);
        // Erasing looks the levels up with find, because operator[] would add the missing keys. A
        // document without the record is left as it was.
        if (installed == doc.end() || !installed->is_object()) return;
        const auto plugins = installed->find("plugins");
        if (plugins != installed->end() && plugins->is_object()) plugins->erase(dcc_id);
    });
}

ReinstallResult install_plugin_release(const std::string& dcc_id, const std::string& filename,
                                       const std::string& version, const std::string& expected_sha256,
                                       const support::Json& config_document,
                                       const ReinstallServices& services) {
    // Taken before the download starts, so it holds the version from before this attempt.
    const std::optional<support::Json> recorded = recorded_plugin_version(config_document, dcc_id);
    const fs::path folder = download_plugin_update(dcc_id, filename, version, expected_sha256);
    ReinstallResult result =
        apply_plugin_update_to_configured_path(dcc_id, folder, config_document, services);
    // Only Failed puts the old record back; after NoTarget the record stays as the download step
    // left it.
    if (result.outcome == ReinstallOutcome::Failed) restore_recorded_plugin_version(dcc_id, recorded);
    return result;
}

}  // namespace orvenmark::updater
