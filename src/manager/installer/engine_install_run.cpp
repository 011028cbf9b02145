#include "manager/installer/engine_install_run.h"

#include "manager/app/task_pool.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/installer/install_runs.h"
#include "support/qt_text.h"

#include <QString>
#include <QVariant>

namespace fs = std::filesystem;

namespace orvenmark::installer {

namespace {

using text::q;

constexpr const char* kEngineRunDescription = "ComfyUI install";

comfyui_setup::InstallOptions options_for(const EngineRunHooks& hooks, const fs::path& folder) {
    comfyui_setup::InstallOptions options =
        hooks.options ? hooks.options(folder) : comfyui_setup::InstallOptions{};
    options.resolve_folder = [folder] { return folder; };
    return options;
}

// Starts the installer with callbacks that hold the sigs and the registration until it ends.
void launch_install(const tasks::WorkerSignalsPtr& sigs, const InstallRunHandle& registration,
                    const comfyui_setup::InstallOptions& options) {
    comfyui_setup::InstallCallbacks callbacks;
    callbacks.on_output = [sigs, registration](const std::string& line) { emit sigs->log(q(line)); };
    callbacks.on_stage = [sigs, registration](int step, const std::string& label, int total) {
        emit sigs->stage(step, q(label), total);
    };
    callbacks.on_error = [sigs, registration](const std::string& text) { emit sigs->error(q(text)); };
    callbacks.on_done = [sigs, registration] { emit sigs->done(); };
    comfyui_setup::install(std::move(callbacks), options);
}

InstallRunHandle register_engine_run(std::string* refusal) {
    return register_install_run({InstallRunKind::Engine, "", kEngineRunDescription}, refusal);
}

// Registers the run and stores its folder as the engine folder; an empty handle (start.message says
// why) when either fails.
InstallRunHandle claim_engine_folder(EngineRunStart& start, tasks::WorkerSignalsPtr run_signals) {
    InstallRunHandle registration = register_engine_run(&start.message);
    if (!registration) return registration;
    try {
        start.folder = comfyui_paths::set_configured_comfyui_dir(start.folder);
    } catch (const std::exception& e) {
        start.message = std::string("Could not store the ComfyUI folder: ") + e.what();
        return {};
    }
    start.run_signals = run_signals ? std::move(run_signals) : tasks::make_worker_signals();
    return registration;
}

}  // namespace

EngineRunStart start_engine_install(const std::string& raw_path, const EngineRunHooks& hooks,
                                    tasks::WorkerSignalsPtr run_signals) {
    EngineRunStart start;
    start.folder = comfyui_paths::resolve_selected_comfyui_dir(raw_path);
    InstallRunHandle registration = claim_engine_folder(start, std::move(run_signals));
    if (!registration) return start;
    launch_install(start.run_signals, registration, options_for(hooks, start.folder));
    start.status = EngineRunStatus::Started;
    return start;
}

EngineRunStart start_engine_reinstall(const std::string& raw_path, const EngineRunHooks& hooks,
                                      tasks::WorkerSignalsPtr run_signals) {
    EngineRunStart start;
    start.folder = comfyui_paths::resolve_selected_comfyui_dir(raw_path);
    const comfyui_setup::InstallOptions options = options_for(hooks, start.folder);
    // Only a managed engine is wiped: a folder the user typed that holds a ComfyUI of their own
    // (or anything else) is not ours to delete.
    if (!comfyui_setup::is_installed_at(start.folder, options.platform)) {
        start.message =
            "No Orvenmark ComfyUI installation found in " + start.folder.string() + ". Nothing was removed.";
        return start;
    }
    if (hooks.engine_running_from && hooks.engine_running_from(start.folder)) {
        start.message = "ComfyUI is running from " + start.folder.string() +
                        ". Stop it on the Engine page before reinstalling.";
        return start;
    }
    // Checked before the question too, so the user is not asked about a run that cannot start.
    if (!register_engine_run(&start.message)) return start;
    if (!hooks.confirm_reinstall || !hooks.confirm_reinstall(start.folder)) {
        start.status = EngineRunStatus::Declined;
        return start;
    }
    InstallRunHandle registration = claim_engine_folder(start, std::move(run_signals));
    if (!registration) return start;
    tasks::WorkerSignalsPtr sigs = start.run_signals;
    // Removing a whole environment takes a while; the install it then starts has a thread of its own.
    tasks::start_task(
        "ComfyUI reinstall",
        [sigs, registration, options] {
            try {
                comfyui_setup::uninstall([sigs](const std::string& line) { emit sigs->log(q(line)); }, true,
                                         options);
            } catch (const std::exception& e) {
                emit sigs->error(q(e.what()));
                return;
            }
            emit sigs->result(QVariant(QString::fromUtf8(ENGINE_RUN_REMOVED)));
            try {
                launch_install(sigs, registration, options);
            } catch (const std::exception& e) {
                emit sigs->error(q(e.what()));
            }
        },
        tasks::TaskLength::Long);
    start.status = EngineRunStatus::Started;
    return start;
}

}  // namespace orvenmark::installer
