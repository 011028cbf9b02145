/*
 * Checks how service::sync_account_state fills a ServiceState from a settings document and an
 * optional account record. The data-driven tests hold their JSON as text, parse it, run one sync
 * on a new state and compare the result as QString. Members the sync must overwrite are seeded
 * with an old value first. The last test runs two syncs on one state to show the built-in backend
 * values giving way to configured ones.
 */
#include "manager/service/account_sync.h"

#include <QtTest>

using namespace orvenmark;
using support::Json;

class TestAccountSync : public QObject {
    Q_OBJECT
private slots:
    // The newer name wins when it is set; an empty one lets the older name through.
    void provider_settings_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("replicate");
        QTest::addColumn<QString>("bucket");
        QTest::addColumn<QString>("secret");
        QTest::newRow("none") << QByteArray("{}") << ""
                              << ""
                              << "";
        QTest::newRow("newer names") << QByteArray(R"({"replicate_api_key": "rk", "replicate_api_token": "rt",
            "r2_bucket": "b", "cloudflare_r2_bucket": "cb", "r2_secret_access_key": "s"})")
                                     << "rk"
                                     << "b"
                                     << "s";
        QTest::newRow("older names") << QByteArray(R"({"replicate_api_token": "rt", "r2_bucket": "",
            "cloudflare_r2_bucket": "cb", "cloudflare_r2_secret_access_key": "cs"})")
                                     << "rt"
                                     << "cb"
                                     << "cs";
        // A value of another type counts as unset: the number 5 lets "rt" through, while null and
        // a list leave the bucket empty instead of making the sync fail.
        QTest::newRow("other types") << QByteArray(R"({"replicate_api_key": 5, "replicate_api_token": "rt",
            "r2_bucket": null, "cloudflare_r2_bucket": ["x"]})")
                                     << "rt"
                                     << ""
                                     << "";
    }
    // Qt Test pairs this with provider_settings_data by the suffix and runs it once per row; each
    // QFETCH must match a column in name and type.
    void provider_settings() {
        QFETCH(QByteArray, document);
        QFETCH(QString, replicate);
        QFETCH(QString, bucket);
        QFETCH(QString, secret);
        service::ServiceState state;
        // The rows that expect an empty bucket prove with this that a sync clears an old value and
        // doesn't just skip the member.
        state.r2_bucket = "stale";
        service::sync_account_state(state, Json::parse(document.toStdString()), std::nullopt);
        QCOMPARE(QString::fromStdString(state.replicate_api_key), replicate);
        QCOMPARE(QString::fromStdString(state.r2_bucket), bucket);
        QCOMPARE(QString::fromStdString(state.r2_secret_access_key), secret);
    }

    void account_email_data() {
        QTest::addColumn<QByteArray>("record");  // empty: no account record
        QTest::addColumn<QString>("email");
        QTest::newRow("no record") << QByteArray() << "";
        QTest::newRow("trimmed, lower case")
            << QByteArray(R"({"email": "  Artist@Example.COM \n", "key": "k"})") << "artist@example.com";
        // The accented capital must become its small form, so lowering only the letters A to Z
        // would fail this row.
        QTest::newRow("beyond ASCII")
            << QByteArray(R"({"email": "\u00c9MILE@EXAMPLE.COM"})") << "\u00e9mile@example.com";
        QTest::newRow("not a text") << QByteArray(R"({"email": 12})") << "";
        QTest::newRow("not an object") << QByteArray(R"(["a@b.c"])") << "";
    }
    void account_email() {
        QFETCH(QByteArray, record);
        QFETCH(QString, email);
        service::ServiceState state;
        state.account_email = "someone@before";
        // Empty text is no JSON document, so it becomes std::nullopt before any parsing.
        const std::optional<Json> parsed =
            record.isEmpty() ? std::nullopt : std::optional<Json>(Json::parse(record.toStdString()));
        service::sync_account_state(state, Json::object(), parsed);
        QCOMPARE(QString::fromStdString(state.account_email), email);
    }

    void backend_address_and_key() {
        service::ServiceState state;
        service::sync_account_state(state, Json::object(), std::nullopt);
        QCOMPARE(state.supabase_url, config::SUPABASE_URL());
        QCOMPARE(state.supabase_anon_key, config::SUPABASE_ANON_KEY());
        // The same state is synced again, so configured values must replace the defaults that the
        // first call stored.
        service::sync_account_state(state,
                                    Json{{"supabase_url", "https://own.example"},
                                         {"supabase_anon_key", "own"},
                                         {"comfyui_api_key", "ck"},
                                         {"worldlabs_api_key", "w"}},
                                    std::nullopt);
        QCOMPARE(state.supabase_url, std::string("https://own.example"));
        QCOMPARE(state.supabase_anon_key, std::string("own"));
        QCOMPARE(state.comfyui_api_key, std::string("ck"));
        QCOMPARE(state.worldlabs_api_key, std::string("w"));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestAccountSync)
#include "test_account_sync.moc"
