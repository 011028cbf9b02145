#pragma once
// What happens to an exception that nothing caught. Before the application exists the first hook
// logs it as "Uncaught exception"; afterwards the second hook appends an "[unhandled]" entry to
// manager_startup.log. Exceptions must never unwind through Qt's frames (Qt's libraries are built
// without exception support), so slots and timer callbacks are wrapped in guarded(), which stops
// the exception at the callback's edge, reports it and lets the event loop go on.
#include <QString>

#include <concepts>
#include <exception>
#include <functional>
#include <utility>

namespace orvenmark::exception_hooks {

// "std::runtime_error: boom": the exception's type and, for a std::exception, its what().
QString describe_exception(const std::exception_ptr& error);
// The same for the exception being handled (call inside a catch block).
QString describe_current_exception();
// Only the message of the exception being handled, as users and step logs see it: what() of a
// std::exception, else "unknown error".
QString current_exception_message();

// The calls that led to this point, one frame a line (empty where the platform has no backtrace).
QString current_backtrace();

// Terminate handler #1: a CRITICAL "Uncaught exception" record on the log "orvenmark", then abort.
void install_first_exception_hook();
// Terminate handler #2 (replaces #1): an "[unhandled]" entry with the trace, the trace on stderr,
// then abort.
void install_global_exception_hook();

// Appends "[unhandled] <text>" to the diagnostics file and prints it on stderr. The event loop goes on.
void report_unhandled(const QString& text);

// Wraps a slot or timer callback: an exception ends at its edge and is reported as unhandled.
// The wrapper takes exactly the arguments the callback takes, so it connects to any signal the
// callback could connect to.
template <typename F>
auto guarded(F fn) {
    return [fn = std::move(fn)](auto&&... args) mutable requires std::invocable<F&, decltype(args)...> {
        try {
            std::invoke(fn, std::forward<decltype(args)>(args)...);
        } catch (...) {
            report_unhandled(describe_current_exception());
        }
    };
}

}  // namespace orvenmark::exception_hooks
