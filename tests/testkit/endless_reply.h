#pragma once
// A route that answers with a body that never ends: a prefix (so that the reply starts the way the
// reader expects), then filler in 64 KiB pieces until the client stops reading or the server stops.
// For the size caps of the Manager's fetches: the reader must give up, and the counter shows how
// much it let arrive.
#include "testkit/fake_http_server.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace orvenmark::testkit {

struct EndlessReply {
    std::string prefix;
    int status = 200;
    std::string content_type = "application/json";
    // Announce this Content-Length (a lie: the body goes on as long as the client reads); 0 sends the
    // body chunked, without a length.
    std::size_t announced_length = 0;
};

// Routes method and path of server to the endless reply; returns the count of bytes written so far.
std::shared_ptr<std::atomic<std::size_t>> route_endless_reply(FakeHttpServer& server,
                                                              const std::string& method,
                                                              const std::string& path, EndlessReply reply);

}  // namespace orvenmark::testkit
