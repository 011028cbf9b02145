#pragma once
// Blocking HTTP for worker threads (libcurl). Never call it from the UI thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::support {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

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
    // error, nothing kept), so a server cannot make the caller hold more than it expects.
    std::optional<std::size_t> max_body_bytes;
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
