#pragma once
// Starting the Manager anew. The successor is told the running process's id (the restart hand-off
// of instance_lock.h) so that it waits for this one to finish its shut-down instead of finding the
// lock still held.
#include <QString>

namespace orvenmark::restart {

// The Manager's executable, fixed the first time it is asked (call it early, before a self-update
// can replace the file).
QString manager_executable();

// Starts program as a separate process, without arguments and without waiting for it, with the
// hand-off variable naming this process. Throws std::runtime_error when it cannot be started.
void start_successor(const QString& program);

// Starts the Manager's executable again, then quits the application, whose about-to-quit runs the
// main window's shut-down. A start that fails throws before anything quits.
void restart_manager();

}  // namespace orvenmark::restart
