#include "testkit/raw_http.h"
#include "support/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

namespace orvenmark::testkit {

namespace {

using text::lower;
std::string strip(std::string_view line) {
    return text::trim(line);
}

void parse_reply(const std::string& raw, RawHttpReply& reply) {
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return;
    const std::string head = raw.substr(0, head_end);
    reply.body = raw.substr(head_end + 4);
    std::size_t line_start = 0;
    bool first = true;
    while (line_start <= head.size()) {
        std::size_t line_end = head.find("\r\n", line_start);
        if (line_end == std::string::npos) line_end = head.size();
        const std::string line = head.substr(line_start, line_end - line_start);
        if (first) {
            reply.status_line = line;
            const std::size_t space = line.find(' ');
            if (space != std::string::npos) reply.status = std::atoi(line.c_str() + space + 1);
            reply.received = reply.status > 0;
            first = false;
        } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            reply.headers.emplace_back(lower(line.substr(0, colon)), strip(line.substr(colon + 1)));
        }
        line_start = line_end + 2;
    }
}

}  // namespace

bool RawHttpReply::has_header(const std::string& lower_name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower_name; });
}

std::string RawHttpReply::header(const std::string& lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name) return value;
    }
    return {};
}

int raw_http_connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// Reads until the server closes or the deadline passes, then closes fd.
RawHttpReply read_reply(int fd, std::chrono::steady_clock::time_point deadline) {
    RawHttpReply reply;
    std::string raw;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            reply.closed_by_server = true;
            break;
        }
        if (n < 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    parse_reply(raw, reply);
    return reply;
}

}  // namespace

RawHttpReply raw_http_exchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
    const int fd = raw_http_connect(port);
    if (fd < 0) return {};
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return read_reply(fd, std::chrono::steady_clock::now() + timeout);
}

RawHttpReply raw_http_stream(int port, const std::string& head,
                             const std::function<std::string()>& next_piece, std::size_t* sent,
                             std::chrono::milliseconds timeout) {
    if (sent) *sent = 0;
    const int fd = raw_http_connect(port);
    if (fd < 0) return {};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string pending = head;
    bool in_head = true;
    for (;;) {
        if (pending.empty()) {
            pending = next_piece ? next_piece() : std::string();
            in_head = false;
            if (pending.empty()) break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;  // the server answered or gave up
        const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        if (sent && !in_head) *sent += static_cast<std::size_t>(n);
        pending.erase(0, static_cast<std::size_t>(n));
    }
    return read_reply(fd, deadline);
}

std::string raw_http_request(const std::string& method, const std::string& target, int port,
                             const std::vector<std::string>& extra_headers, const std::string& body) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    const bool names_host = std::any_of(extra_headers.begin(), extra_headers.end(), [](const std::string& h) {
        return lower(h.substr(0, 5)) == "host:";
    });
    if (!names_host) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const std::string& header : extra_headers) {
        if (!header.empty()) text += header + "\r\n";
    }
    return text + "\r\n" + body;
}

PartialHeadFlood::PartialHeadFlood(int port, int clients) {
    for (int i = 0; i < clients; ++i) {
        threads_.emplace_back([this, port] {
            while (!stop_) {
                const int fd = raw_http_connect(port);
                if (fd < 0) {  // the server is gone: try again without spinning a core
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                ++connections_;
                ::send(fd, "GET /orv", 8, MSG_NOSIGNAL);
                pollfd p{fd, POLLIN, 0};
                while (!stop_ && ::poll(&p, 1, 50) == 0) {
                }
                ::close(fd);
            }
        });
    }
}

PartialHeadFlood::~PartialHeadFlood() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
}

}  // namespace orvenmark::testkit
