// Throughput and latency of the Figma plugin's loopback API: the session route, and the workflow
// list with 50 workflows on disk while ComfyUI is down. 8 client threads, one request per
// connection, as the plugin's browser makes them.
#include "manager/service/local_api.h"
#include "manager/service/state.h"
#include "support/json_io.h"
#include "testkit/fake_http_server.h"
#include "testkit/raw_http.h"
#include "testkit/temp_home.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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
                latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                if (reply.status != expected_status) ++failures;
            }
        });
    }
    for (auto& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::vector<double> all;
    for (const auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
    return {all.size() / seconds, at(0.50), at(0.99), all.back(), failures.load()};
}

void print(const char* name, int total, const Figures& f) {
    std::printf("%-34s %6d requests  %8.0f req/s  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  failures %d\n", name,
                total, f.requests_per_second, f.p50_ms, f.p99_ms, f.max_ms, f.failures);
}

}  // namespace

int main() {
    testkit::TempHome home;
    const std::string fixtures = std::string(OM_TEST_FIXTURES) + "/figma/";
    support::Json workflows = support::Json::array();
    for (int i = 0; i < 50; ++i) {
        const std::string name = "workflow_" + std::to_string(i);
        const bool mapped = i % 2 == 1;
        const auto file = home.write("designs/" + name + ".json",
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
    const auto session = testkit::raw_http_exchange(port, testkit::raw_http_request("GET", "/orvenmark/figma/session", port));
    const auto token = support::parse_json_text(session.body, support::JsonTop::Object);
    if (!token) {
        std::fprintf(stderr, "no session: %s\n", session.body.c_str());
        return 1;
    }
    const std::string bearer = "Authorization: Bearer " + (*token)["token"].get<std::string>();

    std::printf("Local plugin API, %d concurrent connections, one request per connection\n", kConnections);
    const std::string session_request = testkit::raw_http_request("GET", "/orvenmark/figma/session", port);
    const std::string workflows_request = testkit::raw_http_request("GET", "/orvenmark/figma/workflows", port, {bearer});
    run(port, session_request, 200, 200);  // warm-up
    print("GET session", 20000, run(port, session_request, 20000, 200));
    print("GET workflows (50, ComfyUI down)", 400, run(port, workflows_request, 400, 200));
    server.stop();
    return 0;
}
