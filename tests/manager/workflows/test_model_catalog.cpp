/*
 * Exercises the model catalog from its sources to the texts built on it. Rows come from a
 * downloaded cache, or a baseline file when no usable cache exists, followed by rows from the
 * workflow manifest and a static list; lookups score these rows and the hints describe the best
 * one. The refresh tests point an environment variable at a fake server and shift the cache file's
 * time to make it fresh or due. CatalogHome gives each test its own folder tree, and the module
 * folder it sets is shared state that has to be reset afterwards.
 */
#include "manager/workflows/model_catalog.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace orvenmark;
using namespace orvenmark::model_catalog;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The third row spells its file name with capitals where the manifest uses small letters, which
// lets the tests see that identity ignores case. The last entry is a plain string and has to be
// dropped. In a raw string the \/ reaches the JSON parser as an escape and comes out as a plain
// slash.
const char* CACHE_ROWS = R"({"models": [
  {"name": "SDXL Base 1.0", "filename": "sd_xl_base_1.0.safetensors", "save_path": "checkpoints",
   "url": "https:\/\/example.test\/sdxl", "base": "SDXL", "extra": {"kept": true}},
  {"name": "Flux Dev", "filename": "flux1-dev.safetensors", "save_path": "unet", "source": "civitai"},
  {"name": "wan2.1_i2v.safetensors", "filename": "WAN2.1_i2v.safetensors", "save_path": "from the cache"},
  "not a row"]})";

// Mixes good rows with ones to be skipped: a list under "workflows", an entry without a file name,
// a string among the rows and a platform whose value is not a list. The padded "
// wan2.1_i2v.safetensors " and " text_encoders " check trimming, and the second workflow has no
// id.
const char* MANIFEST = R"({
  "workflows": [{"id": "hosted", "models": [{"filename": "ignored.safetensors"}]}],
  "local_workflows": [
    {"id": "wan_i2v", "name": "Wan Image to Video", "models": {
       "nvidia": [{"filename": " wan2.1_i2v.safetensors ", "dest": "diffusion_models", "url": "https:\/\/example.test\/wan"},
                  {"filename": "umt5.safetensors", "dest": " text_encoders "}, {"dest": "vae"}, "junk"],
       "apple": [{"filename": "wan2.1_i2v.safetensors", "dest": "diffusion_models_mps"}, {"filename": "apple_only.gguf"}],
       "cpu": "not a list"}},
    {"name": "Unnamed Flow", "models": {"nvidia": [{"filename": "named.safetensors"}]}}]})";

// A home with the catalog module's folder inside it, so the manifest search stays in the test.
struct CatalogHome {
    // Must stay declared before module, which is built from it; members are initialised in
    // declaration order.
    testkit::TempHome home;
    fs::path module = home.home() / "app" / "lib";
    CatalogHome() {
        fs::create_directories(module);
        set_module_dir(module);
    }
    // The module folder is set globally, so without this reset a later test would search in a home
    // that belonged to this one.
    ~CatalogHome() { set_module_dir({}); }
    void manifest(const std::string& text) const { home.write("app/workflows/manifest.json", text); }
    void cache(const std::string& text) const {
        home.write(".orvenmark/catalogs/comfyui_manager_model_list.json", text);
    }
    void baseline(const std::string& text) const { home.write("app/lib/model_catalog.json", text); }
    // The cache file must exist first, as setting the time of a missing file throws. A negative
    // age puts the time in the future.
    void age_cache(std::chrono::seconds age) const {
        fs::last_write_time(cached_catalog_path(), fs::file_time_type::clock::now() - age);
    }
};

// A row without a file name shows as "?", so it still takes its place in the list and a comparison
// notices it.
QStringList filenames(const std::vector<Json>& rows) {
    QStringList out;
    for (const auto& r : rows) out << QString::fromStdString(r.value("filename", std::string("?")));
    return out;
}

QStringList filenames(const Json& catalog) {
    return filenames(std::vector<Json>(catalog["models"].begin(), catalog["models"].end()));
}

}  // namespace

// QtTest runs the private slots as tests. A slot whose name ends in _data fills a table first, and
// the slot of the same name without that ending then runs once for each row, reading the columns
// with QFETCH.
class ModelCatalogTest : public QObject {
    Q_OBJECT

private slots:
    void manifest_rows() {
        CatalogHome h;
        h.manifest(MANIFEST);
        auto rows = detail::workflow_manifest_catalog_models();
        // Rows follow the manifest's order: workflow by workflow, and nvidia before apple within
        // the first. Nvidia yields two of its four entries, apple two, the cpu text none and the
        // unnamed flow one, which makes five. The wan file is still there twice because merging
        // happens later.
        QCOMPARE(filenames(rows),
                 (QStringList{"wan2.1_i2v.safetensors", "umt5.safetensors", "wan2.1_i2v.safetensors",
                              "apple_only.gguf", "named.safetensors"}));
        // Comparing the dumped text pins the key order as well as the values. The manifest gives
        // no display name for the file, so the trimmed file name serves as the name too.
        QCOMPARE(QString::fromStdString(rows[0].dump()),
                 QString("{\"name\":\"wan2.1_i2v.safetensors\",\"filename\":\"wan2.1_i2v.safetensors\","
                         "\"save_path\":\"diffusion_models\",\"url\":\"https:/"
                         "/example.test/wan\",\"base\":\"wan_i2v\","
                         "\"source\":\"orvenmark_manifest\",\"workflow_id\":\"wan_i2v\","
                         "\"workflow_name\":\"Wan Image to Video\",\"platform\":\"nvidia\"}"));
        QCOMPARE(rows[1]["save_path"], Json("text_encoders"));
        // A missing address becomes an empty string, so the key is present in the row either way.
        QCOMPARE(rows[1]["url"], Json(""));
        // Without an id the workflow's name stands in for it, both as base and as workflow_id.
        QCOMPARE(rows[4]["base"], Json("Unnamed Flow"));
        QCOMPARE(rows[4]["workflow_id"], Json("Unnamed Flow"));
        // The same file for two platforms merges into the first platform's row.
        Json supplement = load_orvenmark_model_supplement();
        // Five manifest rows shrink to four by the merge, and the two static rows come after them.
        QCOMPARE(filenames(supplement),
                 (QStringList{"wan2.1_i2v.safetensors", "umt5.safetensors", "apple_only.gguf",
                              "named.safetensors", "gemini-2.5-flash-image", "kling-video-o1"}));
        QCOMPARE(supplement["models"][0]["platform"], Json("nvidia"));
    }

    void manifest_is_searched_upwards_and_may_be_missing() {
        CatalogHome h;
        // No manifest in any folder searched is a normal state that gives no rows, not an error.
        QVERIFY(detail::workflow_manifest_catalog_models().empty());
        h.home.write("workflows/manifest.json", MANIFEST);  // two levels above the module folder
        QCOMPARE(detail::find_workflow_manifest_path(), h.home.home() / "workflows/manifest.json");
        h.manifest("not json");  // the nearer one is used even when unreadable
        QCOMPARE(detail::find_workflow_manifest_path(), h.home.home() / "app/workflows/manifest.json");
        // The search stops at the first manifest it meets going up from app/lib. A broken one
        // there gives no rows, although the readable one further up is still in place.
        QVERIFY(detail::workflow_manifest_catalog_models().empty());
    }

    void static_rows() {
        auto rows = detail::orvenmark_static_catalog_models();
        QCOMPARE(rows.size(), std::size_t(2));
        QCOMPARE(rows[0]["name"], Json("Gemini 2.5 Flash Image"));
        QCOMPARE(rows[0]["aliases"].size(), std::size_t(5));
        // Aliases are further names for a lookup; the match table relies on this through "Nano
        // Banana 2", which finds the Gemini row.
        QCOMPARE(rows[1]["aliases"], Json::array({"kling o1", "kling omni"}));
        for (const auto& r : rows) {
            QCOMPARE(r["availability"], Json("api_only"));
            QCOMPARE(r["source"], Json("orvenmark_static"));
        }
    }

    void cache_hides_the_baseline_and_wins_over_the_manifest() {
        CatalogHome h;
        h.manifest(MANIFEST);
        h.baseline(R"({"models": [{"name": "Base Only", "filename": "baseline.safetensors"}]})");
        // With no cache written yet, the baseline's row leads the catalog.
        QCOMPARE(filenames(load_model_catalog()).first(), QString("baseline.safetensors"));

        h.cache(CACHE_ROWS);
        Json catalog = load_model_catalog();
        QStringList files = filenames(catalog);
        QVERIFY(!files.contains("baseline.safetensors"));
        // Cache rows come first in their own order, then manifest rows whose file is not held yet,
        // then the static ones. Here that is three usable cache rows, three of the four merged
        // manifest rows and two static rows, eight in all.
        QCOMPARE(files, (QStringList{"sd_xl_base_1.0.safetensors", "flux1-dev.safetensors",
                                     "WAN2.1_i2v.safetensors", "umt5.safetensors", "apple_only.gguf",
                                     "named.safetensors", "gemini-2.5-flash-image", "kling-video-o1"}));
        QCOMPARE(catalog["models"][2]["save_path"],
                 Json("from the cache"));  // same identity as the manifest row
        // Keys the catalog has no use for are carried through loading untouched.
        QCOMPARE(catalog["models"][0]["extra"], Json({{"kept", true}}));

        h.cache(R"({"models": {"not": "a list"}})");  // an unusable cache counts as absent
        QCOMPARE(filenames(load_model_catalog()).first(), QString("baseline.safetensors"));
        fs::remove(h.module / "model_catalog.json");
        // With the cache unusable and the baseline deleted, the manifest's first row moves to the
        // front.
        QCOMPARE(filenames(load_model_catalog()).first(), QString("wan2.1_i2v.safetensors"));
    }

    // A lower score is a closer match: 0 for an equal file name, display name or alias, 1 for an
    // equal last path part, 2 for equality once punctuation and blanks count alike, 3 for text
    // inside a name and 4 for the same after normalising. The -1 rows expect no match at all, and
    // their score is never compared.
    void match_scores_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("first");
        QTest::addColumn<int>("score");
        QTest::newRow("file name") << "sd_xl_base_1.0.safetensors"
                                   << "sd_xl_base_1.0.safetensors" << 0;
        // Letter case and outer blanks do not count, so this is still an exact match.
        QTest::newRow("other letter case") << " SD_XL_BASE_1.0.SAFETENSORS "
                                           << "sd_xl_base_1.0.safetensors" << 0;
        QTest::newRow("display name") << "flux dev"
                                      << "flux1-dev.safetensors" << 0;
        QTest::newRow("alias") << "Nano Banana 2"
                               << "gemini-2.5-flash-image" << 0;
        QTest::newRow("path to the file") << "models/checkpoints/sd_xl_base_1.0.safetensors"
                                          << "sd_xl_base_1.0.safetensors" << 1;
        QTest::newRow("blanks for punctuation") << "SD XL base 1 0 safetensors"
                                                << "sd_xl_base_1.0.safetensors" << 2;
        QTest::newRow("inside a name") << "xl_base_1.0"
                                       << "sd_xl_base_1.0.safetensors" << 3;
        // The hyphens keep "XL-base-1" from being found as it stands in "sd_xl_base_1.0"; it fits
        // only after both are normalised, hence 4 and not 3.
        QTest::newRow("inside a normalised name") << "XL-base-1"
                                                  << "sd_xl_base_1.0.safetensors" << 4;
        // "kling" does occur in the static row's file name and aliases, but a text this short must
        // not match as a part of a name.
        QTest::newRow("five characters are too few") << "kling"
                                                     << "" << -1;
        QTest::newRow("blank") << "   "
                               << "" << -1;
        QTest::newRow("unknown") << "nothing-like-it.ckpt"
                                 << "" << -1;
    }
    void match_scores() {
        QFETCH(QString, value);
        QFETCH(QString, first);
        QFETCH(int, score);
        CatalogHome h;
        // No manifest is written, so the lookup sees the cache rows and the static rows, which is
        // enough for the alias case.
        h.cache(CACHE_ROWS);
        auto matches = find_model_catalog_matches(Json(value.toStdString()));
        QCOMPARE(
            matches.empty() ? QString() : QString::fromStdString(matches[0]["filename"].get<std::string>()),
            first);
        // The rows returned do not show their score, so it is worked out again for the best match.
        if (!matches.empty()) QCOMPARE(detail::match_score(matches[0], value.toStdString()), score);
    }

    // The sort ignores letter case: in plain byte order "WAN2.1" would come first, since capitals
    // sort before small letters. "apple_only.gguf" is left out because it does not hold the search
    // text.
    void equal_scores_sort_by_file_name_and_repeat_rows_drop() {
        CatalogHome h;
        h.manifest(MANIFEST);
        h.cache(CACHE_ROWS);
        // Score 3 for every file holding the text; the cache's wan row stands for the manifest's too.
        QCOMPARE(filenames(find_model_catalog_matches(Json("safetensors"))),
                 (QStringList{"flux1-dev.safetensors", "named.safetensors", "sd_xl_base_1.0.safetensors",
                              "umt5.safetensors", "WAN2.1_i2v.safetensors"}));
        // A null value counts as nothing to look for, the same as blank text.
        QVERIFY(find_model_catalog_matches(Json(nullptr)).empty());
    }

    // The hint follows what the first match offers: an API-only note, a note that an address is
    // available, or else the source of the row.
    void hints_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("hint");
        QTest::newRow("api only")
            << "NANO BANANA 2"
            << "Known API-only model: gemini-2.5-flash-image. Hosted/API model. No local ComfyUI "
               "download is expected.";
        QTest::newRow("download") << "sd_xl_base_1.0.safetensors"
                                  << QString::fromUtf8(
                                         "Downloadable match: sd_xl_base_1.0.safetensors \u2192 checkpoints. "
                                         "Download URL available.");
        QTest::newRow("other source")
            << "flux1-dev.safetensors"
            << QString::fromUtf8("Downloadable match: flux1-dev.safetensors \u2192 unet. Source: civitai.");
        // The manifest gives this file no address, so its row holds an empty one. That counts as
        // none, and the hint names the workflow instead.
        QTest::newRow("manifest row")
            << "umt5.safetensors"
            << QString::fromUtf8(
                   "Downloadable match: umt5.safetensors \u2192 text_encoders. Source: "
                   "Orvenmark workflow manifest (wan_i2v, Wan Image to Video).");
        // Only the first match is described, and the total is added when there are several; the
        // five are those listed in the sorting test above.
        QTest::newRow("several")
            << "safetensors"
            << QString::fromUtf8(
                   "Downloadable match: flux1-dev.safetensors \u2192 unet. Source: civitai. "
                   "5 catalog match(es) found.");
        QTest::newRow("none") << "kling"
                              << "";
    }
    void hints() {
        QFETCH(QString, value);
        QFETCH(QString, hint);
        CatalogHome h;
        h.manifest(MANIFEST);
        h.cache(CACHE_ROWS);
        auto matches = find_model_catalog_matches(Json(value.toStdString()));
        QCOMPARE(QString::fromStdString(describe_model_catalog_matches(matches)), hint);
    }

    void refresh_keeps_a_fresh_cache() {
        CatalogHome h;
        testkit::FakeHttpServer server;
        // An empty list is still a valid catalog, so the forced refresh further down can succeed
        // with it.
        server.reply("GET", "/model-list.json", 200, R"({"models": []})");
        testkit::ScopedEnv url("ORVENMARK_MODEL_CATALOG_URL", server.url("/model-list.json"));
        h.cache(CACHE_ROWS);
        // One hour short of a week is still fresh.
        h.age_cache(std::chrono::hours(24 * 7) - std::chrono::hours(1));
        QCOMPARE(refresh_model_catalog(), std::make_pair(true, std::string("fresh")));
        // A clock that was set back can leave such a file; its negative age must count as fresh
        // and not set off a download.
        h.age_cache(-std::chrono::hours(2));  // written "in the future"
        QCOMPARE(refresh_model_catalog_if_due(), std::make_pair(true, std::string("fresh")));
        QCOMPARE(server.request_count(), std::size_t(0));
        // Passing true skips the age test, so the same fresh file is now replaced and the request
        // count goes from 0 to 1.
        QCOMPARE(refresh_model_catalog(true), std::make_pair(true, std::string("updated")));
        QCOMPARE(server.request_count(), std::size_t(1));
    }

    void refresh_replaces_a_week_old_cache() {
        CatalogHome h;
        testkit::FakeHttpServer server;
        // The accented letter and the extra key "v" are there to show that saving loses neither.
        server.reply("GET", "/model-list.json", 200,
                     "{\"models\": [{\"name\": \"Caf\xc3\xa9\", \"filename\": \"c.ckpt\"}], \"v\": 2}");
        testkit::ScopedEnv url("ORVENMARK_MODEL_CATALOG_URL", server.url("/model-list.json"));
        h.cache(CACHE_ROWS);
        // The age is exactly the limit when set and slightly above it when checked, so a file that
        // has reached the limit is due.
        h.age_cache(std::chrono::seconds(MODEL_CATALOG_REFRESH_SECONDS));
        QCOMPARE(refresh_model_catalog(), std::make_pair(true, std::string("updated")));
        QCOMPARE(server.requests().front().header("User-Agent"), std::string("OrvenmarkManager"));
        // The download is written out anew with two-space indents, the keys in their received
        // order, the accented letter as raw UTF-8 and no line break at the end.
        QCOMPARE(testkit::read_file(cached_catalog_path()),
                 std::string("{\n  \"models\": [\n    {\n      \"name\": \"Caf\xc3\xa9\",\n      "
                             "\"filename\": \"c.ckpt\"\n"
                             "    }\n  ],\n  \"v\": 2\n}"));
        // The new file takes effect on the next load, with no stale rows kept from the old one.
        QCOMPARE(filenames(load_model_catalog()).first(), QString("c.ckpt"));
        // No cache at all is due at once.
        fs::remove(cached_catalog_path());
        QCOMPARE(refresh_model_catalog_if_due().second, std::string("updated"));
    }

    // Each row is a different way for a download to be unusable. The 503 row has a well-formed
    // body on purpose: the status alone must make it fail.
    void failed_refresh_leaves_the_cache_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("error");
        QTest::newRow("models not a list") << 200 << R"({"models": {"a": 1}})"
                                           << "Remote model catalog returned an invalid format";
        QTest::newRow("not an object") << 200 << "[1, 2]"
                                       << "Remote model catalog returned an invalid format";
        QTest::newRow("not json") << 200 << "<html>"
                                  << "not valid JSON";
        QTest::newRow("server error") << 503 << R"({"models": []})"
                                      << "HTTP 503";
    }
    void failed_refresh_leaves_the_cache() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, error);
        CatalogHome h;
        testkit::FakeHttpServer server;
        server.reply("GET", "/model-list.json", status, body.toStdString());
        testkit::ScopedEnv url("ORVENMARK_MODEL_CATALOG_URL", server.url("/model-list.json"));
        h.cache(CACHE_ROWS);
        // The file was written a moment ago, so the bad reply is not fetched yet; ageing it to
        // eight days makes the second call go out.
        auto [ok, text] = refresh_model_catalog_if_due();
        QCOMPARE(ok, true);  // still fresh: nothing asked
        h.age_cache(std::chrono::hours(24 * 8));
        std::tie(ok, text) = refresh_model_catalog_if_due();
        QVERIFY(!ok);
        QVERIFY2(QString::fromStdString(text).contains(error), text.c_str());
        // Must match byte for byte. Even saving the same rows again would show, because a refresh
        // changes the layout.
        QCOMPARE(testkit::read_file(cached_catalog_path()), std::string(CACHE_ROWS));
        // The plain refresh throws on failure, while the if-due form turns the same failure into
        // false and a message.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, refresh_model_catalog(true));
    }

    void unreachable_catalog_is_a_failure() {
        CatalogHome h;
        testkit::ScopedEnv url(
            "ORVENMARK_MODEL_CATALOG_URL",
            "http://127.0.0.1:" + std::to_string(testkit::refused_port()) + "/model-list.json");
        // No cache was written, so the refresh is due at once and really tries the refused port.
        auto [ok, text] = refresh_model_catalog_if_due(2.0);
        QVERIFY(!ok);
        QVERIFY(QString::fromStdString(text).startsWith("Could not fetch the model catalog"));
        // A failed first download leaves no empty or partial file that a later load could take for
        // a cache.
        QVERIFY(!fs::exists(cached_catalog_path()));
    }

    // Two refreshes never download at the same time.
    void refreshes_take_turns() {
        CatalogHome h;
        testkit::FakeHttpServer server;
        server.reply("GET", "/model-list.json", 200, R"({"models": []})");
        server.set_delay("GET", "/model-list.json", 300ms);
        testkit::ScopedEnv url("ORVENMARK_MODEL_CATALOG_URL", server.url("/model-list.json"));
        auto start = std::chrono::steady_clock::now();
        // Both calls are forced, otherwise the second could find the first one's file fresh and
        // skip its download.
        std::thread other([] { refresh_model_catalog(true); });
        refresh_model_catalog(true);
        // Joining has to come before the checks: a failed QVERIFY returns from the test, and
        // destroying a thread that is still joinable ends the program.
        other.join();
        // Each reply takes 300 ms, so two in turn need at least 600 ms, while overlapping ones
        // would be done in little more than 300.
        QVERIFY(std::chrono::steady_clock::now() - start >= 600ms);
        QCOMPARE(server.request_count(), std::size_t(2));
    }

    void hosted_addresses_are_settings() {
        {
            // With both variables unset the built-in addresses apply. The inner block ends these
            // overrides before the next one for the same variable begins.
            testkit::ScopedEnv none("ORVENMARK_MODEL_CATALOG_URL", std::nullopt);
            testkit::ScopedEnv hf("ORVENMARK_HF_BASE_URL", std::nullopt);
            QCOMPARE(MODEL_CATALOG_URL(), std::string(DEFAULT_MODEL_CATALOG_URL));
            QCOMPARE(huggingface_host(), std::string("huggingface.co"));
        }
        testkit::ScopedEnv hf("ORVENMARK_HF_BASE_URL", "http://127.0.0.1:4567");
        QCOMPARE(HF_BASE_URL(), std::string("http://127.0.0.1:4567"));
        QCOMPARE(huggingface_host(), std::string("127.0.0.1"));
    }
};

QTEST_GUILESS_MAIN(ModelCatalogTest)
#include "test_model_catalog.moc"
