// The single-instance lock and the restart hand-off.
#include "manager/app/instance_lock.h"
#include "testkit/temp_home.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvenmark;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using instance_lock::LockOutcome;

namespace {

std::string own_pid_text() {
    return std::to_string(::getpid());
}

// In a forked child: takes the lock the way the Manager does, with plain system calls only (the
// parent may have threads), or ends the child.
void take_lock_in_child(const char* path) {
    // There is no O_TRUNC here: opening happens before the lock is won, and truncating then would
    // wipe the pid of a process that still holds it.
    int fd = ::open(path, O_WRONLY | O_CREAT, 0644);
    // LOCK_NB makes a taken lock fail at once. The child then exits, and the parent notices
    // because the expected pid never appears in the file.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
    // A 64-bit long has at most 19 decimal digits, so 24 characters are enough.
    char digits[24];
    int n = 0;
    // Digits come out lowest first: pid 4071 yields "1704", and the loop below turns it back into
    // "4071".
    for (long v = ::getpid(); v > 0; v /= 10) digits[n++] = char('0' + v % 10);
    char text[24];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    // Truncating before the write leaves no tail of a longer earlier text. The descriptor stays
    // open on purpose, because closing it would give up the lock.
    if (::ftruncate(fd, 0) != 0 || ::write(fd, text, n) != n) ::_exit(4);
}

// A child process that holds the lock for hold_ms, or until killed.
pid_t fork_lock_holder(const fs::path& file, int hold_ms) {
    // The string is built before the fork, since allocating in the child could block on a heap
    // lock that another thread of the parent held at that moment.
    const std::string path = file.string();
    pid_t child = ::fork();
    if (child == 0) {
        take_lock_in_child(path.c_str());
        ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
        ::_exit(0);
    }
    // The parent gets here without waiting for the child, so callers must see the pid in the file
    // before they rely on the lock.
    return child;
}

// Like fork_lock_holder, but the child's main thread ends at once while a second thread keeps the
// process's files, and so the lock, for hold_ms longer: the process reads as ended before the lock
// is free, as a Manager with many threads does while it exits.
pid_t fork_lingering_holder(const fs::path& file, int hold_ms) {
    // pthread_create takes a plain function pointer, so the lambda cannot capture the duration and
    // reads it from this static. It is set before the fork, which gives the child its own copy.
    static int linger_ms;
    linger_ms = hold_ms;
    const std::string path = file.string();
    pid_t child = ::fork();
    if (child == 0) {
        // The lock belongs to the open file, and threads share their descriptors, so it outlives
        // the main thread for as long as the second one runs.
        take_lock_in_child(path.c_str());
        pthread_t lingering;
        ::pthread_create(
            &lingering, nullptr,
            [](void*) -> void* {
                ::usleep(static_cast<useconds_t>(linger_ms) * 1000);
                ::_exit(0);
            },
            nullptr);
        // Ends this thread only, without unwinding into the test framework's frames.
        ::syscall(SYS_exit, 0);
    }
    return child;
}

// Polls every 10 ms for up to 5 seconds and returns false on timeout. The whole content is
// compared because the file exists, still empty, before the pid is written. The child writes only
// after locking, so a match with its pid also proves that it holds the lock.
bool wait_for_content(const fs::path& file, const std::string& expected) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        if (fs::exists(file) && testkit::read_file(file) == expected) return true;
        QTest::qWait(10);
    }
    return false;
}

}  // namespace

// The competing holders are real child processes, and each case uses a lock file in its own
// temporary folder, so cases do not contend with one another.
class TestInstanceLock : public QObject {
    Q_OBJECT

private slots:
    void taking_the_lock_rewrites_the_file_with_our_pid() {
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "data" / "manager.lock";
        // The old text is longer than a pid, so writing over it without truncating would leave
        // digits behind.
        testkit::write_file(file, "1234567890123\n");
        auto attempt = instance_lock::try_acquire(file);
        QCOMPARE(attempt.outcome, LockOutcome::Acquired);
        QVERIFY(attempt.lock.held());
        QCOMPARE(testkit::read_file(file), own_pid_text());  // decimal, no line end, old tail gone
    }

    void a_held_lock_is_refused_and_the_file_left_alone_until_released() {
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "manager.lock";
        const pid_t holder = fork_lock_holder(file, 60000);
        // Without this wait the attempt below could take the lock before the child does.
        QVERIFY(wait_for_content(file, std::to_string(holder)));

        auto refused = instance_lock::try_acquire(file);
        QCOMPARE(refused.outcome, LockOutcome::HeldElsewhere);
        QVERIFY(!refused.lock.held());
        // A refused attempt must not touch the file, which still has to name the holder.
        QCOMPARE(testkit::read_file(file), std::to_string(holder));

        // Killed outright, the holder's lock goes with it.
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        // The holder has been collected by now, so its descriptors are closed and a single attempt
        // is enough.
        auto taken = instance_lock::try_acquire(file);
        QCOMPARE(taken.outcome, LockOutcome::Acquired);
        QCOMPARE(testkit::read_file(file), own_pid_text());

        // Within one process a second descriptor is refused too, and released means free.
        QCOMPARE(instance_lock::try_acquire(file).outcome, LockOutcome::HeldElsewhere);
        // The refused attempt just above must not have disturbed this lock; after the release the
        // same call succeeds while the process lives on.
        taken.lock.release();
        QCOMPARE(instance_lock::try_acquire(file).outcome, LockOutcome::Acquired);
    }

    void a_child_process_does_not_inherit_the_lock() {
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "manager.lock";
        auto attempt = instance_lock::try_acquire(file);
        QCOMPARE(attempt.outcome, LockOutcome::Acquired);
        QProcess child;  // an engine or sidecar that may outlive the Manager
        child.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        // An flock lasts while any copy of its descriptor is open, so a copy kept by sleep could
        // hold the lock past the release. Waiting for the start ensures that the program has been
        // executed, which is when close-on-exec descriptors go away.
        QVERIFY(child.waitForStarted());
        attempt.lock.release();
        QCOMPARE(instance_lock::try_acquire(file).outcome, LockOutcome::Acquired);
        child.kill();
        child.waitForFinished();
    }

    void an_unusable_lock_file_is_not_another_instance_data() {
        // Both layouts make opening fail by structure rather than by permissions, so they also
        // work for root.
        QTest::addColumn<QString>("layout");
        QTest::newRow("lock path is a folder") << "folder";
        QTest::newRow("data folder is a file") << "parent-file";
    }
    void an_unusable_lock_file_is_not_another_instance() {
        QFETCH(QString, layout);
        QTemporaryDir dir;
        const fs::path root(dir.path().toStdString());
        fs::path file;
        if (layout == "folder") {
            file = root / "manager.lock";
            fs::create_directories(file);
        } else {
            testkit::write_file(root / "data", "not a folder");
            file = root / "data" / "manager.lock";
        }
        auto attempt = instance_lock::try_acquire(file);
        // Unavailable is kept apart from HeldElsewhere so that a broken path is not taken for a
        // running Manager.
        QCOMPARE(attempt.outcome, LockOutcome::Unavailable);
        QVERIFY(!attempt.lock.held());
        QVERIFY2(attempt.error.find(file.string()) != std::string::npos, attempt.error.c_str());
    }

    void restart_hand_off_waits_for_the_old_process() {
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "manager.lock";
        const pid_t old_manager = fork_lock_holder(file, 700);
        QVERIFY(wait_for_content(file, std::to_string(old_manager)));

        // The old process is never collected here: once it ends it stays a zombie, which has ended too.
        QElapsedTimer clock;
        clock.start();
        // The holder leaves by itself after 700 ms. Finishing under 15 seconds, well inside the 20
        // second bound, shows that the wait ended because the process did.
        auto attempt = instance_lock::acquire_single_instance(file, old_manager, 20s);
        QCOMPARE(attempt.outcome, LockOutcome::Acquired);
        QVERIFY(clock.elapsed() < 15000);
        QCOMPARE(testkit::read_file(file), own_pid_text());
        // A zombie still has its entry in the process table, so merely finding the pid is not
        // enough to call it alive.
        QVERIFY(!instance_lock::process_alive(old_manager));
        ::waitpid(old_manager, nullptr, 0);
        QVERIFY(!instance_lock::process_alive(old_manager));
        QVERIFY(instance_lock::process_alive(::getpid()));
    }

    void restart_hand_off_waits_for_the_lock_as_well() {
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "manager.lock";
        const pid_t old_manager = fork_lingering_holder(file, 1500);
        QVERIFY(wait_for_content(file, std::to_string(old_manager)));
        QVERIFY(QTest::qWaitFor([&] { return !instance_lock::process_alive(old_manager); }, 5000));
        // This pins down the gap under test: the old process already reads as ended, yet its
        // second thread still keeps the lock.
        QCOMPARE(instance_lock::try_acquire(file).outcome, LockOutcome::HeldElsewhere);

        // Seeing the process gone is therefore not enough; the hand-off has to keep trying until
        // the lock comes free as well.
        auto attempt = instance_lock::acquire_single_instance(file, old_manager, 20s);
        QCOMPARE(attempt.outcome, LockOutcome::Acquired);
        QCOMPARE(testkit::read_file(file), own_pid_text());
        ::waitpid(old_manager, nullptr, 0);
    }

    void restart_hand_off_gives_up_after_its_bound() {
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "manager.lock";
        const pid_t stuck = fork_lock_holder(file, 60000);
        QVERIFY(wait_for_content(file, std::to_string(stuck)));
        QElapsedTimer clock;
        clock.start();
        // The holder outlives the 300 ms bound, so the call must come back refused. The check for
        // at least 250 ms shows that it really waited, with some slack for timer rounding.
        auto attempt = instance_lock::acquire_single_instance(file, stuck, 300ms);
        QCOMPARE(attempt.outcome, LockOutcome::HeldElsewhere);
        QVERIFY(clock.elapsed() >= 250);
        ::kill(stuck, SIGKILL);
        ::waitpid(stuck, nullptr, 0);
    }

    void hand_off_variable_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<long long>("expected");  // 0: no wait
        QTest::newRow("a pid") << "4242" << 4242LL;
        QTest::newRow("empty") << "" << 0LL;
        // The whole text has to be a number; the leading 12 must not be accepted by itself.
        QTest::newRow("not a number") << "12ab" << 0LL;
        QTest::newRow("negative") << "-5" << 0LL;
        QTest::newRow("zero") << "0" << 0LL;
        QTest::newRow("blank around") << " 42" << 0LL;
        // Waiting for our own end could never succeed, so this pid means no wait.
        QTest::newRow("our own pid") << QString::fromStdString(own_pid_text()) << 0LL;
        // The number exceeds the 64-bit maximum of 9223372036854775807 and must be refused, not
        // clamped or wrapped.
        QTest::newRow("absurdly long") << "99999999999999999999999" << 0LL;
    }
    void hand_off_variable() {
        QFETCH(QString, text);
        QFETCH(long long, expected);
        const std::string bytes = text.toStdString();
        const auto parsed = instance_lock::parse_restart_wait_pid(bytes.c_str(), ::getpid());
        QCOMPARE(parsed.value_or(0), expected);
    }

    void taking_the_hand_off_variable_clears_it() {
        testkit::ScopedEnv env(instance_lock::RESTART_WAIT_PID_ENV, std::string("4242"));
        QCOMPARE(instance_lock::take_restart_wait_pid().value_or(0), 4242LL);
        // qgetenv returns a null array only for an unset variable, so this tells removal from an
        // empty value. Left in place, the pid would pass to processes started later.
        QVERIFY(qgetenv(instance_lock::RESTART_WAIT_PID_ENV).isNull());
    }

    void bring_to_front_only_asks_on_macos() {
        using support::Platform;
        QCOMPARE(instance_lock::bring_to_front_command(Platform::MacOS),
                 (std::vector<std::string>{"osascript", "-e", "tell application \"Orvenmark\" to activate"}));
        // An empty command means there is nothing to run on this platform.
        QVERIFY(instance_lock::bring_to_front_command(Platform::Linux).empty());
        QVERIFY(instance_lock::bring_to_front_command(Platform::Windows).empty());
    }
};

QTEST_GUILESS_MAIN(TestInstanceLock)
#include "test_instance_lock.moc"
