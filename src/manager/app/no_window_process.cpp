/*
 * Registers a hook that edits the Windows creation arguments at launch, so it must be applied
 * before the process is started.
 */
#include "manager/app/no_window_process.h"

#include "manager/app/config.h"

#include <QProcess>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace orvenmark::config {

void apply_no_window_options(QProcess& process) {
#ifdef Q_OS_WIN
    const auto options = no_window_options(support::Platform::Windows);
    // Captured by value, since the hook runs after this function has returned.
    process.setCreateProcessArgumentsModifier([options](QProcess::CreateProcessArguments* args) {
        args->flags |= options.creation_flags;
        if (options.hide_window) {
            // Windows ignores wShowWindow without this flag.
            args->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
            args->startupInfo->wShowWindow = SW_HIDE;
        }
    });
#else
    (void)process;
#endif
}

}  // namespace orvenmark::config
