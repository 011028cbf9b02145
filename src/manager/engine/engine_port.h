#pragma once
// Who holds the engine's port, and ending a stale engine that still listens on it. The commands
// and parsers for each system are pure functions of the platform, so every branch is tested here;
// find_listeners and kill_listener are the calls into the running system (worker threads only).
#include "support/paths.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvenmark::engine_port {

// True when a TCP socket can be bound to host:port, i.e. nobody listens there.
bool can_bind(const std::string& host, int port);

// The listing command: netstat -aon on Windows, lsof listing the pids of TCP listeners elsewhere.
std::vector<std::string> listener_lookup_command(support::Platform p, int port);
// The command that ends a process: taskkill on Windows; empty elsewhere, where a signal is sent.
std::vector<std::string> kill_command(support::Platform p, long long pid);
// The command that prints a process's command line; empty on Linux, where /proc is read.
std::vector<std::string> command_line_command(support::Platform p, long long pid);

// Pids of the rows of `netstat -aon` that listen on exactly this TCP port.
std::vector<long long> parse_netstat_listeners(std::string_view output, int port);
// Pids printed by lsof -t, one per line; other lines are skipped.
std::vector<long long> parse_lsof_pids(std::string_view output);
// Socket inodes of /proc/net/tcp or /proc/net/tcp6 rows that listen on exactly this port.
std::vector<unsigned long long> parse_proc_net_tcp_listeners(std::string_view table, int port);

// True when command_line runs the engine of folder: its main.py or its comfyui program, as a word of
// the command line. folder should be absolute and resolved.
bool runs_managed_engine(std::string_view command_line, const std::filesystem::path& folder,
                         support::Platform p);

struct Listener {
    long long pid = 0;
    std::string command_line;  // empty when it could not be read
};

struct ListenerScan {
    bool ok = true;  // false: the listing tool could not run or timed out (error says why)
    std::string error;
    std::vector<Listener> listeners;
    bool unidentified = false;  // something listens whose process could not be seen (another user's)
};

ListenerScan find_listeners(int port, std::chrono::milliseconds timeout);

enum class KillOutcome { Killed, AlreadyGone, Failed };
struct KillResult {
    long long pid = 0;
    KillOutcome outcome = KillOutcome::Failed;
    std::string error;
};
KillResult kill_listener(long long pid, std::chrono::milliseconds timeout);

}  // namespace orvenmark::engine_port
