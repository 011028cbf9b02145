#pragma once
// For benchmarks of the UI thread: running the event loop until a condition holds, and a 1 ms
// timer whose longest gap between two ticks is the longest stretch in which the window could not
// repaint or react.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace orvenmark::testkit {

// Runs the event loop until done() holds or the time is up; false on time-out.
inline bool spin_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Records the gaps between the ticks of a 1 ms timer on the UI thread.
class StallMeter {
public:
    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    void start() {
        gaps_.clear();
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    void stop() { timer_.stop(); }
    double longest_ms() const {
        return gaps_.empty() ? 0.0 : *std::max_element(gaps_.begin(), gaps_.end()) / 1e6;
    }
    double percentile_ms(double p) const {
        if (gaps_.empty()) return 0.0;
        std::vector<qint64> sorted = gaps_;
        std::sort(sorted.begin(), sorted.end());
        return sorted[static_cast<std::size_t>(p * (sorted.size() - 1))] / 1e6;
    }
    std::size_t over_ms(double ms) const {
        return static_cast<std::size_t>(
            std::count_if(gaps_.begin(), gaps_.end(), [ms](qint64 g) { return g / 1e6 > ms; }));
    }

private:
    void tick() {
        const qint64 now = clock_.nsecsElapsed();
        if (last_ > 0) gaps_.push_back(now - last_);
        last_ = now;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    std::vector<qint64> gaps_;
};

}  // namespace orvenmark::testkit
