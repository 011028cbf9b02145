#pragma once
// Starting the Manager anew. The successor is told the running process's id (the restart hand-off
// of instance_lock.h) so that it waits for this one to finish its shut-down instead of finding the
// lock still held.
#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <string>

namespace orvenmark::restart {

// The Manager's executable, fixed the first time it is asked (call it early, before a self-update
// can replace the file): manager_executable_from($APPIMAGE, the running program).
QString manager_executable();

// An AppImage runs from a mount that vanishes when it quits: the file to restart (and to replace
// on an update) is then the image named by appimage, when that is a regular file.
std::filesystem::path manager_executable_from(const std::optional<std::string>& appimage,
                                              const std::filesystem::path& running_program);

// Starts program as a separate process, with arguments (none by default) and without waiting for
// it, with the hand-off variable naming this process. Throws std::runtime_error when it cannot be
// started.
void start_successor(const QString& program, const QStringList& arguments = {});

// Starts the Manager's executable again, then quits the application, whose about-to-quit runs the
// main window's shut-down. A start that fails throws before anything quits.
void restart_manager();

}  // namespace orvenmark::restart
