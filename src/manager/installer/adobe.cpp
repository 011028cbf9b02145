#include "manager/installer/adobe.h"

#include "manager/app/config.h"
#include "manager/installer/install_fs.h"
#include "manager/installer/install_result.h"
#include "support/text.h"

#include <QSettings>
#include <QString>

#include <algorithm>

namespace orvenmark::installer {

namespace fs = std::filesystem;
using support::Platform;

namespace {

fs::path expand_home(const fs::path& path, const config::DccContext& ctx) {
    return fs::path(support::expand_user(path.string(), ctx.home.string(), ctx.platform));
}

// The rule both Adobe folders share; word is "CEP" or "UXP", app the application's folder name.
fs::path resolve_adobe_dir(const std::optional<fs::path>& path, config::AdobeExtensions kind,
                           const char* word, const char* app, const config::DccContext& ctx) {
    if (!path || path->empty()) return config::adobe_extensions_dir(kind, ctx);
    const std::string text = path->string();
    const auto parts = config::path_components(text, ctx.platform);
    const auto has = [&](const char* name) {
        return std::find(parts.begin(), parts.end(), name) != parts.end();
    };
    if (has(word) && has("extensions")) return *path;
    if (text::contains(text, app) || has("Plug-ins")) return config::adobe_extensions_dir(kind, ctx);
    return *path;
}

support::ProcessResult run_with(const AdobeOptions& options, const support::ProcessOptions& process) {
    return options.run ? options.run(process) : support::run_process(process);
}

void default_install_staged(const fs::path& staged, const fs::path& dest) {
    replace_folder_staged(dest, {staged}, [&](const fs::path& staging) { copy_tree(staged, staging); });
}

bool set_registry_value_native(const std::string& key, const std::string& name, const std::string& value) {
#ifdef Q_OS_WIN
    QSettings settings(QStringLiteral("HKEY_CURRENT_USER\\") + QString::fromStdString(key),
                       QSettings::NativeFormat);
    settings.setValue(QString::fromStdString(name), QString::fromStdString(value));
    settings.sync();
    return settings.status() == QSettings::NoError;
#else
    (void)key;
    (void)name;
    (void)value;
    return false;
#endif
}

}  // namespace

AdobeOptions default_adobe_options() {
    AdobeOptions options;
    options.run = support::run_process;
    options.set_user_registry_value = set_registry_value_native;
    options.install_staged = default_install_staged;
    return options;
}

fs::path resolve_ae_extensions_dir(const std::optional<fs::path>& path, const config::DccContext& ctx) {
    return resolve_adobe_dir(path, config::AdobeExtensions::Cep, "CEP", "Adobe After Effects", ctx);
}

fs::path resolve_ps_uxp_dir(const std::optional<fs::path>& path, const config::DccContext& ctx) {
    return resolve_adobe_dir(path, config::AdobeExtensions::Uxp, "UXP", "Adobe Photoshop", ctx);
}

std::vector<std::string> cep_debug_registry_keys() {
    std::vector<std::string> keys;
    for (int n = CEP_DEBUG_MIN_CSXS; n <= CEP_DEBUG_MAX_CSXS; ++n)
        keys.push_back("Software\\Adobe\\CSXS." + std::to_string(n));
    return keys;
}

void enable_cep_debug_mode(const AdobeOptions& options) {
    try {
        switch (options.context.platform) {
            case Platform::MacOS:
                for (int n = CEP_DEBUG_MIN_CSXS; n <= CEP_DEBUG_MAX_CSXS; ++n) {
                    support::ProcessOptions process;
                    process.argv = {"defaults", "write", "com.adobe.CSXS." + std::to_string(n),
                                    "PlayerDebugMode", "1"};
                    process.timeout = CEP_DEFAULTS_TIMEOUT;
                    process.tail_lines = 0;
                    const auto result = run_with(options, process);
                    // A tool that is missing or hangs will do the same for the next version.
                    if (!result.started || result.timed_out) break;
                }
                break;
            case Platform::Windows: {
                const auto set = options.set_user_registry_value ? options.set_user_registry_value
                                                                 : set_registry_value_native;
                for (const auto& key : cep_debug_registry_keys()) {
                    try {
                        set(key, "PlayerDebugMode", "1");
                    } catch (const std::exception&) {
                        // The next version may still take it.
                    }
                }
                break;
            }
            case Platform::Linux:
                break;
        }
    } catch (const std::exception&) {
        // Debug mode only lets the unsigned extension load; the install itself stands.
    }
}

InstallOutcome install_aftereffects_plugin(const fs::path& bridge_dir,
                                           const std::optional<fs::path>& ae_extensions_dir,
                                           const AdobeOptions& options) {
    const fs::path payload = bridge_dir / "aftereffects" / AE_EXTENSION_ID;
    if (!is_folder(payload)) return {false, "AE extension source not found: " + payload.string()};
    const fs::path folder = resolve_ae_extensions_dir(ae_extensions_dir, options.context);
    const fs::path installed = folder / AE_EXTENSION_ID;
    try {
        fs::create_directories(folder);
        install_payload(installed, payload, bridge_dir, fs::path("sidecar/core"));
    } catch (const std::exception& e) {
        return {false, std::string("Failed to install AE extension: ") + e.what()};
    }
    enable_cep_debug_mode(options);
    return {true, format_install_result(
                      "Installed After Effects extension", installed.string(),
                      {{"extension_dir", path_status(installed, PathKind::Dir)},
                       {"manifest", path_status(installed / "CSXS" / "manifest.xml", PathKind::File)},
                       {"sidecar_core", path_status(installed / "sidecar" / "core", PathKind::Dir)}})};
}

std::string shell_single_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string applescript_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string admin_copy_shell_command(const fs::path& staged, const fs::path& dest) {
    const std::string s = shell_single_quote(staged.string());
    const std::string d = shell_single_quote(dest.string());
    const std::string n = shell_single_quote(dest.string() + STAGING_SUFFIX);
    const std::string o = shell_single_quote(dest.string() + RETIRED_SUFFIX);
    // The new copy is complete beside the old one before the old one moves; a failed swap puts the
    // old folder back, so the destination is always one whole install.
    return "rm -rf " + n + " " + o + " && cp -R " + s + " " + n + " && { if [ -e " + d + " ] || [ -L " + d +
           " ]; then mv " + d + " " + o + "; fi; } && if mv " + n + " " + d + "; then rm -rf " + o +
           "; else if [ -e " + o + " ]; then mv " + o + " " + d + "; fi; rm -rf " + n + "; exit 1; fi";
}

std::string admin_copy_applescript(const fs::path& staged, const fs::path& dest) {
    return "do shell script \"" + applescript_escape(admin_copy_shell_command(staged, dest)) +
           "\" with administrator privileges";
}

InstallOutcome install_photoshop_plugin(const fs::path& bridge_dir, const std::optional<fs::path>& ps_uxp_dir,
                                        const AdobeOptions& options) {
    const fs::path payload = bridge_dir / "photoshop" / PS_PLUGIN_ID;
    if (!is_folder(payload)) return {false, "PS plugin source not found: " + payload.string()};
    const fs::path folder = resolve_ps_uxp_dir(ps_uxp_dir, options.context);
    const fs::path dest = folder / PS_PLUGIN_ID;

    const fs::path staging_root =
        (options.data_dir.empty() ? config::get_orvenmark_data_dir() : options.data_dir) /
        PS_STAGING_DIR_NAME;
    const fs::path staged = staging_root / PS_PLUGIN_ID;
    try {
        remove_entry(staged);
        fs::create_directories(staging_root);
        copy_tree(payload, staged);
        if (is_folder(bridge_dir / "core")) {
            remove_entry(staged / "sidecar" / "core");
            copy_tree(bridge_dir / "core", staged / "sidecar" / "core");
        }
    } catch (const std::exception& e) {
        return {false, std::string("Failed to stage PS plugin: ") + e.what()};
    }

    const auto success = [&](std::vector<ExtraItem> extras) -> InstallOutcome {
        return {true, format_install_result(
                          "Installed Photoshop UXP plugin", dest.string(),
                          {{"plugin_dir", path_status(dest, PathKind::Dir)},
                           {"manifest", path_status(dest / "manifest.json", PathKind::File)},
                           {"sidecar_core", path_status(dest / "sidecar" / "core", PathKind::Dir)}},
                          extras)};
    };
    try {
        fs::create_directories(folder);
        const auto install = options.install_staged ? options.install_staged : default_install_staged;
        install(staged, dest);
        return success({{"staging", staged.string()}});
    } catch (const std::exception& e) {
        if (!is_permission_error(e)) return {false, std::string("Failed to install PS plugin: ") + e.what()};
    }

    if (options.context.platform != Platform::MacOS)
        return {false, "Permission denied: " + dest.string() + " \u2014 run the Manager as administrator"};
    try {
        support::ProcessOptions process;
        process.argv = {"osascript", "-e", admin_copy_applescript(fs::absolute(staged), fs::absolute(dest))};
        process.timeout = ADMIN_COPY_TIMEOUT;
        const auto result = run_with(options, process);
        if (result.timed_out) return {false, "Admin authorization timed out"};
        if (!result.started) return {false, "Failed to install PS plugin with admin rights: " + result.error};
        if (result.exit_code != 0) return {false, "Admin install failed: " + support::output_text(result)};
        return success({{"staging", staged.string()}, {"install_mode", "admin_copy"}});
    } catch (const std::exception& e) {
        return {false, std::string("Failed to install PS plugin with admin rights: ") + e.what()};
    }
}

bool plugin_footprint_examined(const std::string& dcc_id) {
    const std::string id = text::lower(text::trim(dcc_id));
    return id == "nuke" || id == "blender" || id == "unreal" || id == "aftereffects";
}

bool plugin_footprint_missing(const std::string& dcc_id, const std::string& target_dir,
                              const config::DccContext& ctx) {
    try {
        if (text::trim(target_dir).empty()) return false;
        const fs::path target = expand_home(fs::path(target_dir), ctx);
        const std::string id = text::lower(text::trim(dcc_id));
        fs::path folder;
        if (id == "nuke")
            folder = target / "orvenmark";
        else if (id == "blender")
            folder = blender_addons_root(target) / "orvenmark_bridge";
        else if (id == "unreal")
            folder = unreal_project_dir(target) / "Plugins" / "OrvenmarkPlugin";
        else if (id == "aftereffects")
            folder = resolve_ae_extensions_dir(target, ctx) / AE_EXTENSION_ID;
        else
            return false;
        std::error_code ec;
        if (!fs::is_directory(fs::status(folder, ec)) || ec) return true;
        fs::directory_iterator it(folder, ec);
        if (ec) return true;
        return it == fs::directory_iterator();
    } catch (...) {
        return true;
    }
}

}  // namespace orvenmark::installer
