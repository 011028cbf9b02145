// Every fetch of the maker's documents and of the hosted backend stops a reply that passes its cap
// while it arrives, with a clear error, instead of holding whatever the server sends. Each fake
// here sends a body that never ends (chunked, or under a Content-Length that lies).
#include "core/desktop_backend.h"
#include "manager/account/account.h"
#include "manager/app/config.h"
#include "manager/notifications/notifications.h"
#include "manager/spotlight/spotlight_api.h"
#include "manager/update_client/updater.h"
#include "manager/updates/plugin_releases.h"
#include "manager/workflows/model_catalog.h"
#include "testkit/endless_reply.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_home.h"

#include <QRegularExpression>
#include <QtTest>

#include <functional>

using namespace orvenmark;
using testkit::FakeHttpServer;
using testkit::ScopedEnv;
using testkit::TempHome;

namespace {

// One caller: the path its fake serves, and the call, which answers the error it reports ("" when it
// only reports failure by an empty result).
struct Caller {
    // The fake serves its endless body under this path only, so it has to match the address that
    // the call builds.
    std::string path;
    std::function<std::string(FakeHttpServer&)> call;
};

// Runs the call and returns the text of its exception. A call that ends normally gives "<no
// error>", which contains none of the expected messages, so a caller that swallowed the endless
// body would fail its row.
template <typename Call>
std::string error_of(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no error>";
}

// Maps a row's name to its caller. The names must match those in the data table: an unknown one
// gives an empty `Caller`, and running its empty function throws.
Caller caller(const QString& name) {
    if (name == "update manifest")
        return {"/api/updates/manager/manifest.json", [](FakeHttpServer& server) {
                    // This caller only logs the reason, so the size message is checked here.
                    // QtTest fails the test if an announced warning does not arrive, and it must
                    // be announced before the call that logs it.
                    QTest::ignoreMessage(QtWarningMsg,
                                         QRegularExpression("Failed to fetch manifest .*larger than 4 MiB"));
                    // The manifest fetch reports failure as an empty result. Any document at all
                    // turns into a text that is not empty, which the test then rejects.
                    return updater::fetch_manifest(server.url("/api/updates/manager/manifest.json"), 5.0)
                               ? std::string("<a document>")
                               : std::string();
                }};
    if (name == "plugin release document")
        return {"/api/updates/plugins/manifest.json", [](FakeHttpServer&) {
                    QTest::ignoreMessage(QtWarningMsg,
                                         QRegularExpression("Failed to fetch manifest .*larger than 4 MiB"));
                    // This call takes no address: it finds the fake through the update base URL
                    // that the test sets in the environment. No states means failure, as with the
                    // manifest.
                    return updater::refresh_plugin_release_states(5.0).empty() ? std::string()
                                                                               : std::string("<states>");
                }};
    if (name == "notification list")
        return {notifications::NOTIFICATIONS_PATH, [](FakeHttpServer&) {
                    // The function gives back a plain list, so an empty one is the only sign of
                    // failure; the test's request count shows that the server was really asked.
                    return notifications::fetch_notifications("a@x.io", "KEY", "").empty()
                               ? std::string()
                               : std::string("<items>");
                }};
    if (name == "model catalog")
        return {"/model-list.json", [](FakeHttpServer&) {
                    return error_of([] { model_catalog::refresh_model_catalog(true, 5.0); });
                }};
    if (name == "account backend")
        return {"/rest/v1/licenses", [](FakeHttpServer& server) {
                    return error_of([&] {
                        // The address is passed in whole here, so this caller does not depend on
                        // the environment set by the test.
                        account::send_backend_request("GET", server.url("/rest/v1/licenses"), {}, {},
                                                      std::chrono::seconds(5));
                    });
                }};
    if (name == "desktop backend")
        return {"/functions/v1/desktop-recraft-generate", [](FakeHttpServer& server) {
                    // The desktop backend is a setting of the whole process and not an argument,
                    // so it is pointed at the fake just before the call.
                    core::set_desktop_backend({server.url(), "public-key", {}, {}});
                    const std::string error = error_of([] {
                        core::call_desktop_backend_function("desktop-recraft-generate",
                                                            support::Json::object(), std::chrono::seconds(5));
                    });
                    // `error_of` has caught the exception, so this line is reached after a failure
                    // too. Without it the next row would inherit the address of a server that is
                    // gone.
                    core::set_desktop_backend({});
                    return error;
                }};
    if (name == "spotlight document")
        return {"/api/spotlight/layout", [](FakeHttpServer& server) {
                    // The two session loaders are replaced by ones that return empty values, so
                    // the client works without a signed-in account and the reply size is all that
                    // is tested.
                    spotlight_api::AccountSessionOps ops;
                    ops.load_session = [] { return spotlight_api::AccountSessionOps::Tokens{}; };
                    ops.load_remembered = [] { return spotlight_api::AccountSessionOps::Remembered{}; };
                    const spotlight_api::SpotlightApiClient client(server.url(), 5.0, ops);
                    return error_of([&] { client.get_layout(); });
                }};
    return {};
}

}  // namespace

// Each row picks a caller by name, points it at a fake whose body never ends, and checks two
// things: what the caller reports, and how much the server managed to send. The second matters as
// much as the first, because a caller that read everything before complaining would give the same
// error.
class TestOutboundCaps : public QObject {
    Q_OBJECT
private slots:
    void a_reply_past_the_cap_stops_arriving_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<std::size_t>("cap");
        QTest::addColumn<QString>("error");  // part of the caller's error; "" when it reports none
        QTest::addColumn<std::size_t>("announced");
        const std::size_t lie = std::size_t(2) << 30;  // 2 GiB announced, never sent
        // Seven callers times two kinds of reply make 14 rows. A length of 0 means chunked, where
        // the size is known only by counting what arrives; the other kind announces far more than
        // any cap allows.
        for (const std::size_t announced : {std::size_t(0), lie}) {
            const char* how = announced ? "Content-Length" : "chunked";
            const auto row = [&](const char* name, std::size_t cap, const char* error) {
                QTest::newRow((std::string(name) + ", " + how).c_str()) << name << cap << error << announced;
            };
            // An empty error marks the callers that report failure by an empty result. The others
            // must name their limit in the message.
            row("update manifest", updater::MANIFEST_MAX_BYTES, "");
            row("plugin release document", updater::MANIFEST_MAX_BYTES, "");
            row("notification list", notifications::MAX_REPLY_BYTES, "");
            row("model catalog", model_catalog::MODEL_CATALOG_MAX_BYTES, "larger than 8 MiB");
            row("account backend", account::BACKEND_REPLY_MAX_BYTES, "larger than 4 MiB");
            row("desktop backend", core::DESKTOP_BACKEND_MAX_REPLY_BYTES, core::DESKTOP_BACKEND_TOO_LARGE);
            row("spotlight document", spotlight_api::SpotlightApiClient::MAX_REPLY_BYTES,
                "larger than 8 MiB");
        }
    }
    void a_reply_past_the_cap_stops_arriving() {
        QFETCH(QString, name);
        QFETCH(std::size_t, cap);
        QFETCH(QString, error);
        QFETCH(std::size_t, announced);
        FakeHttpServer server;
        // The variables lead the callers that take no address to the fake. They need the server's
        // address, so the server is created first, and being declared later they are undone before
        // it goes.
        ScopedEnv update_base("ORVENMARK_UPDATE_BASE_URL", server.url());
        ScopedEnv catalog("ORVENMARK_MODEL_CATALOG_URL", server.url("/model-list.json"));
        ScopedEnv backend("OM_SUPABASE_URL", server.url());
        TempHome home;
        // The reset follows the overrides and the temporary home, so that the caller starts from
        // them and not from settings left by an earlier row.
        config::detail::reset_for_tests();

        const Caller under_test = caller(name);
        testkit::EndlessReply reply;
        // The body opens like a real JSON list that never closes, so a caller cannot turn it down
        // for its first bytes.
        reply.prefix = R"({"items": [)";
        reply.announced_length = announced;
        // The route takes any method because the callers do not all send the same one. The counter
        // it returns keeps the number of bytes sent, which is read after the call.
        const auto sent = testkit::route_endless_reply(server, "*", under_test.path, reply);

        const std::string reported = under_test.call(server);
        // A caller that never reached the fake would also return an empty result, so without this
        // check the rows with an empty error could pass for nothing.
        QVERIFY2(server.request_count() >= 1, name.toUtf8().constData());
        if (error.isEmpty())
            QVERIFY2(reported.empty(), reported.c_str());
        else
            QVERIFY2(reported.find(error.toStdString()) != std::string::npos, reported.c_str());
        // The reader let through no more than its cap and what the sockets buffer on the way.
        QVERIFY2(sent->load() < cap + 16 * 1024 * 1024, std::to_string(sent->load()).c_str());
        config::detail::reset_for_tests();
    }
};

QTEST_GUILESS_MAIN(TestOutboundCaps)
#include "test_outbound_caps.moc"
