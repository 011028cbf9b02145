/*
 * Drives a restart from a repeating timer: start() stores the steps and arms it, and advance()
 * does the work of each timeout. The timer keeps running during a hold at zero, which is how
 * may_restart gets asked again.
 */
#include "gui/widgets/restart_countdown.h"

#include "manager/app/exception_hooks.h"
#include "support/log.h"

#include <algorithm>
#include <utility>

namespace orvenmark::gui {

RestartCountdown::RestartCountdown(QObject* parent) : QObject(parent) {
    connect(&timer_, &QTimer::timeout, this, exception_hooks::guarded([this] { advance(); }));
}

void RestartCountdown::start(Steps steps) {
    steps_ = std::move(steps);
    left_ = std::max(1, steps_.seconds);
    waiting_ = false;
    timer_.start(steps_.interval_ms);
}

void RestartCountdown::stop() {
    timer_.stop();
}

void RestartCountdown::advance() {
    // With 3 seconds the ticks report 2 and 1, and the third timeout reaches zero. The guard keeps
    // the count there while holding.
    if (left_ > 0) --left_;
    if (left_ > 0) {
        if (steps_.tick) steps_.tick(left_);
        return;
    }
    if (steps_.may_restart && !steps_.may_restart()) {
        if (!waiting_ && steps_.waiting) steps_.waiting();
        waiting_ = true;
        return;
    }
    // Stopped before the restart, so a failure isn't retried on the next timeout.
    timer_.stop();
    if (!steps_.restart) return;
    // The steps may be replaced by a new start() from inside the restart or its failure.
    const Steps steps = steps_;
    try {
        steps.restart();
    } catch (...) {
        const QString error = exception_hooks::current_exception_message();
        if (steps.failed)
            steps.failed(error);
        else
            qCWarning(lcGui, "Restart failed: %s", qUtf8Printable(error));
    }
}

}  // namespace orvenmark::gui
