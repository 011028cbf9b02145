/*
 * Exercises the update client from start to end: building service addresses, comparing versions,
 * reading manifests, attaching license headers, downloading with a digest check and extracting
 * archives. Tests that touch files or settings work in a temporary home, and network tests talk to
 * local fake servers. The settings are cached, so a test first writes its configuration file, then
 * points the service address at its server, and only then calls the updater. Failure tests also
 * compare file trees or count requests, so that a refused operation is shown to have had no side
 * effects.
 */
#include "manager/app/config.h"
#include "manager/update_client/updater.h"
#include "support/sha256.h"
#include "support/text.h"
#include "testkit/archive_builder.h"
#include "testkit/fake_http_server.h"
#include "testkit/std_to_string.h"
#include "testkit/temp_home.h"
#include "testkit/thrown_by.h"

#include <QElapsedTimer>
#include <QtTest>

#include <set>

using namespace orvenmark;
using testkit::ArchiveEntry;
using testkit::FakeHttpServer;
namespace fs = std::filesystem;

// The data tables below store std::string through Qt's meta-type system, which addColumn and
// QFETCH rely on. The macro has to stand at global scope, so it comes before the unnamed
// namespace.
Q_DECLARE_METATYPE(std::string)

namespace {

using testkit::thrown_by;

// Points the update service address at base for the scope (the settings are read once, so they
// are read again on both ends).
class ServiceBase {
public:
    // env_ is initialised before the body runs, so the variable already holds base when the cached
    // settings are dropped. A configuration file written before this point is picked up by the
    // same re-read.
    explicit ServiceBase(const std::string& base) : env_("ORVENMARK_UPDATE_BASE_URL", base) {
        config::detail::reset_for_tests();
    }
    // The body runs before env_ is destroyed, as members go after it. No settings should be read
    // between the two, or the address of this scope would be cached again for the next test.
    ~ServiceBase() { config::detail::reset_for_tests(); }

private:
    testkit::ScopedEnv env_;
};

// Takes raw text instead of a JSON value, so that a test can also store a file that does not
// parse, such as "{not json". Call it before creating the ServiceBase, whose reset makes the
// updater read the file.
void save_config_text(const testkit::TempHome& home, const std::string& text) {
    home.write(".config/orvenmark-comfyui-bridge/config.json", text);
}

std::string header_value(const support::HttpHeaders& headers, const std::string& name) {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return "<none>";
}

// Every path below root, relative, with file contents, so "untouched" can be compared exactly.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(item.path(), root).string();
        // Folders are recorded too, so an empty folder that appears or vanishes changes the
        // result. is_regular_file() follows links, so a link to a file is recorded with the
        // contents of its target.
        out[rel] = item.is_regular_file() ? testkit::read_file(item.path()) : std::string("<dir>");
    }
    return out;
}

// Gives the same bytes on every run: 7, 138, 18 and so on, since (2 * 131 + 7) % 251 is 18. The
// pattern repeats every 251 bytes, which does not divide 65536, so a lost or doubled block of that
// size shifts the bytes that follow it. Zero bytes occur as well, which shows that the body is not
// handled as a C string.
std::string payload(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
    return out;
}

}  // namespace

// Qt Test runs the private slots in order of declaration. A slot whose name ends in _data is not a
// test itself: it fills the table for the slot of the same name, which then runs once per row.
// Each test builds its own home and servers, so none depends on what another left behind.
class TestUpdateClient : public QObject {
    Q_OBJECT

private slots:
    // The base ends in a slash, yet the expected addresses have a single one before "api". The
    // download base has no trailing slash, so callers append "/plugins/..." to it.
    void addresses_hang_off_the_configured_base() {
        testkit::TempHome home;
        ServiceBase base("https://updates.example.test/");
        QCOMPARE(updater::MANAGER_MANIFEST_URL(),
                 std::string("https://updates.example.test/api/updates/manager/manifest.json"));
        QCOMPARE(updater::LATEST_URL(), std::string("https://updates.example.test/api/updates/latest.json"));
        QCOMPARE(updater::PLUGINS_MANIFEST_URL(),
                 std::string("https://updates.example.test/api/updates/plugins/manifest.json"));
        QCOMPARE(updater::WORKFLOWS_MANIFEST_URL(),
                 std::string("https://updates.example.test/api/updates/workflows/manifest.json"));
        QCOMPARE(updater::DOWNLOAD_BASE_URL(),
                 std::string("https://updates.example.test/api/updates/download"));
    }

    // Each row states the answer for both directions. When both flags are false, the versions are
    // equal or at least one of them does not parse; is_newer alone cannot tell these cases apart.
    void version_comparison_data() {
        QTest::addColumn<std::string>("remote");
        QTest::addColumn<std::string>("local");
        QTest::addColumn<bool>("newer");
        QTest::addColumn<bool>("older");  // local is newer than remote
        QTest::newRow("v prefix is the same version")
            << std::string("v1.5.162") << std::string("1.5.162") << false << false;
        QTest::newRow("several v") << std::string("vv2.0") << std::string("1.9") << true << false;
        // When the shared parts are equal, the version with more parts is the newer one: missing
        // parts are not filled up with zeros, so 1.2.0 counts as newer than 1.2.
        QTest::newRow("prefix is older") << std::string("1.2.0") << std::string("1.2") << true << false;
        QTest::newRow("numbers, not text") << std::string("1.10.0") << std::string("1.9.9") << true << false;
        QTest::newRow("leading zeros") << std::string("1.02") << std::string("1.2") << false << false;
        // Such a part does not fit in a 64-bit integer. The comparison must not convert parts to a
        // built-in number type, or the difference in the last digit would be lost or the value
        // would overflow.
        QTest::newRow("25 digits") << std::string("1.1000000000000000000000001")
                                   << std::string("1.1000000000000000000000000") << true << false;
        QTest::newRow("longer number is larger") << std::string("99999999999999999999999")
                                                 << std::string("100000000000000000000000") << false << true;
        // A suffix makes the version unparsable, and an unparsable side gives false in both
        // directions. So 2.0.0-rc1 is not offered over 1.0.0, although its numbers are higher. The
        // rows below use the same rule for other malformed text; only lower-case v is stripped
        // from the front, and blanks are not trimmed.
        QTest::newRow("pre-release remote never newer")
            << std::string("2.0.0-rc1") << std::string("1.0.0") << false << false;
        QTest::newRow("unparsable local") << std::string("9.0.0") << std::string("dev") << false << false;
        QTest::newRow("empty") << std::string("") << std::string("1.0") << false << false;
        QTest::newRow("double dot") << std::string("1..2") << std::string("1.0") << false << false;
        QTest::newRow("trailing dot") << std::string("1.2.") << std::string("1.0") << false << false;
        QTest::newRow("v alone") << std::string("v") << std::string("1.0") << false << false;
        QTest::newRow("capital V") << std::string("V2.0") << std::string("1.0") << false << false;
        QTest::newRow("blank around") << std::string(" 2.0") << std::string("1.0") << false << false;
    }
    // Asks the question both ways round, which catches a comparison that answers true for equal
    // versions or that treats unparsable text as the lowest version.
    void version_comparison() {
        QFETCH(std::string, remote);
        QFETCH(std::string, local);
        QFETCH(bool, newer);
        QFETCH(bool, older);
        QCOMPARE(updater::is_newer(remote, local), newer);
        QCOMPARE(updater::is_newer(local, remote), older);
    }

    // Parts are kept as digit strings, which allows any length. Leading zeros are dropped but a
    // lone zero stays, so "007.0" becomes 7 and 0. A suffix rejects the whole text instead of
    // returning the numbers before it.
    void parse_semver_keeps_the_numbers() {
        QVERIFY(updater::parse_semver("v3.0.217") ==
                std::optional<updater::Semver>(updater::Semver{"3", "0", "217"}));
        QVERIFY(updater::parse_semver("007.0") == std::optional<updater::Semver>(updater::Semver{"7", "0"}));
        QVERIFY(!updater::parse_semver("1.2.3-beta"));
    }

    // The check looks for a three-part version in the file name of the address and compares it
    // with the version in the document. A file name without one gives nothing to compare, and that
    // counts as agreement, even for 9.9.9 against Manager-3.0.dmg.
    void drift_check_data() {
        QTest::addColumn<std::string>("latest");
        QTest::addColumn<std::string>("url");
        QTest::addColumn<bool>("agrees");
        const std::string dmg = "https://cdn.example.test/releases/Manager-3.0.218.dmg";
        QTest::newRow("same") << std::string("3.0.218") << dmg << true;
        QTest::newRow("v prefix") << std::string("v3.0.218") << dmg << true;
        QTest::newRow("older document") << std::string("3.0.217") << dmg << false;
        QTest::newRow("no three-part version")
            << std::string("3.0.218") << std::string("https://x.test/Manager-latest.dmg") << true;
        QTest::newRow("two parts only")
            << std::string("9.9.9") << std::string("https://x.test/Manager-3.0.dmg") << true;
        QTest::newRow("four parts carry the first three")
            << std::string("1.2.3.4") << std::string("https://x.test/pack-1.2.3.4.zip") << false;
        QTest::newRow("four parts, three in the document")
            << std::string("1.2.3") << std::string("https://x.test/pack-1.2.3.4.zip") << true;
        // With several versions in the file name the last one is used: m-1.0.0-to-2.0.0.zip yields
        // 2.0.0, the version the package leads to.
        QTest::newRow("last run counts")
            << std::string("2.0.0") << std::string("https://x.test/m-1.0.0-to-2.0.0.zip") << true;
        QTest::newRow("only the file name counts")
            << std::string("3.0.218") << std::string("https://x.test/9.9.9/Manager-3.0.218.zip") << true;
        // A document version that does not parse disagrees once the file name does carry a
        // version; it is not treated as nothing to compare.
        QTest::newRow("unparsable document") << std::string("latest") << dmg << false;
        QTest::newRow("leading zeros agree")
            << std::string("3.0.218") << std::string("https://x.test/M-3.00.218.zip") << true;
    }
    void drift_check() {
        QFETCH(std::string, latest);
        QFETCH(std::string, url);
        QFETCH(bool, agrees);
        QCOMPARE(updater::matches_manifest_version(latest, url), agrees);
    }

    // The platform travels as an int, because the enum is not declared as a meta type here; the
    // test casts it back.
    void platform_keys_data() {
        QTest::addColumn<int>("platform");
        QTest::addColumn<std::string>("url_key");
        QTest::addColumn<std::string>("hash_key");
        QTest::newRow("macOS") << int(support::Platform::MacOS) << std::string("mac_url")
                               << std::string("mac_sha256");
        QTest::newRow("Windows") << int(support::Platform::Windows) << std::string("win_url")
                                 << std::string("win_sha256");
        QTest::newRow("Linux") << int(support::Platform::Linux) << std::string("linux_url")
                               << std::string("linux_sha256");
    }
    void platform_keys() {
        QFETCH(int, platform);
        QFETCH(std::string, url_key);
        QFETCH(std::string, hash_key);
        const auto p = static_cast<support::Platform>(platform);
        QCOMPARE(updater::platform_key(p), url_key);
        QCOMPARE(updater::hash_key(p), hash_key);
        // The values are chosen so that the expected ones follow from the key: "mac_url" must give
        // "m" and its digest "mh". A mix-up between platforms, or between address and digest,
        // therefore shows as a wrong letter.
        const auto manifest = updater::read_manager_manifest(support::Json::parse(
            R"({"version":"3.1.0","mac_url":"m","win_url":"w","linux_url":"l","mac_sha256":"mh","win_sha256":"wh","linux_sha256":"lh"})"));
        QCOMPARE(manifest.url_for(updater::platform_key(p)), url_key.substr(0, 1));
        QCOMPARE(manifest.sha256_for(updater::hash_key(p)), url_key.substr(0, 1) + "h");
    }

    void documents_read_their_fields() {
        // A missing reason gets the default sentence, but an empty string in the document is kept
        // as it is. The reader must therefore tell an absent field from an empty one.
        const auto manager = updater::read_manager_manifest(support::Json::parse(R"({"version":"3.1.0"})"));
        QCOMPARE(manager.force_update_reason, std::string("A required update is available."));
        QCOMPARE(updater::read_manager_manifest(support::Json::parse(R"({"force_update_reason":""})"))
                     .force_update_reason,
                 std::string());
        QVERIFY(updater::plugin_manifest_entries(support::Json::parse(R"({"plugins":null})")).empty());
        QVERIFY(updater::plugin_manifest_entries(support::Json::parse(R"([{"id":"houdini"}])")).empty());
        // Covers tolerant reading in one document. The stray 3 is skipped without losing the
        // entries after it, and " Enabled " is trimmed and lower-cased. Of the older versions,
        // 1.5.100 is kept, while the one without a file name and the bare "x" are not, which
        // leaves two releases with the entry's own. For maya, the empty name falls back to the id
        // and the unknown state "beta" becomes coming_soon.
        const auto entries = updater::plugin_manifest_entries(support::Json::parse(R"({"plugins":[
            3, {"id":"houdini","version":"1.5.162","filename":"h.zip","sha256":"AB","state":" Enabled ",
                "versions":[{"version":"1.5.100","filename":"old.zip","label":"LTS"},{"version":"1.4"},"x"]},
            {"id":"maya","name":"","state":"beta"}]})"));
        QCOMPARE(entries.size(), std::size_t(2));
        QCOMPARE(entries[0].state, std::string("enabled"));
        QCOMPARE(entries[0].releases().size(), std::size_t(2));
        QCOMPARE(entries[0].releases()[1].label, std::string("LTS"));
        QCOMPARE(entries[1].name, std::string("maya"));
        QCOMPARE(entries[1].state, std::string("coming_soon"));
    }

    void license_headers_data() {
        QTest::addColumn<std::string>("config");
        QTest::addColumn<std::string>("base");  // "" : the fake service on loopback
        QTest::addColumn<std::string>("url");   // "" : a document of the service
        QTest::addColumn<std::string>("email");
        QTest::addColumn<std::string>("key");
        const std::string record = R"({"license":{"email":"Ann@Example.com","key":"k-Ab1"}})";
        const std::string none = "<none>";
        // The typed parameters turn literals into std::string before they reach the table. A bare
        // literal streamed into a row is stored as a QString, which does not match a std::string
        // column.
        const auto row = [](const char* name, const std::string& config, const std::string& base,
                            const std::string& url, const std::string& email, const std::string& key) {
            QTest::newRow(name) << config << base << url << email << key;
        };
        row("account record, as stored", record, "", "", "Ann@Example.com", "k-Ab1");
        // The e-mail and key are sent as a pair or not at all. An empty key withholds the e-mail
        // too, and the row with a key but no e-mail shows the reverse.
        row("e-mail without key", std::string(R"({"license":{"email":"a@x.test","key":""}})"), "", "", none,
            none);
        row("key from license_key", std::string(R"({"license":{"email":"a@x.test"},"license_key":"K2"})"), "",
            "", "a@x.test", "K2");
        // Order of the fallbacks: license_email is taken before account_email when both are
        // present.
        row("license_email fallback",
            std::string(R"({"license_email":"l@x.test","account_email":"c@x.test","license_key":"K"})"), "",
            "", "l@x.test", "K");
        row("account_email fallback", std::string(R"({"account_email":"c@x.test","license_key":"K"})"), "",
            "", "c@x.test", "K");
        row("key without e-mail", std::string(R"({"license":{"key":"K"}})"), "", "", none, none);
        row("unreadable configuration", std::string("{not json"), "", "", none, none);
        row("another host", record, "", "https://cdn.example.test/Manager-3.1.0.dmg", none, none);
        row("same host, another port", record, "", "http://127.0.0.1:1/api/updates/latest.json", none, none);
        row("https base elsewhere", record, "https://updates.example.test",
            "https://updates.example.test/api/updates/latest.json", "Ann@Example.com", "k-Ab1");
        // Even an address that matches the base gets no license over plain http, unless the host
        // is loopback as in the first rows. The next row shows that an https base does not cover
        // the http form of the same address.
        row("plain-http base elsewhere", record, "http://updates.example.test",
            "http://updates.example.test/api/updates/latest.json", none, none);
        row("https base, http document", record, "https://updates.example.test",
            "http://updates.example.test/api/updates/latest.json", none, none);
    }
    void license_headers() {
        QFETCH(std::string, config);
        QFETCH(std::string, base);
        QFETCH(std::string, url);
        QFETCH(std::string, email);
        QFETCH(std::string, key);
        testkit::TempHome home;
        save_config_text(home, config);
        // No server is started for this address; the test only looks at the headers that are
        // built. The configuration is saved first, so the reset in ServiceBase lets it take
        // effect.
        ServiceBase service(base.empty() ? std::string("http://127.0.0.1:8999") : base);
        const auto headers = updater::auth_headers_for(url.empty() ? updater::LATEST_URL() : url);
        // The User-Agent is expected in every row, including those where the license is withheld
        // or the configuration cannot be read.
        QCOMPARE(header_value(headers, "User-Agent"), std::string("DaroveZoverid"));
        QCOMPARE(header_value(headers, "X-License-Email"), email);
        QCOMPARE(header_value(headers, "X-License-Key"), key);
    }

    // Checks the headers as the server received them, not just as they were built, and that the
    // parsed document comes back to the caller.
    void fetch_manifest_sends_headers_and_returns_the_object() {
        testkit::TempHome home;
        save_config_text(home, R"({"license":{"email":"ann@example.com","key":"KEY1"}})");
        FakeHttpServer server;
        ServiceBase service(server.url());
        server.reply("GET", "/api/updates/plugins/manifest.json", 200, R"({"plugins":[{"id":"houdini"}]})");
        const auto doc = updater::fetch_manifest(updater::PLUGINS_MANIFEST_URL());
        QVERIFY(doc);
        QCOMPARE((*doc)["plugins"][0]["id"].get<std::string>(), std::string("houdini"));
        const auto request = server.requests().at(0);
        QCOMPARE(request.header("User-Agent"), std::string("DaroveZoverid"));
        QCOMPARE(request.header("X-License-Email"), std::string("ann@example.com"));
        QCOMPARE(request.header("X-License-Key"), std::string("KEY1"));
    }

    void unavailable_documents_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<std::string>("body");
        // The body would be a usable manifest, so the status code alone must lead to the refusal.
        QTest::newRow("server error") << 500 << std::string(R"({"plugins":[]})");
        QTest::newRow("not found") << 404 << std::string("no");
        QTest::newRow("not JSON") << 200 << std::string("<html>");
        // Valid JSON is not enough: the top level must be an object, since callers look up fields
        // by name. The number in the next row fails for the same reason.
        QTest::newRow("an array") << 200 << std::string(R"([{"id":"houdini"}])");
        QTest::newRow("a number") << 200 << std::string("3");
        QTest::newRow("not UTF-8") << 200 << std::string("{\"name\":\"\xff\xfe\"}");
    }
    void unavailable_documents() {
        QFETCH(int, status);
        QFETCH(std::string, body);
        testkit::TempHome home;
        FakeHttpServer server;
        ServiceBase service(server.url());
        server.reply("GET", "/api/updates/latest.json", status, body);
        // Must be registered before the call. Qt Test fails the test if the expected message never
        // arrives, so this also requires the warning to be logged. The pattern leaves the port
        // open, as the fake server's port is not fixed in the test.
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(
                "^Failed to fetch manifest http://127\\.0\\.0\\.1:\\d+/api/updates/latest\\.json: "));
        QVERIFY(!updater::fetch_manifest(updater::LATEST_URL()));
        QCOMPARE(server.request_count(), std::size_t(1));  // never retried
    }

    // The server gives no reply, so only the client's own limit can end the call. elapsed() counts
    // milliseconds; the bound of 4000 is wide enough for a slow machine but still fails if the 0.5
    // argument is ignored in favour of a long wait.
    void fetch_manifest_keeps_its_time_out() {
        testkit::TempHome home;
        testkit::FakeSilentServer silent;
        ServiceBase service(silent.url());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failed to fetch manifest "));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!updater::fetch_manifest(updater::LATEST_URL(), 0.5));
        QVERIFY2(timer.elapsed() < 4000, std::to_string(timer.elapsed()).c_str());
    }

    void download_verifies_and_reports_progress_data() {
        QTest::addColumn<bool>("with_length");
        QTest::addColumn<bool>("upper_case_digest");
        QTest::newRow("Content-Length, lower-case digest") << true << false;
        QTest::newRow("chunked, upper-case digest") << false << true;
    }
    void download_verifies_and_reports_progress() {
        QFETCH(bool, with_length);
        QFETCH(bool, upper_case_digest);
        testkit::TempHome home;
        FakeHttpServer server;
        ServiceBase service(server.url());
        const std::string body = payload(300000);
        // The handler holds body and with_length by reference, so both must stay alive until the
        // download has returned.
        server.route("GET", "/api/updates/download/plugins/p.zip",
                     [&](const httplib::Request&, httplib::Response& res) {
                         if (with_length) {
                             res.set_content(body, "application/zip");
                             return;
                         }
                         res.set_chunked_content_provider(
                             "application/zip", [&body](std::size_t offset, httplib::DataSink& sink) {
                                 // The 300000 bytes go out as four blocks of 65536 and a last one
                                 // of 37856. done() is called with that last block, because a
                                 // chunked reply has no length that would tell the client where it
                                 // ends.
                                 const std::size_t n = std::min<std::size_t>(65536, body.size() - offset);
                                 sink.write(body.data() + offset, n);
                                 if (offset + n == body.size()) sink.done();
                                 return true;
                             });
                     });
        std::string digest = support::sha256_hex(body);
        if (upper_case_digest) digest = text::upper(digest);
        std::vector<std::pair<std::int64_t, std::int64_t>> calls;
        const fs::path dest = home.home() / "p.zip";
        // The log shows the first 16 digits in the form sha256_hex gives, also in the row where
        // the expected digest was passed in upper case.
        QTest::ignoreMessage(QtInfoMsg,
                             ("SHA-256 verified: " + support::sha256_hex(body).substr(0, 16)).c_str());
        updater::download_file(updater::DOWNLOAD_BASE_URL() + "/plugins/p.zip", dest, digest,
                               [&](std::int64_t got, std::int64_t total) { calls.emplace_back(got, total); });
        QCOMPARE(testkit::read_file(dest), body);
        QVERIFY(!calls.empty());
        // The last progress call must report the complete size. The total is known only with a
        // Content-Length; for the chunked reply it is -1 in every call, so a progress display must
        // cope with that.
        QCOMPARE(calls.back().first, std::int64_t(body.size()));
        for (const auto& call : calls)
            QCOMPARE(call.second, with_length ? std::int64_t(body.size()) : std::int64_t(-1));
    }

    void download_failures_leave_nothing_data() {
        QTest::addColumn<std::string>("digest");
        QTest::addColumn<int>("status");
        QTest::addColumn<std::string>("error");  // exact, or a prefix ending in '*'
        QTest::addColumn<int>("requests");
        const std::string good = support::sha256_hex("package bytes");
        const std::string wrong = support::sha256_hex("something else");
        // A mismatch can be found only after the bytes have arrived, hence one request. The
        // message carries the first 16 digits of both digests.
        QTest::newRow("digest mismatch")
            << wrong << 200
            << "Hash mismatch: expected " + wrong.substr(0, 16) + "..., got " + good.substr(0, 16) + "..."
            << 1;
        // A digest of blanks counts as none published. This row and the next expect zero requests:
        // the digest is checked before the server is contacted.
        QTest::newRow("no digest published")
            << std::string("  ") << 200
            << std::string("No SHA-256 is published for p.zip: an unverified package is not downloaded") << 0;
        QTest::newRow("not a digest")
            << std::string("xyz") << 200 << std::string("Not a SHA-256 digest*") << 0;
        // "*" alone leaves an empty prefix, so any error text is accepted here; the test still
        // insists that something was thrown.
        QTest::newRow("server error") << good << 503 << std::string("*") << 1;
    }
    void download_failures_leave_nothing() {
        QFETCH(std::string, digest);
        QFETCH(int, status);
        QFETCH(std::string, error);
        QFETCH(int, requests);
        testkit::TempHome home;
        FakeHttpServer server;
        ServiceBase service(server.url());
        server.reply("GET", "/api/updates/download/plugins/p.zip", status, "package bytes",
                     "application/zip");
        // The target gets a folder of its own, so that the snapshot at the end shows just the old
        // file and any leftover of the failed download.
        const fs::path dest = home.home() / "dl" / "p.zip";
        fs::create_directories(dest.parent_path());
        testkit::write_file(dest, "previous");
        const std::string thrown = thrown_by(
            [&] { updater::download_file(updater::DOWNLOAD_BASE_URL() + "/plugins/p.zip", dest, digest); });
        // rfind with position 0 works as a starts-with test. The extra comparison is needed
        // because an empty prefix would also match "<nothing thrown>", the text thrown_by returns
        // when the call succeeds.
        if (error.back() == '*')
            QVERIFY2(thrown.rfind(error.substr(0, error.size() - 1), 0) == 0 && thrown != "<nothing thrown>",
                     thrown.c_str());
        else
            QCOMPARE(thrown, error);
        QCOMPARE(server.request_count(), std::size_t(requests));
        // The old file is kept, and no part file is left beside it.
        QCOMPARE(snapshot(dest.parent_path()), (std::map<std::string, std::string>{{"p.zip", "previous"}}));
    }

    // The two servers differ in port, so the redirect leaves the configured service. The license
    // goes with the first request and must be gone from the second, while the User-Agent stays.
    // The digest is still checked against the bytes the mirror delivers.
    void redirect_elsewhere_drops_the_license() {
        testkit::TempHome home;
        save_config_text(home, R"({"license":{"email":"ann@example.com","key":"KEY1"}})");
        FakeHttpServer service_host;
        FakeHttpServer mirror;
        ServiceBase service(service_host.url());
        const std::string body = "zip bytes";
        mirror.reply("GET", "/files/p.zip", 200, body, "application/zip");
        service_host.redirect("GET", "/api/updates/download/plugins/p.zip", 302, mirror.url("/files/p.zip"));
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression("^SHA-256 verified: "));
        updater::download_file(updater::DOWNLOAD_BASE_URL() + "/plugins/p.zip", home.home() / "p.zip",
                               support::sha256_hex(body));
        QCOMPARE(service_host.requests().at(0).header("X-License-Key"), std::string("KEY1"));
        const auto at_mirror = mirror.requests().at(0);
        QVERIFY(!at_mirror.has_header("X-License-Key"));
        QVERIFY(!at_mirror.has_header("X-License-Email"));
        QCOMPARE(at_mirror.header("User-Agent"), std::string("DaroveZoverid"));
    }

    void extract_merges_into_the_destination() {
        testkit::TempHome home;
        const fs::path zip = home.home() / "pack.zip";
        // The link points to a/b.json relative to its own folder and so stays inside the
        // destination, which is allowed. Reading it later gives "new", which shows that it
        // resolves to the replaced file.
        testkit::write_archive(
            zip, testkit::ArchiveFormat::zip,
            {ArchiveEntry::dir("workflows/"), ArchiveEntry::file("workflows/manifest.json", "{}"),
             ArchiveEntry::file("workflows/a/b.json", "new"),
             ArchiveEntry::symlink("workflows/link", "a/b.json")});
        const fs::path dest = home.home() / "out";
        testkit::write_file(dest / "workflows" / "a" / "b.json", "old");
        testkit::write_file(dest / "keep.txt", "kept");
        updater::safe_extract(zip, dest);
        QCOMPARE(testkit::read_file(dest / "workflows" / "a" / "b.json"), std::string("new"));
        QCOMPARE(testkit::read_file(dest / "workflows" / "link"), std::string("new"));
        QCOMPARE(testkit::read_file(dest / "keep.txt"), std::string("kept"));
        // No staging folder is left beside the destination.
        for (const auto& item : fs::directory_iterator(home.home()))
            QVERIFY2(item.path().filename().string().rfind(".out", 0) != 0, item.path().c_str());
    }

    void refused_members_leave_the_destination_untouched_data() {
        QTest::addColumn<std::string>("member");
        QTest::addColumn<bool>("as_link");
        QTest::newRow("parent step") << std::string("../x") << false;
        // The path has to be resolved as a whole: workflows/../../x begins with a normal folder
        // but ends up one level above the destination.
        QTest::newRow("deeper parent step") << std::string("workflows/../../x") << false;
        QTest::newRow("absolute") << std::string("/tmp/om-absolute-member") << false;
        // Resolves to <home>/workflows_old/x, while the destination is <home>/workflows. A plain
        // text prefix test would accept it, so the comparison must work on whole path components.
        QTest::newRow("sibling with a common prefix") << std::string("../workflows_old/x") << false;
        // The member's own path is fine; its target is not. From <home>/workflows/workflows, the
        // step ../../workflows_old leads to <home>/workflows_old.
        QTest::newRow("link leading out") << std::string("workflows/out") << true;
    }
    void refused_members_leave_the_destination_untouched() {
        QFETCH(std::string, member);
        QFETCH(bool, as_link);
        testkit::TempHome home;
        const fs::path zip = home.home() / "evil.zip";
        // The refused member sits between two ordinary ones. If members were written straight into
        // the destination, first.json would already be there when the error is raised.
        std::vector<ArchiveEntry> entries = {ArchiveEntry::file("workflows/first.json", "written first?")};
        entries.push_back(as_link ? ArchiveEntry::symlink(member, "../../workflows_old")
                                  : ArchiveEntry::file(member, "x"));
        entries.push_back(ArchiveEntry::file("workflows/last.json", "after"));
        testkit::write_archive(zip, testkit::ArchiveFormat::zip, entries);
        const fs::path dest = home.home() / "workflows";
        testkit::write_file(dest / "existing.json", "mine");
        fs::create_directories(home.home() / "workflows_old");
        // Taken once the archive and both folders exist, and over the whole home, so it also
        // reveals files in the sibling folder or a staging folder left behind.
        const auto before = snapshot(home.home());
        QCOMPARE(thrown_by([&] { updater::safe_extract(zip, dest); }),
                 "Blocked path traversal in ZIP: " + member);
        QCOMPARE(snapshot(home.home()), before);
    }

    void unreadable_archive_fails_with_the_readers_error() {
        testkit::TempHome home;
        const fs::path zip = home.home() / "broken.zip";
        // Starts with the signature of a ZIP entry, then breaks off. The failure must come from
        // reading the archive, which is why the error may not contain "Blocked".
        testkit::write_file(zip, "PK\x03\x04 but nothing more");
        const fs::path dest = home.home() / "out";
        testkit::write_file(dest / "existing", "mine");
        const std::string error = thrown_by([&] { updater::safe_extract(zip, dest); });
        QVERIFY2(error != "<nothing thrown>" && error.find("Blocked") == std::string::npos, error.c_str());
        QCOMPARE(snapshot(dest), (std::map<std::string, std::string>{{"existing", "mine"}}));
        // A destination that was not there is not left behind either.
        const fs::path fresh = home.home() / "fresh";
        QVERIFY(thrown_by([&] { updater::safe_extract(zip, fresh); }) != "<nothing thrown>");
        QVERIFY(!fs::exists(fresh));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestUpdateClient)
#include "test_update_client.moc"
