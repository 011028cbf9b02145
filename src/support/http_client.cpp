/*
 * Sends HTTP requests through libcurl and hands the reply to a caller's callbacks, to a string, or
 * to a file that is verified before it is committed. Each entry point fills a BodySink and calls
 * exchange, which checks the request and runs one HopTransfer per address. Redirects are followed
 * here rather than by libcurl, so that exchange decides which method, body and headers go along.
 * libcurl's callbacks gather the headers and pass only the final reply's body to the sink, which
 * can stop the transfer by returning false. Failures come back as an error kind and text in the
 * response.
 */
#include "support/http_client.h"
#include "support/text.h"

#include "support/part_file.h"
#include "support/sha256.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

namespace orvenmark::support {

namespace {

using Clock = std::chrono::steady_clock;

// How often the transfer loop wakes up when nothing happens on the socket; it bounds how late a
// stall is noticed.
constexpr std::chrono::milliseconds kPollInterval{25};
// Download progress is reported at most this often (and once at the end), so a caller that forwards
// it to the UI thread is not flooded with one event per network chunk.
constexpr std::chrono::milliseconds kProgressInterval{50};
// libcurl's default of 16 KiB makes a large download cost one receive call per 16 KiB; with this
// much the loopback and fast links hand over far larger pieces per call.
constexpr long kDownloadReceiveBuffer = 512 * 1024;

using text::iequals;
using text::lower;
using text::trim;

// call_once lets threads race to the first request while the library is initialised a single time.
// The result is kept, so a failed start is reported to each later request and not tried again.
const CURLcode& curl_global_status() {
    static std::once_flag once;
    static CURLcode status = CURLE_OK;
    std::call_once(once, [] { status = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return status;
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed init needs no special case
// in this deleter or the ones below.
struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// libcurl allocates the string, so it is copied and then released with curl_free, not free or
// delete. A part the URL does not have, such as a missing query, gives nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

// Resolves a Location value (absolute, or relative to base) as a browser does.
std::optional<std::string> resolve_reference(const std::string& base, const std::string& reference) {
    std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    // Setting a URL on a handle that already holds one resolves it against the old one, so the
    // base has to go in first. With base path /a/b.txt, the reference c.txt gives /a/c.txt.
    if (reference.empty() || curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    return url_part(handle.get(), CURLUPART_URL);
}

// The URL as it may appear in an error text: no user name, password or query, which can carry secrets.
std::string describe_url(const std::string& url) {
    const auto parts = parse_url(url);
    if (!parts) return "the given address";
    // parse_url strips the brackets of an IPv6 host, so a colon inside the host is the sign that
    // they must be put back before the port is appended.
    const bool v6 = parts->host.find(':') != std::string::npos;
    std::string path = parts->path_and_query.substr(0, parts->path_and_query.find('?'));
    return parts->scheme + "://" + (v6 ? "[" + parts->host + "]" : parts->host) + ":" +
           std::to_string(parts->port) + path;
}

// "8 MiB" for whole mebibytes, else the number of bytes.
std::string describe_size(std::size_t bytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
    // 8388608 gives "8 MiB", while 1572864, one and a half mebibytes, is not a whole multiple and
    // gives "1572864 bytes".
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
}

bool is_safe_header_value(std::string_view value) {
    // The length 3 is given because the set contains a NUL, where a plain C string would end. A
    // line break in a value would start a new header line, and a NUL would cut the value short
    // when it is passed on with c_str().
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Headers that carry no credentials and may follow a redirect to another scheme, host or port.
bool survives_origin_change(std::string_view name) {
    // A list of what may stay, so a name it does not know, such as a caller's own key header, is
    // dropped along with Authorization and Cookie.
    static constexpr std::array<std::string_view, 7> kSafe = {
        "user-agent",    "accept", "accept-language", "accept-encoding", "content-type",
        "cache-control", "range"};
    return std::any_of(kSafe.begin(), kSafe.end(),
                       [&](std::string_view safe) { return iequals(safe, name); });
}

// These headers would be wrong once a redirect has turned the request into a GET without a body.
bool describes_body(std::string_view name) {
    return iequals(name, "content-type") || iequals(name, "content-length") ||
           iequals(name, "content-encoding");
}

// Other 3xx replies, such as 304, are not redirects to follow and are handed to the caller as they
// are.
bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Relies on parse_url, which lowercases scheme and host and fills in the default port: an https
// address with no port and one with :443 compare equal.
bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Where the final reply's body goes. on_headers sees the status and headers of the reply that is
// handed back (never of a redirect being followed); returning false from either call aborts the
// transfer with abort_kind and abort_error.
struct BodySink {
    std::function<bool(long status, const HttpHeaders& headers)> on_headers;
    std::function<bool(const char* data, std::size_t size)> on_data;
    // Read only after a refusal. A sink call that returns false may set both fields first;
    // otherwise these values are what the caller sees.
    HttpErrorKind abort_kind = HttpErrorKind::Local;
    std::string abort_error;
    long receive_buffer_bytes = 0;  // libcurl's receive buffer; 0 keeps its default
};

// The request as it stands for the next address. exchange rewrites it between redirects, and a
// transfer only reads it.
struct Hop {
    std::string method;
    std::string url;
    HttpHeaders headers;
    std::string body;
};

// status, reason and headers are filled in before the sink is asked, so exchange can report them
// even when the sink refuses the reply.
struct HopOutcome {
    CURLcode code = CURLE_OK;
    std::string curl_error;
    bool stalled = false;
    bool sink_aborted = false;
    long status = 0;
    std::string reason;
    HttpHeaders headers;
    std::optional<std::string> redirect_url;  // set when this reply is a redirect to follow
    bool connected = false;                   // a connection to the server was completed
};

}  // namespace

struct HttpConnectionPool::Handles {
    std::unique_ptr<CURL, CurlEasyDeleter> easy{curl_easy_init()};
    // The multi handle owns the connection cache: it is kept with its easy handle.
    std::unique_ptr<CURLM, CurlMultiDeleter> multi{curl_multi_init()};
};

HttpConnectionPool::HttpConnectionPool(std::size_t max_idle) : max_idle_(max_idle) {}

HttpConnectionPool::~HttpConnectionPool() = default;

// Hands out the pair returned last, or a new one when none is idle. The caller owns it until
// give_back, so two transfers never share a handle. The lock covers only the list, and new handles
// are made after it is released.
std::unique_ptr<HttpConnectionPool::Handles> HttpConnectionPool::take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto handles = std::move(idle_.back());
            idle_.pop_back();
            return handles;
        }
    }
    return std::make_unique<Handles>();
}

void HttpConnectionPool::give_back(std::unique_ptr<Handles> handles) {
    // Handles whose creation failed are not kept, or a later request would be given them in place
    // of a fresh attempt.
    if (!handles || !handles->easy || !handles->multi) return;
    // Forgets every option of the last request (its buffers are gone) but keeps the connections.
    curl_easy_reset(handles->easy.get());
    std::lock_guard lock(mutex_);
    // Once max_idle_ pairs are waiting, this one is destroyed on return, and its cached
    // connections close with it. A limit of 0 keeps none.
    if (idle_.size() < max_idle_) idle_.push_back(std::move(handles));
}

std::size_t HttpConnectionPool::idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

namespace {

// The handles of one transfer: borrowed from a pool (and given back afterwards), or made for it.
class PooledHandles {
public:
    // Without a pool the handles live for this one transfer, so the next request has to connect
    // again.
    explicit PooledHandles(HttpConnectionPool* pool)
        : pool_(pool), handles_(pool ? pool->take() : std::make_unique<HttpConnectionPool::Handles>()) {}
    ~PooledHandles() {
        if (pool_) pool_->give_back(std::move(handles_));
    }
    PooledHandles(const PooledHandles&) = delete;
    PooledHandles& operator=(const PooledHandles&) = delete;

    CURL* easy() const { return handles_->easy.get(); }
    CURLM* multi() const { return handles_->multi.get(); }

private:
    HttpConnectionPool* pool_;
    std::unique_ptr<HttpConnectionPool::Handles> handles_;
};

// Runs one request to one address. An object is good for a single run(), as its header state and
// outcome are not reset. It keeps references to the hop and the sink, which must outlive it.
// libcurl calls the static callbacks from within run() on the same thread, so the members need no
// lock.
class HopTransfer {
public:
    HopTransfer(const Hop& hop, bool follow, BodySink& sink) : hop_(hop), follow_(follow), sink_(sink) {}

    HopOutcome run(const HttpRequest& options, std::chrono::milliseconds remaining) {
        PooledHandles handles(options.connection_pool);
        if (!handles.easy() || !handles.multi())
            return fail(CURLE_OUT_OF_MEMORY, "the HTTP library could not start a transfer");
        CURL* e = handles.easy();
        CURLM* multi = handles.multi();
        std::array<char, CURL_ERROR_SIZE> error_buffer{};

        curl_easy_setopt(e, CURLOPT_URL, hop_.url.c_str());
        // Keeps libcurl from using signals for its timeouts, which would not be safe in a program
        // with several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // Redirects come back to exchange, which applies its own limit and its own rules for
        // methods and headers.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer.data());
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
#endif
        // A proxy's answer to CONNECT would otherwise reach header_callback, where its 200 and
        // blank line would pass for the server's final headers.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        // remaining is 0 when the request has no overall limit, and the option is then left unset.
        if (remaining.count() > 0)
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));

        const auto parts = parse_url(hop_.url);
        // A proxy from the environment must not sit between us and a server on this machine.
        if (parts && is_loopback_host(parts->host)) curl_easy_setopt(e, CURLOPT_PROXY, "");
        if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
            curl_easy_setopt(e, CURLOPT_CAINFO, bundle);

        // HEAD needs NOBODY, or libcurl would wait for a body that never comes. Another verb with
        // a body is sent as a POST with its name replaced; without one, as a GET with its name
        // replaced. For GET and HEAD hop_.body is not sent.
        if (hop_.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (hop_.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            if (hop_.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop_.method.c_str());
            if (hop_.method == "POST" || !hop_.body.empty()) {
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop_.body.size()));
                // libcurl keeps this pointer and does not copy the data, so hop_.body must stay
                // unchanged until the transfer is over. The size is set separately because the
                // body may contain NUL bytes.
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop_.body.data());
            }
        }

        curl_slist* raw_headers = nullptr;
        bool has_content_type = false;
        for (const auto& [name, value] : hop_.headers) {
            has_content_type = has_content_type || iequals(name, "content-type");
            // "Name;" is how libcurl is told to send a header with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            raw_headers = curl_slist_append(raw_headers, line.c_str());
        }
        // libcurl would otherwise label every body as a form and make large uploads wait for a
        // "100 Continue" that small servers never send.
        if (!has_content_type && hop_.method != "GET" && hop_.method != "HEAD")
            raw_headers = curl_slist_append(raw_headers, "Content-Type:");
        raw_headers = curl_slist_append(raw_headers, "Expect:");
        // libcurl does not copy the list either; it is held here until run() returns.
        std::unique_ptr<curl_slist, CurlSlistDeleter> header_list(raw_headers);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HopTransfer::header_callback);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HopTransfer::write_callback);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        if (sink_.receive_buffer_bytes > 0)
            curl_easy_setopt(e, CURLOPT_BUFFERSIZE, sink_.receive_buffer_bytes);
        // The progress callback is off by default, and without it an upload would not count as
        // activity.
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HopTransfer::progress_callback);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);

        // The clock starts before the connection does, so a slow connect counts towards the stall
        // limit as well.
        last_activity_ = Clock::now();
        curl_multi_add_handle(multi, e);
        int running = 1;
        CURLcode code = CURLE_OK;
        // Driving the transfer through the multi interface returns control here between steps,
        // which is what makes the stall check possible.
        while (true) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                code = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int queued = 0;
                // Only one easy handle is in this multi handle, so a DONE message can only be
                // about this transfer.
                while (CURLMsg* message = curl_multi_info_read(multi, &queued))
                    if (message->msg == CURLMSG_DONE) code = message->data.result;
                break;
            }
            // The limit is on silence and not on total time: with 30000 ms, a slow transfer goes
            // on as long as some bytes move within each 30 seconds. A limit of 0 turns the check
            // off.
            if (options.stall_timeout.count() > 0 && Clock::now() - last_activity_ > options.stall_timeout) {
                outcome_.stalled = true;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
        }
        // The easy handle must leave the multi handle before the pair goes back to the pool, since
        // the next run() adds it again. Connections that can be reused stay in the multi handle's
        // cache.
        curl_multi_remove_handle(multi, e);

        curl_off_t connect_us = 0;
        outcome_.connected =
            curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_us) == CURLE_OK && connect_us > 0;
        outcome_.code = code;
        // libcurl does not fill the buffer for each error, so the general text for the code stands
        // in when it is empty.
        outcome_.curl_error = error_buffer[0] ? error_buffer.data() : curl_easy_strerror(code);
        if (!headers_done_) {
            // A reply without a body section (or one cut short) still has the status line we saw.
            outcome_.status = status_;
            outcome_.reason = reason_;
            outcome_.headers = headers_;
        }
        return outcome_;
    }

private:
    HopOutcome fail(CURLcode code, std::string text) {
        outcome_.code = code;
        outcome_.curl_error = std::move(text);
        return outcome_;
    }

    // Runs once the headers of a non-informational reply are complete.
    bool finish_headers() {
        headers_done_ = true;
        outcome_.status = status_;
        outcome_.reason = reason_;
        outcome_.headers = headers_;
        // A redirect status without a Location, or with one that cannot be resolved, falls through
        // and is delivered as an ordinary final reply.
        if (follow_ && is_redirect_status(status_)) {
            // header_callback stores names in lower case, so a plain comparison is enough.
            const auto location = std::find_if(headers_.begin(), headers_.end(),
                                               [](const auto& header) { return header.first == "location"; });
            if (location != headers_.end()) {
                outcome_.redirect_url = resolve_reference(hop_.url, location->second);
                // delivering_ stays false on this path, which makes write_callback count the body
                // as received but drop it.
                if (outcome_.redirect_url) return true;  // this body is discarded
            }
        }
        delivering_ = true;
        return !sink_.on_headers || guarded([&] { return sink_.on_headers(status_, headers_); });
    }

    // Runs one of the sink's calls; an exception must not unwind through libcurl's C frames, so it
    // aborts the transfer like a refusal does.
    template <typename Call>
    bool guarded(Call&& call) {
        try {
            if (call()) return true;
        } catch (const std::exception& error) {
            sink_.abort_kind = HttpErrorKind::Local;
            sink_.abort_error = error.what();
        } catch (...) {
            sink_.abort_kind = HttpErrorKind::Local;
            sink_.abort_error = "Unknown error while receiving";
        }
        // exchange looks at this flag to tell a refusal by the sink from a write error of
        // libcurl's own.
        outcome_.sink_aborted = true;
        return false;
    }

    // libcurl calls this once per header line, with the line end included and no NUL at the end.
    // Any return value other than total aborts the transfer.
    static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<HopTransfer*>(self_ptr);
        const std::size_t total = size * count;
        self->last_activity_ = Clock::now();
        if (self->headers_done_) return total;  // trailers
        const std::string_view line(data, total);
        // A status line starts a new reply, so what an earlier one left behind, such as a 100
        // Continue, is cleared. For "HTTP/1.1 404 Not Found" the rest after the first space is
        // "404 Not Found", which gives status 404 and reason "Not Found".
        if (line.rfind("HTTP/", 0) == 0) {
            self->headers_.clear();
            self->reason_.clear();
            self->status_ = 0;
            const auto first_space = line.find(' ');
            if (first_space != std::string_view::npos) {
                std::string_view rest = line.substr(first_space + 1);
                const auto second_space = rest.find(' ');
                const std::string_view code = rest.substr(0, second_space);
                long status = 0;
                // from_chars stops at the first character that is not a digit, so "200\r\n" from a
                // line without a reason still gives 200. If there is no number, status stays 0.
                std::from_chars(code.data(), code.data() + code.size(), status);
                self->status_ = status;
                if (second_space != std::string_view::npos)
                    self->reason_ = trim(rest.substr(second_space + 1));
            }
            return total;
        }
        if (trim(line).empty()) {
            // A blank line ends the headers. Below 200 the reply is informational and the real one
            // is still to come, so the sink is not told yet.
            if (self->status_ >= 200 && !self->finish_headers()) return 0;
            return total;
        }
        // A line that begins with a space or tab continues the value above it, in the old folded
        // form; the parts are joined with one space.
        if ((line.front() == ' ' || line.front() == '\t') && !self->headers_.empty()) {
            self->headers_.back().second += " " + std::string(trim(line));
            return total;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return total;
        // A repeated header becomes a further entry, in the order received; values are not merged.
        self->headers_.emplace_back(lower(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
        return total;
    }

    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<HopTransfer*>(self_ptr);
        const std::size_t total = size * count;
        self->last_activity_ = Clock::now();
        // Drops the body of a redirect being followed, yet reports it as taken so that the
        // transfer ends normally.
        if (!self->delivering_ || !self->sink_.on_data) return total;
        return self->guarded([&] { return self->sink_.on_data(data, total); }) ? total : 0;
    }

    // libcurl also calls this while nothing moves, so only a change in the uploaded count may
    // refresh the activity time; otherwise a stall would never be noticed. Returning 0 lets the
    // transfer go on.
    static int progress_callback(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
        auto* self = static_cast<HopTransfer*>(self_ptr);
        // Sending a large body counts as life on the connection, as much as receiving does.
        if (uploaded != self->last_uploaded_) {
            self->last_uploaded_ = uploaded;
            self->last_activity_ = Clock::now();
        }
        return 0;
    }

    const Hop& hop_;
    const bool follow_;
    BodySink& sink_;
    Clock::time_point last_activity_;
    curl_off_t last_uploaded_ = 0;
    long status_ = 0;
    std::string reason_;
    HttpHeaders headers_;
    bool headers_done_ = false;
    bool delivering_ = false;
    HopOutcome outcome_;
};

// For failures on this side, such as bad input, a refused redirect or a file error, as opposed to
// no_reply, which is for a server that did not answer properly or in time.
HttpResponse local_error(std::string text) {
    HttpResponse response;
    response.error_kind = HttpErrorKind::Local;
    response.error = std::move(text);
    return response;
}

HttpResponse no_reply(std::string text) {
    HttpResponse response;
    response.error_kind = HttpErrorKind::NoReply;
    response.error = std::move(text);
    return response;
}

// Runs before anything is sent. Header values with line breaks or NULs are refused here because
// run() puts them into header lines unchanged.
std::optional<std::string> check_request(const HttpRequest& request) {
    if (!is_token(request.method)) return "Invalid HTTP method \"" + request.method + "\"";
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name)) return "Invalid HTTP header name \"" + name + "\"";
        if (!is_safe_header_value(value)) return "Invalid value for HTTP header " + name;
    }
    if (request.max_redirects < 0) return "Invalid redirect limit";
    return std::nullopt;
}

// An https address needs a readable CA bundle; when SSL_CERT_FILE names one that is not there, say
// so instead of reporting a failed handshake.
std::optional<std::string> check_ca_bundle(const UrlParts& target) {
    if (target.scheme != "https") return std::nullopt;
    const char* bundle = std::getenv("SSL_CERT_FILE");
    if (!bundle || !*bundle) return std::nullopt;
    // A failed access() leaves its reason in errno, which the text below uses, so no other call
    // that could change errno belongs between the two.
    if (::access(bundle, R_OK) == 0) return std::nullopt;
    return std::string("The CA bundle named by SSL_CERT_FILE cannot be read: ") + bundle + " (" +
           std::strerror(errno) + ")";
}

HttpResponse exchange(const HttpRequest& request, BodySink& sink) {
    if (curl_global_status() != CURLE_OK) return local_error("The HTTP library could not be initialised");
    if (request.url.empty()) return local_error("No URL given");
    if (auto problem = check_request(request)) return local_error(*problem);

    // A working copy, because a redirect may change the method, empty the body and drop headers
    // while the caller's request stays as it was.
    Hop hop{request.method, request.url, request.headers, request.body};
    auto current = parse_url(hop.url);
    if (!current || (current->scheme != "http" && current->scheme != "https"))
        return local_error("Not an http or https address: " + describe_url(hop.url));

    const bool has_deadline = request.total_timeout.count() > 0;
    // Fixed once before the loop, so total_timeout covers all hops together: with 5000 ms, a first
    // hop that took 1800 leaves at most 3200 for the next.
    const auto deadline = Clock::now() + request.total_timeout;

    for (int redirects = 0;; ++redirects) {
        if (auto problem = check_ca_bundle(*current)) return local_error(*problem);
        auto remaining = std::chrono::milliseconds{0};
        if (has_deadline) {
            remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Zero must not reach run(), which would take it to mean that there is no limit.
            if (remaining.count() <= 0)
                return no_reply(describe_url(hop.url) + ": timed out after " +
                                std::to_string(request.total_timeout.count()) + " ms");
        }

        HopTransfer transfer(hop, request.follow_redirects, sink);
        HopOutcome outcome = transfer.run(request, remaining);

        // This and the stall check must come before the look at code. A refusal also shows up as a
        // libcurl write error, which would hide the sink's own text, and a stall leaves code at
        // CURLE_OK, which would pass for a complete reply.
        if (outcome.sink_aborted) {
            HttpResponse response;
            response.error_kind = sink.abort_kind;
            response.error = sink.abort_error;
            response.status = outcome.status;
            response.headers = std::move(outcome.headers);
            response.final_url = hop.url;
            return response;
        }
        if (outcome.stalled)
            return no_reply(describe_url(hop.url) + ": no data received for " +
                            std::to_string(request.stall_timeout.count()) + " ms");
        if (outcome.code != CURLE_OK) {
            std::string text = describe_url(hop.url) + ": " + outcome.curl_error;
            if (outcome.code == CURLE_SSL_CACERT_BADFILE) {
                const char* bundle = std::getenv("SSL_CERT_FILE");
                return local_error("The CA bundle " + std::string(bundle && *bundle ? bundle : "") +
                                   " cannot be used: " + outcome.curl_error);
            }
            // These codes concern the address or the library itself, so they are reported as local
            // errors and not as a missing reply.
            if (outcome.code == CURLE_URL_MALFORMAT || outcome.code == CURLE_UNSUPPORTED_PROTOCOL ||
                outcome.code == CURLE_OUT_OF_MEMORY || outcome.code == CURLE_FAILED_INIT)
                return local_error(text);
            HttpResponse response = no_reply(text);
            // Tells the caller that the failure came before a connection was made. A timeout alone
            // does not show that, so it counts only when no connection was completed.
            response.connect_failed = outcome.code == CURLE_COULDNT_CONNECT ||
                                      outcome.code == CURLE_COULDNT_RESOLVE_HOST ||
                                      outcome.code == CURLE_COULDNT_RESOLVE_PROXY ||
                                      (outcome.code == CURLE_OPERATION_TIMEDOUT && !outcome.connected);
            return response;
        }

        if (outcome.redirect_url) {
            // redirects is the number already followed: with a limit of 5, five are followed and
            // the sixth fails, and with 0 the first one fails.
            if (redirects >= request.max_redirects)
                return no_reply(describe_url(request.url) + ": more than " +
                                std::to_string(request.max_redirects) + " redirects");
            auto next = parse_url(*outcome.redirect_url);
            if (!next || (next->scheme != "http" && next->scheme != "https"))
                return local_error("Redirect to an address that is not http or https: " +
                                   describe_url(*outcome.redirect_url));
            // Going from https to http would expose the rest of the exchange on the network; a
            // loopback target does not leave the machine and is let through.
            if (current->scheme == "https" && next->scheme == "http" && !is_loopback_host(next->host))
                return local_error("Refused a redirect from https to plain http: " +
                                   describe_url(*outcome.redirect_url));

            const long status = outcome.status;
            // 303 turns each method but HEAD into GET, while 301 and 302 do so only for POST. A
            // PUT answered with 302 is therefore repeated as a PUT with its body, and with 303 it
            // becomes a GET. 307 and 308 change nothing.
            if (status == 303 ? hop.method != "HEAD"
                              : ((status == 301 || status == 302) && hop.method == "POST")) {
                hop.method = "GET";
                hop.body.clear();
                std::erase_if(hop.headers, [](const auto& header) { return describes_body(header.first); });
            }
            // Compares neighbouring hops and removes headers from the working copy, so a
            // credential dropped here stays dropped even if a later redirect leads back to the
            // first server.
            if (!same_origin(*current, *next))
                std::erase_if(hop.headers,
                              [](const auto& header) { return !survives_origin_change(header.first); });
            hop.url = *outcome.redirect_url;
            current = next;
            continue;
        }

        HttpResponse response;
        response.status = outcome.status;
        response.headers = std::move(outcome.headers);
        response.final_url = hop.url;
        // An error status is still a reply: the text is set, for example "HTTP 404 Not Found", but
        // error_kind is left alone.
        if (response.status >= 400)
            response.error = "HTTP " + std::to_string(response.status) +
                             (outcome.reason.empty() ? std::string() : " " + outcome.reason);
        return response;
    }
}

// Returns the first value that is a whole non-negative number. "12abc" or a number too large for
// 64 bits is passed over, and with no usable value the length counts as unknown.
std::optional<std::int64_t> content_length(const HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (name != "content-length") continue;
        std::int64_t length = -1;
        const auto text = trim(value);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (ec == std::errc() && end == text.data() + text.size() && length >= 0) return length;
    }
    return std::nullopt;
}

bool is_hex_digest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::filesystem::path part_path(const std::filesystem::path& destination) {
    auto part = destination;
    // += appends to the file name, so data.zip becomes data.zip.part in the same folder; /= would
    // name a file inside data.zip.
    part += ".part";
    return part;
}

// Forwards progress to the caller's callback, at most every kProgressInterval and once at the end.
class ProgressReporter {
public:
    explicit ProgressReporter(const std::function<bool(std::int64_t, std::int64_t)>& callback)
        : callback_(callback) {}

    void set_total(std::int64_t total) { total_ = total; }

    // False when the caller asked to stop.
    bool report(std::int64_t bytes, bool final) {
        if (!callback_) return true;
        const auto now = Clock::now();
        // The first call always goes through. After a report at 0 ms, chunks at 20 and 40 ms are
        // skipped and one at 60 ms is reported.
        if (!final && reported_any_ && now - last_ < kProgressInterval) return true;
        // The final call ignores the interval but is left out when the last report already had
        // this byte count.
        if (final && reported_any_ && bytes == last_bytes_) return true;
        reported_any_ = true;
        last_ = now;
        last_bytes_ = bytes;
        return callback_(bytes, total_);
    }

private:
    // A reference to the caller's function, so the DownloadRequest must outlive the reporter.
    const std::function<bool(std::int64_t, std::int64_t)>& callback_;
    std::int64_t total_ = -1;
    bool reported_any_ = false;
    std::int64_t last_bytes_ = -1;
    Clock::time_point last_;
};

std::string size_mismatch(std::uint64_t expected, std::uint64_t actual, const char* what) {
    return "Size mismatch: expected " + std::to_string(expected) + " bytes, " + what + " " +
           std::to_string(actual);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // Returns the first match. Stored names are in lower case, and ignoring case lets a caller ask
    // for "Content-Type".
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

std::optional<UrlParts> parse_url(std::string_view url) {
    // A NUL would end the C string given to libcurl early, and a shorter address than the caller's
    // would be parsed.
    if (url.empty() || url.find('\0') != std::string_view::npos) return std::nullopt;
    std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
    auto host = url_part(handle.get(), CURLUPART_HOST);
    // With this flag a URL without a port gets its scheme's default, 443 for https. If there is
    // none to give, parsing fails below.
    auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || host->empty() || !port) return std::nullopt;

    UrlParts parts;
    parts.scheme = lower(*scheme);
    parts.host = lower(*host);
    // libcurl returns an IPv6 host as "[::1]"; it is stored as "::1", the form inet_pton accepts.
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), parts.port);
    // Rejects a port that does not fit the field or has characters left over after the number.
    if (ec != std::errc() || end != port->data() + port->size()) return std::nullopt;
    parts.path_and_query = url_part(handle.get(), CURLUPART_PATH).value_or("/");
    // The query is joined on again; a fragment is not kept, as it is never sent to a server.
    if (auto query = url_part(handle.get(), CURLUPART_QUERY)) parts.path_and_query += "?" + *query;
    return parts;
}

// Decides from the text alone and looks no name up, so a name other than localhost is not loopback
// even if it resolves to this machine.
bool is_loopback_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (iequals(host, "localhost")) return true;
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

HttpResponse http_request_streamed(
    const HttpRequest& request,
    const std::function<bool(long status, const HttpHeaders& headers)>& on_headers,
    const std::function<bool(const char* data, std::size_t size)>& on_data) {
    BodySink sink;
    sink.abort_error = "the reply was refused by its receiver";
    if (on_headers) sink.on_headers = on_headers;
    // Capturing on_data by reference is enough because exchange finishes before this function
    // returns. on_data must be set; calling an empty one throws, which ends the transfer as a
    // local error.
    sink.on_data = [&on_data](const char* data, std::size_t size) { return on_data(data, size); };
    return exchange(request, sink);
}

HttpResponse http_request(const HttpRequest& request) {
    std::string body;
    BodySink sink;
    const std::optional<std::size_t> cap = request.max_body_bytes;
    bool over_cap = false;
    // Returns false so that either sink call can pass its result straight on as a refusal.
    const auto too_large = [&sink, &request, &over_cap, cap] {
        over_cap = true;
        sink.abort_kind = HttpErrorKind::Local;
        sink.abort_error = describe_url(request.url) + ": the reply is larger than " + describe_size(*cap) +
                           ", the most this request accepts; the rest was not read";
        return false;
    };
    // Refuses by the announced length before any of the body is read. A missing or unreadable
    // length passes here, and the check in on_data then counts the bytes.
    sink.on_headers = [&](long, const HttpHeaders& headers) {
        if (!cap) return true;
        for (const auto& [name, value] : headers) {
            if (name != "content-length") continue;
            std::uint64_t length = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (ec == std::errc() && end == value.data() + value.size() && length > *cap) return too_large();
        }
        return true;
    };
    sink.on_data = [&](const char* data, std::size_t size) {
        // Tested before appending, so body never grows beyond the cap. A body of exactly the cap
        // is accepted.
        if (cap && body.size() + size > *cap) return too_large();
        body.append(data, size);
        return true;
    };
    HttpResponse response = exchange(request, sink);
    // What arrived before a failure is dropped, so a caller does not mistake part of a body for
    // the whole.
    if (response.replied()) response.body = std::move(body);
    response.body_too_large = over_cap;
    return response;
}

namespace {

// Streams the reply into a .part file and commits it to the destination as the last step, once
// size and digest match. Each earlier return leaves the destination untouched by this function.
DownloadResult download(const DownloadRequest& request) {
    DownloadResult result;
    const auto fail_local = [&result](std::string text) {
        result.response = local_error(std::move(text));
        return result;
    };
    if (request.destination.empty()) return fail_local("No destination file given");
    const auto parent = request.destination.parent_path();
    std::error_code ec;
    // An empty parent means the current folder, so there is nothing to check. Passing ec makes an
    // unreadable parent count as missing instead of throwing.
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec))
        return fail_local("The folder " + parent.string() + " does not exist");
    std::string expected_digest;
    if (request.expected_sha256) {
        // Surrounding spaces and letter case do not matter. A value that is blank after trimming
        // is treated as no digest given.
        expected_digest = lower(trim(*request.expected_sha256));
        if (!expected_digest.empty() && !is_hex_digest(expected_digest))
            return fail_local("Not a SHA-256 digest: \"" + *request.expected_sha256 + "\"");
    }

    detail::PartFile part(part_path(request.destination));
    ProgressReporter progress(request.progress);

    BodySink sink;
    sink.receive_buffer_bytes = kDownloadReceiveBuffer;
    sink.on_headers = [&](long status, const HttpHeaders& headers) {
        if (status < 200 || status >= 300) return true;  // the error body is not the file
        const auto length = content_length(headers);
        progress.set_total(length.value_or(-1));
        // A wrong announced length stops the download before the .part file is opened.
        if (length && request.expected_size &&
            static_cast<std::uint64_t>(*length) != *request.expected_size) {
            sink.abort_error = size_mismatch(*request.expected_size, static_cast<std::uint64_t>(*length),
                                             "the server announced");
            return false;
        }
        if (auto problem = part.open()) {
            sink.abort_error = *problem;
            return false;
        }
        return true;
    };
    sink.on_data = [&](const char* data, std::size_t size) {
        // The file is opened only for a 2xx reply, so the body of an error status ends here and is
        // read but not stored.
        if (!part.is_open()) return true;
        // Checked before the write: with 100 bytes expected and 90 stored, a chunk of 20 would
        // make 110 and is refused whole.
        if (request.expected_size && part.bytes() + size > *request.expected_size) {
            sink.abort_error =
                size_mismatch(*request.expected_size, part.bytes() + size, "received at least");
            return false;
        }
        if (auto problem = part.write(data, size)) {
            sink.abort_error = *problem;
            return false;
        }
        if (!progress.report(static_cast<std::int64_t>(part.bytes()), false)) {
            sink.abort_kind = HttpErrorKind::Cancelled;
            sink.abort_error = "Download cancelled";
            return false;
        }
        return true;
    };

    result.response = exchange(request.request, sink);
    result.bytes = part.bytes();
    const auto fail = [&](HttpErrorKind kind, std::string text) {
        result.response.error_kind = kind;
        result.response.error = std::move(text);
        return result;
    };
    if (!result.response.replied()) return result;
    if (!result.response.ok()) {
        // exchange sets a text only from status 400 up, so a lower one that is not a success, such
        // as an unfollowed 302, gets its text here.
        if (result.response.error.empty())
            result.response.error = "Unexpected HTTP status " + std::to_string(result.response.status);
        return result;
    }
    if (!part.is_open()) return fail(HttpErrorKind::Local, "No file was received");
    // Has to succeed before the digest is read and the file is committed.
    if (auto problem = part.finish()) return fail(HttpErrorKind::Local, *problem);
    // The caller can still cancel at this last report, before anything reaches the destination.
    if (!progress.report(static_cast<std::int64_t>(part.bytes()), true))
        return fail(HttpErrorKind::Cancelled, "Download cancelled");
    result.sha256 = part.hex_digest();
    // Catches a body that ended too early; the check during the transfer only notices one that is
    // too long.
    if (request.expected_size && part.bytes() != *request.expected_size)
        return fail(HttpErrorKind::Local, size_mismatch(*request.expected_size, part.bytes(), "received"));
    if (!expected_digest.empty() && !sha256_equal(expected_digest, result.sha256))
        return fail(HttpErrorKind::Local,
                    "SHA-256 mismatch: expected " + expected_digest + ", received " + result.sha256);
    if (auto problem = part.commit(request.destination)) return fail(HttpErrorKind::Local, *problem);
    result.ok = true;
    return result;
}

}  // namespace

// Turns exceptions, such as a failed allocation or a filesystem error, into an ordinary failed
// result, so callers have one way to learn of a failure.
DownloadResult download_to_file(const DownloadRequest& request) {
    try {
        return download(request);
    } catch (const std::exception& error) {
        // The .part file went with the download's scope; only the reason is left to report.
        DownloadResult result;
        result.response = local_error(std::string("Download failed: ") + error.what());
        return result;
    }
}

}  // namespace orvenmark::support
