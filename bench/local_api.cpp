// Throughput and latency of the Figma plugin's loopback API: the session route, and the workflow
// list with 50 workflows on disk while ComfyUI is down. 8 client threads, one request per
// connection, as the plugin's browser makes them. Then the peak resident memory of the process
// while hostile clients try the API's bounds.
#include "manager/service/local_api.h"
#include "manager/service/state.h"
#include "support/json_io.h"
#include "testkit/fake_http_server.h"
#include "testkit/raw_http.h"
#include "testkit/temp_home.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace orvenmark;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kConnections = 8;

struct Figures {
    double requests_per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
    int failures = 0;
};

Figures run(int port, const std::string& request, int total, int expected_status) {
    std::vector<std::vector<double>> latencies(kConnections);
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    const auto began = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
        clients.emplace_back([&, c] {
            while (next.fetch_add(1) < total) {
                const auto start = Clock::now();
                const auto reply = testkit::raw_http_exchange(port, request);
                latencies[c].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                if (reply.status != expected_status) ++failures;
            }
        });
    }
    for (auto& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::vector<double> all;
    for (const auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) {
        return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))];
    };
    return {all.size() / seconds, at(0.50), at(0.99), all.back(), failures.load()};
}

void print(const char* name, int total, const Figures& f) {
    std::printf("%-34s %6d requests  %8.0f req/s  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  failures %d\n",
                name, total, f.requests_per_second, f.p50_ms, f.p99_ms, f.max_ms, f.failures);
}

std::size_t status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::string(key).size()));
    }
    return 0;
}

// Runs one hostile case and prints how far the process's peak resident memory rose above where it
// stood before (the kernel's high-water mark is reset first).
void hostile(const char* name, const std::function<std::string()>& run_case) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::size_t before = status_kib("VmRSS:");
    const auto began = Clock::now();
    const std::string outcome = run_case();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const std::size_t peak = status_kib("VmHWM:");
    std::printf("%-44s %-28s peak RSS +%6.1f MiB  %6.2f s\n", name, outcome.c_str(),
                (peak > before ? peak - before : 0) / 1024.0, seconds);
}

std::function<std::string()> repeated(std::string piece, std::size_t times, std::string last) {
    auto left = std::make_shared<std::size_t>(times);
    auto ended = std::make_shared<bool>(false);
    return [=]() -> std::string {
        if (*left > 0) {
            --*left;
            return piece;
        }
        if (*ended) return {};
        *ended = true;
        return last;
    };
}

std::string status_of(const testkit::RawHttpReply& reply) {
    return reply.received ? std::to_string(reply.status) : std::string("closed");
}

}  // namespace

int main() {
    testkit::TempHome home;
    const std::string fixtures = std::string(OM_TEST_FIXTURES) + "/figma/";
    support::Json workflows = support::Json::array();
    for (int i = 0; i < 50; ++i) {
        const std::string name = "workflow_" + std::to_string(i);
        const bool mapped = i % 2 == 1;
        const auto file =
            home.write("designs/" + name + ".json",
                       testkit::read_file(fixtures + (mapped ? "portrait.json" : "my_flux_v2.json")));
        if (mapped) {
            home.write("designs/" + name + ".orvenmark.houdini.json",
                       testkit::read_file(fixtures + "portrait.orvenmark.houdini.json"));
        }
        workflows.push_back({{"id", name}, {"path", file.string()}, {"source", "Local"}});
    }
    service::ServiceState state;
    state.running = true;
    state.comfyui_url = "http://127.0.0.1:" + std::to_string(testkit::refused_port());  // ComfyUI is down
    state.workflows = workflows;
    state.save();

    service::ManagerApiOptions options;
    options.port = 0;
    service::ManagerApiServer server(options);
    if (!server.start()) {
        std::fprintf(stderr, "the API server did not start\n");
        return 1;
    }
    const int port = server.port();
    std::printf("Local plugin API, %d concurrent connections, one request per connection\n", kConnections);
    const std::string session_request = testkit::raw_http_request("GET", "/orvenmark/figma/session", port);
    run(port, session_request, 200, 200);  // warm-up
    print("GET session", 20000, run(port, session_request, 20000, 200));
    // Taken after the session run: the table keeps only the newest sessions.
    const auto session =
        testkit::raw_http_exchange(port, testkit::raw_http_request("GET", "/orvenmark/figma/session", port));
    const auto token = support::parse_json_text(session.body, support::JsonTop::Object);
    if (!token) {
        std::fprintf(stderr, "no session: %s\n", session.body.c_str());
        return 1;
    }
    const std::string bearer = "Authorization: Bearer " + (*token)["token"].get<std::string>();

    const std::string workflows_request =
        testkit::raw_http_request("GET", "/orvenmark/figma/workflows", port, {bearer});
    print("GET workflows (50, ComfyUI down)", 400, run(port, workflows_request, 400, 200));

    std::printf("\nHostile clients\n");
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string line_of_a(64 * 1024, 'a');
    hostile("1 MiB header block (8-byte fields)", [&] {
        std::string request = "GET /orvenmark/figma/session HTTP/1.1\r\n" + host;
        for (int i = 0; i < 131072; ++i) request += "X-A: b\r\n";
        return "-> " + status_of(testkit::raw_http_exchange(port, request + "\r\n"));
    });
    hostile("512 MiB of header lines, streamed", [&] {
        std::string fields;
        for (int i = 0; i < 8192; ++i) fields += "X-A: b\r\n";
        return "-> " +
               status_of(testkit::raw_http_stream(port, "GET /orvenmark/figma/session HTTP/1.1\r\n" + host,
                                                  repeated(fields, 8192, "\r\n")));
    });
    hostile("512 MiB request line, streamed", [&] {
        return "-> " +
               status_of(testkit::raw_http_stream(
                   port, "GET /orvenmark/figma/session?q=", repeated(line_of_a, 8192, " HTTP/1.1\r\n\r\n")));
    });
    const auto upload = [&](const std::string& route, const std::string& framing, std::size_t pieces,
                            bool chunked) {
        const std::string head =
            testkit::raw_http_request("POST", "/orvenmark/figma/" + route, port, {bearer, framing});
        const std::string piece =
            chunked ? "10000\r\n" + std::string(65536, 'x') + "\r\n" : std::string(65536, 'x');
        return "-> " + status_of(testkit::raw_http_stream(
                           port, head, repeated(piece, pieces, chunked ? "0\r\n\r\n" : "")));
    };
    hostile("300 MiB chunked upload (cap 256 MiB)",
            [&] { return upload("upload/image", "Transfer-Encoding: chunked", 4800, true); });
    hostile("20 MiB prompt, chunked (cap 16 MiB)",
            [&] { return upload("prompt", "Transfer-Encoding: chunked", 320, true); });
    hostile("4 x 16 MiB [0,0,...] prompts at once", [&] {
        std::string body = "{\"a\": [0";
        while (body.size() < 16 * 1024 * 1024 - 8) body += ",0";
        body += "]}";
        const std::string request =
            testkit::raw_http_request("POST", "/orvenmark/figma/prompt", port,
                                      {bearer, "Content-Length: " + std::to_string(body.size())}, body);
        body.clear();
        body.shrink_to_fit();
        std::vector<std::thread> clients;
        std::vector<int> statuses(4);
        for (int i = 0; i < 4; ++i)
            clients.emplace_back([&, i] {
                statuses[i] = testkit::raw_http_exchange(port, request, std::chrono::seconds(120)).status;
            });
        for (auto& client : clients) client.join();
        return "-> " + std::to_string(statuses[0]) + " (ComfyUI down: 502)";
    });
    // Last: its sessions push the bench's own out of the table.
    hostile("200 slow heads, then 1,000 sessions", [&] {
        std::vector<int> slow;
        for (int i = 0; i < 200; ++i) {
            slow.push_back(testkit::raw_http_connect(port));
            ::send(slow.back(), "GET /orv", 8, MSG_NOSIGNAL);
        }
        const Figures f = run(port, session_request, 1000, 200);
        for (const int fd : slow) ::close(fd);
        char text[64];
        std::snprintf(text, sizeof text, "p99 %.2f ms, %d failed", f.p99_ms, f.failures);
        return std::string(text);
    });
    server.stop();
    return 0;
}
