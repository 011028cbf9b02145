// The Figma plugin's loopback API: sessions, who may call, paths, request bodies and the prompt.
#include "local_api_fixture.h"

using namespace local_api_fixture;

// A test that talks to the server builds its own Api, so the sessions, the clock and the state
// file don't carry over from one test to the next. Requests travel as raw HTTP, which allows
// malformed headers and paths, and api.comfy plays ComfyUI and records what reached it. A token
// from session() is needed on the routes other than the session route itself.
class TestLocalApi : public QObject {
    Q_OBJECT
private slots:
    void sessions_are_issued_and_stay_valid_together() {
        Api api;
        api.write_state(api.comfy.url(), true, "org-key");
        const RawHttpReply first = api.get("/orvenmark/figma/session");
        QCOMPARE(first.status, 200);
        QVERIFY(first.closed_by_server);
        QCOMPARE(first.header("content-type"), std::string("application/json; charset=utf-8"));
        QCOMPARE(first.header("content-length"), std::to_string(first.body.size()));
        const Json session = json_of(first);
        // The list is exact, so any added member fails the test. The plugin learns only whether a
        // key is stored, through the two flags, and never receives the key.
        std::vector<std::string> keys;
        for (const auto& item : session.items()) keys.push_back(item.key());
        QCOMPARE(keys, (std::vector<std::string>{"comfyui_url", "expires_at", "has_comfy_api_key",
                                                 "has_recraft_api_key", "ok", "token"}));
        QCOMPARE(session["comfyui_url"].get<std::string>(), api.comfy.url());
        QCOMPARE(session["expires_at"], Json(4600));  // 1000.5 + 3600, the fraction cut off
        QCOMPARE(session["has_comfy_api_key"], Json(true));
        QCOMPARE(session["has_recraft_api_key"], Json(true));
        QCOMPARE(session["ok"], Json(true));
        const std::string token1 = session["token"].get<std::string>();
        QCOMPARE(token1.size(), std::size_t(43));
        // These are the characters of URL-safe base64 without its padding sign, so a token fits
        // into a header as it is.
        QVERIFY(token1.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos);

        const std::string token2 = api.session();
        QVERIFY(token1 != token2);
        // Issuing a second session must not end the first, so that two plugin windows can work
        // side by side.
        for (const std::string& token : {token1, token2}) {
            const RawHttpReply listed = api.get("/orvenmark/figma/workflows", token);
            QCOMPARE(listed.status, 200);
            // Replies are compared as text in many places here, so the blank after the colon is
            // part of what is fixed.
            QCOMPARE(listed.body, std::string(R"({"workflows": []})"));
        }

        // An empty address in the state makes the session report the default one, and leaving out
        // the key turns has_comfy_api_key off.
        api.write_state("", true);
        QCOMPARE(json_of(api.get("/orvenmark/figma/session"))["comfyui_url"], Json("http://127.0.0.1:8288"));
        QCOMPARE(json_of(api.get("/orvenmark/figma/session"))["has_comfy_api_key"], Json(false));
    }

    void no_session_while_the_manager_is_not_running() {
        Api api;
        // The first pass uses a readable state that says "not running", the second a state file
        // that can't be parsed. Both must end in the same 503 and not in an error of their own.
        for (bool unreadable : {false, true}) {
            if (unreadable)
                api.home.write(".orvenmark/state.json", "{broken");
            else
                api.write_state(api.comfy.url(), false);
            const RawHttpReply reply = api.get("/orvenmark/figma/session");
            QCOMPARE(reply.status, 503);
            QCOMPARE(reply.body, std::string(R"({"error": "Orvenmark Manager is not running."})"));
        }
        QCOMPARE(api.sessions->size(), std::size_t(0));
    }

    void tokens_expire_and_leave_the_table() {
        Api api;
        const std::string old_token = api.session();
        // The second token is issued at 3000 and so lasts until 6600, well past the first one's
        // end at 4600.5.
        api.clock = 3000.0;
        const std::string young_token = api.session();
        // The stored expiry keeps the fraction that expires_at drops, so a token still works for a
        // moment after the reported 4600.
        api.clock = 4600.4;  // just before the first token's stored expiry 4600.5
        QCOMPARE(api.get("/orvenmark/figma/workflows", old_token).status, 200);
        // The expiry itself is already too late: a token is valid only while the clock is below
        // it.
        api.clock = 4600.5;  // at it
        const RawHttpReply refused = api.get("/orvenmark/figma/workflows", old_token);
        QCOMPARE(refused.status, 401);
        QCOMPARE(refused.body, kSessionRefused);
        // The refused request also removed the expired entry, which leaves the younger token as
        // the only one.
        QCOMPARE(api.sessions->size(), std::size_t(1));
        QCOMPARE(api.get("/orvenmark/figma/workflows", young_token).status, 200);
        // This is past 6600, so the younger token has expired as well. The check of a token that
        // was never issued is enough to clear it out.
        api.clock = 7000.0;
        QCOMPARE(api.get("/orvenmark/figma/workflows", "unknown").status, 401);  // any check prunes
        QCOMPARE(api.sessions->size(), std::size_t(0));
    }

    void authorization_forms_data() {
        QTest::addColumn<std::string>("pattern");  // TOKEN stands for the issued token
        QTest::addColumn<int>("status");
        QTest::newRow("Bearer") << std::string("Bearer TOKEN") << 200;
        QTest::newRow("lower case") << std::string("bearer TOKEN") << 200;
        QTest::newRow("upper case, several blanks") << std::string("BEARER    TOKEN") << 200;
        QTest::newRow("blanks around") << std::string("   Bearer TOKEN   ") << 200;
        // At least one blank must separate the word from the token, and the next row shows that a
        // tab doesn't count as one.
        QTest::newRow("word against token") << std::string("BearerTOKEN") << 401;
        QTest::newRow("tab after word") << std::string("Bearer\tTOKEN") << 401;
        QTest::newRow("other scheme") << std::string("Token TOKEN") << 401;
        QTest::newRow("bare token") << std::string("TOKEN") << 401;
        QTest::newRow("word only") << std::string("Bearer") << 401;
        QTest::newRow("unknown token")
            << std::string("Bearer AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA") << 401;
        QTest::newRow("no header") << std::string() << 401;
    }

    void authorization_forms() {
        QFETCH(std::string, pattern);
        QFETCH(int, status);
        Api api;
        const std::string token = api.session();
        std::vector<std::string> headers;
        if (!pattern.empty()) {
            // Works on the pattern of the row, since the real token exists only once the session
            // is issued. A row such as "Bearer" has no placeholder and is sent unchanged.
            const auto at = pattern.find("TOKEN");
            if (at != std::string::npos) pattern.replace(at, 5, token);
            headers.push_back("Authorization: " + pattern);
        }
        const RawHttpReply reply = api.send("GET", "/orvenmark/figma/workflows", headers);
        QCOMPARE(reply.status, status);
        // Each refusal has the same body, so the reply doesn't tell a wrong form from an unknown
        // token.
        if (status == 401) QCOMPARE(reply.body, kSessionRefused);
    }

    void paths_match_exactly_data() {
        QTest::addColumn<std::string>("method");
        QTest::addColumn<std::string>("target");
        QTest::addColumn<bool>("with_token");
        QTest::addColumn<int>("status");
        QTest::addColumn<std::string>("body");  // empty: not compared
        const std::string not_found = R"({"error": "Not found"})";
        QTest::newRow("workflows") << std::string("GET") << std::string("/orvenmark/figma/workflows") << true
                                   << 200 << std::string();
        // The query is cut off before the path is compared.
        QTest::newRow("with query") << std::string("GET") << std::string("/orvenmark/figma/workflows?page=2")
                                    << true << 200 << std::string();
        QTest::newRow("trailing slash")
            << std::string("GET") << std::string("/orvenmark/figma/workflows/") << true << 404 << not_found;
        QTest::newRow("letter case") << std::string("GET") << std::string("/orvenmark/figma/Workflows")
                                     << true << 404 << not_found;
        // %73 is the letter s, so decoding first would make this the session route. The 404 shows
        // that the path is compared as it was sent.
        QTest::newRow("percent-encoded letter")
            << std::string("GET") << std::string("/orvenmark/figma/%73ession") << false << 404 << not_found;
        // The method is part of the route: a known path with the wrong method is simply not found,
        // and there is no 405.
        QTest::newRow("POST to a GET route")
            << std::string("POST") << std::string("/orvenmark/figma/session") << false << 404 << not_found;
        QTest::newRow("GET to a POST route")
            << std::string("GET") << std::string("/orvenmark/figma/prompt") << true << 404 << not_found;
        QTest::newRow("outside the prefix")
            << std::string("GET") << std::string("/session") << false << 404 << not_found;
        QTest::newRow("history without id")
            << std::string("GET") << std::string("/orvenmark/figma/history/") << true << 400
            << std::string(R"({"error": "Prompt id is required."})");
        // One encoded blank is a permitted id and is passed on. The 502 arises because the test
        // stores an address that refuses connections, so the row also shows that the request got
        // past the id check.
        QTest::newRow("history id of blanks")
            << std::string("GET") << std::string("/orvenmark/figma/history/%20") << true << 502
            << std::string();
        // ComfyUI decodes the id: a dot segment or a slash would reach another of its endpoints.
        for (const char* id : {".", "..", "%2e%2E", "a%2Fb", "a%5c..", "%zz", "ab%2", "%00"}) {
            // The ids cover plain and encoded dots, an encoded slash and backslash, two broken
            // percent sequences and an encoded zero byte. They reach addRow as an argument of %s,
            // so their percent signs aren't read as format codes.
            QTest::addRow("history id %s", id)
                << std::string("GET") << std::string("/orvenmark/figma/history/") + id << true << 400
                << std::string(R"({"error": "Invalid prompt id."})");
        }
        // The same path with a token gives 400, so the session is checked before the id is looked
        // at.
        QTest::newRow("history without token")
            << std::string("GET") << std::string("/orvenmark/figma/history/") << false << 401
            << kSessionRefused;
        QTest::newRow("recraft without token")
            << std::string("POST") << std::string("/orvenmark/figma/recraft/generate") << false << 401
            << kSessionRefused;
        QTest::newRow("recraft, empty body")
            << std::string("POST") << std::string("/orvenmark/figma/recraft/generate") << true << 400
            << std::string(R"({"error": "Prompt is required."})");
        QTest::newRow("recraft history")
            << std::string("GET") << std::string("/orvenmark/figma/recraft/history") << true << 200
            << std::string(R"({"generations": []})");
        QTest::newRow("recraft history without token")
            << std::string("GET") << std::string("/orvenmark/figma/recraft/history") << false << 401
            << kSessionRefused;
        // PUT and HEAD have no handler, so they get 501 whether or not the path exists for another
        // method.
        QTest::newRow("PUT") << std::string("PUT") << std::string("/orvenmark/figma/workflows") << true << 501
                             << std::string();
        QTest::newRow("HEAD") << std::string("HEAD") << std::string("/orvenmark/figma/workflows") << true
                              << 501 << std::string();
    }

    void paths_match_exactly() {
        QFETCH(std::string, method);
        QFETCH(std::string, target);
        QFETCH(bool, with_token);
        QFETCH(int, status);
        QFETCH(std::string, body);
        Api api;
        // Nothing answers at this address, so a route that needs ComfyUI fails in a known way and
        // the other rows show that they don't depend on it.
        api.write_state("http://127.0.0.1:" + std::to_string(testkit::refused_port()));
        std::vector<std::string> headers{"Content-Length: 0"};
        if (with_token) headers.push_back("Authorization: Bearer " + api.session());
        const RawHttpReply reply = api.send(method, target, headers);
        QCOMPARE(reply.status, status);
        if (!body.empty()) QCOMPARE(reply.body, body);
        // A reply to HEAD has no body by the rules of HTTP, so there is no error text to read.
        if (status == 501 && method != "HEAD") QVERIFY(json_of(reply).contains("error"));
        if (status == 501 && target.find("recraft") == std::string::npos) {
            QVERIFY(!reply.has_header("access-control-allow-methods"));
        } else {
            // Refusals and unknown paths carry these headers too, not only successful replies.
            QCOMPARE(reply.header("access-control-allow-methods"), std::string("GET, POST, OPTIONS"));
            QCOMPARE(reply.header("access-control-allow-headers"),
                     std::string("Content-Type, Authorization"));
        }
    }

    void callers_are_checked_first_data() {
        QTest::addColumn<std::string>("method");
        QTest::addColumn<std::vector<std::string>>("headers");  // HOST stands for 127.0.0.1:<port>
        QTest::addColumn<int>("status");
        QTest::addColumn<std::string>("allow_origin");  // empty: no Access-Control-Allow-Origin
        using V = std::vector<std::string>;
        QTest::newRow("plain") << std::string("GET") << V{} << 200 << std::string();
        QTest::newRow("localhost, any case")
            << std::string("GET") << V{"Host: LocalHost:PORT"} << 200 << std::string();
        QTest::newRow("other host") << std::string("GET") << V{"Host: evil.example:PORT"} << 403
                                    << std::string();
        // The port must be the one the server listens on; a loopback name with another port or
        // with none is refused.
        QTest::newRow("other port") << std::string("GET") << V{"Host: 127.0.0.1:1"} << 403 << std::string();
        QTest::newRow("no port") << std::string("GET") << V{"Host: 127.0.0.1"} << 403 << std::string();
        // Browsers send the text "null" for a page without an origin of its own, such as a
        // sandboxed iframe. It is matched as an ordinary entry of the allowed list.
        QTest::newRow("plugin iframe")
            << std::string("GET") << V{"Origin: null"} << 200 << std::string("null");
        QTest::newRow("figma web") << std::string("GET") << V{"Origin: https://www.figma.com"} << 200
                                   << std::string("https://www.figma.com");
        QTest::newRow("other origin")
            << std::string("GET") << V{"Origin: https://evil.example"} << 403 << std::string();
        // Unlike the host name, the origin is compared with regard to case.
        QTest::newRow("origin in other case")
            << std::string("GET") << V{"Origin: NULL"} << 403 << std::string();
        QTest::newRow("preflight") << std::string("OPTIONS") << V{"Origin: null"} << 204
                                   << std::string("null");
        QTest::newRow("preflight, no origin") << std::string("OPTIONS") << V{} << 204 << std::string();
        QTest::newRow("preflight, other origin")
            << std::string("OPTIONS") << V{"Origin: https://evil.example"} << 403 << std::string();
        QTest::newRow("preflight, other host")
            << std::string("OPTIONS") << V{"Host: evil.example:PORT"} << 403 << std::string();
    }

    void callers_are_checked_first() {
        QFETCH(std::string, method);
        QFETCH(std::vector<std::string>, headers);
        QFETCH(int, status);
        QFETCH(std::string, allow_origin);
        Api api;
        for (std::string& h : headers) {
            // PORT is the placeholder the rows use. The server's port is known only once Api runs,
            // so it is filled in here; headers without the placeholder stay as they are.
            if (const auto at = h.find("PORT"); at != std::string::npos)
                h.replace(at, 4, std::to_string(api.port()));
        }
        const RawHttpReply reply = api.send(method, "/orvenmark/figma/session", headers);
        QCOMPARE(reply.status, status);
        QVERIFY(reply.closed_by_server);
        // The origin is sent back exactly as it came, never as "*". For a refused or absent origin
        // the header is missing, which reads as empty text here.
        QCOMPARE(reply.header("access-control-allow-origin"), allow_origin);
        // Vary goes with an echoed origin, so that a cache doesn't hand a reply made for one
        // origin to another.
        QCOMPARE(reply.has_header("vary"), !allow_origin.empty());
        QCOMPARE(reply.header("access-control-allow-methods"), std::string("GET, POST, OPTIONS"));
        // A 204 must not have a body, so it has no content type either; the other replies here,
        // the 403 included, hold a JSON object.
        if (status == 204) {
            QVERIFY(reply.body.empty());
            QVERIFY(!reply.has_header("content-type"));
        } else {
            QVERIFY(json_of(reply).is_object());
        }
        if (status == 403) QCOMPARE(api.sessions->size(), std::size_t(0));  // refused before any work
    }

    void a_request_without_host_is_served() {
        Api api;
        // HTTP/1.0 doesn't require a Host header, so a missing one is let through while a wrong
        // one is refused. The request is written by hand to be sure that none is added.
        const RawHttpReply reply =
            testkit::raw_http_exchange(api.port(), "GET /orvenmark/figma/session HTTP/1.0\r\n\r\n");
        QCOMPARE(reply.status, 200);
    }

    void request_bodies_data() {
        QTest::addColumn<std::string>("content_length");  // the header's value; "-" for none
        QTest::addColumn<std::string>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<std::string>("forwarded");  // the body ComfyUI received; "-" when nothing was sent
        QTest::newRow("whole") << std::string("2") << std::string("{}") << 200 << std::string("{}");
        // Without a body the prompt is taken as an empty object, and ComfyUI still receives "{}".
        QTest::newRow("no header") << std::string("-") << std::string() << 200 << std::string("{}");
        QTest::newRow("empty header") << std::string("") << std::string() << 200 << std::string("{}");
        QTest::newRow("zero") << std::string("0") << std::string() << 200 << std::string("{}");
        // A negative length is read as no body, not as an error.
        QTest::newRow("negative") << std::string("-5") << std::string() << 200 << std::string("{}");
        QTest::newRow("letters") << std::string("abc") << std::string() << 400 << std::string("-");
        // The whole value must be a number. A parser that stops at the first letter would read 2
        // here and accept the body.
        QTest::newRow("digits then letters")
            << std::string("2x") << std::string("{}") << 400 << std::string("-");
        QTest::newRow("fraction") << std::string("2.0") << std::string("{}") << 400 << std::string("-");
        // 256 MiB is 268435456 bytes, and this is one more. No body follows, so the refusal has to
        // come from the header alone, before anything is read.
        QTest::newRow("above the cap")
            << std::string("268435457") << std::string() << 413 << std::string("-");
        // A number too large for 64 bits is still a number: it counts as too long, with 413, and
        // not as malformed, with 400.
        QTest::newRow("beyond 64 bits")
            << std::string("99999999999999999999999") << std::string() << 413 << std::string("-");
    }

    void request_bodies() {
        QFETCH(std::string, content_length);
        QFETCH(std::string, body);
        QFETCH(int, status);
        QFETCH(std::string, forwarded);
        Api api;
        api.comfy.reply("POST", "/prompt", 200, R"({"prompt_id": "p1"})");
        std::vector<std::string> headers{"Authorization: Bearer " + api.session(),
                                         "Content-Type: application/json"};
        // Keeps two cases apart: "-" leaves the header out, while an empty column sends it without
        // a value.
        if (content_length != "-") headers.push_back("Content-Length: " + content_length);
        const RawHttpReply reply = api.send("POST", "/orvenmark/figma/prompt", headers, body);
        QCOMPARE(reply.status, status);
        QVERIFY(reply.closed_by_server);
        if (status != 200) QVERIFY(json_of(reply)["error"].is_string());
        const auto received = api.comfy.requests("/prompt");
        if (forwarded == "-") {
            QVERIFY(received.empty());
        } else {
            QCOMPARE(received.size(), std::size_t(1));
            QCOMPARE(received.front().body, forwarded);
        }
    }

    void a_bad_body_length_without_a_token_is_a_session_failure() {
        Api api;
        // With a token the same header gives 400. The 401 shows that the session is checked before
        // the body length.
        const RawHttpReply reply = api.send("POST", "/orvenmark/figma/prompt", {"Content-Length: abc"});
        QCOMPARE(reply.status, 401);
    }

    void bad_prompt_bodies_data() {
        QTest::addColumn<std::string>("body");
        QTest::newRow("not json") << std::string("{\"prompt\": ");
        // Valid JSON isn't enough: a list, or the text in the next row, is refused because the
        // prompt must be an object.
        QTest::newRow("array") << std::string("[1, 2]");
        QTest::newRow("text") << std::string("\"prompt\"");
        // The byte 0xFF can't occur in UTF-8. The structure around it is sound, so only a check of
        // the encoding refuses this row.
        QTest::newRow("not utf-8") << std::string("{\"a\": \"\xff\"}");
    }

    void bad_prompt_bodies() {
        QFETCH(std::string, body);
        Api api;
        const RawHttpReply reply = api.post("/orvenmark/figma/prompt", body, api.session());
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.body, std::string(R"({"error": "Prompt payload must be valid JSON."})"));
        QCOMPARE(api.comfy.request_count(), std::size_t(0));
    }

    void the_prompt_reaches_comfyui_with_the_key_added() {
        // The values are picked for what rewriting could spoil: a seed at the top of the unsigned
        // 64-bit range, 7.0 beside a plain 1, and escaped characters, one of them a surrogate
        // pair.
        const std::string prompt =
            R"({"prompt": {"3": {"class_type": "KSampler", "inputs": {"seed": 18446744073709551615, "cfg": 7.0,)"
            R"( "denoise": 1, "text": "caf\u00e9 \ud83c\udfa8", "model": ["4", 0]}}}, "client_id": "fig"})";
        Api api;
        api.comfy.reply("POST", "/prompt", 200, R"({"prompt_id": "abc", "number": 1})");
        // Contents are compared after parsing, because the same character may be written either as
        // an escape or as itself.
        const Json sent = *support::parse_json_text(prompt);

        // Without a key: the same content, and no key header.
        QCOMPARE(api.post("/orvenmark/figma/prompt", prompt, api.session()).status, 200);
        auto received = api.comfy.requests("/prompt").back();
        QCOMPARE(*support::parse_json_text(received.body), sent);
        // The raw text is searched as well, since comparing parsed values may treat 7.0 and 7 as
        // equal and would miss a lost fraction.
        QVERIFY(received.body.find("18446744073709551615") != std::string::npos);
        QVERIFY(received.body.find("7.0") != std::string::npos);
        QCOMPARE(received.header("Content-Type"), std::string("application/json"));
        QVERIFY(!received.has_header("X-API-Key"));

        // With a key: extra_data gains only the key, everything else stays as it was.
        api.write_state(api.comfy.url(), true, "org-key");
        const RawHttpReply reply = api.post("/orvenmark/figma/prompt", prompt, api.session());
        QCOMPARE(reply.status, 200);
        QCOMPARE(json_of(reply), Json::parse(R"({"prompt_id": "abc", "number": 1})"));
        // The server has recorded two prompts by now; back() is the one sent with the key.
        received = api.comfy.requests("/prompt").back();
        Json expected = sent;
        expected["extra_data"] = {{"api_key_comfy_org", "org-key"}};
        QCOMPARE(*support::parse_json_text(received.body), expected);
        QVERIFY(received.body.find("18446744073709551615") != std::string::npos);
        QCOMPARE(received.header("X-API-Key"), std::string("org-key"));
    }

    void extra_data_is_kept_or_replaced_data() {
        QTest::addColumn<std::string>("body");
        QTest::addColumn<std::string>("expected");
        // With a key stored, even an empty body is forwarded with an extra_data object made for
        // it.
        QTest::newRow("empty body") << std::string()
                                    << std::string(R"({"extra_data": {"api_key_comfy_org": "k"}})");
        // The stored key replaces the one the plugin sent, in the same position, and the
        // neighbouring member "a" stays.
        QTest::newRow("other keys kept")
            << std::string(R"({"extra_data": {"a": 1, "api_key_comfy_org": "old"}, "b": 2})")
            << std::string(R"({"extra_data": {"a": 1, "api_key_comfy_org": "k"}, "b": 2})");
        // Something that isn't an object can't take a member, so the list is dropped and replaced
        // whole; null in the next row is handled alike.
        QTest::newRow("not an object")
            << std::string(R"({"extra_data": [1], "b": 2})")
            << std::string(R"({"extra_data": {"api_key_comfy_org": "k"}, "b": 2})");
        QTest::newRow("null") << std::string(R"({"extra_data": null})")
                              << std::string(R"({"extra_data": {"api_key_comfy_org": "k"}})");
    }

    void extra_data_is_kept_or_replaced() {
        QFETCH(std::string, body);
        QFETCH(std::string, expected);
        Api api;
        api.write_state(api.comfy.url(), true, "k");
        api.comfy.reply("POST", "/prompt", 200, "{}");
        QCOMPARE(api.post("/orvenmark/figma/prompt", body, api.session()).status, 200);
        QCOMPARE(api.comfy.requests("/prompt").back().body, expected);  // key order as the plugin sent it
    }

    void the_key_never_travels_in_clear_to_another_host() {
        Api api;
        // 0.0.0.0 reaches this machine on Linux but is not a loopback name, so the key stays home.
        api.write_state("http://0.0.0.0:" + std::to_string(api.comfy.port()), true, "org-key");
        api.comfy.reply("POST", "/prompt", 200, "{}");
        api.comfy.reply("GET", "/view", 200, "img", "image/png");
        const std::string token = api.session();
        // The 200 shows that the request still goes through. Only the key is held back, not the
        // call.
        QCOMPARE(api.post("/orvenmark/figma/prompt", "{}", token).status, 200);
        QCOMPARE(api.get("/orvenmark/figma/view?filename=a.png", token).status, 200);
        for (const auto& request : api.comfy.requests()) QVERIFY(!request.has_header("X-API-Key"));
        // The key is missing from the body as well: no extra_data was added.
        QCOMPARE(api.comfy.requests("/prompt").back().body, std::string("{}"));
    }

    void sessions_are_bounded_and_the_oldest_go_first() {
        double now = 1000.0;
        // Works on the table directly, with a clock the test moves itself, because a thousand
        // sessions need no HTTP.
        FigmaSessions sessions([&now] { return now; });
        std::vector<std::string> tokens;
        // A thousand steps of 0.001 add up to one second, far below the lifetime of 3600, so only
        // the bound can remove a token. The different times also settle which one is oldest.
        for (int i = 0; i < 1000; ++i) {
            tokens.push_back(sessions.issue().first);
            now += 0.001;
        }
        QCOMPARE(sessions.size(), service::FIGMA_MAX_SESSIONS);
        // With a bound of 100, for example, this would be 900: tokens 0 to 899 must be gone and
        // 900 to 999 still valid.
        const std::size_t first_kept = tokens.size() - service::FIGMA_MAX_SESSIONS;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            // Fails when validity and position disagree in either direction, and names the token,
            // which a plain QVERIFY inside a loop wouldn't do.
            if (sessions.is_valid(tokens[i]) != (i >= first_kept))
                QFAIL(("token " + std::to_string(i)).c_str());
        }
    }

    void configured_origins_replace_the_defaults() {
        // The usable entry is trimmed, while the number and the empty text are dropped without
        // spoiling the rest of the list.
        const Json listed = {
            {"figma_allowed_origins", Json::array({" https://a.example ", 3, std::string()})}};
        // A single text isn't taken as a list of one, even though "null" is an origin the defaults
        // allow; the setting is ignored and the defaults apply.
        const Json not_a_list = {{"figma_allowed_origins", "null"}};
        QCOMPARE(service::allowed_origins_from_config(listed),
                 (std::vector<std::string>{"https://a.example"}));
        QCOMPARE(service::allowed_origins_from_config(not_a_list), service::default_allowed_origins());
        Api api({"https://a.example"});
        QCOMPARE(api.get("/orvenmark/figma/session", {}, {"Origin: https://a.example"}).status, 200);
        // The plugin's "null" origin is allowed by default, so this 403 shows that a configured
        // list replaces the defaults and isn't added to them.
        QCOMPARE(api.get("/orvenmark/figma/session", {}, {"Origin: null"}).status, 403);
    }
};

QTEST_GUILESS_MAIN(TestLocalApi)
#include "test_local_api.moc"
