#include "testkit/fake_http_server.h"

#include <QProcess>
#include <QStringList>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace orvenmark::testkit {

namespace {

std::string first_value(const std::multimap<std::string, std::string, httplib::detail::ci>& map,
                        const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A socket bound to 127.0.0.1 on a port the kernel picks; returns the port.
int bind_loopback(int fd) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw_errno("bind 127.0.0.1");
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw_errno("getsockname");
    return ntohs(address.sin_port);
}

int method_rank(const std::string& route_method, const std::string& method) {
    if (route_method == method) return 3;
    if (method == "HEAD" && route_method == "GET") return 2;
    if (route_method == "*") return 1;
    return 0;
}

// Exact paths rank above every prefix; a longer prefix above a shorter one; -1 is no match.
long path_rank(const std::string& route_path, const std::string& path) {
    if (route_path == path) return LONG_MAX;
    if (!route_path.empty() && route_path.back() == '*') {
        const std::string_view prefix(route_path.data(), route_path.size() - 1);
        if (std::string_view(path).substr(0, prefix.size()) == prefix)
            return static_cast<long>(prefix.size());
    }
    return -1;
}

// cpp-httplib listens with a backlog of 5: a burst of parallel clients overflows it and the kernel
// drops their SYNs, which costs each of them a one-second retransmit. The listening socket is
// protected in httplib::Server, hence this shim to widen the backlog after binding.
template <class Base>
class WideBacklog : public Base {
public:
    using Base::Base;
    void widen_backlog() { ::listen(this->svr_sock_, SOMAXCONN); }
};
using PlainServer = WideBacklog<httplib::Server>;
using TlsServer = WideBacklog<httplib::SSLServer>;

void widen_backlog(httplib::Server& server) {
    if (auto* plain = dynamic_cast<PlainServer*>(&server))
        plain->widen_backlog();
    else if (auto* tls = dynamic_cast<TlsServer*>(&server))
        tls->widen_backlog();
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    return first_value(headers, name);
}

std::string RecordedRequest::param(const std::string& name) const {
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

TlsFiles make_self_signed_certificate(const std::filesystem::path& dir, const std::string& name) {
    TlsFiles files{dir / (name + ".crt"), dir / (name + ".key")};
    std::filesystem::create_directories(dir);
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                              "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                              QString::fromStdString(files.private_key.string()), "-out",
                              QString::fromStdString(files.certificate.string())});
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0)
        throw std::runtime_error("openssl could not make a certificate: " + openssl.readAll().toStdString());
    return files;
}

FakeHttpServer::FakeHttpServer() : server_(std::make_unique<PlainServer>()), scheme_("http") {
    start();
}

FakeHttpServer::FakeHttpServer(const TlsFiles& tls)
    : server_(std::make_unique<TlsServer>(tls.certificate.c_str(), tls.private_key.c_str())),
      scheme_("https") {
    if (!server_->is_valid())
        throw std::runtime_error("FakeHttpServer: the certificate or key cannot be used");
    start();
}

void FakeHttpServer::start() {
    // Each server gets its own pool, so one test's slow handlers never starve another server.
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_->set_keep_alive_max_count(1);
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        dispatch(request, response);
    };
    const std::string any = ".*";
    server_->Get(any, handler).Post(any, handler).Put(any, handler);
    server_->Patch(any, handler).Delete(any, handler).Options(any, handler);

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("FakeHttpServer: cannot bind 127.0.0.1");
    widen_backlog(*server_);
    auto listen_returned = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([this, listen_returned] {
        server_->listen_after_bind();
        *listen_returned = true;
    });
    // stop() is a no-op until the accept loop runs, so the destructor could hang without this wait.
    // Connections made meanwhile already queue on the bound socket.
    while (!server_->is_running()) {
        if (*listen_returned) {
            thread_.join();
            throw std::runtime_error("FakeHttpServer: the server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeHttpServer::~FakeHttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::url(std::string_view path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeHttpServer::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.path == path; });
    routes_.push_back(Route{method, path, std::move(handler), std::chrono::milliseconds(0)});
}

void FakeHttpServer::reply(const std::string& method, const std::string& path, int status, std::string body,
                           std::string content_type, httplib::Headers headers) {
    route(method, path,
          [status, body = std::move(body), content_type = std::move(content_type),
           headers = std::move(headers)](const httplib::Request&, httplib::Response& response) {
              response.status = status;
              for (const auto& [name, value] : headers) response.set_header(name.c_str(), value);
              response.set_content(body, content_type.c_str());
          });
}

void FakeHttpServer::redirect(const std::string& method, const std::string& path, int status,
                              std::string location) {
    reply(method, path, status, "redirecting", "text/plain", {{"Location", std::move(location)}});
}

void FakeHttpServer::set_delay(const std::string& method, const std::string& path,
                               std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    for (auto& r : routes_) {
        if (r.method == method && r.path == path) {
            r.delay = delay;
            return;
        }
    }
    throw std::logic_error("FakeHttpServer::set_delay: no route " + method + " " + path);
}

bool FakeHttpServer::pause(std::chrono::milliseconds d) const {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, d, [this] { return stopping_; });
}

std::optional<FakeHttpServer::Route> FakeHttpServer::find_route(const std::string& method,
                                                                const std::string& path) const {
    std::lock_guard lock(mutex_);
    const Route* best = nullptr;
    std::pair<long, int> best_rank{-1, 0};
    for (const auto& r : routes_) {
        const std::pair<long, int> rank{path_rank(r.path, path), method_rank(r.method, method)};
        if (rank.first < 0 || rank.second == 0) continue;
        if (!best || rank > best_rank) {
            best = &r;
            best_rank = rank;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

void FakeHttpServer::dispatch(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest record;
    record.method = request.method;
    record.path = request.path;
    if (const auto mark = request.target.find('?'); mark != std::string::npos)
        record.query = request.target.substr(mark + 1);
    record.params = request.params;
    record.headers = request.headers;
    record.body = request.body;
    {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(record));
    }
    changed_.notify_all();

    const auto matched = find_route(request.method, request.path);
    if (!matched) {
        response.status = 404;
        response.set_content("no route", "text/plain");
        return;
    }
    if (matched->delay.count() > 0 && !pause(matched->delay)) {
        response.status = 503;
        response.set_content("stopping", "text/plain");
        return;
    }
    try {
        matched->handler(request, response);
    } catch (const std::exception& error) {
        response = httplib::Response();
        response.status = 500;
        response.set_content(error.what(), "text/plain");
    } catch (...) {
        response = httplib::Response();
        response.status = 500;
        response.set_content("unknown exception", "text/plain");
    }
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<RecordedRequest> FakeHttpServer::requests(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : log_)
        if (r.path == path) out.push_back(r);
    return out;
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return log_.size();
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return log_.size() >= count || stopping_; }) &&
           log_.size() >= count;
}

void FakeHttpServer::clear_requests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

FakeSilentServer::FakeSilentServer(Mode mode) : mode_(mode) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw_errno("socket");
    try {
        port_ = bind_loopback(listen_fd_);
        if (::listen(listen_fd_, 64) != 0) throw_errno("listen");
        if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw_errno("pipe");
    } catch (...) {
        ::close(listen_fd_);
        throw;
    }
    thread_ = std::thread([this] { serve(); });
}

FakeSilentServer::~FakeSilentServer() {
    const char wake = 'x';
    [[maybe_unused]] const auto written = ::write(wake_pipe_[1], &wake, 1);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

std::string FakeSilentServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeSilentServer::serve() {
    struct Connection {
        int fd;
        std::string head;
    };
    std::vector<Connection> open;
    while (true) {
        std::vector<pollfd> watched{{wake_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const auto& c : open) watched.push_back({c.fd, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (watched[0].revents) break;
        if (watched[1].revents & POLLIN) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                open.push_back({fd, {}});
                ++connections_;
            }
        }
        std::vector<Connection> still_open;
        for (std::size_t i = 0; i + 2 < watched.size(); ++i) {
            auto& c = open[i];
            if (watched[i + 2].revents == 0) {
                still_open.push_back(std::move(c));
                continue;
            }
            char buffer[4096];
            const auto n = ::read(c.fd, buffer, sizeof buffer);
            bool done = n <= 0;
            if (!done && mode_ == Mode::CloseAfterRequest) {
                c.head.append(buffer, static_cast<std::size_t>(n));
                done = c.head.find("\r\n\r\n") != std::string::npos;
            }
            if (done)
                ::close(c.fd);
            else
                still_open.push_back(std::move(c));
        }
        // Connections accepted in this round were not polled yet; keep them.
        for (std::size_t i = watched.size() - 2; i < open.size(); ++i)
            still_open.push_back(std::move(open[i]));
        open = std::move(still_open);
    }
    for (const auto& c : open) ::close(c.fd);
}

int refused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno("socket");
    int port = 0;
    try {
        port = bind_loopback(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return port;
}

}  // namespace orvenmark::testkit
