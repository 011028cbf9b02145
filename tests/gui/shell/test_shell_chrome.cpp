/*
 * Drives the sidebar and the title bar as real widgets and checks what a user would notice:
 * labels, checked buttons, widths, painted pixels and window moves. The tests build their own
 * widgets, so no state passes from one to the next. The helpers turn a sidebar into a list of
 * labels or checked states and count painted pixels in a grabbed image, so a test can compare a
 * whole row of buttons at once. Animated changes, and those the window system has to carry out,
 * are polled with a timeout; the others are compared right after the call.
 */
#include "gui/shell/icon_sidebar.h"
#include "gui/shell/title_bar.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace orvenmark;
using orvenmark::gui::IconSidebar;
using orvenmark::gui::TitleBar;

namespace {
// A null button counts as unchecked, so the list keeps one entry per button and its positions
// match the page indexes.
QList<bool> checked_states(const IconSidebar& s) {
    QList<bool> out;
    for (const auto& b : s.buttons()) out << (b && b->isChecked());
    return out;
}
QStringList labels(const IconSidebar& s) {
    QStringList out;
    for (const auto& b : s.buttons()) out << b->label();
    return out;
}
// Counts pixels that differ from the top-left pixel inside a rectangle.
int painted_pixels(const QImage& img, const QRect& r) {
    // The corner pixel serves as the background, so the count means something only where nothing
    // is painted in that corner. A widget in one flat colour gives 0.
    const QRgb bg = img.pixel(0, 0);
    int n = 0;
    // The rectangle may reach past the right or bottom edge, and the part outside is skipped. Left
    // and top are not clipped and must not be negative.
    for (int y = r.top(); y <= r.bottom() && y < img.height(); ++y)
        for (int x = r.left(); x <= r.right() && x < img.width(); ++x)
            if (img.pixel(x, y) != bg) ++n;
    return n;
}
}  // namespace

class TestShellChrome : public QObject {
    Q_OBJECT
private slots:
    void sidebar_entries_with_and_without_spotlight() {
        IconSidebar with(nullptr, true);
        QCOMPARE(labels(with), (QStringList{"Spotlight", "Engine", "Applications", "Workflows", "Updates",
                                            "Balance", "Account"}));
        // The spotlight entry takes index 0 and moves the other pages up by one: Updates sits at 4
        // here and at 3 in the sidebar without it.
        QCOMPARE(with.updates_index(), 4);
        QCOMPARE(with.spotlight_index(), 0);
        IconSidebar without(nullptr, false);
        QCOMPARE(labels(without),
                 (QStringList{"Engine", "Applications", "Workflows", "Updates", "Balance", "Account"}));
        QCOMPARE(without.updates_index(), 3);
        // -1 means that there is no such entry; 0 could not say that, as it is the Engine page
        // here.
        QCOMPARE(without.spotlight_index(), -1);
        // The first page is checked from the start, without a call to set_current().
        QCOMPARE(checked_states(without), (QList<bool>{true, false, false, false, false, false}));
        QCOMPARE(without.width(), IconSidebar::COLLAPSED_WIDTH);
    }

    // Icon-only controls carry the name a screen reader reads: the page or the tooltip.
    void icon_controls_have_accessible_names() {
        IconSidebar sidebar(nullptr, true);
        QStringList names;
        for (const auto& b : sidebar.buttons()) names << b->accessibleName();
        QCOMPARE(names, labels(sidebar));
        QWidget window;
        TitleBar bar(&window, support::Platform::Linux);
        const auto buttons = bar.findChildren<QPushButton*>();
        // Guards the loop below, which would pass without checking anything if the search found no
        // buttons.
        QVERIFY(buttons.size() >= 3);
        for (const QPushButton* b : buttons) {
            QVERIFY2(!b->accessibleName().isEmpty(), qPrintable(b->text()));
            QCOMPARE(b->accessibleName(), b->toolTip());
        }
    }

    void clicks_and_set_current() {
        IconSidebar sidebar(nullptr, false);
        sidebar.show();
        QSignalSpy spy(&sidebar, &IconSidebar::page_changed);
        // -1 matches no button, so all of them end up unchecked and the click below starts from a
        // sidebar without a current page.
        sidebar.set_current(-1);
        QCOMPARE(checked_states(sidebar).count(true), 0);
        QCOMPARE(spy.count(), 0);  // set_current never emits
        QTest::mouseClick(sidebar.buttons()[2], Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        // The signal carries the position in buttons(), so a click on the third button reports 2.
        QCOMPARE(spy.at(0).at(0).toInt(), 2);
        QCOMPARE(checked_states(sidebar), (QList<bool>{false, false, true, false, false, false}));
        // Style sheet selectors read the state through the property system, which must give the
        // same answer as isChecked().
        QCOMPARE(sidebar.buttons()[2]->property("checked").toBool(), true);
        // A right click is no page change: the count stays at the one signal from the left click.
        QTest::mouseClick(sidebar.buttons()[4], Qt::RightButton);
        QCOMPARE(spy.count(), 1);

        // The spaces around the text are cut off before it becomes the label, while the one inside
        // stays.
        sidebar.set_balance_label("  12,50 \u20ac  ");
        QCOMPARE(sidebar.balance_button()->label(), QString("12,50 \u20ac"));
        sidebar.set_engine_running(true);
        QCOMPARE(sidebar.engine_button()->glyph(), QString(QChar(0x25B8)));
    }

    void hover_expansion() {
        IconSidebar sidebar(nullptr, true);
        sidebar.show();
        sidebar.expand();
        QVERIFY(sidebar.is_expanded());
        // The target width is known as soon as expand() returns, but the width itself gets there
        // only as the animation runs, so the next line polls.
        QCOMPARE(sidebar.width_animation()->endValue().toInt(), IconSidebar::EXPANDED_WIDTH);
        QTRY_COMPARE_WITH_TIMEOUT(sidebar.width(), IconSidebar::EXPANDED_WIDTH, 3000);
        QVERIFY(sidebar.buttons()[1]->label_visible());

        // Leaving and coming back within the collapse delay keeps it open without animating.
        sidebar.collapse();
        QVERIFY(sidebar.collapse_timer().isActive());
        QCOMPARE(sidebar.collapse_timer().interval(), 100);
        // collapse() has only started the timer. The sidebar still counts as expanded until it
        // runs out, which is what lets expand() cancel the collapse.
        QVERIFY(sidebar.is_expanded());
        sidebar.expand();
        QVERIFY(!sidebar.collapse_timer().isActive());
        QTest::qWait(150);  // past the delay: still nothing may happen
        QVERIFY(sidebar.is_expanded());
        // A stopped animation at full width shows that the return started neither a collapse nor a
        // second expansion.
        QCOMPARE(sidebar.width_animation()->state(), QAbstractAnimation::Stopped);
        QCOMPARE(sidebar.width(), IconSidebar::EXPANDED_WIDTH);

        // This time nothing cancels the timer, so the delay and the animation both run to their
        // end before the state and the labels are read.
        sidebar.collapse();
        QTRY_COMPARE_WITH_TIMEOUT(sidebar.width(), IconSidebar::COLLAPSED_WIDTH, 3000);
        QVERIFY(!sidebar.is_expanded());
        QVERIFY(!sidebar.buttons()[1]->label_visible());
    }

    void labels_are_drawn_only_when_wide() {
        IconSidebar sidebar(nullptr, false, QStringList{});  // no logo anywhere
        sidebar.show();
        auto* account = sidebar.buttons().last().data();
        auto* engine = sidebar.buttons().first().data();
        const QRect label_area(48, 0, 140, 40);
        const QRect icon_area(0, 0, 44, 40);
        QCOMPARE(painted_pixels(account->grab().toImage(), icon_area), 0);  // no logo, no icon
        // The engine button does paint in this area, so the 0 above comes from the absent logo and
        // not from a rectangle that misses the icon.
        QVERIFY(painted_pixels(engine->grab().toImage(), icon_area) > 0);
        QCOMPARE(painted_pixels(engine->grab().toImage(), label_area), 0);

        // Sets the width without expand(), so the labels have to follow from the room the buttons
        // get and not from the expanded state.
        sidebar.setFixedWidth(IconSidebar::EXPANDED_WIDTH);
        // The layout may resize the buttons only once the event loop runs; a grab taken at once
        // could still show the narrow button.
        QTRY_VERIFY(engine->width() > 70);
        QVERIFY(painted_pixels(engine->grab().toImage(), label_area) > 0);
        QVERIFY(painted_pixels(account->grab().toImage(), label_area) > 0);
        QCOMPARE(painted_pixels(account->grab().toImage(), icon_area), 0);

        IconSidebar with_logo(nullptr, false);
        with_logo.show();
        // The default arguments do find a logo. The rectangle covers x 14 to 29 and y 12 to 27,
        // inside the icon area that stayed empty above.
        QVERIFY(painted_pixels(with_logo.buttons().last()->grab().toImage(), QRect(14, 12, 16, 16)) > 0);
    }

    void title_bar_buttons_and_drag() {
        // The platform is an argument, so the wording of each system can be checked on any of
        // them. The second argument says whether the window is maximized already.
        QCOMPARE(TitleBar::maximize_tooltip(support::Platform::MacOS, false), QString("Fullscreen"));
        QCOMPARE(TitleBar::maximize_tooltip(support::Platform::Linux, false), QString("Maximize"));
        QCOMPARE(TitleBar::maximize_tooltip(support::Platform::Windows, true), QString("Restore"));

        QWidget window;
        window.setWindowFlag(Qt::FramelessWindowHint);
        window.resize(600, 400);
        auto* bar = new TitleBar(&window, support::Platform::Linux);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(bar->objectName(), QString("titlebar"));
        QCOMPARE(bar->height(), 44);
        QCOMPARE(bar->close_button()->objectName(), QString("titlebar_close"));
        QCOMPARE(bar->maximize_button()->text(), QString(QChar(0x25A1)));
        QCOMPARE(bar->maximize_button()->toolTip(), QString("Maximize"));

        const QPoint start = window.pos();
        QTest::mousePress(bar, Qt::RightButton, {}, QPoint(50, 20));
        // Built by hand so that the move carries the held button: Qt::NoButton because no button
        // caused the event, Qt::RightButton because that one is still down.
        QMouseEvent right_move(QEvent::MouseMove, QPointF(150, 60), bar->mapToGlobal(QPointF(150, 60)),
                               Qt::NoButton, Qt::RightButton, {});
        QApplication::sendEvent(bar, &right_move);
        QTest::mouseRelease(bar, Qt::RightButton, {}, QPoint(150, 60));
        QCOMPARE(window.pos(), start);

        QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(50, 20));
        QMouseEvent left_move(QEvent::MouseMove, QPointF(150, 60), bar->mapToGlobal(QPointF(150, 60)),
                              Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(bar, &left_move);
        QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(150, 60));
        // The window follows the pointer one to one: from (50, 20) to (150, 60) is 100 to the
        // right and 40 down.
        QCOMPARE(window.pos(), start + QPoint(100, 40));

        bar->toggle_maximize_restore();
        // The window system may apply the new state late, so it is polled. The button's tooltip
        // and text are then read at once and must have followed by that time.
        QTRY_VERIFY(window.isMaximized());
        QCOMPARE(bar->maximize_button()->toolTip(), QString("Restore"));
        QCOMPARE(bar->maximize_button()->text(), QString(QChar(0x2752)));
        QTest::mouseClick(bar->close_button(), Qt::LeftButton);
        QTRY_VERIFY(!window.isVisible());
    }
};

QTEST_MAIN(TestShellChrome)
#include "test_shell_chrome.moc"
