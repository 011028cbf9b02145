// The placeholder image pool on a temporary tree: the folder list, the manifest interleave, the
// walk's limits, the cap, link loops, and that only the pool's files reach the image loader.
#include "manager/spotlight/spotlight_images.h"
#include "manager/spotlight/spotlight_pool.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <filesystem>

using namespace orvenmark;
namespace fs = std::filesystem;

namespace {

// Makes the paths relative to the resolved root, with forward slashes, so that the expected lists
// need not know where the temporary home lies. The order is kept, since the tests check it.
QStringList names(const std::vector<std::string>& paths, const fs::path& root) {
    QStringList out;
    for (const auto& p : paths)
        out << QString::fromStdString(fs::relative(p, fs::canonical(root)).generic_string());
    return out;
}

}  // namespace

class TestSpotlightPool : public QObject {
    Q_OBJECT

private slots:
    // Listing the pool registers its files with the image loader, for the whole process. Clearing
    // that before each test keeps one test's files from being loadable in the next.
    void init() { spotlight_images::clear_local_image_sources(); }

    void entries_from_variable_data() {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QStringList>("entries");
        QTest::newRow("four separators") << "/a:/b;/c,/d" << QStringList{"/a", "/b", "/c", "/d"};
        // The text splits into ` ~/x `, an empty piece, a blank one and `/y `. Pieces are trimmed,
        // those with nothing left are dropped, and `~` becomes the home folder.
        QTest::newRow("blank pieces and home") << " ~/x ;; ,/y " << QStringList{"HOME/x", "/y"};
        // A variable without any entry falls back to the default folders, whose order is part of
        // the expectation.
        QTest::newRow("blank: defaults")
            << "  "
            << QStringList{"HOME/Documents/Orvenmark/Spotlight/images", "HOME/Documents/Orvenmark/Spotlight",
                           "HOME/Downloads/Orvenmark/Spotlight/images", "HOME/Downloads/Orvenmark/Spotlight",
                           "HOME/Downloads/orvenmark_placeholders"};
    }
    void entries_from_variable() {
        QFETCH(QString, variable);
        QFETCH(QStringList, entries);
        testkit::TempHome home;
        QStringList got;
        // The temporary home has a different path on each run, so it is written as HOME before
        // comparing.
        for (const auto& e : spotlight_pool::placeholder_entries(variable.toStdString()))
            got << QString::fromStdString(e).replace(QString::fromStdString(home.home().string()), "HOME");
        QCOMPARE(got, entries);
    }

    void env_order_and_single_file() {
        testkit::TempHome home;
        home.write("b/2.png", "x");
        home.write("a/1.jpg", "x");
        home.write("a/notes.txt", "x");
        home.write("one.webp", "x");
        const std::string h = home.home().string();
        // The entries mix separators, name a folder that does not exist, name a single file and
        // repeat `a`. The result follows the order of the variable rather than the alphabet; the
        // missing folder, the text file and the repeat add nothing.
        testkit::ScopedEnv env("OM_SPOTLIGHT_PLACEHOLDER_DIR",
                               h + "/b;" + h + "/missing," + h + "/a:" + h + "/one.webp:" + h + "/a");
        QCOMPARE(names(spotlight_pool::spotlight_placeholder_image_paths(), home.home()),
                 (QStringList{"b/2.png", "a/1.jpg", "one.webp"}));
    }

    void manifest_interleave_and_walk_limits() {
        testkit::TempHome home;
        home.write("p/cats/c1.png", "x");
        home.write("p/cats/c2.png", "x");
        home.write("p/dogs/d1.png", "x");
        home.write("p/loose.png", "x");
        home.write("p/.hidden/h.png", "x");
        home.write("p/1/2/3/4/5/deep.png", "x");   // six parts: walked
        home.write("p/1/2/3/4/5/6/far.png", "x");  // seven parts: not walked
        home.write("p/1/2/3/4/5/6/listed.png", "x");
        // Entries are grouped by category, trimmed and in lower case, or else by their folder: c1
        // and c2 both fall under cats. The last four entries (a missing file, a text file, a bare
        // number and an object without a file) must be passed over without losing the rest.
        home.write(
            "p/_manifest.json",
            R"([{"file":"cats/c1.png"},{"file":"cats/c2.png","category":" CATS "},{"file":"dogs/d1.png"},)"
            R"({"file":"loose.png"},{"file":".hidden/h.png","category":"z"},{"file":"1/2/3/4/5/6/listed.png","category":"z"},)"
            R"({"file":"missing.png"},{"file":"loose.txt"},7,{"category":"x"}])");
        testkit::ScopedEnv env("OM_SPOTLIGHT_PLACEHOLDER_DIR", (home.home() / "p").string());
        QStringList got = names(spotlight_pool::spotlight_placeholder_image_paths(), home.home() / "p");
        // One file is taken from each group in turn: c1, d1 and h from cats, dogs and z, then c2
        // and listed.png. The file loose.png has neither category nor folder and follows the
        // groups. As listed.png lies too deep for the walk, only the manifest can have brought it
        // in.
        QCOMPARE(got.mid(0, 6), (QStringList{"cats/c1.png", "dogs/d1.png", ".hidden/h.png", "cats/c2.png",
                                             "1/2/3/4/5/6/listed.png", "loose.png"}));
        // The walk then adds what the manifest did not name, without repeating its files. Of
        // those, far.png is one level too deep, which leaves deep.png.
        QCOMPARE(got.mid(6), QStringList{"1/2/3/4/5/deep.png"});
    }

    void stops_at_the_cap() {
        testkit::TempHome home;
        // The first folder alone holds more files than the cap, so the list is full before the
        // second folder gets a turn.
        for (int i = 0; i < 250; ++i) home.write("many/" + std::to_string(i) + ".png", "x");
        home.write("other/x.png", "x");
        testkit::ScopedEnv env("OM_SPOTLIGHT_PLACEHOLDER_DIR",
                               (home.home() / "many").string() + ":" + (home.home() / "other").string());
        const auto paths = spotlight_pool::spotlight_placeholder_image_paths();
        QCOMPARE(paths.size(), spotlight_pool::MAX_POOL_PATHS);
        QVERIFY(std::none_of(paths.begin(), paths.end(),
                             [](const std::string& p) { return p.find("other") != std::string::npos; }));
    }

    void link_loops_end_and_only_pool_files_load() {
        testkit::TempHome home;
        home.write("p/a.png", "PNGBYTES");
        home.write("outside/secret.png", "SECRET");
        // The three links lead back into the pool, to the root of the file system and to a
        // neighbouring folder. Following the first would never end, and following the others would
        // bring in files from outside the pool.
        fs::create_directory_symlink(home.home() / "p", home.home() / "p" / "loop");
        fs::create_directory_symlink("/", home.home() / "p" / "root");
        fs::create_directory_symlink(home.home() / "outside", home.home() / "p" / "out");
        testkit::ScopedEnv env("OM_SPOTLIGHT_PLACEHOLDER_DIR", (home.home() / "p").string());
        const auto paths = spotlight_pool::spotlight_placeholder_image_paths();
        QCOMPARE(names(paths, home.home() / "p"), QStringList{"a.png"});
        // Nothing in this test registers a.png itself: listing the pool did so, and `init` had
        // emptied the register. The file outside was not listed, so the next check gets empty
        // bytes.
        QCOMPARE(spotlight_images::fetch_image_bytes(paths[0]), QByteArray("PNGBYTES"));
        QCOMPARE(spotlight_images::fetch_image_bytes((home.home() / "outside/secret.png").string()),
                 QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestSpotlightPool)
#include "test_spotlight_pool.moc"
