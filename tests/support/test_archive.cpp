/*
 * Checks extract_archive_safe and is_safe_archive_entry_name, mostly against archives built on the
 * spot with write_archive. An extraction test makes a Scene, usually writes an archive into its
 * root, extracts to the staging path beside it, then looks at both the ExtractResult and the disk.
 * After a success it compares files, links or mode bits; after a failure staging must not be left
 * behind, unless it was there beforehand. The hostile and fault tests also compare a listing of
 * the scene taken before the call with one taken after it. Slots ending in _data supply the rows
 * for the slot of the same name.
 */
#include "support/archive.h"
#include "testkit/archive_builder.h"
#include "testkit/file_size_limit.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>

using namespace orvenmark::support;
using orvenmark::testkit::ArchiveEntry;
using orvenmark::testkit::ArchiveFormat;
using orvenmark::testkit::write_archive;
namespace fs = std::filesystem;

// Qt Test carries row values in QVariant, so the enum must be a known metatype before addColumn
// and QFETCH can use it.
Q_DECLARE_METATYPE(ArchiveFormat)

namespace {

// The refused write's text, in the system's own words (they follow the locale).
QString too_large(const std::string& member) {
    return QString::fromStdString("Cannot write " + member + ": " + std::generic_category().message(EFBIG));
}

// Binary mode and the stream buffer copy keep every byte, NULs included. A file that cannot be
// opened reads as an empty string, so a missing file shows up as a mismatch against non-empty
// expected text.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives the paths below root, relative to it. Directory iteration has no fixed order, so they are
// sorted to let two listings be compared directly. A root that does not exist throws.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(item.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A folder with the archive, a sentinel folder beside the staging folder (the place a faulty
// extraction would write to), and the staging path itself.
struct Scene {
    // Declared first because the paths below are initialised from it, in declaration order. Its
    // destructor removes the folder with everything in it.
    QTemporaryDir dir;
    // Canonical, so that a temporary folder reached through a link does not make the paths in this
    // test differ from resolved ones.
    fs::path root = fs::canonical(dir.path().toStdString());
    fs::path sentinel = root / "sentinel";
    // Only named here, not created: extraction refuses a staging path that already exists.
    fs::path staging = root / "staging";
    // The sentinel starts out empty, so anything later listed inside it was put there by an
    // extraction.
    Scene() { fs::create_directories(sentinel); }
};

// One archive that must be refused as a whole, with the row name shown in the test log.
struct HostileCase {
    const char* row;
    ArchiveFormat format;
    // A function and not a ready list, because absolute names and link targets need the sentinel
    // path, which is known only once a Scene exists.
    std::function<std::vector<ArchiveEntry>(const fs::path& sentinel)> entries;
    const char* named;  // the entry the error must name
};

// Both hostile_entry slots use this table: the data slot stores a position in it and the test slot
// looks that position up again.
const std::vector<HostileCase>& hostile_cases() {
    using E = ArchiveEntry;
    using F = ArchiveFormat;
    // Static, so the table is built once and the reference handed out stays valid for the whole
    // run.
    static const std::vector<HostileCase> cases = {
        {"parent step (zip)", F::zip,
         [](auto&) {
             // The harmless ok.txt comes first, so the refusal of the second entry must also take
             // back what was already unpacked.
             return std::vector{E::file("ok.txt", "fine"), E::file("../evil", "x")};
         },
         "../evil"},
        {"parent step (tar)", F::tar, [](auto&) { return std::vector{E::file("../evil", "x")}; }, "../evil"},
        {"parent step deeper", F::tar_gz,
         [](auto&) { return std::vector{E::file("a/b/../../../sentinel/owned", "x")}; }, "sentinel/owned"},
        {"backslash parent step", F::zip, [](auto&) { return std::vector{E::file("a\\..\\..\\evil", "x")}; },
         "evil"},
        {"absolute name (zip)", F::zip,
         [](auto& s) { return std::vector{E::file((s / "abs").string(), "x")}; }, "sentinel/abs"},
        {"absolute name (tar)", F::tar,
         [](auto& s) { return std::vector{E::file((s / "abs").string(), "x")}; }, "sentinel/abs"},
        {"drive letter", F::zip, [](auto&) { return std::vector{E::file("C:/x", "x")}; }, "C:/x"},
        {"drive letter relative", F::zip, [](auto&) { return std::vector{E::file("c:evil", "x")}; },
         "c:evil"},
        {"backslash rooted", F::zip, [](auto&) { return std::vector{E::file("\\rooted", "x")}; }, "rooted"},
        {"symlink out (tar)", F::tar, [](auto&) { return std::vector{E::symlink("link", "../../outside")}; },
         "link"},
        {"symlink out (zip)", F::zip, [](auto&) { return std::vector{E::symlink("link", "../sentinel")}; },
         "link"},
        {"symlink out from subfolder", F::tar,
         [](auto&) {
             // A link target counts from the link's own folder: from a/, ".." is the staging root
             // and "../.." is the folder above it. Counting from the root instead would give a
             // different place.
             return std::vector{E::dir("a/"), E::symlink("a/up", "../..")};
         },
         "a/up"},
        {"symlink absolute", F::tar_gz, [](auto& s) { return std::vector{E::symlink("link", s.string())}; },
         "link"},
        {"symlink then write through it", F::tar,
         [](auto&) {
             // The link itself is harmless, as via leads to real inside staging. What must be
             // refused is the file entry whose path passes through the link, hence "via/file" as
             // the expected name.
             return std::vector{E::dir("real/"), E::symlink("via", "real"), E::file("via/file", "x")};
         },
         "via/file"},
        {"symlink chain leads out", F::tar,
         [](auto&) {
             // Read as plain text, "hop/.." comes back to the staging root and looks harmless.
             // Once hop is a link to ".", hop is the root itself and "hop/.." is its parent. The
             // error must name chain, although the entry that turns it bad comes later.
             return std::vector{E::symlink("chain", "hop/.."), E::symlink("hop", ".")};
         },
         "chain"},
        {"hardlink to /etc/passwd", F::tar,
         [](auto&) { return std::vector{E::hardlink("passwd", "/etc/passwd")}; }, "passwd"},
        {"hardlink climbing out", F::tar,
         [](auto&) { return std::vector{E::hardlink("grab", "../sentinel/x")}; }, "grab"},
        {"hardlink to later entry", F::tar,
         [](auto&) {
             // When early is reached, later has not been unpacked yet, so the hard link has
             // nothing to point at and is refused, even though both names lie inside.
             return std::vector{E::hardlink("early", "later"), E::file("later", "x")};
         },
         "early"},
        {"fifo", F::tar,
         [](auto&) {
             // A regular file goes first, so the refusal has to come from the entry's type and
             // must undo a.txt as well.
             return std::vector{E::file("a.txt", "a"), E::fifo("pipe")};
         },
         "pipe"},
        {"device", F::tar_gz, [](auto&) { return std::vector{E::char_device("null")}; }, "null"},
    };
    return cases;
}

// A well-formed package for all five formats. No entry announces pkg/bin/ or pkg/sub/, so
// extraction has to create such parent folders itself. The two links point inside: pkg/bin/up goes
// from pkg/bin to pkg/sub/deep/data.bin.
std::vector<ArchiveEntry> good_entries() {
    using E = ArchiveEntry;
    // data.bin is given with its length, 3 bytes plus the 7 of " binary" making 10; without it the
    // leading NUL would end the literal and leave an empty file.
    return {
        E::dir("pkg/"),
        E::file("pkg/readme.txt", "hello\n"),
        E::dir("pkg/sub/deep/"),
        E::file("pkg/sub/deep/data.bin", std::string("\0\x01\xff binary", 10)),
        E::file("pkg/bin/tool", "#!/bin/sh\necho tool\n", 0755),
        E::file("pkg/bin/setuid", "#!/bin/sh\n", 04755),
        E::symlink("pkg/current", "sub/deep"),
        E::symlink("pkg/bin/up", "../sub/deep/data.bin"),
        E::file("top.txt", "top"),
    };
}

}  // namespace

class TestArchive : public QObject {
    Q_OBJECT

private slots:
    void good_archive_extracts_data() {
        QTest::addColumn<ArchiveFormat>("format");
        QTest::newRow("zip") << ArchiveFormat::zip;
        QTest::newRow("tar") << ArchiveFormat::tar;
        QTest::newRow("tar.gz") << ArchiveFormat::tar_gz;
        QTest::newRow("tar.bz2") << ArchiveFormat::tar_bz2;
        QTest::newRow("tar.xz") << ArchiveFormat::tar_xz;
    }
    void good_archive_extracts() {
        QFETCH(ArchiveFormat, format);
        Scene scene;
        const fs::path archive = scene.root / ("good" + orvenmark::testkit::archive_suffix(format));
        write_archive(archive, format, good_entries());

        // Nothing has created staging at this point; the call makes it.
        const ExtractResult result = extract_archive_safe(archive, scene.staging);
        QVERIFY2(result.ok, result.error.c_str());
        // Eight entries lie at or under pkg, yet it is reported once: the list holds distinct
        // first path components.
        QCOMPARE(result.top_level, (std::vector<std::string>{"pkg", "top.txt"}));
        const fs::path pkg = scene.staging / "pkg";
        QCOMPARE(read(pkg / "readme.txt"), std::string("hello\n"));
        QCOMPARE(read(pkg / "sub/deep/data.bin"), std::string("\0\x01\xff binary", 10));
        QCOMPARE(read(scene.staging / "top.txt"), std::string("top"));

        // Gives the permission bits with setuid, setgid and sticky. stat follows links, and the
        // zeroed struct makes a failed call come out as 0.
        const auto perms = [](const fs::path& p) {
            struct stat st {};
            ::stat(p.c_str(), &st);
            return st.st_mode & 07777;
        };
        // The executable bit must survive from the archive, and the next check shows that it is
        // not simply set on all files.
        QVERIFY(perms(pkg / "bin/tool") & S_IXUSR);
        QVERIFY(!(perms(pkg / "readme.txt") & S_IXUSR));
        QVERIFY(perms(pkg / "bin/setuid") & S_IXUSR);
        // Stored as 04755, the file keeps its execute bit but must lose setuid. The check above
        // comes first for a reason: a mode of 0 from a failed stat would pass this one alone.
        QCOMPARE(perms(pkg / "bin/setuid") & (S_ISUID | S_ISGID), 0u);

        // Links that stay inside are kept as links and work.
        QVERIFY(fs::is_symlink(pkg / "current"));
        // The stored target text must come through unchanged, still relative, so the tree can be
        // moved as a whole.
        QCOMPARE(fs::read_symlink(pkg / "current"), fs::path("sub/deep"));
        // Reads through the folder link and then through the file link. The right-hand file was
        // compared with its known bytes above, so two unreadable files cannot pass as equal here.
        QCOMPARE(read(pkg / "current/data.bin"), read(pkg / "sub/deep/data.bin"));
        QCOMPARE(read(pkg / "bin/up"), read(pkg / "sub/deep/data.bin"));
        QCOMPARE(listing(scene.sentinel), std::vector<std::string>{});
    }

    void hostile_entry_is_refused_data() {
        // HostileCase is not a declared metatype, so a row carries its position in the table
        // instead of the case.
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < hostile_cases().size(); ++i)
            QTest::newRow(hostile_cases()[i].row) << int(i);
    }
    void hostile_entry_is_refused() {
        QFETCH(int, index);
        const HostileCase& hostile = hostile_cases()[std::size_t(index)];
        Scene scene;
        const fs::path archive =
            scene.root / ("hostile" + orvenmark::testkit::archive_suffix(hostile.format));
        write_archive(archive, hostile.format, hostile.entries(scene.sentinel));
        // Taken after the archive is written, so it holds the archive and the empty sentinel but
        // no staging folder.
        const auto before = listing(scene.root);

        const ExtractResult result = extract_archive_safe(archive, scene.staging);
        QVERIFY(!result.ok);
        // A refusal reports no top-level names, even where an earlier entry was fine.
        QVERIFY(result.top_level.empty());
        // A substring match, as the table may give just the tail of a name: "sentinel/owned" is
        // found in "a/b/../../../sentinel/owned".
        QVERIFY2(result.error.find(hostile.named) != std::string::npos, result.error.c_str());
        QVERIFY2(result.refused_entry.find(hostile.named) != std::string::npos, result.refused_entry.c_str());
        // symlink_status does not follow links, so a dangling link left at the staging path would
        // be noticed too.
        QVERIFY(!fs::exists(fs::symlink_status(scene.staging)));
        QCOMPARE(listing(scene.root), before);
        // These two places lie above the scene root, where the listing does not look. From
        // staging, "../../outside" resolves to exactly such a path.
        QVERIFY(!fs::exists(scene.root.parent_path() / "evil"));
        QVERIFY(!fs::exists(scene.root.parent_path() / "outside"));
    }

    // Names written on Windows with backslashes become folders; "./" entries name the root itself.
    void backslash_and_dot_names() {
        Scene scene;
        const fs::path archive = scene.root / "names.tar";
        // Expected results: "./" adds nothing, "./workflows\flow.json" becomes
        // workflows/flow.json, and "./a//b/./c.txt" becomes a/b/c.txt, since empty and "."
        // components are dropped.
        write_archive(archive, ArchiveFormat::tar,
                      {ArchiveEntry::dir("./"), ArchiveEntry::file("./workflows\\flow.json", "{}"),
                       ArchiveEntry::file("./a//b/./c.txt", "c")});
        const ExtractResult result = extract_archive_safe(archive, scene.staging);
        QVERIFY2(result.ok, result.error.c_str());
        // The archive stores workflows before a, so this order shows that top_level is sorted.
        QCOMPARE(result.top_level, (std::vector<std::string>{"a", "workflows"}));
        QCOMPARE(read(scene.staging / "workflows/flow.json"), std::string("{}"));
        QCOMPARE(read(scene.staging / "a/b/c.txt"), std::string("c"));
    }

    void hardlink_inside_is_kept() {
        Scene scene;
        const fs::path archive = scene.root / "links.tar";
        write_archive(
            archive, ArchiveFormat::tar,
            {ArchiveEntry::file("d/original", "shared"), ArchiveEntry::hardlink("d/copy", "d/original")});
        const ExtractResult result = extract_archive_safe(archive, scene.staging);
        QVERIFY2(result.ok, result.error.c_str());
        QCOMPARE(read(scene.staging / "d/copy"), std::string("shared"));
        // Equal content would also hold for a copy. equivalent compares the file's identity on
        // disk, so the two names must really share one file.
        QVERIFY(fs::equivalent(scene.staging / "d/copy", scene.staging / "d/original"));
    }

    void existing_staging_is_refused_and_kept() {
        Scene scene;
        const fs::path archive = scene.root / "good.zip";
        write_archive(archive, ArchiveFormat::zip, good_entries());
        fs::create_directories(scene.staging);
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the extraction starts.
        std::ofstream(scene.staging / "mine.txt") << "keep";
        ExtractResult result = extract_archive_safe(archive, scene.staging);
        QVERIFY(!result.ok);
        QVERIFY2(result.error.find("exists") != std::string::npos, result.error.c_str());
        // The refusal must not run the usual clean-up on a folder it did not create: mine.txt
        // stays and nothing from the package is added.
        QCOMPARE(listing(scene.staging), std::vector<std::string>{"mine.txt"});

        // Also a dangling link in its place counts as existing.
        const fs::path link = scene.root / "link-staging";
        // exists() follows links and would call this path free; the extraction must look at the
        // link itself.
        fs::create_symlink(scene.root / "nowhere", link);
        QVERIFY(!extract_archive_safe(archive, link).ok);
        QVERIFY(fs::is_symlink(link));
        // Had the link been followed, the package would have been unpacked into its target.
        QVERIFY(!fs::exists(scene.root / "nowhere"));

        // Only staging itself may be created. With its parent missing the call fails, and must not
        // make the parent on the way.
        result = extract_archive_safe(archive, scene.root / "no-parent" / "staging");
        QVERIFY(!result.ok);
        QVERIFY(!fs::exists(scene.root / "no-parent"));
    }

    void broken_archive_leaves_nothing_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("not an archive") << "garbage";
        QTest::newRow("truncated tar.gz") << "truncated";
        QTest::newRow("missing file") << "missing";
        QTest::newRow("empty file") << "empty";
    }
    // The "missing" kind has no branch below, so no file is made and the archive path leads
    // nowhere.
    void broken_archive_leaves_nothing() {
        QFETCH(QString, kind);
        Scene scene;
        const fs::path archive = scene.root / "broken.tar.gz";
        if (kind == "garbage") {
            std::ofstream(archive) << "this is not an archive at all\n";
        } else if (kind == "truncated") {
            std::vector<ArchiveEntry> entries;
            std::string big;
            // The text runs 0,7919,5831 and so on; as 7919 and 10007 are both prime, values repeat
            // only after 10007 steps. That keeps gzip from shrinking the members to almost
            // nothing.
            for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
            for (int i = 0; i < 4; ++i) entries.push_back(ArchiveEntry::file("f" + std::to_string(i), big));
            write_archive(archive, ArchiveFormat::tar_gz, entries);
            // Half of the file still begins like a sound tar.gz, so the damage shows up only while
            // reading, after unpacking may have begun.
            fs::resize_file(archive, fs::file_size(archive) / 2);
        } else if (kind == "empty") {
            // Creates an empty file. With parentheses in place of the braces this would declare a
            // new variable named archive.
            std::ofstream{archive};
        }
        const ExtractResult result = extract_archive_safe(archive, scene.staging);
        QVERIFY(!result.ok);
        QVERIFY(!result.error.empty());
        // refused_entry is for an entry turned down because of what it is; a broken archive leaves
        // it empty.
        QVERIFY(result.refused_entry.empty());
        QVERIFY(!fs::exists(scene.staging));
    }

    // libarchive reports a refused disk write and a bad checksum as warnings only; each is a failure
    // here, as is going past the limits, and nothing stays behind.
    void faults_fail_and_leave_nothing_data() {
        QTest::addColumn<ArchiveFormat>("format");
        QTest::addColumn<int>("members");  // files of member_bytes zeros each
        QTest::addColumn<int>("member_bytes");
        QTest::addColumn<qulonglong>("max_bytes");
        QTest::addColumn<qulonglong>("max_entries");
        QTest::addColumn<int>("file_size_limit");  // 0: none
        QTest::addColumn<bool>("bad_checksum");
        QTest::addColumn<int>("failure");  // ExtractFailure
        QTest::addColumn<QString>("error");
        // The largest value stands for no bound, so a row can test one limit at a time.
        const qulonglong none = std::numeric_limits<qulonglong>::max();
        const int write = int(ExtractFailure::Write);
        const int bytes = int(ExtractFailure::TooManyBytes);
        // One member of 524288 bytes meets a file size limit of 65536, so the write is refused
        // part-way through the file.
        QTest::newRow("disk refuses a write (zip)") << ArchiveFormat::zip << 1 << (512 << 10) << none << none
                                                    << (64 << 10) << false << write << too_large("m0.bin");
        QTest::newRow("disk refuses a write (tar.gz)")
            << ArchiveFormat::tar_gz << 1 << (512 << 10) << none << none << (64 << 10) << false << write
            << too_large("m0.bin");
        // Both members get bad checksums, and the error names the first one read, m0.bin.
        QTest::newRow("bad checksum")
            << ArchiveFormat::zip << 2 << 1000 << none << none << 0 << true << int(ExtractFailure::Damaged)
            << "Package is damaged: cannot read m0.bin";
        // Three members of 102400 bytes against a bound of 256000: two make 204800 and fit, the
        // third would bring 307200. The total has to be kept across members.
        QTest::newRow("past the byte bound (zip, sizes unknown ahead)")
            << ArchiveFormat::zip << 3 << (100 << 10) << qulonglong(250 << 10) << none << 0 << false << bytes
            << "Package unpacks to too many bytes";
        // A single member of 307200 bytes is over the bound of 262144 by itself.
        QTest::newRow("past the byte bound (tar, told by the header)")
            << ArchiveFormat::tar << 1 << (300 << 10) << qulonglong(256 << 10) << none << 0 << false << bytes
            << "Package unpacks to too many bytes";
        QTest::newRow("too many entries")
            << ArchiveFormat::zip << 5 << 10 << none << qulonglong(4) << 0 << false
            << int(ExtractFailure::TooManyEntries) << "Package holds too many entries";
        // 4 times 1000 is 4000 bytes in 4 entries: both bounds are inclusive, so meeting them
        // exactly succeeds.
        QTest::newRow("exactly at the bounds")
            << ArchiveFormat::zip << 4 << 1000 << qulonglong(4000) << qulonglong(4) << 0 << false
            << int(ExtractFailure::None) << "";
    }
    void faults_fail_and_leave_nothing() {
        QFETCH(ArchiveFormat, format);
        QFETCH(int, members);
        QFETCH(int, member_bytes);
        QFETCH(qulonglong, max_bytes);
        QFETCH(qulonglong, max_entries);
        QFETCH(int, file_size_limit);
        QFETCH(bool, bad_checksum);
        QFETCH(int, failure);
        QFETCH(QString, error);
        Scene scene;
        const fs::path archive = scene.root / ("faulty" + orvenmark::testkit::archive_suffix(format));
        std::vector<ArchiveEntry> entries;
        for (int i = 0; i < members; ++i)
            entries.push_back(ArchiveEntry::file("m" + std::to_string(i) + ".bin",
                                                 std::string(std::size_t(member_bytes), '\0')));
        write_archive(archive, format, entries);
        // Done before the listing and the extraction, so both see the altered archive.
        if (bad_checksum) orvenmark::testkit::break_zip_checksums(archive);
        const auto before = listing(scene.root);

        ExtractResult result;
        {
            // The limit lives just for this block. The archive is written before it and results
            // are checked after it, so neither can run into the limit; result is declared outside
            // to outlast the block.
            std::optional<orvenmark::testkit::ScopedFileSizeLimit> limit;
            if (file_size_limit) limit.emplace(rlim_t(file_size_limit));
            result = extract_archive_safe(archive, scene.staging, ExtractLimits{max_bytes, max_entries});
        }
        QCOMPARE(int(result.failure), failure);
        if (failure == int(ExtractFailure::None)) {
            QVERIFY2(result.ok, result.error.c_str());
            // m3.bin is the last of the four members in the one row that succeeds, so its full
            // size shows that the extraction went to the end.
            QCOMPARE(fs::file_size(scene.staging / "m3.bin"), std::uintmax_t(member_bytes));
            return;
        }
        QVERIFY(!result.ok);
        // rfind from position 0 is a prefix test: the message may go on after the expected text.
        QVERIFY2(result.error.rfind(error.toStdString(), 0) == 0, result.error.c_str());
        QVERIFY(result.refused_entry.empty());
        QVERIFY(!fs::exists(scene.staging));
        QCOMPARE(listing(scene.root), before);
    }

    // A member whose data ends short of its announced size is still written at that size (the
    // disk writer extends it), so the announced size counts against the bound (found by fuzzing).
    void short_members_count_at_their_announced_size() {
        Scene scene;
        const fs::path archive = fs::path(OM_TEST_FIXTURES) / "archives" / "short_member_announcing_1mib.zip";
        // The byte bound is 1048576 and the entry bound a roomy 100000, and the failure code below
        // must name the bytes.
        const ExtractResult result =
            extract_archive_safe(archive, scene.staging, ExtractLimits{1 << 20, 100000});
        QVERIFY(!result.ok);
        QCOMPARE(int(result.failure), int(ExtractFailure::TooManyBytes));
        QVERIFY(!fs::exists(scene.staging));
    }

    // Names the current locale cannot spell are still read whole (libarchive only warns).
    void names_beyond_the_locale_extract() {
        Scene scene;
        const fs::path archive = scene.root / "names.zip";
        // The name is spelled as raw bytes here and again when reading back, so the comparison
        // does not depend on the source encoding or the locale.
        write_archive(archive, ArchiveFormat::zip, {ArchiveEntry::file("caf\xc3\xa9/\xc3\xbc.txt", "u")});
        const ExtractResult result = extract_archive_safe(archive, scene.staging);
        QVERIFY2(result.ok, result.error.c_str());
        QCOMPARE(read(scene.staging / "caf\xc3\xa9" / "\xc3\xbc.txt"), std::string("u"));
    }

    void entry_names_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("safe");
        // A ".." component is refused even when the path would stay inside, as in "a/../b", while
        // dots that are part of a name ("..a", "a..") pass. Backslashes count as separators, and a
        // drive letter matters only at the start: "C:a" is refused, "x/C:y" is not.
        const std::pair<const char*, bool> rows[] = {
            {"a", true},         {"a/b/c.txt", true}, {"./a", true},   {"a/./b", true},
            {"dir/", true},      {"..a", true},       {"a..", true},   {"a/..b/c", true},
            {"x/C:y", true},     {"", false},         {"..", false},   {"../a", false},
            {"a/..", false},     {"a/../b", false},   {"/a", false},   {"//server/share", false},
            {"\\a", false},      {"C:a", false},      {"c:/a", false}, {"Z:\\a", false},
            {"a\\..\\b", false}, {"..\\a", false},
        };
        // The empty name gets a readable label, as it would otherwise give a row without a name.
        for (const auto& [name, safe] : rows)
            QTest::newRow(*name ? name : "(empty)") << QByteArray(name) << safe;
        // Kept out of the table because a plain char pointer would stop at the NUL and test "a",
        // which is allowed. The length of 3 keeps all the bytes.
        QTest::newRow("nul inside") << QByteArray("a\0b", 3) << false;
    }
    void entry_names() {
        QFETCH(QByteArray, name);
        QFETCH(bool, safe);
        QCOMPARE(is_safe_archive_entry_name(name.toStdString()), safe);
    }
};

// The tests need no display, so the main made here sets up a QCoreApplication. The moc include
// must follow the class, since Q_OBJECT is used in a .cpp file.
QTEST_GUILESS_MAIN(TestArchive)
#include "test_archive.moc"
