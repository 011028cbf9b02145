#pragma once
// The few seconds between "installed" and the Manager's restart. Every page that ends in a restart
// counts down the same way: one tick a second (the interval is shorter in tests), a hold at zero
// while another install still writes into an application's folder, then one try at the restart
// whose failure the page shows instead of an exception crossing the event loop.
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace orvenmark::gui {

class RestartCountdown : public QObject {
    Q_OBJECT

public:
    struct Steps {
        int seconds = 5;
        int interval_ms = 1000;
        // False holds the countdown at zero; it asks again on every tick. Empty: never holds.
        std::function<bool()> may_restart;
        // Each second still left after a tick (seconds - 1 down to 1); the page shows the start itself.
        std::function<void(int seconds_left)> tick;
        // Once, when the countdown first holds at zero.
        std::function<void()> waiting;
        std::function<void()> restart;
        // The restart threw: its message.
        std::function<void(const QString& error)> failed;
    };

    explicit RestartCountdown(QObject* parent = nullptr);

    // Starts over (a running countdown is replaced). Seconds below one count as one.
    void start(Steps steps);
    void stop();
    bool active() const { return timer_.isActive(); }
    int seconds_left() const { return left_; }

private:
    void advance();

    QTimer timer_;
    Steps steps_;
    int left_ = 0;
    bool waiting_ = false;
};

}  // namespace orvenmark::gui
