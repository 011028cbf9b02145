/*
 * Replaces the running Manager by starting its executable as a detached process that carries our
 * pid in its environment, then asking the event loop to end. The two overlap for a while, and the
 * successor's wait on that pid bridges the overlap.
 */
#include "manager/app/restart.h"
#include "manager/app/no_window_process.h"

#include "manager/app/bridge_dir.h"
#include "manager/app/instance_lock.h"
#include "support/log.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#ifdef Q_OS_WIN
#include "manager/app/config.h"

#include <windows.h>
#endif

namespace orvenmark::restart {

std::filesystem::path manager_executable_from(const std::optional<std::string>& appimage,
                                              const std::filesystem::path& running_program) {
    if (appimage && !appimage->empty()) {
        std::error_code ec;
        // The error_code overload makes a missing or unreadable path fall back to the running
        // program instead of throwing.
        if (std::filesystem::is_regular_file(*appimage, ec)) return std::filesystem::path(*appimage);
    }
    return running_program;
}

QString manager_executable() {
    // The lambda runs once, on the first call, so later changes to APPIMAGE have no effect.
    static const QString program = [] {
        const char* appimage = std::getenv("APPIMAGE");
        return QString::fromStdString(
            manager_executable_from(appimage ? std::optional<std::string>(appimage) : std::nullopt,
                                    bridge::executable_path())
                .string());
    }();
    return program;
}

void start_successor(const QString& program, const QStringList& arguments) {
    if (program.isEmpty()) throw std::runtime_error("Cannot restart: the Manager's executable is unknown.");
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // A copy: the pid is added for the child only, and our own environment stays unchanged.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(instance_lock::RESTART_WAIT_PID_ENV),
                       QString::number(instance_lock::current_pid()));
    process.setProcessEnvironment(environment);
    // Must come before startDetached, which uses these options.
    config::apply_no_window_options(process);
    qint64 pid = 0;
    if (!process.startDetached(&pid)) {
        throw std::runtime_error("Cannot restart the Manager (" + program.toStdString() +
                                 "): " + process.errorString().toStdString());
    }
    qCInfo(lcGui) << "Started the Manager anew as process" << pid;
}

void restart_manager() {
    start_successor(manager_executable());
    // Only reached when the start succeeded; quit merely asks the event loop to end, so this
    // function still returns to its caller.
    QCoreApplication::quit();
}

}  // namespace orvenmark::restart
