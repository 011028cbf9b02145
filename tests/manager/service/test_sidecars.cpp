// The Photoshop and After Effects sidecars: fixture server.py scripts run by the real python3 (or
// a fake one on a test PATH), each test in a fresh home.
#include "manager/service/sidecars.h"
#include "support/json_io.h"
#include "testkit/fake_tools.h"
#include "testkit/foreign_owner.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <sys/stat.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

using namespace orvenmark;
using namespace std::chrono_literals;
using service::SidecarKind;
using service::SidecarSearch;
using service::SidecarServer;
using support::Json;
using testkit::TempHome;
namespace fs = std::filesystem;

// Checks how sidecar scripts and the Python interpreter are found, and how a SidecarServer starts
// and stops its child process. The process tests build a Sidecars fixture, place a generated
// script in a searched folder and pass the fixture's hooks to the server, which reads the folders
// and reports its messages through them. The child leaves a JSON record beside the script, and the
// tests poll for it because start() does not wait for the script to get that far. The hooks point
// into the fixture, so it has to outlive the server. The lookup tests call the search functions
// directly, and the metatype declarations let strings and string lists serve as test data columns.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

// The script records how it was started beside itself, writes to both output streams, then runs
// (or exits, or ignores SIGTERM) as asked.
std::string script_text(const std::string& mode) {
    // The record's name contains the pid, so a second start of the same script does not overwrite
    // the first record. Both streams are flushed at once because the tests read the log while the
    // child is still running. The mode is pasted between single quotes, so it must contain neither
    // a quote nor a backslash; a mode other than 'exit' or 'stubborn' simply runs until it is
    // signalled.
    return "import json, os, signal, sys, time\n"
           "here = os.path.dirname(os.path.abspath(__file__))\n"
           "info = {'pid': os.getpid(), 'sid': os.getsid(0), 'argv': sys.argv, 'cwd': os.getcwd()}\n"
           "with open(os.path.join(here, 'started-%d.json' % os.getpid()), 'w') as f: json.dump(info, f)\n"
           "print('sidecar up', flush=True)\n"
           "sys.stderr.write('sidecar stderr\\n'); sys.stderr.flush()\n"
           "mode = '" +
           mode +
           "'\n"
           "if mode == 'exit': sys.exit(0)\n"
           "if mode == 'stubborn': signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
           "while True: time.sleep(0.1)\n";
}

// The pid in a "... started (pid N)" line.
long long pid_in(const std::string& line) {
    // Adding 5 skips the marker "(pid " itself: for "started (pid 812)" the rest is "812)", and
    // stoll stops at the bracket. A line without the marker gives 0, which alive() treats as no
    // process.
    const std::size_t at = line.rfind("(pid ");
    return at == std::string::npos ? 0 : std::stoll(line.substr(at + 5));
}

bool alive(long long pid) {
    // Signal 0 delivers nothing and only asks whether the process exists. The check for a positive
    // pid matters because kill() takes 0 and negative numbers as process groups. A child that has
    // ended but has not been waited for still counts as alive, so a false result after stop() also
    // shows that the child was reaped.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 5000ms) {
    // The steady clock keeps the deadline right when the wall clock is changed during a test.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        // This sleep blocks the thread and runs no Qt event loop, so it suits only conditions that
        // come true without one.
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline catches a condition that came true during the final sleep,
    // and gives a zero timeout a single check.
    return predicate();
}

// A fresh home with search roots of its own: a resource folder, a bridge folder, the data folder.
struct Sidecars {
    // Must stay the first member: the initializers of resource and bridge below call home, and
    // members are built in the order they are declared.
    TempHome home;
    fs::path resource = home.home() / "app" / "share";
    fs::path bridge = home.home() / "bridge";
    std::vector<std::string> printed;
    // When false, search() passes no resource folder at all, even if a script has been placed
    // there.
    bool with_resource = true;

    SidecarSearch search() const {
        return {with_resource ? std::optional<fs::path>(resource) : std::nullopt, bridge, home.data_dir()};
    }

    SidecarServer::Hooks hooks(std::chrono::milliseconds grace = service::SIDECAR_STOP_GRACE) {
        // The lambdas hold this fixture's address and run when the server calls them, so later
        // changes to with_resource or printed take effect. A copied or moved fixture would leave
        // them pointing at the old object.
        SidecarServer::Hooks h;
        h.search = [this] { return search(); };
        h.data_dir = [this] { return home.data_dir(); };
        h.print = [this](const std::string& line) { printed.push_back(line); };
        h.stop_grace = grace;
        return h;
    }

    // Places a script in one of the four places the search knows.
    fs::path place(const SidecarKind& kind, const std::string& where, const std::string& mode = "run") const {
        // The name must be one of the four below. With another one the folder stays empty and the
        // script would be written relative to the current directory.
        fs::path folder;
        if (where == "resource") folder = resource / kind.payload_folder / kind.plugin_folder;
        if (where == "bridge") folder = bridge / kind.payload_folder / kind.plugin_folder;
        if (where == "installed") folder = home.data_dir() / kind.installed_folder / kind.plugin_folder;
        // The payload folder appears twice in the cache layout, once for the cache entry and once
        // for the folder inside it, as in plugins/photoshop/photoshop.
        if (where == "cache")
            folder =
                home.data_dir() / "plugins" / kind.payload_folder / kind.payload_folder / kind.plugin_folder;
        const fs::path script = folder / "sidecar" / "server.py";
        testkit::write_file(script, script_text(mode));
        return script;
    }

    // What the child of this pid recorded when it ran.
    static Json started_info(const fs::path& script, long long pid) {
        const fs::path file = script.parent_path() / ("started-" + std::to_string(pid) + ".json");
        // Polls until the record can be read as JSON, since the child may not have written it yet.
        // On a timeout the result is a null value, so the callers' is_object() checks fail instead
        // of reading a missing optional.
        if (!eventually([&] { return support::read_json_file(file).has_value(); })) return Json();
        return *support::read_json_file(file);
    }
};

}  // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name. A failed QVERIFY or QCOMPARE returns from the slot at once, so clean-up
// that must happen has to come before the checks.
class TestSidecars : public QObject {
    Q_OBJECT
private slots:
    void a_started_sidecar_runs_once_in_its_own_session() {
        Sidecars s;
        const SidecarKind kind = service::ps_sidecar_kind(51849);
        const fs::path script = s.place(kind, "cache");
        SidecarServer sidecar(kind, s.hooks());

        QVERIFY(sidecar.start());
        const long long pid = sidecar.process_id();
        QVERIFY(pid > 0);
        // A second start with the child still running reports success but launches nothing: the
        // pid stays the same, and the message list compared below holds only the two lines of the
        // first start.
        QVERIFY(sidecar.start());
        QCOMPARE(sidecar.process_id(), pid);
        QVERIFY(sidecar.is_running());

        // The fixture sets no python hook, so the server falls back to its own choice, which has
        // to match this lookup for the expected message to agree.
        const std::string python = service::find_python();
        QCOMPARE(s.printed,
                 (std::vector<std::string>{
                     "[Orvenmark] Starting PS sidecar: " + python + " " + script.string() + " --port 51849",
                     "[Orvenmark] PS sidecar started (pid " + std::to_string(pid) + ")"}));
        const Json info = Sidecars::started_info(script, pid);
        QCOMPARE(info["argv"], Json::array({script.string(), "--port", "51849"}));
        QCOMPARE(info["sid"], info["pid"]);  // the child leads a session of its own
        // The child's getcwd() reports a path with symbolic links resolved, so the expected path
        // is made canonical too.
        QCOMPARE(info["cwd"].get<std::string>(), fs::canonical(fs::current_path()).string());

        const fs::path log = s.home.data_dir() / "ps_sidecar.log";
        // Waits for the stderr text because the script writes it last. Once it is in the log the
        // stdout line must be there as well, so the next check needs no polling.
        QVERIFY(
            eventually([&] { return testkit::read_file(log).find("sidecar stderr") != std::string::npos; }));
        QVERIFY(testkit::read_file(log).find("sidecar up\n") != std::string::npos);

        // The log is appended to at each start, never truncated.
        sidecar.stop();
        QVERIFY(!sidecar.is_running());
        QVERIFY(!alive(pid));
        QVERIFY(sidecar.start());
        QVERIFY(sidecar.process_id() != pid);
        // The first and last positions differ only when the text occurs at least twice. With no
        // match both are npos and compare equal, so an empty log does not pass by accident.
        QVERIFY(eventually([&] {
            const std::string text = testkit::read_file(log);
            return text.find("sidecar up") != text.rfind("sidecar up");
        }));
        sidecar.stop();
    }

    void a_child_that_exited_is_started_again() {
        Sidecars s;
        const SidecarKind kind = service::ae_sidecar_kind();
        const fs::path script = s.place(kind, "installed", "exit");
        SidecarServer sidecar(kind, s.hooks());
        QVERIFY(sidecar.start());  // an exit at once still counts as started
        // One "Starting" line and one "started" line for each launch, so the count is 2 here and 4
        // after the restart.
        QCOMPARE(s.printed.size(), std::size_t(2));
        // Taken from the printed line rather than from process_id(), because this child may
        // already be gone by now.
        const long long first = pid_in(s.printed[1]);
        QVERIFY(Sidecars::started_info(script, first).is_object());
        // Nobody calls stop() here: is_running() has to notice by itself that the child has ended.
        // Without this wait the next start() could still find the first child running and launch
        // nothing.
        QVERIFY(eventually([&] { return !sidecar.is_running(); }));
        QVERIFY(sidecar.start());
        QCOMPARE(s.printed.size(), std::size_t(4));
        // rfind with position 0 can match only at the start of the string, which makes this a
        // prefix test.
        QVERIFY(s.printed[3].rfind("[Orvenmark] AE sidecar started (pid ", 0) == 0);
        QVERIFY(pid_in(s.printed[3]) != first);
        QVERIFY(Sidecars::started_info(script, pid_in(s.printed[3])).is_object());
        QVERIFY(fs::exists(s.home.data_dir() / "ae_sidecar.log"));
        sidecar.stop();
    }

    void stop_kills_a_child_that_ignores_the_request() {
        Sidecars s;
        const SidecarKind kind = service::ps_sidecar_kind();
        const fs::path script = s.place(kind, "bridge", "stubborn");
        SidecarServer sidecar(kind, s.hooks());
        QVERIFY(sidecar.start());
        const long long pid = sidecar.process_id();
        QVERIFY(Sidecars::started_info(script, pid).is_object());  // SIGTERM is ignored from here on

        const auto started = std::chrono::steady_clock::now();
        sidecar.stop();
        const auto took = std::chrono::steady_clock::now() - started;
        // The lower bound shows that stop() gave the child its full grace period, the upper one
        // that it then killed the child instead of waiting on. The limits fit a default grace of
        // about three seconds, so they have to move along with SIDECAR_STOP_GRACE. On failure the
        // measured milliseconds are printed.
        QVERIFY2(took >= 2900ms && took < 4500ms,
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()).c_str());
        QVERIFY(!alive(pid));
        QVERIFY(!sidecar.is_running());
    }

    void stop_removes_the_port_file() {
        Sidecars s;
        const SidecarKind kind = service::ps_sidecar_kind();
        const fs::path port_file = s.home.data_dir() / "ps_sidecar_port";
        testkit::write_file(port_file, "49849");
        // A port file of the other kind, there to show that stopping one sidecar leaves the
        // other's file alone.
        testkit::write_file(s.home.data_dir() / "ae_sidecar_port", "49850");
        SidecarServer sidecar(kind, s.hooks());
        // Removing the port file does not depend on having a child, so a file left by an earlier
        // run is cleared too.
        sidecar.stop();  // nothing was started
        QVERIFY(!fs::exists(port_file));
        QVERIFY(fs::exists(s.home.data_dir() / "ae_sidecar_port"));

        s.place(kind, "cache");
        QVERIFY(sidecar.start());
        // The fixture script writes no port file, so the test puts one there while the child runs.
        testkit::write_file(port_file, "49849");
        const auto started = std::chrono::steady_clock::now();
        sidecar.stop();
        // The limit lies well below the 2900 ms that a stubborn child takes at least, so passing
        // means SIGTERM was enough and the grace period was not waited out.
        QVERIFY(std::chrono::steady_clock::now() - started < 2000ms);  // a willing child ends at once
        QVERIFY(!fs::exists(port_file));

        // The Manager's own sidecars do the same in the data folder.
        service::stop_ae_sidecar();
        // This is the file written at the top of the test. It disappears only if the Manager's own
        // functions use the same data folder as the fixture.
        QVERIFY(!fs::exists(s.home.data_dir() / "ae_sidecar_port"));
        QVERIFY(!service::is_ae_sidecar_running());
    }

    void without_a_script_nothing_starts() {
        Sidecars s;
        SidecarServer sidecar(service::ps_sidecar_kind(), s.hooks());
        QVERIFY(!sidecar.start());
        // Comparing the whole list also shows that no "Starting" line is printed when the search
        // finds nothing.
        QCOMPARE(s.printed, std::vector<std::string>{"[Orvenmark] PS sidecar script not found"});
        QVERIFY(!sidecar.is_running());
        // The search comes before the log is opened, so a failed search leaves no empty log
        // behind.
        QVERIFY(!fs::exists(s.home.data_dir() / "ps_sidecar.log"));
    }

    void the_search_order_data() {
        QTest::addColumn<std::vector<std::string>>("present");
        // Becomes with_resource: whether the search is told about a resource folder, not whether a
        // script lies in it.
        QTest::addColumn<bool>("packaged");
        QTest::addColumn<std::string>("winner");
        using V = std::vector<std::string>;
        QTest::newRow("resource first")
            << V{"resource", "bridge", "installed", "cache"} << true << std::string("resource");
        QTest::newRow("resource beats cache") << V{"resource", "cache"} << true << std::string("resource");
        // The resource script is still on disk in this row. The cache wins because the search
        // receives no resource folder.
        QTest::newRow("not packaged") << V{"resource", "cache"} << false << std::string("cache");
        QTest::newRow("bridge beats installed and cache")
            << V{"bridge", "installed", "cache"} << true << std::string("bridge");
        QTest::newRow("installed beats cache") << V{"installed", "cache"} << true << std::string("installed");
        QTest::newRow("cache alone") << V{"cache"} << true << std::string("cache");
    }
    void the_search_order() {
        QFETCH(std::vector<std::string>, present);
        QFETCH(bool, packaged);
        QFETCH(std::string, winner);
        // Each kind gets a fresh fixture, so scripts placed for one cannot turn up in the search
        // for the other.
        for (const SidecarKind& kind : {service::ps_sidecar_kind(), service::ae_sidecar_kind()}) {
            Sidecars s;
            s.with_resource = packaged;
            std::map<std::string, fs::path> placed;
            for (const std::string& where : present) placed[where] = s.place(kind, where);
            // A row's winner must also be in its present list; otherwise the map's operator[]
            // would insert an empty path and the comparison would be against that.
            QCOMPARE(service::find_sidecar_script(kind, s.search()), std::optional<fs::path>(placed[winner]));
        }
    }

    void a_script_another_user_could_plant_is_passed_over() {
        const SidecarKind kind = service::ps_sidecar_kind();
        Sidecars s;
        s.place(kind, "resource");
        const fs::path bridge_script = s.place(kind, "bridge");
        const fs::path cache_script = s.place(kind, "cache");
        // A local copy whose trust check can be replaced. The fixture's own search() keeps
        // building the normal one.
        SidecarSearch search = s.search();
        // The resource folder reads as another user's; the bridge's payload folder takes anyone's files.
        search.trust = testkit::folder_trust_with_owners({{s.resource, 4242}});
        // The opened folder is not the script's own but two levels above its sidecar folder's
        // contents, so the test also covers the folders on the way to the script.
        const fs::path opened = s.bridge / kind.payload_folder;
        QCOMPARE(::chmod(opened.c_str(), 0777), 0);
        const auto found = service::find_sidecar_script(kind, search);
        // The mode is put back before the result is compared, since a failing QCOMPARE would
        // return and leave the folder open to everyone.
        QCOMPARE(::chmod(opened.c_str(), 0755), 0);
        QCOMPARE(found, std::optional<fs::path>(cache_script));
        // With the folder closed again the bridge script beats the cache, while the resource
        // script stays rejected because the same trust check is still in place. This ties the
        // earlier result to the folder's mode.
        QCOMPARE(service::find_sidecar_script(kind, search), std::optional<fs::path>(bridge_script));
    }

    void a_link_out_of_the_data_folder_is_not_followed() {
        Sidecars s;
        const SidecarKind kind = service::ps_sidecar_kind();
        const fs::path outside = s.home.home() / "elsewhere";
        // The link takes the place of the first payload folder, so the cache path
        // plugins/photoshop/photoshop/... leads through it to elsewhere/photoshop/..., exactly
        // where this script lies. The file can therefore be reached, and an empty result means the
        // link was refused.
        testkit::write_file(outside / kind.payload_folder / kind.plugin_folder / "sidecar" / "server.py",
                            script_text("run"));
        // Only the parent is created, because making the link fails if something already has its
        // name.
        fs::create_directories(s.home.data_dir() / "plugins");
        fs::create_directory_symlink(outside, s.home.data_dir() / "plugins" / kind.payload_folder);
        QCOMPARE(service::find_sidecar_script(kind, s.search()), std::optional<fs::path>());
    }

    void a_script_above_the_program_folder_never_runs() {
        // The Manager's own search: the program folder here is the test's, the bridge folder a
        // fixture. Scripts planted in the program folder's parents must not be found.
        TempHome home;
        const fs::path bridge = home.home() / "bridge";
        fs::create_directories(bridge / "workflows");
        testkit::ScopedEnv env("ORVENMARK_BRIDGE_DIR", bridge.string());
        const SidecarKind kind = service::ps_sidecar_kind();
        // Resolves to the running test binary, so these are the folders around the build output
        // and not part of the temporary home.
        const fs::path program_dir = fs::canonical("/proc/self/exe").parent_path();
        std::vector<fs::path> planted;
        for (const fs::path& folder :
             {program_dir, program_dir.parent_path(), program_dir.parent_path().parent_path()}) {
            const fs::path root = folder / kind.payload_folder;
            if (fs::exists(root)) continue;  // never touch a folder this test did not make
            testkit::write_file(root / kind.plugin_folder / "sidecar" / "server.py", script_text("run"));
            // Only folders created here are recorded, so the clean-up below cannot delete anything
            // that was there before.
            planted.push_back(root);
        }
        // The results are collected first, then any child is stopped and the planted folders
        // removed, and only then are the checks made. A check that failed earlier would leave
        // scripts behind in the build tree.
        const auto found = service::find_ps_sidecar_script();
        const bool started = service::start_ps_sidecar();
        service::stop_ps_sidecar();
        for (const fs::path& root : planted) fs::remove_all(root);
        // If all three folders had existed already, nothing would have been planted and the empty
        // search result would prove nothing.
        QVERIFY(!planted.empty());
        QCOMPARE(found, std::optional<fs::path>());
        QVERIFY(!started);

        // The bridge folder found at start-up is searched instead.
        testkit::write_file(bridge / kind.payload_folder / kind.plugin_folder / "sidecar" / "server.py",
                            script_text("run"));
        // The same call now finds a script, which shows that the empty result above came from the
        // choice of folders and not from a search that finds nothing at all.
        QCOMPARE(service::find_ps_sidecar_script(),
                 std::optional<fs::path>(bridge / kind.payload_folder / kind.plugin_folder / "sidecar" /
                                         "server.py"));
    }

    void the_interpreter_is_looked_up_on_the_path() {
        Sidecars s;
        testkit::FakeTools tools(testkit::FakeTools::PathMode::only);
        // Does nothing but exit; the test needs only the arguments that FakeTools records.
        tools.add("python3", "exit 0");
        const SidecarKind kind = service::ae_sidecar_kind(51850);
        const fs::path script = s.place(kind, "cache");
        SidecarServer::Hooks hooks = s.hooks();
        // A bare name without a folder, so starting it depends on the PATH set up above.
        hooks.python = [] { return std::string("python3"); };
        SidecarServer sidecar(kind, hooks);
        QVERIFY(sidecar.start());
        // start() can return before the fake tool has recorded its call, hence the polling.
        QVERIFY(eventually([&] { return !tools.calls("python3").empty(); }));
        QCOMPARE(tools.calls("python3").front().args,
                 (std::vector<std::string>{script.string(), "--port", "51850"}));
        sidecar.stop();

        tools.remove("python3");
        // Cleared so that the positions below count from this start: 0 is the "Starting" line and
        // 1 the failure.
        s.printed.clear();
        QVERIFY(!sidecar.start());
        QCOMPARE(s.printed.size(), std::size_t(2));
        QVERIFY2(s.printed[1].rfind("[Orvenmark] AE sidecar failed to start: ", 0) == 0,
                 s.printed[1].c_str());
        // The line must be longer than its prefix, so some reason has to follow it.
        QVERIFY(s.printed[1].size() > std::string("[Orvenmark] AE sidecar failed to start: ").size());
        QVERIFY(!sidecar.is_running());
    }

    void an_unwritable_log_discards_the_output() {
        Sidecars s;
        const SidecarKind kind = service::ps_sidecar_kind();
        const fs::path script = s.place(kind, "cache");
        // Unlike a read-only file, a folder in the log's place makes the open fail even when the
        // tests run as root.
        fs::create_directories(s.home.data_dir() /
                               "ps_sidecar.log");  // a folder cannot be opened for appending
        SidecarServer sidecar(kind, s.hooks());
        QVERIFY(sidecar.start());
        // The record proves that the script really ran, so losing the log does not cost the start.
        QVERIFY(Sidecars::started_info(script, sidecar.process_id()).is_object());
        QVERIFY(sidecar.is_running());
        sidecar.stop();
    }

    void python_candidates_data() {
        QTest::addColumn<int>("platform");
        QTest::addColumn<std::string>("local_app_data");
        QTest::addColumn<std::vector<std::string>>("expected");
        using V = std::vector<std::string>;
        const V fixed = {"/usr/bin/python3", "/usr/local/bin/python3", "/opt/homebrew/bin/python3"};
        // A LOCALAPPDATA value is supplied on purpose: the expected list shows that it has no
        // effect outside Windows.
        QTest::newRow("linux") << int(support::Platform::Linux) << std::string("C:\\L") << fixed;
        QTest::newRow("macos") << int(support::Platform::MacOS) << std::string() << fixed;
        V windows = fixed;
        for (const char* match :
             {"C:\\Python312\\python.exe", "C:\\Python39\\python.exe",
              "C:\\Users\\ann\\AppData\\Local\\Programs\\Python\\Python311\\python.exe"}) {
            windows.push_back(match);
        }
        QTest::newRow("windows without LOCALAPPDATA")
            << int(support::Platform::Windows) << std::string() << windows;
        windows.push_back("D:\\Local\\Programs\\Python\\Python310\\python.exe");
        // The value ends in a backslash, yet the pattern in the listing has a single one after
        // D:\Local, so joining the two must not double it.
        QTest::newRow("windows with LOCALAPPDATA")
            << int(support::Platform::Windows) << std::string("D:\\Local\\") << windows;
    }
    void python_candidates() {
        QFETCH(int, platform);
        QFETCH(std::string, local_app_data);
        QFETCH(std::vector<std::string>, expected);
        // The listing order of the file system is kept (Python312 before Python39).
        const std::map<std::string, std::vector<std::string>> listing = {
            {"C:\\Python3*\\python.exe", {"C:\\Python312\\python.exe", "C:\\Python39\\python.exe"}},
            {"C:\\Users\\*\\AppData\\Local\\Programs\\Python\\Python3*\\python.exe",
             {"C:\\Users\\ann\\AppData\\Local\\Programs\\Python\\Python311\\python.exe"}},
            {"D:\\Local\\Programs\\Python\\Python3*\\python.exe",
             {"D:\\Local\\Programs\\Python\\Python310\\python.exe"}},
        };
        const service::GlobFunction glob = [&](const std::string& pattern) {
            const auto it = listing.find(pattern);
            // An unknown pattern comes back as if it were a match, so the list comparison fails
            // and shows the pattern that was asked for.
            return it == listing.end() ? std::vector<std::string>{"unexpected pattern " + pattern}
                                       : it->second;
        };
        const auto p = static_cast<support::Platform>(platform);
        // An empty column stands for a variable that is not set.
        const std::optional<std::string> lad =
            local_app_data.empty() ? std::nullopt : std::optional(local_app_data);
        QCOMPARE(service::python_candidates(p, glob, lad), expected);

        // The first existing file wins; with none, the bare name.
        const std::string last = expected.back();
        // Only the last candidate is said to exist, so every earlier one has to be tried and
        // passed over; for the linux row that is /opt/homebrew/bin/python3.
        QCOMPARE(service::find_python(p, glob, lad, [&](const std::string& f) { return f == last; }), last);
        QCOMPARE(service::find_python(p, glob, lad, [](const std::string&) { return false; }),
                 std::string("python3"));
    }

    void glob_paths_lists_matches() {
        TempHome home;
        const fs::path root = home.home() / "py";
        for (const char* folder : {"Python311", "Python39", "Python27", "Other3"}) {
            testkit::write_file(root / folder / "python.exe", "");
        }
        fs::create_directories(root / "Python310");  // no python.exe inside
        // The pattern mixes both separators, so the backslash has to be taken as a folder
        // separator and not as an escape. Python27 and Other3 miss the Python3* part, and
        // Python310 matches it but holds no python.exe.
        std::vector<std::string> matches = service::glob_paths(root.string() + "/Python3*\\python.exe");
        // Sorted because the test does not rely on the listing order. As text "Python311" comes
        // before "Python39".
        std::sort(matches.begin(), matches.end());
        QCOMPARE(matches, (std::vector<std::string>{(root / "Python311" / "python.exe").string(),
                                                    (root / "Python39" / "python.exe").string()}));
        // No match gives an empty list, not the pattern itself.
        QVERIFY(service::glob_paths(root.string() + "/Nothing*/python.exe").empty());
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSidecars)
#include "test_sidecars.moc"
