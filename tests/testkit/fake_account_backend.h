#pragma once
// The hosted account backend on loopback: its address and public key in the environment, a fresh
// home made after them (so the settings are read anew), token grants answered per grant type, and
// the config.json of that home at hand.
//
//   FakeAccountBackend backend;
//   backend.grant("refresh_token", 200, R"({"access_token":"a2"})");
//   backend.server.reply("GET", "/functions/v1/credits-balance", 200, R"({"balanceCents":100})");
//   ... QCOMPARE(backend.calls(), (std::vector<std::string>{"POST /auth/v1/token?grant_type=refresh_token",
//   ...}));
#include "support/json_io.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_home.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::testkit {

class FakeAccountBackend {
public:
    static constexpr const char* ANON_KEY = "anon.public.key";

    FakeAccountBackend();

    // Answers POST /auth/v1/token for one grant type; unlisted grant types get 404.
    void grant(const std::string& type, int status, std::string body);
    // "<METHOD> <path>[?query]" of every request, in order.
    std::vector<std::string> calls() const;

    support::Json config() const;
    void write_config(const support::Json& doc) const;

    FakeHttpServer server;

private:
    ScopedEnv url_;
    ScopedEnv key_;

public:
    std::optional<TempHome> home;

private:
    std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> grants_;
};

}  // namespace orvenmark::testkit
