#include "manager/app/config.h"
#include "manager/installer/plugin_cache.h"
#include "manager/updates/interrupted_updates.h"
#include "manager/updates/workflow_pack.h"
#include "support/temp_folder.h"
#include "testkit/std_to_string.h"
#include "testkit/update_service.h"

#include <QtTest>

#include <sys/wait.h>
#include <unistd.h>

using namespace orvenmark;
namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

namespace {

// The pid of a process that has ended (and been collected).
long long ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// The same folder, as if another process had made it: its pid tag swapped for pid.
fs::path retag(const fs::path& folder, long long pid) {
    std::string name = folder.filename().string();
    const std::string own = std::to_string(static_cast<long long>(::getpid())) + "-";
    const std::size_t at = name.rfind(own);
    name.replace(at, own.size(), std::to_string(pid) + "-");
    const fs::path moved = folder.parent_path() / name;
    fs::rename(folder, moved);
    return moved;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A Houdini cache and a workflow pack, each cut off by a kill right after its first rename, the
// way the real steps leave them.
struct Interrupted {
    testkit::FakeUpdateService service;
    testkit::ScopedEnv tmp{"TMPDIR", (service.home().home() / "tmp").string()};
    fs::path cache = installer::cached_plugin_dir("houdini");
    fs::path pack = updater::workflow_pack_dir();
    Tree old_cache = {{"houdini", "<dir>"}, {"houdini/a.py", "old"}, {".version", "1.5.100"}};
    Tree old_pack = {{"manifest.json", "{}"}, {"a.json", "old-a"}};

    Interrupted() {
        fs::create_directories(service.home().home() / "tmp");
        testkit::write_file(cache / "houdini" / "a.py", "old");
        testkit::write_file(cache / ".version", "1.5.100");
        const fs::path staged = installer::make_plugin_cache_staging(cache);
        testkit::write_file(staged / "houdini" / "a.py", "new");
        (void)installer::detail::move_plugin_cache_aside(cache);

        testkit::write_file(pack / "workflows" / "manifest.json", "{}");
        testkit::write_file(pack / "workflows" / "a.json", "old-a");
        testkit::write_file(pack / "b.json", "cached-b");
        const fs::path staging = updater::detail::make_pack_staging();
        testkit::write_file(staging / "new" / "workflows" / "manifest.json", "{\"new\":1}");
        fs::create_directories(staging / "old");
        QVERIFY(updater::detail::move_pack_entry_aside(pack, staging / "old", "workflows"));
    }
};

}  // namespace

class TestInterruptedUpdates : public QObject {
    Q_OBJECT

private slots:
    void pid_tags_are_read_from_names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("marker");
        QTest::addColumn<qlonglong>("pid");  // -1: no tag
        QTest::newRow("staging") << ".houdini.staging-4242-a1B2c3"
                                 << ".staging-" << 4242LL;
        QTest::newRow("extract of a staging folder") << "..houdini.staging-7-abcdef.extract-4242-zzzzzz"
                                                     << ".extract-" << 4242LL;
        QTest::newRow("staging marker on an extract name") << "..houdini.staging-7-abcdef.extract-4242-zzzzzz"
                                                           << ".staging-" << -1LL;
        QTest::newRow("download folder") << "om_plugin_after_effects_99-qwerty"
                                         << "_" << 99LL;
        QTest::newRow("old name without a pid") << ".houdini.staging-a1B2c3"
                                                << ".staging-" << -1LL;
        QTest::newRow("unique part too short") << ".houdini.staging-42-abc"
                                               << ".staging-" << -1LL;
        QTest::newRow("pid not a number") << ".houdini.staging-4x2-abcdef"
                                          << ".staging-" << -1LL;
    }
    void pid_tags_are_read_from_names() {
        QFETCH(QString, name);
        QFETCH(QString, marker);
        QFETCH(qlonglong, pid);
        const auto tag = support::pid_tag_of(name.toStdString(), marker.toStdString());
        QCOMPARE(tag ? qlonglong(*tag) : -1LL, pid);
    }

    // The next start puts the old cache and pack entry back and clears the folders of the ended run.
    void start_puts_back_what_a_kill_left_aside() {
        Interrupted run;
        QVERIFY(!fs::exists(run.cache));
        QVERIFY(!fs::exists(run.pack / "workflows"));
        const fs::path download = support::TempFolder("om_plugin_houdini_").release();
        const fs::path data = run.service.home().data_dir();

        // This process stands for the killed one: everything above carries its pid.
        const long long own = ::getpid();
        const std::size_t removed = updater::repair_interrupted_updates(
            [own](long long pid) { return pid != own && ::kill(pid_t(pid), 0) == 0; });
        QCOMPARE(removed, std::size_t(4));  // cache holder, staged cache, pack staging, download
        QCOMPARE(testkit::tree_snapshot(run.cache), run.old_cache);
        QCOMPARE(testkit::tree_snapshot(run.pack / "workflows"), run.old_pack);
        QCOMPARE(testkit::read_file(run.pack / "b.json"), std::string("cached-b"));
        QCOMPARE(names_in(data / "plugins"), std::vector<std::string>{"houdini"});
        QVERIFY(!fs::exists(download));
        for (const auto& name : names_in(data))
            QVERIFY2(name.rfind(".workflows.update-", 0) != 0, name.c_str());
    }

    // Folders of a process that still runs are its work in progress: nothing is put back or removed.
    void a_live_process_keeps_its_folders() {
        Interrupted run;
        const fs::path download = support::TempFolder("om_plugin_houdini_").release();
        const Tree plugins_before = testkit::tree_snapshot(run.service.home().data_dir());
        QCOMPARE(updater::repair_interrupted_updates([](long long) { return true; }), std::size_t(0));
        QCOMPARE(testkit::tree_snapshot(run.service.home().data_dir()), plugins_before);
        QVERIFY(fs::exists(download));
        // The Manager's own run at start: its pid cannot own anything yet, another live one can.
        const long long dead = ended_pid();
        const fs::path other = retag(support::TempFolder("om_workflows_").release(), 1);
        const fs::path ended = retag(support::TempFolder("om_workflows_").release(), dead);
        updater::repair_interrupted_updates();
        QVERIFY(fs::exists(other));
        QVERIFY(!fs::exists(ended));
        QVERIFY(!fs::exists(download));
        QCOMPARE(testkit::tree_snapshot(run.cache), run.old_cache);
        fs::remove_all(other);
    }

    // The next write of a cache repairs first: here a resolution that cannot reach the service
    // finds the old cache again instead of none.
    void next_cache_write_puts_back_an_ended_swap() {
        Interrupted run;
        const long long dead = ended_pid();
        for (const auto& name : names_in(run.cache.parent_path()))
            retag(run.cache.parent_path() / name, dead);
        config::set_plugin_release_states({{"houdini", "enabled"}});
        std::vector<std::string> lines;
        const auto source = installer::get_plugin_bridge_dir(
            "houdini", {}, [&](const std::string& line) { lines.push_back(line); });
        QVERIFY(source);
        QCOMPARE(*source, run.cache);
        QCOMPARE(lines.back(), "[OK] houdini: using cached plugin source " + run.cache.string());
        QCOMPARE(testkit::read_file(run.cache / "houdini" / "a.py"), std::string("old"));
        QCOMPARE(installer::read_plugin_version("houdini", run.cache), std::string("1.5.100"));
        QCOMPARE(names_in(run.cache.parent_path()), std::vector<std::string>{"houdini"});
    }

    // The same for the pack: an update whose download fails still finds the old entry in place.
    void next_pack_update_puts_back_an_ended_swap() {
        Interrupted run;
        const long long dead = ended_pid();
        const fs::path data = run.service.home().data_dir();
        for (const auto& name : names_in(data))
            if (name.rfind(".workflows.update-", 0) == 0) retag(data / name, dead);
        run.service.document(
            "workflows/manifest.json",
            R"({"version":"1.5.0","filename":"gone.zip","sha256":")" + std::string(64, 'a') + R"("})");
        bool threw = false;
        try {
            updater::download_workflow_update();
        } catch (const updater::UpdateError&) {
            threw = true;
        }
        QVERIFY(threw);
        QCOMPARE(testkit::tree_snapshot(run.pack / "workflows"), run.old_pack);
    }
};

QTEST_GUILESS_MAIN(TestInterruptedUpdates)
#include "test_interrupted_updates.moc"
