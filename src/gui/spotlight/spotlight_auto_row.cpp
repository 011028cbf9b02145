/*
 * Moves a strip of cards sideways inside a scroll area whose bars are hidden. Filling the lane
 * queues a measurement, which works out how far the strip can travel and starts the timer; each
 * tick then turns elapsed time into a new position. That position is kept as a fraction, and only
 * its rounded value goes to the scroll bar, so slow movement adds up. In loop mode a position that
 * strays too far from the anchor is shifted by one span, onto an identical copy. Hovering, a
 * transition lock and the running flag each hold the movement back, and they share the last tick
 * time so that a pause never turns into a jump.
 */
#include "gui/spotlight/spotlight_auto_row.h"

#include <QElapsedTimer>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace orvenmark::gui {

namespace {

double steady_seconds() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    // Never 0.0, which stands for "no tick yet".
    return 1.0 + static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

}  // namespace

// Pixel deltas are tried before angle deltas, and a sideways amount counts only if it clearly
// outweighs the vertical one. Pixels (12, 8) give 12, since the threshold is max(10, 10.8); (12,
// 10) misses its threshold of 13.5 and falls through to the later tests. With Shift held a
// vertical delta serves as the sideways one, so an angle of 120 gives 33.6.
double spotlight_wheel_dx(QPoint pixel_delta, QPoint angle_delta, bool shift) {
    const double px = pixel_delta.x();
    const double py = pixel_delta.y();
    const double ax = angle_delta.x();
    const double ay = angle_delta.y();
    if (std::abs(px) >= std::max(10.0, 1.35 * std::abs(py)) && px != 0) return px;
    if (shift && py != 0) return py;
    if (std::abs(ax) >= std::max(15.0, 1.25 * std::abs(ay)) && ax != 0) return 0.28 * ax;
    if (shift && ay != 0) return 0.28 * ay;
    return 0.0;
}

// The speed is in pixels per second, because tick multiplies it by seconds: 0.75 becomes 90, while
// 0.1 would be 12 and is raised to 22. Any direction of zero or more means forward. An empty clock
// falls back to steady_seconds.
SpotlightAutoRow::SpotlightAutoRow(const QString& title, const QString& subtitle, int direction,
                                   double speed_px, bool show_meta, QWidget* parent, Clock clock)
    : QFrame(parent),
      clock_(clock ? std::move(clock) : Clock(steady_seconds)),
      direction_(direction >= 0 ? 1 : -1),
      speed_(std::max(22.0, speed_px * 120.0)) {
    setFrameShape(QFrame::NoFrame);
    setObjectName(QStringLiteral("spotlight_auto_row"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(show_meta ? 4 : 0);

    title_lbl_ = new QLabel(title, this);
    title_lbl_->setTextFormat(Qt::PlainText);
    title_lbl_->setObjectName(QStringLiteral("spotlight_row_title"));
    subtitle_lbl_ = new QLabel(subtitle, this);
    subtitle_lbl_->setTextFormat(Qt::PlainText);
    subtitle_lbl_->setWordWrap(true);
    subtitle_lbl_->setObjectName(QStringLiteral("spotlight_row_subtitle"));
    status_lbl_ = new QLabel(this);
    status_lbl_->setTextFormat(Qt::PlainText);
    status_lbl_->setWordWrap(true);
    status_lbl_->setObjectName(QStringLiteral("spotlight_row_status"));
    status_lbl_->hide();
    layout->addWidget(title_lbl_);
    layout->addWidget(subtitle_lbl_);
    layout->addWidget(status_lbl_);
    if (!show_meta) {
        title_lbl_->hide();
        subtitle_lbl_->hide();
    }

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(false);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFixedHeight(410);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->viewport()->setMouseTracking(true);
    scroll_->horizontalScrollBar()->setSingleStep(1);
    track_ = new QWidget;
    track_->setMouseTracking(true);
    track_->setAutoFillBackground(false);
    track_layout_ = new QHBoxLayout(track_);
    track_layout_->setContentsMargins(0, 0, 0, 0);
    track_layout_->setSpacing(6);
    scroll_->setWidget(track_);
    layout->addWidget(scroll_);

    // The timer is only prepared here; it starts once a measurement finds room to move.
    timer_ = new QTimer(this);
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(TICK_MS);
    connect(timer_, &QTimer::timeout, this, &SpotlightAutoRow::tick);
    connect(scroll_->horizontalScrollBar(), &QScrollBar::valueChanged, this,
            &SpotlightAutoRow::on_scroll_value_changed);

    watch(scroll_->viewport());
    watch(track_);
}

int SpotlightAutoRow::card_count() const {
    return track_layout_->count();
}

int SpotlightAutoRow::scroll_max() const {
    return scroll_->horizontalScrollBar()->maximum();
}

bool SpotlightAutoRow::can_move() const {
    return loop_span_ > 0 && scroll_max() > 0;
}

void SpotlightAutoRow::watch(QWidget* widget) {
    if (!widget || targets_.count(widget)) return;
    targets_[widget] = QPointer<QObject>(widget);
    widget->installEventFilter(this);
}

// Only the children that exist at this moment are watched, so a card should be fully built before
// it is handed over. The widget must not be null.
void SpotlightAutoRow::watch_tree(QWidget* widget) {
    watch(widget);
    for (QWidget* child : widget->findChildren<QWidget*>()) watch(child);
}

// The guard turns null when its widget is destroyed, so a dead pointer is never dereferenced.
void SpotlightAutoRow::forget_targets() {
    for (auto& [raw, guard] : targets_) {
        (void)raw;
        if (guard) guard->removeEventFilter(this);
    }
    targets_.clear();
}

void SpotlightAutoRow::queue_recompute(int delay_ms) {
    QTimer::singleShot(delay_ms, this, [this] { recompute_scroll_bounds(); });
}

// A value that is not finite counts as 0, and the rest is clamped to the scroll range. The flag
// keeps on_scroll_value_changed from replacing the fraction with the bar's integer: at 101.44 the
// bar shows 101, and the 0.44 must survive for the next tick.
void SpotlightAutoRow::set_scroll_pos(double value) {
    const double clamped =
        std::clamp(std::isfinite(value) ? value : 0.0, 0.0, static_cast<double>(std::max(0, scroll_max())));
    scroll_pos_ = clamped;
    QScrollBar* bar = scroll_->horizontalScrollBar();
    const int rounded = static_cast<int>(std::nearbyint(clamped));
    if (rounded != bar->value()) {
        adjusting_ = true;
        bar->setValue(rounded);
        adjusting_ = false;
    }
}

// Takes over movements of the bar that did not come from set_scroll_pos. Under a lock the position
// is still recorded, but wrapping waits for the unlock.
void SpotlightAutoRow::on_scroll_value_changed(int value) {
    if (adjusting_) return;
    scroll_pos_ = std::max(0, value);
    if (!locked_) wrap();
}

// Keeps the position within half a span of the anchor. With a span and an anchor of 1000 the
// window is 500 to 1500, so 1501 becomes 501, where the same cards are in view. One call shifts by
// one span at most.
void SpotlightAutoRow::wrap() {
    if (locked_ || !loop_mode_ || loop_span_ <= 0 || scroll_max() <= 0) return;
    const double lower = loop_anchor_ - loop_span_ / 2.0;
    const double upper = loop_anchor_ + loop_span_ / 2.0;
    double pos = scroll_pos_;
    if (pos < lower)
        pos += loop_span_;
    else if (pos > upper)
        pos -= loop_span_;
    else
        return;
    set_scroll_pos(pos);
}

void SpotlightAutoRow::set_cards(const QList<QWidget*>& cards, bool loop_mode,
                                 std::optional<int> loop_group_size, int loop_copy_count) {
    // An item taken from the layout belongs to the caller and is deleted at once, whereas its
    // widget may still have events in progress and is deleted later.
    while (QLayoutItem* item = track_layout_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    // Hiding the old cards can still send events through the filter, so the hover flag is cleared
    // only after they are forgotten.
    forget_targets();
    hover_ = false;
    watch(scroll_->viewport());
    watch(track_);

    if (cards.isEmpty()) {
        track_->adjustSize();
        adjusting_ = true;
        scroll_->horizontalScrollBar()->setValue(0);
        adjusting_ = false;
        scroll_pos_ = 0.0;
        loop_mode_ = false;
        loop_span_ = 0;
        loop_anchor_ = 0.0;
        loop_group_size_ = 0;
        loop_copy_count_ = 2;
        initialised_ = false;
        timer_->stop();
        return;
    }
    for (QWidget* card : cards) {
        track_layout_->addWidget(card);
        watch_tree(card);
    }
    // Without an explicit group size the cards are split evenly among the copies: 12 cards in 3
    // copies make groups of 4. Fewer than four cards never loop.
    loop_copy_count_ = std::max(2, loop_copy_count);
    loop_group_size_ = loop_group_size ? std::max(0, *loop_group_size)
                                       : static_cast<int>(cards.size()) / std::max(2, loop_copy_count_);
    track_->adjustSize();
    loop_mode_ = loop_mode && cards.size() >= 4;
    // Makes the next measurement place the lane at its starting position instead of keeping the
    // current one. The second, delayed measurement picks up sizes that settle late.
    initialised_ = false;
    queue_recompute(0);
    queue_recompute(REMEASURE_MS);
}

// The distance from the first card to its copy includes the gap after the group: four cards 200
// wide with gaps of 6 give 824. Dividing the total width of two such groups gives 821, as the last
// card has no gap after it, so that is only the fallback.
int SpotlightAutoRow::measure_span() const {
    if (loop_group_size_ > 0 && track_layout_->count() > loop_group_size_) {
        QWidget* first = track_layout_->itemAt(0)->widget();
        QWidget* other = track_layout_->itemAt(loop_group_size_)->widget();
        if (first && other) {
            const int span = other->x() - first->x();
            if (span > 0) return span;
        }
    }
    return track_->sizeHint().width() / std::max(2, loop_copy_count_);
}

void SpotlightAutoRow::recompute_scroll_bounds() {
    track_->resize(track_->sizeHint());
    // The layout places the cards only when it is activated; measuring needs their positions now.
    track_layout_->activate();
    loop_span_ = loop_mode_ ? measure_span() : std::max(0, scroll_max());
    // Starts whole spans into the strip, leaving copies on both sides: two or three copies give
    // one span, four give two.
    loop_anchor_ = (loop_mode_ && loop_span_ > 0) ? loop_span_ * std::max(1, loop_copy_count_ / 2) : 0.0;
    double pos = 0.0;
    if (!initialised_) {
        pos = (loop_mode_ && loop_span_ > 0) ? loop_anchor_ : 0.0;
        initialised_ = true;
    } else {
        pos = std::clamp(scroll_->horizontalScrollBar()->value(), 0, std::max(0, scroll_max()));
    }
    set_scroll_pos(pos);
    if (!locked_) wrap();
    // Restarting the time here keeps the interval before the measurement out of the next step.
    last_tick_ = clock_();
    if (locked_) {
        timer_->stop();
    } else if (can_move()) {
        if (running_) timer_->start();
    } else {
        timer_->stop();
        // Without room to move the timer stays off, so a visible lane with cards keeps measuring
        // itself until there is some.
        if (track_layout_->count() > 0 && isVisible()) queue_recompute(REMEASURE_MS);
    }
}

void SpotlightAutoRow::tick() {
    const double now = clock_();
    if (locked_) {
        last_tick_ = now;
        return;
    }
    QScrollBar* bar = scroll_->horizontalScrollBar();
    // While the pointer rests on the lane, position and time keep following along, so movement
    // resumes from where the bar stands.
    if (hover_) {
        scroll_pos_ = bar->value();
        last_tick_ = now;
        return;
    }
    if (!can_move()) {
        scroll_pos_ = bar->value();
        last_tick_ = now;
        if (track_layout_->count() > 0 && isVisible()) queue_recompute(TICK_REMEASURE_MS);
        return;
    }
    if (last_tick_ <= 0.0) {
        last_tick_ = now;
        return;
    }
    // The cap limits the step after a stall: at 90 pixels per second, half a second without ticks
    // moves the lane 2.97 pixels, not 45. A clock that runs backwards gives no step.
    const double dt = std::clamp(now - last_tick_, 0.0, MAX_TICK_S);
    last_tick_ = now;
    const double step = speed_ * dt;
    if (step == 0.0) return;
    // Rounding alone explains a gap of up to half a pixel; more than two means the bar was moved
    // elsewhere, and its value wins.
    if (std::abs(bar->value() - scroll_pos_) > 2.0) scroll_pos_ = bar->value();
    double pos = scroll_pos_ + (direction_ > 0 ? step : -step);
    if (loop_mode_ && loop_span_ > 0) {
        set_scroll_pos(pos);
        wrap();
        return;
    }
    // Without a loop the lane stops exactly at the end it reached and turns round for the next
    // tick.
    if (pos < 0) {
        pos = 0;
        direction_ = 1;
    } else if (pos > scroll_max()) {
        pos = scroll_max();
        direction_ = -1;
    }
    set_scroll_pos(pos);
}

bool SpotlightAutoRow::eventFilter(QObject* watched, QEvent* event) {
    if (!targets_.count(watched)) return QFrame::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::Enter:
            hover_ = true;
            break;
        case QEvent::Leave: {
            QWidget* viewport = scroll_->viewport();
            // Crossing from one card to the next also sends a Leave, so the pointer's real place
            // decides whether the lane stays paused.
            hover_ = viewport->rect().contains(viewport->mapFromGlobal(QCursor::pos()));
            break;
        }
        case QEvent::Wheel: {
            auto* wheel = static_cast<QWheelEvent*>(event);
            const double dx = spotlight_wheel_dx(wheel->pixelDelta(), wheel->angleDelta(),
                                                 wheel->modifiers().testFlag(Qt::ShiftModifier));
            if (dx != 0.0) {
                // A positive amount moves towards the start of the strip. The event is then
                // consumed, while a vertical gesture goes on to the normal handling.
                set_scroll_pos(scroll_pos_ - dx);
                wrap();
                last_tick_ = clock_();
                event->accept();
                return true;
            }
            break;
        }
        default:
            break;
    }
    return QFrame::eventFilter(watched, event);
}

// If the lane cannot move yet, the stored flag lets a later measurement start the timer.
void SpotlightAutoRow::set_running(bool running) {
    running_ = running;
    hover_ = false;
    last_tick_ = clock_();
    if (locked_ || !running)
        timer_->stop();
    else if (can_move())
        timer_->start();
}

void SpotlightAutoRow::set_transition_locked(bool locked) {
    if (locked == locked_) return;
    locked_ = locked;
    hover_ = false;
    last_tick_ = clock_();
    if (locked_) {
        timer_->stop();
        return;
    }
    // Catches up on the wrapping that was held back during the lock, before the timer resumes.
    wrap();
    if (can_move() && running_) timer_->start();
}

void SpotlightAutoRow::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // Measurement retries end while the lane is hidden, so showing it starts them afresh.
    if (track_layout_->count() > 0) queue_recompute(0);
}

void SpotlightAutoRow::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // A new width changes the scroll range; a hidden lane is left for showEvent to measure.
    if (isVisible() && track_layout_->count() > 0) queue_recompute(0);
}

}  // namespace orvenmark::gui
