/*
 * Turns balance replies into whole cents and money texts, and carries out the two network actions
 * behind the balance: loading it and starting a checkout. A load begins with read_load_inputs,
 * which takes a snapshot of config.json; load_balance then follows load_route's choice and obtains
 * an access token first where one is missing. Both actions end in an Outcome, with exceptions
 * split into a text for the log and one for the page. Nothing is kept here between calls, but a
 * token load may store a new session through the account helpers.
 */
#include "manager/account/cloud_balance.h"

#include "manager/app/config.h"
#include "support/json_text.h"
#include "support/number_text.h"
#include "support/text.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvenmark::cloud_balance {

namespace {

// Past this a double no longer holds whole cents exactly, and llround would overflow near 2^63.
constexpr double kMaxCents = 9.0e15;

std::optional<long long> cents_of_double(double value) {
    // The finite check has to come first: both range comparisons below are false for NaN, which
    // would then reach the integer cast.
    if (!std::isfinite(value)) return std::nullopt;
    const double rounded = std::nearbyint(value);  // the default rounding mode: halves to even
    if (rounded > kMaxCents || rounded < -kMaxCents) return std::nullopt;
    return static_cast<long long>(rounded);
}

// A separator goes before a digit when the number of digits left, that digit included, is a
// multiple of three: for 1234567 that holds at i = 1 and i = 4, giving 1,234,567. The i != 0 test
// keeps 123456 from starting with one.
std::string grouped(unsigned long long whole, char separator) {
    std::string digits = std::to_string(whole);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(separator);
        out.push_back(digits[i]);
    }
    return out;
}

std::string credit_function_url(const std::string& function_name) {
    return account::backend_url("/functions/v1/" + text::trim(function_name));
}

support::Json token_balance(const std::string& access_token) {
    const std::string url = account::backend_url(TOKEN_BALANCE_PATH);
    support::HttpHeaders headers = {{"apikey", config::SUPABASE_ANON_KEY()},
                                    {"Authorization", "Bearer " + access_token}};
    return account::parse_backend_reply(
        account::send_backend_request("GET", url, std::move(headers), {}, LOAD_TIMEOUT));
}

support::Json record_balance(const RecordCredentials& record, const std::string& machine_id) {
    const std::string url = credit_function_url(config::SUPABASE_DESKTOP_BALANCE_FUNCTION());
    const support::Json body = {
        {"email", record.email}, {"licenseKey", record.key}, {"machineId", machine_id}};
    return account::parse_backend_reply(
        account::send_backend_request("POST", url, account::public_key_headers(), body.dump(), LOAD_TIMEOUT));
}

bool remembered_complete(const account::RememberedCredentials& remembered) {
    return remembered.remember && !remembered.email.empty() && !remembered.password.empty();
}

// load_balance already spends one refresh on a 401 from the token function, so a 401 arriving here
// came from the renewed token, a grant, the record route or a session without a refresh token.
std::string shown_load_error(long status) {
    if (status == 404) return TEXT_NOT_DEPLOYED;
    if (status == 401) return TEXT_SIGN_IN_TO_REFRESH;
    return TEXT_LOAD_FAILED;
}

bool is_https_address(const std::string& url) {
    const auto parts = support::parse_url(url);
    return parts && parts->scheme == "https" && !parts->host.empty();
}

}  // namespace

std::optional<long long> coerce_cents(const support::Json& value) {
    if (value.is_number_integer()) {
        // is_number_integer also holds for unsigned values. They are compared as unsigned, since
        // 18446744073709551615 read as long long would become -1 and pass the range test.
        if (value.is_number_unsigned()) {
            const auto v = value.get<unsigned long long>();
            if (v > static_cast<unsigned long long>(kMaxCents)) return std::nullopt;
            return static_cast<long long>(v);
        }
        const auto v = value.get<long long>();
        if (v > static_cast<long long>(kMaxCents) || v < -static_cast<long long>(kMaxCents))
            return std::nullopt;
        return v;
    }
    if (value.is_number_float()) return cents_of_double(value.get<double>());
    if (value.is_string()) {
        // The text is taken as an amount already in cents, not in currency units: "12.50" becomes
        // 12.5 and then 12.
        const auto number = support::parse_number(value.get_ref<const std::string&>());
        if (!number) return std::nullopt;
        return cents_of_double(*number);
    }
    return std::nullopt;
}

long long cents_or(const support::Json* value, long long fallback) {
    if (value == nullptr) return fallback;
    return coerce_cents(*value).value_or(fallback);
}

long long member_cents(const support::Json& object, std::string_view key, long long fallback) {
    return cents_or(json_text::member(object, key), fallback);
}

std::string normalize_currency(std::string_view code) {
    const std::string c = text::upper(text::trim(code));
    return c.empty() ? std::string(DEFAULT_CURRENCY) : c;
}

std::string money_text(long long cents, std::string_view currency) {
    const std::string code = normalize_currency(currency);
    const bool negative = cents < 0;
    // Negating in unsigned arithmetic gives the right magnitude even for the smallest long long,
    // whose positive counterpart does not fit the signed type.
    const unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
    // Integer division keeps the amount out of floating point. For -123456 the parts are 1234 and
    // 56: EUR gives -1.234,56€, while USD puts its symbol before the sign, as in $-1,234.56.
    const unsigned long long whole = magnitude / 100;
    const unsigned long long frac = magnitude % 100;
    const std::string sign = negative ? "-" : "";
    const std::string hundredths = std::string(frac < 10 ? "0" : "") + std::to_string(frac);
    if (code == "EUR") return sign + grouped(whole, '.') + "," + hundredths + "€";
    const std::string number = sign + grouped(whole, ',') + "." + hundredths;
    if (code == "USD") return "$" + number;
    if (code == "GBP") return "£" + number;
    return code + " " + number;
}

std::string signed_money_text(long long cents, std::string_view currency) {
    return (cents > 0 ? "+" : "") + money_text(cents, currency);
}

RecordCredentials record_credentials(const std::optional<support::Json>& record) {
    if (!record) return {};
    return {text::lower(json_text::member_text(*record, "email")),
            text::upper(json_text::member_text(*record, "key"))};
}

LoadInputs read_load_inputs() {
    LoadInputs inputs;
    inputs.session = account::load_account_session();
    const config::ConfigDocument doc = config::load_config();
    inputs.remembered.remember = config::get_bool(doc, account::KEY_REMEMBER, false);
    if (inputs.remembered.remember)
        inputs.remembered.email = text::trim(config::get_string(doc, account::KEY_REMEMBERED_EMAIL));
    // This says only that a remembered e-mail exists. Whether the store has a password for it is
    // found out in load_balance, which may then report no_credentials.
    inputs.password_in_store = inputs.remembered.remember && !inputs.remembered.email.empty();
    inputs.record = record_credentials(account::load_account_record());
    return inputs;
}

LoadRoute load_route(const LoadInputs& inputs) {
    // A complete record wins over a stored session, so on that route an access token is neither
    // used nor renewed.
    if (inputs.record.complete()) return LoadRoute::Record;
    if (!inputs.session.access_token.empty() || remembered_complete(inputs.remembered) ||
        inputs.password_in_store)
        return LoadRoute::Token;
    return LoadRoute::None;
}

Outcome load_balance(const LoadInputs& inputs, const std::function<std::string()>& machine_id,
                     const std::function<account::RememberedCredentials()>& read_remembered) {
    Outcome outcome;
    try {
        const LoadRoute route = load_route(inputs);
        if (route == LoadRoute::Record) {
            outcome.reply = record_balance(inputs.record, machine_id());
        } else {
            const std::string& refresh = inputs.session.refresh_token;
            std::string token = inputs.session.access_token;
            account::RememberedCredentials remembered = inputs.remembered;
            // An access token makes the password unnecessary, so the store is left alone while one
            // is present. An empty read_remembered function leaves the credentials incomplete and
            // ends the load just as a store without a password does.
            if (token.empty() && !remembered_complete(remembered) && inputs.password_in_store) {
                if (read_remembered) remembered = read_remembered();
                if (!remembered_complete(remembered)) {
                    outcome.no_credentials = true;
                    return outcome;
                }
            }
            if (token.empty() && remembered_complete(remembered)) {
                const account::AccountSession granted =
                    account::request_password_grant(remembered.email, remembered.password, LOAD_TIMEOUT);
                if (!granted.access_token.empty()) {
                    // Stored before use, so later loads can start from this token even if the
                    // balance request below fails. A grant without an access token overwrites
                    // nothing and falls through to the refresh grant.
                    account::save_account_session(granted.access_token, granted.refresh_token);
                    token = granted.access_token;
                }
            }
            if (token.empty() && !refresh.empty())
                token = account::refresh_account_session(refresh, LOAD_TIMEOUT);
            if (token.empty()) throw std::runtime_error(TEXT_SIGN_IN_TO_SYNC);
            try {
                outcome.reply = token_balance(token);
            } catch (const account::AccountHttpError& e) {
                // A 401 is treated as an expired access token and gets one renewal and one repeat.
                // Both run inside this handler, so a failure there goes to the outer handlers and
                // cannot loop.
                if (e.status() != 401 || refresh.empty()) throw;
                outcome.reply = token_balance(account::refresh_account_session(refresh, LOAD_TIMEOUT));
            }
        }
        outcome.ok = true;
    } catch (const account::AccountHttpError& e) {
        // This handler has to stand before the one for std::exception, its base class, or the
        // status would be lost and a 404 or 401 would get the general text.
        outcome.error = e.what();
        outcome.shown = shown_load_error(e.status());
    } catch (const std::exception& e) {
        outcome.error = e.what();
        outcome.shown = TEXT_LOAD_FAILED;
    } catch (...) {
        outcome.error = "unknown error";
        outcome.shown = TEXT_LOAD_FAILED;
    }
    return outcome;
}

std::string checkout_error_message(long status, const std::string& body) {
    // Undecodable bytes are dropped rather than shown as replacement marks.
    const std::string text = QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size()))
                                 .remove(QChar(QChar::ReplacementCharacter))
                                 .toStdString();
    // The sources are tried in order: "error", "details", the body itself, then the bare status. A
    // reply of {"error":"","details":"Card declined"} therefore shows Card declined.
    std::string message;
    const auto parsed = support::parse_json_text(text);
    if (parsed && parsed->is_object()) {
        message = json_text::member_text(*parsed, "error");
        if (message.empty()) message = json_text::member_text(*parsed, "details");
    }
    if (message.empty()) message = account::shown_reply(text);
    message = text::trim(message);
    if (message.empty()) message = "Checkout request failed (HTTP " + std::to_string(status) + ").";
    return message;
}

Outcome request_checkout(const RecordCredentials& record, const std::string& pack_id,
                         const std::function<std::string()>& machine_id) {
    Outcome outcome;
    try {
        // The machine id is worked out only for a complete record, since that may run an external
        // tool. An incomplete record, an empty function and an empty id all end in the same
        // sign-in text, with nothing sent.
        const std::string id = machine_id && record.complete() ? machine_id() : std::string();
        if (!record.complete() || id.empty()) throw std::runtime_error(TEXT_CHECKOUT_NEEDS_RECORD);
        const std::string url = credit_function_url(config::SUPABASE_DESKTOP_CHECKOUT_FUNCTION());
        const support::Json body = {{"email", record.email},
                                    {"licenseKey", record.key},
                                    {"machineId", id},
                                    {"packId", text::lower(text::trim(pack_id))}};
        const support::Json reply = account::parse_backend_reply(account::send_backend_request(
            "POST", url, account::public_key_headers(), body.dump(), CHECKOUT_TIMEOUT));
        const std::string address = json_text::member_text(reply, "checkoutUrl");
        if (!is_https_address(address)) throw std::runtime_error(TEXT_CHECKOUT_URL_MISSING);
        outcome.checkout_url = address;
        outcome.ok = true;
    } catch (const account::AccountHttpError& e) {
        outcome.error = e.what();
        outcome.shown = checkout_error_message(e.status(), e.body());
    } catch (const std::exception& e) {
        outcome.error = e.what();
        outcome.shown = e.what();
    } catch (...) {
        outcome.error = "unknown error";
    }
    // The shown text is still blank after an unknown exception or an empty what(); the page needs
    // something to display.
    if (!outcome.ok && text::trim(outcome.shown).empty())
        outcome.shown = "Could not open checkout right now.";
    return outcome;
}

long long count_up_value(long long start, long long target, std::chrono::milliseconds elapsed,
                         std::chrono::milliseconds duration) {
    // Also keeps a zero duration out of the division below.
    if (duration.count() <= 0) return target;
    const double progress =
        std::clamp(static_cast<double>(elapsed.count()) / static_cast<double>(duration.count()), 0.0, 1.0);
    if (progress >= 1.0) return target;
    const double remaining = 1.0 - progress;
    // Going from 0 to 1000, halfway through the time remaining is 0.5, eased is 1 - 0.125 = 0.875
    // and the result is 875.
    const double eased = 1.0 - remaining * remaining * remaining;
    return start + static_cast<long long>(std::nearbyint(static_cast<double>(target - start) * eased));
}

}  // namespace orvenmark::cloud_balance
