#pragma once
// A lane of the Spotlight page: a horizontal strip of cards that moves by itself at a slow,
// constant speed; endlessly over identical copies of its cards in loop mode, else back and forth.
// The pointer over the lane pauses it; a horizontal wheel or trackpad gesture moves it by hand.
#include <QFrame>
#include <QPointer>

#include <functional>
#include <map>
#include <optional>

class QHBoxLayout;
class QLabel;
class QScrollArea;
class QTimer;

namespace orvenmark::gui {

class SpotlightAutoRow : public QFrame {
    Q_OBJECT
public:
    // Monotonic seconds; tests pass a clock of their own.
    using Clock = std::function<double()>;

    static constexpr int TICK_MS = 16;
    static constexpr double MAX_TICK_S = 0.033;
    static constexpr int REMEASURE_MS = 140;
    static constexpr int TICK_REMEASURE_MS = 180;

    SpotlightAutoRow(const QString& title, const QString& subtitle, int direction = 1, double speed_px = 0.75,
                     bool show_meta = true, QWidget* parent = nullptr, Clock clock = {});

    // Replaces the lane's cards; the old ones are deleted on a later turn of the event loop.
    void set_cards(const QList<QWidget*>& cards, bool loop_mode = true,
                   std::optional<int> loop_group_size = std::nullopt, int loop_copy_count = 2);
    void set_running(bool running);
    void set_transition_locked(bool locked);
    void recompute_scroll_bounds();
    void set_scroll_pos(double value);

    QScrollArea* scroll() const { return scroll_; }
    QWidget* track() const { return track_; }
    QHBoxLayout* track_layout() const { return track_layout_; }
    QLabel* title_label() const { return title_lbl_; }
    QLabel* subtitle_label() const { return subtitle_lbl_; }
    QLabel* status_label() const { return status_lbl_; }
    QTimer* tick_timer() const { return timer_; }

    int direction() const { return direction_; }
    double speed() const { return speed_; }
    bool loop_mode() const { return loop_mode_; }
    int loop_span() const { return loop_span_; }
    double loop_anchor() const { return loop_anchor_; }
    int loop_group_size() const { return loop_group_size_; }
    int loop_copy_count() const { return loop_copy_count_; }
    double scroll_pos() const { return scroll_pos_; }
    bool hovering() const { return hover_; }
    bool transition_locked() const { return locked_; }
    bool running() const { return running_; }
    int card_count() const;

public slots:
    // One step of the movement; the tick timer's slot.
    void tick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void on_scroll_value_changed(int value);
    void wrap();
    int measure_span() const;
    int scroll_max() const;
    void watch(QWidget* widget);
    void watch_tree(QWidget* widget);
    void forget_targets();
    void queue_recompute(int delay_ms);
    bool can_move() const;

    Clock clock_;
    int direction_;
    double speed_;
    bool loop_mode_ = false;
    int loop_copy_count_ = 2;
    int loop_group_size_ = 0;
    int loop_span_ = 0;
    double loop_anchor_ = 0.0;
    double scroll_pos_ = 0.0;
    double last_tick_ = 0.0;
    bool hover_ = false;
    bool initialised_ = false;
    bool adjusting_ = false;
    bool locked_ = false;
    // set_running(false) holds until set_running(true), across hide and show and re-measurements.
    bool running_ = true;

    QScrollArea* scroll_ = nullptr;
    QWidget* track_ = nullptr;
    QHBoxLayout* track_layout_ = nullptr;
    QLabel* title_lbl_ = nullptr;
    QLabel* subtitle_lbl_ = nullptr;
    QLabel* status_lbl_ = nullptr;
    QTimer* timer_ = nullptr;
    // Watched widgets by identity; the guard tells whether one still exists.
    std::map<QObject*, QPointer<QObject>> targets_;
};

// The horizontal amount of a wheel event, in pixels (0: not a sideways gesture).
double spotlight_wheel_dx(QPoint pixel_delta, QPoint angle_delta, bool shift);

}  // namespace orvenmark::gui
