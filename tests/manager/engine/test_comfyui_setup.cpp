/*
 * Drives the ComfyUI installer, its Python discovery and its removal code against scripted
 * command-line tools and temporary folders, then checks the messages, the recorded tool calls and
 * the files left behind. An install runs on a worker thread and reports through callbacks into a
 * Report, which the test reads after the job has ended. Qt Test runs the private slots, and a slot
 * whose name ends in _data supplies the rows for the slot it is named after. The temporary home
 * and the fake tools are created before the first install or removal, because the code under test
 * finds its folders and programs through them.
 */
#include "manager/app/config.h"
#include "manager/engine/comfyui_setup.h"
#include "testkit/fake_engine_tools.h"
#include "testkit/fake_http_server.h"
#include "testkit/fake_tools.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

using namespace orvenmark;
using namespace orvenmark::comfyui_setup;
using orvenmark::testkit::FakeEngineTools;
using orvenmark::testkit::FakeHttpServer;
using orvenmark::testkit::FakeTools;
using orvenmark::testkit::read_file;
using orvenmark::testkit::ScopedEnv;
using orvenmark::testkit::TempHome;
using orvenmark::testkit::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What one install reported, gathered from its worker thread.
struct Report {
    // Mutable so that the const readers below can lock it too; the worker thread writes the same
    // vectors.
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> stages;  // "<step> <label>"
    std::vector<std::string> errors;
    // A counter rather than a flag, so a success reported twice would fail a comparison with 1.
    int done = 0;

    // The four callbacks capture this, so the Report has to outlive the job and stay at the same
    // address. RUN_INSTALL ensures this by declaring the Report outside the block that holds the
    // job: the job is destroyed first, even when the wait fails and the test returns early.
    InstallCallbacks callbacks() {
        InstallCallbacks cb;
        cb.on_output = [this](const std::string& l) {
            std::lock_guard lock(mutex);
            lines.push_back(l);
        };
        cb.on_stage = [this](int step, const std::string& label, int total) {
            std::lock_guard lock(mutex);
            // A total other than 5 leaves a mark in the recorded text, so tests that compare stage
            // strings check the total as well without a field of its own.
            stages.push_back(std::to_string(step) + " " + label + (total == 5 ? "" : " (bad total)"));
        };
        cb.on_error = [this](const std::string& e) {
            std::lock_guard lock(mutex);
            errors.push_back(e);
        };
        cb.on_done = [this] {
            std::lock_guard lock(mutex);
            ++done;
        };
        return cb;
    }
    // Matches a whole line exactly; a line that merely contains the text does not count.
    bool has_line(const std::string& text) const {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    bool has_line_starting(const std::string& prefix) const {
        std::lock_guard lock(mutex);
        // rfind with start position 0 can only match at the very beginning, which makes it a
        // prefix test that does not search the rest of the line.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    // Index of the first line equal to text, or -1.
    int index_of(const std::string& text) const {
        std::lock_guard lock(mutex);
        const auto it = std::find(lines.begin(), lines.end(), text);
        return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
    }
    // Output for failure messages: the lines come first and the errors after them, so the order in
    // which the two kinds arrived relative to each other is not shown.
    std::string dump() const {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& l : lines) out += "  | " + l + "\n";
        for (const auto& e : errors) out += "  ERROR " + e + "\n";
        return out;
    }
};

// Runs an install to its end into a Report named name (a Report holds a mutex and cannot be returned).
#define RUN_INSTALL(name, options)                                  \
    Report name;                                                    \
    {                                                               \
        const InstallJob job_ = install(name.callbacks(), options); \
        QVERIFY(job_.wait_for(60s));                                \
    }

// The folder an install uses when no other one is configured. Several tests also look for its
// siblings, such as the models backup, in the same data folder.
fs::path managed(const TempHome& home) {
    return home.data_dir() / "comfyui_orvenmark";
}

// Collects into a local vector by reference, which works because the removal reports its lines
// before uninstall returns; unlike an install there is no job to wait for.
std::vector<std::string> uninstall_lines(bool preserve_models, const InstallOptions& options = {}) {
    std::vector<std::string> lines;
    uninstall([&](const std::string& l) { lines.push_back(l); }, preserve_models, options);
    return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

std::vector<std::string> siblings_named(const fs::path& parent, const std::string& infix) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload, a parent that cannot be opened gives an end iterator and so an
    // empty list. An emptiness check on the result therefore also passes when the parent is
    // missing.
    for (const auto& e : fs::directory_iterator(parent, ec)) {
        const std::string name = e.path().filename().string();
        if (name.find(infix) != std::string::npos) out.push_back(name);
    }
    return out;
}

InstallOptions folder_option(const fs::path& folder) {
    InstallOptions o;
    // The path is captured by value, since the returned options are used after this function's
    // parameter reference may have gone.
    o.resolve_folder = [folder] { return folder; };
    return o;
}

}  // namespace

// Lets std::string be a test data column and be read back with QFETCH. It has to stand at global
// scope, outside the anonymous namespace, and before the first use in the class.
Q_DECLARE_METATYPE(std::string)

class TestComfyuiSetup : public QObject {
    Q_OBJECT

private slots:
    // Checks one complete run from several sides: stage order, message order, the exact tool
    // command lines and the folder that results.
    void fresh_install_runs_the_five_stages() {
        TempHome home;
        FakeEngineTools fake;
        RUN_INSTALL(r, InstallOptions{});
        QVERIFY2(r.errors.empty(), r.dump().c_str());
        QCOMPARE(r.done, 1);
        const std::vector<std::string> stages{"1 Cloning ComfyUI", "2 Creating virtual environment",
                                              "3 Installing PyTorch", "4 Installing requirements",
                                              "5 Verifying"};
        QCOMPARE(r.stages, stages);

        const fs::path folder = managed(home);
        const std::vector<std::string> in_order{"Looking for Python 3.10+...",
                                                "Using Python: python3",
                                                "Cloning ComfyUI...",
                                                "Creating virtual environment...",
                                                "Installing PyTorch (this may take a few minutes)...",
                                                "PyTorch build: cu128 (GPU compute capability: 8.6)",
                                                "Installing ComfyUI requirements...",
                                                "Verifying installation...",
                                                "PyTorch 2.5.1",
                                                "ComfyUI installed successfully!"};
        // Starts at -1 so that index 0 is accepted for the first line. A missing line also gives
        // -1, which is never greater than last, so the one comparison below catches both absent
        // and misplaced lines.
        int last = -1;
        for (const auto& line : in_order) {
            const int at = r.index_of(line);
            QVERIFY2(at > last, (line + "\n" + r.dump()).c_str());
            last = at;
        }
        // The loop above only proves relative order; this shows that nothing is reported after the
        // success line.
        QCOMPARE(r.lines.back(), std::string("ComfyUI installed successfully!"));

        // The clone goes to a sibling first and is moved into place; nothing of it is left over.
        const auto clones = fake.tools.calls("git");
        QCOMPARE(clones.size(), std::size_t(2));  // --version, clone
        // Index 1 is valid because a failed size comparison above would already have returned from
        // the test.
        const auto& clone = clones[1].args;
        // Only the first five arguments are fixed. The sixth is the temporary target, whose name
        // ends in a varying part, so its prefix and its parent folder are checked separately.
        QCOMPARE(std::vector<std::string>(clone.begin(), clone.begin() + 5),
                 (std::vector<std::string>{"clone", "--depth", "1", "--progress", COMFYUI_REPO}));
        QVERIFY2(fs::path(clone[5]).filename().string().rfind("comfyui_orvenmark.clone-tmp-", 0) == 0,
                 clone[5].c_str());
        // Sharing a parent with the final folder normally keeps both on one filesystem, where
        // moving the finished clone is a plain rename.
        QCOMPARE(fs::path(clone[5]).parent_path(), home.data_dir());
        QVERIFY(siblings_named(home.data_dir(), ".clone-tmp-").empty());

        // The last python3 call is the one that matters, as discovery has already run the same
        // program with --version.
        QCOMPARE(fake.tools.call_lines("python3").back(), "-m venv " + (folder / ".venv").string());
        const auto pip = fake.tools.calls("pip");
        QCOMPARE(pip.size(), std::size_t(2));
        QCOMPARE(
            pip[0].line(),
            std::string(
                "install torch torchvision torchaudio --index-url https://download.pytorch.org/whl/cu128"));
        // The requirements step gets the wheel index as an extra index, while the PyTorch step
        // uses it as the main one. Packages that are not on the PyTorch index can so still be
        // found on the default one.
        QCOMPARE(pip[1].line(), "install -r " + (folder / "requirements.txt").string() +
                                    " --extra-index-url https://download.pytorch.org/whl/cu128");
        // The expected folder is resolved through links first, because a process may report its
        // real working directory when the temporary folder is reached through a link.
        QCOMPARE(fs::path(pip[0].cwd), fs::canonical(folder));
        QCOMPARE(fake.tools.call_lines("venv-python"),
                 std::vector<std::string>{"-c import torch; print('PyTorch', torch.__version__)"});
        QVERIFY(is_installed());
    }

    // Both configuration keys are set before the first query. The default folder must then stay
    // absent, which shows that the clone, and not just the status check, follows the configured
    // path.
    void installs_into_the_configured_folder() {
        TempHome home;
        FakeEngineTools fake;
        const fs::path chosen = home.home() / "Engines" / "comfyui_orvenmark";
        config::update_config([&](config::ConfigDocument& doc) {
            doc["comfyui_custom_path"] = chosen.string();
            doc["comfyui_path"] = chosen.string();
        });
        // The configured folder does not exist yet, so naming a path in the configuration does not
        // count as an installation.
        QVERIFY(!is_installed());
        RUN_INSTALL(r, InstallOptions{});
        QVERIFY2(r.errors.empty(), r.dump().c_str());
        QVERIFY(fs::is_regular_file(chosen / "main.py"));
        QVERIFY(!fs::exists(managed(home)));
        QVERIFY(is_installed());
    }

    // The rows pin down how the compute capability selects a wheel tag. A lone 6.1 gives cu126,
    // 7.0 already gives cu128, and 6.1 together with 8.6 gives cu128, so one newer card is enough.
    // Without a usable number the result is cu128, shown as unknown.
    void pytorch_index_follows_the_gpu_data() {
        QTest::addColumn<std::string>("gpu_output");  // "-" for no nvidia-smi at all
        QTest::addColumn<int>("gpu_exit");
        QTest::addColumn<bool>("mac");
        QTest::addColumn<std::string>("tag");  // empty: no index options
        QTest::addColumn<std::string>("shown");
        QTest::newRow("no NVIDIA tool")
            << std::string("-") << 0 << false << std::string("cu128") << std::string("unknown");
        QTest::newRow("Pascal only") << std::string("6.1\n") << 0 << false << std::string("cu126")
                                     << std::string("6.1");
        QTest::newRow("Pascal and Ampere")
            << std::string("6.1\n8.6\n") << 0 << false << std::string("cu128") << std::string("6.1, 8.6");
        QTest::newRow("Volta boundary")
            << std::string("7.0\n") << 0 << false << std::string("cu128") << std::string("7.0");
        // A value without a decimal part is accepted and normalised: 6 is reported as 6.0 and
        // still selects cu126.
        QTest::newRow("whole number")
            << std::string("6\n") << 0 << false << std::string("cu126") << std::string("6.0");
        // Four words, each malformed in its own way: letters, two dots, no leading digit, and a
        // letter before the digit. None may be half-read as a number; taking 8.6 out of 8.6.1
        // would change the shown text from unknown.
        QTest::newRow("words that are not numbers") << std::string("N/A 8.6.1 .5 x7\n") << 0 << false
                                                    << std::string("cu128") << std::string("unknown");
        // The output alone would select cu126. Exit code 9 makes it count as no answer, so the row
        // expects the result for unknown hardware.
        QTest::newRow("tool fails") << std::string("6.1\n") << 9 << false << std::string("cu128")
                                    << std::string("unknown");
        // The same GPU output as in the Pascal row, so the platform alone explains why no tag is
        // expected.
        QTest::newRow("macOS uses the default index")
            << std::string("6.1\n") << 0 << true << std::string() << std::string();
    }
    // Runs a whole install for each row and derives the expectation from the pip command lines,
    // not only from the message shown to the user.
    void pytorch_index_follows_the_gpu() {
        QFETCH(std::string, gpu_output);
        QFETCH(int, gpu_exit);
        QFETCH(bool, mac);
        QFETCH(std::string, tag);
        QFETCH(std::string, shown);
        TempHome home;
        FakeEngineTools fake;
        // Exit code 127 is what a shell returns for a command it cannot find. Registering such a
        // script also keeps a real nvidia-smi on the test machine from answering.
        if (gpu_output == "-")
            fake.tools.add("nvidia-smi", "exit 127");
        else
            fake.gpu(gpu_output, gpu_exit);
        InstallOptions options;
        // The host ends in a slash on purpose: the expected index has exactly one slash before
        // whl, so joining the parts must not double it.
        options.pytorch_host = "https://wheels.example.test/";
        if (mac) options.platform = support::Platform::MacOS;
        RUN_INSTALL(r, options);
        QVERIFY2(r.errors.empty(), r.dump().c_str());
        const auto pip = fake.tools.call_lines("pip");
        QCOMPARE(pip.size(), std::size_t(2));
        if (tag.empty()) {
            QCOMPARE(pip[0], std::string("install torch torchvision torchaudio"));
            QVERIFY(pip[1].find("index-url") == std::string::npos);
            QVERIFY(!r.has_line_starting("PyTorch build:"));
            // On macOS the GPU is not even queried, rather than queried and then ignored.
            QVERIFY(fake.tools.calls("nvidia-smi").empty());
        } else {
            const std::string index = "https://wheels.example.test/whl/" + tag;
            QCOMPARE(pip[0], "install torch torchvision torchaudio --index-url " + index);
            // Compares the end of the command line with the index. The length test comes first
            // because an unsigned subtraction would wrap around for a shorter line and make substr
            // throw.
            QVERIFY(pip[1].size() > index.size() && pip[1].substr(pip[1].size() - index.size()) == index);
            QVERIFY2(r.has_line("PyTorch build: " + tag + " (GPU compute capability: " + shown + ")"),
                     r.dump().c_str());
        }
    }

    // Each row names a failure, the one error text expected from it and the number of stages
    // announced by then. The failing stage is included in the number, so a failed clone gives 1
    // and a failed verification gives 5.
    void failing_stage_ends_with_its_error_data() {
        QTest::addColumn<std::string>("what");
        QTest::addColumn<std::string>("error");
        QTest::addColumn<int>("stages_reported");
        // The fatal line is expected although a hint follows it, so the message is not simply the
        // last line of output.
        QTest::newRow("clone") << std::string("clone")
                               << std::string("Failed to clone ComfyUI: fatal: repository not found") << 1;
        QTest::newRow("venv") << std::string("venv")
                              << std::string("Failed to create venv: Error: ensurepip is missing") << 2;
        // No line here looks like an error report, so the last line of output is used. The next
        // row has no output at all and falls back to the exit code.
        QTest::newRow("pytorch, last line")
            << std::string("torch-last") << std::string("Failed to install PyTorch: No space left on device")
            << 3;
        QTest::newRow("pytorch, silent")
            << std::string("torch-silent")
            << std::string("Failed to install PyTorch: Command failed with exit code 3") << 3;
        QTest::newRow("pytorch stuck")
            << std::string("torch-stuck") << std::string("Failed to install PyTorch: Timed out after 700 ms")
            << 3;
        // The error line comes before a notice about pip, and has to be preferred to that later
        // line.
        QTest::newRow("requirements, error line before others")
            << std::string("requirements")
            << std::string(
                   "Failed to install requirements: ERROR: No matching distribution found for spandrel")
            << 4;
        QTest::newRow("verify") << std::string("verify")
                                << std::string(
                                       "Verification failed: ModuleNotFoundError: No module named 'torch'")
                                << 5;
    }
    // The fake tools start out working, and each row breaks one of them. The stages before the
    // broken one therefore run normally and the count shows where the install stopped.
    void failing_stage_ends_with_its_error() {
        QFETCH(std::string, what);
        QFETCH(std::string, error);
        QFETCH(int, stages_reported);
        TempHome home;
        FakeEngineTools fake;
        InstallOptions options;
        if (what == "clone")
            fake.git("Cloning into 'x'...\nfatal: repository not found\nhint: check the address");
        // The version query must still succeed, or discovery would reject this Python and the
        // install would end before the virtual environment stage. Only the other calls fail.
        if (what == "venv")
            fake.tools.add("python3", R"SH([ "$1" = "--version" ] && { echo "Python 3.12.1"; exit 0; }
echo "Error: ensurepip is missing"; echo "try apt install python3-venv"; exit 1)SH");
        if (what == "torch-last") fake.pip("echo 'Collecting torch'; echo 'No space left on device'; exit 1");
        if (what == "torch-silent") fake.pip("exit 3");
        if (what == "torch-stuck") {
            // With exec the sleep takes over the shell's process, so ending that process on
            // timeout ends the sleep itself and leaves no child holding the output open.
            fake.pip("echo 'Collecting torch'; exec sleep 30");
            // Far below both the 30 seconds of sleep and the 60 seconds RUN_INSTALL waits, so the
            // stage timeout is what ends this run.
            options.timeouts.torch = 700ms;
        }
        // The empty first argument leaves the PyTorch install working; the second script applies
        // to the requirements install, so the failure comes at stage 4 and not at stage 3.
        if (what == "requirements")
            fake.pip({},
                     "echo 'ERROR: No matching distribution found for spandrel'; echo 'notice: a newer pip'; "
                     "exit 1");
        // The exception line lies between the traceback header and a closing remark, so neither
        // the first nor the last line would give the expected error.
        if (what == "verify")
            fake.tools.add("venv-python", R"SH(echo "Traceback (most recent call last):"
echo "ModuleNotFoundError: No module named 'torch'"; echo "  (nothing more)"; exit 1)SH");
        RUN_INSTALL(r, options);
        QCOMPARE(r.done, 0);
        // Comparing the whole vector also rules out a second error, for instance one from a later
        // stage that ran on after the failure.
        QCOMPARE(r.errors, std::vector<std::string>{error});
        QCOMPARE(static_cast<int>(r.stages.size()), stages_reported);
        QVERIFY(!r.has_line("ComfyUI installed successfully!"));
        QVERIFY(siblings_named(home.data_dir(), ".clone-tmp-").empty());
        // A failed clone must not leave a target folder behind. The later failures do leave one,
        // so this is checked for the clone row alone.
        if (what == "clone") QVERIFY(!fs::exists(managed(home)));
    }

    // Missing prerequisites end the install before the clone. On the default platform no stage is
    // announced at all, while on Windows the attempt to install Git is itself reported as stage 1.
    void missing_python_or_git_data() {
        QTest::addColumn<std::string>("setup");
        QTest::addColumn<std::string>("error");
        QTest::addColumn<std::vector<std::string>>("stages");
        QTest::newRow("only an old Python")
            << std::string("old-python")
            << std::string(
                   "No Python 3.10+ found on this system.\nOrvenmark will not install Python automatically.\n"
                   "Please provide an existing Python 3.10+ (recommended: 3.11/3.12) and retry.")
            << std::vector<std::string>{};
        QTest::newRow("no Git") << std::string("no-git")
                                << std::string("Git is not installed.\nPlease install Git and try again.")
                                << std::vector<std::string>{};
        QTest::newRow("no Git on Windows, no digest pinned")
            << std::string("windows-placeholder")
            << std::string(
                   "Git could not be installed automatically.\n"
                   "Please install Git from https://git-scm.com/download/win and try again.")
            << std::vector<std::string>{"1 Installing Git"};
        QTest::newRow("no Git on Windows, download does not match")
            << std::string("windows-mismatch")
            << std::string(
                   "Git could not be installed automatically.\n"
                   "Please install Git from https://git-scm.com/download/win and try again.")
            << std::vector<std::string>{"1 Installing Git"};
    }
    // Combines fake programs with a local HTTP server, so the Git download path runs without the
    // network. What matters is both the message shown and how far the attempt got.
    void missing_python_or_git() {
        QFETCH(std::string, setup);
        QFETCH(std::string, error);
        QFETCH(std::vector<std::string>, stages);
        TempHome home;
        FakeEngineTools fake;
        FakeHttpServer server;
        server.reply("GET", "/Git-installer.exe", 200, "MZ not really an installer",
                     "application/octet-stream");
        InstallOptions options;
        if (setup == "old-python") {
            // The program called python3.10 answers with 2.7.18, so the reported version has to
            // decide and not the name. The third candidate, python3.99, is not registered at all.
            fake.python("python3", "Python 3.9.18");
            fake.python("python3.10", "Python 2.7.18");
            options.python_candidates = {{"python3"}, {"python3.10"}, {"python3.99"}};
        } else {
            fake.tools.add("git", "echo 'git: not found' >&2; exit 127");
        }
        if (setup.rfind("windows", 0) == 0) {
            // Windows tries python, then py -3: the first is too old, the launcher qualifies.
            options.platform = support::Platform::Windows;
            options.add_tool_paths = false;  // a ';'-joined PATH would not work here
            fake.python("python", "Python 3.8.10");
            fake.python("py", "Python 3.12.4");
            options.git_for_windows_url = server.url("/Git-installer.exe");
            // 64 hexadecimal digits have the form of a SHA-256 value but do not match the served
            // body. The download therefore takes place and fails the comparison, unlike in the row
            // that keeps the default digest.
            if (setup == "windows-mismatch") options.git_for_windows_sha256 = std::string(64, 'a');
        }
        RUN_INSTALL(r, options);
        QCOMPARE(r.errors, std::vector<std::string>{error});
        QCOMPARE(r.stages, stages);
        QVERIFY(fake.tools.calls("pip").empty());
        if (setup.rfind("windows", 0) == 0) {
            QVERIFY2(r.has_line("Using Python: py -3"), r.dump().c_str());
            QVERIFY(r.has_line("Git not found \u2014 downloading and installing Git..."));
            QVERIFY(r.has_line("Downloading Git for Windows..."));
            // This message belongs to running the installer. Its absence shows that the flow
            // stopped before that step in both Windows rows.
            QVERIFY(!r.has_line("Installing Git (this may take a minute)..."));
            QVERIFY(r.has_line_starting(setup == "windows-mismatch"
                                            ? "Failed to install Git: SHA-256 mismatch"
                                            : "Failed to install Git: no verified SHA-256"));
            // The placeholder digest is refused before anything is fetched.
            QCOMPARE(server.requests().size(), std::size_t(setup == "windows-mismatch" ? 1 : 0));
        }
    }

    // In most rows the second candidate qualifies, so the expected command tells whether the first
    // was accepted. The accepted range starts at 3.10 and stays within major version 3.
    void python_discovery_data() {
        QTest::addColumn<std::string>("first");   // sh body of the first candidate, "-" for none
        QTest::addColumn<std::string>("second");  // sh body of the second candidate
        QTest::addColumn<std::string>("found");   // the chosen command, empty for none
        const std::string py312 = "echo 'Python 3.12.1'";
        QTest::newRow("first qualifies")
            << std::string("echo 'Python 3.10.0'") << py312 << std::string("cand-a");
        QTest::newRow("version on stderr")
            << std::string("echo 'Python 3.11.9' >&2") << py312 << std::string("cand-a");
        // A suffix directly after the patch number must not spoil the parsing: 3.13.0rc1 counts as
        // 3.13.
        QTest::newRow("release candidate")
            << std::string("echo 'Python 3.13.0rc1'") << py312 << std::string("cand-a");
        QTest::newRow("too old, then newer")
            << std::string("echo 'Python 3.9.18'") << py312 << std::string("cand-b -3");
        QTest::newRow("major 4 does not count")
            << std::string("echo 'Python 4.0.0'") << py312 << std::string("cand-b -3");
        QTest::newRow("missing program") << std::string("-") << py312 << std::string("cand-b -3");
        // The text alone would qualify, so this row shows that the exit status is checked as well.
        QTest::newRow("non-zero exit")
            << std::string("echo 'Python 3.12.1'; exit 1") << py312 << std::string("cand-b -3");
        QTest::newRow("unreadable text")
            << std::string("echo 'Python three'") << py312 << std::string("cand-b -3");
        // The script never answers within the probe limit of 500 ms set in the test, and discovery
        // has to go on to the next candidate instead of giving up.
        QTest::newRow("hangs") << std::string("exec sleep 30") << py312 << std::string("cand-b -3");
        QTest::newRow("none qualifies")
            << std::string("echo 'Python 3.8.1'") << std::string("echo 'Python'") << std::string();
    }
    // Calls discovery directly, without an install around it. The made-up candidate names keep the
    // Python versions on the test machine from affecting the result.
    void python_discovery() {
        QFETCH(std::string, first);
        QFETCH(std::string, second);
        QFETCH(std::string, found);
        FakeTools tools;
        if (first != "-") tools.add("cand-a", first);
        tools.add("cand-b", second);
        InstallOptions options;
        options.timeouts.probe = 500ms;
        options.python_candidates = {{"cand-a"}, {"cand-b", "-3"}};
        const auto chosen = find_system_python(options);
        std::string text;
        if (chosen) {
            // Joins the command words with spaces, so a candidate with a fixed argument reads as
            // cand-b -3. If nothing was found the text stays empty, as in the last row.
            for (const auto& w : *chosen) text += (text.empty() ? "" : " ") + w;
        }
        QCOMPARE(text, found);
        // Discovery stops at the first match: cand-b has no recorded calls exactly when cand-a was
        // chosen. In the row where none qualifies it was called, so both sides are false.
        QCOMPARE(tools.call_lines("cand-b").empty(), found == "cand-a");
        // The row without a first program is left out, because front on its empty call list would
        // be undefined.
        if (first != "-" && found != "cand-a" && !found.empty())
            QCOMPARE(tools.call_lines("cand-a").front(), std::string("--version"));
    }

    // Installs twice into the same folder. The second run must keep the clone and the virtual
    // environment, and treat an unreachable remote as a warning, since the existing code can still
    // be used.
    void existing_clone_is_pulled_and_a_failed_pull_only_warns() {
        TempHome home;
        FakeEngineTools fake;
        {
            RUN_INSTALL(first, InstallOptions{});
            QCOMPARE(first.done, 1);
        }
        // The empty first argument leaves cloning as it was; the second text is what the following
        // pull fails with.
        fake.git({}, "fatal: unable to access 'https://github.com/': Could not resolve host");
        // Drops the calls of the first install, so the comparison at the end sees only what the
        // second run asked of python3.
        fake.tools.clear_calls("python3");
        RUN_INSTALL(r, InstallOptions{});
        QVERIFY2(r.errors.empty(), r.dump().c_str());
        QCOMPARE(r.done, 1);
        QVERIFY(r.has_line("ComfyUI already cloned, pulling latest..."));
        QVERIFY2(
            r.has_line(
                "Warning: git pull failed (fatal: unable to access 'https://github.com/': Could not resolve "
                "host), continuing with existing code..."),
            r.dump().c_str());
        QVERIFY(r.has_line("Virtual environment already exists."));
        QVERIFY(!r.has_line("Cloning ComfyUI..."));
        // The stages for cloning and for the virtual environment are still announced when their
        // work is skipped, so a progress display always reaches 5.
        QCOMPARE(r.stages.size(), std::size_t(5));
        QCOMPARE(fake.tools.calls("git").back().line(), std::string("pull"));
        QCOMPARE(fs::path(fake.tools.calls("git").back().cwd), fs::canonical(managed(home)));
        QCOMPARE(fake.tools.call_lines("python3"), std::vector<std::string>{"--version"});  // no new venv
    }

    // Follows user files through removal and reinstall by way of the backup folder next to the
    // install folder.
    void models_come_back_after_a_reinstall() {
        TempHome home;
        FakeEngineTools fake;
        const fs::path folder = managed(home);
        {
            RUN_INSTALL(first, InstallOptions{});
            QCOMPARE(first.done, 1);
        }
        write_file(folder / "models" / "checkpoints" / "mine.safetensors", "weights");
        // This name also exists in a fresh clone, which sets up a conflict. The check further down
        // expects the clone's content, so the restore must not overwrite this file with the saved
        // copy.
        write_file(folder / "models" / "checkpoints" / "put_checkpoints_here", "the user's copy");
        write_file(folder / "models" / "loras" / "style.safetensors", "lora");
        // Lies outside the models folder and so shows the limit of what is preserved: it must be
        // gone after the reinstall.
        write_file(folder / "user" / "settings.json", "{}");

        // A reinstall is a removal that keeps the models, then an install.
        const auto removed = uninstall_lines(true);
        // The backup is reported before the removal starts. The models have to be out of the
        // folder by then, or they would be deleted with it.
        QCOMPARE(removed, (std::vector<std::string>{
                              "Preserved models folder for reinstall: " +
                                  (home.data_dir() / "comfyui_orvenmark.models_backup").string(),
                              "Removing " + folder.string() + "...",
                              "Cleared existing install folder: " + folder.string(), "ComfyUI removed."}));
        QVERIFY(!fs::exists(folder));
        QVERIFY(!is_installed());

        RUN_INSTALL(r, InstallOptions{});
        QVERIFY2(r.errors.empty(), r.dump().c_str());
        QVERIFY(r.has_line("Restored preserved models folder."));
        QCOMPARE(read_file(folder / "models" / "checkpoints" / "mine.safetensors"), std::string("weights"));
        QCOMPARE(read_file(folder / "models" / "loras" / "style.safetensors"), std::string("lora"));
        QCOMPARE(read_file(folder / "models" / "checkpoints" / "put_checkpoints_here"),
                 std::string("fresh\n"));
        QVERIFY(!fs::exists(folder / "user"));
        // The backup is used up by the restore; one left behind would be merged into a later
        // install again, as the next test shows.
        QVERIFY(!fs::exists(home.data_dir() / "comfyui_orvenmark.models_backup"));
    }

    // Without main.py the folder is not taken for a clone to be pulled. It is cleared and cloned
    // anew, and its models go through the same backup and restore as in a reinstall.
    void folder_without_main_py_is_replaced_keeping_models() {
        TempHome home;
        FakeEngineTools fake;
        const fs::path folder = managed(home);
        write_file(folder / "models" / "vae" / "kept.safetensors", "vae");
        write_file(folder / "half-finished.txt", "junk");
        // An interrupted reinstall left a backup: its files win over the folder's.
        write_file(home.data_dir() / "comfyui_orvenmark.models_backup" / "vae" / "kept.safetensors",
                   "older vae");
        // This file exists only in the backup and kept.safetensors in both places, so the test
        // covers merging as well as the conflict: the result holds older vae and also the unet
        // file.
        write_file(home.data_dir() / "comfyui_orvenmark.models_backup" / "unet" / "only-in-backup.gguf",
                   "unet");
        RUN_INSTALL(r, InstallOptions{});
        QVERIFY2(r.errors.empty(), r.dump().c_str());
        QVERIFY(r.has_line("Cleared existing install folder: " + folder.string()));
        QVERIFY(!fs::exists(folder / "half-finished.txt"));
        QVERIFY(fs::is_regular_file(folder / "main.py"));
        QCOMPARE(read_file(folder / "models" / "vae" / "kept.safetensors"), std::string("older vae"));
        QCOMPARE(read_file(folder / "models" / "unet" / "only-in-backup.gguf"), std::string("unet"));
        QVERIFY(!fs::exists(home.data_dir() / "comfyui_orvenmark.models_backup"));
    }

    // The models folder may be a link to a store elsewhere. The link itself has to survive the
    // reinstall, and the store behind it must neither lose files nor gain any.
    void models_folder_link_is_put_back_not_emptied() {
        TempHome home;
        FakeEngineTools fake;
        const fs::path folder = managed(home);
        {
            RUN_INSTALL(first, InstallOptions{});
            QCOMPARE(first.done, 1);
        }
        const fs::path store = home.home() / "ModelStore";
        write_file(store / "checkpoints" / "big.safetensors", "big");
        fs::remove_all(folder / "models");
        fs::create_directory_symlink(store, folder / "models");
        uninstall_lines(true);
        RUN_INSTALL(r, InstallOptions{});
        QVERIFY2(r.errors.empty(), r.dump().c_str());
        QVERIFY(fs::is_symlink(folder / "models"));
        QCOMPARE(fs::read_symlink(folder / "models"), store);
        QCOMPARE(read_file(store / "checkpoints" / "big.safetensors"), std::string("big"));
        // The clone brings a file of this name in its own models folder. Finding it in the store
        // would mean that the clone's content had been written through the link.
        QVERIFY(!fs::exists(store / "checkpoints" / "put_checkpoints_here"));
    }

    // Removal has to delete links as links. Following them would delete the bridge folder or the
    // notes, both of which lie outside the install folder.
    void removal_keeps_what_links_point_to() {
        TempHome home;
        FakeEngineTools fake;
        const fs::path folder = managed(home);
        {
            RUN_INSTALL(first, InstallOptions{});
            QCOMPARE(first.done, 1);
        }
        const fs::path bridge = home.home() / "bridge" / "comfyui_node";
        write_file(bridge / "__init__.py", "NODE_CLASS_MAPPINGS = {}");
        write_file(home.home() / "notes.txt", "keep me");
        fs::create_directory_symlink(bridge, folder / "custom_nodes" / "orvenmark_bridge");
        fs::create_symlink(home.home() / "notes.txt", folder / "custom_nodes" / "notes_link.txt");
        // A read-only folder in the tree still goes.
        write_file(folder / "custom_nodes" / "locked" / "file.py", "x");
        // Deleting an entry needs write permission on the folder that holds it, so the removal has
        // to change the permissions of this folder before it can empty it.
        fs::permissions(folder / "custom_nodes" / "locked", fs::perms::owner_read | fs::perms::owner_exec);

        const auto lines = uninstall_lines(false);
        QVERIFY(contains(lines, "ComfyUI removed."));
        QVERIFY(!fs::exists(folder));
        QCOMPARE(read_file(bridge / "__init__.py"), std::string("NODE_CLASS_MAPPINGS = {}"));
        QCOMPARE(read_file(home.home() / "notes.txt"), std::string("keep me"));
    }

    // An empty reason marks a folder that may be removed. The rows set location against content:
    // the home and data folders are refused for where they are, the others for what they hold.
    void removal_refuses_folders_that_are_not_ours_data() {
        QTest::addColumn<std::string>("which");
        QTest::addColumn<std::string>("reason");  // empty: removal allowed
        QTest::newRow("home folder") << std::string("home") << std::string("it is your home folder.");
        QTest::newRow("above the home folder")
            << std::string("above-home") << std::string("it contains your home folder.");
        QTest::newRow("data folder") << std::string("data")
                                     << std::string("it is the Orvenmark data folder.");
        QTest::newRow("a user's folder")
            << std::string("documents") << std::string("it holds files but is not a ComfyUI folder.");
        QTest::newRow("a user's file")
            << std::string("file") << std::string("it holds files but is not a ComfyUI folder.");
        // The path itself is harmless, but its target is the home folder, so the check has to
        // resolve links before it compares.
        QTest::newRow("link to the home folder")
            << std::string("link-home") << std::string("it is your home folder.");
        QTest::newRow("an empty folder") << std::string("empty") << std::string();
        QTest::newRow("another ComfyUI") << std::string("root") << std::string();
        // A main.py alone does not make a ComfyUI folder. The row before this one passes because
        // it has the fuller layout written by the test kit.
        QTest::newRow("a project with a main.py")
            << std::string("project") << std::string("it holds files but is not a ComfyUI folder.");
        // The folder holds only an unrelated file, so its name is what permits the removal, and
        // ComfyUI_Orvenmark matches comfyui_orvenmark without regard to case.
        QTest::newRow("our name in other case") << std::string("named") << std::string();
    }
    // Checks the rule by itself first, then that uninstall and install both obey it. For allowed
    // folders the removal is carried out in full.
    void removal_refuses_folders_that_are_not_ours() {
        QFETCH(std::string, which);
        QFETCH(std::string, reason);
        TempHome temp;
        // HOME one level down, so that "above the home folder" is still inside the test's own folder.
        const fs::path home = temp.home() / "user";
        fs::create_directories(home);
        ScopedEnv home_env("HOME", home.string());
        // Has to follow the change of HOME and come before the data folder is asked for, so that
        // the paths are worked out from the new home.
        config::detail::reset_for_tests();
        const fs::path data = config::get_orvenmark_data_dir();
        write_file(data / "state.json", "{}");
        write_file(home / "thesis.tex", "years of work");

        fs::path folder;
        if (which == "home") folder = home;
        if (which == "above-home") folder = temp.home();
        if (which == "data") folder = data;
        // The assignment inside the argument sets folder to Documents, while the file goes into
        // it. The lines below use the same form, some with folder as the full argument.
        if (which == "documents") write_file((folder = home / "Documents") / "taxes.pdf", "numbers");
        if (which == "file") write_file(folder = home / "engine.txt", "text");
        if (which == "link-home") fs::create_directory_symlink(home, folder = temp.home() / "shortcut");
        if (which == "empty") fs::create_directories(folder = home / "Engine");
        if (which == "root") testkit::write_comfyui_layout(folder = home / "MyComfy");
        if (which == "project") write_file((folder = home / "proj") / "main.py", "x");
        if (which == "named") write_file((folder = home / "ComfyUI_Orvenmark") / "stuff.txt", "x");

        const auto options = folder_option(folder);
        if (reason.empty()) {
            QVERIFY(!removal_refusal(folder));
            QVERIFY(contains(uninstall_lines(false, options), "ComfyUI removed."));
            QVERIFY(!fs::exists(folder));
        } else {
            const auto refusal = removal_refusal(folder);
            QVERIFY(refusal);
            // The advice to choose another folder is added only where the content is the reason.
            // For the home or data folder the refusal ends with the reason itself.
            QCOMPARE(*refusal, "Refusing to remove " + folder.string() + ": " + reason +
                                   (which == "documents" || which == "file" || which == "project"
                                        ? " Choose an empty folder or one named comfyui_orvenmark."
                                        : ""));
            // Passing true for the models makes no difference, and neither does an empty callback:
            // the refusal arrives as an exception and not as a reported line.
            QVERIFY_THROWS_EXCEPTION(RemovalError, uninstall({}, true, options));
            // A refused install leaves the folder as it was and fetches nothing.
            FakeEngineTools fake;
            RUN_INSTALL(r, options);
            QCOMPARE(r.errors, std::vector<std::string>{*refusal});
            // The version query is the only git call, so the refusal comes after the check for Git
            // but before any clone.
            QCOMPARE(fake.tools.call_lines("git"), std::vector<std::string>{"--version"});
        }
        // Checked for every row, because the permitted folders lie inside this home too, and
        // removing one must not reach its neighbours.
        QCOMPARE(read_file(home / "thesis.tex"), std::string("years of work"));
        QVERIFY(fs::exists(data / "state.json"));
        if (which == "documents")
            QCOMPARE(read_file(home / "Documents" / "taxes.pdf"), std::string("numbers"));
    }

    void roots_are_never_removable() {
        QVERIFY(removal_refusal("/"));
        QCOMPARE(*removal_refusal("/"), std::string("Refusing to remove /: it is a filesystem root."));
        // The second path is only a longer way of writing the root, so the check has to work on
        // the resolved path and not on the text.
        QVERIFY(removal_refusal("/usr/.."));
    }

    // Covers removal with nothing installed and with no models to keep. It needs no fake tools, as
    // no install is run here.
    void uninstall_edge_cases() {
        TempHome home;
        const fs::path folder = managed(home);
        QVERIFY(uninstall_lines(true).empty());  // nothing there: nothing reported
        write_file(folder / "main.py", "x");
        const auto lines = uninstall_lines(true);  // no models folder: only the removal
        // The models were asked to be kept, but there are none, so no line about preserving them
        // appears and no empty backup folder may be created.
        QCOMPARE(lines, (std::vector<std::string>{"Removing " + folder.string() + "...",
                                                  "Cleared existing install folder: " + folder.string(),
                                                  "ComfyUI removed."}));
        QVERIFY(!fs::exists(home.data_dir() / "comfyui_orvenmark.models_backup"));
    }

    // The first argument is the existing search path and the second the user's local application
    // folder. The system-wide Git folders come first, then those of the user, and the old path
    // follows unchanged.
    void windows_git_folders_go_in_front() {
        QCOMPARE(path_with_git_folders("C:\\Windows", "C:\\Users\\a\\AppData\\Local"),
                 std::string("C:\\Program Files\\Git\\bin;C:\\Program Files\\Git\\cmd;"
                             "C:\\Users\\a\\AppData\\Local\\Programs\\Git\\bin;C:"
                             "\\Users\\a\\AppData\\Local\\Programs\\Git\\cmd;"
                             "C:\\Windows"));
        // The cmd folder is already listed in lower case, so it is recognised regardless of case,
        // keeps its spelling and is not added again; only bin goes in front. An empty second
        // argument yields no per-user entries.
        QCOMPARE(path_with_git_folders("c:\\program files\\git\\cmd;C:\\Windows", ""),
                 std::string("C:\\Program Files\\Git\\bin;c:\\program files\\git\\cmd;C:\\Windows"));
    }
};

// The GUI-less main needs no display. The generated moc file is included after it because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestComfyuiSetup)
#include "test_comfyui_setup.moc"
