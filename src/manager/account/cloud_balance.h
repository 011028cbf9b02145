#pragma once
// The cloud credit balance without a page: amounts in cents and their money texts, the two ways a
// balance is loaded (the account record's credit function, or the session's token function with a
// password or refresh grant before it), how a failed load is worded, the checkout request, and the
// count-up curve the Balance page draws.
//
// The load and the checkout block: run them on workers. They use only the values handed in, so the
// page captures them on the UI thread; the load may renew the stored session on its thread.
#include "manager/account/account.h"
#include "support/json_io.h"

#include <QMetaType>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvenmark::cloud_balance {

inline constexpr const char* DEFAULT_CURRENCY = "EUR";
inline constexpr const char* TOKEN_BALANCE_PATH = "/functions/v1/credits-balance";
inline constexpr std::chrono::milliseconds LOAD_TIMEOUT{12000};
inline constexpr std::chrono::milliseconds CHECKOUT_TIMEOUT{20000};

inline constexpr const char* TEXT_SIGN_IN_TO_SYNC = "Please sign in again to sync your balance.";
inline constexpr const char* TEXT_NOT_DEPLOYED =
    "Balance will appear here once the payment functions are deployed.";
inline constexpr const char* TEXT_SIGN_IN_TO_REFRESH = "Please sign in again to refresh your balance.";
inline constexpr const char* TEXT_LOAD_FAILED = "Could not load your balance right now.";
inline constexpr const char* TEXT_CHECKOUT_URL_MISSING =
    "Checkout URL missing from desktop checkout response.";
inline constexpr const char* TEXT_CHECKOUT_NEEDS_RECORD =
    "Please sign in again in Orvenmark Manager before buying balance.";

struct TopUpPack {
    const char* id;
    const char* label;
};
inline constexpr std::array<TopUpPack, 4> TOP_UP_PACKS{
    {{"mini", "€5"}, {"small", "€10"}, {"medium", "€20"}, {"large", "€50"}}};

// A number, or a text holding one, rounded to whole cents with halves going to the even neighbour
// (250.5 -> 250, 251.5 -> 252). Nothing for a missing value, a blank or non-numeric text, a boolean,
// NaN, an infinity or a value past the range of cents.
std::optional<long long> coerce_cents(const support::Json& value);
long long cents_or(const support::Json* value, long long fallback);
long long member_cents(const support::Json& object, std::string_view key, long long fallback);

// Stripped and upper-cased; EUR when blank.
std::string normalize_currency(std::string_view code);
// 1.234,56€ / $1,234.56 / £1,234.56 / CHF 1,234.56; negatives as -0,05€ / $-0.05.
std::string money_text(long long cents, std::string_view currency);
// The same with a "+" before a positive amount.
std::string signed_money_text(long long cents, std::string_view currency);

// The account record's e-mail (stripped, lower-cased) and key (stripped, upper-cased), as the credit
// functions receive them.
struct RecordCredentials {
    std::string email;
    std::string key;
    bool complete() const { return !email.empty() && !key.empty(); }
};
RecordCredentials record_credentials(const std::optional<support::Json>& record);

// What a balance load starts from, read on the UI thread from config.json alone: the remembered
// password stays in the credential store (which may take seconds, or wait for an unlock prompt)
// until a worker on the route that needs it reads it.
struct LoadInputs {
    account::AccountSession session;
    account::RememberedCredentials remembered;
    RecordCredentials record;
    // The remember flag is on with an e-mail, and the password has not been read yet.
    bool password_in_store = false;
};
LoadInputs read_load_inputs();

enum class LoadRoute {
    None,    // nothing to sign in with (a refresh token alone does not count)
    Record,  // the credit function with the record's e-mail, key and machine id
    Token,   // the token function, with a password or refresh grant first when needed
};
// Token also when the password is still in the store: the worker finds out whether there is one.
LoadRoute load_route(const LoadInputs& inputs);

// How a load or checkout ended. error is the failure's own text (for the log); shown is what the
// page puts in its status line.
struct Outcome {
    bool ok = false;
    // The load needed the remembered password and the store had none: nothing was sent, and the
    // page treats it as a load that had nothing to sign in with.
    bool no_credentials = false;
    support::Json reply;       // the balance reply, when ok
    std::string checkout_url;  // the checkout address, when ok
    std::string error;
    std::string shown;
};

// The worker's whole load; never throws. machine_id is asked for only on the record route, and
// read_remembered (the credential store) only when the password grant is the way in.
Outcome load_balance(const LoadInputs& inputs,
                     const std::function<std::string()>& machine_id = account::generate_machine_id,
                     const std::function<account::RememberedCredentials()>& read_remembered =
                         account::load_remembered_credentials);

// The checkout request for one pack; never throws. The address must be https (anything else counts
// as missing: a page we did not ask for is not opened).
Outcome request_checkout(const RecordCredentials& record, const std::string& pack_id,
                         const std::function<std::string()>& machine_id = account::generate_machine_id);
// The message of a checkout call that answered with an error status.
std::string checkout_error_message(long status, const std::string& body);

// The count-up: cubic ease-out from start to target over duration, in whole cents.
long long count_up_value(long long start, long long target, std::chrono::milliseconds elapsed,
                         std::chrono::milliseconds duration);

}  // namespace orvenmark::cloud_balance

Q_DECLARE_METATYPE(orvenmark::cloud_balance::Outcome)
