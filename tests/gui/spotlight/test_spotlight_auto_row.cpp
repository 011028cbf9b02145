// The auto-scrolling lane, driven by a test clock and direct ticks: no sleeps decide a result.
#include "gui/spotlight/spotlight_auto_row.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest>

using namespace orvenmark;
using gui::SpotlightAutoRow;

namespace {

// Drives the scrolling lane without waiting on real time: a test sets the clock's value, calls
// tick() itself, then reads the position, direction and timer state. make_cards builds the
// content; settle shows the lane and has it measure its scroll range, on which the position checks
// depend. The order is therefore clock, lane, cards, settle, then ticks or events. Cards 100 px
// wide with 6 px between them make a group of four span 424 px, the figure behind the loop checks.
// Other tests send wheel, enter and leave events, or lock, stop, hide and refill the lane.
struct TestClock {
    double now = 100.0;
    SpotlightAutoRow::Clock fn() {
        // The lambda keeps this clock's address, so the clock must outlive the lane. The tests
        // declare it first, which destroys it last.
        return [this] { return now; };
    }
};

// n plain cards 100 x 50, each holding a label (the lane watches widgets inside cards too).
QList<QWidget*> make_cards(int n) {
    QList<QWidget*> cards;
    for (int i = 0; i < n; ++i) {
        // Created without a parent: the lane takes the cards over in set_cards, and a replaced
        // card is expected to be deleted by it.
        auto* card = new QWidget;
        card->setFixedSize(100, 50);
        new QLabel(QString::number(i), card);
        cards << card;
    }
    return cards;
}

// A shown lane of the given width with its bounds measured.
void settle(SpotlightAutoRow& row, int width = 300) {
    // The pointer far from the lane, which it would otherwise pause.
    QCursor::setPos(5000, 5000);
    row.resize(width, 420);
    row.show();
    QVERIFY(QTest::qWaitForWindowExposed(&row));
    // The bar has no range until the layout has run in the event loop, so this polls instead of
    // checking once.
    QTRY_VERIFY(row.scroll()->horizontalScrollBar()->maximum() > 0);
    // Measured directly here, so the loop span and anchor are current when the test goes on,
    // whatever the lane may have scheduled for itself.
    row.recompute_scroll_bounds();
}

void send_wheel(QWidget* target, QPoint pixel, QPoint angle, Qt::KeyboardModifiers mods, bool* accepted) {
    QWheelEvent event(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), pixel, angle, Qt::NoButton, mods,
                      Qt::NoScrollPhase, false);
    // A wheel event starts out accepted. Clearing the flag first means a true result comes from a
    // handler that took the event.
    event.setAccepted(false);
    QApplication::sendEvent(target, &event);
    *accepted = event.isAccepted();
}

}  // namespace

class TestSpotlightAutoRow : public QObject {
    Q_OBJECT

private slots:
    void speed_and_direction() {
        // 0.1 * 120 would be 12 px/s, below the floor of 22, and a direction of 0 counts as
        // forwards.
        SpotlightAutoRow slow("t", "s", 0, 0.1);
        QCOMPARE(slow.speed(), 22.0);
        QCOMPARE(slow.direction(), 1);
        // 0.23 * 120 = 27.6 lies above the floor and is kept, while -3 is reduced to its sign.
        // Without cards the timer has nothing to move and stays off.
        SpotlightAutoRow lane("t", "s", -3, 0.23, false);
        QCOMPARE(lane.speed(), 0.23 * 120.0);
        QCOMPARE(lane.direction(), -1);
        QVERIFY(lane.title_label()->isHidden());
        QVERIFY(!lane.tick_timer()->isActive());
    }

    void loop_mode_stays_in_its_window_over_many_ticks() {
        TestClock clock;
        SpotlightAutoRow row("t", "s", 1, 2.0, false, nullptr, clock.fn());
        // Twelve cards are three copies of a group of four. The lane rests one group in, at 424,
        // and may roam half a span either way, from 212 to 636, before it jumps by a whole span
        // onto an identical copy.
        row.set_cards(make_cards(12), true, 4, 3);
        settle(row);
        QVERIFY(row.loop_mode());
        QCOMPARE(row.loop_span(), 4 * 106);
        QCOMPARE(row.loop_anchor(), 4.0 * 106);
        QCOMPARE(row.scroll_pos(), row.loop_anchor());
        QVERIFY(row.tick_timer()->isActive());
        double travelled = 0;
        for (int i = 0; i < 2000; ++i) {
            const double before = row.scroll_pos();
            // At 240 px/s a 16 ms step is 3.84 px, so the first jump back comes after about 55
            // ticks.
            clock.now += 0.016;
            row.tick();
            const double moved = row.scroll_pos() - before;
            // A jump back shows up as a negative move and is left out. Around 18 jumps cost one
            // step each, some 70 px of 7680, well inside the 10% allowed below.
            if (moved > 0) travelled += moved;
            QVERIFY2(row.scroll_pos() >= row.loop_span() / 2.0 - 1e-9 &&
                         row.scroll_pos() <= row.loop_span() * 1.5 + 1e-9,
                     qPrintable(QString::number(row.scroll_pos())));
            // The bar takes whole pixels while the position keeps its fraction: after one tick
            // 427.84 is shown as 428. Feeding the rounded value back would make the speed drift.
            QCOMPARE(row.scroll()->horizontalScrollBar()->value(),
                     static_cast<int>(std::nearbyint(row.scroll_pos())));
        }
        // 2000 ticks of 16 ms at 240 px/s, less the jumps back.
        QVERIFY(travelled > 2000 * 0.016 * 240 * 0.9);
    }

    void a_stall_moves_only_one_clamped_step() {
        TestClock clock;
        SpotlightAutoRow row("t", "s", 1, 1.0, false, nullptr, clock.fn());
        row.set_cards(make_cards(12), true, 4, 3);
        settle(row);
        clock.now += 0.016;
        row.tick();
        const double before = row.scroll_pos();
        // A full second would be 120 px at this speed. The step is capped at 33 ms, which gives
        // 3.96 px and stays clear of the loop's edge.
        clock.now += 1.0;
        row.tick();
        QCOMPARE(row.scroll_pos() - before, 120.0 * 0.033);
    }

    void short_lanes_go_back_and_forth() {
        TestClock clock;
        SpotlightAutoRow row("t", "s", 1, 10.0, false, nullptr, clock.fn());
        // No group size or copy count is given, so there is no identical copy to jump to and the
        // lane has to turn round at its ends.
        row.set_cards(make_cards(3), true);
        settle(row, 200);
        QVERIFY(!row.loop_mode());
        const int max = row.scroll()->horizontalScrollBar()->maximum();
        QCOMPARE(row.loop_span(), max);
        bool reached_end = false;
        bool came_back = false;
        for (int i = 0; i < 400; ++i) {
            clock.now += 0.033;
            row.tick();
            // The exact comparison holds only if the lane clamps to the end: steps of 39.6 px
            // would otherwise pass over it.
            if (row.scroll_pos() == max) reached_end = true;
            if (reached_end && row.direction() == -1 && row.scroll_pos() < max / 2.0) came_back = true;
        }
        QVERIFY(reached_end && came_back);
    }

    void something_else_moving_the_bar_is_followed() {
        TestClock clock;
        SpotlightAutoRow row("t", "s", 1, 1.0, false, nullptr, clock.fn());
        row.set_cards(make_cards(12), true, 4, 3);
        settle(row);
        row.set_transition_locked(true);
        // This bypasses the lane, so its position can become 500 only by listening to the bar's
        // own changes. The lock keeps ticks from adding to it.
        row.scroll()->horizontalScrollBar()->setValue(500);
        QCOMPARE(row.scroll_pos(), 500.0);  // locked: followed, not wrapped
        row.set_transition_locked(false);
        QVERIFY(row.scroll_pos() <= row.loop_span() * 1.5);
        const double before = row.scroll_pos();
        clock.now += 0.016;
        row.tick();
        QVERIFY(row.scroll_pos() > before);
    }

    void wheel_amounts_data() {
        QTest::addColumn<QPoint>("pixel");
        QTest::addColumn<QPoint>("angle");
        QTest::addColumn<bool>("shift");
        QTest::addColumn<double>("dx");
        // A full notch of 120 gives 33.6 px, a factor of 0.28. Pixel deltas go first and count one
        // to one, but must be large enough and clearly sideways: 20 against 10 passes, 10 against
        // 9 does not. The angle is then tried under a similar test, and Shift turns a vertical
        // delta into a sideways one.
        QTest::newRow("vertical notch") << QPoint() << QPoint(0, 120) << false << 0.0;
        QTest::newRow("vertical notch with shift") << QPoint() << QPoint(0, 120) << true << 33.6;
        QTest::newRow("horizontal notch") << QPoint() << QPoint(120, 0) << false << 33.6;
        QTest::newRow("trackpad sideways") << QPoint(20, 10) << QPoint(160, 80) << false << 20.0;
        QTest::newRow("trackpad not sideways enough, angle decides")
            << QPoint(10, 9) << QPoint(80, 72) << false << 0.0;
        QTest::newRow("trackpad small, angle sideways") << QPoint(10, 9) << QPoint(120, 10) << false << 33.6;
        QTest::newRow("pixel vertical with shift") << QPoint(0, 15) << QPoint(0, 120) << true << 15.0;
        QTest::newRow("tiny pixel delta") << QPoint(9, 0) << QPoint(14, 0) << false << 0.0;
    }
    void wheel_amounts() {
        QFETCH(QPoint, pixel);
        QFETCH(QPoint, angle);
        QFETCH(bool, shift);
        QFETCH(double, dx);
        // qFuzzyCompare compares relatively and fails for nearly equal values around zero, hence
        // the 1.0 added to both sides.
        QVERIFY(qFuzzyCompare(1.0 + gui::spotlight_wheel_dx(pixel, angle, shift), 1.0 + dx));
    }

    void the_wheel_moves_the_lane_or_passes_on() {
        TestClock clock;
        SpotlightAutoRow row("t", "s", 1, 1.0, false, nullptr, clock.fn());
        const auto cards = make_cards(12);
        row.set_cards(cards, true, 4, 3);
        settle(row);
        const double start = row.scroll_pos();
        bool accepted = true;
        // A plain vertical notch is left unaccepted, so that a page around the lane can scroll
        // with it.
        send_wheel(row.scroll()->viewport(), QPoint(), QPoint(0, -120), Qt::NoModifier, &accepted);
        QVERIFY(!accepted);
        QCOMPARE(row.scroll_pos(), start);
        // The target is the label inside a card, so this passes only if the lane also watches the
        // widgets nested in its cards.
        send_wheel(cards[5]->findChild<QLabel*>(), QPoint(), QPoint(0, -120), Qt::ShiftModifier, &accepted);
        QVERIFY(accepted);
        // The delta is negative and the position grows: the lane subtracts the wheel amount from
        // its position.
        QCOMPARE(row.scroll_pos(), start + 33.6);
    }

    void the_pointer_pauses_the_lane_across_its_cards() {
        TestClock clock;
        SpotlightAutoRow row("t", "s", 1, 1.0, false, nullptr, clock.fn());
        const auto cards = make_cards(12);
        row.set_cards(cards, true, 4, 3);
        settle(row);
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(cards[4], &enter);
        QVERIFY(row.hovering());
        const double paused_at = row.scroll_pos();
        // Unpaused, this step would move the lane by 1.92 px.
        clock.now += 0.016;
        row.tick();
        QCOMPARE(row.scroll_pos(), paused_at);
        // Leaving one card for the next, the pointer is still over the viewport.
        QCursor::setPos(row.scroll()->viewport()->mapToGlobal(QPoint(150, 20)));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(cards[4], &leave);
        if (QCursor::pos() == row.scroll()->viewport()->mapToGlobal(QPoint(150, 20))) QVERIFY(row.hovering());
        // A point 1000 px down lies below the 420 px lane. The leave event goes to a card that
        // never had an enter, so the pointer's place decides, not matched pairs of events.
        // Platforms that refuse to move the pointer skip the check.
        QCursor::setPos(row.scroll()->viewport()->mapToGlobal(QPoint(150, 1000)));
        QApplication::sendEvent(cards[5], &leave);
        if (QCursor::pos() == row.scroll()->viewport()->mapToGlobal(QPoint(150, 1000)))
            QVERIFY(!row.hovering());
    }

    void stopping_holds_across_hide_and_show() {
        TestClock clock;
        SpotlightAutoRow row("t", "s", 1, 1.0, false, nullptr, clock.fn());
        row.set_cards(make_cards(12), true, 4, 3);
        settle(row);
        row.set_running(false);
        QVERIFY(!row.tick_timer()->isActive());
        // Showing and resizing may both set off a new measurement, which must not restart a lane
        // that was stopped on purpose. The wait gives delayed work time to run.
        row.hide();
        row.show();
        row.resize(320, 420);
        QTest::qWait(200);
        QVERIFY(!row.tick_timer()->isActive());
        row.set_running(true);
        QVERIFY(row.tick_timer()->isActive());
        row.set_transition_locked(true);
        // Locked twice but unlocked once further down: the lock is a flag, not a count. While it
        // is set, set_running(true) does not start the timer either.
        row.set_transition_locked(true);
        QVERIFY(!row.tick_timer()->isActive());
        row.set_running(true);
        QVERIFY(!row.tick_timer()->isActive());
        row.set_transition_locked(false);
        QVERIFY(row.tick_timer()->isActive());
    }

    void replacing_and_emptying_the_cards() {
        TestClock clock;
        SpotlightAutoRow row("t", "s", 1, 1.0, false, nullptr, clock.fn());
        auto cards = make_cards(12);
        // Turns null when the card is destroyed, which shows that the lane deletes the cards it
        // replaces. The check polls, as the deletion may wait for the event loop.
        QPointer<QWidget> old = cards[0];
        row.set_cards(cards, true, 4, 3);
        settle(row);
        // A watched card that dies on its own is never touched afterwards.
        delete cards[3];
        // Two copies of four leave the span and the anchor at 424, since both depend on the group
        // and not on the number of copies.
        row.set_cards(make_cards(8), true, 4, 2);
        QTRY_VERIFY(old.isNull());
        QTRY_COMPARE(row.loop_span(), 4 * 106);
        QCOMPARE(row.loop_anchor(), 4.0 * 106);
        row.set_cards({});
        QCOMPARE(row.card_count(), 0);
        QVERIFY(!row.tick_timer()->isActive());
        QCOMPARE(row.scroll_pos(), 0.0);
        QVERIFY(!row.loop_mode());

        // Cards given to a hidden lane are measured once it is shown.
        SpotlightAutoRow hidden("t", "s", 1, 1.0, false, nullptr, clock.fn());
        hidden.resize(300, 420);
        hidden.set_cards(make_cards(12), true, 4, 3);
        // Gives any delayed measurement a chance to start the timer too early, while the lane is
        // still hidden.
        QTest::qWait(50);
        QVERIFY(!hidden.tick_timer()->isActive());
        hidden.show();
        QTRY_VERIFY(hidden.tick_timer()->isActive());
        QCOMPARE(hidden.loop_span(), 4 * 106);
    }
};

// Supplies main() with a QApplication. The .moc include that follows is needed because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestSpotlightAutoRow)
#include "test_spotlight_auto_row.moc"
