/*
 * Talks to the account backend over HTTP and keeps the resulting state on this computer. Sign-in
 * exchanges e-mail and password for tokens, then uses the access token to look up the account key;
 * it hands everything back in a SignInResult and saves nothing, so storing the session and record
 * is a separate call. A token refresh, by contrast, saves the renewed session itself. Tokens, the
 * account record and the remember flag live in the shared configuration document, while a
 * remembered password goes to the credential store under its e-mail. The machine id at the end is
 * derived from local hardware data and needs no backend.
 */
#include "manager/account/account.h"

#include "manager/account/credential_store.h"
#include "manager/app/config.h"
#include "support/json_text.h"
#include "support/log.h"
#include "support/process.h"
#include "support/sha256.h"
#include "support/text.h"

#include <QByteArray>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

namespace orvenmark::account {

namespace {

// Server text shown to the user is cut here: an error page is no message to put in a label.
constexpr std::size_t kMaxShownReplyBytes = 500;

// Joins the tool's output lines, each ended by a newline again. A failed run, including one that
// does not finish in five seconds, yields an empty string, so callers never parse partial output.
std::string tool_output(const std::vector<std::string>& argv) {
    support::ProcessOptions options;
    options.argv = argv;
    options.timeout = std::chrono::milliseconds(5000);
    options.tail_lines = 200;
    std::string out;
    options.on_line = [&](const std::string& line) { out += line + "\n"; };
    const auto result = support::run_process(options);
    return result.success() ? out : std::string();
}

// Returns the first non-loopback hardware address as 12 lower-case digits without colons, so
// 00:1A:2B:3C:4D:5E becomes 001a2b3c4d5e. Interfaces with an empty, all-zero or differently sized
// address are passed over. The result depends on the order in which Qt lists the interfaces.
std::string first_mac_hex() {
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        if (iface.flags().testFlag(QNetworkInterface::IsLoopBack)) continue;
        QString hw = iface.hardwareAddress().remove(QLatin1Char(':')).toLower();
        if (hw.size() == 12 && hw != QStringLiteral("000000000000")) return hw.toStdString();
    }
    // The all-zero text keeps the machine id input well formed when no interface qualifies.
    return "000000000000";
}

}  // namespace

std::string shown_reply(const std::string& body) {
    std::string shown = text::trim(body);
    if (shown.size() <= kMaxShownReplyBytes) return shown;
    // shown[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut
    // would split a character, so it moves back to that character's first byte: with a three-byte
    // character at 499 to 501, cut goes from 500 to 499 and the whole character is left out.
    std::size_t cut = kMaxShownReplyBytes;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
    return shown + "\u2026";
}

// Returns only successful replies. Without any reply it throws AccountNetworkError; an error
// status throws AccountHttpError with the body attached, from which callers build the user's
// message. Pass a URL from backend_url, since the address is not checked again here.
support::HttpResponse send_backend_request(const std::string& method, const std::string& url,
                                           support::HttpHeaders headers, std::string body,
                                           std::chrono::milliseconds timeout) {
    support::HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.total_timeout = timeout;
    // Connecting may not take longer than the whole request is allowed to.
    request.connect_timeout = std::min(timeout, request.connect_timeout);
    // The headers and body can carry a password or tokens, so they go to the requested address and
    // are not sent on to wherever a redirect points.
    request.follow_redirects = false;
    request.max_body_bytes = BACKEND_REPLY_MAX_BYTES;
    support::HttpResponse response = support::http_request(request);
    // Tested before the status, because without a reply there is no status to judge.
    if (!response.replied())
        throw AccountNetworkError(response.error.empty() ? "no reply from the account backend"
                                                         : response.error);
    if (!response.ok()) throw AccountHttpError(response.status, response.body);
    return response;
}

support::Json parse_backend_reply(const support::HttpResponse& response) {
    auto reply = support::parse_json_text(response.body);
    if (!reply) throw std::runtime_error("The account backend sent a reply that is not JSON.");
    return *reply;
}

namespace {

// Hands back the whole reply rather than just the tokens, because sign-in also reads the user's id
// and e-mail from it.
support::Json password_grant_reply(const std::string& email, const std::string& password,
                                   std::chrono::milliseconds timeout) {
    const std::string url = backend_url(PASSWORD_GRANT_PATH);
    support::Json body = {{"email", email}, {"password", password}};
    return parse_backend_reply(send_backend_request("POST", url, public_key_headers(), body.dump(), timeout));
}

// Does not judge the tokens; callers have to test access_token for being empty before relying on
// the session.
AccountSession session_of(const support::Json& reply) {
    return {json_text::member_text(reply, "access_token"), json_text::member_text(reply, "refresh_token")};
}

// The text completes the sentence begun in the log format. Pass a description of the failure, not
// the password.
void warn_store(const char* what, const std::string& error) {
    qCWarning(lcOrvenmark, "Remembered sign-in password: %s (%s).", what,
              error.empty() ? "credential store error" : error.c_str());
}

}  // namespace

AccountHttpError::AccountHttpError(long status, std::string body)
    : std::runtime_error("HTTP Error " + std::to_string(status)), status_(status), body_(std::move(body)) {}

// For requests made before a user token is at hand: the public key then serves as both the apikey
// and the bearer. fetch_account_key builds its own headers because there the bearer is the user's
// access token.
support::HttpHeaders public_key_headers() {
    const std::string& key = config::SUPABASE_ANON_KEY();
    return {{"apikey", key}, {"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
}

// Checks the configured address before anything is sent and throws AccountNetworkError if it is
// unusable. Trailing slashes are removed and the path is appended unchanged, so the path must
// bring its own leading slash.
std::string backend_url(const std::string& path) {
    std::string base = text::trim(config::SUPABASE_URL());
    while (!base.empty() && base.back() == '/') base.pop_back();
    const auto parts = support::parse_url(base);
    if (!parts || parts->host.empty())
        throw AccountNetworkError("The account backend address is not a valid URL; nothing was sent.");
    // Passwords and tokens travel in these requests, so unencrypted http is accepted only where
    // the traffic stays on this machine.
    const bool allowed =
        parts->scheme == "https" || (parts->scheme == "http" && support::is_loopback_host(parts->host));
    if (!allowed)
        throw AccountNetworkError(
            "The account backend address must use https (plain http only to this computer); nothing was "
            "sent.");
    return base + path;
}

// A configured value that is blank after trimming counts as not set and gives way to the built-in
// address.
std::string account_portal_address() {
    const std::string configured =
        text::trim(config::get(config::load_config(), config::key::ACCOUNT_PORTAL_URL));
    return configured.empty() ? config::ACCOUNT_PORTAL_URL() : configured;
}

std::string extract_auth_error_message(const std::string& body) {
    std::string message;
    if (auto parsed = support::parse_json_text(body); parsed && parsed->is_object()) {
        // The first non-empty field wins, so the order matters: a reply with both
        // error_description and error shows the description, not the shorter code.
        for (const char* field : {"msg", "message", "error_description", "error"}) {
            message = json_text::member_text(*parsed, field);
            if (!message.empty()) break;
        }
    }
    // Covers a body that is not JSON as well as JSON without a usable field.
    if (message.empty()) message = shown_reply(body);
    // Compared in lower case and as a substring, so the fixed text replaces the server's wording
    // whatever its capitals or surrounding words.
    if (text::contains(text::lower(message), "invalid login credentials")) return TEXT_INVALID_CREDENTIALS;
    return message.empty() ? std::string(TEXT_LOGIN_FAILED) : message;
}

AccountSession request_password_grant(const std::string& email, const std::string& password,
                                      std::chrono::milliseconds timeout) {
    return session_of(password_grant_reply(email, password, timeout));
}

// Exchanges the refresh token for a new access token, saves the session and returns the access
// token. A blank token throws without contacting the backend, and the stored session stays as it
// was whenever this throws before the save.
std::string refresh_account_session(const std::string& refresh_token, std::chrono::milliseconds timeout) {
    const std::string sent = text::trim(refresh_token);
    if (sent.empty()) throw std::runtime_error(TEXT_REFRESH_FAILED);
    const std::string url = backend_url(REFRESH_GRANT_PATH);
    support::Json body = {{"refresh_token", sent}};
    const support::Json reply =
        parse_backend_reply(send_backend_request("POST", url, public_key_headers(), body.dump(), timeout));
    AccountSession renewed = session_of(reply);
    if (renewed.access_token.empty()) throw std::runtime_error(TEXT_REFRESH_FAILED);
    // A reply may omit the refresh token; keeping the one just sent avoids overwriting the stored
    // token with an empty one.
    if (renewed.refresh_token.empty()) renewed.refresh_token = sent;
    save_account_session(renewed.access_token, renewed.refresh_token);
    return renewed.access_token;
}

// Prefers the id in the reply's user object and falls back to the sub claim inside the access
// token. An empty result means neither had one, and fetch_account_key then asks without a user
// filter.
std::string account_id_of(const support::Json& grant_reply, const std::string& access_token) {
    if (const support::Json* user = json_text::member(grant_reply, "user")) {
        std::string id = text::trim(json_text::member_text(*user, "id"));
        if (!id.empty()) return id;
    }
    // header.payload.signature, the payload base64url-encoded JSON.
    const auto first = access_token.find('.');
    // For aa.bbb.cc the dots are at 2 and 6, so the payload is the 3 characters from position 3.
    const auto second = first == std::string::npos ? std::string::npos : access_token.find('.', first + 1);
    if (second == std::string::npos) return {};
    const QByteArray payload =
        QByteArray::fromBase64(QByteArray::fromStdString(access_token.substr(first + 1, second - first - 1)),
                               QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    const auto claims = support::parse_json_text(payload.toStdString(), support::JsonTop::Object);
    return claims ? text::trim(json_text::member_text(*claims, "sub")) : std::string();
}

// An empty return means the backend has no key for the account, which is not an error. Failures
// are thrown.
std::string fetch_account_key(const std::string& access_token, const std::string& account_id,
                              std::chrono::milliseconds timeout) {
    std::string path = ACCOUNT_KEY_PATH;
    // The id is percent-encoded so that characters such as & or = stay part of the filter value
    // instead of changing the query.
    if (!account_id.empty())
        path += ACCOUNT_KEY_USER_FILTER +
                QUrl::toPercentEncoding(QString::fromStdString(account_id)).toStdString();
    const std::string url = backend_url(path);
    support::HttpHeaders headers = {{"apikey", config::SUPABASE_ANON_KEY()},
                                    {"Authorization", "Bearer " + access_token},
                                    {"Accept", "application/json"}};
    const support::Json reply =
        parse_backend_reply(send_backend_request("GET", url, std::move(headers), {}, timeout));
    const support::Json* row = &reply;
    // The reply may be a list of rows or a single object. An empty list means no key, one row is
    // used, and several rows throw because choosing one would be a guess.
    if (reply.is_array()) {
        if (reply.empty()) return {};
        if (reply.size() > 1) throw AccountLookupError(TEXT_SEVERAL_ACCOUNT_KEYS);
        row = &reply.front();
    }
    return json_text::member_text(*row, "license_key");
}

// Runs the password grant and then the key lookup. Account errors from either step come back as
// text in result.error, with a prefix that tells a failed lookup from a network failure.
SignInResult authenticate_account_remote(const std::string& email, const std::string& password) {
    SignInResult result;
    const std::string typed = text::lower(text::trim(email));
    support::Json reply;
    try {
        reply = password_grant_reply(typed, password, SIGN_IN_TIMEOUT);
    } catch (const AccountHttpError& e) {
        // With an empty body the exception's own text, such as HTTP Error 500, is used instead.
        result.error = extract_auth_error_message(e.body().empty() ? std::string(e.what()) : e.body());
        return result;
    } catch (const AccountNetworkError& e) {
        result.error = std::string(TEXT_NETWORK_ERROR_PREFIX) + e.what();
        return result;
    }
    const AccountSession session = session_of(reply);
    if (session.access_token.empty()) {
        result.error = TEXT_NO_ACCESS_TOKEN;
        return result;
    }
    // The backend's spelling of the e-mail takes precedence: first the user object, then the top
    // level of the reply, then what was typed. Whichever is used ends up trimmed and in lower
    // case.
    std::string account_email;
    if (const support::Json* user = json_text::member(reply, "user"))
        account_email = json_text::member_text(*user, "email");
    if (account_email.empty()) account_email = json_text::member_text(reply, "email");
    if (account_email.empty()) account_email = typed;
    account_email = text::lower(text::trim(account_email));

    std::string key;
    try {
        key = fetch_account_key(session.access_token, account_id_of(reply, session.access_token),
                                SIGN_IN_TIMEOUT);
    } catch (const AccountLookupError& e) {
        result.error = std::string(TEXT_LOOKUP_FAILED_PREFIX) + e.what();
        return result;
    } catch (const AccountHttpError& e) {
        result.error = std::string(TEXT_LOOKUP_FAILED_PREFIX) +
                       (e.body().empty() ? std::string(e.what()) : shown_reply(e.body()));
        return result;
    } catch (const AccountNetworkError& e) {
        result.error = std::string(TEXT_NETWORK_ERROR_PREFIX) + e.what();
        return result;
    }
    // Reached only after both requests succeeded. The account key can still be empty here, so
    // callers must check it separately.
    result.success = true;
    result.email = account_email;
    result.account_key = key;
    result.access_token = session.access_token;
    result.refresh_token = session.refresh_token;
    return result;
}

AccountSession load_account_session() {
    const auto doc = config::load_config();
    return {text::trim(config::get_string(doc, KEY_ACCESS_TOKEN)),
            text::trim(config::get_string(doc, KEY_REFRESH_TOKEN))};
}

// Both tokens change in one update, so a new access token is not stored beside an old refresh
// token.
void save_account_session(const std::string& access_token, const std::string& refresh_token) {
    config::update_config([&](config::ConfigDocument& doc) {
        doc[KEY_ACCESS_TOKEN] = text::trim(access_token);
        doc[KEY_REFRESH_TOKEN] = text::trim(refresh_token);
    });
}

// An entry that is not a JSON object is treated like a missing one.
std::optional<support::Json> load_account_record() {
    const auto doc = config::load_config();
    auto it = doc.find(KEY_RECORD);
    if (it == doc.end() || !it->is_object()) return std::nullopt;
    return *it;
}

void save_account_record(const std::string& email, const std::string& account_key) {
    config::update_config([&](config::ConfigDocument& doc) {
        doc[KEY_RECORD] = support::Json{{"email", email}, {"key", account_key}};
    });
}

void clear_account_record() {
    config::update_config([](config::ConfigDocument& doc) { doc.erase(KEY_RECORD); });
}

// Drops tokens and record in a single update. The remembered e-mail and password are left alone;
// clear_remembered_credentials removes those.
void sign_out() {
    config::update_config([](config::ConfigDocument& doc) {
        doc.erase(KEY_ACCESS_TOKEN);
        doc.erase(KEY_REFRESH_TOKEN);
        doc.erase(KEY_RECORD);
    });
}

RememberedCredentials load_remembered_credentials() {
    const auto doc = config::load_config();
    RememberedCredentials out;
    out.remember = config::get_bool(doc, KEY_REMEMBER, false);
    out.email = text::trim(config::get_string(doc, KEY_REMEMBERED_EMAIL));
    const auto store = credential_store();

    // A password an earlier version kept in config.json moves into the store, and leaves the
    // document in every case. Written to the store first, so a crash in between loses nothing.
    std::optional<std::string> moved;
    if (doc.contains(KEY_LEGACY_PASSWORD)) {
        const std::string legacy = config::get_string(doc, KEY_LEGACY_PASSWORD);
        if (!legacy.empty() && out.remember && !out.email.empty()) {
            // Set before the outcome of the write is known, so this call can still return the
            // password even if the store refuses it.
            moved = legacy;
            const CredentialResult written = store->write(config::APP_NAME, out.email, legacy);
            if (!written.ok)
                warn_store("could not be moved into the credential store and is no longer kept",
                           written.error);
        }
        config::update_config([](config::ConfigDocument& d) { d.erase(KEY_LEGACY_PASSWORD); });
    }

    // Placed after the move, so an old password leaves the document even when remembering is off.
    if (!out.remember) return {};
    if (moved) {
        out.password = *moved;
        return out;
    }
    if (out.email.empty()) return out;
    const CredentialRead read = store->read(config::APP_NAME, out.email);
    // A missing entry is an ordinary case and leaves the password empty without a log line; only
    // an unreadable store is logged.
    if (read.status == CredentialStatus::Found)
        out.password = read.secret;
    else if (read.status == CredentialStatus::Unavailable)
        warn_store("the credential store could not be read", read.error);
    return out;
}

// Updates the configuration first, then removes the entry of a previous e-mail, then writes the
// new one. Store entries are keyed by e-mail, so without the removal a changed address would leave
// the old password behind.
void store_remembered_credentials(const std::string& email, const std::string& password) {
    const std::string remembered = text::trim(email);
    std::string previous;
    config::update_config([&](config::ConfigDocument& doc) {
        // Must be read before the assignment below overwrites it.
        previous = text::trim(config::get_string(doc, KEY_REMEMBERED_EMAIL));
        doc[KEY_REMEMBER] = true;
        doc[KEY_REMEMBERED_EMAIL] = remembered;
        doc.erase(KEY_LEGACY_PASSWORD);
    });
    const auto store = credential_store();
    if (!previous.empty() && previous != remembered) {
        const CredentialResult removed = store->remove(config::APP_NAME, previous);
        if (!removed.ok) warn_store("the entry of the previous e-mail could not be removed", removed.error);
    }
    // Without an e-mail there is no name to file the password under.
    if (remembered.empty()) return;
    const CredentialResult written = store->write(config::APP_NAME, remembered, password);
    if (!written.ok)
        warn_store("not kept, the credential store refused it; it will have to be typed again",
                   written.error);
}

void clear_remembered_credentials() {
    std::string previous;
    config::update_config([&](config::ConfigDocument& doc) {
        // The old e-mail is the key of the store entry, so it is picked up before being erased;
        // otherwise the password could not be found for removal.
        previous = text::trim(config::get_string(doc, KEY_REMEMBERED_EMAIL));
        doc[KEY_REMEMBER] = false;
        doc.erase(KEY_REMEMBERED_EMAIL);
        doc.erase(KEY_LEGACY_PASSWORD);
    });
    if (previous.empty()) return;
    const CredentialResult removed = credential_store()->remove(config::APP_NAME, previous);
    if (!removed.ok) warn_store("could not be removed from the credential store", removed.error);
}

// Turning it off also forgets the e-mail and password. Turning it on sets just the flag; the
// credentials follow through store_remembered_credentials.
void set_remember_login(bool on) {
    if (!on) {
        clear_remembered_credentials();
        return;
    }
    config::update_config([](config::ConfigDocument& doc) { doc[KEY_REMEMBER] = true; });
}

// Gives uuid:system when there is a hardware id, otherwise mac:host:system. The machine id is a
// hash of this text, so any change to its parts, order or separators gives existing machines a new
// id.
std::string machine_id_input(const std::string& hardware_uuid, const std::string& mac_hex,
                             const std::string& host_name, const std::string& system_name) {
    if (!hardware_uuid.empty()) return hardware_uuid + ":" + system_name;
    return mac_hex + ":" + host_name + ":" + system_name;
}

std::string hardware_uuid_from_output(support::Platform platform, const std::string& output) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (platform == support::Platform::MacOS) {
            if (line.find("IOPlatformUUID") == std::string::npos) continue;
            // Takes the text between the last two quotes: a line "IOPlatformUUID" = "12AB-34"
            // gives 12AB-34. The check for position 0 keeps last - 1 from wrapping around.
            const auto last = line.rfind('"');
            if (last == std::string::npos || last == 0) return {};
            const auto first = line.rfind('"', last - 1);
            if (first == std::string::npos) return {};
            return line.substr(first + 1, last - first - 1);
        }
        if (platform == support::Platform::Windows) {
            // The tool prints a UUID heading above the value, so the first line that is neither
            // blank nor that heading is taken.
            const std::string s = text::trim(line);
            if (!s.empty() && s != "UUID") return s;
        }
    }
    return {};
}

std::string generate_machine_id() {
    const support::Platform platform = support::current_platform();
    std::string uuid;
    switch (platform) {
        case support::Platform::MacOS:
            uuid = hardware_uuid_from_output(platform,
                                             tool_output({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}));
            break;
        case support::Platform::Windows:
            uuid = hardware_uuid_from_output(platform, tool_output({"wmic", "csproduct", "get", "UUID"}));
            break;
        // Read directly from a file; if it cannot be opened the text stays empty and the fallback
        // below applies.
        case support::Platform::Linux: {
            std::ifstream in("/etc/machine-id");
            std::stringstream ss;
            if (in) ss << in.rdbuf();
            uuid = text::trim(ss.str());
            break;
        }
    }
    // Network address and host name are looked up only without a hardware id, so renaming the
    // computer changes the id only in that fallback case.
    std::string input =
        machine_id_input(uuid, uuid.empty() ? first_mac_hex() : std::string(),
                         uuid.empty() ? QHostInfo::localHostName().toStdString() : std::string(),
                         support::platform_system_name(platform));
    // Keeps the first 16 hex digits, that is 64 bits, of the hash.
    return support::sha256_hex(input).substr(0, 16);
}

}  // namespace orvenmark::account
