#pragma once
// A client that sends exactly the bytes given, for requests an ordinary client refuses to build
// (a wrong Host, a malformed Content-Length, a header without a body), and that reads until the
// server closes the connection.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace orvenmark::testkit {

struct RawHttpReply {
    bool received = false;          // a status line arrived
    bool closed_by_server = false;  // the server ended the connection after its reply
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string body;

    bool has_header(const std::string& lower_name) const;
    std::string header(const std::string& lower_name) const;  // first value, empty when absent
};

// A blocking socket connected to 127.0.0.1:port, or -1; the caller closes it.
int raw_http_connect(int port);

// Connects to 127.0.0.1:port, writes request as is, reads until EOF or the time-out.
RawHttpReply raw_http_exchange(int port, const std::string& request,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Writes head, then the pieces next_piece returns until it returns "", while watching for a reply:
// sending stops as soon as the server answers or closes, as a browser's upload does. *sent (when
// given) receives the number of bytes written after the head.
RawHttpReply raw_http_stream(int port, const std::string& head,
                             const std::function<std::string()>& next_piece, std::size_t* sent = nullptr,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// "METHOD target HTTP/1.1\r\n" + "Host: 127.0.0.1:<port>\r\n" (unless extra_headers names Host) +
// extra_headers (each "Name: value") + "\r\n" + body. No Content-Length is added.
std::string raw_http_request(const std::string& method, const std::string& target, int port,
                             const std::vector<std::string>& extra_headers = {},
                             const std::string& body = {});

// Clients that each send the start of a request head and nothing more, and connect again as soon
// as the server closes them: a flood that tries to keep every connection slot of a server. Runs on
// its own threads until destroyed.
class PartialHeadFlood {
public:
    PartialHeadFlood(int port, int clients);
    ~PartialHeadFlood();
    PartialHeadFlood(const PartialHeadFlood&) = delete;
    PartialHeadFlood& operator=(const PartialHeadFlood&) = delete;

    std::size_t connections() const { return connections_.load(); }  // made so far

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> connections_{0};
    std::vector<std::thread> threads_;
};

}  // namespace orvenmark::testkit
