/*
 * Runs the cloud page against a fake account backend and checks balance loading, the transaction
 * history, CSV export and the checkout with its polling. A Fixture owns the backend and a host
 * whose callbacks record opened addresses, sidebar texts and dialogs, and page() hands a copy of
 * that host to a new tab. Accounts, server replies and host changes are therefore set before
 * page(), because the page may start loading as soon as it is shown. Loads finish later, so tests
 * wait with the QTRY macros for results and use a fixed wait to show that nothing more happens.
 * Shortened delays keep polling and the count-up animation quick.
 */
#include "gui/account/cloud_tab.h"
#include "gui/shell/theme_sheets.h"
#include "manager/account/account.h"
#include "manager/account/credential_store.h"
#include "manager/app/config.h"
#include "testkit/blocking_credential_store.h"
#include "testkit/fake_account_backend.h"
#include "testkit/file_size_limit.h"
#include "testkit/save_grab.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace orvenmark;
using namespace std::chrono_literals;
using gui::CloudTab;
using support::Json;
using testkit::FakeAccountBackend;

namespace {

using testkit::save_grab;

// An account record loads the balance by POST on the first path; a session's access token loads it
// by GET on the second. Tests tell the routes apart by these requests.
const char* kRecordPath = "/functions/v1/desktop-credits-balance-v2";
const char* kTokenPath = "/functions/v1/credits-balance";
const char* kCheckoutPath = "/functions/v1/desktop-credits-create-checkout";

Json reply_with(long long cents, const std::string& currency = "EUR", Json transactions = Json::array()) {
    // Amounts are whole cents, so 1999 with "usd" is shown as $19.99 and 1250 with "EUR" as
    // 12,50€.
    return Json{{"balanceCents", cents}, {"currency", currency}, {"transactions", std::move(transactions)}};
}

Json purchases(int n) {
    Json list = Json::array();
    // Each row adds 500 cents, so the third row, t2, has a balance_after of 1500. All rows share
    // one timestamp.
    for (int i = 0; i < n; ++i)
        list.push_back(Json{{"id", "t" + std::to_string(i)},
                            {"type", "purchase"},
                            {"amount", 500},
                            {"balance_after", 500 * (i + 1)},
                            {"created_at", "2024-05-01T10:00:00Z"}});
    return list;
}

// The page on a fake backend, with its browser, sidebar and dialogs recorded.
struct Fixture {
    // The backend is the first member, so it is ready before the constructor body touches the
    // credential store and is destroyed after the other members.
    FakeAccountBackend backend;
    QStringList opened;
    QStringList sidebar;
    QStringList boxes;
    QString export_path;
    gui::CloudTabHost host;

    Fixture() {
        // The store is set for the whole process, so each fixture installs an empty one. Otherwise
        // a blocking store from an earlier test would still be in use.
        account::set_credential_store(std::make_shared<account::MemoryCredentialStore>());
        host = gui::CloudTabHost::defaults();
        // These callbacks capture this, so the fixture must stay where it is and outlive its
        // pages.
        host.open_url = [this](const QString& url) {
            opened << url;
            return true;
        };
        host.set_balance_label = [this](const QString& text) { sidebar << text; };
        host.machine_id = [] { return std::string("0123456789abcdef"); };
        // The path is read when the dialog would open, so a test can change export_path after the
        // page exists.
        host.choose_export_path = [this](QWidget*, const QString&) { return export_path; };
        host.inform = [this](QWidget*, const QString& title, const QString& text) {
            boxes << title + ": " + text;
        };
        // Warnings and notices land in the same list, so the size of boxes counts both.
        host.warn = host.inform;
        host.workflow_names = []() -> const credit_history::WorkflowNames& {
            // The callback returns a reference, so the empty map is static; a local one would be
            // gone before the caller read it.
            static const credit_history::WorkflowNames names;
            return names;
        };
        // A fixed zone keeps exported times the same on every machine: 10:00Z stays 10:00.
        host.zone = QTimeZone::utc();
        host.poll_first_delay = 10ms;
        host.poll_interval = 10ms;
        host.count_up_duration = 300ms;
    }
    void record() { account::save_account_record("a@x.io", "key-1"); }
    void balance_reply(int status, const Json& body) {
        // Both routes get the same answer, so the reply never decides which one the page takes;
        // tests check that through the recorded requests.
        backend.server.reply("POST", kRecordPath, status, body.dump());
        backend.server.reply("GET", kTokenPath, status, body.dump());
    }
    std::unique_ptr<CloudTab> page() {
        // The host is passed as a copy, so later changes to the fixture's host do not reach this
        // page.
        auto tab = std::make_unique<CloudTab>(host);
        tab->resize(760, 900);
        tab->show();
        return tab;
    }
    std::size_t loads() const {
        // Counts balance requests on both routes, whatever their outcome, and leaves checkout and
        // sign-in requests out.
        return backend.server.requests(kRecordPath).size() + backend.server.requests(kTokenPath).size();
    }
};

template <typename T = QPushButton>
T* child(CloudTab& tab, const char* name) {
    auto* w = tab.findChild<T*>(QString::fromLatin1(name));
    // Stops the run with the missing name instead of letting the caller dereference null.
    if (!w) qFatal("no child %s", name);
    return w;
}
QString status_of(CloudTab& tab) {
    return child<QLabel>(tab, "balance_status")->text();
}
QString value_of(CloudTab& tab) {
    return child<QLabel>(tab, "balance_value")->text();
}

}  // namespace

class TestCloudTab : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { qApp->setStyleSheet(themes::get_theme(QStringLiteral("Dark"))); }

    // With a record and a session only the credit call is made; the reply reaches label, sidebar
    // and config.json.
    void loads_through_the_record() {
        Fixture f;
        f.record();
        account::save_account_session("a1", "r1");
        f.balance_reply(200, reply_with(1999, "usd", purchases(3)));
        auto tab = f.page();
        // Waiting for loading() to be false is not enough, since that also holds before a load
        // begins; the request count shows that one has run.
        QTRY_VERIFY(!tab->loading() && f.loads() == 1);
        // The amount counts up over 300 ms after the reply, so the label needs a wait of its own.
        QTRY_COMPARE(value_of(*tab), QStringLiteral("$19.99"));
        QCOMPARE(f.backend.calls(), (std::vector<std::string>{std::string("POST ") + kRecordPath}));
        QCOMPARE(f.sidebar.last(), QStringLiteral("$19.99"));
        QVERIFY(status_of(*tab).startsWith(QStringLiteral("Last sync: ")));
        const Json doc = f.backend.config();
        QCOMPARE(doc["cloud_balance_currency"], Json("usd"));
        QCOMPARE(doc["cloud_balance_cents"], Json(1999));
        // Rows are cached under the record's e-mail address, next to the balance and the currency
        // code exactly as the server sent it.
        QCOMPARE(doc["cloud_balance_transactions_cache"]["a@x.io"]["transactions"].size(), std::size_t(3));
        // The first 17 characters end just after "of 3 ", so the rest of the line is left open.
        QCOMPARE(child<QLabel>(*tab, "history_status")->text().left(17), QStringLiteral("Showing 1-3 of 3 "));
        tab->show();
        QApplication::processEvents();
        save_grab(*tab, QStringLiteral("cloud_tab.png"));

        // The next page shows the cached rows and balance at once, before any load.
        f.backend.server.set_delay("POST", kRecordPath, 2000ms);
        auto again = f.page();
        QCOMPARE(value_of(*again), QStringLiteral("$19.99"));
        QCOMPARE(again->transactions().size(), std::size_t(3));
    }

    void nothing_stored_but_a_refresh_token() {
        Fixture f;
        // Without an access token, a record or a remembered password, the refresh token alone must
        // not cause a request.
        account::save_account_session("", "r1");
        auto tab = f.page();
        // A missing request cannot be waited for, so the page gets a fixed time in which a load
        // would have shown up.
        QTest::qWait(100);
        QVERIFY(f.backend.calls().empty());
        QCOMPARE(status_of(*tab), QString());
        QCOMPARE(value_of(*tab), QStringLiteral("0,00€"));
    }

    // A credential store that does not answer (a keyring waiting for its unlock prompt) holds only
    // the load that needs the password: the page shows it loading and stays usable meanwhile, and
    // the record's route never asks the store at all.
    void a_blocked_credential_store_holds_only_the_password_route() {
        Fixture f;
        // Replaces the fixture's memory store before the page opens, so the page's password lookup
        // is the call that blocks.
        auto store = testkit::BlockingCredentialStore::install_remembering("a@x.io", "pw");
        f.backend.grant("password", 200, R"({"access_token":"acc-1","refresh_token":"ref-1"})");
        f.balance_reply(200, reply_with(1250));
        auto tab = f.page();
        QTRY_COMPARE(store->waiting(), 1);
        QTRY_COMPARE(status_of(*tab), QStringLiteral("Loading your latest balance…"));
        QVERIFY(!child(*tab, "refresh_button")->isEnabled());
        QCOMPARE(store->waiting(), 1);
        // The password is needed for the first request, so nothing may reach the backend while the
        // store is still blocked.
        QVERIFY(f.backend.calls().empty());
        store->release();
        QTRY_COMPARE(value_of(*tab), QStringLiteral("12,50€"));
        // Once released, the password is exchanged for a token first, and only then does the token
        // route deliver the balance.
        QCOMPARE(f.backend.calls(), (std::vector<std::string>{"POST /auth/v1/token?grant_type=password",
                                                              std::string("GET ") + kTokenPath}));

        // A record (or a stored session) is the way in: the store is not asked.
        auto blocked = std::make_shared<testkit::BlockingCredentialStore>();
        account::set_credential_store(blocked);
        f.record();
        f.balance_reply(200, reply_with(3000));
        auto again = f.page();
        QTRY_COMPARE(value_of(*again), QStringLiteral("30,00€"));
        QCOMPARE(blocked->waiting(), 0);
        blocked->release();
    }

    // The remember flag is on but the store holds no password: no request, the page reads as
    // having nothing to sign in with, and a poll ends there.
    void remembered_without_a_password() {
        Fixture f;
        // The flag and address are set without a password, and the fixture's memory store is
        // empty, so the lookup finds nothing.
        config::update_config([](config::ConfigDocument& doc) {
            doc[account::KEY_REMEMBER] = true;
            doc[account::KEY_REMEMBERED_EMAIL] = "a@x.io";
        });
        account::save_account_session("", "r1");
        auto tab = f.page();
        // The status line goes from its first text through "Loading…" to the empty one.
        QTRY_COMPARE(status_of(*tab), QString());
        QVERIFY(!tab->loading());
        QVERIFY(f.backend.calls().empty());
        // True means that the load was started, not that it will succeed: the loading text appears
        // at once and goes away again without a request.
        QVERIFY(tab->load_cloud_balance());
        QCOMPARE(status_of(*tab), QStringLiteral("Loading your latest balance…"));
        QTRY_COMPARE(status_of(*tab), QString());
        QVERIFY(!tab->loading());
        QVERIFY(f.backend.calls().empty());
    }

    void failure_texts_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("shown");
        QTest::newRow("404") << 404 << cloud_balance::TEXT_NOT_DEPLOYED;
        QTest::newRow("401") << 401 << cloud_balance::TEXT_SIGN_IN_TO_REFRESH;
        QTest::newRow("500") << 500 << cloud_balance::TEXT_LOAD_FAILED;
    }
    // A failed load keeps the last balance on show and says why in red.
    void failure_texts() {
        QFETCH(int, status);
        QFETCH(QString, shown);
        Fixture f;
        // An access token without a refresh token takes the token route, and there is nothing to
        // renew it with when the server answers 401.
        account::save_account_session("a1", "");
        // A cached 700 cents gives the page an amount to keep, so a failure that reset it to zero
        // would show.
        config::update_config([](config::ConfigDocument& d) { d["cloud_balance_cents"] = 700; });
        f.balance_reply(status, Json{{"error", "secret server text"}});
        auto tab = f.page();
        // The whole line must equal the fixed text, so the server's own error message does not
        // leak into it. Checkout differs and does show the backend's message.
        QTRY_COMPARE(status_of(*tab), shown);
        QCOMPARE(child<QLabel>(*tab, "balance_status")->property("tone").toString(), QStringLiteral("error"));
        QCOMPARE(value_of(*tab), QStringLiteral("7,00€"));
        QCOMPARE(f.backend.config()["cloud_balance_cents"], Json(700));
        QVERIFY(child(*tab, "refresh_button")->isEnabled());
    }

    // The count-up rises quickly, then slowly, and lands on the exact amount.
    void count_up_to_a_new_balance() {
        Fixture f;
        f.record();
        // The first load settles at 0, so the second reply of 1000 makes the animation cover the
        // full range.
        f.balance_reply(200, reply_with(0));
        auto tab = f.page();
        QTRY_VERIFY(f.loads() == 1 && !tab->loading());
        f.balance_reply(200, reply_with(1000));
        QList<long long> seen;
        QVERIFY(tab->load_cloud_balance(true));
        QElapsedTimer clock;
        clock.start();
        // Samples about every 5 ms and keeps only changed values. It ends at 1000, or after 1500
        // ms, five times the animation's length, so a stuck animation fails instead of hanging.
        while (clock.elapsed() < 1500 && (seen.isEmpty() || seen.last() != 1000)) {
            QTest::qWait(5);
            if (seen.isEmpty() || seen.last() != tab->displayed_balance()) seen << tab->displayed_balance();
        }
        QCOMPARE(seen.last(), 1000LL);
        QCOMPARE(value_of(*tab), QStringLiteral("10,00€"));
        // At least four different values rule out a jump straight to the result.
        QVERIFY2(seen.size() >= 4, qPrintable(QString::number(seen.size())));
        for (int i = 1; i < seen.size(); ++i) QVERIFY(seen[i] > seen[i - 1]);
        // A steady rise would have its middle sample near 500, so a value above that shows that
        // most of the distance is covered early.
        QVERIFY(seen[seen.size() / 2] > 500);  // past half the amount well before the end
    }

    // 120 rows page as 50, 50, 20; a new, shorter reply goes back to the first page.
    void history_pages() {
        Fixture f;
        f.record();
        f.balance_reply(200, reply_with(100, "EUR", purchases(120)));
        auto tab = f.page();
        QTRY_COMPARE(tab->transactions().size(), std::size_t(120));
        QCOMPARE(child<QLabel>(*tab, "page_label")->text(), QStringLiteral("Page 1 of 3"));
        QVERIFY(!child(*tab, "prev_button")->isEnabled());
        QTest::mouseClick(child(*tab, "next_button"), Qt::LeftButton);
        // Offsets go 0, 50, 100, so the last page begins at row 101 and holds the remaining 20.
        QTest::mouseClick(child(*tab, "next_button"), Qt::LeftButton);
        QCOMPARE(child<QLabel>(*tab, "page_label")->text(), QStringLiteral("Page 3 of 3"));
        QVERIFY(child<QLabel>(*tab, "history_status")
                    ->text()
                    .startsWith(QStringLiteral("Showing 101-120 of 120")));
        int visible_rows = 0;
        // Hidden rows are still found as children, so only visible ones count. Rows scrolled out
        // of view still count as visible in Qt.
        for (QFrame* row : tab->findChildren<QFrame*>(QStringLiteral("history_row")))
            visible_rows += row->isVisible() ? 1 : 0;
        QCOMPARE(visible_rows, 20);
        QVERIFY(!child(*tab, "next_button")->isEnabled());
        QTest::mouseClick(child(*tab, "prev_button"), Qt::LeftButton);
        QCOMPARE(tab->history_offset(), std::size_t(50));

        // The page stands at offset 50 when only 30 rows come back. Keeping that offset would
        // point past the end, so it must return to 0.
        f.balance_reply(200, reply_with(100, "EUR", purchases(30)));
        QTest::mouseClick(child(*tab, "refresh_button"), Qt::LeftButton);
        QTRY_COMPARE(tab->transactions().size(), std::size_t(30));
        QCOMPARE(tab->history_offset(), std::size_t(0));
        QCOMPARE(child<QLabel>(*tab, "page_label")->text(), QStringLiteral("Page 1 of 1"));
    }

    // The file the button writes, and a failing write that leaves the old file as it was.
    void export_csv() {
        Fixture f;
        f.record();
        Json rows = purchases(2);
        // A cell beginning with "=" would be read as a formula by a spreadsheet; the export puts
        // an apostrophe before it, giving '=cmd.
        rows[0]["job_id"] = "=cmd";
        f.balance_reply(200, reply_with(100, "EUR", rows));
        auto tab = f.page();
        QTRY_COMPARE(tab->transactions().size(), std::size_t(2));
        f.export_path = QString::fromStdString((f.backend.home->home() / "history.csv").string());
        QTest::mouseClick(child(*tab, "export_button"), Qt::LeftButton);
        const std::string bytes = testkit::read_file(f.export_path.toStdString());
        // The literal is split because "c" is a hex digit and would be read as part of the \xBF
        // escape. Searching from position 0 with rfind() tests the prefix: the UTF-8 byte order
        // mark, then the header.
        QVERIFY(bytes.rfind("\xEF\xBB\xBF"
                            "created_at,type,",
                            0) == 0);
        // Amounts contain a decimal comma and are therefore quoted: 500 cents become "+5,00€".
        // Lines end in CRLF.
        QVERIFY(bytes.find("\r\n2024-05-01 10:00,purchase,Balance "
                           "top-up,,\"+5,00€\",\"+5,00€\",\"5,00€\",'=cmd,EUR,,,,\r\n") != std::string::npos);
        QCOMPARE(child<QLabel>(*tab, "history_status")->text(),
                 QStringLiteral("Exported CSV to ") + f.export_path);

        testkit::write_file(f.export_path.toStdString(), "old");
        {
            // The new CSV is far longer than eight bytes, so its write fails, while the three
            // bytes of "old" must survive.
            testkit::ScopedFileSizeLimit limit(8);
            QTest::mouseClick(child(*tab, "export_button"), Qt::LeftButton);
        }
        QCOMPARE(testkit::read_file(f.export_path.toStdString()), std::string("old"));
        // One box in total means the failure warned once and the earlier successful export opened
        // none.
        QCOMPARE(f.boxes.size(), 1);
        QVERIFY(f.boxes.front().startsWith(QStringLiteral("Billing history: Could not export CSV.\n\n")));

        f.export_path.clear();  // a cancelled dialog writes nothing
        QTest::mouseClick(child(*tab, "export_button"), Qt::LeftButton);
        QCOMPARE(f.boxes.size(), 1);
    }

    void invoices_and_account_buttons() {
        Fixture f;
        // The account button's address comes from the configuration, so it is set before the page
        // is built.
        config::update_config(
            [](config::ConfigDocument& d) { d["account_portal_url"] = "https://portal.example/me"; });
        auto tab = f.page();
        QTest::mouseClick(child(*tab, "invoices_button"), Qt::LeftButton);
        QTest::mouseClick(child(*tab, "account_button"), Qt::LeftButton);
        QCOMPARE(f.opened, (QStringList{QString::fromLatin1(credit_history::LEMON_ORDERS_URL),
                                        QStringLiteral("https://portal.example/me")}));
        // Nothing was loaded, so there are no rows to export.
        QVERIFY(!child(*tab, "export_button")->isEnabled());
    }

    void checkout_failures_data() {
        QTest::addColumn<bool>("record");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("shown");
        QTest::newRow("no record") << false << 200 << "{}" << cloud_balance::TEXT_CHECKOUT_NEEDS_RECORD;
        // A checkout address that is not https is refused with the same text as a missing one, and
        // the browser is not opened.
        QTest::newRow("http address") << true << 200 << "{\"checkoutUrl\":\"http://pay.example/x\"}"
                                      << cloud_balance::TEXT_CHECKOUT_URL_MISSING;
        QTest::newRow("backend error") << true << 409 << R"({"error":"Pack unavailable"})"
                                       << "Pack unavailable";
    }
    void checkout_failures() {
        QFETCH(bool, record);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, shown);
        Fixture f;
        if (record) f.record();
        f.balance_reply(200, reply_with(100));
        f.backend.server.reply("POST", kCheckoutPath, status, body.toStdString());
        auto tab = f.page();
        QTRY_VERIFY(!tab->loading());
        QTest::mouseClick(tab->findChildren<QPushButton*>(QStringLiteral("pack_button")).at(1),
                          Qt::LeftButton);
        QTRY_COMPARE(status_of(*tab), shown);
        QVERIFY(f.opened.isEmpty());
        // Without a record the page stops before the request; the other rows send exactly one,
        // with no retry after a failure.
        QCOMPARE(f.backend.server.requests(kCheckoutPath).size(), std::size_t(record ? 1 : 0));
    }

    // Polls until the balance rises (here at the fifth poll load), or gives up after the set number.
    void checkout_poll_data() {
        QTest::addColumn<int>("rise_at");
        QTest::addColumn<int>("poll_loads");
        QTest::addColumn<QString>("shown");
        QTest::newRow("rises at the fifth") << 5 << 5 << QStringLiteral("Balance updated to 15,00€.");
        QTest::newRow("never rises")
            << 0 << 20
            << QStringLiteral(
                   "Payment may already be complete. Press Refresh if your balance has not updated yet.");
    }
    void checkout_poll() {
        QFETCH(int, rise_at);
        QFETCH(int, poll_loads);
        QFETCH(QString, shown);
        Fixture f;
        f.record();
        // The handler runs on a server thread while the test reads the count, hence the atomic.
        // The shared pointer keeps the counter alive for as long as the route holds its copy.
        auto count = std::make_shared<std::atomic<int>>(0);
        f.backend.server.route(
            "POST", kRecordPath, [count, rise_at](const httplib::Request&, httplib::Response& res) {
                const int n = (*count)++;  // 0 is the page's first load
                // With rise_at 5, requests 0 to 4 answer 500 and request 5, the fifth poll,
                // answers 1500. Zero means the balance never rises.
                res.set_content(reply_with(rise_at != 0 && n >= rise_at ? 1500 : 500).dump(),
                                "application/json");
            });
        f.backend.server.reply("POST", kCheckoutPath, 200, "{\"checkoutUrl\":\"https://pay.example/c/1\"}");
        auto tab = f.page();
        QTRY_VERIFY(count->load() == 1 && !tab->loading());
        QTest::mouseClick(tab->findChildren<QPushButton*>(QStringLiteral("pack_button")).at(0),
                          Qt::LeftButton);
        QTRY_COMPARE(f.opened, QStringList{QStringLiteral("https://pay.example/c/1")});
        QVERIFY(!child<QLabel>(*tab, "checkout_url")->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(status_of(*tab), shown, 10000);
        // Ten poll intervals pass here, so a poll that kept running would push the count past the
        // expected total.
        QTest::qWait(100);
        // The page's own first load adds one: 6 requests when the balance rises at the fifth poll,
        // 21 when all 20 are used up.
        QCOMPARE(count->load(), 1 + poll_loads);
        QVERIFY(!tab->polling());
    }

    // No browser could open the checkout: its address is shown to open by hand, and nothing polls
    // for a payment until the user says the page is open.
    void checkout_that_did_not_open() {
        Fixture f;
        // Changed before page() because the tab takes its own copy of the host. The address is
        // still recorded, but false reports that no browser opened.
        f.host.open_url = [&f](const QString& url) {
            f.opened << url;
            return false;
        };
        f.record();
        f.balance_reply(200, reply_with(500));
        // A run of 300 letters offers no place to break the line, which would widen the page if
        // the label demanded its full width.
        const QString address =
            QStringLiteral("https://pay.example/c/1?signature=") + QString(300, QLatin1Char('a'));
        f.backend.server.reply("POST", kCheckoutPath, 200,
                               Json{{"checkoutUrl", address.toStdString()}}.dump());
        auto tab = f.page();
        QTRY_VERIFY(f.loads() == 1 && !tab->loading());
        QTest::mouseClick(tab->findChildren<QPushButton*>(QStringLiteral("pack_button")).at(0),
                          Qt::LeftButton);
        QTRY_COMPARE(status_of(*tab),
                     QStringLiteral("Could not open the checkout page in a browser. Open this "
                                    "address to complete the payment:"));
        QCOMPARE(f.opened, QStringList{address});
        auto* url = child<QLabel>(*tab, "checkout_url");
        QVERIFY(url->isVisible());
        QCOMPARE(url->text(), address);
        QVERIFY(url->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
        // The page is 760 wide, so the long address must not force its content beyond that.
        QVERIFY(child<QWidget>(*tab, "cloud_content")->minimumSizeHint().width() <= 760);
        tab->show();
        QApplication::processEvents();
        save_grab(*tab, QStringLiteral("cloud_tab_checkout_not_opened.png"));
        QTest::qWait(100);  // many times the poll delays
        QVERIFY(!tab->polling());
        QCOMPARE(f.loads(), std::size_t(1));

        // The user's word replaces the browser's success: polling starts at once, the address
        // disappears and the usual payment text returns.
        QTest::mouseClick(child(*tab, "checkout_opened_button"), Qt::LeftButton);
        QVERIFY(tab->polling());
        QVERIFY(!url->isVisible());
        QVERIFY(status_of(*tab).startsWith(QStringLiteral("Complete payment in your browser.")));
        // The balance stays at 500, so the poll has no reason to stop yet; one further load is
        // enough to show that it runs.
        QTRY_VERIFY(f.loads() >= 2);
    }

    // Refresh while the poll waits: the poll load finds the page busy and the polling ends there.
    void refresh_ends_the_poll() {
        Fixture f;
        // Long enough to press Refresh before the first poll load is due.
        f.host.poll_first_delay = 300ms;
        f.record();
        f.balance_reply(200, reply_with(500));
        f.backend.server.reply("POST", kCheckoutPath, 200, "{\"checkoutUrl\":\"https://pay.example/c/1\"}");
        auto tab = f.page();
        QTRY_VERIFY(f.loads() == 1 && !tab->loading());
        QTest::mouseClick(tab->findChildren<QPushButton*>(QStringLiteral("pack_button")).at(0),
                          Qt::LeftButton);
        QTRY_VERIFY(tab->polling());
        QVERIFY(status_of(*tab).startsWith(QStringLiteral("Complete payment in your browser.")));
        // The refresh takes 600 ms and the first poll is due about 300 ms after polling began, so
        // the poll fires while the refresh is still running.
        f.backend.server.set_delay("POST", kRecordPath, 600ms);
        QTest::mouseClick(child(*tab, "refresh_button"), Qt::LeftButton);
        QCOMPARE(status_of(*tab), QStringLiteral("Loading your latest balance…"));
        QTRY_VERIFY(!tab->polling());
        QTRY_VERIFY(!tab->loading());
        QTest::qWait(100);
        // Only the first load and the refresh reached the server: the poll sent nothing of its own
        // and did not start again afterwards.
        QCOMPARE(f.loads(), std::size_t(2));
        QVERIFY(status_of(*tab).startsWith(QStringLiteral("Last sync: ")));
    }

    // A page destroyed while its load runs drops the result.
    void result_after_the_page_is_gone() {
        Fixture f;
        f.record();
        f.balance_reply(200, reply_with(900));
        f.backend.server.set_delay("POST", kRecordPath, 200ms);
        {
            // The block destroys the tab while its request is still held back by the 200 ms delay.
            auto tab = f.page();
            QTRY_VERIFY(tab->loading());
        }
        // Waits past the delayed reply, so a result that was still handled would have been written
        // to the configuration by now.
        QTest::qWait(400);
        QVERIFY(!f.backend.config().contains("cloud_balance_cents"));
    }
};

// QTEST_MAIN creates the QApplication that the widgets and the qApp call in initTestCase() need.
QTEST_MAIN(TestCloudTab)
#include "test_cloud_tab.moc"
