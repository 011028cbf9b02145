/*
 * Exercises the path helpers: expanding "~" and variables, normalising Windows paths, finding the
 * home folder, joining below a root, judging names and deleting trees. Where a slot has a _data
 * partner, Qt Test fills the table from it and then runs the slot once per row. The expansion
 * helpers take the platform as an argument, so Windows rules are tested on a POSIX machine. Tests
 * that need real files or a home folder build them under a TempHome local to the slot, and the
 * environment overrides are locals too, so rows do not depend on one another or on their order.
 */
#include "support/paths.h"

#include <QtTest>

#include <filesystem>
#include <optional>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include "testkit/temp_home.h"

namespace fs = std::filesystem;
using orvenmark::support::Platform;
using orvenmark::testkit::ScopedEnv;
using orvenmark::testkit::TempHome;
using orvenmark::testkit::write_file;

// Qt Test keeps table cells in QVariants, so the column types have to be known to the meta-type
// system.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(Platform)

namespace {
// QCOMPARE can print a QByteArray when values differ, and the conversion goes by length, so an
// embedded NUL would not cut the text short.
QByteArray bytes(const std::string& s) {
    return QByteArray::fromStdString(s);
}
}  // namespace

// The slots are declared here and defined below in the same order. A _data slot is matched by name
// alone, so renaming a test means renaming its table too.
class TestPaths : public QObject {
    Q_OBJECT

private slots:
    void expand_user_data();
    void expand_user();
    void expand_vars_data();
    void expand_vars();
    void normalize_windows_path_data();
    void normalize_windows_path();
    void expand_path_data();
    void expand_path();
    void home_dir_falls_back_to_passwd();
    void safe_join_lexical_data();
    void safe_join_lexical();
    void safe_join_links_data();
    void safe_join_links();
    void is_plain_name_data();
    void is_plain_name();
    void remove_tree_leaves_link_targets_alone();
    void remove_tree_edges();
};

// A tilde counts when it is the first character and is either alone or followed by a separator.
// Which characters are separators depends on the platform column.
void TestPaths::expand_user_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<std::string>("home");
    QTest::addColumn<Platform>("platform");
    QTest::addColumn<std::string>("expected");
    const auto L = Platform::Linux;
    const auto W = Platform::Windows;
    QTest::newRow("tilde alone") << std::string("~") << std::string("/home/u") << L << std::string("/home/u");
    QTest::newRow("tilde slash") << std::string("~/x") << std::string("/home/u") << L
                                 << std::string("/home/u/x");
    QTest::newRow("tilde slash only")
        << std::string("~/") << std::string("/home/u") << L << std::string("/home/u/");
    // The slash closing the home folder and the one after the tilde must become one: "/home/u/"
    // and "~/x" give "/home/u/x", not "/home/u//x".
    QTest::newRow("home with trailing slash")
        << std::string("~/x") << std::string("/home/u/") << L << std::string("/home/u/x");
    // Dropping the trailing slash of the home folder must not go so far as to turn "/" into an
    // empty string. The next row shows the other side: with a subpath the result is "/x", not
    // "//x".
    QTest::newRow("home is root") << std::string("~") << std::string("/") << L << std::string("/");
    QTest::newRow("home is root, subpath")
        << std::string("~/x") << std::string("/") << L << std::string("/x");
    QTest::newRow("macOS like Linux")
        << std::string("~/x") << std::string("/Users/u") << Platform::MacOS << std::string("/Users/u/x");
    // No other user's home folder is looked up; the text comes back as it was.
    QTest::newRow("~user untouched") << std::string("~user/x") << std::string("/home/u") << L
                                     << std::string("~user/x");
    QTest::newRow("double tilde untouched")
        << std::string("~~") << std::string("/home/u") << L << std::string("~~");
    QTest::newRow("tilde not leading")
        << std::string("a/~") << std::string("/home/u") << L << std::string("a/~");
    QTest::newRow("empty") << std::string() << std::string("/home/u") << L << std::string();
    // On Linux a backslash is an ordinary character in a file name, so "~\x" is a name that begins
    // with a tilde.
    QTest::newRow("backslash is no separator on Linux")
        << std::string("~\\x") << std::string("/home/u") << L << std::string("~\\x");
    QTest::newRow("Windows backslash") << std::string("~\\AppData") << std::string("C:\\Users\\u") << W
                                       << std::string("C:\\Users\\u\\AppData");
    // The separator after the tilde is kept as typed, so the result mixes both kinds. Making them
    // uniform is the work of normalize_windows_path.
    QTest::newRow("Windows slash") << std::string("~/x") << std::string("C:\\Users\\u") << W
                                   << std::string("C:\\Users\\u/x");
    QTest::newRow("Windows ~user untouched")
        << std::string("~bob\\x") << std::string("C:\\Users\\u") << W << std::string("~bob\\x");
}

void TestPaths::expand_user() {
    QFETCH(std::string, text);
    QFETCH(std::string, home);
    QFETCH(Platform, platform);
    QFETCH(std::string, expected);
    QCOMPARE(bytes(orvenmark::support::expand_user(text, home, platform)), bytes(expected));
}

// The Linux rows agree with python3's posixpath.expandvars.
void TestPaths::expand_vars_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<Platform>("platform");
    QTest::addColumn<std::string>("expected");
    const auto L = Platform::Linux;
    const auto W = Platform::Windows;
    QTest::newRow("$NAME") << std::string("$OM_T_A/x") << L << std::string("alpha/x");
    QTest::newRow("${NAME}") << std::string("${OM_T_A}x") << L << std::string("alphax");
    // The name runs as far as letters, digits and underscores go, so this asks for OM_T_Ax, which
    // is unset. It must not fall back to the shorter OM_T_A and give "alphax".
    QTest::newRow("longest name wins") << std::string("$OM_T_Ax") << L << std::string("$OM_T_Ax");
    QTest::newRow("name ends at dash") << std::string("$OM_T_A-b") << L << std::string("alpha-b");
    QTest::newRow("unset stays") << std::string("$OM_T_UNSET/x") << L << std::string("$OM_T_UNSET/x");
    QTest::newRow("unset braces stay") << std::string("${OM_T_UNSET}") << L << std::string("${OM_T_UNSET}");
    // Set but empty is a value and replaces the reference with nothing, whereas an unset variable
    // leaves the reference standing.
    QTest::newRow("set but empty") << std::string("$OM_T_EMPTY/x") << L << std::string("/x");
    QTest::newRow("two in a row") << std::string("a$OM_T_A$OM_T_A") << L << std::string("aalphaalpha");
    // OM_T_LOOP holds the text "$OM_T_A". The result is that text, not "alpha", so an inserted
    // value is never scanned again and variables naming each other cannot loop.
    QTest::newRow("value not expanded again") << std::string("$OM_T_LOOP") << L << std::string("$OM_T_A");
    // The first dollar has no name after it and stays as it is; scanning goes on at the second,
    // which starts a normal reference. There is no escape by doubling.
    QTest::newRow("dollar dollar") << std::string("$$OM_T_A") << L << std::string("$alpha");
    QTest::newRow("lone dollar") << std::string("$") << L << std::string("$");
    QTest::newRow("unclosed brace") << std::string("${OM_T_A") << L << std::string("${OM_T_A");
    QTest::newRow("empty braces") << std::string("${}") << L << std::string("${}");
    QTest::newRow("percent ignored on Linux") << std::string("%OM_T_A%") << L << std::string("%OM_T_A%");
    QTest::newRow("%NAME% on Windows") << std::string("%OM_T_A%\\x") << W << std::string("alpha\\x");
    // Windows takes both notations in one text. The backslash ends the first name, and the percent
    // signs enclose the second.
    QTest::newRow("$NAME on Windows") << std::string("$OM_T_A\\%OM_T_A%") << W << std::string("alpha\\alpha");
    QTest::newRow("unset %NAME% stays")
        << std::string("%OM_T_UNSET%\\x") << W << std::string("%OM_T_UNSET%\\x");
    // An unset reference is passed over together with its closing percent sign, so "OM_T_A%" is
    // left without an opening one. Reusing that closing sign as an opener would give
    // "%OM_T_UNSETalpha".
    QTest::newRow("unset, then text")
        << std::string("%OM_T_UNSET%OM_T_A%") << W << std::string("%OM_T_UNSET%OM_T_A%");
    QTest::newRow("trailing percent") << std::string("100%") << W << std::string("100%");
    QTest::newRow("unclosed percent") << std::string("%OM_T_A") << W << std::string("%OM_T_A");
}

void TestPaths::expand_vars() {
    QFETCH(std::string, text);
    QFETCH(Platform, platform);
    QFETCH(std::string, expected);
    // The table rows rely on these exact values. OM_T_Ax is removed as well, because the row on
    // the longest name expects its reference to stay, which a value from the caller's environment
    // would upset.
    ScopedEnv a("OM_T_A", "alpha");
    ScopedEnv empty("OM_T_EMPTY", "");
    ScopedEnv loop("OM_T_LOOP", "$OM_T_A");
    ScopedEnv unset("OM_T_UNSET", std::nullopt);
    ScopedEnv unset_longer("OM_T_Ax", std::nullopt);
    QCOMPARE(bytes(orvenmark::support::expand_vars(text, platform)), bytes(expected));
}

// Expected values are python3's ntpath.normpath.
void TestPaths::normalize_windows_path_data() {
    // Each row is named after its own input, so a failure report shows the path at once. The work
    // is on text alone: no row needs the drive or server to exist.
    QTest::addColumn<std::string>("text");
    QTest::addColumn<std::string>("expected");
    // clang-format off
    QTest::newRow("empty") << std::string("") << std::string(".");
    QTest::newRow(".") << std::string(".") << std::string(".");
    QTest::newRow("./") << std::string("./") << std::string(".");
    QTest::newRow("C:/Tools//ComfyUI") << std::string("C:/Tools//ComfyUI") << std::string("C:\\Tools\\ComfyUI");
    // The first ".." cancels "a"; the second meets the root and is dropped, because nothing lies
    // above it. That leaves C:\b.
    QTest::newRow("C:\\a\\..\\..\\b") << std::string("C:\\a\\..\\..\\b") << std::string("C:\\b");
    QTest::newRow("C:\\..\\x") << std::string("C:\\..\\x") << std::string("C:\\x");
    // Without a separator after the colon the path is relative to the current folder of drive C. A
    // leading ".." then has a meaning and must be kept, unlike in the row above.
    QTest::newRow("C:..\\a") << std::string("C:..\\a") << std::string("C:..\\a");
    QTest::newRow("C:") << std::string("C:") << std::string("C:");
    QTest::newRow("C:\\") << std::string("C:\\") << std::string("C:\\");
    QTest::newRow("C:/") << std::string("C:/") << std::string("C:\\");
    QTest::newRow("c:a/./b") << std::string("c:a/./b") << std::string("c:a\\b");
    QTest::newRow("C:\\a\\.\\b\\") << std::string("C:\\a\\.\\b\\") << std::string("C:\\a\\b");
    QTest::newRow("x:/../y") << std::string("x:/../y") << std::string("x:\\y");
    QTest::newRow("1:/a") << std::string("1:/a") << std::string("1:\\a");
    // Server and share together act as the drive, so ".." cannot climb into them: the first
    // removes "a", the second is dropped, and the root's backslash remains.
    QTest::newRow("\\\\server\\share\\a\\..\\..") << std::string("\\\\server\\share\\a\\..\\..") << std::string("\\\\server\\share\\");
    QTest::newRow("\\\\server\\share\\..\\x") << std::string("\\\\server\\share\\..\\x") << std::string("\\\\server\\share\\x");
    QTest::newRow("//server/share/x/./y") << std::string("//server/share/x/./y") << std::string("\\\\server\\share\\x\\y");
    // A bare share has no root after it and gains no backslash, while the next row, which has one,
    // keeps it.
    QTest::newRow("\\\\server\\share") << std::string("\\\\server\\share") << std::string("\\\\server\\share");
    QTest::newRow("\\\\server\\share\\") << std::string("\\\\server\\share\\") << std::string("\\\\server\\share\\");
    QTest::newRow("\\\\server") << std::string("\\\\server") << std::string("\\\\server");
    // The doubled backslash right after the server name survives. Elsewhere doubled separators
    // fold, as in the row for a\b/c\\d.
    QTest::newRow("\\\\server\\\\share\\x") << std::string("\\\\server\\\\share\\x") << std::string("\\\\server\\\\share\\x");
    QTest::newRow("\\\\\\x\\y") << std::string("\\\\\\x\\y") << std::string("\\\\\\x\\y");
    QTest::newRow("///a") << std::string("///a") << std::string("\\\\\\a");
    QTest::newRow("\\\\?\\C:\\a\\..\\b") << std::string("\\\\?\\C:\\a\\..\\b") << std::string("\\\\?\\C:\\b");
    QTest::newRow("//?/C:/a/../b") << std::string("//?/C:/a/../b") << std::string("\\\\?\\C:\\b");
    // With the UNC form of the prefix, the protected start reaches as far as the share. The row
    // after it shows that the word is recognised in lower case and keeps its spelling.
    QTest::newRow("\\\\?\\UNC\\server\\share\\a\\..\\..") << std::string("\\\\?\\UNC\\server\\share\\a\\..\\..") << std::string("\\\\?\\UNC\\server\\share\\");
    QTest::newRow("//?/unc/srv/sh/../x") << std::string("//?/unc/srv/sh/../x") << std::string("\\\\?\\unc\\srv\\sh\\x");
    QTest::newRow("\\\\.\\pipe\\x\\..") << std::string("\\\\.\\pipe\\x\\..") << std::string("\\\\.\\pipe\\");
    // Two of the steps cancel "b" and "a". The third has nothing left to cancel, and since the
    // path has no root it is kept, giving "..".
    QTest::newRow("a/b/../../..") << std::string("a/b/../../..") << std::string("..");
    QTest::newRow("../a") << std::string("../a") << std::string("..\\a");
    QTest::newRow("/a/../..") << std::string("/a/../..") << std::string("\\");
    QTest::newRow("a//") << std::string("a//") << std::string("a");
    // Three dots are an ordinary name here, not a step upwards.
    QTest::newRow("...") << std::string("...") << std::string("...");
    QTest::newRow("a/.../b") << std::string("a/.../b") << std::string("a\\...\\b");
    QTest::newRow("a\\b/c\\\\d") << std::string("a\\b/c\\\\d") << std::string("a\\b\\c\\d");
    QTest::newRow("a/./b/./../c") << std::string("a/./b/./../c") << std::string("a\\c");
    // clang-format on
}

void TestPaths::normalize_windows_path() {
    QFETCH(std::string, text);
    QFETCH(std::string, expected);
    QCOMPARE(bytes(orvenmark::support::normalize_windows_path(text)), bytes(expected));
}

// Covers expand_user, expand_vars and normalize_windows_path working as one. The Linux rows show
// that separators and dot steps are left alone there.
void TestPaths::expand_path_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<Platform>("platform");
    QTest::addColumn<std::string>("expected");  // "HOME" stands for the test's home folder
    QTest::newRow("Linux: home and variable, not normalised")
        << std::string("~/$OM_T_DIR//./x") << Platform::Linux << std::string("HOME/tools//./x");
    QTest::newRow("Linux: unset reference kept")
        << std::string("$OM_T_UNSET/x") << Platform::Linux << std::string("$OM_T_UNSET/x");
    QTest::newRow("Windows: drive path normalised")
        << std::string("C:/Tools//ComfyUI") << Platform::Windows << std::string("C:\\Tools\\ComfyUI");
    // The variable holds "D:", so the text becomes D:/a/../ComfyUI, where ".." cancels "a" and the
    // slashes turn into backslashes.
    QTest::newRow("Windows: variable then normalised")
        << std::string("%OM_T_DRIVE%/a/../ComfyUI") << Platform::Windows << std::string("D:\\ComfyUI");
    QTest::newRow("Windows: unset kept, still normalised")
        << std::string("%OM_T_UNSET%/a//b") << Platform::Windows << std::string("%OM_T_UNSET%\\a\\b");
    // normalize_windows_path alone turns empty text into ".", so expand_path has to treat it
    // apart; otherwise a blank setting would come to mean the current folder.
    QTest::newRow("Windows: empty stays empty") << std::string() << Platform::Windows << std::string();
}

void TestPaths::expand_path() {
    QFETCH(std::string, text);
    QFETCH(Platform, platform);
    QFETCH(std::string, expected);
    TempHome home;
    ScopedEnv dir("OM_T_DIR", "tools");
    ScopedEnv drive("OM_T_DRIVE", "D:");
    ScopedEnv unset("OM_T_UNSET", std::nullopt);
    // The temporary folder is not known when the table is filled, so its path replaces the
    // four-letter marker here.
    if (expected.starts_with("HOME")) expected.replace(0, 4, home.home().string());
    QCOMPARE(bytes(orvenmark::support::expand_path(text, platform)), bytes(expected));
}

void TestPaths::home_dir_falls_back_to_passwd() {
    TempHome home;
    QCOMPARE(orvenmark::support::home_dir(), home.home());
    // getpwuid returns null for a user id without an entry, so the pointer is checked before its
    // folder is read.
    const passwd* entry = ::getpwuid(::getuid());
    QVERIFY(entry && entry->pw_dir);
    // Two rounds: HOME unset, then HOME set to an empty string. Both must lead to the passwd
    // entry, since an empty HOME taken at its word would give an empty path.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv no_home("HOME", value);
        QCOMPARE(orvenmark::support::home_dir(), fs::path(entry->pw_dir));
    }
}

// Refusal goes by the form of the text: empty, rooted, starting with a drive, holding a NUL or
// having ".." as a step. Backslashes split and drive letters count on POSIX too.
void TestPaths::safe_join_lexical_data() {
    QTest::addColumn<std::string>("relative");
    QTest::addColumn<std::string>("expected");  // below the root; "REJECT" when refused
    const std::string no = "REJECT";
    QTest::newRow("plain") << std::string("a") << std::string("a");
    QTest::newRow("nested") << std::string("a/b/c.json") << std::string("a/b/c.json");
    QTest::newRow("backslashes split") << std::string("a\\b\\c") << std::string("a/b/c");
    QTest::newRow("dot steps and doubled separators fold") << std::string("./a//b/./") << std::string("a/b");
    // Naming the root itself is allowed, and the empty expected text stands for it. An empty
    // input, by contrast, is refused.
    QTest::newRow("dot alone is the root") << std::string(".") << std::string("");
    QTest::newRow("dots inside a name") << std::string("a..b/...") << std::string("a..b/...");
    QTest::newRow("empty") << std::string() << no;
    QTest::newRow("absolute") << std::string("/etc/passwd") << no;
    QTest::newRow("backslash-rooted") << std::string("\\Windows\\x") << no;
    QTest::newRow("UNC") << std::string("\\\\server\\share\\x") << no;
    QTest::newRow("drive-relative") << std::string("C:x") << no;
    QTest::newRow("drive-absolute") << std::string("c:\\x") << no;
    QTest::newRow("dotdot alone") << std::string("..") << no;
    QTest::newRow("dotdot first") << std::string("../x") << no;
    // On paper this is just "b". If "a" were a link, though, the system would take ".." from the
    // link's target, so the step is refused wherever it leads.
    QTest::newRow("dotdot inside, still below root") << std::string("a/../b") << no;
    QTest::newRow("dotdot escaping") << std::string("a/../../x") << no;
    QTest::newRow("dotdot last") << std::string("a/..") << no;
    QTest::newRow("dotdot with backslashes") << std::string("a\\..\\..\\x") << no;
    QTest::newRow("mixed separators") << std::string("a/..\\x") << no;
    // The length argument keeps the NUL in the string. Without it the text would end at "a", which
    // is a valid path.
    QTest::newRow("NUL") << std::string("a\0b", 3) << no;
}

void TestPaths::safe_join_lexical() {
    QFETCH(std::string, relative);
    QFETCH(std::string, expected);
    TempHome home;
    const fs::path root = home.home() / "root";
    // The verdict must be the same whether or not the root exists yet, so each row runs first
    // without the folder and then with it.
    for (bool root_exists : {false, true}) {
        if (root_exists) fs::create_directories(root);
        const auto joined = orvenmark::support::safe_join(root, relative);
        if (expected == "REJECT") {
            QVERIFY(!joined);
        } else {
            QVERIFY(joined);
            // lexically_relative gives "." for two equal paths, hence the swap for the empty
            // expected text.
            QCOMPARE(joined->lexically_relative(root), fs::path(expected.empty() ? "." : expected));
        }
    }
}

// These texts are all harmless in form; what decides is where the links lead. The fixture is built
// in the slot below.
void TestPaths::safe_join_links_data() {
    QTest::addColumn<std::string>("relative");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("link to an outside folder") << std::string("out") << false;
    QTest::newRow("file behind an outside link") << std::string("out/secret") << false;
    // The last two steps do not exist, so they cannot be resolved themselves. The existing part,
    // "out", already leads outside, and that settles it.
    QTest::newRow("new path behind an outside link") << std::string("out/new/deeper") << false;
    QTest::newRow("relative link leading out") << std::string("out_rel/secret") << false;
    QTest::newRow("link climbing out from a subfolder") << std::string("sub/up/outside/secret") << false;
    QTest::newRow("climbing link, backslash form") << std::string("sub\\up\\x") << false;
    // The target is missing, so a plain existence check would call the path free, yet creating a
    // file there would put it outside the root.
    QTest::newRow("dangling link to outside") << std::string("dang_out") << false;
    QTest::newRow("chain ending in a dangling outside link") << std::string("chain") << false;
    QTest::newRow("link loop") << std::string("loop") << false;
    QTest::newRow("link to a file outside") << std::string("secret_link") << false;
    QTest::newRow("relative link inside") << std::string("in/file") << true;
    // The link's target is spelled through the real root. When the root is given as root_link the
    // two spellings differ, so they can be compared only after links are resolved.
    QTest::newRow("absolute link inside") << std::string("in_abs/new") << true;
    QTest::newRow("dangling link inside") << std::string("dang_in") << true;
    QTest::newRow("link to its own folder") << std::string("sub/self/file") << true;
    QTest::newRow("real file") << std::string("sub/file") << true;
    QTest::newRow("not yet existing") << std::string("new/not/yet") << true;
}

// Fixture:  base/outside/secret,  base/root/sub/file, and links under root.
void TestPaths::safe_join_links() {
    QFETCH(std::string, relative);
    QFETCH(bool, accepted);
    TempHome home;
    const fs::path base = home.home();
    const fs::path root = base / "root";
    write_file(base / "outside" / "secret", "s");
    write_file(root / "sub" / "file", "f");
    // Creating a link does not create its parent folders, so the two files above come first: they
    // bring root and root/sub into being.
    fs::create_directory_symlink(base / "outside", root / "out");
    fs::create_directory_symlink("../outside", root / "out_rel");
    fs::create_directory_symlink("sub", root / "in");
    fs::create_directory_symlink(root / "sub", root / "in_abs");
    fs::create_symlink(base / "outside" / "newfile", root / "dang_out");
    // A relative target is read from the folder that holds the link, so this means
    // root/sub/newfile, which is missing but inside.
    fs::create_symlink("sub/newfile", root / "dang_in");
    fs::create_symlink("dang_out", root / "chain");
    // From root/sub the first ".." reaches root and the second reaches base, so
    // sub/up/outside/secret is the file outside.
    fs::create_directory_symlink("../..", root / "sub" / "up");
    fs::create_directory_symlink(".", root / "sub" / "self");
    fs::create_symlink("loop", root / "loop");
    fs::create_symlink(base / "outside" / "secret", root / "secret_link");

    // The root itself may be reached through a link; only what lies below it is judged.
    fs::create_directory_symlink(root, base / "root_link");
    for (const fs::path& given_root : {root, base / "root_link"}) {
        const auto joined = orvenmark::support::safe_join(given_root, relative);
        QCOMPARE(joined.has_value(), accepted);
        // The result must keep the root as the caller spelled it, not its resolved form. The added
        // slash makes the check end at a whole step; without it "root" would also match
        // "root_link".
        if (joined) QVERIFY(joined->string().starts_with(given_root.string() + "/"));
    }
}

// A plain name is a single step that stays one under both Linux and Windows rules, so a backslash
// or a drive prefix disqualifies it on any platform.
void TestPaths::is_plain_name_data() {
    QTest::addColumn<std::string>("name");
    QTest::addColumn<bool>("plain");
    QTest::newRow("simple") << std::string("workflow.json") << true;
    QTest::newRow("dots inside") << std::string("a..b") << true;
    QTest::newRow("three dots") << std::string("...") << true;
    QTest::newRow("leading dot") << std::string(".version") << true;
    QTest::newRow("non-ASCII") << std::string("\xc3\xa9t\xc3\xa9") << true;
    // A colon is refused as the second character after a letter, where it would read as a drive;
    // further along it passes.
    QTest::newRow("colon later") << std::string("ab:c") << true;
    QTest::newRow("empty") << std::string() << false;
    QTest::newRow("dot") << std::string(".") << false;
    QTest::newRow("dotdot") << std::string("..") << false;
    QTest::newRow("slash") << std::string("a/b") << false;
    QTest::newRow("trailing slash") << std::string("a/") << false;
    QTest::newRow("backslash") << std::string("a\\b") << false;
    // The length of 2 keeps the NUL in; otherwise the name would be just "a" and pass.
    QTest::newRow("NUL") << std::string("a\0", 2) << false;
    QTest::newRow("drive") << std::string("C:") << false;
    QTest::newRow("drive-relative") << std::string("c:evil") << false;
}

void TestPaths::is_plain_name() {
    QFETCH(std::string, name);
    QFETCH(bool, plain);
    QCOMPARE(orvenmark::support::is_plain_name(name), plain);
}

// Links of several kinds sit at different depths of the tree. Each must be deleted as a link,
// while the files they lead to keep their content.
void TestPaths::remove_tree_leaves_link_targets_alone() {
    TempHome home;
    const fs::path base = home.home();
    const fs::path tree = base / "tree";
    write_file(base / "keep_dir" / "precious", "p");
    write_file(base / "keep_dir" / "nested" / "deep", "d");
    write_file(base / "keep_file", "k");
    write_file(tree / "a" / "b" / "file", "x");
    write_file(tree / "top", "y");
    fs::create_directories(tree / "empty");
    fs::create_directory_symlink(base / "keep_dir", tree / "link_dir");
    // Read from tree/a, the two steps up reach base, so this is the same keep_dir by a relative
    // route.
    fs::create_directory_symlink("../../keep_dir", tree / "a" / "rel_link_dir");
    fs::create_symlink(base / "keep_file", tree / "a" / "b" / "link_file");
    fs::create_symlink(base / "nothing", tree / "dangling");

    std::error_code ec;
    QVERIFY(orvenmark::support::remove_tree_no_follow(tree, ec));
    QVERIFY(!ec);
    // symlink_status looks at the entry itself. A plain exists would follow a link and report a
    // dangling one as gone.
    QVERIFY(!fs::exists(fs::symlink_status(tree)));
    QCOMPARE(orvenmark::testkit::read_file(base / "keep_dir" / "precious"), std::string("p"));
    QCOMPARE(orvenmark::testkit::read_file(base / "keep_dir" / "nested" / "deep"), std::string("d"));
    QCOMPARE(orvenmark::testkit::read_file(base / "keep_file"), std::string("k"));
}

void TestPaths::remove_tree_edges() {
    TempHome home;
    const fs::path base = home.home();
    // Starts out holding an error, so the checks below prove that a call with nothing to remove
    // clears it rather than leaving it untouched.
    std::error_code ec = std::make_error_code(std::errc::io_error);

    QVERIFY(orvenmark::support::remove_tree_no_follow(base / "missing", ec));
    QVERIFY(!ec);
    // Here the parent folder is missing too, and that also counts as success.
    QVERIFY(orvenmark::support::remove_tree_no_follow(base / "missing" / "below", ec));
    QVERIFY(!ec);

    // The path itself a link: the link goes, the folder it names stays whole.
    write_file(base / "target" / "inner", "i");
    fs::create_directory_symlink(base / "target", base / "link");
    QVERIFY(orvenmark::support::remove_tree_no_follow(base / "link", ec));
    QVERIFY(!fs::exists(fs::symlink_status(base / "link")));
    QCOMPARE(orvenmark::testkit::read_file(base / "target" / "inner"), std::string("i"));

    write_file(base / "single", "s");
    // A single file is accepted as well; the path need not be a folder.
    QVERIFY(orvenmark::support::remove_tree_no_follow(base / "single", ec));
    QVERIFY(!fs::exists(base / "single"));

    // A file where a folder is expected above the path: nothing there to remove.
    QVERIFY(orvenmark::support::remove_tree_no_follow(base / "target" / "inner" / "x", ec));
    // The system reports this case as "not a directory" rather than "no such file". Both must
    // count as success, and the file standing in the way must not be deleted.
    QVERIFY(fs::exists(base / "target" / "inner"));
}

QTEST_GUILESS_MAIN(TestPaths)
#include "test_paths.moc"
