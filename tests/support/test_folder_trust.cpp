// Whether another user could have planted a path: real modes on temporary trees, and owners faked
// through the check's seam.
#include "support/folder_trust.h"
#include "testkit/foreign_owner.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace testkit = orvenmark::testkit;
using orvenmark::support::planted_by_another_user;
namespace fs = std::filesystem;

namespace {

// root/a/b/c, each folder 0755 unless a row changes one.
struct Tree {
    // Declared first because root and then leaf are built from it; it is also destroyed last,
    // after the destructor body has run.
    QTemporaryDir dir;
    fs::path root{dir.path().toStdString()};
    fs::path leaf = root / "a" / "b" / "c";
    Tree() { fs::create_directories(leaf); }
    ~Tree() {
        // QTemporaryDir must be able to remove what a row locked down.
        for (const fs::path& folder : {root / "a", root / "a" / "b", leaf}) ::chmod(folder.c_str(), 0755);
    }
};

}  // namespace

class TestFolderTrust : public QObject {
    Q_OBJECT
private slots:
    void planted_data() {
        QTest::addColumn<QString>("changed");  // relative to root; "" changes nothing
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("owner");       // -1: the real owner
        QTest::addColumn<QString>("reason");  // part of the reason; "" for a trusted path
        QTest::newRow("own folders") << "" << 0 << -1 << "";
        QTest::newRow("the path writable by its group") << "a/b/c" << 0775 << -1 << "writable by other users";
        // The sticky bit does not excuse the path itself, although the same mode is accepted on a
        // parent two rows below.
        QTest::newRow("the path sticky and world-writable")
            << "a/b/c" << 01777 << -1 << "writable by other users (mode 1777)";
        QTest::newRow("a parent writable by others") << "a" << 0777 << -1 << "writable by other users";
        // In a sticky folder a user cannot rename or remove entries owned by someone else, so b
        // stays in place.
        QTest::newRow("a sticky parent writable by others") << "a" << 01777 << -1 << "";
        QTest::newRow("the path owned by another user") << "a/b/c" << 0 << 4242 << "another user (uid 4242)";
        QTest::newRow("a parent owned by another user") << "a/b" << 0 << 4242 << "another user (uid 4242)";
        QTest::newRow("a parent owned by root") << "a" << 0 << 0 << "";
    }
    void planted() {
        QFETCH(QString, changed);
        QFETCH(int, mode);
        QFETCH(int, owner);
        QFETCH(QString, reason);
        Tree tree;
        // An empty changed gives the root itself, which that row leaves alone because its mode is
        // 0 and its owner is -1.
        const fs::path folder = tree.root / changed.toStdString();
        if (mode != 0) QCOMPARE(::chmod(folder.c_str(), static_cast<mode_t>(mode)), 0);
        std::map<fs::path, std::uint32_t> owners;
        // The test is >= 0 because uid 0 is a real entry, used by the row for root.
        if (owner >= 0) owners[folder] = static_cast<std::uint32_t>(owner);
        const auto found = planted_by_another_user(tree.leaf, testkit::folder_trust_with_owners(owners));
        if (reason.isEmpty()) {
            QVERIFY2(!found, found ? found->c_str() : "");
        } else {
            // Must come before the dereferences below: QVERIFY returns from the test when there is
            // no reason.
            QVERIFY(found);
            QVERIFY2(found->find(reason.toStdString()) != std::string::npos, found->c_str());
            // A match at position 0 means the reason opens with the folder at fault, in canonical
            // form in case the temporary folder is reached through a link.
            QVERIFY2(found->find(fs::canonical(folder).string()) == 0, found->c_str());
        }
    }

    void the_users_private_group_may_write() {
        Tree tree;
        auto trust = testkit::folder_trust_with_owners({});
        QCOMPARE(::chmod(tree.leaf.c_str(), 0775), 0);
        QVERIFY(planted_by_another_user(tree.leaf, trust));
        // With this predicate, group write is accepted for the process's own group; 0777 below
        // still fails because it admits everyone else too.
        trust.private_group = [](std::uint32_t gid) { return gid == ::getgid(); };
        QVERIFY(!planted_by_another_user(tree.leaf, trust));
        QCOMPARE(::chmod(tree.leaf.c_str(), 0777), 0);
        QVERIFY(planted_by_another_user(tree.leaf, trust));
    }

    void a_link_is_judged_by_its_target() {
        Tree tree;
        // The open folder lies above the target but not above the link, so it is found only if the
        // link is resolved.
        QCOMPARE(::chmod((tree.root / "a").c_str(), 0777), 0);
        fs::create_directory_symlink(tree.leaf, tree.root / "link");
        QVERIFY(planted_by_another_user(tree.root / "link"));
        QCOMPARE(::chmod((tree.root / "a").c_str(), 0755), 0);
        QVERIFY(!planted_by_another_user(tree.root / "link"));
    }

    void a_file_writable_by_others_counts_as_planted() {
        Tree tree;
        const fs::path file = tree.leaf / "server.py";
        { std::ofstream(file) << "print()\n"; }
        // Sets the mode outright, so the umask in force when the file was created has no effect.
        QCOMPARE(::chmod(file.c_str(), 0644), 0);
        QVERIFY(!planted_by_another_user(file));
        QCOMPARE(::chmod(file.c_str(), 0666), 0);
        QVERIFY(planted_by_another_user(file));
    }

    void a_missing_path_cannot_be_trusted() {
        Tree tree;
        // A path that does not exist yields a reason instead of passing as harmless.
        QVERIFY(planted_by_another_user(tree.root / "nowhere"));
    }
};

QTEST_GUILESS_MAIN(TestFolderTrust)
#include "test_folder_trust.moc"
