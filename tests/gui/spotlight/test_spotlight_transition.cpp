// The card-to-article transition on a shown offscreen window with built-in rows: the round trip,
// input while it runs, cards deleted in the middle, an unusable hero and the tag scroll. The
// animations are stepped to their ends, never waited for.
#include "gui/spotlight/spotlight_article_view.h"
#include "gui/spotlight/spotlight_auto_row.h"
#include "gui/spotlight/spotlight_card.h"
#include "gui/spotlight/spotlight_rounded_image.h"
#include "gui/spotlight/spotlight_tab.h"
#include "gui/spotlight/spotlight_transition.h"
#include "testkit/temp_home.h"

#include <QAbstractAnimation>
#include <QGraphicsEffect>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QtTest>

using namespace orvenmark;
using gui::SpotlightAutoRow;
using gui::SpotlightBentoCard;
using gui::SpotlightTab;
using support::Json;
namespace st = gui::spotlight_transition;

namespace {

// Holds a shown window with one static page and drives its transitions by hand. Tests start a
// transition with click(), a key or the back button, then call step_to_flight() to stop in the
// middle or step() to reach the end.
struct Window {
    // Declared first, so it is created before the widgets and destroyed after them: the page
    // spends its whole life inside the temporary home.
    testkit::TempHome home;
    QWidget window;
    // Owned by the window through Qt's parent relation, so it must not be deleted here.
    SpotlightTab* tab = nullptr;

    explicit Window(QSize size = {1600, 1000}) {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // No client and static mode: the rows come from render_topic_rows() below and nothing
        // depends on a server.
        tab = new SpotlightTab(nullptr, true, &window);
        layout->addWidget(tab);
        window.resize(size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        tab->render_topic_rows(Json::object());  // all lists empty: the built-in rows
        QCoreApplication::processEvents();
        // Delivers the layout requests still queued by the new rows, for all widgets, so that
        // positions and widths are final before a test measures them.
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Stops the rows, so that before a transition the scroll positions change by what the test
        // does and not by elapsed time.
        tab->set_rows_running(false);
    }

    // Runs every pending step: animations jump to their ends, zero-delay turns run.
    void step(int rounds = 40) {
        // Finishing one animation can start the next, so one pass is not enough. The round limit
        // keeps a stuck transition from hanging the test: step() then returns while still busy,
        // and the caller's transition_busy() check fails.
        for (int i = 0; i < rounds; ++i) {
            QCoreApplication::processEvents();
            // Searched again in each round, because animations are created along the way. Only
            // those parented somewhere below the page are found.
            for (QAbstractAnimation* anim : tab->findChildren<QAbstractAnimation*>()) {
                // An animation inside a group gets its time from the group, so the group is moved
                // to its end and its members are left to follow.
                if (!anim->group() && anim->state() == QAbstractAnimation::Running)
                    anim->setCurrentTime(anim->totalDuration());
            }
            QCoreApplication::processEvents();
            if (!tab->transition_busy()) return;
        }
    }
    // Runs steps until the flight overlay is up (or the transition ended).
    void step_to_flight() {
        // The overlay is looked for before each round. The list of animations is taken before any
        // of them is finished, so a flight started by the last one is not jumped too, and the loop
        // stops with the overlay still up.
        for (int i = 0; i < 20 && tab->transition_busy() && !tab->transition_overlay(); ++i) {
            for (QAbstractAnimation* anim : tab->findChildren<QAbstractAnimation*>())
                if (!anim->group() && anim->state() == QAbstractAnimation::Running)
                    anim->setCurrentTime(anim->totalDuration());
            QCoreApplication::processEvents();
        }
    }

    void click(SpotlightBentoCard* card) {
        // The press goes straight to the card's overlay widget, so the card need not be scrolled
        // into view for the click to reach it.
        QTest::mouseClick(card->overlay(), Qt::LeftButton, {}, QPoint(20, 20));
    }

    // Qt passes an ignored key press on to the parent widget. The parent here is a plain QWidget
    // that ignores it as well, so false means the page did not take the key.
    bool key_accepted(Qt::Key key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(tab, &event);
        return event.isAccepted();
    }

    // Counts graphics effects left on rows and their cards; zero after a transition means that its
    // fading has been fully undone.
    int effects() const {
        int n = 0;
        for (SpotlightAutoRow* row : tab->all_rows()) {
            if (row->graphicsEffect()) ++n;
            for (SpotlightBentoCard* card : st::row_cards(row))
                if (card->graphicsEffect()) ++n;
        }
        return n;
    }
};

}  // namespace

// A click locks the card's lane and runs a focus phase on the feed; then the stack switches to the
// article page while an overlay on the window flies across. Going back returns to the feed and
// releases the lane. The first four tests follow this sequence, whole or disturbed; the others
// check the tag scroll and the width and centring calculations behind the transition.
class TestSpotlightTransition : public QObject {
    Q_OBJECT

private slots:
    void round_trip_restores_lane() {
        Window w;
        SpotlightAutoRow* lane = w.tab->content_row();
        // A card of the middle copy, the one the looping lane shows.
        SpotlightBentoCard* card = w.tab->cards(1)[10];
        // Moves the lane off its initial position, so that the check at the end proves the old
        // position was restored and not merely reset. The value is read back because the lane may
        // adjust what it is given.
        lane->set_scroll_pos(st::scroll_value(lane) + 40);
        const int scroll_before = st::scroll_value(lane);
        const int base = card->base_width();

        w.click(card);
        QVERIFY(w.tab->transition_busy());
        QVERIFY(lane->transition_locked());
        w.step_to_flight();
        QVERIFY(w.tab->transition_overlay());
        // The overlay belongs to the top-level window and not to a page of the stack, so it stays
        // visible when the stack switches pages.
        QCOMPARE(w.tab->transition_overlay()->parentWidget(), &w.window);
        QVERIFY(w.tab->transition_overlay()->testAttribute(Qt::WA_TransparentForMouseEvents));
        QCOMPARE(w.tab->stack()->currentWidget(), static_cast<QWidget*>(w.tab->article_page()));
        w.step();
        QVERIFY(!w.tab->transition_busy());
        QVERIFY(!w.tab->transition_overlay());
        // The card remains widened while the article is open; its normal width returns with the
        // feed.
        QCOMPARE(card->width(), st::expanded_card_width(base, lane));
        QVERIFY(!w.tab->article_page()->right_col()->graphicsEffect());
        QCOMPARE(w.tab->article_page()->title_label()->text(), QString("Feature Callout"));
        QVERIFY(!lane->running());
        QVERIFY(w.window.grab().save(QCoreApplication::applicationDirPath() +
                                     "/spotlight_transition_article.png"));

        QTest::mouseClick(w.tab->article_page()->back_button(), Qt::LeftButton);
        QVERIFY(w.tab->transition_busy());
        w.step();
        QVERIFY(!w.tab->transition_busy());
        QCOMPARE(w.tab->stack()->currentWidget(), w.tab->feed_page());
        // The maximum width is compared because it is what would keep the card wide if the
        // transition left its limit behind.
        QCOMPARE(card->maximumWidth(), base);
        QCOMPARE(w.effects(), 0);
        QVERIFY(!lane->transition_locked());
        // The constructor had stopped the rows, so it is the return to the feed that set this lane
        // running again. That is also why the scroll position below may differ by 2 px.
        QVERIFY(lane->running());
        QVERIFY(qAbs(st::scroll_value(lane) - scroll_before) <= 2);
        QVERIFY(!w.tab->transition_overlay());
    }

    void input_ignored_while_busy() {
        // A low window makes the article taller than its viewport; the scrolled return further
        // down depends on that.
        Window w(QSize(1600, 560));
        SpotlightBentoCard* first = w.tab->cards(1)[1];
        SpotlightBentoCard* second = w.tab->cards(2)[1];
        QVERIFY(!w.key_accepted(Qt::Key_Escape));  // on the feed, Escape goes on
        w.click(first);
        // The first card's transition is already running, so this click must not replace its card.
        w.click(second);
        QCOMPARE(w.tab->last_transition_card(), first);
        w.step_to_flight();
        QVERIFY(w.key_accepted(Qt::Key_Escape));  // the article page is shown, but busy: nothing
        QTest::mouseClick(w.tab->article_page()->back_button(), Qt::LeftButton);
        w.step();
        // The back click sent during the flight was dropped and not queued: once the transition
        // has ended, the article is still shown.
        QCOMPARE(w.tab->stack()->currentWidget(), static_cast<QWidget*>(w.tab->article_page()));

        // Back with the article scrolled: the article goes to the top first, then flies.
        QScrollBar* bar = w.tab->article_page()->scroll()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum());
        QVERIFY(w.key_accepted(Qt::Key_Escape));
        QVERIFY(w.tab->transition_busy());
        // The page does not change at once, since scrolling the article to its top is a step of
        // its own before the flight.
        QCOMPARE(w.tab->stack()->currentWidget(), static_cast<QWidget*>(w.tab->article_page()));
        w.step();
        QCOMPARE(bar->value(), 0);
        QCOMPARE(w.tab->stack()->currentWidget(), w.tab->feed_page());
        QVERIFY(!w.tab->transition_busy());
    }

    // The two moments differ in what the transition still needs: before the flight it works on the
    // card itself, during the flight on the overlay.
    void card_deleted_mid_transition_data() {
        QTest::addColumn<bool>("in_flight");
        QTest::newRow("focus phase") << false;
        QTest::newRow("flight") << true;
    }
    void card_deleted_mid_transition() {
        QFETCH(bool, in_flight);
        Window w;
        SpotlightBentoCard* card = w.tab->cards(0)[1];
        w.click(card);
        if (in_flight) {
            w.step_to_flight();
            QVERIFY(w.tab->transition_overlay());
        }
        // Deleted outright in place of deleteLater(), so the card is already gone when the
        // transition takes its next step.
        delete card;
        w.step();
        QVERIFY(!w.tab->transition_busy());
        QVERIFY(!w.tab->transition_overlay());
        // Losing the card in the focus phase abandons the transition and leaves the feed in place;
        // losing it in flight lets the article open as usual.
        QCOMPARE(w.tab->stack()->currentWidget(),
                 in_flight ? static_cast<QWidget*>(w.tab->article_page()) : w.tab->feed_page());
        if (in_flight) {
            QVERIFY(!w.tab->article_page()->right_col()->graphicsEffect());
            // Back without the card: the feed comes back whole.
            QTest::mouseClick(w.tab->article_page()->back_button(), Qt::LeftButton);
            w.step();
            QCOMPARE(w.tab->stack()->currentWidget(), w.tab->feed_page());
        }
        QCOMPARE(w.effects(), 0);
        for (SpotlightAutoRow* row : w.tab->all_rows()) QVERIFY(!row->transition_locked());
        QVERIFY(w.tab->mixed_row()->running());
    }

    // A hero 4 px wide offers no usable target to fly to, so the article opens without a flight.
    // In contrast to the round trip, the card is back at its base width and the lane unlocked
    // while the article is already showing.
    void unusable_hero_rectangle() {
        Window w;
        w.tab->article_page()->hero()->setFixedWidth(4);
        SpotlightBentoCard* card = w.tab->cards(1)[1];
        w.click(card);
        w.step();
        QVERIFY(!w.tab->transition_busy());
        QVERIFY(!w.tab->transition_overlay());
        QCOMPARE(w.tab->stack()->currentWidget(), static_cast<QWidget*>(w.tab->article_page()));
        QVERIFY(!w.tab->article_page()->right_col()->graphicsEffect());
        QVERIFY(!w.tab->article_page()->hero()->graphicsEffect());
        QCOMPARE(card->maximumWidth(), card->base_width());
        QVERIFY(!w.tab->content_row()->transition_locked());
        for (SpotlightAutoRow* row : w.tab->all_rows()) QVERIFY(!row->graphicsEffect());
    }

    // Tags match regardless of case and of spaces around them. The lane number is an index into
    // all_rows().
    void tag_scroll_data() {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<int>("lane");  // -1: no scroll
        QTest::newRow("news, padded") << " News " << 1;
        QTest::newRow("artist") << "ARTIST" << 3;
        QTest::newRow("names no lane") << "foo" << -1;
    }
    void tag_scroll() {
        QFETCH(QString, tag);
        QFETCH(int, lane);
        Window w(QSize(1600, 600));
        QScrollBar* bar = w.tab->feed_scroll()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        // Emitted directly on a card of the first lane, so the test covers the page's reaction and
        // not the tag widget.
        emit w.tab->cards(0)[0]->tag_clicked(tag);
        if (lane < 0) {
            QVERIFY(!w.tab->tag_scroll_anim());
            return;
        }
        QVariantAnimation* anim = w.tab->tag_scroll_anim();
        QVERIFY(anim);
        QCOMPARE(anim->duration(), 420);
        anim->setCurrentTime(anim->duration());
        // The lane's top ends 6 px below the top of the view, within the range of the scroll bar:
        // a lane at y = 500 gives 494, or the maximum if that is smaller, and one at y = 3 gives
        // 0.
        const int expected =
            std::clamp(w.tab->all_rows()[static_cast<std::size_t>(lane)]->y() - 6, 0, bar->maximum());
        QCOMPARE(bar->value(), expected);
    }

    // Both narrow rows end at 304 + 120 = 424, so a small lane cannot push the width below that.
    // With no lane, 340 exceeds 100 + 120 = 220, which shows a second lower bound at work for
    // small cards.
    void widened_width_data() {
        QTest::addColumn<int>("base");
        QTest::addColumn<int>("viewport");  // 0: no lane
        QTest::addColumn<int>("width");
        QTest::newRow("wide lane") << 304 << 1600 << 577;
        QTest::newRow("narrow lane") << 304 << 500 << 424;
        QTest::newRow("tiny lane keeps b + 120") << 304 << 100 << 424;
        QTest::newRow("no lane") << 100 << 0 << 340;
    }
    void widened_width() {
        QFETCH(int, base);
        QFETCH(int, viewport);
        QFETCH(int, width);
        // A data column holds a plain int, so 0 is turned into the empty optional here.
        QCOMPARE(st::expanded_card_width(base, viewport ? std::optional<int>(viewport) : std::nullopt),
                 width);
    }

    void centring_puts_the_card_mid_lane_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("at_start");
        QTest::newRow("first card: clamped to 0") << 0 << true;
        QTest::newRow("middle card") << 9 << false;
    }
    void centring_puts_the_card_mid_lane() {
        QFETCH(int, index);
        QFETCH(bool, at_start);
        Window w;
        SpotlightAutoRow* lane = w.tab->content_row();
        SpotlightBentoCard* card = w.tab->cards(1)[index];
        const int target = st::card_center_scroll_target(lane, card);
        // The first card has nothing to its left to scroll to, so its target is cut off at 0 and
        // the centre check below could not hold for it.
        if (at_start) {
            QCOMPARE(target, 0);
            return;
        }
        lane->set_scroll_pos(target);
        // Measured in viewport coordinates after the scroll, so the check covers where the card
        // really ends up. One pixel is allowed for the integer halving of odd widths.
        const int centre = card->mapTo(lane->scroll()->viewport(), QPoint(card->width() / 2, 0)).x();
        QVERIFY(qAbs(centre - lane->scroll()->viewport()->width() / 2) <= 1);
        // A card to be widened by 200 px centres 100 px further on.
        QCOMPARE(st::card_center_scroll_target(lane, card, card->width() + 200),
                 st::clamp_scroll_value(lane, target + 100));
    }
};

QTEST_MAIN(TestSpotlightTransition)
#include "test_spotlight_transition.moc"
