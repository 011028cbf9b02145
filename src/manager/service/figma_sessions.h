#pragma once
// The Figma plugin's sessions: short-lived tokens kept in memory only, so every session ends with
// the process.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace orvenmark::service {

inline constexpr double FIGMA_SESSION_TTL_SECONDS = 3600.0;
// The plugin asks for a session each time it opens and uses only its newest, so a few hundred
// cover any real use; past it the oldest goes. Without a bound every GET of the session route
// would keep about 300 bytes for an hour, which any local program could repeat without end.
inline constexpr std::size_t FIGMA_MAX_SESSIONS = 256;

// Token -> expiry (seconds since the epoch). Expired entries go on every issue and check.
class FigmaSessions {
public:
    using Clock = std::function<double()>;  // seconds since the epoch
    explicit FigmaSessions(Clock clock = {}, double ttl_seconds = FIGMA_SESSION_TTL_SECONDS,
                           std::size_t max_sessions = FIGMA_MAX_SESSIONS);

    std::pair<std::string, std::int64_t> issue();  // token, expiry in whole seconds
    bool is_valid(const std::string& token);
    void prune(double now);
    void prune();
    std::size_t size() const;
    double now() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The bearer token of an Authorization value: "Bearer" in any letter case, a space, then the token
// (trimmed); anything else gives an empty text.
std::string bearer_token_of(const std::string& authorization);

}  // namespace orvenmark::service
