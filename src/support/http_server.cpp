#include "support/http_server.h"

#include "support/http_head.h"

#include "support/json_io.h"
#include "support/log.h"
#include "support/text.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace orvenmark::support {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// After an error reply the client may still be sending (a header flood, a body past its limit).
// Closing with unread input would reset the connection and could destroy the reply before the
// client reads it, so the rest is read and dropped for a short while first, within a byte cap.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8 * kMiB;
// Socket reads while a body arrives; the buffer also holds one chunk-size line of a chunked body.
constexpr std::size_t kBodyBufferBytes = 128 * 1024;
// A failed accept (out of file descriptors) is retried after this pause instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// A reply is written in pieces of at most this size, each with its own deadline, so the minimum
// rate is checked as the client reads rather than once for the whole reply.
constexpr std::size_t kWritePiece = 256 * 1024;
// Blocks of a held reply body: large enough that a big body is a few hundred allocations, small
// enough that a written block frees memory soon.
constexpr std::size_t kHeldBlock = 1024 * 1024;
constexpr int kSendBuffer = 256 * 1024;

using http_head::Framing;
using http_head::framing_of;
using http_head::is_field_value;
using http_head::is_token;
using http_head::parse_head;

HttpServerReply default_error_reply(int status, const std::string& message, const HttpServerRequest*) {
    return {status,
            {{"Content-Type", "application/json; charset=utf-8"}},
            dumps_python(Json{{"error", message}}, {})};
}

std::string serialize_head(const HttpServerReply& reply, std::size_t body_size) {
    std::vector<std::pair<std::string, std::string>> fields = reply.fields;
    const auto named = [&fields](std::string_view name) {
        return std::any_of(fields.begin(), fields.end(),
                           [&](const auto& f) { return text::iequals(f.first, name); });
    };
    if (!named("Content-Length")) fields.emplace_back("Content-Length", std::to_string(body_size));
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [](const auto& f) { return text::iequals(f.first, "Connection"); }),
                 fields.end());
    fields.emplace_back("Connection", "close");
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
        return text::lower(a.first) < text::lower(b.first);
    });
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http_reason_phrase(reply.status)) + "\r\n";
    for (const auto& [name, value] : fields) {
        // A value from elsewhere (a proxied Content-Type) must not break the reply into lines.
        if (!is_token(name) || !is_field_value(value)) continue;
        head += name + ": " + value + "\r\n";
    }
    return head + "\r\n";
}

// Worker threads that never make the server's stop wait: they are detached and share only the
// queue, and a stop drops the work that has not begun.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads) : state_(std::make_shared<State>()) {
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
            std::thread([state = state_] { run(*state); }).detach();
        }
    }
    ~WorkerPool() { shutdown(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->stopping) return;
            state_->jobs.push_back(std::move(job));
        }
        state_->work.notify_one();
    }

    void shutdown() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
            dropped.swap(state_->jobs);
        }
        state_->work.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable work;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
    };

    static void run(State& state) {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(state.mutex);
                state.work.wait(lock, [&] { return state.stopping || !state.jobs.empty(); });
                if (state.stopping) return;
                job = std::move(state.jobs.front());
                state.jobs.pop_front();
            }
            job();
        }
    }

    std::shared_ptr<State> state_;
};

class Connection;

}  // namespace

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
    HttpServerOptions options;
    std::shared_ptr<HttpReplyBudget> reply_budget;
    net::io_context io;
    // The acceptor and its retry timer live on one strand, which stop() posts to as well.
    tcp::acceptor acceptor{net::make_strand(io)};
    net::steady_timer accept_retry{acceptor.get_executor()};
    WorkerPool workers;
    std::atomic<std::size_t> connections{0};
    std::atomic<std::uint64_t> body_bytes{0};
    std::atomic<bool> stopping{false};
    int port = 0;
    std::mutex open_mutex;
    std::set<std::weak_ptr<Connection>, std::owner_less<std::weak_ptr<Connection>>> open;

    explicit Core(HttpServerOptions o)
        : options(std::move(o)),
          reply_budget(std::make_shared<HttpReplyBudget>(options.limits.reply_bytes_in_flight)),
          workers(options.limits.worker_threads) {
        if (!options.error_reply) options.error_reply = default_error_reply;
    }

    void accept();
    bool evict_longest_head();
    void close_waiting_connections();
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<HttpServer::Core> core, tcp::socket socket)
        : core_(std::move(core)), stream_(std::move(socket)), accepted_at_(std::chrono::steady_clock::now()) {
        // Replies go out in one write for head and body, or in large pieces: nothing is gained by
        // holding back a short last segment, and waiting for the client's delayed ACK costs 40 ms.
        beast::error_code ignored;
        stream_.socket().set_option(tcp::no_delay(true), ignored);
        // What the kernel has taken counts as written for the minimum rate, so its buffer is kept
        // small: a reader that takes nothing would otherwise earn minutes from the bytes queued for
        // it. Loopback peers need no more to be served at full speed.
        stream_.socket().set_option(net::socket_base::send_buffer_size(kSendBuffer), ignored);
    }

    ~Connection() {
        unregister();
        core_->body_bytes -= reserved_;
        core_->connections--;
    }

    void start() {
        {
            std::lock_guard lock(core_->open_mutex);
            core_->open.insert(weak_from_this());
        }
        stream_.expires_after(core_->options.limits.head_deadline);
        net::async_read_until(
            stream_, net::dynamic_buffer(head_, core_->options.limits.head_bytes), "\r\n\r\n",
            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_head(ec, n); });
    }

    // Read from the accepting strand: whether the connection could make room for a new one.
    bool awaiting_head() const { return awaiting_head_.load() && !evicted_.load(); }
    std::chrono::steady_clock::time_point accepted_at() const { return accepted_at_; }
    // Claims the connection for eviction; false when another accept has claimed it already.
    bool claim_for_eviction() { return !evicted_.exchange(true); }

    // On the connection's strand: ends a connection that still waits for its head.
    void close_if_awaiting_head() {
        if (awaiting_head_) {
            beast::error_code ignored;
            stream_.socket().close(ignored);
        }
    }

    // On the connection's strand: ends a connection that is waiting for input.
    void close_if_waiting() {
        if (phase_ == Phase::Reading || phase_ == Phase::Lingering) {
            beast::error_code ignored;
            stream_.socket().close(ignored);
        }
    }

    net::any_io_executor executor() { return stream_.get_executor(); }

    void unregister() {
        std::lock_guard lock(core_->open_mutex);
        core_->open.erase(weak_from_this());
    }

private:
    enum class Phase { Reading, Working, Writing, Lingering };

    const HttpServerLimits& limits() const { return core_->options.limits; }

    void on_head(beast::error_code ec, std::size_t n) {
        awaiting_head_ = false;
        if (ec == net::error::not_found) {
            if (head_.find("\r\n") == std::string::npos)
                return refuse(414, "Request target is too long.", false);
            return refuse(431, "Request head is too large.", false);
        }
        if (ec) return end();  // the deadline (the stream has closed itself), or the client went away
        const std::string_view head(head_.data(), n - 4);
        if (const auto error = parse_head(head, limits().head_fields, request_)) {
            return refuse(error->status, error->message, false);
        }
        leftover_ = head_.substr(n);
        head_.clear();
        head_.shrink_to_fit();
        HttpHeadDecision decision;
        try {
            decision = core_->options.on_head(request_);
        } catch (const std::exception& e) {
            qCWarning(lcService) << "HTTP request head handler failed:" << e.what();
            return refuse(500, "Internal error.", true);
        } catch (...) {
            return refuse(500, "Internal error.", true);
        }
        // A reply decided from the head leaves any body unread; the connection then lingers after
        // the reply, so the client is not reset before it has read the answer.
        input_done_ = nothing_unread();
        if (decision.reply) return write(std::move(*decision.reply));
        if (!decision.work) return refuse(500, "Internal error.", true);
        work_ = std::move(decision.work);
        if (!decision.reads_body) return run_work();
        read_body(decision.body_limit);
    }

    void read_body(std::size_t limit) {
        const Framing framing = framing_of(request_);
        if (framing.error) return refuse(framing.error->status, framing.error->message, true);
        if (!framing.chunked && framing.length == 0) return run_work();
        if (!framing.chunked && framing.length > limit)
            return refuse(413, "Request body is too large.", true);
        if (!framing.chunked && !reserve(framing.length))
            return refuse(503, "The server is busy; try again shortly.", true);
        chunked_ = framing.chunked;
        parser_.emplace();
        parser_->body_limit(limit);
        const std::string synthetic =
            chunked_ ? std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                     : "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(framing.length) + "\r\n\r\n";
        beast::error_code ec;
        parser_->put(net::buffer(synthetic), ec);
        if (ec || !parser_->is_header_done()) return refuse(500, "Internal error.", true);
        body_buffer_.emplace(kBodyBufferBytes);
        if (!leftover_.empty()) {
            const std::size_t copied =
                net::buffer_copy(body_buffer_->prepare(leftover_.size()), net::buffer(leftover_));
            body_buffer_->commit(copied);
            leftover_.clear();
        }
        body_started_ = std::chrono::steady_clock::now();
        const auto declared_mib = chunked_ ? 1 : (framing.length + kMiB - 1) / kMiB;
        stream_.expires_at(body_started_ + limits().body_deadline +
                           limits().body_deadline_per_mib * declared_mib);
        if (request_.version == 11 && text::iequals(request_.value("Expect"), "100-continue")) {
            continue_ = std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n");
            net::async_write(stream_, net::buffer(*continue_),
                             [self = shared_from_this()](beast::error_code e, std::size_t) {
                                 if (e) return self->end();
                                 self->read_body_part();
                             });
            return;
        }
        read_body_part();
    }

    void read_body_part() {
        http::async_read_some(
            stream_, *body_buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body_part(ec); });
    }

    void on_body_part(beast::error_code ec) {
        if (ec == http::error::body_limit) return refuse(413, "Request body is too large.", true);
        if (ec == beast::error::timeout || ec == net::error::operation_aborted) return end();
        if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset)
            return end();
        if (ec) return refuse(400, "Bad request.", true);
        if (chunked_) {
            const std::size_t received = parser_->get().body().size();
            if (!reserve(received)) return refuse(503, "The server is busy; try again shortly.", true);
            // A chunked body declares no size: it earns its time by what has arrived.
            stream_.expires_at(body_started_ + limits().body_deadline +
                               limits().body_deadline_per_mib * (received / kMiB + 1));
        }
        if (!parser_->is_done()) return read_body_part();
        request_.body = std::move(parser_->get().body());
        input_done_ = true;
        parser_.reset();
        body_buffer_.reset();
        run_work();
    }

    // Keeps the bytes of bodies held in memory by all connections under the server's budget.
    bool reserve(std::uint64_t total) {
        if (total <= reserved_) return true;
        const std::uint64_t more = total - reserved_;
        const std::uint64_t before = core_->body_bytes.fetch_add(more);
        if (before + more > limits().body_bytes_in_flight) {
            core_->body_bytes -= more;
            return false;
        }
        reserved_ = total;
        return true;
    }

    bool nothing_unread() const {
        if (!leftover_.empty()) return false;
        const Framing framing = framing_of(request_);
        return !framing.error && !framing.chunked && framing.length == 0;
    }

    void run_work() {
        phase_ = Phase::Working;
        stream_.expires_never();
        // The guard keeps the I/O threads alive until the reply has been handed back to them,
        // also after a stop; members go in reverse order, so the connection is released first.
        struct Job {
            net::executor_work_guard<net::io_context::executor_type> guard;
            std::shared_ptr<Connection> self;
        };
        auto job = std::make_shared<Job>(Job{net::make_work_guard(core_->io), shared_from_this()});
        request_.reply_budget = core_->reply_budget;
        core_->workers.post([job] {
            HttpServerReply reply;
            auto& self = *job->self;
            try {
                reply = self.work_(self.request_);
            } catch (const std::exception& e) {
                qCWarning(lcService) << "HTTP request failed:" << e.what();
                reply = self.core_->options.error_reply(500, "Internal error.", &self.request_);
            } catch (...) {
                reply = self.core_->options.error_reply(500, "Internal error.", &self.request_);
            }
            net::post(self.stream_.get_executor(),
                      [self = std::move(job->self), reply = std::move(reply)]() mutable {
                          self->write(std::move(reply));
                      });
        });
    }

    void refuse(int status, const std::string& message, bool head_known) {
        input_done_ = false;
        HttpServerReply reply;
        try {
            reply = core_->options.error_reply(status, message, head_known ? &request_ : nullptr);
        } catch (...) {
            reply = default_error_reply(status, message, nullptr);
        }
        write(std::move(reply));
    }

    void write(HttpServerReply reply) {
        phase_ = Phase::Writing;
        reply_body_ = std::move(reply.body);
        held_ = std::move(reply.held);
        reply_head_ = serialize_head(reply, reply_body_.size() + held_.size());
        if (request_.method == "HEAD") {
            reply_body_.clear();
            held_.clear();
        }
        write_started_ = std::chrono::steady_clock::now();
        written_ = 0;
        body_at_ = 0;
        // The head goes out with the first piece of the body, in one segment for a small reply.
        const std::size_t first = std::min(reply_body_.size(), kWritePiece);
        body_at_ = first;
        write_piece({net::buffer(reply_head_), net::buffer(reply_body_.data(), first)});
    }

    // Writes one piece whose deadline is what the minimum rate allows for everything written so
    // far and this piece, after the grace period.
    void write_piece(std::array<net::const_buffer, 2> buffers) {
        const std::uint64_t size = buffers[0].size() + buffers[1].size();
        const std::uint64_t rate = std::max<std::uint64_t>(limits().write_min_rate, 1);
        const auto allowance = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(written_ + size) / static_cast<double>(rate)));
        // A timer of our own rather than the stream's: a reader that fell behind is reset, so the
        // bytes queued for it are dropped at once instead of waiting in the kernel for it.
        stream_.expires_never();
        write_timer_.expires_at(write_started_ + limits().write_deadline + allowance);
        write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            beast::error_code ignored;
            self->stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);
            self->stream_.socket().close(ignored);
        });
        net::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return self->end();
            self->written_ += n;
            self->write_next();
        });
    }

    void write_next() {
        if (body_at_ < reply_body_.size()) {
            const std::size_t piece = std::min(reply_body_.size() - body_at_, kWritePiece);
            const std::size_t at = body_at_;
            body_at_ += piece;
            return write_piece({net::buffer(reply_body_.data() + at, piece), net::const_buffer()});
        }
        while (!held_.empty() && held_at_ >= held_.front().size()) {
            held_.pop_front();  // written: freed, its bytes given back to the budget
            held_at_ = 0;
        }
        if (!held_.empty()) {
            const std::string& block = held_.front();
            const std::size_t piece = std::min(block.size() - held_at_, kWritePiece);
            const std::size_t at = held_at_;
            held_at_ += piece;
            return write_piece({net::buffer(block.data() + at, piece), net::const_buffer()});
        }
        finish();
    }

    void finish() {
        write_timer_.cancel();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        reply_head_.clear();
        reply_body_ = std::string();
        held_.clear();
        if (input_done_ || core_->stopping) return end();
        phase_ = Phase::Lingering;
        stream_.expires_after(kLingerTime);
        linger();
    }

    void linger() {
        stream_.async_read_some(net::buffer(drain_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->lingered_ += n;
                                    if (ec || self->lingered_ >= kLingerBytes) return self->end();
                                    self->linger();
                                });
    }

    void end() {
        write_timer_.cancel();
        beast::error_code ignored;
        stream_.socket().close(ignored);
        unregister();
    }

    std::shared_ptr<HttpServer::Core> core_;
    beast::tcp_stream stream_;
    Phase phase_ = Phase::Reading;
    std::string head_;
    std::string leftover_;
    HttpServerRequest request_;
    HttpWork work_;
    bool chunked_ = false;
    bool input_done_ = true;
    std::uint64_t reserved_ = 0;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<beast::flat_buffer> body_buffer_;
    std::chrono::steady_clock::time_point body_started_;
    std::shared_ptr<const std::string> continue_;
    std::string reply_head_;
    std::string reply_body_;
    HttpHeldBody held_;
    net::steady_timer write_timer_{stream_.get_executor()};
    std::size_t body_at_ = 0;  // bytes of reply_body_ handed to writes
    std::size_t held_at_ = 0;  // bytes of the first held block handed to writes
    std::chrono::steady_clock::time_point write_started_;
    std::uint64_t written_ = 0;
    const std::chrono::steady_clock::time_point accepted_at_;
    std::atomic<bool> awaiting_head_{true};
    std::atomic<bool> evicted_{false};
    std::array<char, 16 * 1024> drain_{};
    std::size_t lingered_ = 0;
};

}  // namespace

void HttpServer::Core::accept() {
    acceptor.async_accept(
        net::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || self->stopping) return;
            if (ec) {
                qCWarning(lcService) << "HTTP server could not accept a connection:" << ec.message().c_str();
                self->accept_retry.expires_after(kAcceptRetry);
                self->accept_retry.async_wait([self](beast::error_code e) {
                    if (!e && !self->stopping) self->accept();
                });
                return;
            }
            if (self->connections.fetch_add(1) >= self->options.limits.max_connections &&
                !self->evict_longest_head()) {
                self->connections--;
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<Connection>(self, std::move(socket))->start();
            }
            self->accept();
        });
}

// A flood of clients that send part of a head and come back as soon as they are closed would
// otherwise keep every slot: the one that has waited longest for its head goes, so a client that
// sends its request at once always finds room. The evicted connection's slot is given back when it
// has closed, so for that moment the table holds one more than its bound.
bool HttpServer::Core::evict_longest_head() {
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lock(open_mutex);
        live.reserve(open.size());
        for (const auto& weak : open) {
            if (auto connection = weak.lock()) live.push_back(std::move(connection));
        }
    }
    // The references are dropped outside the lock: the last one runs the destructor, which takes it.
    std::shared_ptr<Connection> oldest;
    for (const auto& connection : live) {
        if (!connection->awaiting_head()) continue;
        if (!oldest || connection->accepted_at() < oldest->accepted_at()) oldest = connection;
    }
    if (!oldest || !oldest->claim_for_eviction()) return false;
    net::dispatch(oldest->executor(), [oldest] { oldest->close_if_awaiting_head(); });
    return true;
}

void HttpServer::Core::close_waiting_connections() {
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lock(open_mutex);
        for (const auto& weak : open) {
            if (auto connection = weak.lock()) live.push_back(std::move(connection));
        }
    }
    for (auto& connection : live) {
        // Each connection's state is touched only on its own strand.
        net::dispatch(connection->executor(), [connection] { connection->close_if_waiting(); });
    }
}

}  // namespace orvenmark::support

namespace orvenmark::support {

bool HttpReplyBudget::take(std::uint64_t bytes) {
    const std::uint64_t before = used_.fetch_add(bytes);
    if (before + bytes > limit_) {
        used_ -= bytes;
        return false;
    }
    return true;
}

void HttpReplyBudget::give_back(std::uint64_t bytes) {
    used_ -= bytes;
}

HttpHeldBody::HttpHeldBody(HttpHeldBody&& other) noexcept
    : budget_(std::move(other.budget_)),
      blocks_(std::move(other.blocks_)),
      size_(other.size_),
      taken_(other.taken_) {
    other.blocks_.clear();
    other.size_ = 0;
    other.taken_ = 0;
}

HttpHeldBody& HttpHeldBody::operator=(HttpHeldBody&& other) noexcept {
    if (this != &other) {
        clear();
        budget_ = std::move(other.budget_);
        blocks_ = std::move(other.blocks_);
        size_ = other.size_;
        taken_ = other.taken_;
        other.blocks_.clear();
        other.size_ = 0;
        other.taken_ = 0;
    }
    return *this;
}

bool HttpHeldBody::reserve(std::uint64_t total) {
    if (total <= taken_) return true;
    if (!budget_ || !budget_->take(total - taken_)) return false;
    taken_ = total;
    return true;
}

bool HttpHeldBody::append(const char* data, std::size_t size) {
    if (size == 0) return true;
    if (!reserve(size_ + size)) return false;
    size_ += size;
    while (size > 0) {
        if (blocks_.empty() || blocks_.back().size() >= kHeldBlock) {
            blocks_.emplace_back();
            blocks_.back().reserve(kHeldBlock);
        }
        const std::size_t n = std::min(size, kHeldBlock - blocks_.back().size());
        blocks_.back().append(data, n);
        data += n;
        size -= n;
    }
    return true;
}

void HttpHeldBody::pop_front() {
    const std::uint64_t n = blocks_.front().size();
    blocks_.pop_front();
    size_ -= n;
    taken_ -= n;
    if (budget_) budget_->give_back(n);
}

void HttpHeldBody::clear() {
    while (!blocks_.empty()) pop_front();
    if (budget_) budget_->give_back(taken_);
    taken_ = 0;
}

std::vector<std::string> HttpServerRequest::values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& [field, value] : fields) {
        if (text::iequals(field, name)) found.push_back(value);
    }
    return found;
}

std::string HttpServerRequest::value(std::string_view name) const {
    for (const auto& [field, value] : fields) {
        if (text::iequals(field, name)) return value;
    }
    return {};
}

bool HttpServerRequest::has(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const auto& f) { return text::iequals(f.first, name); });
}

HttpHeadDecision HttpHeadDecision::answer(HttpServerReply reply) {
    HttpHeadDecision decision;
    decision.reply = std::move(reply);
    return decision;
}

HttpHeadDecision HttpHeadDecision::read_body(std::size_t limit, HttpWork work) {
    HttpHeadDecision decision;
    decision.reads_body = true;
    decision.body_limit = limit;
    decision.work = std::move(work);
    return decision;
}

HttpHeadDecision HttpHeadDecision::no_body(HttpWork work) {
    HttpHeadDecision decision;
    decision.work = std::move(work);
    return decision;
}

std::string_view http_reason_phrase(int status) {
    if (status == 431) return "Request Header Fields Too Large";
    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    return reason == "<unknown-status>" ? std::string_view("Unknown") : reason;
}

HttpServer::HttpServer(HttpServerOptions options) : options_(std::move(options)) {}

HttpServer::~HttpServer() {
    stop();
}

bool HttpServer::running() const {
    return core_ != nullptr;
}

int HttpServer::port() const {
    return core_ ? core_->port : 0;
}

bool HttpServer::start() {
    if (core_) return true;
    auto core = std::make_shared<Core>(options_);
    beast::error_code ec;
    const auto address = net::ip::make_address(options_.address, ec);
    if (ec) return false;
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(options_.port));
    core->acceptor.open(endpoint.protocol(), ec);
    // Plain SO_REUSEADDR (a restart need not wait out TIME_WAIT), never SO_REUSEPORT, which would
    // let a second program share the port.
    if (!ec) core->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) core->acceptor.bind(endpoint, ec);
    if (!ec) core->acceptor.listen(options_.limits.listen_backlog, ec);
    if (ec) return false;
    core->port = core->acceptor.local_endpoint(ec).port();
    if (ec) return false;
    core->accept();
    // The I/O threads are detached and share the core: they end when the last connection has been
    // answered, so a stop never waits for them and no thread outlives what it uses.
    for (std::size_t i = 0; i < std::max<std::size_t>(options_.limits.io_threads, 1); ++i) {
        std::thread([core] {
            // A handler that throws (out of memory) must not end the thread: stop() relies on
            // the I/O threads to close the listening socket.
            for (;;) {
                try {
                    core->io.run();
                    return;
                } catch (const std::exception& e) {
                    qCWarning(lcService) << "HTTP server handler failed:" << e.what();
                } catch (...) {
                    qCWarning(lcService) << "HTTP server handler failed";
                }
            }
        }).detach();
    }
    core_ = std::move(core);
    return true;
}

void HttpServer::stop() {
    const std::shared_ptr<Core> core = std::move(core_);
    core_.reset();
    if (!core) return;
    try {
        std::promise<void> closed;
        net::post(core->acceptor.get_executor(), [&core, &closed] {
            core->stopping = true;
            beast::error_code ignored;
            core->acceptor.close(ignored);
            core->accept_retry.cancel();
            closed.set_value();
        });
        // Only the listening socket is waited for: once this returns the port is free again.
        closed.get_future().wait();
        core->close_waiting_connections();
        core->workers.shutdown();
    } catch (const std::exception& e) {
        qCWarning(lcService) << "HTTP server stop failed:" << e.what();
    }
}

}  // namespace orvenmark::support
