#pragma once
// Blocking HTTP for worker threads (libcurl). Never call it from the UI thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::support {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// libcurl transfer handles kept between requests, each with the connections it has open, so that
// requests to the same server reuse a connection (HTTP keep-alive) instead of opening one each time.
// Any number of threads may share one pool; a handle serves one request at a time, and at most
// max_idle of them are kept while idle. A kept connection the server has closed is noticed by
// libcurl, which opens a new one.
class HttpConnectionPool {
public:
    explicit HttpConnectionPool(std::size_t max_idle);
    ~HttpConnectionPool();
    HttpConnectionPool(const HttpConnectionPool&) = delete;
    HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

    struct Handles;
    std::unique_ptr<Handles> take();                   // an idle handle, or a new one
    void give_back(std::unique_ptr<Handles> handles);  // kept when there is room, else closed
    std::size_t idle() const;

private:
    const std::size_t max_idle_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Handles>> idle_;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds total_timeout{30000};  // 0: none
    std::chrono::milliseconds stall_timeout{0};      // 0: none; else abort when no byte arrives for this long
    bool follow_redirects = true;
    int max_redirects = 5;
    // http_request only: a reply body longer than this ends the transfer as it arrives (a Local
    // error saying "larger than", nothing kept), so a server cannot make the caller hold more than
    // it expects. A Content-Length above it ends the transfer before the body; a smaller one is not
    // trusted either: the bytes are counted as they come. Every fetch of outside bytes sets one.
    std::optional<std::size_t> max_body_bytes;
    // When given (it must outlive the call), the transfer runs on one of the pool's handles and its
    // connection stays open for the next request; otherwise each request has a connection of its own.
    HttpConnectionPool* connection_pool = nullptr;
};

enum class HttpErrorKind {
    None,       // a reply arrived (any status; see HttpResponse::ok)
    NoReply,    // resolve, connect, TLS, time-out, stall, reset, empty reply or a redirect loop:
                // the server gave no usable reply
    Cancelled,  // the progress callback asked to stop
    Local,      // bad URL or argument, local file error, size or digest mismatch
};

struct HttpResponse {
    HttpErrorKind error_kind = HttpErrorKind::None;
    long status = 0;
    std::string body;
    HttpHeaders headers;  // names lower-cased, in arrival order (of the final reply)
    std::string error;    // readable reason when error_kind != None or status >= 400
    std::string final_url;
    // NoReply before any connection was made (refused, unreachable, name not resolved, time-out
    // while connecting): the server never saw the request, so another address may be tried.
    // False for a reply cut short or a time-out while waiting for the answer.
    bool connect_failed = false;
    // A Local error because the body passed request.max_body_bytes.
    bool body_too_large = false;

    bool replied() const { return error_kind == HttpErrorKind::None; }
    bool ok() const { return replied() && status >= 200 && status < 300; }
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first match
};

// Sends one request. Redirects are followed by hand: headers that may carry credentials
// (everything but a small safe list such as User-Agent, Accept, Content-Type) are dropped when the
// redirect leaves the original scheme, host or port; a redirect from https to plain http is refused
// (a Local error) unless it goes to a loopback host. 303, and 301/302 after a POST, continue as a GET
// without the body; 307/308 keep method and body. The CA bundle is SSL_CERT_FILE when set (read at
// each request), else the system's. total_timeout covers all redirects together. Loopback addresses
// never go through a proxy named in the environment.
HttpResponse http_request(const HttpRequest& request);

// http_request, but the final reply's status and headers go to on_headers (when given) before its
// body, and the body is handed to on_data as it arrives instead of being kept (max_body_bytes is not
// applied); either returning false ends the transfer with a Local error.
HttpResponse http_request_streamed(
    const HttpRequest& request,
    const std::function<bool(long status, const HttpHeaders& headers)>& on_headers,
    const std::function<bool(const char* data, std::size_t size)>& on_data);

// request.total_timeout bounds the whole download: for large files set it to 0 and rely on
// request.stall_timeout. The destination's folder must exist; on any failure the .part file is
// removed and an existing destination is left as it was. The bytes are hashed and written in blocks
// of 1 MiB by two threads of the download's own while the next ones arrive (at most 16 MiB held);
// the progress callback still runs on the calling thread.
struct DownloadRequest {
    HttpRequest request;
    std::filesystem::path destination;           // written as <destination>.part, renamed when complete
    std::optional<std::string> expected_sha256;  // hex; a mismatch fails and removes the .part file
    std::optional<std::uint64_t> expected_size;
    // Called with (bytes so far, total or -1 when unknown) on the calling thread, at most every
    // few tens of milliseconds and once at the end; return false to cancel.
    std::function<bool(std::int64_t, std::int64_t)> progress;
};

struct DownloadResult {
    HttpResponse response;  // body stays empty; status, headers and error as for http_request
    std::string sha256;     // of the bytes received, computed while streaming
    std::uint64_t bytes = 0;
    bool ok = false;  // 2xx, complete, size and digest as expected, renamed into place
};

DownloadResult download_to_file(const DownloadRequest& request);

// Parses scheme, host and port of a URL (port defaulted from the scheme); nothing when malformed.
struct UrlParts {
    std::string scheme;  // lower-case
    std::string host;    // lower-case, without brackets
    int port = 0;
    std::string path_and_query;
};
std::optional<UrlParts> parse_url(std::string_view url);
bool is_loopback_host(std::string_view host);

}  // namespace orvenmark::support
