/*
 * Runs real child processes through run_process and checks what comes back: output lines, tail,
 * exit code, error text and the started, timed_out and was_cancelled flags. Most tests build a
 * ProcessOptions, often with sh, and pass it to lines_of, which collects the lines from on_line
 * and hands back the ProcessResult. Tests about killing have the shell write a grandchild's pid to
 * a file, then use read_pid and gone_soon to follow that process after run_process has returned.
 * The last tests check find_executable and the FakeTools helper, which changes PATH for as long as
 * its object lives.
 */
#include "support/process.h"
#include "testkit/fake_tools.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace orvenmark::support;
using orvenmark::testkit::FakeTools;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// QtTest carries test-table cells in QVariant, so this type has to be registered before addColumn
// and QFETCH can use it. The macro must stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

// Works on a copy, so the caller's options can be changed and run again. An on_line set by the
// caller is replaced here, so a test that needs its own callback has to call run_process directly.
// result_out is overwritten as a whole, which lets one ProcessResult serve several runs.
std::vector<std::string> lines_of(const ProcessOptions& base, ProcessResult* result_out = nullptr) {
    std::vector<std::string> lines;
    ProcessOptions options = base;
    options.on_line = [&](const std::string& line) { lines.push_back(line); };
    // A limit set by the caller, such as 300ms, is kept.
    if (!options.timeout) options.timeout = 10s;  // a fault must fail the test, not hang it
    ProcessResult result = run_process(options);
    if (result_out) *result_out = result;
    return lines;
}

ProcessOptions sh(const std::string& script) {
    ProcessOptions options;
    options.argv = {"sh", "-c", script};
    return options;
}

// Gone, or only a zombie left for whoever reaps orphans here.
bool process_alive(pid_t pid) {
    // A pid without a stat file belongs to no process, so the failed read below counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The line reads like "42 (name) S 1 ...", and the name may itself hold spaces or brackets.
    // Searching from the right finds the bracket that closes it: in "42 (a) b) S 1" the state
    // letter S sits two characters after the last ')'.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Polls for up to 100 * 20ms, about 2 seconds, because a killed grandchild disappears some time
// after the signal, not at the moment run_process returns. The final check decides the result, so
// using up the loop is not in itself a failure.
bool gone_soon(pid_t pid) {
    for (int i = 0; i < 100 && process_alive(pid); ++i) std::this_thread::sleep_for(20ms);
    return !process_alive(pid);
}

// The shell creates the file before echo fills it, so a missing file and an empty one both mean
// "try again". Each try opens the file anew, for about 2 seconds in all; 0 means no pid turned up.
pid_t read_pid(const fs::path& file) {
    for (int i = 0; i < 100; ++i) {
        std::ifstream in(file);
        long pid = 0;
        if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

// Brackets keep line boundaries visible in one string: {"a", "b"} gives "[a][b]", while a single
// line "ab" gives "[ab]".
std::string text_of(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "[" + l + "]";
    return out;
}

}  // namespace

class TestProcess : public QObject {
    Q_OBJECT

private slots:
    void output_lines_and_tail() {
        ProcessResult result;
        // The script writes five lines to stdout and one to stderr; on_line gets both streams, and
        // the tail counts both too. With tail_lines at 3, the last three of the six lines remain.
        ProcessOptions options = sh("for i in 1 2 3 4 5; do echo line$i; done; echo oops >&2; exit 0");
        options.tail_lines = 3;
        const auto lines = lines_of(options, &result);
        QVERIFY(result.success());
        QCOMPARE(lines, (std::vector<std::string>{"line1", "line2", "line3", "line4", "line5", "oops"}));
        QCOMPARE(result.tail, (std::vector<std::string>{"line4", "line5", "oops"}));
    }

    // The bytes go in through stdin and come back through cat exactly as written.
    void line_splitting_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<std::vector<std::string>>("expected");
        QTest::newRow("last line without newline")
            << QByteArray("a\nb") << std::vector<std::string>{"a", "b"};
        // The '\r' goes only when it stands directly before the '\n'.
        QTest::newRow("crlf") << QByteArray("a\r\nb\r\n") << std::vector<std::string>{"a", "b"};
        // A final newline ends the last line and does not begin another, so three newlines give
        // three lines, not four.
        QTest::newRow("empty lines kept") << QByteArray("\n\nx\n") << std::vector<std::string>{"", "", "x"};
        QTest::newRow("lone cr is not a line end")
            << QByteArray("10%\r20%\n") << std::vector<std::string>{"10%\r20%"};
        // 0xff and 0xfe never occur in UTF-8, and 0xc3 needs a byte after it. Lines are plain
        // bytes here, so nothing may be replaced or dropped.
        QTest::newRow("invalid utf-8 passed through")
            << QByteArray("ok \xff\xfe\n\xc3\n") << std::vector<std::string>{"ok \xff\xfe", "\xc3"};
    }
    void line_splitting() {
        QFETCH(QByteArray, input);
        QFETCH(std::vector<std::string>, expected);
        ProcessOptions options;
        options.argv = {"cat"};
        options.stdin_data = input.toStdString();
        ProcessResult result;
        const auto lines = lines_of(options, &result);
        QVERIFY(result.success());
        QCOMPARE(text_of(lines), text_of(expected));
    }

    // More than a pipe holds in both directions at once: writing all input before reading output
    // would dead-lock.
    void large_stdin_round_trip() {
        std::string input;
        // Adds up to 988,890 bytes, while a Linux pipe holds 64 KiB by default.
        for (int i = 0; i < 100000; ++i) input += "row " + std::to_string(i) + "\n";
        ProcessOptions options;
        options.argv = {"cat"};
        options.stdin_data = input;
        options.tail_lines = 2;
        ProcessResult result;
        const auto lines = lines_of(options, &result);
        QVERIFY(result.success());
        QCOMPARE(lines.size(), std::size_t(100000));
        QCOMPARE(result.tail, (std::vector<std::string>{"row 99998", "row 99999"}));
    }

    void stdin_edge_cases() {
        // Without data, stdin is empty rather than ours: cat ends at once instead of waiting.
        ProcessOptions reader;
        reader.argv = {"cat"};
        ProcessResult result;
        QVERIFY(lines_of(reader, &result).empty());
        QVERIFY(result.success());

        // A child that never reads a large input must not take the caller down with SIGPIPE.
        ProcessOptions ignorer = sh("exit 0");
        // 4 MiB cannot fit into the pipe, so writing is still unfinished when the child exits. The
        // run counts as a success all the same, since only the child's exit code matters.
        ignorer.stdin_data = std::string(4 << 20, 'x');
        lines_of(ignorer, &result);
        QVERIFY(result.success());
    }

    void exit_codes_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<bool>("success");
        QTest::newRow("zero") << "exit 0" << 0 << true;
        QTest::newRow("three") << "exit 3" << 3 << false;
        // The top of the 8-bit range. It must stay 255 and not turn into -1, which stands for "no
        // exit code".
        QTest::newRow("255") << "exit 255" << 255 << false;
        // $$ is the shell's own pid, so the direct child itself dies by the signal and has no exit
        // code to report.
        QTest::newRow("killed by a signal") << "kill -9 $$" << -1 << false;
    }
    void exit_codes() {
        QFETCH(QString, script);
        QFETCH(int, exit_code);
        QFETCH(bool, success);
        ProcessResult result;
        lines_of(sh(script.toStdString()), &result);
        QVERIFY(result.started);
        QCOMPARE(result.exit_code, exit_code);
        QCOMPARE(result.success(), success);
        // The error text and the -1 go together: "exit 3" leaves error empty although success() is
        // false, while the killed shell must fill it.
        QCOMPARE(result.error.empty(), exit_code != -1);
    }

    void environment() {
        qputenv("OM_PROC_INHERITED", "kept");
        qputenv("OM_PROC_DROPPED", "dropped");
        // ${NAME-unset} prints "unset" only for a variable that does not exist; one that is merely
        // empty would print nothing. That separates removing a variable from blanking it.
        ProcessOptions options =
            sh("echo \"$OM_PROC_INHERITED|${OM_PROC_DROPPED-unset}|$OM_PROC_NEW|$OM_PROC_REPLACED\"");
        qputenv("OM_PROC_REPLACED", "old");
        options.env_set = {{"OM_PROC_NEW", "new value"}, {"OM_PROC_REPLACED", "new"}};
        options.env_unset = {"OM_PROC_DROPPED"};
        QCOMPARE(lines_of(options), std::vector<std::string>{"kept|unset|new value|new"});

        ProcessOptions clean;
        clean.argv = {"env"};  // found on our PATH although the child gets none
        clean.clear_env = true;
        clean.env_set = {{"ONLY", "1"}};
        // env is started directly because a shell may add variables of its own, such as PWD, and
        // spoil the exact comparison.
        QCOMPARE(lines_of(clean), std::vector<std::string>{"ONLY=1"});
        // These were set in the test process itself, so they would carry over into later tests.
        qunsetenv("OM_PROC_INHERITED");
        qunsetenv("OM_PROC_DROPPED");
        qunsetenv("OM_PROC_REPLACED");
    }

    void working_folder() {
        QTemporaryDir dir;
        ProcessOptions options = sh("pwd -P");
        options.cwd = dir.path().toStdString();
        // pwd -P prints the path with symlinks resolved, and the temporary folder may lie behind
        // one, so the expected side is made canonical as well.
        QCOMPARE(lines_of(options), std::vector<std::string>{fs::canonical(options.cwd).string()});

        // A folder that cannot be entered counts as a failed start, and the error must name it.
        options.cwd = fs::path(dir.path().toStdString()) / "missing";
        ProcessResult result;
        lines_of(options, &result);
        QVERIFY(!result.started);
        QVERIFY2(result.error.find("missing") != std::string::npos, result.error.c_str());
    }

    void program_not_found_data() {
        QTest::addColumn<QString>("program");
        QTest::newRow("name not on PATH") << "om-no-such-program";
        QTest::newRow("missing path") << "/nonexistent/om-prog";
        // This word and FOLDER below are markers. The real paths lie in a temporary folder that
        // exists only while the test runs, so program_not_found swaps them in.
        QTest::newRow("not executable") << "NOT_EXECUTABLE";
        QTest::newRow("a folder") << "FOLDER";
    }
    void program_not_found() {
        QFETCH(QString, program);
        QTemporaryDir dir;
        std::string name = program.toStdString();
        if (name == "NOT_EXECUTABLE") {
            name = dir.filePath("plain.sh").toStdString();
            // The temporary stream closes at the end of the statement, so the text is on disk
            // before the run. A file made this way has no execute bit.
            std::ofstream(name) << "#!/bin/sh\necho hi\n";
        } else if (name == "FOLDER") {
            name = dir.path().toStdString();
        }
        ProcessOptions options;
        options.argv = {name, "--version"};
        const ProcessResult result = run_process(options);
        QVERIFY(!result.started);
        QVERIFY(!result.success());
        QVERIFY2(result.error.find("not found") != std::string::npos &&
                     result.error.find(name) != std::string::npos,
                 result.error.c_str());
    }

    // The child's grandchild holds the output pipe open; the time-out must end both and return.
    void timeout_kills_process_group() {
        QTemporaryDir dir;
        const fs::path pid_file = dir.filePath("grandchild.pid").toStdString();
        // The background sleep inherits stdout, and wait keeps the shell itself alive past the
        // limit. The pid is written before "started" is printed.
        ProcessOptions options = sh("sleep 100 & echo $! > '" + pid_file.string() + "'; echo started; wait");
        options.timeout = 300ms;
        const auto start = std::chrono::steady_clock::now();
        ProcessResult result;
        const auto lines = lines_of(options, &result);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        QVERIFY(result.started);
        QVERIFY(result.timed_out);
        QVERIFY(!result.success());
        QCOMPARE(result.exit_code, -1);
        QVERIFY(!result.error.empty());
        // Output that came before the time-out still reaches on_line.
        QCOMPARE(lines, std::vector<std::string>{"started"});
        // Waiting for the pipe to close would take the full 100 seconds of the sleep if the
        // grandchild survived.
        QVERIFY2(elapsed < 300ms + 2s, std::to_string(elapsed.count()).c_str());
        const pid_t grandchild = read_pid(pid_file);
        QVERIFY(grandchild > 0);
        QVERIFY(gone_soon(grandchild));
    }

    void cancel_kills_process_group() {
        QTemporaryDir dir;
        const fs::path pid_file = dir.filePath("grandchild.pid").toStdString();
        ProcessOptions options = sh("sleep 100 & echo $! > '" + pid_file.string() + "'; wait");
        const auto start = std::chrono::steady_clock::now();
        std::atomic<int> polls{0};
        // Answers false until 300ms have passed, so a correct run has to ask more than once; polls
        // proves that. The 10s limit from lines_of lies far behind, which is why timed_out must
        // stay false.
        options.cancelled = [&] {
            ++polls;
            return std::chrono::steady_clock::now() - start > 300ms;
        };
        ProcessResult result;
        lines_of(options, &result);
        QVERIFY(result.was_cancelled);
        QVERIFY(!result.timed_out);
        QVERIFY(!result.success());
        QVERIFY(std::chrono::steady_clock::now() - start < 3s);
        QVERIFY(polls > 1);
        QVERIFY(gone_soon(read_pid(pid_file)));
    }

    // A normal exit leaves a background grandchild alone, and its open pipe does not hold us up.
    void exit_with_background_grandchild_returns() {
        QTemporaryDir dir;
        const fs::path pid_file = dir.filePath("grandchild.pid").toStdString();
        // Without wait, the shell exits with 0 at once while sleep still holds its stdout.
        ProcessOptions options = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo done");
        const auto start = std::chrono::steady_clock::now();
        ProcessResult result;
        const auto lines = lines_of(options, &result);
        // Lower than both the 10s limit from lines_of and the 30s sleep, so neither of them can be
        // what ended the run.
        QVERIFY(std::chrono::steady_clock::now() - start < 5s);
        QVERIFY(result.success());
        QCOMPARE(lines, std::vector<std::string>{"done"});
        const pid_t grandchild = read_pid(pid_file);
        // Must come before the kill: a pid of 0 would send SIGKILL to the test's own process
        // group.
        QVERIFY(grandchild > 0);
        ::kill(grandchild, SIGKILL);
    }

    // A callback that throws leaves through run_process without leaving the child running.
    void throwing_callback_still_ends_child() {
        // exec puts sleep in place of the shell within the same process, so the printed pid is
        // that of the direct child.
        ProcessOptions options = sh("echo $$; exec sleep 100");
        pid_t child = 0;
        options.on_line = [&](const std::string& line) {
            child = static_cast<pid_t>(std::stol(line));
            throw std::runtime_error("stop");
        };
        // Called directly, since lines_of would replace the throwing callback.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, run_process(options));
        QVERIFY(child > 0);
        // No gone_soon here: the child must already have ended when the exception arrives.
        QVERIFY(!process_alive(child));
    }

    void find_executable_on_path() {
        QTemporaryDir dir;
        const fs::path root = dir.path().toStdString();
        for (const char* sub : {"a", "b", "c"}) fs::create_directories(root / sub);
        auto make = [&](const fs::path& p, bool exec) {
            std::ofstream(p) << "#!/bin/sh\n";
            fs::permissions(p, exec ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
        };
        make(root / "a" / "tool", false);             // not executable: passed over
        fs::create_directories(root / "b" / "tool");  // a folder: passed over
        make(root / "c" / "tool", true);
        make(root / "b" / "other", true);
        // The "::" makes an empty entry between a and b. The search has to go on past it, or
        // "other" in b would not be found.
        const std::string path =
            (root / "a").string() + "::" + (root / "b").string() + ":" + (root / "c").string();
        QCOMPARE(find_executable("tool", path), std::optional<fs::path>(root / "c" / "tool"));
        QCOMPARE(find_executable("other", path), std::optional<fs::path>(root / "b" / "other"));
        QVERIFY(!find_executable("absent", path));
        QVERIFY(!find_executable("", path));
        // A name with a slash is taken as a path, so it is found even with an empty search list.
        QCOMPARE(find_executable((root / "c" / "tool").string(), std::string()),
                 std::optional<fs::path>(root / "c" / "tool"));
    }

    void fake_tools_are_found_first_and_log_calls() {
        // Compared again after the inner block, whose end destroys tools and must put PATH back.
        const std::string old_path = qEnvironmentVariable("PATH").toStdString();
        {
            FakeTools tools;
            tools.add_output("git", "git version 9.9\n", 0);
            tools.add("pip", "echo \"pip got $#\" >&2; exit 4");
            tools.add("python3", "import sys\nprint('py', len(sys.argv) - 1)",
                      FakeTools::Interpreter::python3);
            QCOMPARE(find_executable("git"), std::optional<fs::path>(tools.bin_dir() / "git"));

            QTemporaryDir work;
            ProcessOptions git;
            // The space and the line break show that the call log keeps arguments apart instead of
            // splitting a joined text.
            git.argv = {"git", "clone", "a b", "line\nbreak", ""};
            git.cwd = work.path().toStdString();
            ProcessResult result;
            QCOMPARE(lines_of(git, &result), std::vector<std::string>{"git version 9.9"});
            QVERIFY(result.success());
            ProcessOptions pip;
            pip.argv = {"pip", "install", "x"};
            // The script writes to stderr, which lines_of collects too; $# counts "install" and
            // "x".
            QCOMPARE(lines_of(pip, &result), std::vector<std::string>{"pip got 2"});
            QCOMPARE(result.exit_code, 4);
            ProcessOptions python;
            python.argv = {"python3", "-c", "x"};
            // sys.argv holds the script and the two arguments, 3 - 1 = 2, so "-c" reached the
            // script as plain data.
            QCOMPARE(lines_of(python), std::vector<std::string>{"py 2"});

            const auto calls = tools.calls("git");
            QCOMPARE(calls.size(), std::size_t(1));
            QCOMPARE(calls[0].args, (std::vector<std::string>{"clone", "a b", "line\nbreak", ""}));
            QCOMPARE(calls[0].cwd, fs::canonical(git.cwd).string());
            QCOMPARE(tools.call_lines("pip"), std::vector<std::string>{"install x"});
            QCOMPARE(tools.call_lines("python3"), std::vector<std::string>{"-c x"});
            QVERIFY(tools.calls("nvidia-smi").empty());
        }
        QCOMPARE(qEnvironmentVariable("PATH").toStdString(), old_path);
    }

    void fake_tools_only_mode_hides_real_tools() {
        FakeTools tools(FakeTools::PathMode::only);
        // In this mode even sh is hidden until link_real adds it, while git, neither linked nor
        // faked, stays hidden to the end.
        QVERIFY(!find_executable("sh"));
        tools.link_real("sh");
        tools.add_output("nvidia-smi", "NVIDIA GeForce RTX 4090, 24564\n");
        ProcessOptions probe;
        probe.argv = {"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader"};
        QCOMPARE(lines_of(probe), std::vector<std::string>{"NVIDIA GeForce RTX 4090, 24564"});
        QVERIFY(find_executable("sh"));
        QVERIFY(!find_executable("git"));
    }
};

// Creates a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestProcess)
#include "test_process.moc"
