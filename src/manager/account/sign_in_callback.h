#pragma once
// The browser sign-in without a window: the desktop state, the account portal addresses, the
// loopback callback's reply table, and the short-lived server that serves it.
//
// The portal redirects the browser to http://127.0.0.1:<port>/callback with the account's e-mail,
// key and tokens in the query, so the server writes no request log and is bounded: a few threads,
// one request per connection, a small body cap and a read time-out. The first valid callback wins;
// every later one is refused, so a session is stored once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
class Server;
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
std::string sign_in_address(const std::string& portal, const std::string& state, int port, const std::string& email);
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

// The bounds of the callback server, each with its reason.
struct CallbackServerLimits {
    // The browser sends one callback; a few threads are plenty and cap what a flood can take.
    std::size_t threads = 4;
    // A callback is a GET without a body; anything larger is not ours.
    std::size_t body_bytes = 4096;
    // A client that stops sending is dropped after this.
    std::chrono::seconds read_timeout{5};
};

// The loopback server of one browser sign-in, on cpp-httplib until the shared bounded server base
// takes it over. Not copyable; stop() (also from the destructor) waits for the serving loop.
class CallbackServer {
public:
    CallbackServer(std::string state, std::shared_ptr<CallbackSink> sink, CallbackServerLimits limits = {});
    ~CallbackServer();
    CallbackServer(const CallbackServer&) = delete;
    CallbackServer& operator=(const CallbackServer&) = delete;

    // Binds 127.0.0.1 on a free port and serves on a thread of its own; false with *error set when
    // it cannot bind.
    bool start(std::string* error);
    int port() const { return port_; }
    void stop();

private:
    std::string state_;
    std::shared_ptr<CallbackSink> sink_;
    CallbackServerLimits limits_;
    std::atomic<bool> taken_{false};
    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<std::thread> thread_;
    int port_ = 0;
};

}  // namespace orvenmark::sign_in_callback
