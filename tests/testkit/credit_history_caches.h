#pragma once
// The largest config.json a user carries: two accounts' credit-history caches of the full 500 rows
// each (about 590 KB), for page tests and benchmarks that count or time configuration reads.
#include "manager/app/config.h"

namespace orvenmark::testkit {

// Adds the two caches to the document; other keys stay as they are.
void add_two_full_credit_history_caches(config::ConfigDocument& doc);

}  // namespace orvenmark::testkit
