/*
 * Performs a configured install as a fixed sequence of steps and returns one list of results.
 * run_full_install cleans the folder texts with normalize_path, and the callables it takes from
 * the options fetch plugin sources, link the bridge and provide ffmpeg. The step bodies run inside
 * Run::guarded, which turns an exception into a failed result so that later steps still run. Two
 * steps depend on the one before: linking needs a valid ComfyUI folder, and ffmpeg needs a
 * successful Houdini install. The other applications come from a table and share one loop.
 */
#include "manager/installer/full_install.h"

#include "manager/app/config.h"
#include "manager/engine/comfyui_root.h"
#include "manager/installer/engine_link.h"
#include "manager/installer/ffmpeg.h"
#include "manager/installer/install_fs.h"
#include "support/json_io.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"

namespace orvenmark::installer {

namespace fs = std::filesystem;

namespace {

// One row of the application table. The pointer to member lets the shared loop read the right
// folder out of FullInstallFolders without a branch per application.
struct AppStep {
    const char* step;
    const char* dcc_id;
    std::optional<std::string> FullInstallFolders::*folder;
};

// Row order is run order and so the order of the results. A new application needs a row here, a
// folder field, and an installer that find_dcc_installer knows by the same id.
const std::vector<AppStep>& app_steps() {
    static const std::vector<AppStep> steps = {
        {STEP_BLENDER, "blender", &FullInstallFolders::blender_addons_dir},
        {STEP_CINEMA4D, "cinema4d", &FullInstallFolders::cinema4d_plugins_dir},
        {STEP_UNREAL, "unreal", &FullInstallFolders::unreal_engine_dir},
        {STEP_MAYA, "maya", &FullInstallFolders::maya_scripts_dir},
        {STEP_MAX, "max", &FullInstallFolders::max_scripts_dir},
        {STEP_NUKE, "nuke", &FullInstallFolders::nuke_plugin_dir},
        {STEP_AFTEREFFECTS, "aftereffects", &FullInstallFolders::ae_extensions_dir},
        {STEP_PHOTOSHOP, "photoshop", &FullInstallFolders::ps_uxp_dir},
    };
    return steps;
}

// Collects the results and keeps the log and the list in step: every result gets its line.
class Run {
public:
    explicit Run(const InstallLog& on_log) : on_log_(on_log) {}

    void log(const std::string& line) const { emit_install_log(on_log_, line); }

    void finish(const std::string& step, bool ok, const std::string& message) {
        log((ok ? "[OK] " : "[FAIL] ") + step + ": " + message);
        results_.push_back({step, ok, message});
    }
    // Records a result without logging it, for callers whose line differs from finish's
    // [OK]/[FAIL] form. Such a caller has to write its own line, or the log falls out of step with
    // the list.
    void add(const std::string& step, bool ok, const std::string& message) {
        results_.push_back({step, ok, message});
    }

    // Runs one step; whatever it throws becomes that step's failure and the run goes on.
    void guarded(const std::string& step, const std::function<void()>& body) {
        // The count tells whether the body had already recorded its result when it threw. If so,
        // no second entry is added and the step stays at one result.
        const std::size_t before = results_.size();
        try {
            body();
        } catch (const std::exception& e) {
            qCWarning(lcInstaller, "%s failed: %s", step.c_str(), e.what());
            if (results_.size() == before) finish(step, false, e.what());
        } catch (...) {
            if (results_.size() == before) finish(step, false, "unknown error");
        }
    }

    // Looks at the newest result only, so it must be asked right after the step ran. A different
    // step name or an empty list gives false.
    bool last_ok(const std::string& step) const {
        return !results_.empty() && results_.back().step == step && results_.back().ok;
    }
    // Moves the list out, so this is the last call on a Run.
    std::vector<InstallStepResult> take() { return std::move(results_); }

private:
    // Held by reference: the callback passed to the constructor must outlive the Run.
    const InstallLog& on_log_;
    std::vector<InstallStepResult> results_;
};

InstallOutcome install_with_registry(const std::string& dcc_id, const fs::path& source,
                                     const fs::path& folder, const std::optional<fs::path>& comfyui) {
    const InstallerEntry* entry = find_dcc_installer(dcc_id);
    // An unknown id becomes an ordinary failed outcome, so the caller reports it like any other
    // install error.
    if (!entry) return {false, "No installer for " + dcc_id};
    return entry->install(source, folder, comfyui);
}

}  // namespace

FullInstallOptions default_full_install_options() {
    FullInstallOptions options;
    options.plugin_source = [](const std::string& dcc_id, const fs::path& bridge_dir,
                               const InstallLog& on_log) {
        return get_plugin_bridge_dir(dcc_id, bridge_dir, on_log);
    };
    // Leaves ensure_orvenmark_ffmpeg's other arguments at their defaults: no forced download, the
    // standard timeout and the process's own environment.
    options.ensure_ffmpeg = [](const InstallLog& on_log) { return ensure_orvenmark_ffmpeg(on_log); };
    options.link_engine = [](const fs::path& target, const fs::path& comfyui_root) {
        return create_comfyui_symlink(target, comfyui_root);
    };
    return options;
}

std::optional<fs::path> normalize_path(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string trimmed = text::trim(*value);
    // The lowered copy serves only the comparison, and the path keeps its letter case. For example
    // "  None " trims to "None", lowers to "none" and gives nothing, while "~/Maya" becomes the
    // Maya folder under the home folder.
    const std::string lowered = text::lower(trimmed);
    if (trimmed.empty() || lowered == "none" || lowered == "null") return std::nullopt;
    return fs::path(support::expand_user(trimmed, support::home_dir().string(), support::current_platform()));
}

void record_installed_version(const std::string& dcc_id, const fs::path& source) {
    try {
        const auto bytes = read_file_bytes(source / ".version");
        if (!bytes) return;
        std::string text = *bytes;
        // The mark would otherwise stay in front of the number. The bytes EF BB BF followed by
        // "1.4.2" and a newline end up as "1.4.2".
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
        const std::string version = text::trim(support::drop_invalid_utf8(text));
        // A blank file leaves the previously recorded version as it was.
        if (version.empty()) return;
        config::set_installed_version("plugins", version, dcc_id);
    } catch (const std::exception& e) {
        // The plugin is installed either way; only the version shown for it is older.
        qCWarning(lcInstaller, "Could not record the installed version of %s: %s", dcc_id.c_str(), e.what());
    }
}

std::vector<InstallStepResult> run_full_install(const fs::path& bridge_dir, const FullInstallFolders& folders,
                                                const InstallLog& on_log, const FullInstallOptions& given) {
    // Each callable falls back on its own, so a caller may set just one, such as ensure_ffmpeg,
    // and keep the real operations for the rest.
    const FullInstallOptions defaults = default_full_install_options();
    const auto plugin_source = given.plugin_source ? given.plugin_source : defaults.plugin_source;
    const auto ensure_ffmpeg = given.ensure_ffmpeg ? given.ensure_ffmpeg : defaults.ensure_ffmpeg;
    const auto link_engine = given.link_engine ? given.link_engine : defaults.link_engine;
    Run run(on_log);

    // This one value serves validation, linking and the Houdini package, so all three work on the
    // same resolved root.
    std::optional<fs::path> comfyui = normalize_path(folders.comfyui_path);
    if (comfyui) {
        try {
            if (auto root = resolve_comfyui_root(comfyui)) comfyui = *root;
        } catch (const std::exception&) {
            // An unreadable folder stays as given; its validation says what is wrong.
        }
    }
    // This check stands outside guarded, where an exception would end the whole run, hence the
    // error_code form. A folder that does not exist adds no result for validation or linking.
    std::error_code ec;
    if (comfyui && fs::exists(*comfyui, ec)) {
        run.log(std::string("[RUN] ") + STEP_VALIDATE_COMFYUI);
        run.guarded(STEP_VALIDATE_COMFYUI, [&] {
            const auto [ok, message] = validate_comfyui(*comfyui);
            run.finish(STEP_VALIDATE_COMFYUI, ok, message);
        });
        // Linking writes into the folder, so it waits until validation has accepted it.
        if (run.last_ok(STEP_VALIDATE_COMFYUI)) {
            run.guarded(STEP_BRIDGE_LINK, [&] {
                // The empty callback keeps the source's progress lines out of this step. Without a
                // Houdini source the bridge folder itself is linked.
                const auto houdini_source = plugin_source("houdini", bridge_dir, {});
                const fs::path target = houdini_source ? *houdini_source : bridge_dir;
                run.log(std::string("[RUN] ") + STEP_BRIDGE_LINK + ": linking into " + comfyui->string());
                const auto [ok, message] = link_engine(target, *comfyui);
                run.finish(STEP_BRIDGE_LINK, ok, message);
            });
        }
    }

    if (const auto houdini = normalize_path(folders.houdini_pref_dir)) {
        run.guarded(STEP_HOUDINI, [&] {
            run.log(std::string("[RUN] ") + STEP_HOUDINI + ": preparing plugin source");
            const auto source = plugin_source("houdini", bridge_dir, on_log);
            if (!source) {
                run.log(std::string("[FAIL] ") + STEP_HOUDINI + ": plugin download/source not available");
                run.add(STEP_HOUDINI, false, "Could not download Houdini plugin \u2014 check connection");
                return;
            }
            run.log(std::string("[RUN] ") + STEP_HOUDINI + ": installing to " + houdini->string());
            const auto [ok, message] = install_with_registry("houdini", *source, *houdini, comfyui);
            // record_installed_version catches its own standard exceptions, so trouble with the
            // version does not turn a finished install into a failed one.
            if (ok) record_installed_version("houdini", *source);
            run.finish(STEP_HOUDINI, ok, message);
        });
        // When Houdini was not configured or failed, ffmpeg is not tried and has no entry in the
        // results.
        if (run.last_ok(STEP_HOUDINI)) {
            run.guarded(STEP_FFMPEG, [&] {
                run.log(std::string("[RUN] ") + STEP_FFMPEG + ": ensuring local video dependency");
                const auto [ok, message] = ensure_ffmpeg(on_log);
                // Only the video workflows need ffmpeg: a missing one is a warning, not a failed install.
                run.log((ok ? "[OK] " : "[WARN] ") + std::string(STEP_FFMPEG) + ": " + message);
                run.add(STEP_FFMPEG, true, message);
            });
        }
    }

    for (const AppStep& app : app_steps()) {
        // For the Blender row this reads folders.blender_addons_dir. An application without a
        // folder is passed over silently, with neither a log line nor a result.
        const auto folder = normalize_path(folders.*(app.folder));
        if (!folder) continue;
        const std::string step = app.step;
        run.guarded(step, [&] {
            // Asked only after the folder check, so the skip is reported just for applications the
            // user configured. It counts as ok, which keeps a run with skips free of failures.
            if (!config::is_plugin_softlaunch_enabled(app.dcc_id)) {
                run.log("[SKIP] " + step + ": " + SOFT_LAUNCH_SKIP);
                run.add(step, true, SOFT_LAUNCH_SKIP);
                return;
            }
            run.log("[RUN] " + step + ": preparing plugin source");
            const auto source = plugin_source(app.dcc_id, bridge_dir, on_log);
            if (!source) {
                run.log("[FAIL] " + step + ": plugin download/source not available");
                run.add(step, false,
                        "Could not download " + step + " plugin \u2014 check your internet connection");
                // Leaves only this step's lambda; the loop goes on with the next application.
                return;
            }
            run.log("[RUN] " + step + ": installing to " + folder->string());
            // No ComfyUI folder is passed here; in this run only the Houdini installer receives
            // one.
            const auto [ok, message] = install_with_registry(app.dcc_id, *source, *folder, std::nullopt);
            if (ok) record_installed_version(app.dcc_id, *source);
            run.finish(step, ok, message);
        });
    }
    return run.take();
}

}  // namespace orvenmark::installer
