// The countdown every restarting page shares: the seconds it shows, its hold while installs run,
// and a restart that throws.
#include "gui/widgets/restart_countdown.h"

#include <QtTest/QtTest>

#include <stdexcept>

using orvenmark::gui::RestartCountdown;

// Each test starts a RestartCountdown with callbacks that record into a Seen, lets Qt's event loop
// run the ticks through QTRY_COMPARE, QTRY_VERIFY or qWait, then checks what was recorded. steps()
// builds the usual set, and a test that needs another callback or interval changes it before
// start(). The callbacks hold references, so a test declares its Seen before the countdown, which
// is then destroyed first.
class TestRestartCountdown : public QObject {
    Q_OBJECT

    struct Seen {
        // Values passed to tick, in call order. Neither the starting value nor zero appears, so a
        // start at 5 records 4, 3, 2, 1.
        QList<int> ticks;
        int waits = 0;
        int restarts = 0;
        QStringList failures;
    };

    static RestartCountdown::Steps steps(Seen& seen, int seconds) {
        RestartCountdown::Steps s;
        s.seconds = seconds;
        // One counted second lasts 5 ms here, so a count of 5 ends after about 25 ms.
        s.interval_ms = 5;
        s.tick = [&seen](int left) { seen.ticks << left; };
        s.waiting = [&seen] { ++seen.waits; };
        s.restart = [&seen] { ++seen.restarts; };
        s.failed = [&seen](const QString& error) { seen.failures << error; };
        return s;
    }

private slots:
    void counts_down_to_one_restart_data() {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QList<int>>("ticks");
        QTest::newRow("five") << 5 << QList<int>{4, 3, 2, 1};
        QTest::newRow("one") << 1 << QList<int>{};
        QTest::newRow("zero counts as one") << 0 << QList<int>{};
        QTest::newRow("negative counts as one") << -3 << QList<int>{};
    }
    void counts_down_to_one_restart() {
        QFETCH(int, seconds);
        QFETCH(QList<int>, ticks);
        Seen seen;
        RestartCountdown countdown;
        countdown.start(steps(seen, seconds));
        QVERIFY(countdown.active());
        // Zero and negative counts are raised to one: -3 gives max(1, -3) = 1, which restarts at
        // the first tick with no value shown before it.
        QCOMPARE(countdown.seconds_left(), std::max(1, seconds));
        QTRY_COMPARE(seen.restarts, 1);
        QVERIFY(!countdown.active());
        QCOMPARE(seen.ticks, ticks);
        QCOMPARE(seen.waits, 0);
        // Nothing more happens once it has restarted.
        QTest::qWait(30);
        QCOMPARE(seen.restarts, 1);
    }

    void holds_at_zero_while_installs_run() {
        Seen seen;
        bool installing = true;
        int asked = 0;
        RestartCountdown countdown;
        RestartCountdown::Steps s = steps(seen, 2);
        s.may_restart = [&] {
            ++asked;
            return !installing;
        };
        countdown.start(std::move(s));
        // Three questions mean that two more held ticks followed the first refusal, so the single
        // wait checked below isn't down to timing.
        QTRY_VERIFY(asked >= 3);
        QCOMPARE(seen.restarts, 0);
        QCOMPARE(seen.waits, 1);  // said once, not on every held tick
        QVERIFY(countdown.active());
        installing = false;
        QTRY_COMPARE(seen.restarts, 1);
        QVERIFY(!countdown.active());
        QCOMPARE(seen.ticks, QList<int>{1});
    }

    void a_throwing_restart_reports_its_message() {
        Seen seen;
        RestartCountdown countdown;
        RestartCountdown::Steps s = steps(seen, 1);
        // Takes the place of the recording callback, so restarts stays 0 until the second start
        // below.
        s.restart = [] { throw std::runtime_error("no executable"); };
        countdown.start(std::move(s));
        QTRY_COMPARE(seen.failures, QStringList{QStringLiteral("no executable")});
        QVERIFY(!countdown.active());
        // A failed restart can be counted down again.
        countdown.start(steps(seen, 1));
        QTRY_COMPARE(seen.restarts, 1);
    }

    void a_new_start_replaces_the_running_one() {
        Seen first;
        Seen second;
        RestartCountdown countdown;
        RestartCountdown::Steps slow = steps(first, 3);
        // At a minute per tick, QTRY_COMPARE's default five seconds would run out if the second
        // start kept this interval.
        slow.interval_ms = 60'000;
        countdown.start(std::move(slow));
        countdown.start(steps(second, 2));
        QTRY_COMPARE(second.restarts, 1);
        QCOMPARE(second.ticks, QList<int>{1});
        QCOMPARE(first.restarts, 0);
        QVERIFY(first.ticks.isEmpty());
    }

    void stop_cancels_the_restart() {
        Seen seen;
        RestartCountdown countdown;
        countdown.start(steps(seen, 2));
        countdown.stop();
        QVERIFY(!countdown.active());
        // The countdown needed two ticks of 5 ms, so 40 ms is ample for a restart that wasn't
        // cancelled.
        QTest::qWait(40);  // nothing more happens
        QCOMPARE(seen.restarts, 0);
        QVERIFY(seen.ticks.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestRestartCountdown)
#include "test_restart_countdown.moc"
