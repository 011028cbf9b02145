#include "manager/engine/comfy_api.h"
#include "testkit/fake_engine.h"
#include "testkit/fake_http_server.h"
#include "testkit/fake_tools.h"
#include "testkit/std_to_string.h"
#include "testkit/temp_home.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace orvenmark;
using orvenmark::testkit::FakeTools;
namespace fs = std::filesystem;

Q_DECLARE_METATYPE(std::string)

namespace {

constexpr const char* kUuid = "3f2a9c1e-7b4d-4e8a-9c2f-0123456789ab";

struct InstallRun {
    std::pair<bool, std::string> result;
    std::vector<std::string> lines;
    bool has_line(const std::string& needle) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    }
};

InstallRun install(const fs::path& comfy, const std::string& url,
                   comfy_api::GitInstallOptions options = comfy_api::GitInstallOptions{}) {
    InstallRun run;
    if (options.clone_timeout > std::chrono::seconds(30)) options.clone_timeout = std::chrono::seconds(30);
    if (options.requirements_timeout > std::chrono::seconds(30))
        options.requirements_timeout = std::chrono::seconds(30);
    run.result = comfy_api::install_custom_node_from_git(
        comfy, url, [&](const std::string& line) { run.lines.push_back(line); }, options);
    return run;
}

// A git that "clones" by making the destination (its last argument), prints a few lines the way git
// does (blank lines and trailing blanks included) and then runs extra.
std::string fake_git(const std::string& extra = "") {
    return "dest=''\nfor a in \"$@\"; do dest=\"$a\"; done\n"
           "echo \"Cloning into '$dest'...   \"\necho ''\n"
           "echo \"GIT_TERMINAL_PROMPT=$GIT_TERMINAL_PROMPT\"\n"
           "mkdir -p \"$dest\"\n" +
           extra;
}

class Workflow {
public:
    explicit Workflow(const std::string& text) { testkit::write_file(path(), text); }
    fs::path path() const { return fs::path(dir_.path().toStdString()) / "workflow.json"; }

private:
    QTemporaryDir dir_;
};

}  // namespace

class TestComfyApi : public QObject {
    Q_OBJECT
private slots:
    void check_server_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("delay_ms");
        QTest::addColumn<bool>("up");
        QTest::newRow("200 is up") << 200 << 0 << true;
        QTest::newRow("204 is not 200") << 204 << 0 << false;
        QTest::newRow("500 is down") << 500 << 0 << false;
        QTest::newRow("slower than the time-out") << 200 << 1500 << false;
    }
    void check_server() {
        QFETCH(int, status);
        QFETCH(int, delay_ms);
        QFETCH(bool, up);
        testkit::FakeHttpServer server;
        server.reply("GET", "/system_stats", status, R"({"system": {}})");
        server.set_delay("GET", "/system_stats", std::chrono::milliseconds(delay_ms));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(comfy_api::check_server(server.url(), 0.4), up);
        QVERIFY(clock.elapsed() < 1400);
        QCOMPARE(server.requests("/system_stats").size(), size_t(1));
    }

    void check_server_without_a_server() {
        QVERIFY(
            !comfy_api::check_server("http://127.0.0.1:" + std::to_string(testkit::free_tcp_port()), 1.0));
        QVERIFY(!comfy_api::check_server("not a url at all", 1.0));
        QVERIFY(!comfy_api::check_server("", 1.0));
    }

    void node_definitions() {
        testkit::FakeHttpServer server;
        server.reply("GET", "/object_info", 200, R"({"KSampler": {"output": ["LATENT"]}, "VAEDecode": {}})");
        const auto defs = comfy_api::get_node_definitions(server.url());
        QCOMPARE(defs.size(), size_t(2));
        QCOMPARE(defs["KSampler"]["output"][0].get<std::string>(), std::string("LATENT"));
        QCOMPARE(comfy_api::get_installed_node_types(server.url()),
                 (std::set<std::string>{"KSampler", "VAEDecode"}));
    }

    void node_definitions_of_the_wrong_kind() {
        testkit::FakeHttpServer server;
        server.reply("GET", "/object_info", 200, "[1, 2]");
        QCOMPARE(comfy_api::get_node_definitions(server.url()), support::Json::object());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, comfy_api::get_installed_node_types(server.url()));
    }

    void node_definition_failures_propagate_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("delay_ms");
        QTest::newRow("error status") << 500 << "{}" << 0;
        QTest::newRow("not json") << 200 << "<html>" << 0;
        QTest::newRow("silent server") << 200 << "{}" << 1500;
    }
    void node_definition_failures_propagate() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(int, delay_ms);
        testkit::FakeHttpServer server;
        server.reply("GET", "/object_info", status, body.toStdString());
        server.set_delay("GET", "/object_info", std::chrono::milliseconds(delay_ms));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, comfy_api::get_node_definitions(server.url(), 0.4));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, comfy_api::get_installed_node_types(server.url(), 0.4));
    }

    void node_definitions_without_a_server() {
        const std::string url = "http://127.0.0.1:" + std::to_string(testkit::free_tcp_port());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, comfy_api::get_node_definitions(url, 1.0));
    }

    void ignorable_types_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("ignorable");
        QTest::newRow("empty") << "" << true;
        QTest::newRow("blank") << "  \t" << true;
        QTest::newRow("uuid") << kUuid << true;
        QTest::newRow("uuid upper case") << QString(kUuid).toUpper() << true;
        QTest::newRow("uuid with blanks") << QString(" %1 ").arg(kUuid) << true;
        QTest::newRow("uuid without hyphens") << QString(kUuid).remove('-') << false;
        QTest::newRow("uuid with a suffix") << QString(kUuid) + "0" << false;
        QTest::newRow("hyphen misplaced") << "3f2a9c1e7-b4d-4e8a-9c2f-0123456789ab" << false;
        QTest::newRow("node type") << "KSampler" << false;
    }
    void ignorable_types() {
        QFETCH(QString, type);
        QFETCH(bool, ignorable);
        QCOMPARE(comfy_api::is_ignorable_node_type(type.toStdString()), ignorable);
    }

    void editor_format_node_types_include_subgraphs() {
        Workflow wf(std::string("\xEF\xBB\xBF") + R"({
          "nodes": [
            {"id": 1, "type": "KSampler", "widgets_values": [1]},
            {"id": 2, "type": "Note"},
            {"id": 3, "type": ")" +
                    kUuid + R"("},
            {"id": 4, "type": "  CLIPTextEncode  "},
            {"id": 5, "type": "   "},
            {"type": "NotANodeWithoutKeys"},
            {"id": 6, "type": 42}
          ],
          "definitions": {"subgraphs": [{"nodes": [{"id": 1, "type": "VAEDecode", "inputs": []},
                                                    {"id": 2, "type": "Reroute", "inputs": []}]}]}
        })");
        QCOMPARE(comfy_api::extract_workflow_node_types(wf.path()),
                 (std::set<std::string>{"KSampler", "CLIPTextEncode", "VAEDecode"}));
    }

    void api_format_node_types() {
        Workflow wf(R"({
          "1": {"class_type": "Note", "inputs": {}},
          "2": {"class_type": " KSampler "},
          "3": {"class_type": null},
          "4": {"inputs": {}},
          "5": "not a node",
          "6": {"class_type": ")" +
                    std::string(kUuid) + R"("},
          "7": {"class_type": 7}
        })");
        // Display-only names count in API format: there they are real nodes.
        QCOMPARE(comfy_api::extract_workflow_node_types(wf.path()),
                 (std::set<std::string>{"Note", "KSampler", "7"}));
        QCOMPARE(comfy_api::extract_node_pack_info(wf.path()).size(), size_t(0));
    }

    void node_pack_ids() {
        Workflow wf(R"({
          "nodes": [
            {"id": 1, "type": "Upscaler", "properties": {"aux_id": "", "cnr_id": "comfy-core"}},
            {"id": 2, "type": "Loader", "properties": {"aux_id": " ann/loader-pack ", "cnr_id": "other"}},
            {"id": 3, "type": "Plain"},
            {"id": 4, "type": "Odd", "properties": "not an object"},
            {"id": 5, "type": "Blank", "properties": {"aux_id": "   "}},
            {"id": 6, "type": ")" +
                    std::string(kUuid) + R"(", "properties": {"cnr_id": "subgraph"}},
            {"id": 7, "type": "Twice", "properties": {"cnr_id": "first"}},
            {"id": 8, "type": "Twice", "properties": {"aux_id": null, "cnr_id": "second"}}
          ]
        })");
        const std::map<std::string, std::optional<std::string>> expected{
            {"Upscaler", "comfy-core"}, {"Loader", "ann/loader-pack"}, {"Plain", std::nullopt},
            {"Odd", std::nullopt},      {"Blank", std::nullopt},       {"Twice", "second"}};
        QCOMPARE(comfy_api::extract_node_pack_info(wf.path()), expected);
    }

    void unreadable_workflows_throw() {
        Workflow broken("{\"nodes\": [");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, comfy_api::extract_workflow_node_types(broken.path()));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, comfy_api::extract_node_pack_info(broken.path()));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 comfy_api::extract_workflow_node_types("/nonexistent/wf.json"));
    }

    void refused_urls_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("message");
        QTest::newRow("plain http") << "http://example.com/u/pack.git"
                                    << "Only HTTPS git URLs are allowed (got http://)";
        QTest::newRow("ssh short form") << "git@example.com:u/pack.git"
                                        << "Only HTTPS git URLs are allowed (got ://)";
        QTest::newRow("file url") << "file:///srv/pack"
                                  << "Only HTTPS git URLs are allowed (got file://)";
        QTest::newRow("no host") << "https:///u/pack"
                                 << "Invalid git URL: no hostname";
        QTest::newRow("only credentials") << "https://user@/u/pack"
                                          << "Invalid git URL: no hostname";
        QTest::newRow("dot dot") << "https://example.com/u/.."
                                 << "Invalid repository name: ..";
        QTest::newRow("dot dot with .git") << "https://example.com/u/...git"
                                           << "Invalid repository name: ..";
        QTest::newRow("dot") << "https://example.com/u/..git"
                             << "Invalid repository name: .";
        QTest::newRow("only .git") << "https://example.com/u/.git.git/"
                                   << "Invalid repository name: ";
    }
    void refused_urls() {
        QFETCH(QString, url);
        QFETCH(QString, message);
        FakeTools tools;
        tools.add("git", fake_git());
        QTemporaryDir comfy;
        const InstallRun run = install(comfy.path().toStdString(), url.toStdString());
        QCOMPARE(run.result, std::make_pair(false, message.toStdString()));
        QCOMPARE(tools.calls("git").size(), size_t(0));
        // Nothing escaped custom_nodes.
        QVERIFY(!fs::exists(fs::path(comfy.path().toStdString()) / "u"));
    }

    void clone_then_requirements_with_the_venv_pip() {
        FakeTools tools;
        tools.add("git", fake_git("printf 'numpy\\n' > \"$dest/requirements.txt\"\n"));
        tools.add("pip", "echo 'pip from PATH'");
        QTemporaryDir dir;
        const fs::path comfy = fs::canonical(dir.path().toStdString());
        const fs::path venv_pip = comfy / ".venv" / "bin" / "pip";
        testkit::write_file(venv_pip, "#!/bin/sh\necho \"venv pip $*\"\necho \"in $(pwd -P)\"\n");
        fs::permissions(venv_pip, fs::perms::owner_all);

        const InstallRun run = install(comfy, "https://example.com/u/Pack.git/");
        QCOMPARE(run.result, std::make_pair(true, std::string("Installed: Pack")));
        const fs::path dest = comfy / "custom_nodes" / "Pack";
        const std::string git = (tools.bin_dir() / "git").string();
        const std::string reqs = (dest / "requirements.txt").string();
        const std::vector<std::string> expected{
            "Cloning https://example.com/u/Pack.git/ -> " + dest.string(),
            "$ " + git + " clone --depth 1 https://example.com/u/Pack.git/ " + dest.string(),
            "Cloning into '" + dest.string() + "'...",
            "GIT_TERMINAL_PROMPT=0",
            "Installing Python requirements from " + reqs,
            "$ " + venv_pip.string() + " install -r " + reqs,
            "venv pip install -r " + reqs,
            "in " + dest.string(),
        };
        QCOMPARE(run.lines, expected);
        QCOMPARE(tools.calls("git").at(0).cwd, (comfy / "custom_nodes").string());
        QCOMPARE(tools.calls("pip").size(), size_t(0));
    }

    void requirements_with_pip_from_path() {
        FakeTools tools;
        tools.add("git", fake_git("printf 'numpy\\n' > \"$dest/requirements.txt\"\n"));
        tools.add("pip", "echo 'Successfully installed numpy'");
        QTemporaryDir dir;
        const fs::path comfy = fs::canonical(dir.path().toStdString());
        const InstallRun run = install(comfy, "https://example.com/u/pack");
        QCOMPARE(run.result, std::make_pair(true, std::string("Installed: pack")));
        const auto calls = tools.calls("pip");
        QCOMPARE(calls.size(), size_t(1));
        const fs::path dest = comfy / "custom_nodes" / "pack";
        QCOMPARE(calls[0].line(), "install -r " + (dest / "requirements.txt").string());
        QCOMPARE(calls[0].cwd, dest.string());
    }

    void names_lose_every_dot_git() {
        FakeTools tools;
        tools.add("git", fake_git());
        QTemporaryDir dir;
        const fs::path comfy = dir.path().toStdString();
        QCOMPARE(install(comfy, "https://example.com/u/my.github-nodes").result,
                 std::make_pair(true, std::string("Installed: myhub-nodes")));
        QVERIFY(fs::is_directory(comfy / "custom_nodes" / "myhub-nodes"));
        QCOMPARE(comfy_api::repository_name_from_url("https://example.com/u/Repo.git//"),
                 std::string("Repo"));
    }

    void failed_clone_leaves_no_folder_data() {
        QTest::addColumn<QString>("git_tail");
        QTest::addColumn<QString>("message");
        QTest::newRow("git says why") << "echo 'fatal: repository not found  '\necho ''\nexit 128"
                                      << "Failed to clone pack: fatal: repository not found";
        QTest::newRow("git says nothing") << "exec >/dev/null\nexit 128"
                                          << "Failed to clone pack: Command failed with exit code 128";
    }
    void failed_clone_leaves_no_folder() {
        QFETCH(QString, git_tail);
        QFETCH(QString, message);
        FakeTools tools;
        tools.add("git", "dest=''\nfor a in \"$@\"; do dest=\"$a\"; done\nmkdir -p \"$dest/.git\"\n" +
                             git_tail.toStdString());
        QTemporaryDir dir;
        const fs::path comfy = dir.path().toStdString();
        const InstallRun run = install(comfy, "https://example.com/u/pack.git");
        QCOMPARE(run.result, std::make_pair(false, message.toStdString()));
        QVERIFY(!fs::exists(comfy / "custom_nodes" / "pack"));
        QVERIFY(fs::is_directory(comfy / "custom_nodes"));
    }

    void failed_requirements_keep_the_clone_and_a_second_run_does_not_clone_again() {
        FakeTools tools;
        tools.add("git", fake_git("printf 'nosuchpkg\\n' > \"$dest/requirements.txt\"\n"));
        tools.add("pip", "echo 'ERROR: No matching distribution found for nosuchpkg'\nexit 1");
        QTemporaryDir dir;
        const fs::path comfy = dir.path().toStdString();
        const InstallRun first = install(comfy, "https://example.com/u/pack.git");
        QCOMPARE(first.result,
                 std::make_pair(false, std::string("Installed pack, but requirements install failed: "
                                                   "ERROR: No matching distribution found for nosuchpkg")));
        QVERIFY(fs::is_directory(comfy / "custom_nodes" / "pack"));

        const InstallRun second = install(comfy, "https://example.com/u/pack.git");
        QCOMPARE(second.result, std::make_pair(true, std::string("Already exists: pack")));
        QCOMPARE(second.lines, std::vector<std::string>{"pack already exists at " +
                                                        (comfy / "custom_nodes" / "pack").string()});
        QCOMPARE(tools.calls("git").size(), size_t(1));
        QCOMPARE(tools.calls("pip").size(), size_t(1));
    }

    void a_hanging_clone_is_ended() {
        FakeTools tools;
        tools.add("git", fake_git("sleep 60\n"));
        QTemporaryDir dir;
        const fs::path comfy = dir.path().toStdString();
        comfy_api::GitInstallOptions options;
        options.clone_timeout = std::chrono::milliseconds(400);
        QElapsedTimer clock;
        clock.start();
        const InstallRun run = install(comfy, "https://example.com/u/pack", options);
        QVERIFY(clock.elapsed() < 20000);
        QVERIFY(!run.result.first);
        QVERIFY2(run.result.second.rfind("Failed to clone pack: Timed out", 0) == 0,
                 run.result.second.c_str());
        QVERIFY(!fs::exists(comfy / "custom_nodes" / "pack"));
    }

    void credentials_in_the_url_are_never_reported() {
        FakeTools tools;
        tools.add("git", fake_git("echo \"fatal: could not read from $3\"\nexit 128"));
        QTemporaryDir dir;
        const InstallRun run =
            install(dir.path().toStdString(), "https://ann:s3cr3t-token@example.com/u/pack.git");
        QVERIFY(!run.result.first);
        QVERIFY(run.has_line("https://***@example.com/u/pack.git"));
        for (const auto& line : run.lines) QVERIFY2(line.find("s3cr3t") == std::string::npos, line.c_str());
        QVERIFY(run.result.second.find("s3cr3t") == std::string::npos);
        // git itself was given the real URL.
        QVERIFY(tools.calls("git").at(0).line().find("ann:s3cr3t-token@") != std::string::npos);
    }

    void a_throwing_progress_sink_does_not_stop_the_install() {
        FakeTools tools;
        tools.add("git", fake_git());
        QTemporaryDir dir;
        const auto result = comfy_api::install_custom_node_from_git(
            dir.path().toStdString(), "https://example.com/u/pack",
            [](const std::string&) { throw std::runtime_error("sink broke"); });
        QCOMPARE(result, std::make_pair(true, std::string("Installed: pack")));
    }
};

QTEST_GUILESS_MAIN(TestComfyApi)
#include "test_comfy_api.moc"
