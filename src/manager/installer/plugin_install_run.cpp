#include "manager/installer/plugin_install_run.h"

#include "manager/app/bridge_dir.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/installer/dcc_installers.h"
#include "manager/updates/updater.h"
#include "support/paths.h"
#include "support/text.h"

#include <QString>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace orvenmark::installer {

SingleInstallDeps default_single_install_deps() {
    SingleInstallDeps deps;
    deps.resolve_source = [](const std::string& dcc_id, const InstallLog& log) {
        return get_plugin_bridge_dir(dcc_id, bridge::BRIDGE_DIR(), log);
    };
    deps.ensure_ffmpeg = [](const InstallLog& log) { return updater::ensure_orvenmark_ffmpeg(false, log); };
    return deps;
}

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
    if (!installer || dcc_id == "max") return {false, "No installer mapping for this plugin.", {}};
    const std::optional<fs::path> source = deps.resolve_source ? deps.resolve_source(dcc_id, log) : std::nullopt;
    if (!source) return {false, "Could not resolve/download plugin payload.", {}};
    const fs::path folder = support::expand_user(target, support::home_dir().string(), support::current_platform());

    std::optional<fs::path> engine;
    if (dcc_id == "houdini") engine = comfyui_paths::resolve_selected_comfyui_dir(comfyui_path);
    auto [ok, message] = installer->install(*source, folder, engine);
    if (ok && dcc_id == "houdini" && deps.ensure_ffmpeg) {
        std::pair<bool, std::string> ffmpeg;
        try {
            ffmpeg = deps.ensure_ffmpeg(log);
        } catch (const std::exception& e) {
            ffmpeg = {false, e.what()};
        }
        message += ffmpeg.first ? " | " + ffmpeg.second : " | [WARN] " + ffmpeg.second;
    }
    return {ok, message, read_source_version(*source)};
}

FullInstallFunction default_full_install() {
    return [](const FullInstallRequest&, const InstallLog&) -> std::vector<InstallStep> {
        throw std::runtime_error("The full install run is not available in this build.");
    };
}

FootprintCheck default_footprint_check() {
    return [](const std::string&, const std::string&) { return false; };
}

}  // namespace orvenmark::installer
