/*
 * Tests how a workflow is handed to a ComfyUI server: the id becomes a file name, the workflow
 * JSON and then an HTML page are uploaded to the server's user data, and the page's address is the
 * result. The pure helpers for slugs, URLs, page text and page addresses are checked on their own,
 * while uploads run against fake servers that refuse, fail or stay silent. The handoff takes its
 * reachability check and clock from a HandoffEngine, which makes file names and outcomes
 * predictable.
 */
#include "manager/workflows/comfy_editor_handoff.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_home.h"

#include <QtTest>

using namespace orvenmark;
using namespace orvenmark::comfy_editor_handoff;
using support::Json;
using testkit::FakeHttpServer;
using namespace std::chrono_literals;

namespace {

// With the clock fixed, uploaded names end in -1700000000123 and can be compared as literals. The
// reachability check answers yes without a request, so it adds nothing to a server's request list.
HandoffEngine engine_at_fixed_clock() {
    HandoffEngine engine;
    engine.check_server = [](const std::string&) { return true; };
    engine.now_ms = [] { return std::int64_t(1700000000123); };
    return engine;
}

// The paths come out decoded and without the query: a URL sent with %2F is listed with plain
// slashes, and overwrite has to be read through param().
QStringList methods_and_paths(const FakeHttpServer& server) {
    QStringList out;
    for (const auto& r : server.requests()) out << QString::fromStdString(r.method + " " + r.path);
    return out;
}

}  // namespace

class TestComfyEditorHandoff : public QObject {
    Q_OBJECT

private slots:
    void slugs_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("slug");
        // Each run of other characters becomes one underscore and those at the ends are dropped: "
        // (" gives "_", while the closing ")!" leaves nothing.
        QTest::newRow("punctuation runs") << "My Workflow (final)!"
                                          << "My_Workflow_final";
        // Trimming removes the dots and leaves an empty slug, so the fixed name "workflow" takes
        // its place.
        QTest::newRow("only dots") << "..."
                                   << "workflow";
        QTest::newRow("empty") << "   "
                               << "workflow";
        QTest::newRow("kept characters") << "a.b_c-d"
                                         << "a.b_c-d";
        QTest::newRow("non-ASCII is one run") << "caf\xC3\xA9 \xE2\x98\x85 x"
                                              << "caf_x";
        // The slashes turn into underscores, giving ".._.._etc_passwd", and trimming the leading
        // dots and underscores leaves "etc_passwd".
        QTest::newRow("path characters") << "../../etc/passwd"
                                         << "etc_passwd";
    }
    void slugs() {
        QFETCH(QString, id);
        QFETCH(QString, slug);
        QCOMPARE(QString::fromStdString(slugify_workflow_id(id.toStdString())), slug);
    }

    // The slashes inside the file path must become %2F so that the server sees one segment after
    // userdata/. The base address works with or without a trailing slash, and the pair holds the
    // /api address first.
    void userdata_urls_encode_one_segment() {
        const auto [api, plain] =
            comfyui_userdata_urls("http://127.0.0.1:8288/", "orvenmark/edit_tmp/My_Workflow_final-17.json");
        QCOMPARE(
            QString::fromStdString(api),
            QString("http://127.0.0.1:8288/api/userdata/orvenmark%2Fedit_tmp%2FMy_Workflow_final-17.json"));
        QCOMPARE(QString::fromStdString(plain),
                 QString("http://127.0.0.1:8288/userdata/orvenmark%2Fedit_tmp%2FMy_Workflow_final-17.json"));
        // A space becomes %20, "~" stays as it is, and the two UTF-8 bytes of the accented letter
        // are encoded one by one.
        QCOMPARE(QString::fromStdString(comfyui_userdata_urls("http://h", "a b~\xC3\xA9").first),
                 QString("http://h/api/userdata/a%20b~%C3%A9"));
    }

    // 404 on both attempts at /api/userdata/, then /userdata/ takes the POST.
    void falls_back_to_plain_userdata() {
        FakeHttpServer server;
        server.reply("*", "/api/userdata/*", 404, "no");
        server.reply("POST", "/userdata/*", 200, "{}");
        // The file name is built from the id, not from the display name "My Flow".
        const HandoffResult result =
            open_workflow_in_comfy(server.url(), "My Flow", "My Workflow (final)!",
                                   Json{{"nodes", Json::array()}}, engine_at_fixed_clock());
        QVERIFY2(result.ok(), result.warning.c_str());
        QCOMPARE(QString::fromStdString(result.page_url),
                 QString::fromStdString(
                     server.url("/userdata/orvenmark%2Fedit_tmp%2FMy_Workflow_final-1700000000123.html")));
        const auto requests = server.requests();
        // The JSON goes first because the page must contain the address that accepted it. The page
        // upload then starts again at /api/userdata/ instead of reusing the prefix that worked,
        // which makes three requests per file.
        QCOMPARE(methods_and_paths(server).join(" | "),
                 QString("POST /api/userdata/orvenmark/edit_tmp/My_Workflow_final-1700000000123.json | "
                         "PUT /api/userdata/orvenmark/edit_tmp/My_Workflow_final-1700000000123.json | "
                         "POST /userdata/orvenmark/edit_tmp/My_Workflow_final-1700000000123.json | "
                         "POST /api/userdata/orvenmark/edit_tmp/My_Workflow_final-1700000000123.html | "
                         "PUT /api/userdata/orvenmark/edit_tmp/My_Workflow_final-1700000000123.html | "
                         "POST /userdata/orvenmark/edit_tmp/My_Workflow_final-1700000000123.html"));
        // Index 2 is the accepted JSON upload and index 5 the accepted page; the others were
        // answered with 404.
        QCOMPARE(QString::fromStdString(requests[2].param("overwrite")), QString("true"));
        QCOMPARE(QString::fromStdString(requests[2].header("Content-Type")),
                 QString("application/json; charset=utf-8"));
        QCOMPARE(QString::fromStdString(requests[2].body), QString("{\n  \"nodes\": []\n}"));
        QCOMPARE(QString::fromStdString(requests[5].header("Content-Type")),
                 QString("text/html; charset=utf-8"));
        // The page fetches the workflow from the URL that took it.
        QVERIFY(requests[5].body.find(
                    server.url("/userdata/orvenmark%2Fedit_tmp%2FMy_Workflow_final-1700000000123.json")) !=
                std::string::npos);
    }

    // Unlike a 404, a 500 does not lead on to PUT or the plain prefix, hence exactly one request.
    void server_error_ends_at_once() {
        FakeHttpServer server;
        server.reply("*", "/api/userdata/*", 500, "boom");
        const UploadResult result =
            upload_comfyui_userdata(server.url(), "orvenmark/edit_tmp/x.json", "{}", "application/json");
        QVERIFY(!result.url);
        QCOMPARE(QString::fromStdString(result.error), QString("ComfyUI user data upload failed: HTTP 500"));
        QCOMPARE(server.request_count(), std::size_t(1));
    }

    // A refused connection does not stop the attempts, and the error lists each of them. Four
    // attempts give four " -> " and three "; " separators between them.
    void refused_connections_are_all_tried() {
        const std::string engine = "http://127.0.0.1:" + std::to_string(testkit::refused_port());
        const UploadResult result =
            upload_comfyui_userdata(engine, "orvenmark/edit_tmp/x.json", "{}", "application/json");
        QVERIFY(!result.url);
        const QString error = QString::fromStdString(result.error);
        QVERIFY2(error.startsWith("ComfyUI user data upload failed. Tried: POST " +
                                  QString::fromStdString(engine) +
                                  "/api/userdata/orvenmark%2Fedit_tmp%2Fx.json?overwrite=true -> "),
                 qPrintable(error));
        QCOMPARE(error.count("; "), 3);
        QCOMPARE(error.count(" -> "), 4);
    }

    // A server that takes the connection and never answers: the read time-out is the upload's
    // own error, with no further attempts.
    void read_timeout_is_its_own_error() {
        testkit::FakeSilentServer silent;
        // The short limit of 300 ms keeps the test quick; the other uploads here leave that
        // argument out.
        const UploadResult result = upload_comfyui_userdata(silent.url(), "orvenmark/edit_tmp/x.json", "{}",
                                                            "application/json", 300ms);
        QVERIFY(!result.url);
        QVERIFY2(!QString::fromStdString(result.error).contains("Tried:"), result.error.c_str());
        QCOMPARE(silent.connection_count(), std::size_t(1));
    }

    void unreachable_engine_and_entry_problems_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("engine_up");
        QTest::addColumn<QString>("warning");
        // The engine is up in the first three rows, so their warnings can come just from the entry
        // or its file.
        QTest::newRow("no path") << ""
                                 << "" << true << "This local workflow is missing its disk path.";
        QTest::newRow("missing file") << "gone.json"
                                      << "" << true << "Could not find the local workflow JSON on disk.";
        QTest::newRow("not JSON") << "bad.json"
                                  << "{" << true << "Could not read the local workflow JSON:\n";
        // The file exists and parses, which leaves the unreachable engine as the sole reason for
        // the warning.
        QTest::newRow("engine down")
            << "ok.json"
            << "{}" << false
            << "Local ComfyUI is not reachable. Start your local ComfyUI first, then try again.";
    }
    void unreachable_engine_and_entry_problems() {
        QFETCH(QString, path);
        QFETCH(QString, content);
        QFETCH(bool, engine_up);
        QFETCH(QString, warning);
        testkit::TempHome home;
        Json entry{{"id", "x"}, {"name", "X"}};
        // An empty path leaves the "path" key out of the entry altogether, and empty content
        // leaves the file unwritten, which is how gone.json comes to be missing.
        if (!path.isEmpty()) {
            entry["path"] = (home.home() / path.toStdString()).string();
            if (!content.isEmpty()) home.write(path.toStdString(), content.toStdString());
        }
        HandoffEngine engine = engine_at_fixed_clock();
        // Replaces the fixed yes with the row's value, so the port in the address below plays no
        // part in whether the engine counts as reachable.
        engine.check_server = [engine_up](const std::string&) { return engine_up; };
        const HandoffResult result = open_local_workflow_in_comfy("http://127.0.0.1:9", entry, engine);
        QVERIFY(!result.ok());
        // Compares the start alone, because the parser's own detail follows "Could not read the
        // local workflow JSON:".
        QVERIFY2(QString::fromStdString(result.warning).startsWith(warning), result.warning.c_str());
    }

    // Markup and line separators in a name stay text: in the title as character references, in
    // the script as a JSON literal that cannot close the element.
    void page_escapes_outside_text() {
        // Mixes tags that would close the title or script, the characters special to HTML and
        // JSON, and U+2028 and U+2029 as UTF-8 bytes.
        const std::string name = "A</title><script>alert(1)</script>&\"'\xE2\x80\xA8\xE2\x80\xA9";
        const std::string html =
            build_comfyui_workflow_editor_html(name, "http://127.0.0.1:8288/userdata/x</script>.json");
        QVERIFY(html.find("<title>Orvenmark Edit: "
                          "A&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;&#x27;") !=
                std::string::npos);
        QCOMPARE(QString::fromStdString(script_string_literal(name)),
                 QString("\"A\\u003c/title\\u003e\\u003cscript\\u003ealert(1)\\u003c/"
                         "script\\u003e\\u0026\\\"'\\u2028\\u2029\""));
        // The workflow address is written into the script as well and needs the same escaping as
        // the name.
        QVERIFY(html.find("x\\u003c/script\\u003e.json") != std::string::npos);
        // Exactly one script and one title element: nothing from outside opened another.
        auto count = [&](const std::string& needle) {
            std::size_t n = 0;
            for (std::size_t at = html.find(needle); at != std::string::npos; at = html.find(needle, at + 1))
                ++n;
            return n;
        };
        QCOMPARE(count("</script>"), std::size_t(1));
        QCOMPARE(count("</title>"), std::size_t(1));
        QCOMPARE(html.find('\xE2', html.find("<script>")), std::string::npos);
        QVERIFY(html.find("Opening local ComfyUI and loading workflow...") != std::string::npos);
        // The page is served from the ComfyUI server it was uploaded to, so "/" loads that
        // server's own editor in the frame.
        QVERIFY(html.find("<iframe id=\"om-editor\" src=\"/\"></iframe>") != std::string::npos);
    }

    // The scheme decides: http and https pass, other schemes and an empty address do not.
    void only_web_pages_open_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("openable");
        QTest::newRow("http") << "http://127.0.0.1:8288/userdata/x.html" << true;
        QTest::newRow("https") << "https://host/x" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("empty") << "" << false;
    }
    void only_web_pages_open() {
        QFETCH(QString, url);
        QFETCH(bool, openable);
        QCOMPARE(is_openable_page_url(url.toStdString()), openable);
    }
};

// The tests need no window system, so a main without a GUI application is enough.
QTEST_GUILESS_MAIN(TestComfyEditorHandoff)
#include "test_comfy_editor_handoff.moc"
