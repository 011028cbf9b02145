#pragma once
// The client of the Spotlight service (the maker's web API behind the Spotlight page) and the
// records its replies become. Blocking: call it from worker threads.
#include "support/json_io.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvenmark::spotlight_api {

using support::Json;

// The one error of the client: the message, the HTTP status (0 when no reply came) and the decoded
// error body, if any.
class SpotlightApiError : public std::runtime_error {
public:
    SpotlightApiError(const std::string& message, long status_code = 0,
                      std::optional<Json> payload = std::nullopt)
        : std::runtime_error(message), status_code_(status_code), payload_(std::move(payload)) {}
    long status_code() const { return status_code_; }
    const std::optional<Json>& payload() const { return payload_; }

private:
    long status_code_;
    std::optional<Json> payload_;
};

using QueryItems = std::vector<std::pair<std::string, std::string>>;

struct SpotlightFeedQuery {
    std::string sort = "new";
    std::string plugin;
    std::string asset_type;
    std::string cursor;
    QueryItems to_query() const;
};

struct SpotlightFeedItem {
    std::string id, title, description, asset_type, source_plugin, thumbnail_url, public_url, author_handle;
    long long heart_count = 0;
    long long comment_count = 0;
    bool featured = false;
    std::string created_at;
    Json raw = Json::object();
    static SpotlightFeedItem from_payload(const Json& payload);
};

struct SpotlightComment {
    std::string id, asset_id, author_handle, body, created_at;
    bool can_delete = false;
    Json raw = Json::object();
    static SpotlightComment from_payload(const Json& payload);
};

struct SpotlightAssetDetail {
    std::string asset_id, title, description, asset_type, source_plugin, public_url, thumbnail_url,
        created_at;
    Json metadata = Json::object();
    std::string author_handle;
    long long like_count = 0;
    bool liked_by_me = false;
    std::vector<SpotlightComment> comments;
    long long comment_count = 0;
    Json raw = Json::object();
    static SpotlightAssetDetail from_payload(const Json& payload);
};

struct SpotlightEditorialPost {
    std::string id, kind, title, subtitle, body_md, hero_image_url, cta_label, cta_url, published_at,
        expires_at;
    long long order_hint = 0;
    Json raw = Json::object();
    static SpotlightEditorialPost from_payload(const Json& payload);
};

struct SpotlightActionResult {
    bool ok = true;
    std::string message;
    long long like_count = 0;
    long long comment_count = 0;
    Json raw = Json::object();
    static SpotlightActionResult from_payload(const Json& payload);
};

// The account operations the client needs for a token. Each may throw; a throw only leaves the
// request without a token.
struct AccountSessionOps {
    struct Tokens {
        std::string access_token;
        std::string refresh_token;
    };
    struct Remembered {
        bool remember = false;
        std::string email;
        std::string password;
    };
    std::function<Tokens()> load_session;
    std::function<void(const std::string& access, const std::string& refresh)> save_session;
    // Returns the new access token (the operation stores the renewed session itself).
    std::function<std::string(const std::string& refresh_token, double timeout_seconds)> refresh_session;
    std::function<Tokens(const std::string& email, const std::string& password, double timeout_seconds)>
        password_grant;
    std::function<Remembered()> load_remembered;

    // The signed-in account of this installation.
    static AccountSessionOps defaults();
};

enum class AuthMode { None, Optional, Required };
// "none", "optional", "required" in any case, blanks ignored; anything else is None.
AuthMode auth_mode_from_text(const std::string& text);

class SpotlightApiClient {
public:
    // Limits of one reply body: a layout or feed document is tens of kilobytes; anything near this
    // is not a Spotlight reply and must not fill the memory.
    static constexpr std::size_t MAX_REPLY_BYTES = 8u * 1024u * 1024u;

    // The base address is the first non-blank of base_url, OM_SPOTLIGHT_API_BASE_URL, the
    // configuration key spotlight_api_base_url and the built-in default.
    explicit SpotlightApiClient(const std::optional<std::string>& base_url = std::nullopt,
                                double timeout_seconds = 15.0,
                                AccountSessionOps session_ops = AccountSessionOps::defaults());

    const std::string& base_url() const { return base_url_; }
    double timeout_seconds() const { return timeout_seconds_; }

    std::pair<std::vector<SpotlightFeedItem>, std::string> get_feed(
        const std::optional<SpotlightFeedQuery>& query = std::nullopt) const;
    SpotlightAssetDetail get_asset_detail(const std::string& asset_id) const;
    std::vector<SpotlightEditorialPost> get_editorial_posts() const;
    Json get_layout() const;
    Json get_artist_page(const std::string& artist_id) const;
    SpotlightActionResult set_like(const std::string& asset_id, bool liked) const;
    SpotlightComment add_comment(const std::string& asset_id, const std::string& body) const;
    SpotlightActionResult delete_comment(const std::string& comment_id) const;
    SpotlightActionResult report_asset(const std::string& asset_id, const std::string& reason) const;
    SpotlightActionResult report_comment(const std::string& comment_id, const std::string& reason) const;

    std::string build_url(const std::string& path, const QueryItems& query = {}) const;
    // Whether credentials may travel to the base address: https, or plain http to loopback.
    bool credentials_allowed() const { return credentials_allowed_; }
    std::vector<std::pair<std::string, std::string>> build_headers(AuthMode auth, bool has_body) const;
    std::string resolve_access_token() const;
    Json request_json(const std::string& method, const std::string& path, const QueryItems& query,
                      const std::optional<Json>& body, AuthMode auth) const;

private:
    std::string base_url_;
    double timeout_seconds_;
    std::string supabase_url_;
    std::string supabase_anon_key_;
    bool credentials_allowed_ = false;
    AccountSessionOps ops_;
};

// The built-in address of the Spotlight service.
const char* DEFAULT_SPOTLIGHT_API_BASE_URL();

// A path segment for an outside id: trimmed and percent-encoded, slashes kept. Nothing for a blank
// id or one with an empty, "." or ".." segment, which could otherwise pick another endpoint.
std::optional<std::string> encode_id_path(const std::string& id);

}  // namespace orvenmark::spotlight_api
