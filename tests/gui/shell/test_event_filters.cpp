// The application-wide filters: the wheel guard over drop-downs, spin boxes and sliders, and the
// dock-click filter that brings a hidden main window back.
#include "gui/shell/dock_click_filter.h"
#include "gui/shell/wheel_guard.h"

#include <QtTest/qtestspontaneevent.h>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest>

#include <memory>

using namespace orvenmark;

namespace {

// Delivers a wheel turn the way the platform does: spontaneous, to the innermost widget under the
// pointer, from where Qt passes it up while nobody takes it.
void turn_wheel(QWidget* control, QPoint angle) {
    const QPoint centre = control->rect().center();
    QWidget* target = control->childAt(centre);
    // childAt gives null when no child covers the centre, as with a slider, which then gets the
    // event itself. A spin box has a line edit there, so its turn starts one level deeper.
    if (!target) target = control;
    const QPointF local = target->mapFrom(control, centre);
    QWheelEvent wheel(local, target->mapToGlobal(local), QPoint(), angle, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // The flag lives in the QEvent base class, so this QtTest helper works for a wheel event
    // despite its name.
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    qApp->notify(target, &wheel);  // sendEvent would clear the spontaneous flag, and with it the propagation
}

// A page taller and wider than its scroll area, with one of each guarded control and a line edit.
struct Page {
    QWidget window;
    QScrollArea* area = new QScrollArea(&window);
    QWidget* content = new QWidget;
    QSpinBox* spin = new QSpinBox(content);
    QComboBox* combo = new QComboBox(content);
    QSlider* slider = new QSlider(Qt::Horizontal, content);
    QLineEdit* other = new QLineEdit(content);

    Page() {
        spin->setRange(0, 100);
        // Values start in the middle of their range, leaving room for a change in either
        // direction.
        spin->setValue(50);
        combo->addItems({"a", "b", "c"});
        combo->setCurrentIndex(1);
        slider->setRange(0, 100);
        slider->setValue(50);
        auto* column = new QVBoxLayout(content);
        for (QWidget* w : {static_cast<QWidget*>(spin), static_cast<QWidget*>(combo),
                           static_cast<QWidget*>(slider), static_cast<QWidget*>(other)})
            column->addWidget(w);
        column->addStretch(1);
        // Far larger than the 300 by 200 area, so both scroll bars have somewhere to go.
        content->setMinimumSize(1200, 1200);
        area->setWidget(content);
        area->setGeometry(0, 0, 300, 200);
        window.resize(300, 200);
        window.show();
        // A widget reports focus only in the active window, and the focus cases depend on that.
        QApplication::setActiveWindow(&window);
    }
    // Any kind other than "spin" or "combo" means the slider, here and in control().
    int control_value(const QString& kind) const {
        if (kind == "spin") return spin->value();
        if (kind == "combo") return combo->currentIndex();
        return slider->value();
    }
    QWidget* control(const QString& kind) const {
        if (kind == "spin") return spin;
        if (kind == "combo") return combo;
        return slider;
    }
};

}  // namespace

class TestEventFilters : public QObject {
    Q_OBJECT

private slots:
    // Installed before any test creates a widget and owned by qApp, so it is active in every test
    // below, including those that never mention it.
    void initTestCase() { qApp->installEventFilter(new gui::WheelGuard(qApp)); }

    void wheel_goes_to_the_page_unless_the_control_is_focused_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("focused");
        QTest::addColumn<bool>("horizontal");
        QTest::addColumn<bool>("control_changes");
        QTest::newRow("spin box without focus") << "spin" << false << false << false;
        QTest::newRow("spin box with focus") << "spin" << true << false << true;
        QTest::newRow("drop-down without focus") << "combo" << false << false << false;
        // The exception among the focused cases: a drop-down keeps its value and the page scrolls,
        // while a focused spin box or slider takes the turn.
        QTest::newRow("drop-down with focus") << "combo" << true << false << false;
        QTest::newRow("slider without focus") << "slider" << false << false << false;
        QTest::newRow("slider with focus") << "slider" << true << false << true;
        QTest::newRow("sideways turn over a spin box") << "spin" << false << true << false;
    }
    void wheel_goes_to_the_page_unless_the_control_is_focused() {
        QFETCH(QString, kind);
        QFETCH(bool, focused);
        QFETCH(bool, horizontal);
        QFETCH(bool, control_changes);
        Page page;
        QVERIFY(QTest::qWaitForWindowExposed(&page.window));
        QWidget* control = page.control(kind);
        if (focused)
            control->setFocus();
        else
            page.other->setFocus();
        // Focus may arrive only after further events, so this waits rather than checking once.
        QTRY_COMPARE(control->hasFocus(), focused);

        const int before = page.control_value(kind);
        // The sideways turn carries a small vertical part, 10 against 120, which must not move the
        // page vertically. The plain turn is one notch down.
        turn_wheel(control, horizontal ? QPoint(-120, 10) : QPoint(0, -120));

        QCOMPARE(page.control_value(kind) != before, control_changes);
        // Either the control or the page reacts, not both. Scroll bars start at 0, so for an
        // unfocused spin box the value stays 50 and the vertical bar ends above 0.
        const bool page_scrolls = !control_changes;
        QCOMPARE(page.area->verticalScrollBar()->value() > 0, page_scrolls && !horizontal);
        QCOMPARE(page.area->horizontalScrollBar()->value() > 0, page_scrolls && horizontal);
    }

    // Covers a focused drop-down with no page behind it to scroll; the guard from initTestCase
    // still sees the turns, as they pass through qApp.
    void drop_down_outside_a_scroll_area_ignores_the_wheel() {
        QWidget window;
        auto* combo = new QComboBox(&window);
        combo->addItems({"a", "b", "c"});
        combo->setCurrentIndex(1);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        combo->setFocus();
        turn_wheel(combo, QPoint(0, -120));
        turn_wheel(combo, QPoint(0, 120));
        QCOMPARE(combo->currentIndex(), 1);
    }

    void polished_controls_no_longer_take_focus_from_the_wheel() {
        Page page;
        QVERIFY(QTest::qWaitForWindowExposed(&page.window));
        // Both types start out with WheelFocus in Qt. StrongFocus keeps Tab and click but drops
        // the wheel.
        for (QWidget* w : {static_cast<QWidget*>(page.spin), static_cast<QWidget*>(page.combo)})
            QCOMPARE(w->focusPolicy(), Qt::StrongFocus);
        QLineEdit plain;
        plain.setFocusPolicy(Qt::WheelFocus);
        // Polishes the line edit without showing it, to prove that other widget types keep their
        // policy.
        plain.ensurePolished();
        QCOMPARE(plain.focusPolicy(), Qt::WheelFocus);
    }

    void activating_the_application_shows_a_hidden_window() {
        QWidget window;
        auto* filter = new gui::DockClickFilter(&window, qApp);
        qApp->installEventFilter(filter);
        // Delivery is synchronous, so one event on the stack can be sent twice: first for a window
        // never shown, then for one hidden again.
        QEvent activate(QEvent::ApplicationActivate);
        QApplication::sendEvent(qApp, &activate);
        QVERIFY(window.isVisible());
        window.hide();
        QApplication::sendEvent(qApp, &activate);
        QVERIFY(window.isVisible());
        // The filter belongs to qApp and would outlive the local window it was given, so it is
        // deleted first; this also removes it from the application's filters.
        delete filter;
    }
};

// Creates the QApplication behind qApp and runs the slots. The moc include is needed because a
// Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestEventFilters)
#include "test_event_filters.moc"
