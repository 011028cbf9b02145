/*
 * Checks that write_file_atomic replaces a file as a whole with mode 0600, and that a failed write
 * leaves the old state as it was. One test races eight writers against a reader to catch
 * half-written or vanished content. The others cover the neighbouring helpers:
 * move_aside_unreadable, which keeps a bad document under a new name, and temp_file_pid with
 * remove_stale_temp_files, which recognise and clear leftover temporary files. Tests work in a
 * TempHome and compare folder listings to see that no temporary file stays. The umask, the file
 * size limit and the signal handler belong to the whole process, so they are put back after use.
 */
#include "support/atomic_file.h"

#include <QtTest>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include "testkit/temp_home.h"

namespace fs = std::filesystem;
using orvenmark::support::move_aside_unreadable;
using orvenmark::support::write_file_atomic;
using orvenmark::testkit::read_file;
using orvenmark::testkit::TempHome;
using orvenmark::testkit::write_file;

namespace {

// What stands at the target before the write. StrictUmask, like Nothing, has no file there; it
// changes the umask instead.
enum class Before { Nothing, File0644, LongerFile0600, StrictUmask };
enum class Breakage { ParentIsFile, TargetIsFolder, DiskLimitMidWrite };

// Permission bits with setuid, setgid and sticky. A failed stat gives 0xFFFF, which lies above the
// largest masked value, 07777, and so cannot equal an expected mode.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

// Names directly inside the folder, subfolders included but not entered. A set makes the
// comparison independent of directory order.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Lowers the file size limit for a scope so that a write fails part-way with EFBIG (root ignores
// permissions, not this limit).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // The default action of SIGXFSZ ends the process. It is ignored before the limit drops, so
        // an oversized write returns an error instead.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        // Only the soft limit is lowered; the hard limit stays, so a process without privileges
        // may raise it again in the destructor.
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Undoes the steps in reverse: the limit goes up first, so the old signal handling is not
    // active while the low limit still holds.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }
    // A copy would restore the limit and the handler a second time, at the end of its own life.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace

// These types appear as column types below, and QVariant can hold them only once they are
// declared.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(Before)
Q_DECLARE_METATYPE(Breakage)

class TestAtomicFile : public QObject {
    Q_OBJECT

private slots:
    void replaces_whole_file_owner_only_data();
    void replaces_whole_file_owner_only();
    void failure_keeps_old_state_data();
    void failure_keeps_old_state();
    void concurrent_writers_never_show_a_partial_file();
    void unreadable_documents_are_kept_side_by_side();
    void temp_file_names_data();
    void temp_file_names();
    void stale_temp_files_of_ended_writers_go();
};

void TestAtomicFile::replaces_whole_file_owner_only_data() {
    QTest::addColumn<Before>("before");
    QTest::addColumn<std::string>("data");
    QTest::newRow("new file") << Before::Nothing << std::string("{\n  \"a\": 1\n}");
    QTest::newRow("existing 0644 file") << Before::File0644 << std::string("{\"b\": 2}");
    // 2 bytes replace 10000. Writing over the old file without cutting it would leave its tail
    // visible.
    QTest::newRow("shorter than the old content") << Before::LongerFile0600 << std::string("{}");
    QTest::newRow("empty content") << Before::LongerFile0600 << std::string();
    // The explicit length of 4 keeps both NULs, which would otherwise end the string after "a".
    QTest::newRow("NUL bytes kept") << Before::Nothing << std::string("a\0b\0", 4);
    // A umask of 0277 turns a requested 0600 into 0400, so the expected mode comes out only if it
    // is set explicitly on the file.
    QTest::newRow("umask without owner write") << Before::StrictUmask << std::string("x");
    // 3145728 bytes, so that a write accepted in parts has to be continued until all is stored.
    QTest::newRow("larger than one write") << Before::File0644 << std::string(3 << 20, 'z');
}

void TestAtomicFile::replaces_whole_file_owner_only() {
    QFETCH(Before, before);
    QFETCH(std::string, data);
    TempHome home;
    const fs::path target = home.home() / "docs" / "config.json";
    fs::create_directories(target.parent_path());
    if (before == Before::File0644) {
        write_file(target, "old");
        fs::permissions(target, fs::perms(0644));
    } else if (before == Before::LongerFile0600) {
        write_file(target, std::string(10000, 'o'));
        fs::permissions(target, fs::perms(0600));
    }
    // Set after the old file is prepared, so it affects just the call under test. The fixed 022
    // makes the other rows independent of the umask the test was started with.
    const mode_t old_umask = ::umask(before == Before::StrictUmask ? 0277 : 022);
    // The umask is restored on both paths; an exception that skipped this would leave the strict
    // mask to the tests that follow.
    try {
        write_file_atomic(target, data);
    } catch (...) {
        ::umask(old_umask);
        throw;
    }
    ::umask(old_umask);

    // QByteArray compares all bytes, NULs included, and lets Qt Test print them on a mismatch.
    QCOMPARE(QByteArray::fromStdString(read_file(target)), QByteArray::fromStdString(data));
    // Holds for the row that began at 0644 as well: the old mode is not carried over.
    QCOMPARE(mode_of(target), 0600u);
    QCOMPARE(names_in(target.parent_path()), std::set<std::string>{"config.json"});
}

void TestAtomicFile::failure_keeps_old_state_data() {
    QTest::addColumn<Breakage>("breakage");
    QTest::addColumn<int>("expected_errno");
    QTest::newRow("a file where the folder should be") << Breakage::ParentIsFile << ENOTDIR;
    QTest::newRow("a folder where the file should be") << Breakage::TargetIsFolder << EISDIR;
    QTest::newRow("disk limit hit part-way") << Breakage::DiskLimitMidWrite << EFBIG;
}

void TestAtomicFile::failure_keeps_old_state() {
    QFETCH(Breakage, breakage);
    QFETCH(int, expected_errno);
    TempHome home;
    const fs::path folder = home.home() / "data";
    fs::create_directories(folder);
    const std::string old_content = "{\n  \"keep\": \"me\"\n}";
    fs::path target;
    fs::path witness;  // the file whose bytes must survive
    // Sets up target and witness so that the write must fail. Where the parent is a file, the
    // witness is that file; with a folder at the target, it is a file inside; at the disk limit it
    // is the old target itself.
    switch (breakage) {
        case Breakage::ParentIsFile:
            witness = folder / "blocker";
            target = witness / "config.json";
            break;
        case Breakage::TargetIsFolder:
            target = folder / "config.json";
            witness = target / "inside.json";
            break;
        case Breakage::DiskLimitMidWrite:
            target = folder / "config.json";
            witness = target;
            break;
    }
    // In the folder case this is also what makes target a folder, since the witness lies beneath
    // it.
    write_file(witness, old_content);
    const auto names_before = names_in(folder);

    // 0 means that nothing was thrown, which matches none of the expected codes.
    int caught = 0;
    try {
        const std::string big(64 * 1024, 'n');
        // Lives inside the try block, so unwinding restores the limit before the handler runs and
        // before the checks read or log anything. 65536 bytes against a limit of 4096 fail
        // part-way.
        std::optional<FileSizeLimit> limit;
        if (breakage == Breakage::DiskLimitMidWrite) limit.emplace(4096);
        write_file_atomic(target, big);
    } catch (const std::system_error& e) {
        caught = e.code().value();
        // The message must name the file the caller asked for, not just a temporary one.
        QVERIFY(std::string(e.what()).find(target.string()) != std::string::npos);
    }
    QCOMPARE(caught, expected_errno);
    QCOMPARE(QByteArray::fromStdString(read_file(witness)), QByteArray::fromStdString(old_content));
    QCOMPARE(names_in(folder), names_before);  // no temporary file left behind
}

// Writers replace one target with documents of different sizes while a reader re-reads it: every
// read must be one of the documents, whole. Distinct temporary names matter too: two writers
// sharing one would rename each other's half-written file into place.
void TestAtomicFile::concurrent_writers_never_show_a_partial_file() {
    TempHome home;
    const fs::path target = home.home() / "shared" / "state.json";
    fs::create_directories(target.parent_path());
    constexpr int kWriters = 8;
    constexpr int kRounds = 40;
    std::set<std::string> documents;
    std::vector<std::string> by_writer;
    for (int w = 0; w < kWriters; ++w) {
        // Pads run from 1000 characters for writer 0 to 56433 for writer 7, each with its own
        // letter. A cut-off document or a mix of two therefore equals none in the set.
        std::string doc = "{\n  \"writer\": " + std::to_string(w) + ",\n  \"pad\": \"" +
                          std::string(static_cast<std::size_t>(1000 + w * 7919), static_cast<char>('a' + w)) +
                          "\"\n}";
        documents.insert(doc);
        by_writer.push_back(doc);
    }
    // The target has to exist before the reader starts, because a failed read counts as bad.
    write_file_atomic(target, by_writer[0]);

    std::atomic<bool> done{false};
    std::atomic<int> writer_failures{0};
    std::atomic<int> reads{0};
    std::atomic<int> bad_reads{0};
    // Reads without any lock until done is set. The set of documents is complete by now and no
    // thread changes it, so looking things up in it needs no lock either.
    std::thread reader([&] {
        while (!done.load()) {
            std::string seen;
            try {
                seen = read_file(target);
            } catch (...) {
                ++bad_reads;  // the target vanished for a moment
                continue;
            }
            if (!documents.count(seen)) ++bad_reads;
            ++reads;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference and outlives the joins below.
        writers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                try {
                    write_file_atomic(target, by_writer[static_cast<std::size_t>(w)]);
                } catch (...) {
                    // An exception leaving a thread function would end the whole program, so
                    // failures are counted and checked after the joins.
                    ++writer_failures;
                }
            }
        });
    }
    for (auto& t : writers) t.join();
    while (reads.load() < 50) std::this_thread::yield();  // the reader has really been reading
    // Set only after the writers have ended and 50 reads are done, so the reader covers the whole
    // run of 320 replacements.
    done = true;
    reader.join();

    QCOMPARE(writer_failures.load(), 0);
    QCOMPARE(bad_reads.load(), 0);
    // Which writer comes last is left open; the final content just has to be one whole document.
    QVERIFY(documents.count(read_file(target)));
    QCOMPARE(mode_of(target), 0600u);
    QCOMPARE(names_in(target.parent_path()), std::set<std::string>{"state.json"});
}

// Two documents moved aside within one second both stay, each with its own bytes, owner-only.
void TestAtomicFile::unreadable_documents_are_kept_side_by_side() {
    TempHome home;
    const auto target = home.home() / "doc.json";
    std::vector<std::filesystem::path> kept;
    // Both rounds use the same name, and the first document has been moved away before the second
    // is written, so only the new names can collide.
    for (const char* bytes : {"first[", "second{"}) {
        home.write("doc.json", bytes);
        ::chmod(target.c_str(), 0644);
        kept.push_back(move_aside_unreadable(target));
    }
    QVERIFY(!std::filesystem::exists(target));
    QVERIFY(kept[0] != kept[1]);
    // The new name keeps the old one as its start, so the document can be found beside its former
    // place.
    QVERIFY(kept[0].filename().string().starts_with("doc.json.unreadable-"));
    QCOMPARE(home.read(kept[0].filename().string()), std::string("first["));
    QCOMPARE(home.read(kept[1].filename().string()), std::string("second{"));
    struct stat st {};
    QCOMPARE(::stat(kept[1].c_str(), &st), 0);
    // The document was 0644 just before the move, so the call itself must have narrowed the mode.
    QCOMPARE(st.st_mode & 0777, 0600u);
    // After the second move nothing is left at the target, and that is reported as an error.
    QVERIFY_THROWS_EXCEPTION(std::system_error, move_aside_unreadable(target));
}

void TestAtomicFile::temp_file_names_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<long long>("pid");  // -1: not one of ours
    // The accepted form is a dot, the document's name, a dot, the pid, a counter, 16 lower-case
    // hex digits and ".tmp", with dashes between the last three parts. Here the pid is 1234.
    QTest::newRow("state") << ".state.json.1234-0-0123456789abcdef.tmp" << 1234LL;
    // Document names may hold dots themselves, so the pid is what follows the last dot before the
    // dashes: 7, not something out of "config.json.old".
    QTest::newRow("dotted name") << ".config.json.old.7-12-ffffffffffffffff.tmp" << 7LL;
    QTest::newRow("the document") << "state.json" << -1LL;
    QTest::newRow("no leading dot") << "state.json.1234-0-0123456789abcdef.tmp" << -1LL;
    QTest::newRow("short random") << ".state.json.1234-0-0123abcd.tmp" << -1LL;
    QTest::newRow("upper-case random") << ".state.json.1234-0-0123456789ABCDEF.tmp" << -1LL;
    QTest::newRow("pid not a number") << ".state.json.12a4-0-0123456789abcdef.tmp" << -1LL;
    QTest::newRow("no counter") << ".state.json.1234-0123456789abcdef.tmp" << -1LL;
    // Between the two dots there is no document name, so this is not taken for one of ours.
    QTest::newRow("empty name") << "..1234-0-0123456789abcdef.tmp" << -1LL;
    QTest::newRow("other tool") << "config.tmp" << -1LL;
}

void TestAtomicFile::temp_file_names() {
    QFETCH(QString, name);
    QFETCH(long long, pid);
    const auto found = orvenmark::support::temp_file_pid(name.toStdString());
    // An empty result becomes -1, the value the rows use for a name that must not match.
    QCOMPARE(found.value_or(-1), pid);
}

// An ended writer's leftover goes; a live writer's file, other files and a folder with such a name stay.
void TestAtomicFile::stale_temp_files_of_ended_writers_go() {
    TempHome home;
    const fs::path folder = home.home() / "docs";
    // Its pid counts as ended because of the alive function below, whatever processes the machine
    // is running.
    const fs::path dead = folder / ".state.json.4000001-3-00000000deadbeef.tmp";
    const fs::path live = folder / (".state.json." + std::to_string(::getpid()) + "-0-0123456789abcdef.tmp");
    // The name matches and its pid counts as ended too, so being a folder is the one thing that
    // keeps it.
    const fs::path dir_named_like_one = folder / ".x.4000002-0-0123456789abcdef.tmp";
    write_file(dead, "{\"whole\": true}");
    write_file(live, "{}");
    write_file(folder / "notes.tmp", "mine");
    fs::create_directories(dir_named_like_one);
    // Stands in for a real process check: this test's own pid is alive and any other is not.
    const auto alive = [](long long pid) { return pid == ::getpid(); };
    // The return value counts removed files: one, as just dead meets all the conditions.
    QCOMPARE(orvenmark::support::remove_stale_temp_files(folder, alive), std::size_t(1));
    QVERIFY(!fs::exists(dead));
    QVERIFY(fs::exists(live));
    QVERIFY(fs::exists(folder / "notes.tmp"));
    QVERIFY(fs::is_directory(dir_named_like_one));
    // A folder that does not exist gives 0 and does not throw.
    QCOMPARE(orvenmark::support::remove_stale_temp_files(home.home() / "missing", alive), std::size_t(0));
}

QTEST_GUILESS_MAIN(TestAtomicFile)
#include "test_atomic_file.moc"
