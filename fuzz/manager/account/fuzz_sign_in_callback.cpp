// The browser sign-in's callback: the request target as the loopback server receives it (method on
// the first line, target after it). Only a GET of /callback carrying the right state and account
// data is taken, and only once; what is taken is what the query said.
#include "fuzz_kit.h"

#include "manager/account/sign_in_callback.h"

#include <atomic>

using namespace orvenmark;
using sign_in_callback::CallbackEvent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line = input.find('\n');
    const std::string method(input.substr(0, line));
    const std::string target(line == std::string_view::npos ? std::string_view() : input.substr(line + 1));
    const std::string state = "0123456789abcdef0123456789abcdef";

    std::atomic<bool> taken{false};
    CallbackEvent event;
    const auto reply = sign_in_callback::handle_callback(method, target, state, taken, event);
    FUZZ_CHECK((event.kind == CallbackEvent::Kind::Received) == (reply.status == 200));
    FUZZ_CHECK(taken.load() == (event.kind == CallbackEvent::Kind::Received));
    if (event.kind == CallbackEvent::Kind::Received) {
        FUZZ_CHECK(method == "GET");
        FUZZ_CHECK(target.find(state) != std::string::npos || target.find('%') != std::string::npos);
        FUZZ_CHECK(!event.email.empty() && !event.access_token.empty());
        // A second callback, even the same one, is refused and delivers nothing.
        CallbackEvent again;
        const auto second = sign_in_callback::handle_callback(method, target, state, taken, again);
        FUZZ_CHECK(second.status == 400 && again.kind == CallbackEvent::Kind::None);
    }
    // Without the server's state nothing is ever taken.
    std::atomic<bool> fresh{false};
    CallbackEvent none;
    (void)sign_in_callback::handle_callback(method, target, "", fresh, none);
    FUZZ_CHECK(!fresh.load() && none.kind != CallbackEvent::Kind::Received);
    return 0;
}
