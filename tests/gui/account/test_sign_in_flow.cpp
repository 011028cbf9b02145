/*
 * Runs one complete sign-in through the main window against a fake account backend. The account
 * page's button replaces the page stack with the sign-in view, the address meant for the browser
 * is captured, and the test then plays the web page's part by calling the local callback itself.
 * State and port for that call come out of the captured address, so the browser click has to come
 * first. The tokens sent back are followed into the balance request, the sidebar label and the
 * window state.
 */
#include "gui/account/account_tab.h"
#include "gui/account/cloud_tab.h"
#include "gui/account/sign_in_screen.h"
#include "gui/shell/icon_sidebar.h"
#include "gui/shell/main_window.h"
#include "gui/shell/theme_sheets.h"
#include "manager/account/credential_store.h"
#include "testkit/fake_account_backend.h"
#include "testkit/quiet_window.h"

#include <httplib.h>

#include <QApplication>
#include <QDesktopServices>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrlQuery>
#include <QtTest>

using namespace orvenmark;
using namespace std::chrono_literals;

// Stands in for the browser.
class Browser : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // setUrlHandler finds this method by its name as a string, so renaming it or dropping it from
    // the slots breaks the test at run time, not at compile time.
    void open(const QUrl& url) { urls << url; }
};

class TestSignInFlow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { qApp->setStyleSheet(themes::get_theme(QStringLiteral("Dark"))); }

    // From the Account page's sign-in button through the browser sign-in back to a main view whose
    // Account page has no sign-in button and whose Balance page loads with the new session.
    void account_page_to_browser_sign_in_and_back() {
        // Declared before the window, so it is destroyed after it and still answers while the
        // window goes down.
        testkit::FakeAccountBackend backend;
        account::set_credential_store(std::make_shared<account::MemoryCredentialStore>());
        backend.server.reply("GET", "/functions/v1/credits-balance", 200,
                             R"({"balanceCents":4250,"currency":"EUR"})");
        Browser browser;
        // Only https addresses are redirected here. The handler is taken off again at the end,
        // while browser is still alive.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");

        gui::DaroveZoverid w(testkit::quiet_services());
        w.show();
        QVERIFY(w.account_tab()->sign_in_button());
        QTest::mouseClick(w.account_tab()->sign_in_button(), Qt::LeftButton);
        // The two views replace each other: while the sign-in view exists there is no page stack,
        // and after the sign-in it is the other way round.
        QTRY_VERIFY(w.sign_in_view());
        QVERIFY(!w.pages());

        QTest::mouseClick(w.sign_in_view()->web_button(), Qt::LeftButton);
        QCOMPARE(browser.urls.size(), 1);
        const QUrlQuery query(browser.urls.front());
        // The redirect address is itself percent-encoded inside the query; without full decoding
        // QUrl could not read the port from it.
        const QUrl redirect(query.queryItemValue(QStringLiteral("desktop_redirect"), QUrl::FullyDecoded));
        httplib::Client client("127.0.0.1", redirect.port());
        const std::string target =
            "/callback?state=" + query.queryItemValue(QStringLiteral("desktop_state")).toStdString() +
            "&email=a%40x.io&license_key=&access_token=tok-a&refresh_token=tok-r";
        // This call blocks the GUI thread, so the 200 has to come from a server that does not need
        // the event loop. The window can react only once QTRY_VERIFY below runs events again.
        auto res = client.Get(target.c_str());
        QVERIFY(res && res->status == 200);

        QTRY_VERIFY(w.pages() && w.account_tab());
        QVERIFY(!w.sign_in_view());
        QVERIFY(!w.account_tab()->sign_in_button());
        QTRY_COMPARE(w.cloud_tab()->balance(), 4250LL);
        QCOMPARE(w.sidebar()->balance_button()->label(), QStringLiteral("42,50€"));
        // front() is the first balance request of the whole run, so this also shows that none went
        // out earlier without the new token.
        QCOMPARE(backend.server.requests("/functions/v1/credits-balance").front().header("Authorization"),
                 std::string("Bearer tok-a"));
        QCOMPARE(QString::fromStdString(w.state().account_email), QStringLiteral("a@x.io"));

        w.resize(1200, 820);
        QTest::mouseClick(w.sidebar()->balance_button(), Qt::LeftButton);
        // QCOMPARE needs the same type on both sides, hence the cast to the base class.
        QTRY_COMPARE(w.pages()->currentWidget(), static_cast<QWidget*>(w.cloud_tab()));
        QTest::qWait(600);  // the page fade
        QVERIFY(w.grab().save(QStringLiteral(QT_TESTCASE_BUILDDIR "/main_window_balance.png")));

        QTest::mouseClick(w.account_tab()->wizard_button(), Qt::LeftButton);
        QVERIFY(w.wizard());
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        w.shutdown();
    }
};

QTEST_MAIN(TestSignInFlow)
#include "test_sign_in_flow.moc"
