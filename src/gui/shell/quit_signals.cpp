/*
 * Turns a POSIX signal into an ordinary quit through a pipe: the handler writes a byte, and a
 * notifier on the read end wakes the event loop, which sets the flag and calls quit(). The flag
 * therefore stays false until events are processed.
 */
#include "gui/shell/quit_signals.h"

#include <QCoreApplication>

#include <atomic>

#ifndef _WIN32
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#endif

namespace orvenmark::gui {

namespace {
std::atomic<bool> g_quit_received{false};
}

bool quit_signal_received() {
    return g_quit_received.load();
}

#ifndef _WIN32
namespace {
int g_signal_pipe[2] = {-1, -1};

void on_quit_signal(int) {
    const char byte = 1;
    // Only async-signal-safe work here: the event loop reads the byte and quits.
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
}
}  // namespace

void install_quit_on_signals(QCoreApplication& app) {
    if (g_signal_pipe[0] >= 0) return;
    if (::pipe(g_signal_pipe) != 0) return;
    // Non-blocking at both ends: a full pipe cannot stall the handler, and the draining loop ends
    // once the pipe is empty.
    for (int fd : g_signal_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char buffer[16];
        while (::read(g_signal_pipe[0], buffer, sizeof buffer) > 0) {
        }
        g_quit_received = true;
        app.quit();
    });
    // The handlers go in last, when the pipe they write to is ready.
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}
#else
void install_quit_on_signals(QCoreApplication&) {}
#endif

}  // namespace orvenmark::gui
