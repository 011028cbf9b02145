#pragma once
// A small HTTP/1.x server for the loopback servers the Manager runs (the Figma plugin's API, the
// browser sign-in callback). Each connection carries one request and is closed after the reply.
//
// Every request is bounded before it can cost much: the head is read into a buffer of at most
// HttpServerLimits::head_bytes within one deadline, the body is read only when the handler asks for
// it and only up to the limit the handler gives (Content-Length and chunked alike), and the number
// of open connections is capped (when the table is full, the connection that has waited longest for
// its head makes room). Reads are asynchronous on a few I/O threads, so a slow client holds a
// socket, not a thread; the handler's blocking work runs on a bounded pool of worker threads.
// Replies are written at the client's pace within a minimum rate; a large reply body held for a
// client (one passed on from another server) counts against one server-wide budget.
//
//   HttpServerOptions options;
//   options.on_head = [](const HttpServerRequest& head) -> HttpHeadDecision {
//       if (head.method != "POST") return HttpHeadDecision::answer({404, {}, "..."});
//       return HttpHeadDecision::read_body(1 << 20, [](HttpServerRequest& request) { ... });
//   };
//   HttpServer server(options);
//   server.start();
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvenmark::support {

// Bytes of reply bodies held in memory for clients by all connections of one server together.
class HttpReplyBudget {
public:
    explicit HttpReplyBudget(std::uint64_t limit) : limit_(limit) {}
    bool take(std::uint64_t bytes);  // false (nothing taken) when it would pass the limit
    void give_back(std::uint64_t bytes);
    std::uint64_t used() const { return used_.load(); }
    std::uint64_t limit() const { return limit_; }

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> used_{0};
};

// A reply body too large to copy around (one passed on from another server): kept in blocks whose
// bytes are taken from a reply budget as they arrive, and freed and given back one by one as the
// server writes them, so a slow reader holds less and less.
class HttpHeldBody {
public:
    HttpHeldBody() = default;
    explicit HttpHeldBody(std::shared_ptr<HttpReplyBudget> budget) : budget_(std::move(budget)) {}
    ~HttpHeldBody() { clear(); }
    HttpHeldBody(HttpHeldBody&& other) noexcept;
    HttpHeldBody& operator=(HttpHeldBody&& other) noexcept;
    HttpHeldBody(const HttpHeldBody&) = delete;
    HttpHeldBody& operator=(const HttpHeldBody&) = delete;

    // Takes the budget for a body of this total size at once (false, taking nothing, when it has
    // no room), so a body whose size is announced is refused before any of it is fetched.
    bool reserve(std::uint64_t total);
    // False, keeping nothing of data, when the budget has no room for it (or there is none).
    bool append(const char* data, std::size_t size);
    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear();  // frees every block and gives its bytes back

    // For the server: the next block to write, and its release once written.
    const std::string& front() const { return blocks_.front(); }
    void pop_front();

private:
    std::shared_ptr<HttpReplyBudget> budget_;
    std::deque<std::string> blocks_;
    std::uint64_t size_ = 0;   // bytes in blocks_
    std::uint64_t taken_ = 0;  // bytes taken from the budget: size_, or more after reserve()
};

// One request as it came: nothing percent-decoded, field names as sent, values without the blanks
// around them. The body is filled in only for work that asked for it.
struct HttpServerRequest {
    std::string method;
    std::string target;
    int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    // The server's budget for reply bodies the work holds in an HttpHeldBody (set before the work runs).
    std::shared_ptr<HttpReplyBudget> reply_budget;

    std::vector<std::string> values(std::string_view name) const;  // every value of a field, any letter case
    std::string value(std::string_view name) const;                // the first value, or ""
    bool has(std::string_view name) const;
};

// A reply: the server adds Content-Length (unless the fields give one) and "Connection: close";
// fields are written in the order of their names, as the earlier server of this API wrote them.
struct HttpServerReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    HttpHeldBody held{};  // written after body
};

using HttpWork = std::function<HttpServerReply(HttpServerRequest&)>;

// What the handler makes of a request head. It runs on an I/O thread and must not block.
struct HttpHeadDecision {
    std::optional<HttpServerReply> reply;  // answer at once; no body is read
    bool reads_body = false;               // otherwise: read a body first (when true) ...
    std::size_t body_limit = 0;            // ... of at most this many bytes (413 past it) ...
    HttpWork work;                         // ... then run this on a worker thread

    static HttpHeadDecision answer(HttpServerReply reply);
    static HttpHeadDecision read_body(std::size_t limit, HttpWork work);
    static HttpHeadDecision no_body(
        HttpWork work);  // work without reading a body (one sent anyway is dropped)
};

// The bounds every server of ours keeps, each with its reason.
// Request line and all fields. Real clients send 1-2 KiB; 64 KiB leaves room for long query strings
// while a header flood costs at most this much per connection (refused with 431).
inline constexpr std::size_t HTTP_SERVER_HEAD_BYTES = 64 * 1024;
// Header fields per request; browsers send about twenty (refused with 431).
inline constexpr std::size_t HTTP_SERVER_HEAD_FIELDS = 100;
// The whole head must arrive within this time however it is split up, so a client sending a byte
// now and then is closed after it rather than holding its connection for ever.
inline constexpr std::chrono::milliseconds HTTP_SERVER_HEAD_DEADLINE{10000};
// A body must arrive within this time plus the time per MiB of its declared size (for a chunked
// body: of what has arrived so far), i.e. at about 1 MiB/s or faster after a grace period.
inline constexpr std::chrono::milliseconds HTTP_SERVER_BODY_DEADLINE{10000};
inline constexpr std::chrono::milliseconds HTTP_SERVER_DEADLINE_PER_MIB{1000};
// A reply is written at the client's pace, but after this grace period the client must have taken
// at least HTTP_SERVER_WRITE_MIN_RATE bytes per second on average, or the connection is closed: a
// reader that takes a byte now and then cannot hold its reply (and the memory behind it) for long.
inline constexpr std::chrono::milliseconds HTTP_SERVER_WRITE_GRACE{10000};
inline constexpr std::uint64_t HTTP_SERVER_WRITE_MIN_RATE = 64 * 1024;
// Open connections. A connection still reading its head costs at most HTTP_SERVER_HEAD_BYTES, so
// 256 of them stay under 16 MiB, and loopback peers use a handful at a time. When all are taken, a
// new connection closes the one that has spent longest on its head (a client that sends its
// request at once is never the oldest); when none is reading its head, the new one is closed at
// once, so the listener never stalls.
inline constexpr std::size_t HTTP_SERVER_MAX_CONNECTIONS = 256;
// Bytes of request bodies held in memory by all connections together. Bodies are read whole
// before their work runs, so without this a few hundred large uploads at once could take tens of
// GiB; past it a body is refused with 503 until others are done.
inline constexpr std::uint64_t HTTP_SERVER_BODY_BYTES_IN_FLIGHT = 1024ull * 1024 * 1024;
// Bytes of held reply bodies (HttpHeldBody) for all connections together: what the largest file a
// plugin moves (256 MiB) needs, so however many clients read slowly the replies cost at most this
// much; past it the work refuses with 503 until written replies have given their bytes back.
inline constexpr std::uint64_t HTTP_SERVER_REPLY_BYTES_IN_FLIGHT = 256ull * 1024 * 1024;
// Threads that read and write sockets; they never block, so two keep up with loopback traffic.
inline constexpr std::size_t HTTP_SERVER_IO_THREADS = 2;
// Threads that run the handlers' blocking work (network calls, disk reads); work past them waits
// in a queue that the connection bound keeps small.
inline constexpr std::size_t HTTP_SERVER_WORKER_THREADS = 16;
// The kernel's queue of connections not accepted yet: as many as may be open, so a burst of parallel
// clients up to the connection bound never loses a SYN (which costs the client a one-second retry).
inline constexpr int HTTP_SERVER_LISTEN_BACKLOG = static_cast<int>(HTTP_SERVER_MAX_CONNECTIONS);

struct HttpServerLimits {
    std::size_t head_bytes = HTTP_SERVER_HEAD_BYTES;
    std::size_t head_fields = HTTP_SERVER_HEAD_FIELDS;
    std::chrono::milliseconds head_deadline = HTTP_SERVER_HEAD_DEADLINE;
    std::chrono::milliseconds body_deadline = HTTP_SERVER_BODY_DEADLINE;
    std::chrono::milliseconds body_deadline_per_mib = HTTP_SERVER_DEADLINE_PER_MIB;
    std::chrono::milliseconds write_deadline = HTTP_SERVER_WRITE_GRACE;  // the grace period
    std::uint64_t write_min_rate = HTTP_SERVER_WRITE_MIN_RATE;           // bytes per second
    std::size_t max_connections = HTTP_SERVER_MAX_CONNECTIONS;
    std::uint64_t body_bytes_in_flight = HTTP_SERVER_BODY_BYTES_IN_FLIGHT;
    std::uint64_t reply_bytes_in_flight = HTTP_SERVER_REPLY_BYTES_IN_FLIGHT;
    std::size_t io_threads = HTTP_SERVER_IO_THREADS;
    std::size_t worker_threads = HTTP_SERVER_WORKER_THREADS;
    int listen_backlog = HTTP_SERVER_LISTEN_BACKLOG;
};

// The server's own refusals (a head too large, a malformed request, a body past its limit, a
// deadline): status, a message for the client and, when it was read, the request's head.
using HttpErrorReply =
    std::function<HttpServerReply(int status, const std::string& message, const HttpServerRequest* head)>;

struct HttpServerOptions {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: a free port (see HttpServer::port)
    HttpServerLimits limits;
    std::function<HttpHeadDecision(const HttpServerRequest& head)> on_head;
    HttpErrorReply error_reply;  // nothing: {"error": message} as JSON
};

// stop() closes the listening socket and every connection that waits for input, and returns
// without waiting for work in progress: such a request is still answered when its work ends.
class HttpServer {
public:
    explicit HttpServer(HttpServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    bool start();  // false when the address cannot be bound; true when it already runs
    void stop();   // never fails
    bool running() const;
    int port() const;  // the bound port, 0 while stopped

    struct Core;

private:
    HttpServerOptions options_;
    std::shared_ptr<Core> core_;
};

// The reason phrase written after a status code ("Not Found"); "Unknown" for codes without one.
std::string_view http_reason_phrase(int status);

}  // namespace orvenmark::support
