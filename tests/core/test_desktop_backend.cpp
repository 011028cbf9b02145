// The hosted backend's function client against loopback fakes: what it sends, over https too, and
// how it tells a refused request from a failed service.
#include "core/desktop_backend.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_home.h"

#include <QTemporaryDir>
#include <QtTest>

#include <chrono>

using namespace orvenmark;
using namespace std::chrono_literals;
using support::Json;

namespace {

// The token function defaults to an empty one, so a test that gives none connects with the public
// key alone. The last member of the connection is left at its default.
core::DesktopBackendConnection connection_to(const std::string& base,
                                             std::function<std::string()> token = {}) {
    return {base, "public-key", std::move(token), {}};
}

}  // namespace

class TestDesktopBackend : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this after each test function. The backend is set for the whole process, so
    // without the reset a later test could still point at a fake server that is already gone.
    void cleanup() { core::set_desktop_backend({}); }

    void posts_the_payload_over_https_with_the_account_token() {
        QTemporaryDir dir;
        const testkit::TlsFiles tls = testkit::make_self_signed_certificate(dir.path().toStdString());
        // The fake's certificate is self-signed, so the client can only accept it through this
        // variable. It has to be set before the call below opens its connection.
        testkit::ScopedEnv trust("SSL_CERT_FILE", tls.certificate.string());
        testkit::FakeHttpServer backend(tls);
        backend.reply("POST", "/functions/v1/desktop-recraft-generate", 200, R"({"items": [], "z": 1})");
        // The base ends in a slash and the token has blanks around it. The reply is registered for
        // "/functions/v1/...", and the header expected below is "Bearer access-1", so neither may
        // reach the request as given.
        core::set_desktop_backend(connection_to(backend.url("/"), [] { return " access-1 "; }));

        const Json result = core::call_desktop_backend_function("desktop-recraft-generate",
                                                                Json{{"prompt", "ü"}, {"n", 2}}, 5s);
        QCOMPARE(result, Json({{"items", Json::array()}, {"z", 1}}));
        const auto sent = backend.requests().at(0);
        QCOMPARE(sent.header("apikey"), std::string("public-key"));
        QCOMPARE(sent.header("Authorization"), std::string("Bearer access-1"));
        QCOMPARE(sent.header("Content-Type"), std::string("application/json"));
        QCOMPARE(sent.body, std::string(R"({"prompt": "\u00fc", "n": 2})"));
    }

    // A token function that throws must not fail the call. The request still goes out, with the
    // public key as the bearer token.
    void an_unreadable_account_sends_the_public_key() {
        testkit::FakeHttpServer backend;
        backend.reply("POST", "/functions/v1/f", 200, "{}");
        core::set_desktop_backend(
            connection_to(backend.url(), []() -> std::string { throw std::runtime_error("locked"); }));
        QCOMPARE(core::call_desktop_backend_function("f", Json::object(), 5s), Json::object());
        QCOMPARE(backend.requests().at(0).header("Authorization"), std::string("Bearer public-key"));
    }

    // Covers a server that holds the request and one that closes after it. Both must surface as
    // DesktopBackendUnavailable. The call may take 1s, and the 5s bound leaves room for a slow
    // machine while still catching a client that ignores its limit.
    void silent_and_dropping_services_are_failures_of_the_service() {
        for (const auto mode :
             {testkit::FakeSilentServer::Mode::Hold, testkit::FakeSilentServer::Mode::CloseAfterRequest}) {
            testkit::FakeSilentServer silent(mode);
            core::set_desktop_backend(connection_to(silent.url()));
            const auto started = std::chrono::steady_clock::now();
            QVERIFY_THROWS_EXCEPTION(core::DesktopBackendUnavailable,
                                     core::call_desktop_backend_function("f", Json::object(), 1s));
            QVERIFY(std::chrono::steady_clock::now() - started < 5s);
        }
    }
};

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// after it for the test to link.
QTEST_GUILESS_MAIN(TestDesktopBackend)
#include "test_desktop_backend.moc"
