#pragma once
// The account and provider settings that the plugins read from the shared state record.
#include "manager/app/config.h"
#include "manager/service/state.h"
#include "support/json_io.h"

#include <optional>

namespace orvenmark::service {

// Copies into the record: the account record's e-mail (trimmed, lower case; "" without one), the
// hosted backend's address and key (the document's supabase_url / supabase_anon_key when set, else
// the built-in ones) and the provider keys, an older name standing in where the newer one is empty.
// Does not save.
void sync_account_state(ServiceState& state, const config::ConfigDocument& doc,
                        const std::optional<support::Json>& account_record);

}  // namespace orvenmark::service
