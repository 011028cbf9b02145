#pragma once
// What the Manager keeps about the signed-in account of the hosted backend, and the requests that
// create it: the password sign-in, the two token grants other pages repeat on their own, the
// session and account record in config.json, the remembered sign-in credentials, the machine id.
//
// Nothing here keeps state in memory: every accessor reads and writes config.json (under its
// lock, through config::update_config) and the credential store. The requests block: run them on
// workers. Passwords, tokens and reply bodies are never logged.
#include "support/http_client.h"
#include "support/json_io.h"
#include "support/paths.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvenmark::account {

// config.json keys.
inline constexpr const char* KEY_ACCESS_TOKEN = "account_access_token";
inline constexpr const char* KEY_REFRESH_TOKEN = "account_refresh_token";
inline constexpr const char* KEY_RECORD = "license";
inline constexpr const char* KEY_REMEMBER = "remember_login_credentials";
inline constexpr const char* KEY_REMEMBERED_EMAIL = "remembered_login_email";
inline constexpr const char* KEY_LEGACY_PASSWORD = "remembered_login_password";

// Paths below SUPABASE_URL.
inline constexpr const char* PASSWORD_GRANT_PATH = "/auth/v1/token?grant_type=password";
inline constexpr const char* REFRESH_GRANT_PATH = "/auth/v1/token?grant_type=refresh_token";
// The signed-in account's own row of the backend's data interface. Row-level security should limit
// the answer to the token's account, but the lookup does not rely on it: it filters by the
// account's id (ACCOUNT_KEY_USER_FILTER + id) and asks for two rows, so that a backend answering
// with more than one is noticed instead of handing over the first.
inline constexpr const char* ACCOUNT_KEY_PATH = "/rest/v1/licenses?select=license_key&limit=2";
inline constexpr const char* ACCOUNT_KEY_USER_FILTER = "&user_id=eq.";

inline constexpr std::chrono::milliseconds SIGN_IN_TIMEOUT{10000};
// Every backend reply (tokens, the account key, the balance, a page of the credit history, a
// checkout address) is a small JSON document; a larger one stops arriving here.
inline constexpr std::size_t BACKEND_REPLY_MAX_BYTES = 4u * 1024u * 1024u;

inline constexpr const char* TEXT_INVALID_CREDENTIALS =
    "Invalid email or password. If this account normally uses Google on the website, use Reset Password to "
    "create a password for Manager.";
inline constexpr const char* TEXT_LOGIN_FAILED = "Login failed.";
inline constexpr const char* TEXT_NO_ACCESS_TOKEN = "Login failed: no access token returned.";
inline constexpr const char* TEXT_REFRESH_FAILED = "Could not refresh the account session.";
inline constexpr const char* TEXT_NETWORK_ERROR_PREFIX = "Network error: ";
inline constexpr const char* TEXT_LOOKUP_FAILED_PREFIX = "Account lookup failed: ";
inline constexpr const char* TEXT_SEVERAL_ACCOUNT_KEYS =
    "the account backend returned more than one account key.";

// The backend answered with a status outside 2xx (redirects included: credentials never follow
// one). what() is "HTTP Error <status>"; the body stays out of it so that error paths that log
// what() log no server text.
class AccountHttpError : public std::runtime_error {
public:
    AccountHttpError(long status, std::string body);
    long status() const { return status_; }
    const std::string& body() const { return body_; }

private:
    long status_;
    std::string body_;
};

// The key lookup's answer cannot be the signed-in account's own: what() says why.
class AccountLookupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No usable reply: no connection, name resolution, time-out, TLS, or an address the credentials
// may not go to (then nothing was sent). what() is the reason.
class AccountNetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AccountSession {
    std::string access_token;
    std::string refresh_token;
    bool operator==(const AccountSession&) const = default;
};

struct SignInResult {
    bool success = false;
    std::string error;        // user-facing, when !success
    std::string email;        // as the backend reports it, trimmed and lower-cased
    std::string account_key;  // may be empty
    std::string access_token;
    std::string refresh_token;
};

struct RememberedCredentials {
    bool remember = false;
    std::string email;
    std::string password;  // empty when not remembered or when the credential store cannot be read
};

// apikey, Authorization: Bearer <public client key>, Content-Type: application/json.
support::HttpHeaders public_key_headers();
// SUPABASE_URL (trailing slashes dropped) followed by path. Throws AccountNetworkError when the
// address is not https, or plain http to a loopback host: credentials go nowhere else.
std::string backend_url(const std::string& path);

// One request to the backend, redirects not followed (a 307 would carry a password in its body to
// wherever the Location points). Throws AccountNetworkError without a usable reply and
// AccountHttpError for a status outside 2xx.
support::HttpResponse send_backend_request(const std::string& method, const std::string& url,
                                           support::HttpHeaders headers, std::string body,
                                           std::chrono::milliseconds timeout);
// The reply as JSON; throws std::runtime_error when it is not JSON.
support::Json parse_backend_reply(const support::HttpResponse& response);
// Server text fit for a label: trimmed, and cut at a character boundary when long.
std::string shown_reply(const std::string& body);

// The account portal: config.json's account_portal_url when set, else ACCOUNT_PORTAL_URL.
std::string account_portal_address();

// The user-facing text of an auth error reply.
std::string extract_auth_error_message(const std::string& text);

// The password grant: both tokens of the reply, trimmed, empty when missing. Stores nothing.
// Throws AccountHttpError, AccountNetworkError, or std::runtime_error for a reply that is not JSON.
AccountSession request_password_grant(const std::string& email, const std::string& password,
                                      std::chrono::milliseconds timeout);
// The refresh grant: stores the renewed session (keeping the sent refresh token when the reply has
// none) and returns the new access token. Throws std::runtime_error(TEXT_REFRESH_FAILED) when the
// reply holds no access token (or no refresh token was given), storing nothing; HTTP and network
// failures as request_password_grant.
std::string refresh_account_session(const std::string& refresh_token, std::chrono::milliseconds timeout);
// The account's id: the grant reply's `user.id`, else the `sub` claim of the access token; empty
// when neither names one.
std::string account_id_of(const support::Json& grant_reply, const std::string& access_token);
// The account key of the account the access token belongs to, filtered by account_id (when it is
// not empty); empty when the backend keeps none. Throws AccountLookupError
// (TEXT_SEVERAL_ACCOUNT_KEYS) when the answer holds more than one row; HTTP and network failures as
// send_backend_request.
std::string fetch_account_key(const std::string& access_token, const std::string& account_id,
                              std::chrono::milliseconds timeout);

// The interactive sign-in: never throws for HTTP or network failures (their texts are in the
// result); a reply that is not JSON or a local failure throws, for the worker's error path.
SignInResult authenticate_account_remote(const std::string& email, const std::string& password);

AccountSession load_account_session();
void save_account_session(const std::string& access_token, const std::string& refresh_token);

// The `license` object of config.json (e-mail and account key received at sign-in), or nothing
// when the key is absent or not an object.
std::optional<support::Json> load_account_record();
// Replaces the record with exactly {"email", "key"}, stored as passed in.
void save_account_record(const std::string& email, const std::string& account_key);
void clear_account_record();
// Forgets the session and the account record together. The remembered sign-in credentials stay:
// they belong to the sign-in view's remember box.
void sign_out();

// Also moves a password an earlier version kept in config.json into the credential store.
RememberedCredentials load_remembered_credentials();
void store_remembered_credentials(const std::string& email, const std::string& password);
void clear_remembered_credentials();
void set_remember_login(bool on);

// The input of the device fingerprint: "<uuid>:<system>" with a hardware id, else
// "<mac>:<host>:<system>".
std::string machine_id_input(const std::string& hardware_uuid, const std::string& mac_hex,
                             const std::string& host_name, const std::string& system_name);
// The hardware UUID in a tool's output: ioreg's IOPlatformUUID line (macOS) or the first line of
// `wmic csproduct get UUID` that is not the heading (Windows). Empty when there is none.
std::string hardware_uuid_from_output(support::Platform platform, const std::string& output);

// 16 lower-case hex digits identifying this device. Runs a tool with a 5 s time-out on macOS and
// Windows, so call it from a worker. Never fails: without a hardware id the MAC and host name serve.
std::string generate_machine_id();

}  // namespace orvenmark::account
