/*
 * Starts an engine install or reinstall and routes the run's worker signals to the callbacks of
 * the page's view. Both entry points get one fresh signal object per run from connect_view and
 * hand it to the installer with the folder text and the hooks. The two kinds of run differ here in
 * a single flag, which decides where an error goes.
 */
#include "gui/engine/engine_run_controller.h"

#include "manager/app/exception_hooks.h"
#include "support/qt_text.h"

#include <QVariant>

#include <memory>
#include <utility>

namespace orvenmark::gui {

using exception_hooks::guarded;

tasks::WorkerSignalsPtr EngineRunController::connect_view(EngineRunView view, bool reinstall) {
    const tasks::WorkerSignalsPtr run_signals = tasks::make_worker_signals();
    auto* object = run_signals.get();
    // The five handlers outlive this call, so they share one copy of the view, which is freed with
    // the last of them.
    const auto shared = std::make_shared<EngineRunView>(std::move(view));
    connect(object, &tasks::WorkerSignals::log, this, guarded([shared](const QString& line) {
                if (shared->log) shared->log(line);
            }));
    connect(object, &tasks::WorkerSignals::stage, this,
            guarded([shared](int step, const QString& label, int total) {
                if (shared->stage) shared->stage(step, label, total);
            }));
    connect(object, &tasks::WorkerSignals::done, this, guarded([shared] {
                if (shared->done) shared->done();
            }));
    // An install has nothing to remove; a reinstall's errors are the removal's until it reports.
    auto removed = std::make_shared<bool>(!reinstall);
    // The flag is shared with the error handler. In a reinstall it starts false, so an error
    // before this result goes to removal_failed and one after it to install_failed. In an install
    // it starts true, so errors go to install_failed from the beginning.
    connect(object, &tasks::WorkerSignals::result, this, guarded([shared, removed](const QVariant&) {
                *removed = true;
                if (shared->removed) shared->removed();
            }));
    connect(object, &tasks::WorkerSignals::error, this, guarded([shared, removed](const QString& text) {
                const auto& failed = *removed ? shared->install_failed : shared->removal_failed;
                if (failed) failed(text);
            }));
    return run_signals;
}

installer::EngineRunStart EngineRunController::install(const QString& raw_path,
                                                       const installer::EngineRunHooks& hooks,
                                                       EngineRunView view) {
    return installer::start_engine_install(text::u(raw_path), hooks, connect_view(std::move(view), false));
}

installer::EngineRunStart EngineRunController::reinstall(const QString& raw_path,
                                                         const installer::EngineRunHooks& hooks,
                                                         EngineRunView view) {
    return installer::start_engine_reinstall(text::u(raw_path), hooks, connect_view(std::move(view), true));
}

}  // namespace orvenmark::gui
