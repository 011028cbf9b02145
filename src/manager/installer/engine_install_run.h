#pragma once
// The engine install and reinstall as one run, without widgets, for the Applications page and the
// setup wizard. A start resolves the typed folder, makes it the configured engine folder, registers
// the run (one engine run per process; never beside a run of all plugins) and starts the work.
// Progress comes back on the returned signals; the installer's callbacks hold them and the run's
// registration, so a page deleted mid-install only stops receiving.
//
// Signals: log(line) for every line, stage(step, label, total), error(text) once when the run
// fails, done() once when it succeeded. A reinstall first removes the folder (keeping its models)
// and emits result("removed") before the fresh install begins; an error before that is the
// removal's.
#include "manager/app/tasks.h"
#include "manager/engine/comfyui_setup.h"

#include <filesystem>
#include <functional>
#include <string>

namespace orvenmark::installer {

struct EngineRunHooks {
    // Asked on the calling thread before anything is removed; false (or none) keeps everything.
    std::function<bool(const std::filesystem::path& folder)> confirm_reinstall;
    // Whether the running managed engine was started from folder.
    std::function<bool(const std::filesystem::path& folder)> engine_running_from;
    // The installer's options for the folder (tests point them at fakes). Default: the product's.
    std::function<comfyui_setup::InstallOptions(const std::filesystem::path& folder)> options;
};

enum class EngineRunStatus { Started, Refused, Declined };

struct EngineRunStart {
    EngineRunStatus status = EngineRunStatus::Refused;
    std::filesystem::path folder;         // the resolved engine folder
    std::string message;                  // why it was refused
    tasks::WorkerSignalsPtr run_signals;  // set when started
};

inline constexpr const char* ENGINE_RUN_REMOVED = "removed";

// Call from the UI thread. Connect to run_signals before the call (a fast run reports before the
// call returns); without them the run makes its own, returned in the start.
EngineRunStart start_engine_install(const std::string& raw_path, const EngineRunHooks& hooks = {},
                                    tasks::WorkerSignalsPtr run_signals = nullptr);
EngineRunStart start_engine_reinstall(const std::string& raw_path, const EngineRunHooks& hooks = {},
                                      tasks::WorkerSignalsPtr run_signals = nullptr);

}  // namespace orvenmark::installer
