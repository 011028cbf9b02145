#include "manager/engine/engine_port.h"

#include "support/process.h"
#include "support/text.h"

#include <QHostAddress>
#include <QTcpServer>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#ifndef Q_OS_WIN
#include <sys/types.h>
#include <unistd.h>
#include <csignal>
#endif

namespace orvenmark::engine_port {

namespace fs = std::filesystem;
using support::Platform;

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && text::is_space(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !text::is_space(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::optional<long long> parse_pid(std::string_view text) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value <= 0) return std::nullopt;
    return value;
}

void add_unique(std::vector<long long>& pids, long long pid) {
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
}

using text::lower;

std::string joined_output(const support::ProcessResult& result) {
    std::string text;
    for (const auto& line : result.tail) text += line + "\n";
    return text;
}

support::ProcessResult run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    support::ProcessOptions options;
    options.argv = argv;
    options.timeout = timeout;
    options.tail_lines = 100000;
    return support::run_process(options);
}

std::string tool_failure(const std::string& tool, const support::ProcessResult& result,
                         std::chrono::milliseconds timeout) {
    if (!result.started) return tool + ": " + result.error;
    if (result.timed_out) return tool + " timed out after " + std::to_string(timeout.count()) + " ms";
    return tool + ": " +
           (result.error.empty() ? "exit code " + std::to_string(result.exit_code) : result.error);
}

#ifndef Q_OS_WIN
std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string proc_command_line(long long pid) {
    auto raw = read_small_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    if (!raw) return {};
    std::replace(raw->begin(), raw->end(), '\0', ' ');
    while (!raw->empty() && raw->back() == ' ') raw->pop_back();
    return *raw;
}

// Linux without any tool: the kernel's socket tables, then the processes whose descriptors hold
// those sockets. Nothing when /proc is not there.
std::optional<ListenerScan> scan_proc(int port) {
    std::set<unsigned long long> inodes;
    bool any_table = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (auto text = read_small_file(table)) {
            any_table = true;
            for (auto inode : parse_proc_net_tcp_listeners(*text, port)) inodes.insert(inode);
        }
    }
    if (!any_table) return std::nullopt;
    ListenerScan scan;
    if (inodes.empty()) return scan;

    std::set<unsigned long long> seen;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = parse_pid(it->path().filename().string());
        if (!pid) continue;
        std::error_code fd_ec;
        bool holds = false;
        for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
             fd.increment(fd_ec)) {
            std::error_code link_ec;
            const std::string target = fs::read_symlink(fd->path(), link_ec).string();
            if (link_ec || target.rfind("socket:[", 0) != 0) continue;
            const unsigned long long inode = std::strtoull(target.c_str() + 8, nullptr, 10);
            if (inodes.count(inode)) {
                seen.insert(inode);
                holds = true;
            }
        }
        if (holds) scan.listeners.push_back({*pid, proc_command_line(*pid)});
    }
    scan.unidentified = seen.size() < inodes.size();
    return scan;
}
#endif

}  // namespace

bool can_bind(const std::string& host, int port) {
    QTcpServer server;
    const bool bound = server.listen(QHostAddress(QString::fromStdString(host)), static_cast<quint16>(port));
    server.close();
    return bound;
}

std::vector<std::string> listener_lookup_command(Platform p, int port) {
    if (p == Platform::Windows) return {"netstat", "-aon"};
    return {"lsof", "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"};
}

std::vector<std::string> kill_command(Platform p, long long pid) {
    if (p == Platform::Windows) return {"taskkill", "/F", "/PID", std::to_string(pid)};
    return {};
}

std::vector<std::string> command_line_command(Platform p, long long pid) {
    switch (p) {
        case Platform::Windows:
            return {"powershell", "-NoProfile", "-NonInteractive", "-Command",
                    "(Get-CimInstance Win32_Process -Filter 'ProcessId=" + std::to_string(pid) +
                        "').CommandLine"};
        case Platform::MacOS:
            return {"ps", "-ww", "-o", "command=", "-p", std::to_string(pid)};
        case Platform::Linux:
            break;
    }
    return {};
}

std::vector<long long> parse_netstat_listeners(std::string_view output, int port) {
    std::vector<long long> pids;
    // Built with append: GCC 12 at -O2 warns falsely (-Wrestrict) on ":" + std::to_string(...).
    std::string suffix(1, ':');
    suffix.append(std::to_string(port));
    for (const auto line : split_lines(output)) {
        const auto words = split_words(line);
        if (words.size() < 5 || lower(std::string(words[0])) != "tcp") continue;
        if (!words[1].ends_with(suffix)) continue;
        // The state column is translated on localised systems; a listening socket is also the one
        // whose remote end is port 0.
        if (words[3] != "LISTENING" && !words[2].ends_with(":0")) continue;
        if (auto pid = parse_pid(words[4])) add_unique(pids, *pid);
    }
    return pids;
}

std::vector<long long> parse_lsof_pids(std::string_view output) {
    std::vector<long long> pids;
    for (const auto line : split_lines(output)) {
        const auto words = split_words(line);
        if (words.size() != 1) continue;
        if (auto pid = parse_pid(words[0])) add_unique(pids, *pid);
    }
    return pids;
}

std::vector<unsigned long long> parse_proc_net_tcp_listeners(std::string_view table, int port) {
    std::vector<unsigned long long> inodes;
    for (const auto line : split_lines(table)) {
        const auto words = split_words(line);
        if (words.size() < 10 || words[3] != "0A") continue;
        const auto local = words[1];
        const size_t colon = local.rfind(':');
        if (colon == std::string_view::npos) continue;
        const std::string port_hex(local.substr(colon + 1));
        char* end = nullptr;
        const unsigned long value = std::strtoul(port_hex.c_str(), &end, 16);
        if (port_hex.empty() || *end != '\0' || value != static_cast<unsigned long>(port)) continue;
        const std::string inode_text(words[9]);
        const unsigned long long inode = std::strtoull(inode_text.c_str(), &end, 10);
        if (*end == '\0' && inode != 0) inodes.push_back(inode);
    }
    return inodes;
}

bool runs_managed_engine(std::string_view command_line, const fs::path& folder, Platform p) {
    if (folder.empty()) return false;
    const bool windows = p == Platform::Windows;
    auto normalise = [&](std::string text) {
        if (windows) {
            std::replace(text.begin(), text.end(), '/', '\\');
            text = lower(std::move(text));
        }
        return text;
    };
    std::string folder_text = folder.string();
    while (folder_text.size() > 1 && (folder_text.back() == '/' || folder_text.back() == '\\'))
        folder_text.pop_back();
    const std::string sep = windows ? "\\" : "/";
    const std::string haystack = normalise(std::string(command_line));
    for (const char* program : {"main.py", "comfyui"}) {
        const std::string needle = normalise(folder_text + sep + program);
        for (size_t pos = haystack.find(needle); pos != std::string::npos;
             pos = haystack.find(needle, pos + 1)) {
            const size_t after = pos + needle.size();
            const bool starts_word =
                pos == 0 || haystack[pos - 1] == ' ' || haystack[pos - 1] == '"' || haystack[pos - 1] == '\'';
            const bool ends_word =
                after == haystack.size() || haystack[after] == ' ' || haystack[after] == '"' ||
                haystack[after] == '\'' ||
                (windows && needle.ends_with("comfyui") && haystack.compare(after, 4, ".exe") == 0);
            if (starts_word && ends_word) return true;
        }
    }
    return false;
}

ListenerScan find_listeners(int port, std::chrono::milliseconds timeout) {
    const Platform platform = support::current_platform();
#ifndef Q_OS_WIN
    if (platform == Platform::Linux) {
        if (auto scan = scan_proc(port)) return *scan;
    }
#endif
    ListenerScan scan;
    const auto argv = listener_lookup_command(platform, port);
    const support::ProcessResult listing = run_tool(argv, timeout);
    // lsof answers 1 when nothing matches; that is an empty list, not a failure.
    const bool listed = listing.started && !listing.timed_out &&
                        (listing.exit_code == 0 || (platform != Platform::Windows && listing.exit_code == 1));
    if (!listed) {
        scan.ok = false;
        scan.error = tool_failure(argv.front(), listing, timeout);
        return scan;
    }
    const std::string text = joined_output(listing);
    const auto pids =
        platform == Platform::Windows ? parse_netstat_listeners(text, port) : parse_lsof_pids(text);
    for (long long pid : pids) {
        Listener listener{pid, {}};
#ifndef Q_OS_WIN
        if (platform == Platform::Linux) listener.command_line = proc_command_line(pid);
#endif
        if (const auto query = command_line_command(platform, pid); !query.empty()) {
            const support::ProcessResult shown = run_tool(query, timeout);
            if (shown.success()) {
                std::string line = joined_output(shown);
                std::replace(line.begin(), line.end(), '\n', ' ');
                while (!line.empty() && line.back() == ' ') line.pop_back();
                listener.command_line = line;
            }
        }
        scan.listeners.push_back(std::move(listener));
    }
    return scan;
}

KillResult kill_listener(long long pid, std::chrono::milliseconds timeout) {
    KillResult result;
    result.pid = pid;
    const auto argv = kill_command(support::current_platform(), pid);
    if (!argv.empty()) {
        const support::ProcessResult killed = run_tool(argv, timeout);
        if (killed.success()) {
            result.outcome = KillOutcome::Killed;
        } else {
            result.error = tool_failure(argv.front(), killed, timeout);
        }
        return result;
    }
#ifndef Q_OS_WIN
    if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
        result.outcome = KillOutcome::Killed;
    } else if (errno == ESRCH) {
        result.outcome = KillOutcome::AlreadyGone;
    } else {
        result.error = std::generic_category().message(errno);
    }
#else
    result.error = "no kill tool";
#endif
    return result;
}

}  // namespace orvenmark::engine_port
