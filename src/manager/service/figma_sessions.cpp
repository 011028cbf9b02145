#include "manager/service/figma_sessions.h"

#include "support/secure_token.h"
#include "support/text.h"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace orvenmark::service {

namespace {

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

struct FigmaSessions::Impl {
    Clock clock;
    double ttl = FIGMA_SESSION_TTL_SECONDS;
    std::size_t max_sessions = FIGMA_MAX_SESSIONS;
    mutable std::mutex mutex;
    // Expiry order beside the token index, so pruning and eviction touch only what they remove.
    // Every token lives the same time, so the first entry is also the oldest one issued.
    std::multimap<double, std::string> by_expiry;
    std::unordered_map<std::string, std::multimap<double, std::string>::iterator> by_token;

    void erase(std::multimap<double, std::string>::iterator it) {
        by_token.erase(it->second);
        by_expiry.erase(it);
    }
    void prune_locked(double now) {
        while (!by_expiry.empty() && by_expiry.begin()->first <= now) erase(by_expiry.begin());
    }
};

FigmaSessions::FigmaSessions(Clock clock, double ttl_seconds, std::size_t max_sessions)
    : impl_(std::make_shared<Impl>()) {
    impl_->clock = clock ? std::move(clock) : Clock(wall_clock_seconds);
    impl_->ttl = ttl_seconds;
    impl_->max_sessions = max_sessions == 0 ? 1 : max_sessions;
}

double FigmaSessions::now() const {
    return impl_->clock();
}

std::pair<std::string, std::int64_t> FigmaSessions::issue() {
    std::string token = support::secure_url_token(32);
    const double now_s = now();
    const double expiry = now_s + impl_->ttl;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->prune_locked(now_s);
        while (impl_->by_token.size() >= impl_->max_sessions) impl_->erase(impl_->by_expiry.begin());
        impl_->by_token[token] = impl_->by_expiry.emplace(expiry, token);
    }
    return {std::move(token), static_cast<std::int64_t>(std::floor(expiry))};
}

bool FigmaSessions::is_valid(const std::string& token) {
    if (token.empty()) return false;
    const double now_s = now();
    std::lock_guard lock(impl_->mutex);
    impl_->prune_locked(now_s);
    const auto it = impl_->by_token.find(token);
    return it != impl_->by_token.end() && it->second->first > now_s;
}

void FigmaSessions::prune(double now_s) {
    std::lock_guard lock(impl_->mutex);
    impl_->prune_locked(now_s);
}

void FigmaSessions::prune() {
    prune(now());
}

std::size_t FigmaSessions::size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->by_token.size();
}

std::string bearer_token_of(const std::string& authorization) {
    const std::string value = text::trim(authorization);
    if (value.size() < 7 || text::lower(std::string_view(value).substr(0, 6)) != "bearer" || value[6] != ' ')
        return {};
    return text::trim(std::string_view(value).substr(7));
}

}  // namespace orvenmark::service
