#pragma once
// A session logout or `kill` sends SIGTERM; quitting through the event loop lets the window run its
// shut-down (stop the engine it started, mark state.json not running) instead of dying mid-write.
class QCoreApplication;

namespace orvenmark::gui {

// SIGTERM, SIGINT and SIGHUP quit the application's event loop. POSIX only; elsewhere nothing.
void install_quit_on_signals(QCoreApplication& app);

// True once such a signal was handled. A quit asked for while events are processed before the
// event loop runs (the splash repaints) is lost, so the start checks this before entering the loop.
bool quit_signal_received();

}  // namespace orvenmark::gui
