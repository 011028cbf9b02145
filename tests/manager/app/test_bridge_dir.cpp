// The bridge-folder search: which candidate wins, in which order, and the fallback.
#include "manager/app/bridge_dir.h"
#include "testkit/foreign_owner.h"
#include "testkit/temp_home.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <filesystem>

using namespace orvenmark;
namespace fs = std::filesystem;

namespace {

// root/named, root/legacy (environment folders), root/install/bin/orvenmark (the executable),
// root/pkg (packaged data), root/lib/mods (the modules folder).
struct Fixture {
    // Owns the tree and removes it at the end of the case. It must stay declared before root,
    // which is built from its path.
    QTemporaryDir dir;
    fs::path root{dir.path().toStdString()};

    Fixture() {
        // All folders exist from the start but none holds workflows, so which candidates qualify
        // is decided by give_workflows alone.
        for (const char* folder : {"named", "legacy", "install/bin", "pkg", "lib/mods"})
            fs::create_directories(root / folder);
        testkit::write_file(root / "install/bin/orvenmark", "");
    }
    // A workflows subfolder is what makes a folder a match. Passing "." puts it in the root
    // itself.
    void give_workflows(const QString& folder) const {
        fs::create_directories(root / folder.toStdString() / "workflows");
    }
    // The two environment fields are left unset for the test to fill in. The home is the fixture
    // root, so "~/named" means root/named.
    bridge::BridgeSearch search() const {
        bridge::BridgeSearch s;
        s.home = root;
        s.executable = root / "install/bin/orvenmark";
        s.packaged_data_dir = root / "pkg";
        s.modules_dir = root / "lib/mods";
        return s;
    }
};

// Keeps two cases apart that the search has to handle: "<unset>" becomes no value, while ""
// becomes a variable that is set but empty.
std::optional<std::string> env_text(const QString& value) {
    if (value == QLatin1String("<unset>")) return std::nullopt;
    return value.toStdString();
}

}  // namespace

class TestBridgeDir : public QObject {
    Q_OBJECT

private slots:
    void first_candidate_holding_workflows_wins_data() {
        QTest::addColumn<QString>("primary");
        QTest::addColumn<QString>("legacy");
        QTest::addColumn<QStringList>("with_workflows");
        QTest::addColumn<QString>("expected");  // relative to the fixture root; "." is the root
        QTest::newRow("named folder beats the executable's")
            << "ROOT/named"
            << "<unset>" << QStringList{"named", "install/bin"} << "named";
        QTest::newRow("named folder without workflows is passed over")
            << "ROOT/named"
            << "<unset>" << QStringList{"install/bin"} << "install/bin";
        QTest::newRow("named folder that does not exist is passed over")
            << "ROOT/nowhere"
            << "<unset>" << QStringList{"install/bin"} << "install/bin";
        QTest::newRow("legacy variable when the new one is unset")
            << "<unset>"
            << "ROOT/legacy" << QStringList{"legacy", "install/bin"} << "legacy";
        // An empty variable counts as unset, so the legacy one still gets its turn.
        QTest::newRow("legacy variable when the new one is empty")
            << ""
            << "ROOT/legacy" << QStringList{"legacy", "install/bin"} << "legacy";
        QTest::newRow("new variable before the legacy one")
            << "ROOT/named"
            << "ROOT/legacy" << QStringList{"named", "legacy"} << "named";
        QTest::newRow("leading tilde is the home folder")
            << "~/named"
            << "<unset>" << QStringList{"named", "install/bin"} << "named";
        // The executable's own folder install/bin has no workflows, so the search climbs to
        // install. It does so before it looks at lib, the parent of the modules folder.
        QTest::newRow("a parent of the executable's folder")
            << "<unset>"
            << "<unset>" << QStringList{"install", "lib"} << "install";
        QTest::newRow("packaged data before the executable's folders")
            << "<unset>"
            << "<unset>" << QStringList{"install/bin", "pkg"} << "pkg";
        QTest::newRow("packaged data before the modules folder")
            << "<unset>"
            << "<unset>" << QStringList{"pkg", "lib/mods"} << "pkg";
        QTest::newRow("a parent of the modules folder") << "<unset>"
                                                        << "<unset>" << QStringList{"lib"} << "lib";
        // With no match the answer is the folder two levels above root/lib/mods, which is the
        // root. It is returned although it holds no workflows.
        QTest::newRow("none anywhere: two above the modules folder") << "<unset>"
                                                                     << "<unset>" << QStringList{} << ".";
    }
    void first_candidate_holding_workflows_wins() {
        QFETCH(QString, primary);
        QFETCH(QString, legacy);
        QFETCH(QStringList, with_workflows);
        QFETCH(QString, expected);
        Fixture fx;
        for (const QString& folder : with_workflows) fx.give_workflows(folder);
        auto search = fx.search();
        const QString root = QString::fromStdString(fx.root.string());
        // The temporary path is known only once the fixture exists, so the rows carry the word
        // ROOT. QString::replace edits in place, hence the copy.
        search.orvenmark_bridge_dir = env_text(QString(primary).replace("ROOT", root));
        search.legacy_bridge_dir = env_text(QString(legacy).replace("ROOT", root));
        // Both sides are canonicalised because the temporary folder may itself be reached through
        // a link, and the plain string forms could then differ.
        QCOMPARE(QString::fromStdString(fs::weakly_canonical(bridge::find_bridge_dir(search)).string()),
                 QString::fromStdString(fs::weakly_canonical(fx.root / expected.toStdString()).string()));
    }

    // Each row gives some folders workflows, then makes one writable by everyone, reports one as
    // foreign, or both, and names the folder that must be chosen instead or in spite of it.
    void a_folder_another_user_could_plant_is_passed_over_data() {
        QTest::addColumn<QString>("named");  // ORVENMARK_BRIDGE_DIR relative to the root, or "<unset>"
        QTest::addColumn<QStringList>("with_workflows");
        QTest::addColumn<QString>("opened");  // made writable by everyone (mode 0777), or ""
        QTest::addColumn<int>("opened_mode");
        QTest::addColumn<QString>("foreign");  // reported as another user's, or ""
        QTest::addColumn<QString>("expected");
        QTest::newRow("share folder preferred over a planted executable folder")
            << "<unset>" << QStringList{"pkg", "install/bin"} << "install/bin" << 0777 << ""
            << "pkg";
        // The candidate install/bin is sound in itself, but whoever can write to its parent could
        // swap it for another folder, so the search goes on to lib.
        QTest::newRow("a parent others may write to")
            << "<unset>" << QStringList{"install/bin", "lib"} << "install" << 0777 << ""
            << "lib";
        // The sticky bit stops others from renaming or deleting entries they do not own, but they
        // can still add new ones. That rules the folder out as a candidate.
        QTest::newRow("a sticky folder as the candidate itself")
            << "<unset>" << QStringList{"install", "lib"} << "install" << 01777 << ""
            << "lib";
        // As a parent the same mode is acceptable, because others cannot replace the existing bin
        // below it.
        QTest::newRow("a sticky parent keeps the folder below")
            << "<unset>" << QStringList{"install/bin", "lib"} << "install" << 01777 << ""
            << "install/bin";
        QTest::newRow("a folder owned by another user")
            << "<unset>" << QStringList{"install/bin", "lib"} << "" << 0 << "install/bin"
            << "lib";
        // The owner of a parent can rename what is in it, so a foreign parent disqualifies the
        // folder below as well.
        QTest::newRow("a parent owned by another user")
            << "<unset>" << QStringList{"install/bin", "lib/mods"} << "" << 0 << "install"
            << "lib/mods";
        // A folder named through the variable is an explicit choice: it wins here although it is
        // both open to everyone and reported as foreign.
        QTest::newRow("the named folder is taken as named")
            << "named" << QStringList{"named", "pkg"} << "named" << 0777 << "named"
            << "named";
        // The root is both a parent of the executable's folder and the usual fallback. Reported as
        // foreign it is refused in both roles, and the packaged folder is returned although it has
        // no workflows.
        QTest::newRow("planted fallback gives the share folder")
            << "<unset>" << QStringList{"."} << "" << 0 << "."
            << "pkg";
    }
    void a_folder_another_user_could_plant_is_passed_over() {
        QFETCH(QString, named);
        QFETCH(QStringList, with_workflows);
        QFETCH(QString, opened);
        QFETCH(int, opened_mode);
        QFETCH(QString, foreign);
        QFETCH(QString, expected);
        Fixture fx;
        for (const QString& folder : with_workflows) fx.give_workflows(folder);
        auto search = fx.search();
        if (named != QLatin1String("<unset>"))
            search.orvenmark_bridge_dir = (fx.root / named.toStdString()).string();
        // An explicit chmod is needed because modes given at creation are cut down by the umask.
        if (!opened.isEmpty())
            QCOMPARE(::chmod((fx.root / opened.toStdString()).c_str(), static_cast<mode_t>(opened_mode)), 0);
        // Giving a folder to another user needs privileges, so the owner is supplied through the
        // search's trust setting instead of being changed on disk.
        if (!foreign.isEmpty())
            search.trust = testkit::folder_trust_with_owners({{fx.root / foreign.toStdString(), 4242}});
        const fs::path found = bridge::find_bridge_dir(search);
        // The mode is put back before the comparison, since a failing QCOMPARE returns at once and
        // would skip it.
        if (!opened.isEmpty()) ::chmod((fx.root / opened.toStdString()).c_str(), 0755);
        QCOMPARE(QString::fromStdString(fs::weakly_canonical(found).string()),
                 QString::fromStdString(fs::weakly_canonical(fx.root / expected.toStdString()).string()));
    }

    void the_executable_link_is_followed() {
        Fixture fx;
        fx.give_workflows("install/bin");
        fs::create_directories(fx.root / "links");
        fs::create_symlink(fx.root / "install/bin/orvenmark", fx.root / "links/orvenmark");
        auto search = fx.search();
        // The folder of the link has no workflows and neither does its parent, so install/bin can
        // only be found by resolving the link first.
        search.executable = fx.root / "links/orvenmark";
        search.packaged_data_dir.reset();
        QCOMPARE(bridge::find_bridge_dir(search), fs::canonical(fx.root / "install/bin"));
    }

    // The executable's own folder counts as the first. At depth 9 it is root/d0/.../d8, and
    // climbing from there reaches the root as the tenth folder; at depth 10 the root would be the
    // eleventh.
    void ten_folders_of_the_executable_are_searched_data() {
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("found");
        QTest::newRow("tenth folder") << 9 << true;
        QTest::newRow("eleventh folder") << 10 << false;
    }
    void ten_folders_of_the_executable_are_searched() {
        QFETCH(int, depth);
        QFETCH(bool, found);
        Fixture fx;
        QTemporaryDir elsewhere;
        fx.give_workflows(".");
        fs::path folder = fx.root;
        for (int i = 0; i < depth; ++i) folder /= "d" + std::to_string(i);
        fs::create_directories(folder);
        testkit::write_file(folder / "orvenmark", "");
        bridge::BridgeSearch search;
        search.executable = folder / "orvenmark";
        // The fallback two levels above a/b is a separate temporary folder, so it cannot be
        // mistaken for a successful climb to the fixture root.
        search.modules_dir = fs::path(elsewhere.path().toStdString()) / "a" / "b";
        const fs::path result = bridge::find_bridge_dir(search);
        QCOMPARE(fs::weakly_canonical(result) == fs::canonical(fx.root), found);
        // Not finding the root is only half of the rule; the search must also have ended at the
        // fallback.
        if (!found) QCOMPARE(fs::weakly_canonical(result), fs::canonical(elsewhere.path().toStdString()));
    }

    void the_process_search_names_real_folders() {
        const bridge::BridgeSearch search = bridge::default_bridge_search();
        // /proc/self/exe is the link Linux keeps to the running program, so this check works only
        // there.
        QCOMPARE(search.executable, fs::canonical("/proc/self/exe"));
        QVERIFY(search.modules_dir.is_absolute());
        QVERIFY(fs::is_directory(search.modules_dir));
        QCOMPARE(bridge::MANIFEST_PATH(), bridge::BRIDGE_DIR() / "workflows" / "manifest.json");
    }
};

QTEST_GUILESS_MAIN(TestBridgeDir)
#include "test_bridge_dir.moc"
