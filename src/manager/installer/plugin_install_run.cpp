/*
 * Supplies the default callbacks of a plugin install run and the routine that installs one plugin.
 * A single install picks the installer for the id, resolves a source folder, runs the installer on
 * it and reports the version marked in that source. The full install instead takes its bridge
 * folder from the request, spreads the requested targets over per-application folder slots and
 * converts the step results. Nothing is shared between calls here; progress goes through the log
 * callback.
 */
#include "manager/installer/plugin_install_run.h"

#include "manager/app/bridge_dir.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/installer/adobe.h"
#include "manager/installer/dcc_installers.h"
#include "manager/installer/ffmpeg.h"
#include "manager/installer/full_install.h"
#include "support/paths.h"
#include "support/text.h"

#include <QString>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace orvenmark::installer {

SingleInstallDeps default_single_install_deps() {
    SingleInstallDeps deps;
    // BRIDGE_DIR() is evaluated at each resolution, not when the deps are built.
    deps.resolve_source = [](const std::string& dcc_id, const InstallLog& log) {
        return get_plugin_bridge_dir(dcc_id, bridge::BRIDGE_DIR(), log);
    };
    deps.ensure_ffmpeg = [](const InstallLog& log) { return ensure_orvenmark_ffmpeg(log); };
    return deps;
}

// Returns "" when the marker can't be opened. Bytes EF BB BF followed by "1.4\n" give "1.4": the
// byte order mark is cut first, then the text is decoded and trimmed.
std::string read_source_version(const fs::path& source) {
    std::ifstream in(source / ".version", std::ios::binary);
    if (!in) return {};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string raw = bytes.str();
    if (raw.rfind("\xEF\xBB\xBF", 0) == 0) raw.erase(0, 3);
    // Decoding drops what is not UTF-8 (it becomes U+FFFD, removed here).
    QString decoded = QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
    decoded.remove(QChar(0xFFFD));
    return text::trim(decoded.toStdString());
}

SingleInstallResult install_single_plugin(const std::string& dcc_id, const std::string& target,
                                          const std::string& comfyui_path, const InstallLog& log,
                                          const SingleInstallDeps& deps) {
    const InstallerEntry* installer = find_dcc_installer(dcc_id);
    // Checked before the source is resolved, so a refused id never starts a download.
    if (!installer || dcc_id == "max") return {false, "No installer mapping for this plugin.", {}};
    const std::optional<fs::path> source =
        deps.resolve_source ? deps.resolve_source(dcc_id, log) : std::nullopt;
    if (!source) return {false, "Could not resolve/download plugin payload.", {}};
    const fs::path folder =
        support::expand_user(target, support::home_dir().string(), support::current_platform());

    std::optional<fs::path> engine;
    // Stays empty for every other id; only the Houdini installer is handed an engine folder.
    if (dcc_id == "houdini") engine = comfyui_paths::resolve_selected_comfyui_dir(comfyui_path);
    auto [ok, message] = installer->install(*source, folder, engine);
    // Runs only after a successful Houdini install. Its outcome only extends the message: a
    // failure or a std::exception adds " | [WARN] ..." and leaves ok true.
    if (ok && dcc_id == "houdini" && deps.ensure_ffmpeg) {
        std::pair<bool, std::string> ffmpeg;
        try {
            ffmpeg = deps.ensure_ffmpeg(log);
        } catch (const std::exception& e) {
            ffmpeg = {false, e.what()};
        }
        message += ffmpeg.first ? " | " + ffmpeg.second : " | [WARN] " + ffmpeg.second;
    }
    // The version is filled in even when ok is false, so check ok before recording it as
    // installed.
    return {ok, message, read_source_version(*source)};
}

FullInstallFunction default_full_install() {
    return [](const FullInstallRequest& request, const InstallLog& log) {
        FullInstallFolders folders;
        if (request.comfyui_dir) folders.comfyui_path = request.comfyui_dir->string();
        using Slot = std::pair<const char*, std::optional<std::string>*>;
        // Each slot points into the local folders, so the loop below fills that struct directly.
        // An id absent from this table is ignored, and if an id occurs twice the later folder
        // wins.
        const Slot fields[] = {
            {"houdini", &folders.houdini_pref_dir},       {"blender", &folders.blender_addons_dir},
            {"cinema4d", &folders.cinema4d_plugins_dir},  {"unreal", &folders.unreal_engine_dir},
            {"maya", &folders.maya_scripts_dir},          {"nuke", &folders.nuke_plugin_dir},
            {"aftereffects", &folders.ae_extensions_dir}, {"photoshop", &folders.ps_uxp_dir},
        };
        for (const auto& [id, folder] : request.targets) {
            if (!folder) continue;
            for (const auto& [slot_id, slot] : fields)
                if (id == slot_id) *slot = folder->string();
        }
        std::vector<InstallStep> steps;
        for (const InstallStepResult& step : run_full_install(request.bridge_dir, folders, log))
            steps.push_back({step.step, step.ok, step.message});
        return steps;
    };
}

FootprintCheck default_footprint_check() {
    return [](const std::string& dcc_id, const std::string& folder) {
        return plugin_footprint_missing(dcc_id, folder);
    };
}

}  // namespace orvenmark::installer
