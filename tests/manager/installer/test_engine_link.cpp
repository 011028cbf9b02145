/*
 * Checks how the plugin folder gets linked into ComfyUI's custom_nodes, and how the Windows
 * command lines for that work are built. The link tests use real files and links in a temporary
 * home, with the platform set to Linux and the clock fixed, so that backup names can be predicted.
 * The Windows tests run no command: one looks at the built line, the other swaps the process
 * runner for a recorder. A table row sets up what stands at the link's place, and the test then
 * checks the message, the link and what became of the old content.
 */
#include "manager/installer/engine_link.h"
#include "testkit/std_to_string.h"
#include "testkit/temp_home.h"

#include <QtTest>

using namespace orvenmark;
namespace fs = std::filesystem;

// Needed so that std::string can be a column type in the data tables and be fetched by QFETCH.
Q_DECLARE_METATYPE(std::string)

namespace {

// Backup names end in the time in seconds, so a fixed clock gives ".backup_1700000000" on each
// run.
constexpr std::int64_t kNow = 1700000000;

// Starts from the real defaults and pins only platform and clock, so links are truly made unless a
// test replaces make_link.
installer::EngineLinkOptions linux_options() {
    auto options = installer::default_engine_link_options();
    options.platform = support::Platform::Linux;
    options.now_seconds = [] { return kNow; };
    return options;
}

}  // namespace

class TestEngineLink : public QObject {
    Q_OBJECT

private slots:
    // What stands at custom_nodes/houdini-comfyui-connection before the run, and what the run makes of it.
    void link_replaces_what_stands_there_data() {
        QTest::addColumn<std::string>("before");
        QTest::addColumn<bool>("refuse_link");
        QTest::addColumn<bool>("ok");
        // {L} stands for the link's path and {B} for the backup's; both are known only once the
        // temporary home exists.
        QTest::addColumn<std::string>("message");
        QTest::addColumn<std::string>("after");  // "link" (to the plugin source), "folder", "file"
        QTest::newRow("nothing") << std::string("nothing") << false << true
                                 << std::string("Created symlink: {L}") << std::string("link");
        // The link is made through "plugins/./houdini": another text, the same folder. Comparing
        // the link's text alone would replace a link that is already right.
        QTest::newRow("right link, other spelling")
            << std::string("right link") << false << true << std::string("Symlink already exists")
            << std::string("link");
        QTest::newRow("link to an older bridge")
            << std::string("old link") << false << true << std::string("Created symlink: {L}")
            << std::string("link");
        QTest::newRow("broken link") << std::string("broken link") << false << true
                                     << std::string("Created symlink: {L}") << std::string("link");
        QTest::newRow("real folder") << std::string("folder") << false << true
                                     << std::string(
                                            "Replaced existing folder and created symlink: {L} (backup: {B})")
                                     << std::string("link");
        // A plain file is backed up in the same way, and the message says "folder" for it as well.
        QTest::newRow("a file") << std::string("file") << false << true
                                << std::string(
                                       "Replaced existing folder and created symlink: {L} (backup: {B})")
                                << std::string("link");
        QTest::newRow("link refused, folder back")
            << std::string("folder") << true << false
            << std::string("Failed to create symlink: no links here") << std::string("folder");
    }
    void link_replaces_what_stands_there() {
        QFETCH(std::string, before);
        QFETCH(bool, refuse_link);
        QFETCH(bool, ok);
        QFETCH(std::string, message);
        QFETCH(std::string, after);

        testkit::TempHome home;
        const fs::path source = home.home() / "plugins" / "houdini";
        testkit::write_file(source / "__init__.py", "node\n");
        const fs::path old_bridge = home.home() / "old_bridge";
        testkit::write_file(old_bridge / "keep.txt", "old\n");
        const fs::path comfy = home.home() / "ComfyUI";
        const fs::path link = comfy / "custom_nodes" / installer::ENGINE_LINK_NAME;
        const fs::path backup =
            comfy / "custom_nodes" / (std::string(installer::ENGINE_LINK_NAME) + ".backup_1700000000");
        fs::create_directories(link.parent_path());
        if (before == "right link")
            fs::create_directory_symlink(home.home() / "plugins" / "." / "houdini", link);
        // Old links are replaced without a backup, as their expected message shows; what they
        // point to stays where it is.
        if (before == "old link") fs::create_directory_symlink(old_bridge, link);
        // The target does not exist, so fs::exists, which follows links, would say that nothing is
        // here, although the name is taken.
        if (before == "broken link") fs::create_directory_symlink(home.home() / "gone", link);
        if (before == "folder") testkit::write_file(link / "mine.py", "manual clone\n");
        if (before == "file") testkit::write_file(link, "a file\n");
        // A backup of that second already exists: the new one takes the next free name.
        if (before == "folder" || before == "file") testkit::write_file(backup / "older.txt", "x\n");
        // The plain name is occupied by older.txt's folder, so the backup must land at
        // "...backup_1700000000_1".
        const fs::path new_backup = backup.string() + "_1";

        auto options = linux_options();
        // The refusal comes when the link is being made, after the user's folder had to give up
        // its name, so the run has to move the folder back.
        if (refuse_link)
            options.make_link = [](const fs::path& target, const fs::path& at) {
                throw fs::filesystem_error("no links here", target, at,
                                           std::make_error_code(std::errc::operation_not_permitted));
            };
        const auto [got_ok, got_message] = installer::create_comfyui_symlink(source, comfy, options);
        std::string expected = message;
        if (auto at = expected.find("{L}"); at != std::string::npos) expected.replace(at, 3, link.string());
        if (auto at = expected.find("{B}"); at != std::string::npos)
            expected.replace(at, 3, new_backup.string());
        QCOMPARE(got_ok, ok);
        // The what() text of a filesystem_error differs between standard libraries and may add
        // paths, so only the start and the given reason are compared.
        if (refuse_link)
            QVERIFY2(got_message.rfind("Failed to create symlink: ", 0) == 0 &&
                         got_message.find("no links here") != std::string::npos,
                     got_message.c_str());
        else
            QCOMPARE(got_message, expected);

        if (after == "link") {
            QVERIFY(fs::is_symlink(link));
            // fs::equivalent follows the link, so this proves that it leads to the source, however
            // its text is spelled.
            QVERIFY(fs::equivalent(link, source));
        } else {
            QVERIFY(!fs::is_symlink(link));
            QCOMPARE(testkit::read_file(link / "mine.py"), std::string("manual clone\n"));
            // A leftover here would mean the folder was copied back and not moved.
            QVERIFY(!fs::exists(new_backup));
        }
        // Never a link's target, never the user's folder: the old bridge is intact, the backup holds the
        // folder.
        QCOMPARE(testkit::read_file(old_bridge / "keep.txt"), std::string("old\n"));
        QCOMPARE(testkit::read_file(source / "__init__.py"), std::string("node\n"));
        // A folder keeps its file inside the backup, while for a plain file the backup path is the
        // file itself.
        if (ok && before == "folder")
            QCOMPARE(testkit::read_file(new_backup / "mine.py"), std::string("manual clone\n"));
        if (before == "file") QCOMPARE(testkit::read_file(new_backup), std::string("a file\n"));
    }

    // A file stands where the custom_nodes folder should be. This failure comes out as an
    // exception, unlike a refused link, which is returned as false with a message.
    void custom_nodes_that_cannot_be_made_throws() {
        testkit::TempHome home;
        testkit::write_file(home.home() / "ComfyUI" / "custom_nodes", "not a folder\n");
        QVERIFY_THROWS_EXCEPTION(
            fs::filesystem_error,
            installer::create_comfyui_symlink(home.home(), home.home() / "ComfyUI", linux_options()));
    }

    void cmd_lines_quote_paths_and_refuse_what_cmd_rereads_data() {
        QTest::addColumn<std::string>("path");
        QTest::addColumn<std::string>("line");  // "" when refused
        // Inside double quotes cmd takes &, parentheses and ^ literally. The "\\n" here is a
        // backslash and the letter n, not a line break as in the last row.
        QTest::newRow("blanks and specials stay quoted")
            << std::string("C:\\My & Co (x)\\n^ode") << std::string("rmdir \"C:\\My & Co (x)\\n^ode\"");
        // cmd expands %NAME% even between double quotes, so quoting cannot keep such a path as it
        // is.
        QTest::newRow("percent") << std::string("C:\\%USERPROFILE%\\x") << std::string();
        // The quote in the path would end the quoted part, and the & after it would then begin a
        // second command.
        QTest::newRow("double quote") << std::string("C:\\a\" & calc \"") << std::string();
        QTest::newRow("line break") << std::string("C:\\a\nb") << std::string();
    }
    void cmd_lines_quote_paths_and_refuse_what_cmd_rereads() {
        QFETCH(std::string, path);
        QFETCH(std::string, line);
        const auto cmd = installer::windows_cmd_line({"rmdir"}, {fs::path(path)});
        if (line.empty()) {
            QCOMPARE(cmd.error, path + ": unsupported character in path");
            QVERIFY(cmd.argv.empty());
        } else {
            // The command and its path travel as one argument after /c, with the quotes already in
            // it.
            QCOMPARE(cmd.argv, (std::vector<std::string>{"cmd", "/c", line}));
        }
    }

    void windows_link_removal_tries_rmdir_then_del() {
        std::vector<std::string> lines;
        auto options = linux_options();
        options.platform = support::Platform::Windows;
        // Both commands are made to start and then fail with exit code 1, so the removal has to go
        // through each attempt and report the last.
        options.run = [&](const support::ProcessOptions& process) {
            lines.push_back(process.argv.back());
            support::ProcessResult result;
            result.started = true;
            result.exit_code = 1;
            // Only del leaves output. Its blanks must be gone from the final message, which ends
            // in "(Access is denied.)".
            if (process.argv.back().rfind("del", 0) == 0) result.tail = {"  Access is denied.  "};
            return result;
        };
        try {
            installer::remove_windows_link_entry("C:\\ComfyUI\\custom_nodes\\x", options);
            QFAIL("no error");
        } catch (const std::runtime_error& e) {
            QCOMPARE(std::string(e.what()), std::string("Failed to remove existing link/junction: "
                                                        "C:\\ComfyUI\\custom_nodes\\x (Access is denied.)"));
        }
        // rmdir without /s takes away a directory link or junction and leaves its target alone;
        // del is the second try, for an entry that rmdir cannot remove.
        QCOMPARE(lines, (std::vector<std::string>{"rmdir \"C:\\ComfyUI\\custom_nodes\\x\"",
                                                  "del /f /q \"C:\\ComfyUI\\custom_nodes\\x\""}));
    }
};

// No window is involved, so a core application is enough and the test needs no display.
QTEST_GUILESS_MAIN(TestEngineLink)
#include "test_engine_link.moc"
