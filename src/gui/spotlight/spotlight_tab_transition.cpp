// The Spotlight page's card-to-article transition: the clicked card widens while the rest fades,
// its picture flies to the article's hero and the text fades in; Back plays it in reverse.
//
// Every step after the first runs later (an animation's end or the next event-loop turn), and the
// card or its lane can be deleted in between (new cards replace old ones). Each step therefore
// holds them as QPointer and, finding one gone, ends the transition with everything restored:
// full opacity, no locks, slideshows and lanes running, and the busy flag cleared, because a busy
// flag left set would freeze the page for good.
#include "gui/spotlight/spotlight_article_view.h"
#include "gui/spotlight/spotlight_auto_row.h"
#include "gui/spotlight/spotlight_card.h"
#include "gui/spotlight/spotlight_rounded_image.h"
#include "gui/spotlight/spotlight_tab.h"
#include "gui/spotlight/spotlight_transition.h"
#include "manager/spotlight/spotlight_post.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVariantAnimation>

#include <cmath>
#include <memory>

namespace orvenmark::gui {

namespace st = spotlight_transition;

namespace {

// The two page-level animations keep their pace whatever the transition speed.
constexpr int PAGE_FADE_MS = 420;
constexpr int TAG_SCROLL_MS = 420;

// An eased progress from 0 to 1, owned by parent and deleted when it stops.
QVariantAnimation* progress_animation(QObject* parent, int ms, QEasingCurve::Type curve,
                                      std::function<void(double)> frame, std::function<void()> finished) {
    auto* anim = new QVariantAnimation(parent);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->setDuration(ms);
    anim->setEasingCurve(curve);
    // The frame callback is called without a check, so callers must pass a real function. The
    // finished callback may be empty, as it is for the tag scroll.
    QObject::connect(anim, &QVariantAnimation::valueChanged, anim,
                     [frame = std::move(frame)](const QVariant& value) { frame(value.toDouble()); });
    // The signal comes when the animation runs to its end, not when stop() cuts it short. With the
    // parent as context, the callback is dropped once the parent is gone.
    QObject::connect(anim, &QAbstractAnimation::finished, parent, [finished = std::move(finished)] {
        if (finished) finished();
    });
    return anim;
}

// Cancels the animation in the slot, if there is one. Its finished callback does not run, so the
// caller must restore whatever that callback would have restored, and a join() waiting on it will
// not complete.
void stop(QPointer<QAbstractAnimation>& slot) {
    if (QAbstractAnimation* anim = slot.data()) {
        slot = nullptr;
        anim->stop();  // a stopped animation reports nothing
        anim->deleteLater();
    }
}

// Starts the animation and remembers it in the slot. An animation already held there is not
// stopped, so callers stop the slot first when the old one may still be running. The QPointer
// clears itself once the finished animation is deleted.
void launch(QPointer<QAbstractAnimation>& slot, QAbstractAnimation* anim) {
    slot = anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

// Calls done once, when it has been called count times.
std::function<void()> join(int count, std::function<void()> done) {
    // The counter is shared because copies of a std::function copy its captures; with a plain int
    // each copy would count alone. For count 3 the calls leave 2, 1 and 0, and done runs on the
    // third. A fourth call leaves -1 and does nothing.
    auto left = std::make_shared<int>(count);
    return [left, done = std::move(done)] {
        if (--*left == 0 && done) done();
    };
}

// Moves position and size separately and rounds each to a whole pixel. From x 100 to x 40 at t
// 0.25 the result is 100 - 60 * 0.25 = 85, and t 1 gives exactly b.
QRect lerp(const QRect& a, const QRect& b, double t) {
    auto mix = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
    return QRect(mix(a.x(), b.x()), mix(a.y(), b.y()), mix(a.width(), b.width()),
                 mix(a.height(), b.height()));
}

}  // namespace

// The flying picture is a child of the window, not of a page, so it stays visible while the stack
// switches pages. The source and target rectangles of a flight must be mapped to this same widget.
QWidget* SpotlightTab::overlay_parent() const {
    return window();
}
SpotlightBentoCard* SpotlightTab::last_transition_card() const {
    return last_transition_card_.data();
}
QWidget* SpotlightTab::transition_overlay() const {
    return transition_overlay_.data();
}
QVariantAnimation* SpotlightTab::tag_scroll_anim() const {
    return tag_scroll_anim_.data();
}

void SpotlightTab::remeasure_later(SpotlightAutoRow* row) {
    QPointer<SpotlightAutoRow> guard(row);
    // Waits for the next event-loop turn, so the caller's own width and layout changes are
    // finished before the bounds are measured again.
    QTimer::singleShot(0, this, [guard] {
        if (tasks::qt_object_alive(guard)) guard->recompute_scroll_bounds();
    });
}

void SpotlightTab::clear_transition_locks() {
    for (SpotlightAutoRow* row : all_rows_) row->set_transition_locked(false);
}

void SpotlightTab::cleanup_transition_overlay() {
    if (SpotlightRoundedImage* overlay = transition_overlay_.data()) {
        // deleteLater() acts only when control returns to the event loop, so the overlay is hidden
        // first to vanish at once. With the pointer then cleared, calling this again does nothing.
        overlay->hide();
        overlay->deleteLater();
    }
    transition_overlay_ = nullptr;
}

// Places the picture over the source rectangle, replacing any overlay left from before so that one
// flight is tracked at a time. The caller animates the geometry and ends with
// cleanup_transition_overlay().
SpotlightRoundedImage* SpotlightTab::make_flight_overlay(const QPixmap& image, const QRect& source) {
    cleanup_transition_overlay();
    auto* overlay = new SpotlightRoundedImage(16, overlay_parent());
    overlay->setObjectName(QStringLiteral("spotlight_flight_overlay"));
    // The overlay lies over the live page, so mouse events pass through it to the widgets below.
    overlay->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    overlay->set_source_pixmap(image);
    overlay->setGeometry(source);
    overlay->show();
    overlay->raise();
    transition_overlay_ = overlay;
    return overlay;
}

// Makes the text column fully transparent but keeps it in the layout, so the hero is measured at
// its final place. It also drops the hero's effect, so prepare_article_hero_effect() has to come
// after it.
void SpotlightTab::prepare_article_text_effect() {
    article_page_->right_col()->setGraphicsEffect(nullptr);
    article_page_->hero()->setGraphicsEffect(nullptr);
    st::ensure_opacity_effect(article_page_->right_col())->setOpacity(0.0);
}

void SpotlightTab::prepare_article_hero_effect() {
    st::ensure_opacity_effect(article_page_->hero())->setOpacity(0.0);
}

void SpotlightTab::clear_article_text_effect() {
    article_page_->right_col()->setGraphicsEffect(nullptr);
    article_page_->hero()->setGraphicsEffect(nullptr);
}

void SpotlightTab::restore_all_card_visibility() {
    // Stopping comes first so the fade's finished callback cannot run later and report a step that
    // has been given up. Setting a null effect then deletes the old one, and the card paints at
    // full opacity again.
    stop(card_fade_anim_);
    for (SpotlightAutoRow* row : all_rows_)
        for (SpotlightBentoCard* card : st::row_cards(row)) card->setGraphicsEffect(nullptr);
}

// The row counterpart of restore_all_card_visibility(). Rows and cards carry separate effects, so
// a card is fully visible only when both its own effect and its row's are gone.
void SpotlightTab::restore_all_row_visibility() {
    stop(row_visibility_anim_);
    for (SpotlightAutoRow* row : all_rows_) row->setGraphicsEffect(nullptr);
}

void SpotlightTab::set_card_slides_paused(bool paused) {
    for (SpotlightAutoRow* row : all_rows_)
        for (SpotlightBentoCard* card : st::row_cards(row)) card->set_slideshow_paused(paused);
}

// Drops what Back needs to scroll the lane to its old place, so it belongs at the end of a round
// trip. After a normal opening both values are kept while the article is shown.
void SpotlightTab::forget_transition_rows() {
    active_transition_row_ = nullptr;
    transition_scroll_start_.reset();
}

// Fades every row except focus_row, or all rows when it is null. Each row starts from its current
// opacity, so a fade cut short carries on without a jump. When there is nothing to animate,
// on_done runs before this returns.
void SpotlightTab::animate_non_focus_rows_visibility(SpotlightAutoRow* focus_row, bool hide, int duration,
                                                     Done on_done) {
    std::vector<QPointer<SpotlightAutoRow>> rows;
    for (SpotlightAutoRow* row : all_rows_)
        if (row != focus_row) rows.emplace_back(row);
    if (rows.empty()) {
        if (on_done) on_done();
        return;
    }
    stop(row_visibility_anim_);
    const double target = hide ? 0.0 : 1.0;
    std::vector<std::pair<QPointer<QGraphicsOpacityEffect>, double>> moving;
    for (const auto& row : rows) {
        QGraphicsOpacityEffect* effect = st::ensure_opacity_effect(row.data());
        // A row within 0.01 of its goal is set there directly. When hiding, one at 0.995 joins the
        // animation, while one at 0.005 goes straight to 0.
        if (std::abs(effect->opacity() - target) <= 0.01)
            effect->setOpacity(target);
        else
            moving.emplace_back(effect, effect->opacity());
    }
    auto finish = [rows, hide, on_done] {
        // After a hide the effects stay, as they are what keeps the rows invisible. Only a show
        // removes them.
        if (!hide)
            for (const auto& row : rows)
                if (row) row->setGraphicsEffect(nullptr);
        if (on_done) on_done();
    };
    if (moving.empty()) {
        finish();
        return;
    }
    launch(row_visibility_anim_, progress_animation(
                                     this, spotlight_ms(duration, 80), QEasingCurve::InOutCubic,
                                     [moving, target](double t) {
                                         // A row that starts at 0.4 and is being hidden stands at
                                         // 0.4 + (0 - 0.4) * 0.5 = 0.2 halfway.
                                         for (const auto& [effect, from] : moving)
                                             if (effect) effect->setOpacity(from + (target - from) * t);
                                     },
                                     finish));
}

void SpotlightTab::animate_row_card_visibility(SpotlightAutoRow* row, SpotlightBentoCard* focus_card,
                                               bool hide_others, bool include_focus, int duration,
                                               Done on_done) {
    std::vector<QPointer<SpotlightBentoCard>> cards;
    for (SpotlightBentoCard* card : st::row_cards(row)) cards.emplace_back(card);
    if (cards.empty()) {
        if (on_done) on_done();
        return;
    }
    stop(card_fade_anim_);
    std::vector<std::tuple<QPointer<QGraphicsOpacityEffect>, double, double>> moving;
    for (const auto& card : cards) {
        // Without include_focus the focus card is left out of the fade, but when the others are
        // shown again the finish step still removes its effect along with theirs.
        if (!include_focus && card == focus_card) continue;
        // A card fades out only if hiding is asked for, a focus card is given and this is not that
        // card. With no focus card the goal is 1.0 for every card, so the lane cannot go blank.
        const double target = hide_others && focus_card && card != focus_card ? 0.0 : 1.0;
        QGraphicsOpacityEffect* effect = st::ensure_opacity_effect(card.data());
        if (std::abs(effect->opacity() - target) <= 0.01)
            effect->setOpacity(target);
        else
            moving.emplace_back(effect, effect->opacity(), target);
    }
    auto finish = [cards, hide_others, on_done] {
        if (!hide_others)
            for (const auto& card : cards)
                if (card) card->setGraphicsEffect(nullptr);
        if (on_done) on_done();
    };
    if (moving.empty()) {
        finish();
        return;
    }
    launch(card_fade_anim_, progress_animation(
                                this, spotlight_ms(duration, 60),
                                hide_others ? QEasingCurve::OutCubic : QEasingCurve::InOutCubic,
                                [moving](double t) {
                                    for (const auto& [effect, from, to] : moving)
                                        if (effect) effect->setOpacity(from + (to - from) * t);
                                },
                                finish));
}

// Widens a card or returns it to its base width while scrolling its lane to match. An explicit
// focus_scroll_target wins over centring; with neither, the scroll position stays where it is. A
// missing lane is looked up from the card, and if none is found only the width changes.
void SpotlightTab::animate_card_width(SpotlightBentoCard* card_in, bool expand, SpotlightAutoRow* row_in,
                                      bool center_on_expand, std::optional<int> focus_scroll_target,
                                      Done on_done) {
    stop(card_width_anim_);
    QPointer<SpotlightBentoCard> card(card_in);
    QPointer<SpotlightAutoRow> lane(row_in ? row_in : st::find_row_for_card(card_in));
    if (!card) {
        if (on_done) on_done();
        return;
    }
    const int target = expand ? st::expanded_card_width(card->base_width(), lane.data()) : card->base_width();
    const int base_ms = expand ? 860 : 700;
    // The start width is at least 120, so a card that has not been laid out yet does not grow from
    // nothing.
    const int start_w = std::max(120, card->width());
    const bool has_lane = !lane.isNull();
    const int s0 = st::scroll_value(lane.data());
    int s1 = s0;
    const bool follow_centre = expand && center_on_expand && !focus_scroll_target;
    if (has_lane) {
        if (focus_scroll_target)
            s1 = st::clamp_scroll_value(lane.data(), *focus_scroll_target);
        else if (follow_centre)
            s1 = st::card_center_scroll_target(lane.data(), card.data(), target);
    }
    // Both the width and the scroll must already be in place to skip the animation. A card at its
    // full width in a lane 40 pixels off still animates.
    if (std::abs(target - start_w) <= 1 && (!has_lane || std::abs(s1 - s0) <= 0.5)) {
        card->lock_width(target);
        if (on_done) on_done();
        return;
    }
    auto frame = [card, lane, start_w, target, s0, s1, follow_centre](double t) {
        if (!card) return;
        // From 300 to 600 pixels the card is locked at 450 when t is 0.5. Locking sets the width
        // that the lane's layout then works with.
        card->lock_width(static_cast<int>(std::lround(start_w + (target - start_w) * t)));
        if (!lane) return;
        // The layout has to be redone within the frame, and the track resized to it, before the
        // scroll is set. Otherwise the centring would read the card's place from the previous
        // frame.
        lane->track_layout()->invalidate();
        lane->track_layout()->activate();
        lane->track()->resize(lane->track_layout()->sizeHint());
        // While centring, the position is computed anew from the card's current geometry in each
        // frame, so the card stays in the middle as it grows. Otherwise the scroll runs straight
        // from s0 to s1.
        lane->set_scroll_pos(follow_centre ? st::card_center_scroll_target(lane.data(), card.data())
                                           : s0 + (s1 - s0) * t);
    };
    auto finish = [this, card, lane, target, s1, on_done] {
        // The finish step sets the exact end values, then has the lane measured again on the next
        // turn, when the new width has settled.
        if (card) card->lock_width(target);
        if (lane) {
            lane->set_scroll_pos(s1);
            remeasure_later(lane.data());
        }
        if (on_done) on_done();
    };
    QVariantAnimation* anim =
        progress_animation(this, spotlight_ms(base_ms, 150),
                           expand ? QEasingCurve::InOutCubic : QEasingCurve::OutCubic, frame, finish);
    launch(card_width_anim_, anim);
}

// ---- Entry points ----------------------------------------------------------------------------

void SpotlightTab::on_mock_card_clicked(const support::Json& payload) {
    if (!payload.is_object() || transition_busy_) return;
    const spotlight_api::SpotlightEditorialPost post = spotlight_post::build_mock_post(payload);
    // sender() is the clicked card only when this runs from a card's signal. Called any other way
    // the pointer is null, and the article opens with a plain page fade.
    QPointer<SpotlightBentoCard> card(qobject_cast<SpotlightBentoCard*>(sender()));
    if (tasks::qt_object_alive(card)) {
        open_article_with_card_transition(card.data(), post);
        return;
    }
    article_page_->set_post(post);
    switch_page_smooth(article_page_);
    article_page_->focus_default();
    set_rows_running(false);
    set_card_slides_paused(true);
}

// Runs three parts at once: the other rows fade out, the other cards of the lane fade out and the
// clicked card widens. When all three have reported, after_focus switches the page and queues the
// flight. The busy flag stays set until the article text has faded in or the transition ends
// early.
void SpotlightTab::open_article_with_card_transition(SpotlightBentoCard* card_in,
                                                     const spotlight_api::SpotlightEditorialPost& post) {
    if (transition_busy_ || !card_in) return;
    transition_busy_ = true;
    set_rows_running(false);
    set_card_slides_paused(true);
    QPointer<SpotlightBentoCard> card(card_in);
    // Kept after the opening ends, because Back uses it to find the card to fly to.
    last_transition_card_ = card;
    SpotlightAutoRow* row = st::find_row_for_card(card_in);
    active_transition_row_ = row;
    // The scroll position is read before the widening moves the lane, so that Back can return to
    // it.
    transition_scroll_start_ = row ? std::optional<int>(st::scroll_value(row)) : std::nullopt;
    // Earlier locks are cleared first, so that just the clicked card's lane ends up locked.
    clear_transition_locks();
    if (row) row->set_transition_locked(true);

    auto after_focus = [this, card, post] {
        if (!card) {
            // The card went while it widened: back to the lanes as they were.
            restore_all_card_visibility();
            restore_all_row_visibility();
            clear_transition_locks();
            set_card_slides_paused(false);
            set_rows_running(true);
            forget_transition_rows();
            transition_busy_ = false;
            return;
        }
        // The card is measured while the feed page is still current and the widening is done. Once
        // the stack switches, the card is no longer on screen.
        const QRect source = st::map_global_rect_to_parent(card->global_rect(), overlay_parent());
        QPixmap image = card->transition_pixmap();
        if (image.isNull()) image = card->grab();
        article_page_->set_post(post);
        article_page_->hero()->set_source_pixmap(image);
        article_page_->scroll()->verticalScrollBar()->setValue(0);
        stack_->setCurrentWidget(article_page_);
        article_page_->focus_default();
        // This call clears the hero's effect, so it must precede the next one. Both run in the
        // same turn as the page switch, so the article starts out with its text and hero
        // transparent.
        prepare_article_text_effect();
        prepare_article_hero_effect();
        QTimer::singleShot(0, this,
                           [this, card, image, source] { start_forward_flight(card, image, source); });
    };
    // A part may report before its call returns, for example when nothing needs to fade. Counting
    // to three works in any order, but each part must report exactly once.
    const Done part_done = join(3, after_focus);
    animate_non_focus_rows_visibility(row, true, 420, part_done);
    animate_row_card_visibility(row, card_in, true, true, 420, part_done);
    animate_card_width(card_in, true, row, true, std::nullopt, part_done);
}

void SpotlightTab::abort_to_feed() {
    // The end of any step whose card or lane is gone.
    cleanup_transition_overlay();
    stop(transition_anim_);
    stop(card_width_anim_);
    clear_article_text_effect();
    restore_all_card_visibility();
    restore_all_row_visibility();
    clear_transition_locks();
    set_card_slides_paused(false);
    set_rows_running(true);
    forget_transition_rows();
    transition_busy_ = false;
}

void SpotlightTab::start_forward_flight(QPointer<SpotlightBentoCard> card, QPixmap image, QRect source) {
    if (!card) {
        abort_to_feed();
        return;
    }
    // The article's layout is final before its hero is measured.
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // The hero is measured on the article page that was just laid out, in the same coordinates as
    // source. Both rectangles must be usable, or the picture would have no path to fly.
    const QRect target =
        st::map_global_rect_to_parent(st::widget_global_rect(article_page_->hero()), overlay_parent());
    if (!st::rect_is_usable(source) || !st::rect_is_usable(target)) {
        end_forward_without_flight(card);
        return;
    }
    QPointer<SpotlightRoundedImage> overlay(make_flight_overlay(image, source));
    // Runs when the picture lands. The overlay goes and the real hero appears in the same turn,
    // showing the same picture, so the change is not seen. Then the text column fades in.
    auto reveal = [this] {
        cleanup_transition_overlay();
        article_page_->hero()->setGraphicsEffect(nullptr);
        QPointer<QGraphicsOpacityEffect> effect(st::ensure_opacity_effect(article_page_->right_col()));
        const double from = effect->opacity();
        launch(transition_anim_, progress_animation(
                                     this, spotlight_ms(620), QEasingCurve::InOutCubic,
                                     [effect, from](double t) {
                                         if (effect) effect->setOpacity(from + (1.0 - from) * t);
                                     },
                                     [this] {
                                         clear_article_text_effect();
                                         // From here Back is accepted. The cards and rows keep
                                         // their effects, the lane its lock and the card its wide
                                         // size, because the return trip starts from that state.
                                         transition_busy_ = false;
                                     }));
    };
    launch(transition_anim_, progress_animation(
                                 this, spotlight_ms(470), QEasingCurve::InOutCubic,
                                 [overlay, source, target](double t) {
                                     if (overlay) overlay->setGeometry(lerp(source, target, t));
                                 },
                                 reveal));
}

void SpotlightTab::end_forward_without_flight(QPointer<SpotlightBentoCard> card) {
    cleanup_transition_overlay();
    clear_article_text_effect();
    if (card) {
        card->lock_width(card->base_width());
        remeasure_later(st::find_row_for_card(card.data()));
    }
    restore_all_row_visibility();
    clear_transition_locks();
    set_card_slides_paused(false);
    forget_transition_rows();
    transition_busy_ = false;
}

// Back first scrolls the article to the top so the hero is in view when it is measured, then
// starts the return flight. If the card has been deleted, the feed page is simply shown.
void SpotlightTab::on_article_back_requested() {
    if (transition_busy_) return;
    QPointer<SpotlightBentoCard> card = last_transition_card_;
    if (!tasks::qt_object_alive(card)) {
        show_feed_page();
        return;
    }
    transition_busy_ = true;
    stop(article_scroll_anim_);
    QScrollBar* bar = article_page_->scroll()->verticalScrollBar();
    const int from = bar->value();
    if (from <= 0) {
        run_reverse_transition_to_card(card.data());
        return;
    }
    QPointer<QScrollBar> guard(bar);
    launch(article_scroll_anim_, progress_animation(
                                     this, spotlight_ms(180), QEasingCurve::OutCubic,
                                     [guard, from](double t) {
                                         // Scrolled down by 200, the bar stands at 100 when t is
                                         // 0.5 and at 0 at the end.
                                         if (guard)
                                             guard->setValue(static_cast<int>(std::lround(from * (1.0 - t))));
                                     },
                                     [this, card] {
                                         if (card) {
                                             run_reverse_transition_to_card(card.data());
                                             return;
                                         }
                                         // The flag must be cleared first, because
                                         // show_feed_page() returns at once while a transition is
                                         // busy.
                                         transition_busy_ = false;
                                         show_feed_page();
                                     }));
}

void SpotlightTab::run_reverse_transition_to_card(SpotlightBentoCard* card_in) {
    QPointer<SpotlightBentoCard> card(card_in);
    // The hero has to be measured before the stack switches to the feed, while it is still on
    // screen.
    const QRect source =
        st::map_global_rect_to_parent(st::widget_global_rect(article_page_->hero()), overlay_parent());
    SpotlightAutoRow* found = st::find_row_for_card(card_in);
    QPointer<SpotlightAutoRow> row(found ? found : active_transition_row_.data());
    // The picture is looked for in order: the hero's own pixmap, a grab of the hero, then the
    // card's transition pixmap. Both hero sources are read before the page changes.
    QPixmap image = article_page_->hero()->current_pixmap();
    if (image.isNull()) image = article_page_->hero()->grab();
    if (image.isNull() && card) image = card->transition_pixmap();
    if (image.isNull() && last_transition_card_) image = last_transition_card_->transition_pixmap();
    clear_article_text_effect();
    stack_->setCurrentWidget(feed_page_);
    set_rows_running(false);
    // The flight waits one turn so the feed page can be laid out before the card is measured as
    // its target.
    QTimer::singleShot(0, this,
                       [this, card, row, image, source] { start_reverse_flight(card, row, image, source); });
}

void SpotlightTab::end_reverse_without_flight(QPointer<SpotlightBentoCard> card,
                                              QPointer<SpotlightAutoRow> row) {
    cleanup_transition_overlay();
    if (card) {
        card->lock_width(card->base_width());
        card->setGraphicsEffect(nullptr);
    }
    if (row) remeasure_later(row.data());
    restore_all_card_visibility();
    restore_all_row_visibility();
    clear_transition_locks();
    set_card_slides_paused(false);
    set_rows_running(true);
    forget_transition_rows();
    transition_busy_ = false;
    setFocus(Qt::OtherFocusReason);
}

void SpotlightTab::start_reverse_flight(QPointer<SpotlightBentoCard> card, QPointer<SpotlightAutoRow> row,
                                        QPixmap image, QRect source) {
    if (!card) {
        end_reverse_without_flight(card, row);
        return;
    }
    // The card still has its widened size here, so the picture lands on the wide card. The width
    // shrinks afterwards, in start_horizontal_return().
    const QRect target = st::map_global_rect_to_parent(card->global_rect(), overlay_parent());
    if (!st::rect_is_usable(source) || !st::rect_is_usable(target)) {
        end_reverse_without_flight(card, row);
        return;
    }
    QPointer<SpotlightRoundedImage> overlay(make_flight_overlay(image, source));
    // The card is transparent during the flight, so its picture is not seen twice. Its place in
    // the lane is kept.
    st::ensure_opacity_effect(card.data())->setOpacity(0.0);
    launch(transition_anim_, progress_animation(
                                 this, spotlight_ms(520), QEasingCurve::InOutCubic,
                                 [overlay, source, target](double t) {
                                     if (overlay) overlay->setGeometry(lerp(source, target, t));
                                 },
                                 [this, card, row, image] {
                                     if (card) {
                                         // The card takes over the picture and becomes opaque
                                         // before the overlay is removed, so there is no moment
                                         // with neither on screen.
                                         card->hero()->set_source_pixmap(image);
                                         st::ensure_opacity_effect(card.data())->setOpacity(1.0);
                                     }
                                     cleanup_transition_overlay();
                                     QTimer::singleShot(0, this, [this, card, row, image] {
                                         start_horizontal_return(card, row, image);
                                     });
                                 }));
}

// The opening's three parts in reverse: the other rows and cards fade in while the card shrinks to
// its base width. finish_reverse() runs once all three have reported.
void SpotlightTab::start_horizontal_return(QPointer<SpotlightBentoCard> card, QPointer<SpotlightAutoRow> row,
                                           QPixmap image) {
    if (!card) {
        end_reverse_without_flight(card, row);
        return;
    }
    if (!row) {
        // With no lane there is nothing to shrink or scroll, so the rows fade in on their own
        // while the transition is finished at once.
        animate_non_focus_rows_visibility(nullptr, false, 420, {});
        finish_reverse(card, row, image);
        return;
    }
    std::optional<int> target;
    // The saved position counts only for the lane it was read from. If the card now sits in
    // another lane, the target stays empty and that lane keeps its scroll position.
    if (active_transition_row_ == row) target = transition_scroll_start_;
    const Done part_done = join(3, [this, card, row, image] { finish_reverse(card, row, image); });
    animate_non_focus_rows_visibility(row.data(), false, 560, part_done);
    animate_row_card_visibility(row.data(), card.data(), false, false, 560, part_done);
    animate_card_width(card.data(), false, row.data(), false, target, part_done);
}

// Brings the page back to normal after a return flight: base width, no effect on the card, no
// locks, slideshows and lanes running. The busy flag is cleared after this, and keyboard focus
// goes to the tab.
void SpotlightTab::finish_reverse(QPointer<SpotlightBentoCard> card, QPointer<SpotlightAutoRow> row,
                                  const QPixmap& image) {
    cleanup_transition_overlay();
    if (card) {
        card->lock_width(card->base_width());
        card->hero()->set_source_pixmap(image);
        card->setGraphicsEffect(nullptr);
    }
    if (row) remeasure_later(row.data());
    clear_transition_locks();
    set_card_slides_paused(false);
    set_rows_running(true);
    forget_transition_rows();
    transition_busy_ = false;
    setFocus(Qt::OtherFocusReason);
}

// Returns to the feed without a flight. It undoes in one go what an opening leaves behind,
// including the widened card, which is set to its base width with no animation.
void SpotlightTab::show_feed_page() {
    if (transition_busy_) return;
    switch_page_smooth(feed_page_);
    if (SpotlightBentoCard* card = last_transition_card_.data()) {
        card->lock_width(card->base_width());
        remeasure_later(st::find_row_for_card(card));
    }
    restore_all_card_visibility();
    restore_all_row_visibility();
    clear_transition_locks();
    set_card_slides_paused(false);
    forget_transition_rows();
    set_rows_running(true);
    setFocus(Qt::OtherFocusReason);
}

void SpotlightTab::switch_page_smooth(QWidget* target) {
    // If the target is already showing, nothing happens, so a repeated call does not make the page
    // blink.
    if (!target || stack_->currentWidget() == target) return;
    stack_->setCurrentWidget(target);
    stop(page_fade_anim_);
    QPointer<QWidget> page(target);
    QPointer<QGraphicsOpacityEffect> effect(st::ensure_opacity_effect(target));
    // The page is made transparent in the same turn as the switch, so it does not flash at full
    // opacity before the fade.
    effect->setOpacity(0.0);
    launch(page_fade_anim_, progress_animation(
                                this, PAGE_FADE_MS, QEasingCurve::OutCubic,
                                [effect](double t) {
                                    if (effect) effect->setOpacity(t);
                                },
                                [page] {
                                    // The effect is removed once the page is opaque, so the page
                                    // no longer paints through it.
                                    if (page) page->setGraphicsEffect(nullptr);
                                }));
}

void SpotlightTab::scroll_to_tag_row(const QString& tag) {
    if (transition_busy_) return;
    SpotlightAutoRow* row = topic_row(tag);
    if (!row) return;
    if (stack_->currentWidget() != feed_page_) show_feed_page();
    QScrollBar* bar = feed_scroll_->verticalScrollBar();
    // Aims 6 pixels above the row and stays within the bar's range. With a range of 0 to 400, a
    // row at 500 gives 400 and one at 3 gives 0.
    const int target = std::clamp(row->y() - 6, bar->minimum(), bar->maximum());
    const int from = bar->value();
    if (target == from) return;
    // This slot holds a QVariantAnimation pointer, which the stop() helper cannot take by
    // reference, so the same steps are done here. Without them two animations would move the same
    // bar.
    if (QVariantAnimation* old = tag_scroll_anim_.data()) {
        old->stop();
        old->deleteLater();
    }
    QPointer<QScrollBar> guard(bar);
    QVariantAnimation* anim =
        progress_animation(this, TAG_SCROLL_MS, QEasingCurve::InOutCubic,
                           [guard, from, target](double t) {
                               if (guard)
                                   guard->setValue(static_cast<int>(std::lround(from + (target - from) * t)));
                           },
                           {});
    tag_scroll_anim_ = anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

// Escape on the article page acts as Back. The key is accepted even when
// on_article_back_requested() ignores it during a transition, so it does not travel on to a parent
// widget.
void SpotlightTab::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && stack_->currentWidget() == article_page_) {
        on_article_back_requested();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace orvenmark::gui
