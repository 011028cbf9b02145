#include "testkit/endless_reply.h"

#include <algorithm>
#include <chrono>

namespace orvenmark::testkit {

namespace {
constexpr std::size_t kPiece = 64 * 1024;
}  // namespace

std::shared_ptr<std::atomic<std::size_t>> route_endless_reply(FakeHttpServer& server,
                                                              const std::string& method,
                                                              const std::string& path, EndlessReply reply) {
    auto sent = std::make_shared<std::atomic<std::size_t>>(0);
    server.route(method, path, [&server, reply, sent](const httplib::Request&, httplib::Response& res) {
        res.status = reply.status;
        auto started = std::make_shared<bool>(false);
        auto write = [&server, reply, sent, started](httplib::DataSink& sink) {
            if (!server.pause(std::chrono::milliseconds(0))) return false;
            std::string piece = *started ? std::string() : reply.prefix;
            *started = true;
            piece.resize(std::max(piece.size(), kPiece), ' ');
            if (!sink.write(piece.data(), piece.size())) return false;
            *sent += piece.size();
            return true;
        };
        if (reply.announced_length > 0) {
            res.set_content_provider(
                reply.announced_length, reply.content_type,
                [write](std::size_t, std::size_t, httplib::DataSink& sink) { return write(sink); });
        } else {
            res.set_chunked_content_provider(
                reply.content_type, [write](std::size_t, httplib::DataSink& sink) { return write(sink); });
        }
    });
    return sent;
}

}  // namespace orvenmark::testkit
