/*
 * Installs, checks and removes a ComfyUI folder by driving git, Python and pip as child processes.
 * install runs do_install on a background task through InstallJob; do_install finds Python and
 * git, clones or pulls, builds the venv and runs pip, and throws at a step it cannot go on
 * without, which install turns into one on_error call. Reinstall and uninstall share the removal
 * code: removal_refusal is asked first, models are moved beside the folder, then the old tree is
 * deleted or renamed aside. The models backup is found by name alone, so a later run can still
 * restore it.
 */
#include "manager/engine/comfyui_setup.h"

#include "manager/app/config.h"
#include "manager/app/task_pool.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/engine/comfyui_root.h"
#include "support/http_client.h"
#include "support/log.h"
#include "support/process.h"
#include "support/text.h"

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <system_error>
#include <utility>

namespace orvenmark::comfyui_setup {

namespace fs = std::filesystem;
using support::Platform;
using Log = std::function<void(const std::string&)>;

namespace {

// Bounds what run_cmd keeps in memory while a long clone or pip run prints.
constexpr std::size_t kErrorTailLines = 20;

// An install step that failed with a text meant for the user.
class InstallFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Empty parts are kept: "a;;b" split at ';' gives "a", "" and "b", and an empty text gives one
// empty string. The result therefore has at least one element.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        parts.emplace_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

using text::join;

// Whole seconds as digits, a suffix that keeps the clone and backup folders of different runs
// apart.
std::string seconds_now() {
    return std::to_string(static_cast<long long>(std::time(nullptr)));
}

// Takes the largest unit that divides evenly: 120000 ms reads "2 min", 90000 ms reads "90 s" and
// 1500 ms stays "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
    const long long ms = d.count();
    if (ms >= 60000 && ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
    if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// Copies the value at once, because the pointer from getenv may go stale when the environment
// changes, as it does when auto_install_git_windows sets PATH. An unset variable gives nothing, a
// variable set to "" gives an empty string.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// do_install and uninstall both ask here, so a resolver in the options redirects them alike.
fs::path folder_of(const InstallOptions& options) {
    return options.resolve_folder ? options.resolve_folder() : comfyui_paths::current_comfyui_dir();
}

// symlink_status looks at the entry itself, so a link to a folder answers false. merge_move relies
// on this to stay out of linked folders.
bool is_real_directory(const fs::path& path) noexcept {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool is_link_entry(const fs::path& path) noexcept {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::symlink;
}

// There, or a link (even a dangling one); a test that fails counts as there.
bool path_exists(const fs::path& path) noexcept {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    // Counting an unreadable entry as there keeps remove_path_hard from reporting success for
    // something it could not look at.
    if (st.type() == fs::file_type::not_found) return false;
    return true;
}

// ---- child processes ----------------------------------------------------------------------------

std::map<std::string, std::string> install_environment(const InstallOptions& options) {
    const std::string path = env_value("PATH").value_or("");
    // PYTHONUNBUFFERED makes Python and pip write their output as it arises, so progress reaches
    // the user line by line instead of in late blocks.
    return {{"PATH",
             options.add_tool_paths ? comfyui_paths::with_extra_tool_paths(path, options.platform) : path},
            {"PYTHONUNBUFFERED", "1"}};
}

struct CommandOutcome {
    bool ok = false;
    std::string error;
};

// A plain substring test on the lowered line, so "0 errors" matches too. That does no more than
// choose the text shown; success is decided by the process result.
bool looks_like_error(const std::string& line) {
    const std::string l = text::lower(line);
    for (const char* word : {"error", "failed", "fatal", "exception"}) {
        if (l.find(word) != std::string::npos) return true;
    }
    return false;
}

// Runs one install command with the install environment, passing each output line on. The error
// text of a failure is the last line that reads like an error, else the last line, else the exit code.
CommandOutcome run_cmd(const std::vector<std::string>& argv, const fs::path& cwd,
                       const InstallOptions& options, std::chrono::milliseconds timeout,
                       const Log& on_output) {
    std::deque<std::string> tail;
    std::string error_line;
    support::ProcessOptions run;
    run.argv = argv;
    run.cwd = cwd;
    run.env_set = install_environment(options);
    run.tail_lines = 0;
    run.timeout = timeout;
    run.on_line = [&](const std::string& raw) {
        std::string line = text::rstrip(raw);
        if (on_output) on_output(line);
        if (line.empty()) return;
        // A later match replaces an earlier one, so the last error-like line wins. The test has to
        // come before the line is moved into tail.
        if (looks_like_error(line)) error_line = line;
        tail.push_back(std::move(line));
        if (tail.size() > kErrorTailLines) tail.pop_front();
    };
    const support::ProcessResult result = support::run_process(run);
    if (result.success()) return {true, {}};
    if (!result.started) return {false, result.error};
    // A timeout is reported ahead of the output, since the last line of a command that was cut off
    // may be ordinary progress.
    if (result.timed_out) return {false, "Timed out after " + duration_text(timeout)};
    if (!error_line.empty()) return {false, error_line};
    if (!tail.empty()) return {false, tail.back()};
    // Reached only when the command printed nothing but blank lines.
    if (result.exit_code < 0 && !result.error.empty()) return {false, result.error};
    return {false, "Command failed with exit code " + std::to_string(result.exit_code)};
}

// A quick question to a tool: its merged output, or nothing when it did not exit with 0 in time.
std::optional<std::string> probe_output(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds timeout,
                                        const std::map<std::string, std::string>& env = {}) {
    std::string output;
    support::ProcessOptions run;
    run.argv = argv;
    run.env_set = env;
    run.tail_lines = 0;
    run.timeout = timeout;
    run.on_line = [&](const std::string& line) {
        output += line;
        output += '\n';
    };
    // Output of a failed run is dropped, so callers treat a missing tool and a failing one alike.
    if (!support::run_process(run).success()) return std::nullopt;
    return output;
}

// Runs git instead of searching for it, so asking again after auto_install_git_windows has changed
// PATH gives a fresh answer.
bool has_git(const InstallOptions& options) {
    return probe_output({"git", "--version"}, options.timeouts.probe).has_value();
}

// When nvidia-smi is missing or fails, the list stays empty: torch_tag_for then picks its default
// tag and the log line says "unknown".
std::string torch_index_url(const Log& log, const InstallOptions& options) {
    std::vector<double> capabilities;
    if (auto out = probe_output({"nvidia-smi", "--query-gpu=compute_cap", "--format=csv,noheader"},
                                options.timeouts.gpu_query))
        capabilities = parse_compute_capabilities(*out);
    const std::string tag = torch_tag_for(capabilities);
    log("PyTorch build: " + tag + " (GPU compute capability: " + format_capabilities(capabilities) + ")");
    // Trailing slashes are stripped so that the path added below does not start with a double
    // slash.
    std::string host = options.pytorch_host;
    while (!host.empty() && host.back() == '/') host.pop_back();
    return host + "/whl/" + tag;
}

// A SHA-256 is 32 bytes, hence 64 hex digits, in either case. The unsigned char parameter matters
// because isxdigit is undefined for negative values.
bool is_hex_digest(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Failures are logged and the function returns normally; do_install learns the outcome by calling
// has_git again. PATH is changed only after the installer has exited with 0.
void auto_install_git_windows(const Log& log, const InstallOptions& options) {
    QTemporaryDir temp(QDir::tempPath() +
                       QStringLiteral("/om_git_XXXXXX"));  // deleted when this returns, errors ignored
    if (!temp.isValid()) {
        log("Failed to install Git: " + temp.errorString().toStdString());
        return;
    }
    const fs::path installer = fs::path(temp.path().toStdString()) / "Git-installer.exe";
    log("Downloading Git for Windows...");
    const std::string pinned = text::trim(options.git_for_windows_sha256);
    // Tested before the request is built, so an empty or malformed pin stops the step without any
    // download.
    if (!is_hex_digest(pinned)) {
        log("Failed to install Git: no verified SHA-256 is pinned for the Git for Windows installer, so it "
            "is "
            "not downloaded or run.");
        return;
    }
    support::DownloadRequest download;
    download.request.url = options.git_for_windows_url;
    download.request.total_timeout = options.timeouts.git_download;
    download.request.stall_timeout = std::chrono::seconds(60);
    download.destination = installer;
    download.expected_sha256 = pinned;
    const support::DownloadResult got = support::download_to_file(download);
    if (!got.ok) {
        const std::string why = got.response.error.empty()
                                    ? "HTTP status " + std::to_string(got.response.status)
                                    : got.response.error;
        log("Failed to install Git: " + why);
        return;
    }
    log("Installing Git (this may take a minute)...");
    support::ProcessOptions run;
    run.argv = {installer.string(),   "/VERYSILENT",  "/SUPPRESSMSGBOXES",
                "/NORESTART",         "/NOCANCEL",    "/SP-",
                "/CLOSEAPPLICATIONS", "/CURRENTUSER", "/COMPONENTS=ext,ext\\shellhere,assoc"};
    run.tail_lines = 0;
    run.timeout = options.timeouts.git_installer;
    const support::ProcessResult result = support::run_process(run);
    if (!result.started) {
        log("Failed to install Git: " + result.error);
        return;
    }
    if (result.timed_out) {
        log("Failed to install Git: timed out after " + duration_text(options.timeouts.git_installer));
        return;
    }
    if (result.exit_code != 0) {
        log("Git installer exited with code " + std::to_string(result.exit_code));
        return;
    }
    // A running process does not see PATH changes an installer makes for new ones. Git's folders
    // are therefore added to this process's own PATH, which install_environment reads afresh for
    // each command.
    const std::string path =
        path_with_git_folders(env_value("PATH").value_or(""), env_value("LOCALAPPDATA").value_or(""));
    qputenv("PATH", QByteArray::fromStdString(path));
    log("Git installed successfully.");
}

// ---- removal --------------------------------------------------------------------------------------

void add_owner_rights(const fs::path& path) {
    if (is_link_entry(path))
        return;  // a link's own bits mean nothing, and changing them would change its target
    std::error_code ec;
    // Best effort: the error is dropped because the second try in remove_entry shows whether the
    // change helped.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
}

// The first error is usually the cause; later ones are often just its result, such as a parent
// folder that is not empty because a child stayed.
void keep_first(std::error_code& first, const std::error_code& ec) {
    if (ec && !first) first = ec;
}

// Removes path and what is below it without following links. An entry that resists gets owner
// rights (and so does its folder inside the tree) and one more try; failures are remembered and
// the rest is still removed.
void remove_entry(const fs::path& path, const fs::path& top, std::error_code& first) {
    std::error_code ec;
    const auto type = fs::symlink_status(path, ec).type();
    if (type == fs::file_type::not_found) return;
    // A link to a folder has the type symlink here, so it skips this branch and fs::remove below
    // deletes the link itself.
    if (type == fs::file_type::directory) {
        // Collects the entries before any is deleted, since it is unspecified whether a directory
        // iterator notices changes made during the walk.
        auto list = [&](std::vector<fs::path>& out) {
            out.clear();
            std::error_code list_ec;
            for (fs::directory_iterator it(path, list_ec), end; !list_ec && it != end; it.increment(list_ec))
                out.push_back(it->path());
            return list_ec;
        };
        std::vector<fs::path> children;
        // An error code converts to true when it holds an error. The second listing starts from a
        // cleared list, so entries read before the failure are not taken twice.
        if (list(children)) {
            add_owner_rights(path);
            keep_first(first, list(children));
        }
        // Children go first, because fs::remove deletes a folder only when it is empty.
        for (const auto& child : children) remove_entry(child, top, first);
    }
    ec.clear();
    fs::remove(path, ec);
    if (!ec) return;
    // On POSIX systems deleting an entry needs write permission on the folder holding it. The
    // folder above top lies outside the tree, so its rights are left alone.
    if (path != top) add_owner_rights(path.parent_path());
    add_owner_rights(path);
    ec.clear();
    fs::remove(path, ec);
    // An entry that vanished in the meantime counts as removed.
    if (ec && ec != std::errc::no_such_file_or_directory) keep_first(first, ec);
}

// The answer comes from looking at the path again, not from the collected error: true means it is
// gone, including when it was not there to begin with.
bool remove_path_hard(const fs::path& path, const Log& log) {
    if (!path_exists(path)) return true;
    std::error_code first;
    remove_entry(path, path, first);
    if (!path_exists(path)) return true;
    // remove_quietly passes an empty function as log, and calling that would throw.
    if (log)
        log("Warning: direct remove failed for " + path.string() + ": " +
            (first ? first.message() : std::string("it is still there")));
    return false;
}

void remove_quietly(const fs::path& path) {
    remove_path_hard(path, {});
}

void require_removable(const fs::path& folder) {
    if (auto refusal = removal_refusal(folder)) throw RemovalError(*refusal);
}

// Deletes the install folder, or moves it aside when it resists. The backup's path when it was
// moved; throws RemovalError when it may not be touched or could be neither deleted nor moved.
std::optional<fs::path> evict_existing_install(const fs::path& folder, const Log& log) {
    if (!path_exists(folder)) return std::nullopt;
    // Asked before the first deletion, so a refused folder is left as it was.
    require_removable(folder);
    if (remove_path_hard(folder, log)) {
        log("Cleared existing install folder: " + folder.string());
        return std::nullopt;
    }
    // A failed delete may already have taken part of the tree. Renaming what is left frees the
    // name for a new clone; comfyui becomes comfyui.backup- followed by the seconds, in the same
    // parent folder.
    const fs::path backup = folder.parent_path() / (folder.filename().string() + ".backup-" + seconds_now());
    std::error_code ec;
    fs::rename(folder, backup, ec);
    if (ec) {
        throw RemovalError("Could not clear existing ComfyUI folder: " + folder.string() + "\nReason: " +
                           ec.message() + "\nPlease close apps using that folder and try again.");
    }
    log("Moved existing install aside to: " + backup.string());
    return backup;
}

// ---- models across a reinstall --------------------------------------------------------------------

fs::path models_backup_dir(const fs::path& folder) {
    // A sibling of the install folder, so it outlives the removal of that tree. The name carries
    // no time, which lets a later run find a backup an earlier one left behind.
    return folder.parent_path() / (folder.filename().string() + ".models_backup");
}

// Moves what target lacks from source into it, merging folders; entries both hold stay in source.
// Links are moved as links and never entered.
void merge_move(const fs::path& source, const fs::path& target) {
    // The calls here are the throwing ones: the first failed move ends the merge, with some
    // entries already in target and the others still in source.
    fs::create_directories(target);
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(source)) entries.push_back(entry.path());
    // With a.bin and sub/x in source and sub/y in target, a.bin is renamed across, then the
    // recursion into sub moves x beside y. If both held a.bin, the one in target would stay as it
    // is.
    for (const auto& entry : entries) {
        const fs::path dest = target / entry.filename();
        if (!path_exists(dest))
            fs::rename(entry, dest);
        else if (is_real_directory(entry) && is_real_directory(dest))
            merge_move(entry, dest);
    }
}

void preserve_models_for_reinstall(const fs::path& folder, const Log& log) {
    const fs::path models = folder / "models";
    std::error_code ec;
    // is_directory follows links, so a models entry that links to a folder is preserved too. The
    // rename below then moves the link and not the files behind it.
    if (!fs::is_directory(models, ec)) return;
    const fs::path backup = models_backup_dir(folder);
    if (path_exists(backup)) {
        // Left by an interrupted reinstall: its files win, the rest goes with the old tree.
        if (!is_real_directory(backup) || is_link_entry(models))
            throw std::runtime_error("cannot merge " + models.string() + " into " + backup.string());
        merge_move(models, backup);
    } else {
        fs::rename(models, backup);
    }
    log("Preserved models folder for reinstall: " + backup.string());
}

// fresh: folder/models came with a clone just made, so it holds nothing of the user's.
void restore_preserved_models_if_any(const fs::path& folder, bool fresh, const Log& log) {
    const fs::path backup = models_backup_dir(folder);
    // No backup is the normal case after a pull or a first install, and nothing is logged for it.
    if (!path_exists(backup)) return;
    const fs::path models = folder / "models";
    try {
        if (is_link_entry(backup)) {
            // A models folder that was a link to the user's own store: put the link back rather than
            // pulling the store's files into the engine folder.
            if (path_exists(models)) {
                // After a pull the models folder may hold the user's own files, so it is replaced
                // only when it came with a new clone.
                if (!fresh) throw std::runtime_error(models.string() + " already exists");
                if (!remove_path_hard(models, log))
                    throw std::runtime_error("cannot replace " + models.string());
            }
            fs::rename(backup, models);
        } else {
            merge_move(backup, models);
            remove_path_hard(backup, log);
        }
        log("Restored preserved models folder.");
    } catch (const std::exception& e) {
        // A failed restore is reported but does not stop the install. What has not been moved yet
        // stays in the backup.
        log(std::string("Warning: could not restore preserved models: ") + e.what());
    }
}

// ---- the install ----------------------------------------------------------------------------------

void do_install(const Log& log, const std::function<void(int, const std::string&)>& stage,
                const InstallOptions& options) {
    const Platform platform = options.platform;
    const fs::path folder = folder_of(options);
    const fs::path parent = folder.parent_path();
    const std::string name = folder.filename().string();
    const auto& t = options.timeouts;

    log("Looking for Python 3.10+...");
    // The result is a command with its arguments, such as "py" and "-3", not a single path. The
    // search comes first because without Python nothing later can work, and at this point nothing
    // on disk has been touched.
    const auto python = find_system_python(options);
    if (!python) {
        throw InstallFailure(
            "No Python 3.10+ found on this system.\nOrvenmark will not install Python automatically.\n"
            "Please provide an existing Python 3.10+ (recommended: 3.11/3.12) and retry.");
    }
    log("Using Python: " + join(*python, " "));

    if (!has_git(options)) {
        if (platform != Platform::Windows)
            throw InstallFailure("Git is not installed.\nPlease install Git and try again.");
        log("Git not found \u2014 downloading and installing Git...");
        // This label stands outside the INSTALL_STAGES table and is reported only when Git has to
        // be fetched.
        stage(1, STAGE_INSTALLING_GIT);
        auto_install_git_windows(log, options);
        // auto_install_git_windows returns no result, so running git once more is the test of
        // whether it worked.
        if (!has_git(options)) {
            throw InstallFailure(
                "Git could not be installed automatically.\n"
                "Please install Git from https://git-scm.com/download/win and try again.");
        }
    }

    stage(INSTALL_STAGES[0].step, INSTALL_STAGES[0].label);
    // Only ComfyUI's own layout is pulled; a project of the user's with a main.py is never touched.
    const bool cloned_before =
        comfyui_paths::is_file(folder / "main.py") && installer::is_comfyui_root(folder);
    if (cloned_before) {
        log("ComfyUI already cloned, pulling latest...");
        // A failed pull, for example without a network, is only a warning: the code from the
        // earlier clone is still there to go on with.
        const auto pulled = run_cmd({"git", "pull"}, folder, options, t.pull, log);
        if (!pulled.ok)
            log("Warning: git pull failed (" + pulled.error + "), continuing with existing code...");
    } else {
        // Refuse before the download: nothing of a folder that is not ours is moved or removed.
        if (path_exists(folder)) {
            if (auto refusal = removal_refusal(folder)) throw InstallFailure(*refusal);
        }
        log("Cloning ComfyUI...");
        fs::create_directories(parent);
        // The clone goes beside the target, not into it. The old install stays in place until the
        // download has succeeded, and the final step is a rename within one parent folder.
        const fs::path temp = parent / (name + ".clone-tmp-" + seconds_now());
        // git refuses to clone into an existing folder that is not empty.
        remove_quietly(temp);
        // A depth of 1 fetches just the newest commit. git shows progress by default only on a
        // terminal, so --progress asks for it explicitly.
        const auto cloned =
            run_cmd({"git", "clone", "--depth", "1", "--progress", options.repo_url, temp.string()}, {},
                    options, t.clone, log);
        if (!cloned.ok) {
            remove_quietly(temp);
            throw InstallFailure("Failed to clone ComfyUI: " + cloned.error);
        }
        try {
            // The order matters: models must leave the old tree before evict_existing_install
            // deletes it, and the folder name must be free before the clone can take it.
            preserve_models_for_reinstall(folder, log);
            evict_existing_install(folder, log);
            fs::rename(temp, folder);
        } catch (...) {
            // The new clone is dropped and the original exception travels on to install. Models
            // that were already moved aside stay in their backup, where the restore step of a
            // later run finds them.
            remove_quietly(temp);
            throw;
        }
        remove_quietly(temp);
    }
    // Runs after a pull as well, since an interrupted reinstall may have left a backup. The second
    // argument says whether the models folder came with a clone made in this run.
    restore_preserved_models_if_any(folder, !cloned_before, log);

    stage(INSTALL_STAGES[1].step, INSTALL_STAGES[1].label);
    const fs::path python_bin = comfyui_paths::venv_python(folder, platform);
    const fs::path pip_bin = comfyui_paths::venv_pip(folder, platform);
    // An existing venv is kept, so a retry after a failed pip step does not start from nothing.
    if (!comfyui_paths::is_file(python_bin)) {
        log("Creating virtual environment...");
        // Extends a copy of the found command: "py", "-3" becomes py -3 -m venv followed by the
        // .venv folder.
        std::vector<std::string> argv = *python;
        argv.insert(argv.end(), {"-m", "venv", (folder / ".venv").string()});
        const auto made = run_cmd(argv, {}, options, t.venv, log);
        if (!made.ok) throw InstallFailure("Failed to create venv: " + made.error);
    } else {
        log("Virtual environment already exists.");
    }

    stage(INSTALL_STAGES[2].step, INSTALL_STAGES[2].label);
    log("Installing PyTorch (this may take a few minutes)...");
    // On macOS no index is passed, so pip uses its default one and nvidia-smi is not asked.
    const std::optional<std::string> index = platform == Platform::MacOS
                                                 ? std::nullopt
                                                 : std::optional<std::string>(torch_index_url(log, options));
    std::vector<std::string> torch_cmd{pip_bin.string(), "install", "torch", "torchvision", "torchaudio"};
    // --index-url replaces pip's default index, so the three packages come from the chosen build's
    // index.
    if (index) torch_cmd.insert(torch_cmd.end(), {"--index-url", *index});
    const auto torch = run_cmd(torch_cmd, folder, options, t.torch, log);
    if (!torch.ok) throw InstallFailure("Failed to install PyTorch: " + torch.error);

    stage(INSTALL_STAGES[3].step, INSTALL_STAGES[3].label);
    // This follows the PyTorch step on purpose: pip keeps an installed package that already
    // satisfies a requirement, so a plain torch entry in the list would not replace the build
    // chosen above.
    const fs::path requirements = folder / "requirements.txt";
    if (comfyui_paths::is_file(requirements)) {
        log("Installing ComfyUI requirements...");
        std::vector<std::string> req_cmd{pip_bin.string(), "install", "-r", requirements.string()};
        // --extra-index-url adds to the default index instead of replacing it, because the other
        // requirements come from there.
        if (index) req_cmd.insert(req_cmd.end(), {"--extra-index-url", *index});
        const auto req = run_cmd(req_cmd, folder, options, t.requirements, log);
        if (!req.ok) throw InstallFailure("Failed to install requirements: " + req.error);
    }

    stage(INSTALL_STAGES[4].step, INSTALL_STAGES[4].label);
    log("Verifying installation...");
    // Importing torch with the venv's own Python shows that its libraries load, which a successful
    // pip run does not prove.
    const auto verified =
        run_cmd({python_bin.string(), "-c", "import torch; print('PyTorch', torch.__version__)"}, folder,
                options, t.verify, log);
    if (!verified.ok) throw InstallFailure("Verification failed: " + verified.error);

    log("ComfyUI installed successfully!");
}

// An unset callback is skipped. install sends its output, stage, error and done calls through
// here.
template <typename F, typename... Args>
void call_quietly(const F& callback, Args&&... args) {
    if (!callback) return;
    try {
        callback(std::forward<Args>(args)...);
    } catch (...) {
        // A receiver's fault must not turn a finished install into a failed one, nor end the worker.
    }
}

}  // namespace

// ---- InstallJob -------------------------------------------------------------------------------------

InstallJob::InstallJob() : shared_(std::make_shared<Shared>()) {}

// The job and the task each hold a shared_ptr to the same state, so the caller may drop the job
// while the work is still running. An exception from work is swallowed so that done is set even
// then: done means ended, not succeeded.
InstallJob InstallJob::start(std::function<void()> work) {
    InstallJob job;
    // Minutes of downloads and pip runs: a thread of its own, outside the pool's bound.
    tasks::start_task(
        "ComfyUI install",
        [shared = job.shared_, work = std::move(work)] {
            try {
                work();
            } catch (...) {
            }
            {
                // Setting done under the mutex closes the gap in which a waiter has tested the
                // flag but is not yet asleep, and would miss the notification.
                std::lock_guard lock(shared->mutex);
                shared->done = true;
            }
            shared->cv.notify_all();
        },
        tasks::TaskLength::Long);
    return job;
}

bool InstallJob::finished() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->done;
}

// The predicate covers spurious wake-ups and returns at once when the work has already ended.
// False means the time ran out with the work still going.
bool InstallJob::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->done; });
}

// There is no time limit, and done is set only after work returns. Calling this from inside the
// work, for instance from one of the install callbacks, would therefore block for good.
void InstallJob::wait() const {
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait(lock, [&] { return shared_->done; });
}

// ---- public operations ----------------------------------------------------------------------------

bool is_installed_at(const fs::path& folder, Platform p) {
    // Both files are needed: a clone whose venv step failed has main.py but no venv Python and
    // counts as not installed.
    std::error_code ec;
    return fs::exists(folder / "main.py", ec) && fs::exists(comfyui_paths::venv_python(folder, p), ec);
}

// An exception while the folder is being determined reads as not installed, so callers can ask
// without a try block.
bool is_installed() {
    try {
        return is_installed_at(comfyui_paths::current_comfyui_dir());
    } catch (...) {
        return false;
    }
}

InstallJob install(InstallCallbacks callbacks, InstallOptions options) {
    // Callbacks and options are moved into the task, because it outlives this call. The callbacks
    // therefore run on the task's thread, not the caller's.
    return InstallJob::start([callbacks = std::move(callbacks), options = std::move(options)] {
        const Log log = [&](const std::string& line) { call_quietly(callbacks.on_output, line); };
        const auto stage = [&](int step, const std::string& label) {
            call_quietly(callbacks.on_stage, step, label, INSTALL_TOTAL_STAGES);
        };
        // The outcome is stored first and reported after the try block, so a run ends in either
        // on_error or on_done, not both.
        std::optional<std::string> failure;
        try {
            qCInfo(lcInstaller) << "ComfyUI install started";
            do_install(log, stage, options);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "Unexpected error during the ComfyUI install";
        }
        if (failure) {
            qCWarning(lcInstaller).noquote() << "ComfyUI install failed:" << QString::fromStdString(*failure);
            call_quietly(callbacks.on_error, *failure);
        } else {
            qCInfo(lcInstaller) << "ComfyUI install finished";
            call_quietly(callbacks.on_done);
        }
    });
}

void uninstall(const std::function<void(const std::string&)>& on_output, bool preserve_models,
               const InstallOptions& options) {
    // Unlike install, this works on the caller's thread and lets exceptions through, among them
    // the RemovalError of a refused or failed removal.
    const Log log = [&](const std::string& line) {
        if (on_output) on_output(line);
    };
    const fs::path folder = folder_of(options);
    if (!path_exists(folder)) return;
    // Asked here as well as in evict_existing_install, because the models folder is moved before
    // that call and a refused folder must not lose it.
    require_removable(folder);
    if (preserve_models) {
        try {
            preserve_models_for_reinstall(folder, log);
        } catch (const std::exception& e) {
            log(std::string("Warning: could not preserve models folder: ") + e.what());
        }
    }
    log("Removing " + folder.string() + "...");
    evict_existing_install(folder, log);
    log("ComfyUI removed.");
}

// "Python 3.12.1" splits into two words, the second into 3, 12 and 1, and the result is (3, 12).
// Parts after the minor number are ignored, so 3.13.0rc1 still reads as (3, 13).
std::optional<std::pair<int, int>> parse_python_version(const std::string& text) {
    std::vector<std::string> words;
    for (const auto& w : split(text::trim(text), ' ')) {
        if (!w.empty()) words.push_back(w);
    }
    if (words.size() < 2) return std::nullopt;
    const auto parts = split(words[1], '.');
    if (parts.size() < 2) return std::nullopt;
    auto number = [](const std::string& s) -> std::optional<int> {
        int value = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        // from_chars stops at the first character that is no digit; requiring the end of the text
        // rejects a part such as "12rc1" instead of reading it as 12.
        if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
        return value;
    };
    const auto major = number(parts[0]);
    const auto minor = number(parts[1]);
    if (!major || !minor) return std::nullopt;
    return std::make_pair(*major, *minor);
}

std::optional<std::vector<std::string>> find_system_python(const InstallOptions& options) {
    // Candidates given in the options replace the built-in list, and the first one that fits wins,
    // so the order is the order of preference.
    std::vector<std::vector<std::string>> candidates = options.python_candidates;
    if (candidates.empty()) {
        if (options.platform == Platform::Windows)
            candidates = {{"python"}, {"py", "-3"}};
        else
            candidates = {{"python3"},    {"python3.13"}, {"python3.12"},
                          {"python3.11"}, {"python3.10"}, {"/usr/bin/python3"}};
    }
    // The probes get the same PATH as the install commands, so a bare name like python3 means the
    // same program when the venv is made.
    const auto env = install_environment(options);
    for (const auto& candidate : candidates) {
        std::vector<std::string> argv = candidate;
        argv.push_back("--version");
        const auto out = probe_output(argv, options.timeouts.probe, env);
        if (!out) continue;
        const auto version = parse_python_version(*out);
        // Minor versions compare as whole numbers, so 3.9 is refused and 3.10 accepted, although
        // 3.10 would be the smaller decimal.
        if (version && version->first == 3 && version->second >= 10) return candidate;
    }
    return std::nullopt;
}

// Splits at white space and keeps the words that look like plain numbers: "8.6" and "12.0" on two
// lines give 8.6 and 12.0, while a word such as "[N/A]" is skipped.
std::vector<double> parse_compute_capabilities(const std::string& output) {
    std::vector<double> caps;
    std::string word;
    // Digits with at most one dot inside them, as nvidia-smi writes "8.6".
    auto take = [&] {
        const auto dots = std::count(word.begin(), word.end(), '.');
        const bool shape = !word.empty() && dots <= 1 && word.front() != '.' && word.back() != '.' &&
                           std::all_of(word.begin(), word.end(),
                                       [](unsigned char c) { return std::isdigit(c) || c == '.'; });
        double value = 0;
        // from_chars ignores the locale, so the dot is read as the decimal point even where the
        // system uses a comma.
        if (shape && std::from_chars(word.data(), word.data() + word.size(), value).ec == std::errc())
            caps.push_back(value);
        word.clear();
    };
    for (char c : output) {
        if (text::is_space(c))
            take();
        else
            word += c;
    }
    // The last word may end without white space after it, so it is taken here.
    take();
    return caps;
}

// The strongest GPU decides: {6.1} gives cu126, but {6.1, 8.6} has the maximum 8.6 and gives
// cu128, as do exactly 7.0 and an empty list. The empty test must come first, since max_element
// then returns the end iterator, which may not be dereferenced.
std::string torch_tag_for(const std::vector<double>& capabilities) {
    if (!capabilities.empty() && *std::max_element(capabilities.begin(), capabilities.end()) < 7.0)
        return "cu126";
    return "cu128";
}

std::string format_capabilities(const std::vector<double>& capabilities) {
    if (capabilities.empty()) return "unknown";
    std::vector<std::string> texts;
    for (double c : capabilities) {
        char buffer[64];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, c);
        std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(c);
        // to_chars writes the shortest form, so 12.0 comes out as "12" and gets its ".0" back.
        // Looking for 'e' keeps the suffix off a number in exponent form.
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        texts.push_back(text);
    }
    return join(texts, ", ");
}

std::string path_with_git_folders(const std::string& path_env, const std::string& local_app_data) {
    std::vector<std::string> folders;
    // Without a value the entries would begin with a bare backslash and point at the root of the
    // current drive.
    if (!text::trim(local_app_data).empty()) {
        folders.push_back(local_app_data + "\\Programs\\Git\\cmd");
        folders.push_back(local_app_data + "\\Programs\\Git\\bin");
    }
    folders.push_back("C:\\Program Files\\Git\\cmd");
    folders.push_back("C:\\Program Files\\Git\\bin");
    std::string path = path_env;
    // Each missing folder is put in front, so the last one listed ends up first: "X" with no local
    // folder becomes C:\Program Files\Git\bin;C:\Program Files\Git\cmd;X.
    for (const auto& folder : folders) {
        bool present = false;
        // Windows paths ignore case, so both sides are lowered to avoid adding a folder that is
        // there in another spelling.
        for (const auto& entry : split(path, ';'))
            present = present || text::lower(entry) == text::lower(folder);
        if (present) continue;
        path = path.empty() ? folder : folder + ";" + path;
    }
    return path;
}

// Nothing means the folder may be removed, a text says why not. The root and the guarded places
// are tested before the name and the content, so a folder with the managed name is still refused
// when it holds the user's home.
std::optional<std::string> removal_refusal(const fs::path& folder) {
    if (!path_exists(folder)) return std::nullopt;
    std::error_code ec;
    // Resolves links and ".." for as much of the path as exists, so a guarded place is recognised
    // through a link too. If that fails, the absolute path is tidied by its text alone.
    auto canonical = [](const fs::path& p) {
        std::error_code e;
        fs::path c = fs::weakly_canonical(fs::absolute(p, e), e);
        return e ? fs::absolute(p, e).lexically_normal() : c;
    };
    const fs::path target = canonical(folder);
    const std::string shown = folder.string();

    if (target == target.root_path() || !target.has_relative_path())
        return "Refusing to remove " + shown + ": it is a filesystem root.";
    const std::pair<fs::path, const char*> guarded[] = {
        {canonical(support::home_dir()), "your home folder"},
        {canonical(config::get_orvenmark_data_dir()), "the Orvenmark data folder"},
    };
    for (const auto& [place, what] : guarded) {
        if (place == target) return "Refusing to remove " + shown + ": it is " + what + ".";
        // With home at /home/user, the target /home gives "user", which means home lies inside it,
        // and is refused. The target /home/user/comfyui gives "..", so it passes. An empty result
        // means the two have no common root, such as different drives.
        const auto rel = place.lexically_relative(target);
        if (!rel.empty() && *rel.begin() != "..")
            return "Refusing to remove " + shown + ": it contains " + what + ".";
    }

    // Either name will do: that of the path as given or that of the place it resolves to, so a
    // link with the managed name qualifies.
    const bool named_ours = text::lower(folder.filename().string()) == comfyui_paths::MANAGED_DIR_NAME ||
                            text::lower(target.filename().string()) == comfyui_paths::MANAGED_DIR_NAME;
    if (named_ours) return std::nullopt;
    // A plain file without the managed name skips both exceptions and ends in the refusal below.
    if (fs::is_directory(target, ec)) {
        if (fs::is_empty(target, ec) && !ec) return std::nullopt;
        if (installer::is_comfyui_root(target)) return std::nullopt;
    }
    return "Refusing to remove " + shown +
           ": it holds files but is not a ComfyUI folder. "
           "Choose an empty folder or one named " +
           comfyui_paths::MANAGED_DIR_NAME + ".";
}

}  // namespace orvenmark::comfyui_setup
