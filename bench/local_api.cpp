// Throughput and latency of the Figma plugin's loopback API: the session route, the workflow
// list with 50 workflows on disk while ComfyUI is down, and the proxied history route against a
// fast stand-in for ComfyUI, side by side with that stand-in served directly. Client threads make
// one request per connection, as the plugin's browser does. Then the peak resident memory of the
// process while hostile clients try the API's bounds: slow readers of a large proxied reply, and a
// flood of half heads that try to keep every connection slot.
#include "manager/service/local_api.h"
#include "manager/service/comfy_proxy.h"
#include "manager/service/state.h"
#include "support/http_client.h"
#include "support/json_io.h"
#include "testkit/fake_http_server.h"
#include "testkit/raw_http.h"
#include "testkit/temp_home.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>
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

// Client threads used by a run that names no other number. The route comparison passes 8 and 64
// itself.
constexpr int kConnections = 8;
constexpr std::size_t kMiB = 1024 * 1024;

// One measured run's result. figures_of fills it by position, so the order of the fields must
// match its return lists. The latencies are in milliseconds, and count is the number of timed
// requests, failed ones included.
struct Figures {
    double requests_per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
    int failures = 0;
    std::size_t count = 0;
};

// Takes the samples by value because it sorts them. With no samples every figure stays 0 and the
// failure count is still passed on, which also keeps the percentile lookup off an empty vector.
Figures figures_of(std::vector<double> all, double seconds, int failures) {
    if (all.empty()) return {0, 0, 0, 0, failures};
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) {
        // The rank is q times the sample count, rounded down and held to the last element. With
        // 4000 samples p50 is index 2000 and p99 index 3960; with 20 samples p99 is index 19, the
        // same value as the maximum.
        return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))];
    };
    return {all.size() / seconds, at(0.50), at(0.99), all.back(), failures, all.size()};
}

// Shares `total` requests among the client threads and times them one by one. A thread sends its
// next request when its last reply is in, so at most `connections` requests are under way at once
// and a slower server also lowers the rate at which it is asked.
Figures run(int port, const std::string& request, int total, int expected_status,
            int connections = kConnections) {
    // One list per thread, so that recording a sample needs no lock. The lists are merged after
    // the joins, when nothing writes to them any longer.
    std::vector<std::vector<double>> latencies(connections);
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    const auto began = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            // The shared counter hands out requests until `total` are taken, so a quick thread
            // does more of them than a slow one. Each thread draws one number too many before it
            // leaves: with 400 requests and 8 threads the counter ends at 408, yet 400 requests
            // are sent.
            while (next.fetch_add(1) < total) {
                const auto start = Clock::now();
                const auto reply = testkit::raw_http_exchange(port, request);
                latencies[c].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                // A reply with another status counts as a failure, but its time stays among the
                // latencies, so the percentiles of a run with failures describe both kinds
                // together.
                if (reply.status != expected_status) ++failures;
            }
        });
    }
    for (auto& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::vector<double> all;
    for (const auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
    return figures_of(std::move(all), seconds, failures.load());
}

// One client asking for a session every 10 ms while `until` says go on: the API's answer time
// while something else loads it.
Figures probe_sessions(int port, const std::function<bool()>& until) {
    const std::string request = testkit::raw_http_request("GET", "/orvenmark/figma/session", port);
    std::vector<double> all;
    int failures = 0;
    const auto began = Clock::now();
    // The condition is asked between requests, so the last one may end after the time the caller
    // had in mind.
    while (until()) {
        const auto start = Clock::now();
        const auto reply = testkit::raw_http_exchange(port, request, std::chrono::seconds(5));
        all.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (reply.status != 200) ++failures;
        // The pause lies outside the timed stretch but inside the total seconds, so the latencies
        // are unaffected while requests_per_second stays below 100 and says nothing about what the
        // server could do.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return figures_of(std::move(all), std::chrono::duration<double>(Clock::now() - began).count(), failures);
}

// A stand-in for ComfyUI fast enough not to be what is measured: two asio threads, keep-alive
// (closed after a request that says "Connection: close"), GET /view* answers with one shared large
// body, anything else with a history document.
class FastComfy {
public:
    // Binds port 0, so the system picks a free port and port() reads it back. The first accept has
    // to be queued before the threads start, because run() returns at once when an io_context has
    // no work.
    FastComfy(std::string history, std::shared_ptr<const std::string> view)
        : history_(std::move(history)), view_(std::move(view)) {
        acceptor_.open(tcp::v4());
        acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen(1024);
        accept();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // Stops the loop and joins the threads before the members go, since a running handler may
    // still use history_, view_ or the acceptor.
    ~FastComfy() {
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

private:
    using tcp = boost::asio::ip::tcp;
    // One client connection, which reads a head, writes a reply and reads again. The handler of
    // the pending operation holds the shared pointer that keeps it alive, so a handler that starts
    // nothing new lets the object go and its socket close. One operation is pending at a time, so
    // the two threads never work on the same connection at once.
    struct Connection : std::enable_shared_from_this<Connection> {
        Connection(FastComfy& o, tcp::socket s) : owner(o), socket(std::move(s)) {
            socket.set_option(tcp::no_delay(true));
        }
        void read() {
            boost::asio::async_read_until(
                socket, boost::asio::dynamic_buffer(input), "\r\n\r\n",
                [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                    // An error, such as the client closing a kept connection, starts no further
                    // operation, and the connection ends here.
                    if (!ec) self->answer(n);
                });
        }
        void answer(std::size_t n) {
            // n reaches to the end of the blank line, but the read may have brought in more.
            // Removing just the head keeps the rest for the next read(). No request body is
            // expected.
            const std::string head = input.substr(0, n);
            input.erase(0, n);
            // An exact, case-sensitive search, which the direct requests in main match because
            // they send this very text.
            const bool close = head.find("Connection: close") != std::string::npos;
            const bool view = head.rfind("GET /view", 0) == 0;
            const std::string& body = view ? *owner.view_ : owner.history_;
            // A member and not a local, because async_write does not copy the bytes its buffers
            // point to and they must last until the handler runs. The body needs no copy either:
            // it belongs to the owner, which outlives the write.
            reply_head = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                         (view ? "image/png" : "application/json") +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                         (close ? "Connection: close\r\n" : "") + "\r\n";
            const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(reply_head),
                                                                   boost::asio::buffer(body)};
            boost::asio::async_write(
                socket, buffers,
                [self = shared_from_this(), close](boost::system::error_code ec, std::size_t) {
                    if (ec) return;
                    if (close) {
                        boost::system::error_code ignored;
                        // Ends the sending side so that the client sees the end of the reply. The
                        // socket itself closes when this handler releases the connection.
                        self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                        return;
                    }
                    self->read();
                });
        }
        FastComfy& owner;
        tcp::socket socket;
        std::string input;
        std::string reply_head;
    };

    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            // The connection must be made as a shared pointer before read(), which calls
            // shared_from_this(). The local pointer may then go, as the pending read holds its
            // own.
            std::make_shared<Connection>(*this, std::move(socket))->read();
            accept();
        });
    }

    std::string history_;
    std::shared_ptr<const std::string> view_;
    // Declared before the acceptor, which is built on it, and so destroyed after it.
    boost::asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::vector<std::thread> threads_;
};

// proxy_comfy_request from 16 threads (the API's workers) straight to the stand-in: what a new
// connection per request costs against kept ones.
Figures proxy_calls(const service::ServiceState& state, support::HttpConnectionPool* pool, int total) {
    // The callers differ in `pool` alone: main passes null for the run with new connections and a
    // pool for the one with kept connections. Counting and timing work as in run(), without the
    // API server's own HTTP handling in between.
    std::vector<std::vector<double>> latencies(16);
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    const auto began = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < 16; ++w) {
        workers.emplace_back([&, w] {
            while (next.fetch_add(1) < total) {
                const auto start = Clock::now();
                const auto reply =
                    service::proxy_comfy_request(state, "GET", "/history/p1", {}, {}, {pool, {}});
                latencies[w].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                if (reply.status != 200) ++failures;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    std::vector<double> all;
    for (const auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
    return figures_of(std::move(all), std::chrono::duration<double>(Clock::now() - began).count(),
                      failures.load());
}

void print(const char* name, int total, const Figures& f) {
    std::printf("%-34s %6d requests  %8.0f req/s  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  failures %d\n",
                name, total, f.requests_per_second, f.p50_ms, f.p99_ms, f.max_ms, f.failures);
}

// Reads one field of the process status, in KiB. The key must include its colon; std::stoul skips
// the blanks after it and stops at the unit, so "VmRSS:   51200 kB" gives 51200. A field that is
// not found gives 0.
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
    // The values are unsigned, so a peak below the baseline has to be caught before subtracting,
    // or it would wrap to a huge number. A baseline of 51200 KiB and a peak of 61440 KiB print as
    // +10.0 MiB.
    std::printf("%-44s %-28s peak RSS +%6.1f MiB  %6.2f s\n", name, outcome.c_str(),
                (peak > before ? peak - before : 0) / 1024.0, seconds);
}

// Makes a source for a streamed request: `piece` comes `times` times, then `last` once, then empty
// strings. A large request thus needs the memory of one piece. The counters sit behind shared
// pointers because the lambda's own captures are const, and copies of the returned function
// therefore go on from the same place.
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

// A connection that ended without a reply is reported as "closed", to tell it from a refusal with
// a status.
std::string status_of(const testkit::RawHttpReply& reply) {
    return reply.received ? std::to_string(reply.status) : std::string("closed");
}

}  // namespace

// The goals are printed and not enforced: the exit code is 1 when the server does not start or no
// session can be read, and 0 otherwise, whatever the figures.
int main(int argc, char** argv) {
    // "replies": only the proxied route and the slow readers, for a quick look.
    const bool replies_only = argc > 1 && std::string(argv[1]) == "replies";
    testkit::TempHome home;
    const std::string fixtures = std::string(OM_TEST_FIXTURES) + "/figma/";
    support::Json workflows = support::Json::array();
    for (int i = 0; i < 50; ++i) {
        const std::string name = "workflow_" + std::to_string(i);
        // Odd numbers get the portrait workflow with its Houdini mapping file beside it, even ones
        // the plain workflow, so the list route meets 25 of each kind.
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
    // With port 0 the real port is known after start(), so requests are built from server.port().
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
    if (!replies_only) print("GET session", 20000, run(port, session_request, 20000, 200));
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
    if (!replies_only) print("GET workflows (50, ComfyUI down)", 400, run(port, workflows_request, 400, 200));

    // A history document of the size ComfyUI returns for a finished prompt with a few outputs.
    std::string history = R"({"p1": {"prompt": [1, "p1", {}], "outputs": {"9": {"images": [)";
    for (int i = 0; i < 12; ++i) {
        if (i > 0) history += ", ";
        // Counting from 10 keeps the names equally long, from ComfyUI_00010_.png to
        // ComfyUI_00021_.png.
        history += R"({"filename": "ComfyUI_000)" + std::to_string(10 + i) +
                   R"(_.png", "subfolder": "", "type": "output"})";
    }
    history += R"(]}}, "status": {"status_str": "success", "completed": true, "messages": []}}})";
    // Allocated and filled before the hostile cases, so its 256 MiB belong to their baseline and
    // do not show up as a rise.
    auto view = std::make_shared<std::string>(256 * kMiB, '\0');
    // Writes the low byte of the block number at the start of each 4 KiB block: block 1 gets 1,
    // and block 257 gets 1 again.
    for (std::size_t i = 0; i < view->size(); i += 4096) (*view)[i] = static_cast<char>(i >> 12);
    FastComfy comfy(history, view);
    state.comfyui_url = comfy.url();
    state.save();

    std::printf("\nProxied GET history/<id> (%zu-byte reply) against a fast ComfyUI stand-in\n",
                history.size());
    const std::string history_request =
        testkit::raw_http_request("GET", "/orvenmark/figma/history/p1", port, {bearer});
    const std::string direct_request =
        testkit::raw_http_request("GET", "/history/p1", comfy.port(), {"Connection: close"});
    // Both sides get the same number of clients and requests, so the ratio shows the cost of
    // passing through the API. At 8,500 against 10,000 requests per second it prints 0.85. The
    // unprinted runs of 200 are there to warm up each side.
    for (const int connections : {8, 64}) {
        run(comfy.port(), direct_request, 200, 200, connections);  // warm-up
        const Figures direct = run(comfy.port(), direct_request, 4000, 200, connections);
        run(port, history_request, 200, 200, connections);
        const Figures proxied = run(port, history_request, 4000, 200, connections);
        const std::string c = "-c" + std::to_string(connections);
        print(("  stand-in served directly " + c).c_str(), 4000, direct);
        print(("  through the API " + c).c_str(), 4000, proxied);
        std::printf("  ratio %s: throughput %.2f (goal >= 0.8), API p99/p50 %.1f (goal <= 3)\n", c.c_str(),
                    proxied.requests_per_second / direct.requests_per_second,
                    proxied.p99_ms / proxied.p50_ms);
    }
    {
        // Lives in its own block, so the kept connections are gone before the hostile cases
        // measure memory.
        support::HttpConnectionPool pool(16);
        print("  proxy calls, 16 threads, new connections", 4000, proxy_calls(state, nullptr, 4000));
        print("  proxy calls, 16 threads, kept connections", 4000, proxy_calls(state, &pool, 4000));
    }

    std::printf("\nHostile clients\n");
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string line_of_a(64 * 1024, 'a');
    if (!replies_only) {
        hostile("1 MiB header block (8-byte fields)", [&] {
            std::string request = "GET /orvenmark/figma/session HTTP/1.1\r\n" + host;
            // The field is 8 bytes long, and 131072 of them make exactly 1 MiB, held in memory as
            // one request.
            for (int i = 0; i < 131072; ++i) request += "X-A: b\r\n";
            return "-> " + status_of(testkit::raw_http_exchange(port, request + "\r\n"));
        });
        hostile("512 MiB of header lines, streamed", [&] {
            std::string fields;
            // 8192 fields of 8 bytes make a piece of 64 KiB, and 8192 such pieces make the 512 MiB
            // without the client ever holding them whole.
            for (int i = 0; i < 8192; ++i) fields += "X-A: b\r\n";
            return "-> " + status_of(testkit::raw_http_stream(
                               port, "GET /orvenmark/figma/session HTTP/1.1\r\n" + host,
                               repeated(fields, 8192, "\r\n")));
        });
        hostile("512 MiB request line, streamed", [&] {
            return "-> " +
                   status_of(testkit::raw_http_stream(port, "GET /orvenmark/figma/session?q=",
                                                      repeated(line_of_a, 8192, " HTTP/1.1\r\n\r\n")));
        });
        // Streams a POST body in pieces of 64 KiB. `framing` and `chunked` must agree, since one
        // sets the header and the other the form of the body.
        const auto upload = [&](const std::string& route, const std::string& framing, std::size_t pieces,
                                bool chunked) {
            const std::string head =
                testkit::raw_http_request("POST", "/orvenmark/figma/" + route, port, {bearer, framing});
            // The chunk size is written in hexadecimal: 10000 is 65536, the length of the data
            // after it. So 4800 pieces carry 300 MiB and 320 carry 20 MiB, both above the caps
            // named in their cases.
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
            // The request holds its own copy of the body. This one is given back before the
            // clients start, so that it does not add to the peak while the server handles the four
            // prompts.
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
    }
    hostile("8 readers of a 256 MiB view at 16 B/s", [&] {
        const std::string request =
            testkit::raw_http_request("GET", "/orvenmark/figma/view?filename=big.png", port, {bearer});
        std::vector<int> readers;
        for (int i = 0; i < 8; ++i) {
            readers.push_back(testkit::raw_http_connect(port));
            ::send(readers.back(), request.data(), request.size(), MSG_NOSIGNAL);
        }
        std::vector<std::size_t> received(readers.size(), 0);
        std::vector<bool> open(readers.size(), true);  // the reading thread's own
        // Shared with the probing loop on the main thread, hence atomic. The plain vectors around
        // it are written by the reading thread and read after the join.
        std::atomic<int> still_open{static_cast<int>(readers.size())};
        std::vector<int> statuses(readers.size(), 0);
        std::vector<double> closed_after(readers.size(), 0);
        std::atomic<bool> reading{true};
        const auto began_reading = Clock::now();
        std::thread slow([&] {
            while (reading) {
                bool any = false;
                for (std::size_t i = 0; i < readers.size(); ++i) {
                    if (!open[i]) continue;
                    char buffer[16];
                    // Takes at most 16 bytes without waiting, so a reader with nothing queued does
                    // not hold up the others. With the pause of one second per round this gives
                    // the 16 B/s.
                    const ssize_t n = ::recv(readers[i], buffer, sizeof buffer, MSG_DONTWAIT);
                    // The first 16 bytes are "HTTP/1.1 200 OK" and a carriage return, so the
                    // status is the three characters from offset 9. Once 12 bytes or more have
                    // arrived, later reads are body or header text and are not parsed.
                    if (n > 0 && received[i] < 12)
                        statuses[i] = std::atoi(std::string(buffer, n).substr(9, 3).c_str());
                    if (n > 0) received[i] += static_cast<std::size_t>(n);
                    // The server's end (a reset, or its side shut after the reply) shows before the
                    // bytes still queued for the reader are read.
                    pollfd p{readers[i], POLLRDHUP, 0};
                    const bool ended = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP));
                    // A result of 0 is the end of the stream. EAGAIN and EWOULDBLOCK mean that
                    // nothing is queued just now, so the reader stays open.
                    if (ended || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        open[i] = false;
                        closed_after[i] = std::chrono::duration<double>(Clock::now() - began_reading).count();
                        --still_open;
                        continue;
                    }
                    any = true;
                }
                if (!any || Clock::now() - began_reading > std::chrono::seconds(120)) break;
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
        // Measures from the main thread while the readers drain, until all of them are closed or
        // 120 s have passed.
        const Figures f = probe_sessions(
            port, [&] { return still_open > 0 && Clock::now() - began_reading < std::chrono::seconds(120); });
        // The reading thread may be in its pause, so the join can take up to about a second, which
        // the time computed next includes.
        reading = false;
        slow.join();
        const double cut_after = std::chrono::duration<double>(Clock::now() - began_reading).count();
        for (std::size_t i = 0; i < readers.size(); ++i) {
            ::close(readers[i]);
            std::printf("    reader %zu: %d, %zu bytes read, closed after %.0f s\n", i, statuses[i],
                        received[i], closed_after[i]);
        }
        char text[160];
        std::snprintf(text, sizeof text, "%s after %.0f s; session p99 %.2f ms, %d failed",
                      still_open > 0 ? "stopped" : "all closed", cut_after, f.p99_ms, f.failures);
        return std::string(text);
    });
    hostile("300 half heads reconnecting (256 slots)", [&] {
        // Belongs to this case's scope, so the flood lasts through the probing and ends when the
        // case returns.
        testkit::PartialHeadFlood flood(port, 300);
        const auto began = Clock::now();
        const Figures f =
            probe_sessions(port, [&] { return Clock::now() - began < std::chrono::seconds(4); });
        char text[160];
        std::snprintf(
            text, sizeof text,
            "session p50 %.2f ms, p99 %.2f ms, max %.0f ms, %d of %zu failed; %zu flood connections",
            f.p50_ms, f.p99_ms, f.max_ms, f.failures, f.count, flood.connections());
        return std::string(text);
    });
    // Last: its sessions push the bench's own out of the table.
    hostile("200 slow heads, then 1,000 sessions", [&] {
        // Opened before the run and closed after it, so the 200 unfinished heads are held for the
        // whole time the 1,000 requests take. The 8 bytes sent contain no line end, which leaves
        // even the request line incomplete.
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
