/*
 * Tests the sign-in view by password and by browser against a fake account backend, with a hook
 * that records addresses in place of a browser and with credentials held in memory. The view tests
 * build a Fixture and take their view from it. For the browser way they read state and port from
 * the recorded address and the view, then call the local callback over HTTP as the web page would.
 * Results are read from the widgets and the activated signal, from the config document and from
 * the credential store. Credential work runs in background jobs, so the tests wait for those
 * before judging what was stored.
 */
#include "gui/account/sign_in_screen.h"
#include "gui/shell/theme_sheets.h"
#include "manager/account/account.h"
#include "manager/account/credential_store.h"
#include "manager/app/config.h"
#include "support/rotating_log.h"
#include "testkit/blocking_credential_store.h"
#include "testkit/fake_account_backend.h"
#include "testkit/save_grab.h"

#include <httplib.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>

#include <memory>
#include <thread>

using namespace orvenmark;
using namespace std::chrono_literals;
using gui::SignInScreen;
using support::Json;
using testkit::FakeAccountBackend;

namespace {

using testkit::save_grab;

// The view on a fake backend with the browser recorded and an in-memory credential store.
struct Fixture {
    // This address already has a query, so parameters added to it must be joined with & and not
    // with a second question mark. An account_portal_url in the config wins over it, as
    // reset_password_and_sign_up shows.
    testkit::ScopedEnv portal{"OM_ACCOUNT_PORTAL_URL", std::string("https://portal.example/acct?ref=app")};
    FakeAccountBackend backend;
    // The same object is handed to the account code, so entries() shows what the view's jobs
    // really stored.
    std::shared_ptr<account::MemoryCredentialStore> store =
        std::make_shared<account::MemoryCredentialStore>();
    QStringList opened;
    // What the hook reports back to the view. With false the address is still recorded, but the
    // view has to treat the opening as failed.
    bool browser_works = true;
    // Passed to the view when it is built, so a test that changes a setting such as web_timeout
    // does so before calling view().
    gui::SignInHost host;

    Fixture() {
        account::set_credential_store(store);
        // The hook captures this, so a Fixture must not be moved or copied and has to outlive its
        // views. Tests declare it first for that reason.
        host.open_url = [this](const QString& url) {
            opened << url;
            return browser_works;
        };
    }
    // The caller owns the view. A second call gives a fresh view on the same config and store,
    // which is how login_with_remember checks what the next start would show.
    std::unique_ptr<SignInScreen> view() {
        auto v = std::make_unique<SignInScreen>(host);
        v->resize(720, 760);
        v->show();
        return v;
    }
    // Prepares both requests of a password login. Only the token grant varies; the licence lookup
    // always succeeds, so a failing login fails because of the grant's reply.
    void login_replies(int status, const std::string& body) {
        backend.grant("password", status, body);
        backend.server.reply("GET", "/rest/v1/licenses", 200, R"([{"license_key":"KEY-9"}])");
    }
};

QString status_of(SignInScreen& v) {
    return v.status_label()->text();
}

// The query of the last address the browser was asked to open.
QUrlQuery opened_query(const Fixture& f) {
    // At least one address must have been opened, since last() is not allowed on an empty list.
    return QUrlQuery(QUrl(f.opened.last()));
}

// Blocks the calling thread. The result is false when no server answers at all, while a refused
// callback still gives a result with status 400; the tests rely on this difference to tell a
// stopped server from a wrong query.
httplib::Result callback(int port, const std::string& query) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1s);
    client.set_read_timeout(2s);
    return client.Get(("/callback?" + query).c_str());
}

// Takes the state from the last opened address, so after a second opening it no longer fits the
// first server. Callers that need the older state must build the query before that.
std::string valid_query(
    const Fixture& f,
    const std::string& extra = "&email=a%40x.io&license_key=&access_token=tok-a&refresh_token=tok-r") {
    return "state=" + opened_query(f).queryItemValue(QStringLiteral("desktop_state")).toStdString() + extra;
}

}  // namespace

class TestSignInScreen : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the tests; dot_check_box_size compares pixel colours and needs a fixed
    // theme.
    void initTestCase() { qApp->setStyleSheet(themes::get_theme(QStringLiteral("Dark"))); }

    // A successful login with the box checked keeps the typed e-mail and the password, then stores
    // session and record; the view says so and reports once.
    void login_with_remember() {
        Fixture f;
        f.login_replies(200,
                        R"({"access_token":"acc-1","refresh_token":"ref-1","user":{"email":"Jane@X.io"}})");
        auto v = f.view();
        // Lets the view lay itself out and paint before its picture is saved.
        QApplication::processEvents();
        save_grab(*v, QStringLiteral("sign_in_screen.png"));
        QSignalSpy activated(v.get(), &SignInScreen::activated);
        QTest::mouseClick(v->remember_box(), Qt::LeftButton);
        QVERIFY(v->remember_box()->isChecked());
        QTest::keyClicks(v->email_field(), QStringLiteral(" Jane@X.io "));
        QTest::keyClicks(v->password_field(), QStringLiteral(" pass word "));
        QTest::keyClick(v->password_field(), Qt::Key_Return);
        // Checked straight after the key press without waiting: the view must be busy, and the
        // other ways to start something locked, before the login hands back control.
        QVERIFY(v->busy());
        QVERIFY(!v->web_button()->isEnabled() && !v->reset_button()->isEnabled());
        QTRY_COMPARE(activated.count(), 1);
        QCOMPARE(status_of(*v), QStringLiteral("Account login successful."));
        QVERIFY(!v->busy());
        // activated does not mean that the credentials are written yet; without this wait the
        // checks below could run ahead of the job.
        QVERIFY(account::wait_for_credential_jobs(5s));
        const Json doc = f.backend.config();
        QCOMPARE(doc["remembered_login_email"], Json("Jane@X.io"));
        QCOMPARE(doc["remember_login_credentials"], Json(true));
        QCOMPARE(doc["account_access_token"], Json("acc-1"));
        QCOMPARE(doc["license"], (Json{{"email", "jane@x.io"}, {"key", "KEY-9"}}));
        QCOMPARE(f.store->entries().at({"Orvenmark", "Jane@X.io"}), std::string(" pass word "));
        // Searches the raw file and not a single key, so the password is found wherever in the
        // config it might end up.
        QVERIFY(testkit::read_file(f.backend.home->config_dir() / "config.json").find(" pass word ") ==
                std::string::npos);

        // The next view starts with the remembered sign-in filled in.
        auto next = f.view();
        // The remembered sign-in is loaded in the background, so the password is waited for. The
        // box and the e-mail must be in place by the time it appears.
        QTRY_COMPARE(next->password_field()->text(), QStringLiteral(" pass word "));
        QVERIFY(next->remember_box()->isChecked());
        QCOMPARE(next->email_field()->text(), QStringLiteral("Jane@X.io"));
    }

    void failed_logins_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("shown");
        QTest::newRow("invalid credentials")
            << "a@x.io" << 400 << R"({"error_description":"Invalid login credentials"})"
            << account::TEXT_INVALID_CREDENTIALS;
        // Status 200 alone is not a success: without an access token in the reply the login counts
        // as failed.
        QTest::newRow("no access token") << "a@x.io" << 200 << "{}" << account::TEXT_NO_ACCESS_TOKEN;
        // Two spaces count as empty after trimming. The text also shows that the check comes
        // before the backend's reply matters, because the {} reply would otherwise give the
        // no-access-token text.
        QTest::newRow("empty e-mail") << "  " << 200 << "{}"
                                      << "Please enter both email and password.";
        QTest::newRow("reply is not JSON") << "a@x.io" << 200 << "<html>"
                                           << "Error: The account backend sent a reply that is not JSON.";
    }
    // A failed login, even with the box checked, stores and remembers nothing.
    void failed_logins() {
        QFETCH(QString, email);
        QFETCH(int, status);
        QFETCH(QString, reply);
        QFETCH(QString, shown);
        Fixture f;
        f.login_replies(status, reply.toStdString());
        auto v = f.view();
        QSignalSpy activated(v.get(), &SignInScreen::activated);
        v->remember_box()->setChecked(true);
        v->email_field()->setText(email);
        v->password_field()->setText(QStringLiteral("pw"));
        QTest::mouseClick(v->login_button(), Qt::LeftButton);
        QTRY_COMPARE(status_of(*v), shown);
        QVERIFY(!v->busy());
        QCOMPARE(v->login_button()->text(), QStringLiteral("Login"));
        QCOMPARE(activated.count(), 0);
        // Waits although nothing should be stored, so that a job started by mistake would have
        // finished and would show up below.
        QVERIFY(account::wait_for_credential_jobs(5s));
        const Json doc = f.backend.config();
        QVERIFY(!doc.contains("remembered_login_email"));
        QVERIFY(!doc.contains("account_access_token"));
        QVERIFY(!doc.contains("license"));
        QVERIFY(f.store->entries().empty());
    }

    // Switching the box off forgets at once what was remembered.
    void remember_box_off_forgets() {
        Fixture f;
        account::store_remembered_credentials("a@x.io", "pw");
        auto v = f.view();
        // The click must wait until the remembered sign-in has been loaded. On a box that is still
        // off it would switch remembering on.
        QTRY_VERIFY(v->remember_box()->isChecked());
        QTest::mouseClick(v->remember_box(), Qt::LeftButton);
        QVERIFY(account::wait_for_credential_jobs(5s));
        QVERIFY(!f.backend.config().contains("remembered_login_email"));
        QVERIFY(f.store->entries().empty());
    }

    // A credential store that does not answer (a keyring waiting for its unlock prompt) holds
    // nothing of the view: it is built, takes a click on the box and signs in while the store is
    // blocked; what was remembered and what the login keeps land once the store answers, in order,
    // and what the user did meanwhile stays.
    void a_blocked_credential_store_holds_nothing() {
        Fixture f;
        // Takes the place of the Fixture's in-memory store, so the entries are read from this
        // object below and not from f.store.
        auto store = testkit::BlockingCredentialStore::install_remembering("old@x.io", "old-pw");
        f.login_replies(200, R"({"access_token":"acc-1","refresh_token":"ref-1","user":{"email":"a@x.io"}})");
        auto v = f.view();
        QSignalSpy activated(v.get(), &SignInScreen::activated);
        // The view's own loading is now stuck inside the store, so the remembered sign-in has not
        // reached the box yet.
        QTRY_COMPARE(store->waiting(), 1);
        QVERIFY(!v->remember_box()->isChecked());
        QTest::mouseClick(v->remember_box(), Qt::LeftButton);
        QTRY_VERIFY(v->remember_box()->isChecked());
        v->email_field()->setText(QStringLiteral("a@x.io"));
        v->password_field()->setText(QStringLiteral("new-pw"));
        QTest::mouseClick(v->login_button(), Qt::LeftButton);
        QTRY_COMPARE(activated.count(), 1);
        // Still one call waiting: the login has finished, but its save has not entered the store
        // beside the stuck load. Jobs run one after the other, which keeps their order.
        QCOMPARE(store->waiting(), 1);

        store->release();
        QVERIFY(account::wait_for_credential_jobs(5s));
        QApplication::processEvents();
        QCOMPARE(v->email_field()->text(), QStringLiteral("a@x.io"));
        QCOMPARE(v->password_field()->text(), QStringLiteral("new-pw"));
        QVERIFY(v->remember_box()->isChecked());
        QCOMPARE(store->entries(), (std::map<std::pair<std::string, std::string>, std::string>{
                                       {{"Orvenmark", "a@x.io"}, "new-pw"}}));
        QCOMPARE(f.backend.config()["remembered_login_email"], Json("a@x.io"));
    }

    // The whole browser sign-in: address, waiting state, callback, stored session and record.
    void browser_sign_in() {
        Fixture f;
        testkit::TempHome* home = &*f.backend.home;
        // The log is written into the temporary home, so the end of the test can read what the
        // sign-in put into it. It is installed before the view so that the whole run is covered.
        auto log = std::make_shared<support::RotatingLog>(home->data_dir() / "manager.log");
        support::install_log_handler(log);
        auto v = f.view();
        QSignalSpy activated(v.get(), &SignInScreen::activated);
        v->email_field()->setText(QStringLiteral("a+b@x.io"));
        QTest::mouseClick(v->web_button(), Qt::LeftButton);
        QCOMPARE(f.opened.size(), 1);
        const int port = v->callback_port();
        QVERIFY(port > 0);
        QVERIFY(f.opened.first().startsWith(
            QStringLiteral("https://portal.example/acct?ref=app&desktop=1&desktop_state=")));
        // arg() replaces only the lowest-numbered marker, here %1. The encoded %2F and %3A also
        // look like markers and survive because there is just one arg() call; a second one would
        // replace the %2 parts. Port 40000 gives %3A40000%2Fcallback.
        QVERIFY(f.opened.first().contains(
            QStringLiteral("&desktop_redirect=http%3A%2F%2F127.0.0.1%3A%1%2Fcallback").arg(port)));
        QVERIFY(f.opened.first().endsWith(QStringLiteral("&email=a%2Bb%40x.io")));
        QCOMPARE(v->web_button()->text(), QStringLiteral("Waiting For Browser…"));
        QCOMPARE(status_of(*v),
                 QStringLiteral("Browser opened. Log in on the website, then click Connect Desktop App."));
        QVERIFY(!v->login_button()->isEnabled() && !v->web_button()->isEnabled() &&
                !v->reset_button()->isEnabled());
        QApplication::processEvents();
        save_grab(*v, QStringLiteral("sign_in_waiting.png"));

        auto res = callback(port, valid_query(f));
        QVERIFY(res && res->status == 200);
        QTRY_COMPARE(activated.count(), 1);
        QCOMPARE(status_of(*v), QStringLiteral("Desktop connected successfully."));
        // The port is above zero only while the view listens; zero means that the server has been
        // stopped.
        QCOMPARE(v->callback_port(), 0);
        const Json doc = f.backend.config();
        QCOMPARE(doc["account_access_token"], Json("tok-a"));
        QCOMPARE(doc["account_refresh_token"], Json("tok-r"));
        QCOMPARE(doc["license"], (Json{{"email", "a@x.io"}, {"key", ""}}));
        QVERIFY(!callback(port, valid_query(f)));  // the server is gone
        support::uninstall_log_handler();
        const std::string written = testkit::read_file(home->data_dir() / "manager.log");
        // The callback address carries the tokens and the opened address carries the state.
        // Neither the access token's value nor the parameter name may appear in the log.
        QVERIFY(written.find("tok-a") == std::string::npos);
        QVERIFY(written.find("desktop_state") == std::string::npos);
    }

    // Two valid callbacks at once: one sign-in.
    void concurrent_callbacks_sign_in_once() {
        Fixture f;
        auto v = f.view();
        QSignalSpy activated(v.get(), &SignInScreen::activated);
        QTest::mouseClick(v->web_button(), Qt::LeftButton);
        const int port = v->callback_port();
        // Built once before the threads start, so they share only a constant string and never
        // touch the Fixture.
        const std::string query = valid_query(f);
        std::vector<int> statuses(2, 0);
        // Each thread writes its own element, so no lock is needed, and the joins make both
        // results visible here. The joins also block the GUI thread, so both replies must come
        // without its event loop.
        std::thread a([&] { statuses[0] = callback(port, query)->status; });
        std::thread b([&] { statuses[1] = callback(port, query)->status; });
        a.join();
        b.join();
        // Either request may win, so the statuses are sorted: one accepted with 200, the other
        // refused with 400.
        std::sort(statuses.begin(), statuses.end());
        QCOMPARE(statuses, (std::vector<int>{200, 400}));
        QTRY_COMPARE(activated.count(), 1);
        // Gives a second activated signal time to arrive; the wait above stops at the first one.
        QTest::qWait(100);
        QCOMPARE(activated.count(), 1);
    }

    // A second Connect Via Web stops the first server; only the second address signs in.
    void connect_twice() {
        Fixture f;
        auto v = f.view();
        QSignalSpy activated(v.get(), &SignInScreen::activated);
        QTest::mouseClick(v->web_button(), Qt::LeftButton);
        const int first_port = v->callback_port();
        // Saved now, because valid_query reads the last opened address and would return the second
        // state later.
        const std::string first_query = valid_query(f);
        // Called directly, since the button is disabled while the view waits for the browser.
        v->connect_via_web();
        QVERIFY(v->callback_port() != 0 && v->callback_port() != first_port);
        QVERIFY(!callback(first_port, first_query));
        // The first state is worthless at the second server.
        auto wrong = callback(v->callback_port(), first_query);
        // A wrong state does more than fail that one request: it ends the waiting sign-in, and the
        // view goes back to idle with the reason shown.
        QVERIFY(wrong && wrong->status == 400);
        QTRY_COMPARE(status_of(*v), QStringLiteral("Desktop connection state did not match."));
        QVERIFY(!v->busy());
        QCOMPARE(activated.count(), 0);
    }

    // A browser sign-in nobody finishes ends: idle again, with the reason in red, and no listener.
    void browser_sign_in_times_out() {
        Fixture f;
        // Set before view() so that the view is built with the short limit.
        f.host.web_timeout = 200ms;
        auto v = f.view();
        QTest::mouseClick(v->web_button(), Qt::LeftButton);
        const int port = v->callback_port();
        QVERIFY(v->busy());
        QTRY_COMPARE(status_of(*v), QStringLiteral("The browser sign-in timed out. Please try again."));
        QVERIFY(!v->busy());
        QVERIFY(v->login_button()->isEnabled());
        QCOMPARE(v->web_button()->text(), QStringLiteral("Connect Via Web"));
        // The query carries the right state, so only a missing server can make this call fail.
        QVERIFY(!callback(port, valid_query(f)));
    }

    // A view destroyed while it waits stops its server; nothing reaches it afterwards.
    void destroyed_view_stops_its_server() {
        Fixture f;
        int port = 0;
        std::string query;
        {
            auto v = f.view();
            QTest::mouseClick(v->web_button(), Qt::LeftButton);
            // Port and query are copied out because the view is gone after this block, while the
            // calls below still need them.
            port = v->callback_port();
            query = valid_query(f);
        }
        QVERIFY(!callback(port, query));
        // Runs events that may be left over from the destroyed view, so a late one would show
        // before the config is checked.
        QApplication::processEvents();
        QVERIFY(!f.backend.config().contains("account_access_token"));
    }

    void reset_password_and_sign_up() {
        Fixture f;
        auto v = f.view();
        // The e-mail is trimmed and encoded for the portal address as well, so the spaces vanish
        // and the plus becomes %2B.
        v->email_field()->setText(QStringLiteral(" a+b@x.io "));
        QTest::mouseClick(v->reset_button(), Qt::LeftButton);
        QCOMPARE(f.opened.last(), QStringLiteral("https://portal.example/acct?ref=app&email=a%2Bb%40x.io"));
        // The view is not rebuilt, so the next click has to read the portal address anew. This one
        // has no query, and the e-mail therefore follows a question mark where the first address
        // needed &.
        config::update_config(
            [](config::ConfigDocument& d) { d["account_portal_url"] = "https://mine.example/portal"; });
        f.browser_works = false;
        QTest::mouseClick(v->reset_button(), Qt::LeftButton);
        QCOMPARE(f.opened.last(), QStringLiteral("https://mine.example/portal?email=a%2Bb%40x.io"));
        QVERIFY(status_of(*v).startsWith(QStringLiteral("Could not open the account portal.")));
        // Emits the label's signal in place of a click on the link text; the address must reach
        // the hook unchanged.
        emit v->sign_up_link()->linkActivated(QStringLiteral("https://orvenmark.com/pricing"));
        QCOMPARE(f.opened.last(), QStringLiteral("https://orvenmark.com/pricing"));
    }

    void dot_check_box_size() {
        gui::DotIndicatorCheckBox box(QStringLiteral("Remember login credentials"));
        const int hint = box.sizeHint().width();
        // The hint must leave room beside the text: with a text 150 pixels wide it has to be at
        // least 26 + 150 + 8 = 184. The actual value is printed on failure.
        QVERIFY2(hint >= 26 + box.fontMetrics().horizontalAdvance(box.text()) + 8,
                 qPrintable(QString::number(hint)));
        QVERIFY(box.sizeHint().height() >= 22);
        box.resize(box.sizeHint());
        box.setChecked(true);
        const QImage image = box.grab().toImage();
        // Samples the dot at column 8 on the middle row, where a checked box shows its accent
        // colour, and then the top right corner, which must keep the background.
        QCOMPARE(image.pixelColor(8, image.height() / 2), QColor(QStringLiteral("#fe2e09")));
        QCOMPARE(image.pixelColor(image.width() - 1, 0), QColor(QStringLiteral("#1a1a1a")));
    }
};

QTEST_MAIN(TestSignInScreen)
#include "test_sign_in_screen.moc"
