#pragma once
// The Manager's start, from the first line of the process to the running event loop.
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QApplication;
class QElapsedTimer;

namespace orvenmark::gui {

class ManagerSplash;

// The whole start; returns the process's exit status: 0 when another instance already runs, 1 when
// the start fails before the event loop or the main window cannot be built, else the loop's status.
int run_manager(int argc, char** argv);

// The one place the main window is built.
std::unique_ptr<QWidget> build_main_window();

using MainWindowFactory = std::function<std::unique_ptr<QWidget>()>;
// Shows a critical message (title, text) and waits until the user closes it.
using FatalPresenter = std::function<void(const QString& title, const QString& text)>;

// The text of the fatal start-up message, naming the diagnostics file.
QString fatal_startup_message(const QString& diagnostics_path);

// Appends "[fatal-startup] <error>" to the diagnostics file and shows the fatal message (a critical
// message box without a parent; on the standard output when no box can be shown).
void show_fatal_startup_message(const QString& error_text, const FatalPresenter& present = {});

// From the splash to the end of the event loop: splash at 0.0 then 0.15, the window built (the fatal
// message and status 1 when that throws), 0.6, about-to-quit closes the window, 0.85, then the ten
// steps to the shown window, and the event loop.
int show_main_window_and_run(QApplication& app, const QString& splash_icon, const MainWindowFactory& build,
                             const FatalPresenter& present = {});
// The same with a splash already on screen since since_splash started.
int show_main_window_and_run(QApplication& app, std::unique_ptr<ManagerSplash> splash,
                             const QElapsedTimer& since_splash, const MainWindowFactory& build,
                             const FatalPresenter& present = {});

}  // namespace orvenmark::gui
