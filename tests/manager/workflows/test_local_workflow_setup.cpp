/*
 * Runs the local workflow setup end to end against fake HTTP servers, a fake git and temporary
 * folders. Setup writes a manifest, resolves it into the run's inputs and collects log lines and
 * progress reports; a test then checks the returned error (empty on success), those records, the
 * files on disk and the requests the servers saw. The manifest has to be written before run is
 * called, because run resolves it at once. The later tests exercise the neighbouring parts on
 * their own: the restart handshake, deletion of a workflow's assets and the registry of active
 * runs.
 */
#include "manager/app/bridge_dir.h"
#include "manager/service/figma_payloads.h"
#include "manager/workflows/local_workflow_setup.h"
#include "manager/workflows/workflow_cache.h"
#include "support/sha256.h"
#include "testkit/fake_http_server.h"
#include "testkit/fake_tools.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <atomic>

using namespace orvenmark;
using namespace orvenmark::local_workflow_setup;
using support::Json;
using testkit::FakeHttpServer;
namespace fs = std::filesystem;

namespace {

// The workflow "wf" of a bridge folder, its engine folder and what a run reported.
struct Setup {
    // Declared first because bridge and comfy are built from it during initialisation.
    testkit::TempHome home;
    fs::path bridge = home.home() / "bridge";
    fs::path comfy = home.home() / "comfy";
    // Lines and reports pile up over several runs of one Setup, so a test that runs twice clears
    // them in between.
    std::vector<std::string> lines;
    // The number is a fraction of the current step, 1.0 being complete, and is absent where no
    // fraction applies.
    std::vector<std::pair<std::string, std::optional<double>>> reports;
    // A test may replace this before calling run; the hook looks it up at each call.
    std::function<bool()> cancel = [] { return false; };

    // The id is forced to "wf" to match the entry that run builds, so callers leave it out.
    void manifest(const Json& workflow) const {
        Json entry = workflow;
        entry["id"] = "wf";
        testkit::write_file(bridge / "workflows" / "manifest.json",
                            Json{{"local_workflows", Json::array({entry})}}.dump());
    }
    // The default address has no engine behind it, so the runtime check ends in a warning and the
    // run can still succeed. Download tests therefore need no engine.
    std::string run(const std::string& url = "http://127.0.0.1:1", bool managed = true,
                    std::string token = {}, SetupHooks hooks = {}) {
        SetupInputs in;
        // The models and nodes are resolved from the same object that the run receives, so lists
        // and requirements cannot disagree.
        auto req = std::make_shared<LocalWorkflowRequirements>(
            Json{{"id", "wf"}, {"source", "OrvenmarkLocal"}}, bridge, comfy, "nvidia");
        in.requirements = req;
        in.models = req->resolve_models();
        in.custom_nodes = req->resolve_custom_nodes();
        in.token = std::move(token);
        in.managed_active = managed;
        in.engine_url = url;
        in.hf_host = "localhost";
        in.stall_timeout = std::chrono::milliseconds(5000);
        // These three hooks overwrite whatever the caller passed. The others, such as
        // restart_managed, reach the run unchanged.
        hooks.log = [this](const std::string& line) { lines.push_back(line); };
        hooks.progress = [this](const std::string& text, std::optional<double> f) {
            reports.emplace_back(text, f);
        };
        hooks.cancelled = [this] { return cancel(); };
        return run_local_setup(in, hooks);
    }
    // Compares whole lines, so counters such as (1/2) have to match as well.
    bool logged(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    fs::path model(const std::string& file) const { return comfy / "models" / "checkpoints" / file; }
};

// The first address becomes url and the rest become fallback_urls, in the order they are to be
// tried. The list must not be empty, as at(0) would throw. Keys in extra are set last and override
// the defaults.
Json entry_spec(const std::string& file, std::vector<std::string> urls, Json extra = Json::object()) {
    Json s{{"dest", "checkpoints"}, {"filename", file}, {"url", urls.at(0)}};
    urls.erase(urls.begin());
    s["fallback_urls"] = urls;
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
}

// A model host whose path /cut announces 1 MiB and closes after half of it.
void serve_cut(FakeHttpServer& server) {
    // The response announces 1,048,576 bytes. The first call, at offset 0, sends 524,288 of them;
    // the next call arrives with that offset and returns false, which breaks the connection off
    // before the announced length is reached.
    server.route("GET", "/cut", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1 << 20, "application/octet-stream",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= (1 << 19)) return false;
                                     const std::string half(1 << 19, 'x');
                                     sink.write(half.data(), half.size());
                                     return true;
                                 });
    });
}

// Keeps the order of arrival and any repeats, so a test can show which sources were tried and how
// often.
std::vector<std::string> paths(const FakeHttpServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
}

}  // namespace

// The tests share no Setup or server; where one touches process-wide state, it uses its own run id
// or resets the value itself.
class TestLocalWorkflowSetup : public QObject {
    Q_OBJECT

private slots:
    void fallback_after_404() {
        Setup s;
        FakeHttpServer host;
        host.reply("GET", "/good", 200, "model-bytes", "application/octet-stream");
        // No reply is set up for /missing, so the server answers it with an error and the run
        // moves on to /good.
        s.manifest(Json{{"models", {entry_spec("m.bin", {host.url("/missing"), host.url("/good")})}}});
        QCOMPARE(s.run(), std::string());
        QCOMPARE(testkit::read_file(s.model("m.bin")), std::string("model-bytes"));
        // The download is written under a .part name, which must be gone once the file has its
        // final name.
        QVERIFY(!fs::exists(s.model("m.bin.part")));
        // This counter is over the sources of one model, whereas the (1/1) below counts models.
        QVERIFY(s.logged("[RUN] Retrying m.bin via fallback (2/2)"));
        QVERIFY(s.logged("[OK] Downloaded m.bin (1/1)"));
        QVERIFY(s.logged("[OK] Setup completed."));
        // The check of the runtime nodes comes after the downloads, and it is reported even when
        // no engine answers.
        QCOMPARE(s.reports.back().first, std::string("Verifying runtime nodes..."));
        for (const auto& r : host.requests())
            QCOMPARE(r.header("User-Agent"), std::string("OrvenmarkManager"));
    }

    // A cut body or a wrong digest: that source fails and leaves nothing, the next one is tried.
    void unverified_bodies_leave_nothing_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("sha256");
        QTest::newRow("cut halfway") << "/cut"
                                     << "";
        QTest::newRow("wrong digest") << "/good" << QString(64, QLatin1Char('0'));
    }
    // The second source, /other, has no reply set up either. Both sources fail, so the run must
    // return an error and leave neither the model nor its .part file.
    void unverified_bodies_leave_nothing() {
        QFETCH(QString, path);
        QFETCH(QString, sha256);
        Setup s;
        FakeHttpServer host;
        serve_cut(host);
        host.reply("GET", "/good", 200, "model-bytes", "application/octet-stream");
        Json extra = Json::object();
        // The cut row carries no digest, so there the short length alone has to give the bad body
        // away.
        if (!sha256.isEmpty()) extra["sha256"] = sha256.toStdString();
        s.manifest(Json{
            {"models", {entry_spec("m.bin", {host.url(path.toStdString()), host.url("/other")}, extra)}}});
        const std::string error = s.run();
        QVERIFY2(!error.empty(), "the run must fail");
        QVERIFY(!fs::exists(s.model("m.bin")));
        QVERIFY(!fs::exists(s.model("m.bin.part")));
        // The exact list shows one attempt per source, in order, with no repeat of the failed one.
        QCOMPARE(paths(host), (std::vector<std::string>{path.toStdString(), "/other"}));
        QVERIFY(!s.logged("[OK] Setup completed."));
    }

    void verified_digest_and_progress() {
        Setup s;
        FakeHttpServer host;
        // 3 << 20 is 3,145,728 bytes, exactly 3 MB, which is why the final report can read 3/3 MB.
        const std::string body(3 << 20, 'm');
        host.reply("GET", "/big", 200, body, "application/octet-stream");
        // The digest is computed from the body itself and the size is declared too, so both checks
        // have to pass.
        s.manifest(Json{{"models",
                         {entry_spec("a.bin", {host.url("/big")},
                                     Json{{"sha256", support::sha256_hex(body)}, {"size", body.size()}})}}});
        QCOMPARE(s.run(), std::string());
        QCOMPARE(fs::file_size(s.model("a.bin")), body.size());
        // The last download report is the whole file at the end of the model.
        auto it = std::find_if(s.reports.rbegin(), s.reports.rend(),
                               [](const auto& r) { return r.first.rfind("Downloading a.bin — ", 0) == 0; });
        // The search ran backwards from the newest report, so a hit is the last one for this
        // model; rend() would mean that no progress was reported.
        QVERIFY(it != s.reports.rend());
        QCOMPARE(it->first, std::string("Downloading a.bin — 3/3 MB (100%)"));
        // A report without a fraction becomes -1 and fails the comparison.
        QCOMPARE(it->second.value_or(-1), 1.0);
    }

    void token_goes_only_to_the_hub_data() {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("error");
        // The same 401 gives two messages: without a token the user is told that access was
        // denied, while with one the plain HTTP status is shown.
        QTest::newRow("no token") << "" << HF_ACCESS_DENIED;
        QTest::newRow("token") << "secret-token"
                               << "HTTP 401 Unauthorized";
    }
    void token_goes_only_to_the_hub() {
        QFETCH(QString, token);
        QFETCH(QString, error);
        Setup s;
        FakeHttpServer other, hub;
        other.reply("GET", "/m", 404, "no");
        hub.reply("GET", "/m", 401, "denied");
        // Spelt with localhost to match hf_host, although both servers run on the same machine.
        // The host name alone decides who gets the token.
        const std::string hub_url = "http://localhost:" + std::to_string(hub.port()) + "/m";
        // The hub comes second, so the token is already available to the run while the other host
        // is being asked, and the returned error is that of the last source.
        s.manifest(Json{{"models", {entry_spec("m.bin", {other.url("/m"), hub_url})}}});
        QCOMPARE(QString::fromStdString(s.run("http://127.0.0.1:1", true, token.toStdString())), error);
        QVERIFY(!other.requests().front().has_header("Authorization"));
        const auto sent = hub.requests().front().header("Authorization");
        // Without a token no Authorization header is sent, and reading the absent header gives an
        // empty string.
        QCOMPARE(QString::fromStdString(sent), token.isEmpty() ? QString() : "Bearer " + token);
        // The token must not show up in any log line, even though the request that carried it
        // failed.
        for (const auto& line : s.lines) QVERIFY(line.find("secret-token") == std::string::npos);
    }

    void cancel_in_the_second_of_three() {
        Setup s;
        FakeHttpServer host;
        host.reply("GET", "/a", 200, "first", "application/octet-stream");
        // The body is 8 MiB in chunks of 64 KiB, which makes 128 chunks with a pause of 20 ms
        // after each. The transfer takes more than two seconds, long enough for the cancel to
        // arrive in the middle of it.
        host.route("GET", "/b", [&host](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(8 << 20, "application/octet-stream",
                                     [&host](size_t, size_t, httplib::DataSink& sink) {
                                         const std::string chunk(64 << 10, 'b');
                                         sink.write(chunk.data(), chunk.size());
                                         return host.pause(std::chrono::milliseconds(20));
                                     });
        });
        host.reply("GET", "/c", 200, "third", "application/octet-stream");
        s.manifest(Json{{"models",
                         {entry_spec("a.bin", {host.url("/a")}), entry_spec("b.bin", {host.url("/b")}),
                          entry_spec("c.bin", {host.url("/c")})}}});
        // Turns true with the first progress report for b.bin, so the cancel falls inside that
        // download and not between two models.
        s.cancel = [&s] {
            return std::any_of(s.reports.begin(), s.reports.end(),
                               [](const auto& r) { return r.first.rfind("Downloading b.bin — ", 0) == 0; });
        };
        // A cancel returns a fixed marker instead of an error text, so callers can tell it from a
        // failure.
        QCOMPARE(s.run(), std::string(bridge::DOWNLOAD_CANCELLED_SENTINEL));
        // What was finished before the cancel stays, the partial file goes, and the third model is
        // never requested.
        QCOMPARE(testkit::read_file(s.model("a.bin")), std::string("first"));
        QVERIFY(!fs::exists(s.model("b.bin")));
        QVERIFY(!fs::exists(s.model("b.bin.part")));
        QCOMPARE(paths(host), (std::vector<std::string>{"/a", "/b"}));
    }

    // The addresses have no server behind them, so a successful run shows that nothing had to be
    // downloaded.
    void present_and_aliased_models() {
        Setup s;
        testkit::write_file(s.model("have.bin"), "x");
        testkit::write_file(s.model("old-name.bin"), "alias");
        // new.bin is missing under its own name, but the file listed in its aliases exists and is
        // used to provide it.
        s.manifest(Json{
            {"models",
             {entry_spec("have.bin", {"http://127.0.0.1:1/none"}),
              entry_spec("new.bin", {"http://127.0.0.1:1/none"}, Json{{"aliases", {"old-name.bin"}}})}}});
        QCOMPARE(s.run(), std::string());
        QVERIFY(s.logged("[OK] have.bin already installed (1/2)"));
        QVERIFY(s.logged("[OK] new.bin already installed via alias (old-name.bin) (2/2)"));
        // The bytes must be readable under the new name, since workflows refer to that one.
        QCOMPARE(testkit::read_file(s.model("new.bin")), std::string("alias"));
    }

    void bad_model_entries_fail_the_run_data() {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("error");
        QTest::newRow("climbs out") << R"({"dest":"../../x","filename":"m.bin","url":"http://h/m"})"
                                    << "Invalid model entry: m.bin";
        // Without a filename the message falls back to the word "model" in its place.
        QTest::newRow("no file name") << R"({"dest":"a","url":"http://h/m"})"
                                      << "Invalid model entry: model";
        // The path is valid here, so the entry gets past the path check and fails for lack of an
        // address.
        QTest::newRow("no source") << R"({"dest":"a","filename":"m.bin"})"
                                   << "Missing download URL for m.bin";
    }
    void bad_model_entries_fail_the_run() {
        QFETCH(QString, model);
        QFETCH(QString, error);
        Setup s;
        s.manifest(Json{{"models", {Json::parse(model.toStdString())}}});
        QCOMPARE(QString::fromStdString(s.run()), error);
        // From comfy/models, "../../x" leads to the home folder's x; nothing may have been created
        // there.
        QVERIFY(!fs::exists(s.home.home() / "x"));
    }

    // With managed set to false the engine belongs to the user. The run then installs no packs
    // into it and fails with instructions when node types are missing.
    void external_engine_with_missing_types() {
        Setup s;
        testkit::FakeTools tools;
        // The fake git would fail if it were called, and it records its calls for the last check.
        tools.add("git", "exit 1");
        FakeHttpServer engine;
        engine.reply("GET", "/system_stats", 200, "{}");
        engine.reply("GET", "/object_info", 200, R"({"Other": {}})");
        // Seven types are missing but the message lists six. The four dots after T6 are the
        // ellipsis followed by the full stop of the sentence.
        s.manifest(Json{{"custom_nodes", {"https://example.com/u/Pack"}},
                        {"required_nodes", {"T1", "T2", "T3", "T4", "T5", "T6", "T7"}}});
        const std::string error = s.run(engine.url(), false);
        QCOMPARE(error,
                 "Runtime node check failed on Local ComfyUI. Missing node(s): T1, T2, T3, T4, T5, T6.... "
                 "Install these custom nodes into the active Local ComfyUI runtime (" +
                     engine.url() +
                     "), then restart that Local ComfyUI instance. Or switch Engine Source to Orvenmark "
                     "ComfyUI and run Repair Setup there.");
        QCOMPARE(tools.calls("git").size(), size_t(0));
    }

    // The managed engine: the pack is cloned (fake git), the engine knows the new types only after
    // the restart, and the run passes after it.
    void managed_engine_restarts() {
        Setup s;
        testkit::FakeTools tools;
        // The loop leaves the last argument in dest, which is where git clone takes its target
        // folder, and creating that folder stands for the clone.
        tools.add("git", "dest=''\nfor a in \"$@\"; do dest=\"$a\"; done\nmkdir -p \"$dest\"\n");
        // Atomic because the hook sets it during the run while the server's handler may read it on
        // another thread.
        std::atomic<bool> restarted{false};
        FakeHttpServer engine;
        engine.reply("GET", "/system_stats", 200, "{}");
        const fs::path nodes = s.comfy / "custom_nodes";
        engine.route("GET", "/object_info", [&](const httplib::Request&, httplib::Response& res) {
            Json info{{"KSampler", Json::object()}};
            // With an error code the iterator does not throw when custom_nodes does not exist yet;
            // the loop just has nothing to visit.
            std::error_code ec;
            if (restarted)
                for (const auto& e : fs::directory_iterator(nodes, ec))
                    info[e.path().filename().string()] = Json::object();
            res.set_content(info.dump(), "application/json");
        });
        s.manifest(Json{{"custom_nodes", {"https://example.com/u/Pack.git"}}, {"required_nodes", {"Pack"}}});
        SetupHooks hooks;
        int restarts = 0;
        // The returned pair holds success and an error text. Setting the flag makes the next
        // /object_info reply include the installed pack.
        hooks.restart_managed = [&] {
            ++restarts;
            restarted = true;
            return std::make_pair(true, std::string());
        };
        QCOMPARE(s.run(engine.url(), true, {}, hooks), std::string());
        // One restart is enough: the check fails, the engine restarts, and the second check
        // passes.
        QCOMPARE(restarts, 1);
        QVERIFY(s.logged("[OK] Installed Pack (1/1)"));
        QVERIFY(s.logged("[WARN] Runtime missing node(s): Pack"));
        QVERIFY(s.logged("[OK] Runtime node verification passed after restart."));
        QCOMPARE(s.lines.back(), std::string("[OK] Setup completed."));
        // A second run finds the pack present and the engine complete.
        s.lines.clear();
        // The hooks are passed by value, so the same object serves again. The flag is still set,
        // so the engine knows Pack at the first check.
        QCOMPARE(s.run(engine.url(), true, {}, hooks), std::string());
        QVERIFY(s.logged("[OK] Pack already installed (1/1)"));
        QVERIFY(s.logged("[OK] Runtime node verification passed."));
    }

    // Required type X cannot be checked without an engine, and that alone does not fail the setup.
    // The workflow file is still copied into the cache at the end.
    void unreachable_engine_only_warns_and_caches() {
        Setup s;
        testkit::write_file(s.bridge / "workflows" / "wf.json", R"({"nodes": []})");
        s.manifest(Json{{"required_nodes", {"X"}}});
        QCOMPARE(s.run("http://127.0.0.1:1"), std::string());
        QVERIFY(s.logged(
            "[WARN] Runtime node verification skipped: ComfyUI not reachable at http://127.0.0.1:1"));
        QVERIFY(workflow_cache::load_cached_workflow("wf").has_value());
    }

    void restart_handshake_data() {
        QTest::addColumn<int>(
            "mode");  // 0 never answers, 1 refused, 2 issued and engine up, 3 engine stays down
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");
        QTest::newRow("no answer") << 0 << false << "Timed out requesting managed ComfyUI restart.";
        QTest::newRow("refused") << 1 << false << "Engine controls unavailable.";
        QTest::newRow("engine up") << 2 << true << "";
        QTest::newRow("engine down")
            << 3 << false << "ComfyUI did not become reachable after restart (http://127.0.0.1:1).";
    }
    void restart_handshake() {
        QFETCH(int, mode);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        FakeHttpServer engine;
        engine.reply("GET", "/system_stats", 200, "{}");
        const std::string url = mode == 3 ? "http://127.0.0.1:1" : engine.url();
        // Limits of a fraction of a second let the rows that wait for a timeout finish quickly.
        RestartLimits limits{std::chrono::milliseconds(200), std::chrono::milliseconds(300),
                             std::chrono::milliseconds(200), std::chrono::milliseconds(50)};
        const auto result = restart_managed_comfyui(
            [&](RestartReply reply) {
                // In mode 0 the request is accepted with true but reply is never called, so the
                // caller has to give up by itself. In the other modes the answer arrives before
                // this function returns.
                if (mode == 1) reply(RestartAnswer{false, "Engine controls unavailable.", {}});
                // The answer carries the engine's address with a trailing slash. In mode 2 only
                // this address has a server behind it, so success shows that it replaces the one
                // passed in. In mode 3 the message prints the address without the slash.
                if (mode >= 2) reply(RestartAnswer{true, {}, url + "/"});
                return true;
            },
            "http://127.0.0.1:1", limits);
        QCOMPARE(result.first, ok);
        QCOMPARE(QString::fromStdString(result.second), message);
    }

    void delete_keeps_shared_models() {
        Setup s;
        // Written by hand because the manifest helper holds a single workflow, and a second one is
        // needed to share a model.
        testkit::write_file(
            s.bridge / "workflows" / "manifest.json",
            Json{{"local_workflows",
                  {Json{{"id", "wf"},
                        {"models", {entry_spec("own.bin", {"u"}), entry_spec("shared.bin", {"u"})}}},
                   Json{{"id", "other"},
                        {"name", "Other Flow"},
                        {"models", {entry_spec("shared.bin", {"u"})}}}}}}
                .dump());
        testkit::write_file(s.model("own.bin"), "1");
        testkit::write_file(s.model("shared.bin"), "2");
        QVERIFY(workflow_cache::save_cached_workflow("wf", Json{{"nodes", Json::array()}}));
        LocalWorkflowRequirements req(Json{{"id", "wf"}, {"source", "OrvenmarkLocal"}}, s.bridge, s.comfy,
                                      "nvidia");
        const DeleteResult result = delete_workflow_assets(req);
        // A kept file is listed with the workflow that still needs it, so the user can see why it
        // was not deleted.
        QCOMPARE(result.kept, std::vector<std::string>{"shared.bin (Other Flow)"});
        QVERIFY(result.failed.empty());
        QVERIFY(!fs::exists(s.model("own.bin")));
        QVERIFY(fs::exists(s.model("shared.bin")));
        // The cached copy saved above goes together with the workflow's own model.
        QVERIFY(!workflow_cache::load_cached_workflow("wf").has_value());
    }

    // Delete removes a cache copy only: with a pack unpacked flat, <id>.json in the data folder's
    // workflows is the pack's own file and nothing would bring it back.
    void delete_keeps_the_flat_pack_file_data() {
        QTest::addColumn<bool>("flat_pack");
        QTest::newRow("pack unpacked flat") << true;
        QTest::newRow("bridge only") << false;
    }
    void delete_keeps_the_flat_pack_file() {
        QFETCH(bool, flat_pack);
        Setup s;
        const fs::path shipped = s.bridge / "workflows";
        // Points a process-wide setting at this test's folder, so it has to be reset before the
        // test ends.
        workflow_cache::detail::set_shipped_workflows_dir_for_tests(shipped);
        const std::string manifest = Json{{"local_workflows", {Json{{"id", "wf"}}}}}.dump();
        testkit::write_file(shipped / "manifest.json", manifest);
        testkit::write_file(shipped / "wf.json", R"({"shipped": 1})");
        const fs::path cached = s.home.data_dir() / "workflows" / "wf.json";
        // A manifest in the data folder is what marks the pack as unpacked there; wf.json is
        // written in both rows and is the same file each time.
        if (flat_pack) testkit::write_file(s.home.data_dir() / "workflows" / "manifest.json", manifest);
        testkit::write_file(cached, R"({"pack": 1})");
        LocalWorkflowRequirements req(Json{{"id", "wf"}, {"source", "OrvenmarkLocal"}}, s.bridge, s.comfy,
                                      "nvidia");
        delete_workflow_assets(req);
        // Reset before the checks, because a failing QCOMPARE returns at once and would leave the
        // setting in place for the next row.
        workflow_cache::detail::set_shipped_workflows_dir_for_tests(std::nullopt);
        // The file survives exactly when the flat pack is present. Without the manifest it is a
        // cache copy and is deleted.
        QCOMPARE(fs::exists(cached), flat_pack);
        QVERIFY(fs::exists(shipped / "wf.json"));
    }

    void one_run_per_workflow() {
        auto first = begin_run("wf-registry");
        QVERIFY(first);
        // While the first run is active, a second one for the same id is refused with an empty
        // result.
        QVERIFY(!begin_run("wf-registry"));
        QCOMPARE(find_run("wf-registry"), first);
        std::vector<RunEvent::Kind> seen;
        first->publish({RunEvent::Kind::Log, "before", std::nullopt, {}});
        // attach returns what was published so far, and the callback receives what follows.
        // "before" is therefore in the history and does not reach seen.
        const auto history = first->attach([&](const RunEvent& e) { seen.push_back(e.kind); });
        QCOMPARE(history.lines, std::vector<std::string>{"before"});
        // Sends the Finished event to whoever is attached and frees the id, so find_run comes back
        // empty and a new run can begin.
        first->finish("");
        QCOMPARE(seen, std::vector<RunEvent::Kind>{RunEvent::Kind::Finished});
        QVERIFY(!find_run("wf-registry"));
        QVERIFY(begin_run("wf-registry"));
    }

    // A card rebuilt as the run ends gets the end once, in its history or as the event; the old
    // card going does not cut the new card off.
    void a_rebuilt_card_gets_the_end() {
        auto run = begin_run("wf-rebuilt");
        QVERIFY(run);
        int old_card = 0;
        std::vector<std::string> new_card;
        const auto first = run->attach([&](const RunEvent&) { ++old_card; });
        const auto second = run->attach([&](const RunEvent& e) { new_card.push_back(e.text); });
        // Detaching uses the handle that attach returned, so the old card removes its own callback
        // and the second one stays connected.
        run->detach(first.attachment);
        run->publish({RunEvent::Kind::Log, "line", std::nullopt, {}});
        QCOMPARE(new_card, std::vector<std::string>{"line"});
        run->detach(second.attachment);
        run->finish("HTTP 404 Not Found");  // nobody attached: the end is kept
        QCOMPARE(old_card, 0);
        int late_events = 0;
        const auto late = run->attach([&](const RunEvent&) { ++late_events; });
        QCOMPARE(late.outcome, std::optional<std::string>("HTTP 404 Not Found"));
        // The line was published before this attach and is replayed from the history.
        QCOMPARE(late.lines, std::vector<std::string>{"line"});
        // An end that is already in the history is not sent again as an event, so the card does
        // not handle it twice.
        QCOMPARE(late_events, 0);
        // The earlier histories are snapshots taken at attach time, so they show no outcome
        // although the run has since finished.
        QVERIFY(!first.outcome && !second.outcome);
    }
};

// No GUI application is created, and the .moc include below is needed because the test class lives
// in this .cpp file.
QTEST_GUILESS_MAIN(TestLocalWorkflowSetup)
#include "test_local_workflow_setup.moc"
