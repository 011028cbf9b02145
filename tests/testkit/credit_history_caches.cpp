#include "testkit/credit_history_caches.h"

#include "manager/account/credit_history.h"

#include <string>

namespace orvenmark::testkit {

void add_two_full_credit_history_caches(config::ConfigDocument& doc) {
    auto& cache = doc[credit_history::KEY_CACHE];
    if (!cache.is_object()) cache = support::Json::object();
    for (const std::string account : {"artist@example.com", "studio@example.com"}) {
        support::Json rows = support::Json::array();
        long long balance = 250000;
        for (std::size_t i = 0; i < credit_history::MAX_TRANSACTIONS; ++i) {
            const std::string n = std::to_string(i);
            const long long amount = i % 7 == 0 ? 5000 : -125;
            balance += amount;
            rows.push_back(
                {{"id", "7f3c2a90-1b4e-4c8a-9d21-" + std::string(12 - n.size(), '0') + n},
                 {"type", i % 7 == 0 ? "topup" : "capture"},
                 {"amount", amount},
                 {"balance_after", balance},
                 {"job_id", "job-" + account.substr(0, 6) + "-" + n},
                 {"provider", "comfy_org"},
                 {"model_key", "flux-1-kontext-pro"},
                 {"workflow_key", "product_shot_relight_v2"},
                 {"metadata",
                  {{"captured_credits", 125},
                   {"reserved_credits", 150},
                   {"released_credits", 25},
                   {"reason", "Image generation finished"}}},
                 {"created_at", "2026-11-" + std::to_string(10 + i % 18) + "T14:22:08.512345+00:00"}});
        }
        cache[account] = {
            {"transactions", rows}, {"currency", "usd"}, {"updated_at", "2026-12-01T09:00:00Z"}};
    }
}

}  // namespace orvenmark::testkit
