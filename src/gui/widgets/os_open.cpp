/*
 * Resolves a path, picks the launch for the current platform and starts it. Opening and revealing
 * share launch_for and differ in the command builder they pass to it. The builders run nothing
 * themselves: they return an OsLaunch as plain data, and start() alone acts on it, either through
 * the desktop services or as a detached process.
 */
#include "gui/widgets/os_open.h"
#include "manager/app/no_window_process.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QUrl>

#ifdef Q_OS_WIN
#include "manager/app/config.h"

#include <windows.h>
#endif

#include <exception>

namespace orvenmark::gui {

namespace {

Q_LOGGING_CATEGORY(lc, "orvenmark.manager.gui")

bool start(const OsLaunch& launch) {
    // ShellOpen carries its path in the first argument and leaves the program empty, so an empty
    // list has nothing to open and counts as a failure.
    if (launch.kind == OsLaunch::Kind::ShellOpen) {
        return !launch.arguments.isEmpty() &&
               QDesktopServices::openUrl(QUrl::fromLocalFile(launch.arguments.front()));
    }
    QProcess process;
    process.setProgram(launch.program);
    process.setArguments(launch.arguments);
    config::apply_no_window_options(process);
    return process.startDetached();
}

// The builder runs after the path has been resolved, so it gets an absolute path that existed at
// that moment. A standard exception from any of the steps is logged and becomes false.
bool launch_for(const QString& path, OsLaunch (*command)(support::Platform, const QString&)) {
    try {
        const auto resolved = resolve_existing_path(path);
        if (!resolved) {
            return false;
        }
        const OsLaunch launch = command(support::current_platform(), *resolved);
        if (!start(launch)) {
            qCWarning(lc) << "could not start" << launch.program << "for" << *resolved;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        qCWarning(lc) << "opening a path failed:" << e.what();
        return false;
    }
}

}  // namespace

OsLaunch open_command(support::Platform platform, const QString& absolute_path) {
    switch (platform) {
        case support::Platform::Windows:
            return {OsLaunch::Kind::ShellOpen, {}, {absolute_path}};
        case support::Platform::MacOS:
            return {OsLaunch::Kind::Program, QStringLiteral("open"), {absolute_path}};
        case support::Platform::Linux:
            // Linux leaves the switch and takes the return below it, which also serves as the
            // fallback that gives every path through the function a result.
            break;
    }
    return {OsLaunch::Kind::Program, QStringLiteral("xdg-open"), {absolute_path}};
}

OsLaunch reveal_command(support::Platform platform, const QString& absolute_path) {
    switch (platform) {
        case support::Platform::Windows:
            // Explorer expects backslashes, while Qt paths use forward slashes: C:/work/a.txt is
            // passed as C:\work\a.txt.
            return {OsLaunch::Kind::Program,
                    QStringLiteral("explorer"),
                    {QStringLiteral("/select,"),
                     QString(absolute_path).replace(QLatin1Char('/'), QLatin1Char('\\'))}};
        case support::Platform::MacOS:
            return {OsLaunch::Kind::Program, QStringLiteral("open"), {QStringLiteral("-R"), absolute_path}};
        case support::Platform::Linux:
            break;
    }
    // xdg-open cannot select an item, so the file manager opens the folder that holds it.
    return {OsLaunch::Kind::Program, QStringLiteral("xdg-open"), {QFileInfo(absolute_path).absolutePath()}};
}

std::optional<QString> resolve_existing_path(const QString& path) {
    if (path.isEmpty() || path.contains(QChar(u'\0'))) {
        return std::nullopt;
    }
    // The tilde has to be expanded before the existence test, because QFileInfo would take it as
    // an ordinary folder name.
    const std::string expanded =
        support::expand_user(path.toStdString(), support::home_dir().string(), support::current_platform());
    const QFileInfo info(QString::fromStdString(expanded));
    // QFileInfo follows symbolic links, so a link whose target is gone counts as missing.
    if (!info.exists()) {
        return std::nullopt;
    }
    // cleanPath works on the text: /work/./a//b.txt becomes /work/a/b.txt.
    return QDir::cleanPath(info.absoluteFilePath());
}

bool open_path_in_os(const QString& path) {
    return launch_for(path, &open_command);
}

bool reveal_path_in_os(const QString& path) {
    return launch_for(path, &reveal_command);
}

}  // namespace orvenmark::gui
