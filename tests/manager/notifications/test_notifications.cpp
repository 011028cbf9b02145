/*
 * Drives the notification poll, its stored record, device registration and the ways of showing a
 * message against a fake service, a temporary home and fake desktop tools. A typical test scripts
 * an answer, polls, then compares the requests received, the record on disk and what a recording
 * tray or a fake notify-send was given. A message can be shown after the call that asked for it
 * has returned, possibly through the UI event loop, so those checks wait with the QTRY macros. Log
 * lines go from whichever thread writes them into one list behind a mutex, which is emptied before
 * each test and searched for the account key after it.
 */
#include "manager/app/config.h"
#include "manager/app/tasks.h"
#include "manager/notifications/notifications.h"
#include "support/http_client.h"
#include "testkit/fake_http_server.h"
#include "testkit/fake_tools.h"
#include "testkit/temp_home.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

using namespace orvenmark;
using testkit::FakeHttpServer;
using testkit::ScopedEnv;
using testkit::TempHome;
using namespace std::chrono_literals;
using Json = support::Json;

namespace {

// cleanup() searches the log for exactly this text, so a test that passes some other key gets
// nothing from that check.
constexpr const char* kKey = "SECRET-KEY-4242";

// The service and a fresh home, with the service as the base address.
struct Fixture {
    // Must stay ahead of base, whose initialiser asks the service for its address. Members are
    // destroyed in reverse order, so base goes before the service does.
    FakeHttpServer service;
    ScopedEnv base{"ORVENMARK_UPDATE_BASE_URL", service.url()};
    TempHome home;

    void answer(const std::string& body, int status = 200) {
        service.reply("GET", "/api/notifications", status, body);
    }
    // Gives the number of notifications shown: 0 when nothing is new, when the request fails, or
    // when another poll is still running.
    int poll() { return notifications::check_and_show_notifications("artist@example.com", kKey); }
    std::filesystem::path state_path() const { return home.config_dir() / "notifications.json"; }
    std::string state_bytes() const { return testkit::read_file(state_path()); }
    Json state() const { return Json::parse(state_bytes()); }
};

// A tray that records what it was asked to show, and on which thread.
class RecordingTray : public QObject, public notifications::TrayMessages {
public:
    // With can_show false the tray can be installed and still declines messages, which is the case
    // where the system tool has to take over.
    explicit RecordingTray(bool can_show = true)
        : can_show_(can_show), bridge_(new tasks::UICallbackBridge(this)) {}
    // Withdraws the pointer handed over in install() while this object is still whole, so that a
    // later notification does not reach a destroyed tray.
    ~RecordingTray() override { notifications::forget_tray_icon(this); }
    // The bridge handle goes along with the tray because messages may come from a worker thread,
    // while show_tray_message() is expected on the UI thread.
    void install() { notifications::set_tray_icon(this, bridge_->handle()); }
    bool can_show_messages() const override { return can_show_; }
    void show_tray_message(const QString& title, const QString& message, int timeout_ms) override {
        // Makes entries such as Hello|First|5000. Both texts go in with one arg() call, so a place
        // marker inside the title is not filled with the message.
        shown << QStringLiteral("%1|%2|%3").arg(title, message).arg(timeout_ms);
        // Once false it stays false, so a single call on a wrong thread is still visible after
        // later correct ones.
        on_ui_thread = on_ui_thread && QThread::currentThread() == qApp->thread();
    }
    QStringList shown;
    // Starts out true, so it proves something only after shown is known to hold an entry.
    bool on_ui_thread = true;

private:
    bool can_show_;
    tasks::UICallbackBridge* bridge_;
};

// A one-shot listener that keeps the request bytes as they came, for header order.
class RawCapture {
public:
    explicit RawCapture(std::string reply_body) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one; getsockname() then writes the
        // chosen port back into addr.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 1);
        // The socket is already listening here, so a client that connects before accept() is
        // reached just waits in the queue. reply_body is captured by value because the parameter
        // is gone once the constructor returns.
        thread_ = std::thread([this, reply_body] {
            const int client = ::accept(fd_, nullptr, nullptr);
            // Reached when the destructor shuts the socket down before a client came; the promise
            // is then left unset.
            if (client < 0) return;
            std::string data;
            char buf[4096];
            // The headers may come in several pieces. The search covers everything gathered so
            // far, so a blank line split between two reads is still found.
            while (data.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(client, buf, sizeof buf);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
            }
            // The length and the close header tell the client where the answer ends and that it
            // cannot reuse the connection, since only one is ever accepted.
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(reply_body.size()) + "\r\nConnection: close\r\n\r\n" + reply_body;
            (void)::write(client, reply.data(), reply.size());
            ::close(client);
            request_.set_value(data);
        });
    }
    // On Linux, shutting down a listening socket wakes a thread blocked in accept(), which close()
    // alone does not do. Without it the join would hang when no client came. The join also has to
    // come before the members the thread uses are destroyed.
    ~RawCapture() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request's header names, in order.
    QStringList header_names() {
        // A promise hands out its future once, so a second call of header_names() on the same
        // object would throw.
        auto future = request_.get_future();
        // With no request in five seconds the list is empty, and the caller's comparison fails
        // instead of the test hanging.
        if (future.wait_for(5s) != std::future_status::ready) return {};
        QStringList names;
        const QStringList lines = QString::fromStdString(future.get()).split(QStringLiteral("\r\n"));
        for (qsizetype i = 1; i < lines.size() && !lines[i].isEmpty(); ++i)
            names << lines[i].section(QLatin1Char(':'), 0, 0);
        return names;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::promise<std::string> request_;
};

// Entries have the form "category: text". Guarded by g_log_mutex, because the message handler runs
// on the thread that logs.
QStringList g_log;
std::mutex g_log_mutex;
QLoggingCategory::CategoryFilter g_default_filter = nullptr;
// The test environment switches debug output off; the notification lines are what these tests read.
void enable_notification_debug(QLoggingCategory* category) {
    // Null during the first pass, as installFilter() applies the new filter before it returns the
    // old one. The old filter runs first because its rules could otherwise switch the debug lines
    // off again.
    if (g_default_filter) g_default_filter(category);
    if (qstrcmp(category->categoryName(), "orvenmark.notifications") == 0)
        category->setEnabled(QtDebugMsg, true);
}
// Stores the line and passes it to no other handler, so messages logged by the code under test do
// not appear in the test output.
void record_log(QtMsgType, const QMessageLogContext& context, const QString& text) {
    std::lock_guard lock(g_log_mutex);
    g_log << QStringLiteral("%1: %2").arg(QString::fromLatin1(context.category), text);
}

}  // namespace

// A slot ending in _data fills the table for the slot named before the suffix, which then runs
// once per row. init() and cleanup() run around each row, so log counts never carry over from one
// row to the next.
class TestNotifications : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        g_default_filter = QLoggingCategory::installFilter(enable_notification_debug);
        qInstallMessageHandler(record_log);
    }
    void init() {
        std::lock_guard lock(g_log_mutex);
        g_log.clear();
    }
    void cleanup() {
        // The account key never reaches a log line, whatever the test did.
        std::lock_guard lock(g_log_mutex);
        for (const QString& line : g_log) QVERIFY2(!line.contains(QLatin1String(kKey)), qPrintable(line));
    }

    void first_poll_has_no_since_then_since_as_stored() {
        Fixture f;
        RecordingTray tray;
        tray.install();
        f.answer(R"([{"id": 7, "title": "Hello", "message": "First"}])");
        QCOMPARE(f.poll(), 1);
        QCOMPARE(f.service.request_count(), std::size_t(1));
        const auto first = f.service.requests().front();
        QCOMPARE(first.path, std::string("/api/notifications"));
        // Nothing is stored yet in a fresh home, so there is no last check to send.
        QCOMPARE(first.query, std::string());
        QCOMPARE(first.header("X-License-Email"), std::string("artist@example.com"));
        QCOMPARE(first.header("X-License-Key"), std::string(kKey));
        QCOMPARE(first.header("User-Agent"), std::string("DaroveZoverid"));

        const Json state = f.state();
        const std::string stamp = state["last_checked"].get<std::string>();
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                    .match(QString::fromStdString(stamp))
                    .hasMatch());
        QCOMPARE(state["seen_ids"], Json::array({7}));

        // A stamp written by hand (or by an older build) goes back exactly as stored.
        f.home.write(".config/orvenmark-comfyui-bridge/notifications.json",
                     R"({"last_checked": "2026-01-02T03:04:05Z", "seen_ids": [7]})");
        // The service still answers with id 7, which the record lists as seen, so the result is 0
        // although the answer is not empty.
        QCOMPARE(f.poll(), 0);
        QCOMPARE(f.service.requests().back().query, std::string("since=2026-01-02T03:04:05Z"));
        // The wait runs the event loop so that queued messages can arrive. A single entry after
        // two polls also shows that the second one displayed nothing.
        QTRY_COMPARE(tray.shown, QStringList{"Hello|First|5000"});
    }

    void requests_send_their_headers_in_order_data() {
        QTest::addColumn<bool>("registration");
        QTest::addColumn<QStringList>("order");
        QTest::newRow("poll") << false << QStringList{"X-License-Email", "X-License-Key", "User-Agent"};
        QTest::newRow("registration")
            << true << QStringList{"X-License-Email", "X-License-Key", "Content-Type", "User-Agent"};
    }
    void requests_send_their_headers_in_order() {
        QFETCH(bool, registration);
        QFETCH(QStringList, order);
        // Each call gets an answer it accepts: an object with ok true for a registration, an empty
        // list for a poll.
        RawCapture capture(registration ? R"({"ok": true})" : "[]");
        ScopedEnv base("ORVENMARK_UPDATE_BASE_URL", capture.url());
        TempHome home;
        if (registration) {
            QVERIFY(notifications::register_device("a@b.c", kKey, "0123456789abcdef"));
        } else {
            QVERIFY(notifications::fetch_notifications("a@b.c", kKey).empty());
        }
        QStringList ours;
        for (const QString& name : capture.header_names()) {
            // The HTTP client adds headers of its own, such as Host, which are skipped here. The
            // match is case-sensitive, so a name sent in different case counts as missing.
            if (order.contains(name)) ours << name;
        }
        QCOMPARE(ours, order);
    }

    void poll_plan_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("shown_ids");
        QTest::addColumn<QString>("seen_after");
        // Seen is [a]. e and d are new, a is skipped, and c is the third, which is the limit. b
        // and f are not added to the seen list, so they are still new at a later poll.
        QTest::newRow("five new: the first three, in answer order")
            << R"({"seen_ids": ["a"]})"
            << R"([{"id":"e"},{"id":"d"},{"id":"a"},{"id":"c"},{"id":"b"},{"id":"f"}])"
            << R"(["e","d","c"])"
            << R"(["a","e","d","c"])";
        QTest::newRow("all seen: nothing shown, record still rewritten") << R"({"seen_ids": [1, "x"]})"
                                                                         << R"([{"id":1},{"id":"x"}])"
                                                                         << "[]"
                                                                         << R"([1,"x"])";
        QTest::newRow("ids compare as JSON values: 1 is not \"1\"") << R"({"seen_ids": [1]})"
                                                                    << R"([{"id":"1"},{"id":1}])"
                                                                    << R"(["1"])"
                                                                    << R"([1,"1"])";
        // The first item has no id and is taken as "", which is not in the list yet. It is shown
        // and "" recorded, so the second item counts as already seen.
        QTest::newRow("missing id counts as the empty id, once") << R"({"seen_ids": []})"
                                                                 << R"([{"title":"a"},{"title":"b"}])"
                                                                 << R"([""])"
                                                                 << R"([""])";
        // A seen list that is not an array is read as empty, and the numeric last_checked is
        // simply replaced by the new time.
        QTest::newRow("a broken seen list starts afresh") << R"({"seen_ids": "oops", "last_checked": 5})"
                                                          << R"([{"id":2}])"
                                                          << "[2]"
                                                          << "[2]";
    }
    void poll_plan() {
        QFETCH(QString, stored);
        QFETCH(QString, answer);
        QFETCH(QString, shown_ids);
        QFETCH(QString, seen_after);
        std::vector<Json> items;
        for (const auto& item : Json::parse(answer.toStdString())) items.push_back(item);
        // The time is passed in rather than read from the clock, so the resulting last_checked can
        // be compared exactly.
        const auto outcome =
            notifications::plan_poll(Json::parse(stored.toStdString()), items, "2026-12-26T10:00:00Z");
        Json shown = Json::array();
        // Puts "" in place of a missing id, matching how the plan records such an item.
        for (const auto& item : outcome.shown) shown.push_back(item.contains("id") ? item["id"] : Json(""));
        QCOMPARE(shown, Json::parse(shown_ids.toStdString()));
        QCOMPARE(outcome.state["seen_ids"], Json::parse(seen_after.toStdString()));
        QCOMPARE(outcome.state["last_checked"], Json("2026-12-26T10:00:00Z"));
    }

    void record_keeps_the_last_200_ids_and_unknown_members() {
        Fixture f;
        RecordingTray tray;
        tray.install();
        Json seen = Json::array();
        // Stores the ids 0 to 198. Id 5 is already there, and n1 to n3 make 202, so the cap of 200
        // drops 0 and 1. The list then starts at 2, with n1 at index 197 and n3 at 199.
        for (int i = 0; i < 199; ++i) seen.push_back(i);
        Json stored{{"keep_me", {{"nested", "caf\u00e9"}}},
                    {"last_checked", "2026-01-01T00:00:00Z"},
                    {"seen_ids", seen}};
        f.home.write(".config/orvenmark-comfyui-bridge/notifications.json", stored.dump());
        f.answer(R"([{"id": 5}, {"id": "n1", "message": "no title"}, {"id": "n2", "title": null},
                     {"id": "n3", "title": "Caf\u00e9 <b>&</b>", "message": "line one\nline two"}])");
        QCOMPARE(f.poll(), 3);
        const Json state = f.state();
        QCOMPARE(state["seen_ids"].size(), std::size_t(200));
        QCOMPARE(state["seen_ids"][0], Json(2));  // the two oldest are gone
        QCOMPARE(state["seen_ids"][197], Json("n1"));
        QCOMPARE(state["seen_ids"][199], Json("n3"));
        QCOMPARE(state["keep_me"], stored["keep_me"]);
        QCOMPARE(state.begin().key(), std::string("keep_me"));  // members keep their order
        const std::string bytes = f.state_bytes();
        QVERIFY(bytes.find("\n  \"keep_me\": {\n    \"nested\": \"caf\\u00e9\"") != std::string::npos);
        QCOMPARE(std::filesystem::status(f.state_path()).permissions() & std::filesystem::perms::all,
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // A missing or null title falls back to the app's name, and a missing message becomes
        // empty, as for n2. Markup and line breaks reach the tray unchanged.
        QTRY_COMPARE(tray.shown,
                     (QStringList{"Orvenmark|no title|5000", "Orvenmark||5000",
                                  QString::fromUtf8("Caf\u00e9 <b>&</b>|line one\nline two|5000")}));
    }

    void answers_with_nothing_leave_the_record_untouched_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("log");
        QTest::newRow("empty list") << 200 << "[]"
                                    << "";
        // A list wrapped in an object is not unpacked, so id 1 inside it is not shown.
        QTest::newRow("object") << 200 << R"({"notifications": [{"id": 1}]})"
                                << "";
        QTest::newRow("only non-objects") << 200 << R"([1, "two", null])"
                                          << "";
        QTest::newRow("not JSON") << 200 << "<html>"
                                  << "Failed to fetch notifications: the answer is not JSON";
        QTest::newRow("server error") << 500 << R"([{"id": 1}])"
                                      << "Failed to fetch notifications: HTTP 500";
    }
    void answers_with_nothing_leave_the_record_untouched() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, log);
        Fixture f;
        const std::string stored = "{\"last_checked\": \"2026-01-01T00:00:00Z\", \"seen_ids\": [1]}";
        f.home.write(".config/orvenmark-comfyui-bridge/notifications.json", stored);
        f.answer(body.toStdString(), status);
        QCOMPARE(f.poll(), 0);
        QCOMPARE(f.service.request_count(), std::size_t(1));
        // Compared byte by byte: not even last_checked moves. An answer whose items have all been
        // seen differs, as there the record is rewritten with the new time.
        QCOMPARE(f.state_bytes(), stored);
        std::lock_guard lock(g_log_mutex);
        // Where the row names a text, exactly one line must contain it; rows with an empty text
        // make no claim about the log.
        if (!log.isEmpty()) QVERIFY2(g_log.filter(log).size() == 1, qPrintable(g_log.join('\n')));
    }

    void a_poll_while_one_runs_answers_zero_without_a_request() {
        Fixture f;
        testkit::FakeTools tools;  // no tray: shown through the system tool, a fake that does nothing
        tools.add("notify-send", "exit 0");
        f.answer(R"([{"id": 1}])");
        // Holds the first poll inside its request long enough for the second call to overlap it.
        f.service.set_delay("GET", "/api/notifications", 600ms);
        // Declared after f and tools: the future from std::async waits in its destructor, so the
        // worker is finished before they go, even if a check returns early.
        auto first = std::async(std::launch::async, [&] { return f.poll(); });
        // The first poll has certainly begun once its request has arrived; without this wait the
        // second call might run first.
        QVERIFY(f.service.wait_for_requests(1));
        QCOMPARE(f.poll(), 0);
        QCOMPARE(first.get(), 1);
        QCOMPARE(f.service.request_count(), std::size_t(1));
        QCOMPARE(f.poll(), 0);  // over: the next call polls again (and finds 1 seen)
        QCOMPARE(f.service.request_count(), std::size_t(2));
    }

    void registration_answers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("failure");  // logged as a failed registration
        QTest::newRow("ok true") << 200 << R"({"ok": true, "id": 3})" << true << false;
        QTest::newRow("ok false") << 200 << R"({"ok": false})" << false << false;
        QTest::newRow("no ok") << 200 << R"({"registered": true})" << false << false;
        QTest::newRow("ok not a boolean") << 200 << R"({"ok": "yes"})" << false << false;
        // An ok inside an array does not count. An answer of the wrong shape is logged as a
        // failure, whereas an object without ok true is only a refusal and is not.
        QTest::newRow("not an object") << 200 << R"([{"ok": true}])" << false << true;
        // The status outweighs the body: ok true sent with a 503 is still a failed registration.
        QTest::newRow("server error") << 503 << R"({"ok": true})" << false << true;
    }
    void registration_answers() {
        QFETCH(int, status);
        QFETCH(QString, answer);
        QFETCH(bool, ok);
        QFETCH(bool, failure);
        Fixture f;
        f.service.reply("POST", "/api/devices/register", status, answer.toStdString());
        QCOMPARE(notifications::register_device("a@b.c", kKey, "0123456789abcdef"), ok);
        const auto request = f.service.requests().front();
        // Compared as text, so the member order and the space after each comma and colon matter.
        // The machine id is sent as given, and an absent token as an empty string.
        QCOMPARE(
            request.body,
            std::string(R"({"platform": "linux", "machine_id": "0123456789abcdef", "device_token": ""})"));
        QCOMPARE(request.header("Content-Type"), std::string("application/json"));
        QCOMPARE(request.header("X-License-Key"), std::string(kKey));
        std::lock_guard lock(g_log_mutex);
        QCOMPARE(g_log.filter("Failed to register device: ").size(), failure ? 1 : 0);
    }

    void registration_body_names_the_platform() {
        QCOMPARE(notifications::device_registration_body(support::Platform::MacOS, "m", "ab12").dump(),
                 std::string(R"({"platform":"macos","machine_id":"m","device_token":"ab12"})"));
        QCOMPARE(notifications::device_registration_body(support::Platform::Windows, "m", "")["platform"],
                 Json("windows"));
        // No push registration outside a macOS build: nothing requested, no token.
        QVERIFY(!notifications::apns_native_registration_enabled());
        notifications::register_for_apns();
        QCOMPARE(notifications::get_apns_token(), std::string());
    }

    void plain_http_elsewhere_sends_nothing() {
        // The fake stands in as the proxy that a request to a remote plain-http host would pass.
        FakeHttpServer proxy;
        // Says ok to whatever arrives, so a registration that did get through would return true
        // and fail the test.
        proxy.reply("*", "*", 200, R"({"ok": true})");
        ScopedEnv http_proxy("http_proxy", proxy.url());
        // Plain http is accepted for the loopback addresses used elsewhere in these tests; this
        // host name is not loopback.
        ScopedEnv base("ORVENMARK_UPDATE_BASE_URL", "http://updates.orvenmark.example");
        TempHome home;
        // The route exists: an ordinary request does reach the proxy.
        support::HttpRequest probe;
        probe.url = "http://updates.orvenmark.example/probe";
        // Proves that the proxy setting works, so that the zero count below means nothing was sent
        // rather than that requests went another way.
        QVERIFY(support::http_request(probe).ok());
        // Drops the probe from the count, which must then stay at zero.
        proxy.clear_requests();

        QCOMPARE(notifications::check_and_show_notifications("a@b.c", kKey), 0);
        QVERIFY(!notifications::register_device("a@b.c", kKey, "0123456789abcdef"));
        QCOMPARE(proxy.request_count(), std::size_t(0));
        QVERIFY(!std::filesystem::exists(home.config_dir() / "notifications.json"));
    }

    void unreadable_record_is_kept_aside() {
        Fixture f;
        RecordingTray tray;
        tray.install();
        // Cut off inside the seen list, so it cannot be parsed.
        const std::string broken = "{\"last_checked\": \"2026-01-01T00:00:00Z\", \"seen_ids\": [1, 2";
        f.home.write(".config/orvenmark-comfyui-bridge/notifications.json", broken);
        f.answer(R"([{"id": 1}])");
        QCOMPARE(f.poll(), 1);  // read as empty: no since, id 1 is new
        QCOMPARE(f.service.requests().front().query, std::string());
        QCOMPARE(f.state()["seen_ids"], Json::array({1}));
        std::vector<std::filesystem::path> aside;
        // Only the start of the kept file's name is matched, as the part after the dash is not
        // fixed here. The copy must hold the broken bytes unchanged and be readable and writable
        // by the owner alone.
        for (const auto& entry : std::filesystem::directory_iterator(f.home.config_dir())) {
            if (entry.path().filename().string().starts_with("notifications.json.unreadable-"))
                aside.push_back(entry.path());
        }
        QCOMPARE(aside.size(), std::size_t(1));
        QCOMPARE(testkit::read_file(aside.front()), broken);
        QCOMPARE(std::filesystem::status(aside.front()).permissions() & std::filesystem::perms::all,
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        std::lock_guard lock(g_log_mutex);
        QCOMPARE(g_log.filter("could not be read; it was kept as").size(), 1);
    }

    void record_is_read_past_a_bom_and_bad_bytes() {
        Fixture f;
        // Begins with the three bytes of a UTF-8 byte order mark. \xFF is never valid in UTF-8 and
        // is dropped on reading, which turns the note into "ab". The literal is split after it
        // because the b would otherwise be taken as another hex digit of the escape.
        f.home.write(".config/orvenmark-comfyui-bridge/notifications.json",
                     "\xEF\xBB\xBF{\"last_checked\": \"2026-02-03T04:05:06Z\", \"note\": \"a\xFF"
                     "b\", \"seen_ids\": []}");
        const Json state = notifications::load_notification_state();
        QCOMPARE(state["last_checked"], Json("2026-02-03T04:05:06Z"));
        QCOMPARE(state["note"], Json("ab"));
    }

    void record_lives_in_the_new_folder_and_leaves_a_legacy_config_alone() {
        TempHome home;
        home.write(".config/brackenfold-comfyui-bridge/config.json", R"({"port": 8290})");
        // Saving creates the new folder. The checks that follow show that its presence alone does
        // not turn the config lookup away from the legacy file.
        notifications::save_notification_state(Json{{"last_checked", ""}, {"seen_ids", Json::array()}});
        QVERIFY(std::filesystem::is_regular_file(home.config_dir() / "notifications.json"));
        QCOMPARE(config::get_config_path(),
                 home.home() / ".config" / "brackenfold-comfyui-bridge" / "config.json");
        QCOMPARE(config::load_config()["port"], Json(8290));
    }

    void without_a_tray_that_shows_messages_the_system_tool_shows_them_data() {
        QTest::addColumn<int>("tray");  // 0 none, 1 one that cannot show messages
        QTest::newRow("no tray") << 0;
        QTest::newRow("tray without messages") << 1;
    }
    void without_a_tray_that_shows_messages_the_system_tool_shows_them() {
        QFETCH(int, tray);
        testkit::FakeTools tools;
        tools.add("notify-send", "exit 0");
        // Stays null in the row without a tray. It lives at function scope so that an installed
        // tray is still there while the wait below runs.
        std::unique_ptr<RecordingTray> mute;
        if (tray == 1) {
            mute = std::make_unique<RecordingTray>(false);
            mute->install();
        }
        // From a worker, as the poll calls it; a title that looks like an option stays a title.
        std::thread([] {
            notifications::show_system_notification("-x", "--urgency=critical \"@\" & <b>");
        }).join();
        // The "--" ends the options, so -x and --urgency=critical after it are read as title and
        // message.
        QTRY_COMPARE(tools.call_lines("notify-send"),
                     std::vector<std::string>{"--app-name=Orvenmark -- -x --urgency=critical \"@\" & <b>"});
        // The joined line cannot show where one argument ends. Four arguments, namely the app
        // name, "--", the title and the message, prove that the message with its spaces and quotes
        // stayed in one piece.
        QCOMPARE(tools.calls("notify-send").front().args.size(), std::size_t(4));
        if (mute) QVERIFY(mute->shown.isEmpty());
    }

    void a_tray_that_shows_messages_gets_them_on_the_ui_thread() {
        testkit::FakeTools tools;
        tools.add("notify-send", "exit 0");
        RecordingTray tray;
        tray.install();
        // The join keeps the UI thread from running its event loop, so the call has to return
        // without waiting for the tray to show the message.
        std::thread([] { notifications::show_system_notification("T", "M"); }).join();
        QTRY_COMPARE(tray.shown, QStringList{"T|M|5000"});
        QVERIFY(tray.on_ui_thread);
        QVERIFY(tools.calls("notify-send").empty());
    }

    void a_failing_system_tool_is_logged_and_ignored() {
        testkit::FakeTools tools;
        tools.add("notify-send", "exit 3");
        notifications::show_system_notification("T", "M");  // from the UI thread: the tool runs beside it
        QTRY_COMPARE(tools.calls("notify-send").size(), std::size_t(1));
        // The exit status is logged some time after the tool was called, hence a second wait. The
        // lambda holds the lock for one look only; keeping it throughout the wait would block
        // record_log() from adding the line.
        QTRY_VERIFY(([] {
            std::lock_guard lock(g_log_mutex);
            return g_log.contains("orvenmark.notifications: Failed to show Linux notification");
        }()));
    }

    void system_commands_data() {
        QTest::addColumn<int>("platform");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("argv");
        QTest::addColumn<QString>("input");  // stdin, or for Windows the two environment values
        QTest::newRow("linux") << int(support::Platform::Linux) << "-t"
                               << "a \"b\""
                               << QStringList{"notify-send", "--app-name=Orvenmark", "--", "-t", "a \"b\""}
                               << "";
        QTest::newRow("macos: quotes and backslashes escaped")
            << int(support::Platform::MacOS) << "Say \"hi\""
            << "C:\\path\\ \"@x" << QStringList{"osascript"}
            << "display notification \"C:\\\\path\\\\ \\\"@x\" with title \"Say \\\"hi\\\"\"";
        QTest::newRow("windows: texts as XML data, never in the script")
            << int(support::Platform::Windows) << "<b>&'"
            << "\"@ line\nnext" << QStringList{"powershell", "-NoProfile", "-Command"}
            << "&lt;b&gt;&amp;&apos;|&quot;@ line\nnext";
    }
    void system_commands() {
        QFETCH(int, platform);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(QStringList, argv);
        QFETCH(QString, input);
        const auto command = notifications::system_notification_command(
            support::Platform(platform), title.toStdString(), message.toStdString());
        QStringList got;
        for (const auto& a : command.argv) got << QString::fromStdString(a);
        if (platform == int(support::Platform::Windows)) {
            // Only the first three arguments are in the table; the last is the script, checked
            // separately against the fixed text.
            QCOMPARE(got.mid(0, 3), argv);
            QCOMPARE(command.argv.back(), notifications::windows_toast_script());
            QVERIFY(command.argv.back().find(title.toStdString()) == std::string::npos);
            // The two texts travel in the environment, already escaped for XML, and are joined
            // with a bar here to fit the single input column.
            QCOMPARE(QString::fromStdString(command.env.at("ORVENMARK_TOAST_TITLE") + "|" +
                                            command.env.at("ORVENMARK_TOAST_MESSAGE")),
                     input);
            QCOMPARE(command.timeout, std::chrono::milliseconds(10000));
            QCOMPARE(command.failure_log, std::string("Failed to show Windows notification"));
        } else {
            QCOMPARE(got, argv);
            QCOMPARE(QString::fromStdString(command.stdin_data), input);
            QCOMPARE(command.timeout, std::chrono::milliseconds(5000));
        }
    }
};

// Creates the application object before the slots run; the tray's thread check and the event loop
// behind the waits depend on it.
QTEST_MAIN(TestNotifications)
#include "test_notifications.moc"
