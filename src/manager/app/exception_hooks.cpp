/*
 * Turns exceptions and the call stack into text, and supplies std::terminate handlers that record
 * this text before they abort. The handler is process-wide, so the install function called last
 * decides which one runs. One handler reports through support::log_direct, the other through the
 * diagnostics file and stderr.
 */
#include "manager/app/exception_hooks.h"

#include "manager/app/diagnostics.h"
#include "support/rotating_log.h"

#include <QByteArray>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define OM_HAVE_CXXABI 1
#endif
#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define OM_HAVE_EXECINFO 1
#endif

namespace orvenmark::exception_hooks {

namespace {

QString demangle(const char* name) {
    if (!name) return QStringLiteral("unknown exception");
#ifdef OM_HAVE_CXXABI
    int status = 0;
    // The demangled name is allocated with malloc, hence std::free as the deleter.
    // "St13runtime_error" becomes "std::runtime_error"; a nonzero status falls through to the raw
    // name.
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                    std::free);
    if (status == 0 && readable) return QString::fromUtf8(readable.get());
#endif
    return QString::fromUtf8(name);
}

QString current_exception_type_name() {
#ifdef OM_HAVE_CXXABI
    if (const std::type_info* type = abi::__cxa_current_exception_type()) return demangle(type->name());
#endif
    return QStringLiteral("unknown exception");
}

QString with_trace(const QString& description) {
    QString trace = current_backtrace();
    if (trace.isEmpty()) return description;
    return description + QStringLiteral("\nTrace (most recent call first):\n") + trace;
}

[[noreturn]] void first_terminate() {
    QString text = QStringLiteral("Uncaught exception");
    // An uncaught exception counts as handled once terminate runs, so it can still be fetched
    // here. It is null when terminate was called for another reason.
    if (std::current_exception()) text += QStringLiteral(": ") + describe_exception(std::current_exception());
    support::log_direct(support::LogLevel::Critical, "orvenmark", with_trace(text));
    std::abort();
}

[[noreturn]] void global_terminate() {
    QString text = std::current_exception() ? describe_exception(std::current_exception())
                                            : QStringLiteral("terminate called without an exception");
    text = with_trace(text);
    diagnostics::append_manager_diag(QStringLiteral("[unhandled] ") + text);
    QByteArray bytes = text.toUtf8();
    std::fprintf(stderr, "Unhandled exception: %s\n", bytes.constData());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

QString describe_exception(const std::exception_ptr& error) {
    if (!error) return QStringLiteral("no exception");
    try {
        std::rethrow_exception(error);
    } catch (...) {
        // Must be called inside this handler: the rethrow made the error the current exception,
        // which the callee inspects.
        return describe_current_exception();
    }
}

// Call only while an exception is being handled, because a bare throw without one calls
// std::terminate. The rethrow lets the catch clauses sort the exception by type; one not derived
// from std::exception yields its type name alone.
QString describe_current_exception() {
    QString type = current_exception_type_name();
    try {
        throw;
    } catch (const std::exception& e) {
        return type + QStringLiteral(": ") + QString::fromUtf8(e.what());
    } catch (...) {
        return type;
    }
}

// Has the same precondition as describe_current_exception, but returns the message without the
// type.
QString current_exception_message() {
    try {
        throw;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString current_backtrace() {
#ifdef OM_HAVE_EXECINFO
    void* frames[64];
    int count = ::backtrace(frames, 64);
    // The strings live in the same malloc block as the array, so one free releases both.
    std::unique_ptr<char*, void (*)(void*)> names(::backtrace_symbols(frames, count), std::free);
    if (!names) return {};
    QStringList lines;
    // Starts at 1 to leave out this function's own frame, so at most 63 lines result.
    for (int i = 1; i < count; ++i) lines << QStringLiteral("  ") + QString::fromLocal8Bit(names.get()[i]);
    return lines.join(QLatin1Char('\n'));
#else
    return {};
#endif
}

void install_first_exception_hook() {
    std::set_terminate(first_terminate);
}

void install_global_exception_hook() {
    std::set_terminate(global_terminate);
}

// Leaves the same two records as global_terminate, but adds no trace and returns to the caller.
void report_unhandled(const QString& text) {
    diagnostics::append_manager_diag(QStringLiteral("[unhandled] ") + text);
    QByteArray bytes = text.toUtf8();
    std::fprintf(stderr, "Unhandled exception: %s\n", bytes.constData());
    std::fflush(stderr);
}

}  // namespace orvenmark::exception_hooks
