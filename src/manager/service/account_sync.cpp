/*
 * Copies the account's e-mail and the provider settings from the configuration document into the
 * state record. Every field handled here is assigned on each call, so an empty source clears an
 * older value rather than leaving it in place. Two helpers supply the fallbacks: one tries a
 * second document key, the other a built-in value.
 */
#include "manager/service/account_sync.h"

#include <QString>

namespace orvenmark::service {

namespace {

// The second key is read only while the first is empty; with both set, a wins.
std::string first_non_empty(const config::ConfigDocument& doc, const config::TextKey& a,
                            const config::TextKey& b) {
    std::string v = config::get(doc, a);
    return v.empty() ? config::get(doc, b) : v;
}

std::string or_default(std::string value, const std::string& fallback) {
    return value.empty() ? fallback : value;
}

}  // namespace

void sync_account_state(ServiceState& state, const config::ConfigDocument& doc,
                        const std::optional<support::Json>& account_record) {
    // Stays empty without an account record or a text e-mail, so the address of an earlier account
    // is cleared.
    std::string email;
    if (account_record && account_record->is_object()) {
        auto it = account_record->find("email");
        if (it != account_record->end() && it->is_string()) email = it->get<std::string>();
    }
    // Not ASCII-only: an address may hold any letter, and the plugins compare it as Python lower-cases it.
    state.account_email = QString::fromStdString(email).trimmed().toLower().toStdString();
    state.supabase_url = or_default(config::get(doc, config::key::SUPABASE_URL), config::SUPABASE_URL());
    state.supabase_anon_key =
        or_default(config::get(doc, config::key::SUPABASE_ANON_KEY), config::SUPABASE_ANON_KEY());
    state.comfyui_api_key = config::get(doc, config::key::COMFYUI_API_KEY);
    state.atlas_api_key = config::get(doc, config::key::ATLAS_API_KEY);
    state.fal_api_key = config::get(doc, config::key::FAL_API_KEY);
    state.worldlabs_api_key = config::get(doc, config::key::WORLDLABS_API_KEY);
    state.replicate_api_key =
        first_non_empty(doc, config::key::REPLICATE_API_KEY, config::key::REPLICATE_API_TOKEN);
    // Each R2 setting picks its key on its own: with R2_BUCKET set and R2_ENDPOINT empty, the
    // bucket comes from the newer name and the endpoint from the CLOUDFLARE_ one.
    state.r2_public_base_url =
        first_non_empty(doc, config::key::R2_PUBLIC_BASE_URL, config::key::CLOUDFLARE_R2_PUBLIC_BASE_URL);
    state.r2_endpoint = first_non_empty(doc, config::key::R2_ENDPOINT, config::key::CLOUDFLARE_R2_ENDPOINT);
    state.r2_bucket = first_non_empty(doc, config::key::R2_BUCKET, config::key::CLOUDFLARE_R2_BUCKET);
    state.r2_access_key_id =
        first_non_empty(doc, config::key::R2_ACCESS_KEY_ID, config::key::CLOUDFLARE_R2_ACCESS_KEY_ID);
    state.r2_secret_access_key =
        first_non_empty(doc, config::key::R2_SECRET_ACCESS_KEY, config::key::CLOUDFLARE_R2_SECRET_ACCESS_KEY);
}

}  // namespace orvenmark::service
