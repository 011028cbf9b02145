#pragma once
// Child processes from argument lists (never a shell), for worker threads.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvenmark::support {

struct ProcessOptions {
    std::vector<std::string> argv;  // argv[0] is the program (a path, or a name looked up on PATH)
    std::filesystem::path cwd;      // empty: inherit
    std::map<std::string, std::string> env_set;  // added to or replacing the inherited environment
    std::vector<std::string> env_unset;
    bool clear_env = false;                           // start from an empty environment instead of ours
    std::string stdin_data;                           // written then closed; empty: stdin is /dev/null
    std::function<void(const std::string&)> on_line;  // merged stdout+stderr, one line at a time, no line end
    std::size_t tail_lines = 40;
    std::optional<std::chrono::milliseconds> timeout;  // the whole process group is killed when it passes
    std::function<bool()> cancelled;                   // polled; true kills the process group
};

struct ProcessResult {
    bool started = false;
    int exit_code = -1;  // -1 unless it exited normally
    bool timed_out = false;
    bool was_cancelled = false;
    std::string error;              // why it could not start, or how it ended abnormally
    std::vector<std::string> tail;  // the last tail_lines lines of output
    bool success() const { return started && exit_code == 0 && !timed_out && !was_cancelled; }
};

ProcessResult run_process(const ProcessOptions& options);

// The tail lines joined by line breaks and trimmed: what a failed tool said, for messages.
std::string output_text(const ProcessResult& result);

// The first executable named name on PATH (or on the given PATH text); nothing when none.
std::optional<std::filesystem::path> find_executable(
    const std::string& name, const std::optional<std::string>& path_env = std::nullopt);

}  // namespace orvenmark::support
