#pragma once
// The browser sign-in without a window: the desktop state, the account portal addresses, the
// loopback callback's reply table, and the short-lived server that serves it.
//
// The portal redirects the browser to http://127.0.0.1:<port>/callback with the account's e-mail,
// key and tokens in the query, so the server writes no request log and is bounded: a small head,
// a few connections, one request per connection, no body read, a whole-read deadline. The first
// valid callback wins; every later one is refused, so a session is stored once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::support {
class HttpServer;
}

namespace orvenmark::sign_in_callback {

inline constexpr const char* CALLBACK_PATH = "/callback";
inline constexpr const char* TEXT_STATE_MISMATCH = "Desktop connection state did not match.";
inline constexpr const char* TEXT_NO_ACCOUNT_DATA = "Desktop connection did not return account data.";
// The product icon on the confirmation page and the Sign Up link (the maker's site).
inline constexpr const char* CONFIRMATION_ICON_URL = "https://orvenmark.com/icon-128.png";
inline constexpr const char* SIGN_UP_URL = "https://orvenmark.com/pricing";

// 16 bytes of the system's secure random source as 32 lower-case hex digits.
std::string new_desktop_state();
// Equal texts, compared in time that does not depend on where they differ.
bool states_equal(const std::string& a, const std::string& b);

// The portal address the browser opens: portal, then desktop=1, the state, the callback address and
// the e-mail (when given), each value percent-encoded with every reserved character encoded; joined
// with "&" when the portal address already has a query.
std::string sign_in_address(const std::string& portal, const std::string& state, int port,
                            const std::string& email);
// The portal with email=<e-mail> (percent-encoded, "/" kept) when an e-mail is given.
std::string reset_password_address(const std::string& portal, const std::string& email);

struct CallbackEvent {
    enum class Kind { None, Received, Refused };
    Kind kind = Kind::None;
    std::string email;
    std::string license_key;
    std::string access_token;
    std::string refresh_token;
    std::string error;  // when Refused
};

struct CallbackReply {
    int status = 200;
    std::string content_type;
    std::string body;
};

// One request: method, raw target (path and query as sent), the state the server was started with,
// and the server's flag that a valid callback was already taken (set here when this one is).
CallbackReply handle_callback(const std::string& method, const std::string& target, const std::string& state,
                              std::atomic<bool>& taken, CallbackEvent& event);

// The small HTML page shown after a valid callback.
const std::string& confirmation_page();

// Where the server's threads hand their events. close() (under the same lock as every delivery)
// makes sure nothing is delivered once the receiver is going away.
class CallbackSink {
public:
    explicit CallbackSink(std::function<void(const CallbackEvent&)> deliver) : deliver_(std::move(deliver)) {}
    void post(const CallbackEvent& event);
    void close();

private:
    std::mutex mutex_;
    bool open_ = true;
    std::function<void(const CallbackEvent&)> deliver_;
};

// The bounds of the callback server, each with its reason. Every request is answered from its head;
// a body is never read.
struct CallbackServerLimits {
    // The request line carries the tokens (an access token is a few KiB); browsers add about 2 KiB of
    // fields. 32 KiB holds that with room and caps what one connection can make us hold.
    std::size_t head_bytes = 32 * 1024;
    // The browser opens one or two connections; past this they are closed at once.
    std::size_t connections = 16;
    // The whole head must arrive within this; a client that stops sending is dropped.
    std::chrono::milliseconds read_timeout{5000};
};

// The loopback server of one browser sign-in on the shared bounded server. Not copyable; stop()
// (also from the destructor) frees the port before it returns.
class CallbackServer {
public:
    CallbackServer(std::string state, std::shared_ptr<CallbackSink> sink, CallbackServerLimits limits = {});
    ~CallbackServer();
    CallbackServer(const CallbackServer&) = delete;
    CallbackServer& operator=(const CallbackServer&) = delete;

    // Binds 127.0.0.1 on a free port and serves from the server's own threads; false with *error
    // set when it cannot bind.
    bool start(std::string* error);
    int port() const;
    void stop();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    CallbackServerLimits limits_;
    std::unique_ptr<support::HttpServer> server_;
};

}  // namespace orvenmark::sign_in_callback
