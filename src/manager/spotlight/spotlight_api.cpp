/*
 * Turns calls for feeds, assets, posts, likes, comments and reports into HTTP requests, and the
 * JSON replies into records. A method that takes an id checks and encodes it first, then
 * request_json joins the address from build_url with the headers from build_headers, sends the
 * request, and returns decoded JSON or throws SpotlightApiError. The from_payload functions copy
 * the fields they know and keep the whole reply in raw. Base address, timeout and the permission
 * to send credentials are settled once in the constructor, while the access token is looked up
 * again for each request that wants one, through the replaceable AccountSessionOps.
 */
#include "manager/spotlight/spotlight_api.h"

#include "manager/account/account.h"
#include "manager/app/config.h"
#include "manager/spotlight/spotlight_values.h"
#include "support/http_client.h"
#include "support/json_text.h"
#include "support/text.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace orvenmark::spotlight_api {

namespace sv = spotlight_values;

namespace {

const char* const kUserAgent = "OrvenmarkManager/Spotlight";

std::string lower_text(const Json& object, const char* key) {
    return text::lower(sv::member_text(object, key));
}

// The set that RFC 3986 lets stand unescaped in a URL. The ranges are spelled out so that the
// result does not depend on the C locale, as isalnum would.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" (C3 A9) gives
// "%C3%A9". With keep_slash and no plus, "a b/c" becomes "a%20b/c", the form for paths. With the
// two flags the other way round it becomes "a+b%2Fc", the form for query strings.
std::string percent_encode(std::string_view text, bool keep_slash, bool space_as_plus) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        // Where char is signed, a byte above 7F would be negative and the shift below would index
        // outside the hex table.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (keep_slash && c == '/')) {
            out += ch;
        } else if (space_as_plus && c == ' ') {
            out += '+';
        } else {
            out += '%';
            // High four bits first, then the low four: C3 gives index 12, "C", and then index 3,
            // "3".
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Reply bytes as text, undecodable sequences replaced.
std::string decode_utf8(const std::string& bytes) {
    // Valid text is returned unchanged and only broken text pays for the trip through QString.
    if (support::is_valid_utf8(bytes)) return bytes;
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

// Accepts an array or a plain value at the top as well as an object, since get_editorial_posts
// also takes a bare array. Callers that need an object check for it themselves.
std::optional<Json> parse_any(const std::string& text) {
    return support::parse_json_text(text, support::JsonTop::Any);
}

// Throws before anything is sent, so the error carries status 0. The same message also covers ids
// that are not blank but have a refused segment, such as "a/../b".
std::string checked_id(const std::string& id, const char* message) {
    auto encoded = encode_id_path(id);
    if (!encoded) throw SpotlightApiError(message);
    return *encoded;
}

// Collects the candidates in order of precedence and takes the first that is not blank after
// trimming. A given value of only spaces therefore falls through to the environment variable
// instead of blocking it.
std::string base_from_settings(const std::optional<std::string>& given) {
    std::vector<std::string> candidates;
    if (given) candidates.push_back(*given);
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    if (const char* env = std::getenv("OM_SPOTLIGHT_API_BASE_URL")) candidates.emplace_back(env);
    try {
        candidates.push_back(config::get(config::load_config(), config::key::SPOTLIGHT_API_BASE_URL));
    } catch (const std::exception&) {
        // An unreadable configuration only means the key is not there.
    }
    candidates.emplace_back(DEFAULT_SPOTLIGHT_API_BASE_URL());
    for (const auto& candidate : candidates) {
        std::string trimmed = text::trim(candidate);
        if (!trimmed.empty()) return strip_trailing_slashes(trimmed);
    }
    // Reached only when the built-in default is blank too.
    return {};
}

}  // namespace

// The address is a macro fixed at compile time. It is the last candidate in base_from_settings, so
// the other sources can override it without a rebuild.
const char* DEFAULT_SPOTLIGHT_API_BASE_URL() {
    return OM_DEFAULT_SPOTLIGHT_API_BASE_URL;
}

// Checks the raw segments first and encodes afterwards. "a/b c" becomes "a/b%20c", while "/a",
// "a//b" and "a/.." give nothing. A percent sign in the id is itself escaped, so "%2e%2e" goes out
// as "%252e%252e" and is not one of the dot segments.
std::optional<std::string> encode_id_path(const std::string& id) {
    const std::string trimmed = text::trim(id);
    if (trimmed.empty()) return std::nullopt;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = trimmed.find('/', start);
        const std::string segment =
            trimmed.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // For "a/" the second round starts at the end of the string, where substr still works and
        // returns an empty segment, so a trailing slash is refused here too.
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return percent_encode(trimmed, true, false);
}

AuthMode auth_mode_from_text(const std::string& text) {
    const std::string mode = text::lower(text::trim(text));
    if (mode == "optional") return AuthMode::Optional;
    if (mode == "required") return AuthMode::Required;
    // A misspelt mode ends here as well, and the request then goes out without an Authorization
    // header instead of failing.
    return AuthMode::None;
}

// An empty sort is sent as "new", and the other fields are left out when empty. A plugin of only
// spaces still adds an item with an empty value, which build_url then drops.
QueryItems SpotlightFeedQuery::to_query() const {
    QueryItems items;
    items.emplace_back("sort", sort.empty() ? std::string("new") : text::lower(text::trim(sort)));
    if (!plugin.empty()) items.emplace_back("plugin", text::lower(text::trim(plugin)));
    if (!asset_type.empty()) items.emplace_back("type", text::lower(text::trim(asset_type)));
    // The cursor is trimmed but keeps its case, unlike the other fields, because it is a value
    // handed out by the server and a changed letter could make it a different one.
    if (!cursor.empty()) items.emplace_back("cursor", text::trim(cursor));
    return items;
}

SpotlightFeedItem SpotlightFeedItem::from_payload(const Json& p) {
    SpotlightFeedItem item;
    item.id = sv::member_text(p, "id");
    item.title = sv::member_text(p, "title");
    item.description = sv::member_text(p, "description");
    item.asset_type = lower_text(p, "type");
    item.source_plugin = lower_text(p, "source_plugin");
    item.thumbnail_url = sv::member_text_or(p, "thumbnail_url", "thumbnail");
    item.public_url = sv::member_text_or(p, "public_url", "url");
    item.author_handle = sv::member_text_or(p, "author_handle", "author");
    const Json* heart = json_text::member(p, "heart_count");
    // like_count stands in when heart_count is missing or not truthy: a reply with only
    // "like_count": 7 gives 7.
    item.heart_count =
        heart && sv::truthy(*heart) ? sv::coerce_int(*heart, 0) : sv::member_int(p, "like_count", 0);
    item.comment_count = sv::member_int(p, "comment_count", 0);
    item.featured = sv::truthy_member(p, "featured");
    item.created_at = sv::member_text(p, "created_at");
    item.raw = p;
    return item;
}

// Used both for the entries of an asset's comment list and for the single comment that add_comment
// gets back.
SpotlightComment SpotlightComment::from_payload(const Json& p) {
    SpotlightComment c;
    c.id = sv::member_text(p, "id");
    c.asset_id = sv::member_text(p, "asset_id");
    c.author_handle = sv::member_text_or(p, "author_handle", "author");
    c.body = sv::member_text(p, "body");
    c.created_at = sv::member_text(p, "created_at");
    c.can_delete = sv::truthy_member(p, "can_delete");
    c.raw = p;
    return c;
}

// Accepts two shapes: the asset's fields under "asset", or directly at the top. Likes, comments
// and the author are read from the top in both cases, so {"asset": {"id": "a1"}, "like_count": 3}
// gives asset_id "a1" and like_count 3.
SpotlightAssetDetail SpotlightAssetDetail::from_payload(const Json& p) {
    SpotlightAssetDetail d;
    const Json* nested = json_text::member(p, "asset");
    // Binds to the nested object or to the payload itself without a copy, so it is valid only as
    // long as p.
    const Json& asset = nested && nested->is_object() ? *nested : p;
    d.asset_id = sv::member_text(asset, "id");
    // A nested asset without an id takes the one at the top.
    if (d.asset_id.empty()) d.asset_id = sv::member_text(p, "id");
    d.title = sv::member_text(asset, "title");
    d.description = sv::member_text(asset, "description");
    d.asset_type = lower_text(asset, "type");
    d.source_plugin = lower_text(asset, "source_plugin");
    d.public_url = sv::member_text_or(asset, "public_url", "url");
    d.thumbnail_url = sv::member_text_or(asset, "thumbnail_url", "thumbnail");
    d.created_at = sv::member_text(asset, "created_at");
    // Any other type leaves metadata as the empty object, so users of the record can treat it as
    // an object.
    if (const Json* m = json_text::member(asset, "metadata"); m && m->is_object()) d.metadata = *m;
    const Json* author = json_text::member(p, "author");
    // Once "author" is an object, only its "handle" counts; author_handle at the top is not
    // consulted even if the handle is absent.
    d.author_handle = author && author->is_object() ? sv::member_text(*author, "handle")
                                                    : sv::member_text(p, "author_handle");
    d.like_count = sv::member_int(p, "like_count", 0);
    d.liked_by_me = sv::truthy_member(p, "liked_by_me");
    if (const Json* list = json_text::member(p, "comments"); list && list->is_array()) {
        for (const Json& entry : *list)
            if (entry.is_object()) d.comments.push_back(SpotlightComment::from_payload(entry));
    }
    // Must come after the loop, because the number of comments kept is the default when the reply
    // gives no count. A list of two objects and one string, with no comment_count, gives 2.
    d.comment_count = sv::member_int(p, "comment_count", static_cast<long long>(d.comments.size()));
    d.raw = p;
    return d;
}

// The dates stay text and order_hint is only carried along; neither sorting nor dropping of
// expired posts happens here.
SpotlightEditorialPost SpotlightEditorialPost::from_payload(const Json& p) {
    SpotlightEditorialPost post;
    post.id = sv::member_text(p, "id");
    post.kind = lower_text(p, "kind");
    post.title = sv::member_text(p, "title");
    post.subtitle = sv::member_text(p, "subtitle");
    post.body_md = sv::member_text(p, "body_md");
    post.hero_image_url = sv::member_text_or(p, "hero_image_url", "hero_url");
    post.cta_label = sv::member_text(p, "cta_label");
    post.cta_url = sv::member_text(p, "cta_url");
    post.published_at = sv::member_text(p, "published_at");
    post.expires_at = sv::member_text(p, "expires_at");
    post.order_hint = sv::member_int(p, "order_hint", 0);
    post.raw = p;
    return post;
}

// Failures reach the caller as exceptions from request_json, so a reply that says nothing about
// its outcome counts as success: a 2xx with an empty body becomes {} and ok is true. Only an "ok"
// that is present and not truthy makes it false.
SpotlightActionResult SpotlightActionResult::from_payload(const Json& p) {
    SpotlightActionResult r;
    if (!p.is_object()) return r;
    const Json* ok = json_text::member(p, "ok");
    r.ok = ok ? sv::truthy(*ok) : true;
    r.message = sv::member_text(p, "message");
    r.like_count = sv::member_int(p, "like_count", 0);
    r.comment_count = sv::member_int(p, "comment_count", 0);
    r.raw = p;
    return r;
}

AccountSessionOps AccountSessionOps::defaults() {
    // Raises short, zero or negative values to a tenth of a second: 0.02 gives 100 ms, 15.0 gives
    // 15000 ms.
    const auto millis = [](double seconds) {
        return std::chrono::milliseconds(static_cast<long long>(std::max(0.1, seconds) * 1000.0));
    };
    AccountSessionOps ops;
    // Loads the session at each call, not when defaults() runs, so a sign-in made after the client
    // was built is picked up.
    ops.load_session = [] {
        const account::AccountSession session = account::load_account_session();
        return Tokens{session.access_token, session.refresh_token};
    };
    ops.save_session = [](const std::string& access, const std::string& refresh) {
        account::save_account_session(access, refresh);
    };
    // Captures the conversion by value because the function object outlives defaults().
    ops.refresh_session = [millis](const std::string& refresh_token, double timeout_seconds) {
        return account::refresh_account_session(refresh_token, millis(timeout_seconds));
    };
    // Only fetches the tokens. resolve_access_token stores them through save_session.
    ops.password_grant = [millis](const std::string& email, const std::string& password,
                                  double timeout_seconds) {
        const account::AccountSession granted =
            account::request_password_grant(email, password, millis(timeout_seconds));
        return Tokens{granted.access_token, granted.refresh_token};
    };
    ops.load_remembered = [] {
        const account::RememberedCredentials remembered = account::load_remembered_credentials();
        return Remembered{remembered.remember, remembered.email, remembered.password};
    };
    return ops;
}

// A timeout that is zero, negative, infinite or not a number becomes 15 seconds, since
// request_json casts it to whole milliseconds and that cast needs a finite value.
SpotlightApiClient::SpotlightApiClient(const std::optional<std::string>& base_url, double timeout_seconds,
                                       AccountSessionOps session_ops)
    : base_url_(base_from_settings(base_url)),
      timeout_seconds_(timeout_seconds > 0 && std::isfinite(timeout_seconds) ? timeout_seconds : 15.0),
      supabase_url_(strip_trailing_slashes(text::trim(config::SUPABASE_URL()))),
      supabase_anon_key_(text::trim(config::SUPABASE_ANON_KEY())),
      ops_(std::move(session_ops)) {
    // Tokens and the client key travel only where nobody on the way can read them.
    if (const auto parts = support::parse_url(base_url_)) {
        credentials_allowed_ =
            parts->scheme == "https" || (parts->scheme == "http" && support::is_loopback_host(parts->host));
    }
}

// Encodes the query but not the path, so ids must already have passed encode_id_path. Leading
// slashes are reduced to one, whether the caller gave none or several.
std::string SpotlightApiClient::build_url(const std::string& raw_path, const QueryItems& query) const {
    std::string path = raw_path;
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    path = "/" + path;
    const bool base_is_api = base_url_.size() >= 4 && base_url_.compare(base_url_.size() - 4, 4, "/api") == 0;
    if (base_is_api && path.rfind("/api/", 0) == 0) path = path.substr(4);
    std::string url = base_url_ + path;
    std::string encoded;
    for (const auto& [key, value] : query) {
        // Skips blank values, so an unset filter does not go out as "plugin=".
        if (text::trim(value).empty()) continue;
        if (!encoded.empty()) encoded += '&';
        encoded += percent_encode(key, false, true) + "=" + percent_encode(value, false, true);
    }
    if (!encoded.empty()) url += "?" + encoded;
    return url;
}

// Tries the stored access token, then the refresh token, then the remembered email and password,
// and returns an empty string when none works. It does not throw for a failed sign-in;
// build_headers decides whether a missing token matters. Refresh and password grant each get the
// full timeout, so the lookup can add well over one timeout to a request.
std::string SpotlightApiClient::resolve_access_token() const {
    AccountSessionOps::Tokens stored;
    try {
        if (ops_.load_session) stored = ops_.load_session();
    } catch (const std::exception&) {
        // When the session cannot be read, the lookup ends here without trying the remembered
        // sign-in.
        return {};
    }
    // Returned without checking whether it has expired; a stale token shows up as an error status
    // from the server.
    if (!text::trim(stored.access_token).empty()) return text::trim(stored.access_token);
    const std::string refresh = text::trim(stored.refresh_token);
    if (!refresh.empty() && ops_.refresh_session) {
        try {
            std::string token = text::trim(ops_.refresh_session(refresh, timeout_seconds_));
            if (!token.empty()) return token;
        } catch (const std::exception&) {
            // Go on to the remembered sign-in.
        }
    }
    try {
        if (!ops_.load_remembered || !ops_.password_grant) return {};
        const AccountSessionOps::Remembered remembered = ops_.load_remembered();
        const std::string email = text::trim(remembered.email);
        // The password is tested and sent untrimmed, because spaces can be part of it.
        if (!remembered.remember || email.empty() || remembered.password.empty()) return {};
        const AccountSessionOps::Tokens granted =
            ops_.password_grant(email, remembered.password, timeout_seconds_);
        const std::string token = text::trim(granted.access_token);
        if (token.empty()) return {};
        // Stores the new pair so that the next request can find it through load_session and need
        // not sign in again.
        if (ops_.save_session) ops_.save_session(token, text::trim(granted.refresh_token));
        return token;
    } catch (const std::exception&) {
        return {};
    }
}

// May itself go to the network, because looking up a token can refresh the session or sign in.
std::vector<std::pair<std::string, std::string>> SpotlightApiClient::build_headers(AuthMode auth,
                                                                                   bool has_body) const {
    std::vector<std::pair<std::string, std::string>> headers = {{"Accept", "application/json"},
                                                                {"User-Agent", kUserAgent}};
    if (has_body) headers.emplace_back("Content-Type", "application/json");
    if (credentials_allowed_ && !supabase_anon_key_.empty())
        headers.emplace_back("apikey", supabase_anon_key_);
    // Leaves before the token lookup, so a request without sign-in costs no session access.
    if (auth == AuthMode::None) return headers;
    // Skips the lookup altogether when the base address may not receive credentials. Optional
    // requests then go out anonymously and Required ones fail below.
    const std::string token = credentials_allowed_ ? resolve_access_token() : std::string();
    if (!token.empty()) {
        headers.emplace_back("Authorization", "Bearer " + token);
    } else if (auth == AuthMode::Required) {
        // Uses 401 although no request was sent, so callers can handle a missing sign-in and a
        // refusal by the server in the same way.
        throw SpotlightApiError("Please sign in again to use Spotlight interactions.", 401);
    }
    return headers;
}

// The one path to the network for the endpoint methods. A success returns the decoded body, and
// anything else throws SpotlightApiError with the status, or 0 when no reply came.
Json SpotlightApiClient::request_json(const std::string& method, const std::string& path,
                                      const QueryItems& query, const std::optional<Json>& body,
                                      AuthMode auth) const {
    support::HttpRequest request;
    request.method = text::upper(method);
    request.url = build_url(path, query);
    // Runs before the send, so a Required request without a token throws here and never reaches
    // the server.
    request.headers = build_headers(auth, body.has_value());
    if (body) request.body = body->dump();
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds_ * 1000.0));
    request.total_timeout = timeout;
    // Connecting gets at most 10 seconds of the total: a timeout of 15 allows 10, a timeout of 5
    // allows 5.
    request.connect_timeout = std::min(timeout, std::chrono::milliseconds(10000));
    request.max_body_bytes = MAX_REPLY_BYTES;
    const support::HttpResponse response = support::http_request(request);
    if (!response.replied()) throw SpotlightApiError("Spotlight request failed: " + response.error, 0);

    const std::string text = decode_utf8(response.body);
    if (response.ok()) {
        // An empty success body becomes {}, which passes the object checks of the callers.
        if (text.empty()) return Json::object();
        if (auto value = parse_any(text)) return *value;
        // A success whose body is not JSON is still a success. The text is kept under "raw", and
        // the "ok" member lets SpotlightActionResult read it as done.
        return Json{{"ok", true}, {"raw", text}};
    }
    Json payload = Json::object();
    if (!text.empty()) {
        auto value = parse_any(text);
        // Error text that is not JSON, such as an HTML page from a proxy, is kept under "raw" so
        // the exception still carries it.
        payload = value ? *value : Json{{"raw", text}};
    }
    std::string message;
    if (payload.is_object()) {
        // The first of these with text wins: {"error": "", "message": "Too long"} gives "Too
        // long". An error body that is an array keeps the general message below but still travels
        // as the payload.
        for (const char* key : {"error", "message", "details"}) {
            message = sv::member_text(payload, key);
            if (!message.empty()) break;
        }
    }
    if (message.empty()) message = "Spotlight request failed (HTTP " + std::to_string(response.status) + ").";
    throw SpotlightApiError(message, response.status, payload);
}

// Works signed in or out. Without a query it asks for sort "new" alone. List entries that are not
// objects are skipped, so one bad entry does not lose the page.
std::pair<std::vector<SpotlightFeedItem>, std::string> SpotlightApiClient::get_feed(
    const std::optional<SpotlightFeedQuery>& query) const {
    const Json reply =
        request_json("GET", "/api/spotlight/feed", query.value_or(SpotlightFeedQuery{}).to_query(),
                     std::nullopt, AuthMode::Optional);
    if (!reply.is_object()) throw SpotlightApiError("Invalid feed response payload.");
    std::vector<SpotlightFeedItem> items;
    if (const Json* list = json_text::member(reply, "items"); list && list->is_array()) {
        for (const Json& entry : *list)
            if (entry.is_object()) items.push_back(SpotlightFeedItem::from_payload(entry));
    }
    // The second value is the cursor to put into the next SpotlightFeedQuery to go on from here.
    return {std::move(items), sv::member_text(reply, "next_cursor")};
}

SpotlightAssetDetail SpotlightApiClient::get_asset_detail(const std::string& asset_id) const {
    const std::string id = checked_id(asset_id, "Asset id is required.");
    const Json reply =
        request_json("GET", "/api/spotlight/asset/" + id, {}, std::nullopt, AuthMode::Optional);
    if (!reply.is_object()) throw SpotlightApiError("Invalid asset response payload.");
    return SpotlightAssetDetail::from_payload(reply);
}

std::vector<SpotlightEditorialPost> SpotlightApiClient::get_editorial_posts() const {
    const Json reply = request_json("GET", "/api/spotlight/posts", {}, std::nullopt, AuthMode::Optional);
    // Takes a bare array or an object with "items". The pointer refers into reply, which must
    // outlive the loop. An object without such a list gives an empty result, not an error.
    const Json* list = reply.is_array() ? &reply : json_text::member(reply, "items");
    std::vector<SpotlightEditorialPost> posts;
    if (list && list->is_array()) {
        for (const Json& entry : *list)
            if (entry.is_object()) posts.push_back(SpotlightEditorialPost::from_payload(entry));
    }
    return posts;
}

// Hands the document on as it came; beyond being an object, its content is not checked, so the
// caller must expect missing members.
Json SpotlightApiClient::get_layout() const {
    Json reply = request_json("GET", "/api/spotlight/layout", {}, std::nullopt, AuthMode::Optional);
    if (!reply.is_object()) throw SpotlightApiError("Invalid spotlight layout payload.");
    return reply;
}

Json SpotlightApiClient::get_artist_page(const std::string& artist_id) const {
    const std::string id = checked_id(artist_id, "Artist id is required.");
    Json reply = request_json("GET", "/api/spotlight/artist/" + id, {}, std::nullopt, AuthMode::Optional);
    if (!reply.is_object()) throw SpotlightApiError("Invalid artist payload.");
    return reply;
}

// The same address serves both directions: POST sets the like and DELETE takes it away. Neither
// sends a body, so no Content-Type header is added.
SpotlightActionResult SpotlightApiClient::set_like(const std::string& asset_id, bool liked) const {
    const std::string id = checked_id(asset_id, "Asset id is required.");
    return SpotlightActionResult::from_payload(request_json(liked ? "POST" : "DELETE",
                                                            "/api/spotlight/asset/" + id + "/like", {},
                                                            std::nullopt, AuthMode::Required));
}

// The text is trimmed before the check, so a comment of only spaces is refused without a request
// and the server gets the trimmed form.
SpotlightComment SpotlightApiClient::add_comment(const std::string& asset_id, const std::string& body) const {
    const std::string id = checked_id(asset_id, "Asset id is required.");
    const std::string text = text::trim(body);
    if (text.empty()) throw SpotlightApiError("Comment body is required.");
    const Json reply = request_json("POST", "/api/spotlight/asset/" + id + "/comment", {},
                                    Json{{"body", text}}, AuthMode::Required);
    if (!reply.is_object()) throw SpotlightApiError("Invalid comment response payload.");
    return SpotlightComment::from_payload(reply);
}

// Needs the comment's own id, not that of its asset.
SpotlightActionResult SpotlightApiClient::delete_comment(const std::string& comment_id) const {
    const std::string id = checked_id(comment_id, "Comment id is required.");
    return SpotlightActionResult::from_payload(
        request_json("DELETE", "/api/spotlight/comment/" + id, {}, std::nullopt, AuthMode::Required));
}

// Unlike a comment body, the reason may be blank: it is then sent as an empty string and left to
// the server to judge.
SpotlightActionResult SpotlightApiClient::report_asset(const std::string& asset_id,
                                                       const std::string& reason) const {
    const std::string id = checked_id(asset_id, "Asset id is required.");
    return SpotlightActionResult::from_payload(request_json("POST", "/api/spotlight/asset/" + id + "/report",
                                                            {}, Json{{"reason", text::trim(reason)}},
                                                            AuthMode::Required));
}

// Treats the reason as report_asset does, but the id names a comment and goes to the comment
// address.
SpotlightActionResult SpotlightApiClient::report_comment(const std::string& comment_id,
                                                         const std::string& reason) const {
    const std::string id = checked_id(comment_id, "Comment id is required.");
    return SpotlightActionResult::from_payload(
        request_json("POST", "/api/spotlight/comment/" + id + "/report", {},
                     Json{{"reason", text::trim(reason)}}, AuthMode::Required));
}

}  // namespace orvenmark::spotlight_api
