/*
 * Turns a plugin's request body into a checked request, has the hosted backend generate the
 * images, downloads each result's SVG and answers with a status and JSON. Parsing comes first and
 * refuses bad input before any network work; the run step then maps exceptions to statuses.
 * Finished results also go into a history file, whose reads and rewrites share one process-wide
 * mutex that is not held during downloads. The connection set-up at the end supplies the backend
 * client with its address, key and token callbacks.
 */
#include "manager/service/recraft.h"

#include "core/desktop_backend.h"
#include "manager/account/account.h"
#include "manager/app/config.h"
#include "support/atomic_file.h"
#include "support/http_client.h"
#include "support/json_text.h"
#include "support/log.h"
#include "support/secure_token.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <limits>
#include <system_error>

namespace orvenmark::service {

namespace fs = std::filesystem;
using support::Json;

namespace {

constexpr const char* kBadPayload = "Recraft payload must be valid JSON.";
constexpr const char* kPayloadTooLarge = "Recraft payload is too large.";
constexpr const char* kPromptRequired = "Prompt is required.";
constexpr const char* kCountRange = "n must be between 1 and 4.";
constexpr const char* kFailedPrefix = "Recraft generation failed: ";
constexpr long long kMinImages = 1;
constexpr long long kMaxImages = 4;

RecraftReply error_reply(int status, const std::string& message) {
    return {status, Json{{"error", message}}};
}

// A whole decimal number with an optional sign; blanks around it allowed. Clamped when huge.
std::optional<long long> whole_number_of(std::string_view text) {
    std::string digits = json_text::trim(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.erase(0, 1);
    }
    if (digits.empty()) return std::nullopt;
    long long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Once value reaches a tenth of the maximum, further digits are checked but no longer
        // added, so the multiplication cannot overflow. A text of thirty nines therefore ends as a
        // huge number, still far above kMaxImages.
        if (value < std::numeric_limits<long long>::max() / 10) value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

long long clamp_truncated(double value) {
    if (std::isnan(value)) return kMinImages;  // not a whole number
    const double truncated = std::trunc(value);
    // Converting a double outside the range of long long is undefined, so the limits sit a little
    // inside it, at 9.0e18. Within them 2.9 gives 2 and -0.5 gives 0.
    if (truncated >= 9.0e18) return std::numeric_limits<long long>::max();
    if (truncated <= -9.0e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(truncated);
}

// "2025-01-31T09:15:02.123456Z"
std::string utc_microsecond_time() {
    using namespace std::chrono;
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const auto seconds_part = time_point_cast<seconds>(now);
    long long micros = (now - seconds_part).count();
    std::time_t whole = system_clock::to_time_t(seconds_part);
    // The cast to seconds truncates toward zero, so a time before 1970 leaves a negative
    // remainder. At -0.25 s the parts are 0 and -250000, which become -1 and 750000.
    if (micros < 0) {
        micros += 1000000;
        whole -= 1;
    }
    std::tm tm{};
    // gmtime_r fills the caller's own tm; gmtime would share one buffer between request threads.
    gmtime_r(&whole, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    return text;
}

std::string hex_of(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // char may be signed, and a byte such as 0xAF would then give a negative index. As
        // unsigned it splits into 10 and 15, written "af".
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

std::string generated_image_id() {
    // Eight random bytes give sixteen hex digits after the prefix.
    return "recraft-" + hex_of(support::secure_random_bytes(8));
}

// The charset parameter of a Content-Type value, unquoted; "" when there is none.
std::string charset_of(const std::string& content_type) {
    const std::string lowered = json_text::lower(content_type);
    const std::size_t at = lowered.find("charset=");
    if (at == std::string::npos) return {};
    // The search runs on the lowered copy but the value is cut from the original; 8 is the length
    // of "charset=". From `image/svg+xml; Charset="utf-16"; q=1` the steps leave `"utf-16"`, then
    // utf-16.
    std::string value = content_type.substr(at + 8);
    value = value.substr(0, value.find(';'));
    value = json_text::trim(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

std::string decode_text(const std::string& bytes, const std::string& charset) {
    // fromRawData does not copy, so bytes must outlive data; the decoded QString owns its text.
    const QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QStringDecoder decoder;
    if (!charset.empty()) decoder = QStringDecoder(charset.c_str());
    // A default-constructed decoder is invalid too, so a missing charset and a name Qt does not
    // know both end up as UTF-8.
    if (!decoder.isValid()) decoder = QStringDecoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(data);
    return text.toStdString();
}

// Only leading white space may come before "<svg", and the case must match. A text that opens with
// an XML declaration or a comment does not count, and its result is kept without SVG text.
bool starts_as_svg(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\n\r\f\v");
    return first != std::string::npos && text.compare(first, 4, "<svg") == 0;
}

// The item's own "url" wins over the one inside its "image" object; "" when neither gives one.
std::string result_address(const Json& item) {
    std::string url = json_text::member_text(item, "url");
    if (url.empty()) {
        if (const Json* image = json_text::member(item, "image"); image && image->is_object()) {
            url = json_text::member_text(*image, "url");
        }
    }
    return url;
}

// symlink_status does not follow links, so a symbolic link is not a plain file here. A missing
// path gives false without throwing, which lets append_recraft_history tell a first run from a
// damaged file.
bool is_plain_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

}  // namespace

// Substitutes 1 only for input that counts as missing or unreadable, and leaves the range check to
// parse_recraft_request. A count of 7 comes back as 7 and is refused there, not lowered to 4.
long long recraft_image_count(const Json* n) {
    if (!n || n->is_null()) return 1;
    if (n->is_boolean()) return 1;  // false counts as missing; true is the number 1
    if (n->is_number_integer()) {
        const long long value = n->get<long long>();
        return value == 0 ? 1 : value;
    }
    if (n->is_number_unsigned()) {
        const auto value = n->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
                   ? std::numeric_limits<long long>::max()
                   : static_cast<long long>(value);
    }
    if (n->is_number_float()) {
        const double value = n->get<double>();
        // Only an exact zero counts as missing: 0.5 truncates to 0 and is later refused, while 4.9
        // becomes 4 and passes.
        return value == 0.0 ? 1 : clamp_truncated(value);
    }
    if (n->is_string()) {
        const std::string& text = n->get_ref<const std::string&>();
        if (text.empty()) return 1;
        // "abc" counts as 1, but the text "0" stays 0 and is refused, unlike the number 0.
        return whole_number_of(text).value_or(1);
    }
    return 1;
}

std::optional<std::string> fetch_text_url(const std::string& url, bool* too_large) {
    // Cleared before the first return, so a flag left from an earlier call cannot be taken for
    // this one's result.
    if (too_large) *too_large = false;
    const auto parts = support::parse_url(url);
    // The address comes from the backend's reply, so other schemes are turned down before a
    // request is built.
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return std::nullopt;
    support::HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", RECRAFT_USER_AGENT}};
    request.total_timeout = RECRAFT_FETCH_TIMEOUT;
    request.max_body_bytes = RECRAFT_SVG_MAX_BYTES;
    const support::HttpResponse response = support::http_request(request);
    if (!response.ok()) {
        if (too_large) *too_large = response.body_too_large;
        return std::nullopt;
    }
    return decode_text(response.body, charset_of(response.header("content-type").value_or("")));
}

fs::path recraft_history_path() {
    return config::get_orvenmark_data_dir() / RECRAFT_HISTORY_FILE;
}

// A function-local static is initialised once, even when threads race to the first call. The mutex
// is not recursive: load and save leave locking to their callers, while append_recraft_history
// takes it itself and must not be called with it held.
std::mutex& recraft_history_lock() {
    static std::mutex lock;
    return lock;
}

Json load_recraft_history() {
    auto stored = support::read_json_file(recraft_history_path(), support::JsonTop::Array);
    return stored ? std::move(*stored) : Json::array();
}

void save_recraft_history(const Json& list) {
    support::write_file_atomic(recraft_history_path(), support::dumps_pretty(list));
}

namespace {

// What one entry adds to the written list: its indented text one level deeper (two more spaces
// on each line) and the separator after it.
std::size_t history_entry_bytes(const Json& entry) {
    const std::string text = support::dumps_pretty(entry);
    // The last line has no newline, hence the 1. A 15-byte text on 3 lines counts as 15 + 6 + 2 =
    // 23 bytes. The list's last entry has no separator, so the total errs slightly high.
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    return text.size() + 2 * lines + 2;
}

}  // namespace

void append_recraft_history(const Json& entries, std::size_t max_bytes) {
    std::lock_guard lock(recraft_history_lock());
    const fs::path path = recraft_history_path();
    Json stored = Json::array();
    // Reads the file directly, since load_recraft_history gives [] for both a missing and a
    // damaged file and the two need different handling here. The damaged one must be moved before
    // the save below writes to the same path.
    if (auto read = support::read_json_file(path, support::JsonTop::Array)) {
        stored = std::move(*read);
    } else if (is_plain_file(path)) {
        // Read as empty, but keep what was there: the user may want it back.
        const fs::path aside = support::move_aside_unreadable(path);
        qCWarning(lcService).noquote()
            << "Recraft history could not be read; moved aside to" << QString::fromStdString(aside.string());
    }
    Json list = Json::array();
    std::size_t bytes = 4;  // "[\n" and "\n]"
    // Newest first: the first entry that no longer fits ends the list, so the oldest go.
    const auto keep = [&](const Json& entry) {
        if (list.size() >= RECRAFT_HISTORY_LIMIT) return false;
        bytes += history_entry_bytes(entry);
        if (bytes > max_bytes) return false;
        list.push_back(entry);
        return true;
    };
    bool room = true;
    // New entries go in first and in their given order, and room carries over to the second loop.
    // With 98 stored and 4 new entries that all fit in size, the list holds the 4 new and the
    // first 96 stored.
    for (auto it = entries.begin(); room && it != entries.end(); ++it) room = keep(*it);
    for (auto it = stored.begin(); room && it != stored.end(); ++it) room = keep(*it);
    save_recraft_history(list);
}

Json run_recraft_generate(const std::string& prompt, const std::string& style, long long n) {
    // A backend failure throws here, before anything is downloaded or recorded.
    const Json result = core::call_desktop_backend_function(
        RECRAFT_BACKEND_FUNCTION, Json{{"prompt", prompt}, {"style", style}, {"n", n}},
        RECRAFT_BACKEND_TIMEOUT);
    const Json* items = json_text::member(result, "items");
    // Taken once, so all images of one generation carry the same time.
    const std::string created_at = utc_microsecond_time();

    Json reply_items = Json::array();
    Json entries = Json::array();
    if (items && items->is_array()) {
        for (const Json& item : *items) {
            if (!item.is_object()) continue;
            const std::string url = result_address(item);
            std::optional<std::string> svg;
            bool too_large = false;
            if (!url.empty()) {
                // Downloads run one after another, each with its own timeout, so four slow results
                // can add up to 120 s to the backend call. A failed download still leaves the item
                // with its address.
                if (auto text = fetch_text_url(url, &too_large); text && starts_as_svg(*text))
                    svg = std::move(*text);
            }
            std::string id = json_text::member_text(item, "id");
            // Settled before both objects are built, so the reply and the history name the image
            // by the same id.
            if (id.empty()) id = generated_image_id();

            Json reply_item{{"id", id}, {"url", url}, {"svg", svg.value_or(std::string())}};
            if (too_large) reply_item["svg_error"] = RECRAFT_SVG_TOO_LARGE;
            reply_items.push_back(std::move(reply_item));
            Json entry = Json::object();
            entry["id"] = id;
            entry["prompt"] = prompt;
            entry["style"] = style;
            entry["svg_url"] = url;
            // The history stores null when there is no SVG text, where the reply carries "".
            entry["svg_content"] = svg ? Json(*svg) : Json(nullptr);
            entry["created_at"] = created_at;
            entries.push_back(std::move(entry));
        }
    }
    // Without results the history file is neither read nor rewritten.
    if (!entries.empty()) {
        try {
            append_recraft_history(entries);
        } catch (const std::exception& e) {
            qCWarning(lcService) << "Recraft history could not be written:" << e.what();
        }
    }
    return Json{{"items", std::move(reply_items)}};
}

std::optional<RecraftRequest> parse_recraft_request(std::string_view body, RecraftReply* refusal) {
    const auto refuse = [refusal](int status, const char* message) -> std::optional<RecraftRequest> {
        if (refusal) *refusal = error_reply(status, message);
        return std::nullopt;
    };
    // The size is checked before parsing, so an oversized body costs no parse.
    if (body.size() > RECRAFT_MAX_BODY_BYTES) return refuse(413, kPayloadTooLarge);
    const auto payload =
        support::parse_json_text(body.empty() ? std::string_view("{}") : body, support::JsonTop::Object);
    if (!payload) return refuse(400, kBadPayload);

    RecraftRequest request;
    request.prompt = json_text::member_text(*payload, "prompt");
    request.style = json_text::member_text(*payload, "style");
    if (request.style.empty()) request.style = RECRAFT_DEFAULT_STYLE;
    request.n = recraft_image_count(json_text::member(*payload, "n"));
    // The prompt is checked before the count, so {"n": 9} is answered with the missing prompt. An
    // empty body, read as {}, ends here as well.
    if (request.prompt.empty()) return refuse(400, kPromptRequired);
    if (request.n < kMinImages || request.n > kMaxImages) return refuse(400, kCountRange);
    return request;
}

// Handlers are tried in order, so the two backend exceptions must stay above std::exception to
// keep their own statuses, 400 and 502. Their messages go out unchanged; other failures get the
// prefix and status 500.
RecraftReply run_recraft_request(const RecraftRequest& request) {
    try {
        return {200, run_recraft_generate(request.prompt, request.style, request.n)};
    } catch (const core::DesktopBackendRejected& e) {
        return error_reply(400, e.what());
    } catch (const core::DesktopBackendUnavailable& e) {
        return error_reply(502, e.what());
    } catch (const std::exception& e) {
        qCWarning(lcService) << "Recraft generation failed:" << e.what();
        return error_reply(500, std::string(kFailedPrefix) + e.what());
    } catch (...) {
        return error_reply(500, std::string(kFailedPrefix) + "unknown error");
    }
}

RecraftReply handle_recraft_generate(std::string_view body) {
    RecraftReply refusal;
    try {
        const auto request = parse_recraft_request(body, &refusal);
        // parse_recraft_request fills refusal whenever it returns nothing, so the reply is set on
        // either path.
        return request ? run_recraft_request(*request) : refusal;
    } catch (const std::exception& e) {
        return error_reply(500, std::string(kFailedPrefix) + e.what());
    }
}

// A failed read is logged and answered as an empty list with status 200, so the plugin gets the
// same reply shape either way.
RecraftReply handle_recraft_history() {
    try {
        std::lock_guard lock(recraft_history_lock());
        return {200, Json{{"generations", load_recraft_history()}}};
    } catch (const std::exception& e) {
        qCWarning(lcService) << "Recraft history could not be read:" << e.what();
        return {200, Json{{"generations", Json::array()}}};
    }
}

void connect_desktop_backend() {
    core::DesktopBackendConnection connection;
    connection.base_url = config::SUPABASE_URL();
    connection.public_key = config::SUPABASE_ANON_KEY();
    // Reads the stored session on each call, so a later sign-in or renewal is picked up without
    // connecting again.
    connection.access_token = [] { return account::load_account_session().access_token; };
    connection.renew_access_token = [] {
        const std::string refresh_token = account::load_account_session().refresh_token;
        // An empty text stands for no new token: it is returned both when no refresh token is
        // stored and when the renewal throws, so neither case raises an exception in the backend
        // client.
        if (refresh_token.empty()) return std::string();
        try {
            return account::refresh_account_session(refresh_token, RECRAFT_RENEW_TIMEOUT);
        } catch (const std::exception& e) {
            qCWarning(lcService) << "Recraft: the account session could not be renewed:" << e.what();
            return std::string();
        }
    };
    core::set_desktop_backend(std::move(connection));
}

}  // namespace orvenmark::service
