// The loopback API's start and stop: one server, a held port, a stop that does not wait for work in progress.
#include "local_api_fixture.h"

using namespace local_api_fixture;

// Checks starting and stopping the loopback server, through the process-wide start and stop
// functions and through server objects. The stop tests first park a request at a fake ComfyUI that
// answers late, wait until it has arrived, and then time stop() against a limit far below that
// delay. Client threads have to be joined before their results are read.
class TestLocalApiLifecycle : public QObject {
    Q_OBJECT
private slots:
    void starting_twice_keeps_one_server_and_a_held_port_refuses() {
        TempHome home;
        save_running_state();
        const int port = testkit::free_tcp_port();
        QVERIFY(service::start_manager_api_server(port));
        // Starting again on the same port reports success and leaves the server answering.
        QVERIFY(service::start_manager_api_server(port));
        const RawHttpReply reply = testkit::raw_http_exchange(
            port, testkit::raw_http_request("GET", "/orvenmark/figma/session", port));
        QCOMPARE(reply.status, 200);
        service::stop_manager_api_server();
        // A second stop must be harmless.
        service::stop_manager_api_server();
        QVERIFY(!testkit::raw_http_exchange(port, testkit::raw_http_request("GET", "/", port), 2s).received);
        QVERIFY(service::start_manager_api_server(port));  // a stopped server starts again
        service::stop_manager_api_server();

        FakeHttpServer holder;  // another program on the port
        QVERIFY(!service::start_manager_api_server(holder.port()));
        // Asked twice because a failed start must not be remembered as a running server, which
        // would make the second call succeed.
        QVERIFY(!service::start_manager_api_server(holder.port()));
        ManagerApiOptions options;
        options.port = holder.port();
        ManagerApiServer second(options);
        QVERIFY(!second.start());
        QVERIFY(!second.running());
    }

    void stop_does_not_wait_for_requests_in_progress() {
        Api api;
        api.comfy.reply("GET", "/history/slow", 200, "{}");
        api.comfy.set_delay("GET", "/history/slow", 3000ms);
        const std::string token = api.session();
        std::thread slow([&] { api.get("/orvenmark/figma/history/slow", token); });
        // Without this wait, stop() could run before the request is in progress and the test would
        // prove nothing.
        QVERIFY(api.comfy.wait_for_requests(1));
        const auto began = std::chrono::steady_clock::now();
        api.server->stop();
        const auto took = std::chrono::steady_clock::now() - began;
        // Joined after the time is taken, so the client's own wait is not counted, and before the
        // checks, since a failed check returns and destroying a joinable thread ends the process.
        slow.join();
        QVERIFY(took < 1000ms);
        QVERIFY(!api.server->running());
    }

    void a_full_worker_pool_does_not_hold_up_stop() {
        TempHome home;
        FakeHttpServer comfy;
        comfy.reply("GET", "/history/slow", 200, "{}");
        comfy.set_delay("GET", "/history/slow", 2500ms);
        save_running_state(comfy.url());
        ManagerApiOptions options;
        options.port = 0;
        options.limits.worker_threads = 1;
        ManagerApiServer server(options);
        QVERIFY(server.start());
        const int port = server.port();
        const auto session = testkit::raw_http_exchange(
            port, testkit::raw_http_request("GET", "/orvenmark/figma/session", port));
        const std::string token = json_of(session)["token"].get<std::string>();

        // Declared before the threads that write to it, so it outlives them; 0 stands for no
        // reply.
        std::vector<int> statuses(3, 0);
        // A failed check returns early, so the destructor joins whatever is still running.
        struct Joined : std::vector<std::thread> {
            ~Joined() {
                for (auto& t : *this)
                    if (t.joinable()) t.join();
            }
        } clients;
        clients.emplace_back([&] {  // holds the only worker
            statuses[0] = testkit::raw_http_exchange(
                              port, testkit::raw_http_request("GET", "/orvenmark/figma/history/slow", port,
                                                              {"Authorization: Bearer " + token}))
                              .status;
        });
        // The slow request must hold the worker before the other two arrive, or one of them could
        // be served first.
        QVERIFY(comfy.wait_for_requests(1));
        for (int i = 1; i <= 2; ++i) {  // both wait for the one worker
            clients.emplace_back([&, i] {
                statuses[i] = testkit::raw_http_exchange(
                                  port, testkit::raw_http_request("GET", "/orvenmark/figma/session", port))
                                  .status;
            });
        }
        // Long enough for both to connect, yet well short of the 2500 ms for which the worker is
        // held.
        QTest::qWait(300);
        QCOMPARE(statuses, (std::vector<int>{0, 0, 0}));  // the pool is bounded: nobody was served yet
        const auto began = std::chrono::steady_clock::now();
        server.stop();
        // Over 2 s of the delay may remain here, so waiting for the worker would break the limit.
        QVERIFY(std::chrono::steady_clock::now() - began < 1000ms);
        for (auto& client : clients) client.join();
        clients.clear();
        // The request in progress is answered; the requests waiting for a worker are closed unanswered.
        QCOMPARE(statuses, (std::vector<int>{200, 0, 0}));
    }
};

QTEST_GUILESS_MAIN(TestLocalApiLifecycle)
#include "test_local_api_lifecycle.moc"
