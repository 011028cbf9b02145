/*
 * Tests how the Manager's state is kept in state.json, with each test working in its own temporary
 * home. Loading never fails in these cases: a missing or damaged file, or a member of the wrong
 * type, gives defaults, and a damaged file is set aside. Saving replaces the whole file, with a
 * growing time stamp and owner-only permissions, and throws when it cannot write. Further tests
 * cover the older folder, which is copied once at start and mirrored on save if present, and
 * StateWriter, which saves on its own thread and keeps only the latest waiting state.
 */
#include "manager/service/state.h"
#include "testkit/file_size_limit.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <sys/stat.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace orvenmark;
using orvenmark::service::ServiceState;
using orvenmark::testkit::TempHome;
namespace fs = std::filesystem;

namespace {
// Only the nine permission bits. A path that cannot be examined gives 0, so a missing file fails
// the comparison with 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}
}  // namespace

// The paths follow the home in force, so a TempHome has to exist before the first load or save of
// a test.
class TestServiceState : public QObject {
    Q_OBJECT
private slots:
    void defaults_without_a_file() {
        TempHome home;
        const ServiceState s = ServiceState::load();
        QVERIFY(!s.running);
        QCOMPARE(s.comfyui_url, std::string("http://127.0.0.1:8288"));
        QVERIFY(!s.comfyui_ready);
        QCOMPARE(s.workflows, support::Json::array());
        QCOMPARE(s.manager_version, std::string("2.0.1"));
        QVERIFY(s.account_email.empty() && s.r2_secret_access_key.empty());
    }

    void unusable_files_give_defaults_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("usable");
        QTest::newRow("array") << QByteArray("[{\"running\": true}]") << false;
        QTest::newRow("broken") << QByteArray("{\"running\": tru") << false;
        // c3 opens a two-byte sequence and 28 is no continuation byte, so the text is not UTF-8.
        // The whole file is given up, not just the one member.
        QTest::newRow("not utf-8") << QByteArray("{\"running\": true, \"account_email\": \"\xc3\x28\"}")
                                   << false;
        // A leading byte order mark is skipped, so this file counts as usable.
        QTest::newRow("bom") << QByteArray("\xef\xbb\xbf{\"running\": true}") << true;
    }
    void unusable_files_give_defaults() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, usable);
        TempHome home;
        home.write(".orvenmark/state.json", bytes.toStdString());
        // running is false by default and true in each row's text, so it comes out true only if
        // the file was really read.
        QCOMPARE(ServiceState::load().running, usable);
    }

    // A state.json that cannot be read is kept aside, so the start-up save writes a usable one
    // and the next reader (the local API) sees the Manager running.
    void unreadable_file_is_moved_aside_data() {
        QTest::addColumn<bool>("folder");
        QTest::newRow("a folder in its place") << true;
        QTest::newRow("damaged bytes") << false;
    }
    void unreadable_file_is_moved_aside() {
        QFETCH(bool, folder);
        TempHome home;
        if (folder)
            home.write(".orvenmark/state.json/inside.txt", "kept");
        else
            home.write(".orvenmark/state.json", "{\"running\": tr");
        // Loading does the moving aside; the checks below run before any save.
        ServiceState s = ServiceState::load();
        QVERIFY(!s.running);
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(home.data_dir()))
            if (e.path().filename().string().starts_with("state.json.unreadable-")) aside.push_back(e.path());
        QCOMPARE(aside.size(), std::size_t(1));
        if (folder)
            QCOMPARE(testkit::read_file(aside[0] / "inside.txt"), std::string("kept"));
        else
            QCOMPARE(testkit::read_file(aside[0]), std::string("{\"running\": tr"));
        // Had the folder stayed in place, this save could not put a file there.
        s.running = true;
        s.save();
        QVERIFY(ServiceState::load().running);
    }

    void members_of_the_file() {
        TempHome home;
        home.write(
            ".orvenmark/state.json",
            R"({"running": true, "pid": "12", "comfyui_pid": 18446744073709551615, "workflows": {"a": 1},)"
            " \"comfyui_url\": \"http://127.0.0.1:9000\", \"last_updated\": 5, \"other_program\": 1}");
        ServiceState s = ServiceState::load();
        QVERIFY(s.running);
        QCOMPARE(s.pid, std::int64_t(0));          // wrong type: default
        QCOMPARE(s.comfyui_pid, std::int64_t(0));  // out of range: default
        QCOMPARE(s.workflows, support::Json::array());
        QCOMPARE(s.comfyui_url, std::string("http://127.0.0.1:9000"));
        // A whole number is accepted where a floating-point one is stored.
        QCOMPARE(s.last_updated, 5.0);
        s.save();
        const auto saved = *support::read_json_file(service::STATE_FILE(), support::JsonTop::Object);
        // A save writes the known members only, so what another program added is lost with the
        // first save.
        QVERIFY(!saved.contains("other_program"));
        // The order in which a save writes the members. A new member has to be added here at its
        // place, or the comparison below fails.
        const std::vector<std::string> order = {"running",
                                                "pid",
                                                "comfyui_url",
                                                "comfyui_ready",
                                                "comfyui_pid",
                                                "workflows",
                                                "local_workflows_dir",
                                                "last_updated",
                                                "manager_version",
                                                "account_email",
                                                "supabase_url",
                                                "supabase_anon_key",
                                                "comfyui_api_key",
                                                "atlas_api_key",
                                                "fal_api_key",
                                                "worldlabs_api_key",
                                                "replicate_api_key",
                                                "r2_public_base_url",
                                                "r2_endpoint",
                                                "r2_bucket",
                                                "r2_access_key_id",
                                                "r2_secret_access_key"};
        std::vector<std::string> keys;
        for (const auto& [k, v] : saved.items()) keys.push_back(k);
        QCOMPARE(keys, order);
        QCOMPARE(mode_of(service::STATE_FILE()), 0600u);
    }

    void saves_are_stamped_in_order() {
        TempHome home;
        ServiceState s;
        s.workflows = support::Json::array(
            {{{"id", "t2i"}, {"name", "Caf\u00e9 \U0001F3A8"}, {"seed", 18446744073709551615ull}}});
        double previous = 0;
        // Saves this close together may read the same clock value, yet each stamp must be greater
        // than the one before.
        for (int i = 0; i < 50; ++i) {
            s.save();
            const double stamp = ServiceState::load().last_updated;
            QVERIFY2(stamp > previous, "last_updated must grow with each save");
            previous = stamp;
        }
        const std::string text = home.read(".orvenmark/state.json");
        QVERIFY(text.find("\"Caf\\u00e9 \\ud83c\\udfa8\"") != std::string::npos);
        QVERIFY(text.find("18446744073709551615") != std::string::npos);
        QCOMPARE(ServiceState::load().workflows, s.workflows);
    }

    void legacy_mirror() {
        TempHome home;
        ServiceState s;
        s.running = true;
        s.save();
        // A save does not create the old folder; the mirror is for homes that already have it.
        QVERIFY(!fs::exists(service::LEGACY_STATE_DIR()));

        home.write(".brackenfold/state.json", "{}");
        s.pid = 42;
        s.save();
        // Both files hold the same bytes, so the copy carries the same stamp and is not a second
        // save.
        QCOMPARE(home.read(".brackenfold/state.json"), home.read(".orvenmark/state.json"));
        QCOMPARE(mode_of(service::LEGACY_STATE_FILE()), 0600u);
    }

    void legacy_copy_at_start() {
        {
            TempHome home;
            home.write(".brackenfold/state.json", R"({"running": true, "fal_api_key": "k"})");
            // The old file is readable by others on purpose, to show that the copy gets 0600 and
            // does not take over the mode of its source.
            fs::permissions(service::LEGACY_STATE_FILE(), fs::perms(0644));
            home.write(".brackenfold/workflows/one.json", "{}");
            home.write(".brackenfold/workflows/sub/two.json", "[]");
            service::migrate_legacy_state_dir();
            QCOMPARE(home.read(".orvenmark/state.json"), home.read(".brackenfold/state.json"));
            QCOMPARE(mode_of(service::STATE_FILE()), 0600u);
            QCOMPARE(home.read(".orvenmark/workflows/sub/two.json"), std::string("[]"));
            QVERIFY(fs::exists(service::LEGACY_STATE_FILE()));  // nothing moved
        }
        {
            TempHome home;
            home.write(".brackenfold/state.json", R"({"running": true})");
            home.write(".orvenmark/state.json", R"({"running": false})");
            home.write(".brackenfold/workflows/one.json", "{}");
            // Here the new folder already has its own state, and a file blocks the workflows
            // folder. The copy must overwrite neither and must return without throwing.
            home.write(".orvenmark/workflows", "a file, not a folder");
            service::migrate_legacy_state_dir();
            QCOMPARE(home.read(".orvenmark/state.json"), std::string(R"({"running": false})"));
            QCOMPARE(home.read(".brackenfold/state.json"), std::string(R"({"running": true})"));
            QCOMPARE(home.read(".orvenmark/workflows"), std::string("a file, not a folder"));
        }
    }

    void failed_save_raises_and_keeps_the_file() {
        TempHome home;
        ServiceState s;
        s.running = true;
        s.save();
        const std::string before = home.read(".orvenmark/state.json");
        // 64 KiB of text cannot fit under the 4096-byte limit set below, so the write fails part
        // of the way. The old content must survive that.
        s.workflows = support::Json::array({{{"blob", std::string(64 * 1024, 'x')}}});
        {
            testkit::ScopedFileSizeLimit limit(4096);
            // The limit covers the save alone and is lifted before the file is read back.
            QVERIFY_THROWS_EXCEPTION(std::exception, s.save());
        }
        QCOMPARE(home.read(".orvenmark/state.json"), before);

        TempHome blocked;
        // With a file in its place the data folder cannot be made, so the save fails before there
        // is any state file.
        blocked.write(".orvenmark", "a file where the data folder should be");
        QVERIFY_THROWS_EXCEPTION(std::exception, ServiceState().save());
    }

    // Saves handed in while the writer is busy collapse into the latest one; what is written lands
    // in order with growing stamps, and the file ends with the last state.
    void background_saves_coalesce_and_the_last_wins() {
        TempHome home;
        std::mutex m;
        std::condition_variable cv;
        bool release = false;
        std::vector<std::int64_t> written;
        std::vector<double> stamps;
        // Stands in for the real write: it notes which state it was given, then waits until the
        // test lets it go on. The lock is released before the save and taken again to note the
        // stamp. What it refers to is declared before writer, so it outlives the writer's thread.
        service::StateWriter writer([&](ServiceState& s) {
            {
                std::unique_lock<std::mutex> lock(m);
                written.push_back(s.pid);
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
            }
            s.save();
            std::lock_guard<std::mutex> lock(m);
            stamps.push_back(s.last_updated);
        });
        ServiceState s;
        s.pid = 1;
        writer.save(s);
        {
            std::unique_lock<std::mutex> lock(m);
            // Without this wait the later saves could replace state 1 before its write began, and
            // the list would hold only 100.
            QVERIFY(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !written.empty(); }));
        }
        for (int i = 2; i <= 100; ++i) {
            s.pid = i;
            writer.save(s);  // the caller's copy keeps its old stamp
        }
        // flush returns false when its time runs out with work still open, so the caller can tell
        // that the state is not on disk yet.
        QVERIFY(!writer.flush(std::chrono::milliseconds(20)));  // the first write is still held
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        QVERIFY(writer.flush());
        // Of 100 saves two are written: number 1, already under way, and number 100, which
        // replaced 2 to 99 while they waited.
        QCOMPARE(written, (std::vector<std::int64_t>{1, 100}));
        QCOMPARE(stamps.size(), std::size_t(2));
        QVERIFY(stamps[1] > stamps[0]);
        QCOMPARE(ServiceState::load().pid, std::int64_t(100));
        QCOMPARE(ServiceState::load().last_updated, stamps[1]);
    }

    // The shut-down save: flush waits for a slow write, and a writer that ends writes what still
    // waits before its thread stops.
    void shut_down_saves_wait_and_land() {
        TempHome home;
        // The 150 ms make each write slow enough that a flush or a destructor that did not wait
        // would be caught by the checks.
        auto slow = [](ServiceState& s) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            s.save();
        };
        ServiceState s;
        {
            service::StateWriter writer(slow);
            s.running = true;
            writer.save(s);
            QVERIFY(writer.flush());
            QVERIFY(ServiceState::load().running);
            s.running = false;
            s.comfyui_pid = 77;
            // No flush follows, so only the end of the block, where the writer is destroyed, can
            // bring this state to disk.
            writer.save(s);
        }
        const ServiceState last = ServiceState::load();
        QVERIFY(!last.running);
        QCOMPARE(last.comfyui_pid, std::int64_t(77));
    }

    // A failed write is reported to its caller, keeps the old file, and the writer goes on.
    void background_save_failure_is_reported() {
        TempHome home;
        service::StateWriter writer;
        ServiceState s;
        s.pid = 5;
        writer.save(s);
        QVERIFY(writer.flush());
        std::mutex m;
        std::string error;
        s.workflows = support::Json::array({{{"blob", std::string(64 * 1024, 'x')}}});
        {
            testkit::ScopedFileSizeLimit limit(4096);
            // The error is guarded by a mutex because the callback may run on the writer's thread.
            writer.save(s, [&](const std::string& e) {
                std::lock_guard<std::mutex> lock(m);
                error = e;
            });
            // The flush has to stand inside this block. Otherwise the limit could be lifted before
            // the background write takes place, and the write would succeed.
            QVERIFY(writer.flush());
        }
        {
            std::lock_guard<std::mutex> lock(m);
            QVERIFY(!error.empty());
        }
        // The file still holds the state saved before, whose workflows were empty.
        QCOMPARE(ServiceState::load().workflows, support::Json::array());
        s.workflows = support::Json::array();
        s.pid = 6;
        writer.save(s);
        QVERIFY(writer.flush());
        QCOMPARE(ServiceState::load().pid, std::int64_t(6));
    }

    void readers_never_see_a_partial_file() {
        TempHome home;
        ServiceState s;
        // 200 entries make the file large enough for a reader to catch a write halfway if the file
        // were rewritten in place.
        for (int i = 0; i < 200; ++i)
            s.workflows.push_back({{"id", "wf" + std::to_string(i)}, {"name", "Workflow"}});
        s.save();
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0}, bad{0};
        std::thread reader([&] {
            while (!stop) {
                auto doc = support::read_json_file(service::STATE_FILE(), support::JsonTop::Object);
                // This is the last member a save writes, so finding it in a file that parses means
                // the reader got all of it.
                if (!doc || !doc->contains("r2_secret_access_key")) ++bad;
                ++reads;
            }
        });
        for (int i = 0; i < 300; ++i) {
            s.pid = i;
            s.save();
        }
        // Must come before the join, since the reader loops until it sees the flag. The checks
        // wait until after the join, because a std::thread destroyed while still joinable ends the
        // process.
        stop = true;
        reader.join();
        // Without at least one read, a count of zero bad ones would prove nothing.
        QVERIFY(reads > 0);
        QCOMPARE(bad.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestServiceState)
#include "test_service_state.moc"
