/*
 * Exercises the plugin side of the updater against a fake update service: reading the plugin
 * document, storing release states, finding newer versions, listing releases and downloading a
 * package into the plugin cache. The usual path is to publish a document or packages on the
 * service, set states and installed versions in the configuration, call the updater, then compare
 * its result with the stored configuration or a snapshot of the cache. Failure tests take that
 * snapshot before the call, since a failed download may change neither the cache nor the recorded
 * version.
 */
#include "manager/app/config.h"
#include "manager/installer/plugin_cache.h"
#include "manager/updates/plugin_releases.h"
#include "testkit/file_size_limit.h"
#include "testkit/std_to_string.h"
#include "testkit/thrown_by.h"
#include "testkit/update_service.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <optional>
#include <system_error>

using namespace orvenmark;
using testkit::ArchiveEntry;
namespace fs = std::filesystem;

Q_DECLARE_METATYPE(std::vector<orvenmark::testkit::ArchiveEntry>)

namespace {

using testkit::thrown_by;

// The refused write's text, in the system's own words (they follow the locale).
QString too_large(const std::string& member) {
    // EFBIG is what a POSIX write reports once a file would pass the process's size limit, the way
    // the test below makes a disk refuse data.
    return QString::fromStdString("Cannot write " + member + ": " + std::generic_category().message(EFBIG));
}

const char* const kPlugins = "plugins/manifest.json";

std::string versions_of(const std::vector<updater::PluginRelease>& releases) {
    std::string out;
    for (const auto& r : releases) out += (out.empty() ? "" : ",") + r.version;
    return out;
}

// Gives each item as id:installed->available, for example blender:2.0.0->2.1.0, joined by commas
// in list order.
std::string ids_of(const std::vector<updater::PluginUpdateItem>& items) {
    std::string out;
    for (const auto& i : items)
        out += (out.empty() ? "" : ",") + i.id + ":" + i.installed_version + "->" + i.available_version;
    return out;
}

}  // namespace

class TestPluginReleases : public QObject {
    Q_OBJECT

private slots:
    // Five entries go in and three states come out: the number 7 and the empty id are skipped,
    // while " Houdini " with state ENABLED is read as houdini with state enabled.
    void stored_states_follow_the_document() {
        testkit::FakeUpdateService service;
        service.document(kPlugins, R"({"plugins":[
            {"id":" Houdini ","state":"ENABLED"}, {"id":"aftereffects","state":"enabled"},
            {"id":"maya","state":"beta"}, 7, {"id":"","state":"enabled"}]})");
        // Seeding nuke as enabled gives the refresh something to remove; without it the hidden
        // check further down could pass on the built-in state alone.
        config::set_plugin_release_states({{"nuke", "enabled"}});
        const auto states = updater::refresh_plugin_release_states();
        QCOMPARE(states.size(), std::size_t(3));
        QCOMPARE(config::get_plugin_release_state("houdini"), std::string("enabled"));
        QCOMPARE(config::get_plugin_release_state("aftereffects"), std::string("enabled"));
        // The document says beta, which is not a state the updater knows, so the plugin is held
        // back as coming_soon.
        QCOMPARE(config::get_plugin_release_state("maya"), std::string("coming_soon"));
        // Not listed: back at its built-in state, the stored map was replaced whole.
        QCOMPARE(config::get_plugin_release_state("nuke"), std::string("hidden"));

        // A document without a valid entry, and no document at all, leave the stored states alone.
        service.document(kPlugins, R"({"plugins":[{"id":"  "}]})");
        // The id is blank after trimming, so the document holds no usable entry and the refresh
        // returns an empty map without storing it.
        QVERIFY(updater::refresh_plugin_release_states().empty());
        service.server().reply("GET", "/api/updates/plugins/manifest.json", 503, "down");
        QVERIFY(updater::refresh_plugin_release_states().empty());
        QCOMPARE(config::get_plugin_release_state("houdini"), std::string("enabled"));
    }

    // Two of the six entries count as updates. Blender goes from its recorded 2.0.0 to 2.1.0, and
    // unreal, which has no record, is measured from its built-in version to 9.9.9.
    void updates_are_enabled_plugins_with_a_newer_version() {
        testkit::FakeUpdateService service;
        config::set_installed_version("plugins", "2.0.0", std::string("blender"));
        config::set_installed_version("plugins", "1.0.0", std::string("max"));
        service.document(kPlugins, R"({"plugins":[
            {"id":"houdini","state":"enabled","version":"1.5.162"},
            {"id":"blender","state":"enabled","version":"2.1.0","name":"Blender","filename":"b.zip"},
            {"id":"nuke","state":"enabled","version":"nightly"},
            {"id":"maya","state":"coming_soon","version":"9.0.0"},
            {"id":"max","state":"enabled","version":"1.0.0"},
            {"id":"unreal","state":"enabled","version":"9.9.9"}]})");
        config::set_installed_version("plugins", "1.5.162", std::string("houdini"));
        const auto check = updater::check_plugin_updates();
        QCOMPARE(check.error, std::string());
        // Equal, unparsable and disabled are not updates; 3ds Max keeps its recorded version.
        QCOMPARE(ids_of(check.items), std::string("blender:2.0.0->2.1.0,unreal:") +
                                          updater::installed_plugin_version(config::load_config(), "unreal") +
                                          "->9.9.9");
        QCOMPARE(check.items[0].name, std::string("Blender"));
        QCOMPARE(check.items[0].filename, std::string("b.zip"));
        QCOMPARE(check.items[1].name, std::string("unreal"));

        service.server().reply("GET", "/api/updates/plugins/manifest.json", 500, "");
        // An unreachable service is reported through the error field with no items, not by an
        // exception, so callers have to look at error before reading an empty list as up to date.
        const auto failed = updater::check_plugin_updates();
        QVERIFY(failed.items.empty());
        QCOMPARE(failed.error, std::string(updater::kServiceUnreachable));
    }

    // The entry's own release is merged with its versions list. Items lacking a version or a file
    // name, and the bare string, are dropped, and 1.2.0 with the same file appears once. Versions
    // that do not parse as numbers come first, then the rest from newest to oldest compared number
    // by number: 1.10.0 precedes 1.9.0, which a text comparison would reverse.
    void release_lists_are_ordered_and_unique() {
        const auto entry =
            support::Json::parse(R"({"id":"houdini","version":" 1.2.0 ","filename":"h-1.2.0.zip",
            "versions":[{"version":"1.10.0","filename":"a.zip","label":" legacy "},
                        {"version":"nightly","filename":"n.zip"},
                        {"version":"1.2.0","filename":"h-1.2.0.zip"},
                        {"version":"1.9.0","filename":"c.zip"},
                        {"version":"1.8.0"}, {"filename":"d.zip"}, "x",
                        {"version":"alpha","filename":"al.zip"}]})");
        const auto releases = updater::plugin_release_entries(entry);
        QCOMPARE(versions_of(releases), std::string("nightly,alpha,1.10.0,1.9.0,1.2.0"));
        QCOMPARE(releases[2].label, std::string("legacy"));
    }

    // A record names the install; without one only plugin files seen in the configured folder do
    // (then the built-in version is shown). Folder: 0 none configured, 1 empty, 2 plugin present.
    void shown_version_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("record");  // "" for no record
        QTest::addColumn<int>("folder");
        QTest::addColumn<QString>("shown");  // "built-in" for the built-in version
        QTest::newRow("houdini, nothing") << "houdini"
                                          << "" << 0 << "";
        QTest::newRow("houdini, recorded") << "houdini"
                                           << " 1.5.100 " << 0 << "1.5.100";
        // Records of 0.0.0, none or a dash are placeholders for not installed and must show
        // nothing, as if no record existed.
        QTest::newRow("houdini, 0.0.0") << "houdini"
                                        << "0.0.0" << 0 << "";
        QTest::newRow("houdini, none") << "houdini"
                                       << "none" << 0 << "";
        QTest::newRow("houdini, dash") << "houdini"
                                       << "\u2014" << 0 << "";
        QTest::newRow("blender, nothing") << "blender"
                                          << "" << 0 << "";
        QTest::newRow("blender, empty folder") << "blender"
                                               << "" << 1 << "";
        QTest::newRow("blender, addon present") << "blender"
                                                << "" << 2 << "built-in";
        QTest::newRow("blender, recorded, addon absent") << "blender"
                                                         << "2.0.0" << 1 << "2.0.0";
        // The configured folder holds the same bridge directory as in the blender row, but for
        // photoshop that does not count as an install, so nothing is shown.
        QTest::newRow("photoshop, folder unseen") << "photoshop"
                                                  << "" << 2 << "";
    }
    void shown_version() {
        QFETCH(QString, id);
        QFETCH(QString, record);
        QFETCH(int, folder);
        QFETCH(QString, shown);
        QTemporaryDir dir;
        const fs::path root = fs::path(dir.path().toStdString()) / "addons";
        fs::create_directories(root);
        if (folder == 2) fs::create_directories(root / "orvenmark_bridge" / "x");
        support::Json doc = support::Json::object();
        const std::string dcc = id.toStdString();
        // An empty record leaves the key out altogether, which is the no-record state, instead of
        // storing an empty string.
        if (!record.isEmpty()) doc["installed_versions"]["plugins"][dcc] = record.toStdString();
        if (folder != 0) {
            doc[config::key::BLENDER_ADDONS_DIR.name] = root.string();
            doc[config::key::PS_UXP_DIR.name] = root.string();
        }
        // The built-in version is asked for with an empty configuration, so the test need not be
        // edited when that version changes.
        const std::string expected =
            shown == "built-in" ? updater::installed_plugin_version({}, dcc) : shown.toStdString();
        QCOMPARE(updater::shown_plugin_version(doc, dcc), expected);
    }

    // An enabled plugin yields a catalog entry whose releases combine its own version with the
    // older ones listed under versions; the hidden maya is left out even though it names a version
    // and a file. The empty name falls back to the id.
    void catalog_lists_enabled_plugins_only() {
        testkit::FakeUpdateService service;
        service.document(kPlugins, R"({"plugins":[
            {"id":"houdini","state":"enabled","version":"1.5.162","filename":"h.zip","name":"",
             "versions":[{"version":"1.5.100","filename":"old.zip","label":"legacy"}]},
            {"id":"maya","state":"hidden","version":"1.0.0","filename":"m.zip"}]})");
        const auto result = updater::get_plugin_release_catalog();
        QCOMPARE(result.catalog.size(), std::size_t(1));
        const auto& houdini = result.catalog.at("houdini");
        QCOMPARE(houdini.name, std::string("houdini"));
        QCOMPARE(houdini.latest_version, std::string("1.5.162"));
        QCOMPARE(versions_of(houdini.releases), std::string("1.5.162,1.5.100"));

        service.server().reply("GET", "/api/updates/plugins/manifest.json", 404, "");
        QCOMPARE(updater::get_plugin_release_catalog().error, std::string(updater::kServiceUnreachable));
    }

    void download_replaces_the_cache_and_records_the_version() {
        testkit::FakeUpdateService service;
        const std::string digest =
            service.zip("plugins/blender-2.1.0.zip", {ArchiveEntry::file("blender/__init__.py", "new")});
        service.document(kPlugins, R"({"plugins":[{"id":"blender","state":"enabled","version":"2.1.0",
            "filename":"blender-2.1.0.zip","sha256":")" +
                                       digest + R"("}]})");
        // Downloads are gated by the stored state: a plugin held as coming_soon is refused, as the
        // failure table below shows.
        config::set_plugin_release_states({{"blender", "enabled"}});
        const fs::path cache = installer::cached_plugin_dir("blender");
        // Stands for an earlier install; its absence from the snapshot proves the cache is
        // replaced as a whole and not merged.
        testkit::write_file(cache / "stale.txt", "old");

        // No digest given: the one the document publishes for that release is used.
        const fs::path folder = updater::download_plugin_update("blender", "blender-2.1.0.zip", "2.1.0");
        QCOMPARE(folder, cache);
        QCOMPARE(testkit::tree_snapshot(cache),
                 (std::map<std::string, std::string>{{"blender", "<dir>"}, {"blender/__init__.py", "new"}}));
        QCOMPARE(updater::installed_plugin_version(config::load_config(), "blender"), std::string("2.1.0"));
        // Nothing left beside the cache, nothing in the temporary folder.
        QCOMPARE(std::distance(fs::directory_iterator(cache.parent_path()), fs::directory_iterator()), 1);
    }

    // The requested column tells whether a package is fetched before the failure: state, id and
    // missing digest are refused beforehand, whereas a wrong digest or a bad member can be seen
    // only in the fetched bytes.
    void download_failures_leave_the_cache_data() {
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("requested");
        QTest::newRow("coming soon") << "coming_soon"
                                     << "maya is temporarily disabled for the soft launch." << false;
        QTest::newRow("no published digest") << "no_digest"
                                             << "Plugin blender 2.2.0 has no SHA-256 checksum." << false;
        QTest::newRow("not a plain id") << "bad_id"
                                        << "Invalid plugin id: ../blender" << false;
        QTest::newRow("member climbs out") << "traversal"
                                           << "Blocked path traversal in ZIP: ../evil.py" << true;
        QTest::newRow("digest mismatch") << "mismatch"
                                         << "Hash mismatch: expected 0000000000000000..., got" << true;
    }
    void download_failures_leave_the_cache() {
        QFETCH(QString, case_name);
        QFETCH(QString, message);
        QFETCH(bool, requested);
        testkit::FakeUpdateService service;
        // A valid member stands before the one that climbs out, so a partly unpacked archive would
        // show up in the cache comparison.
        const std::string bad = service.zip("plugins/bad.zip", {ArchiveEntry::file("blender/a.py", "a"),
                                                                ArchiveEntry::file("../evil.py", "x")});
        // Not a ZIP at all: the digest has to be compared before unpacking, or a different error
        // would surface.
        service.package("plugins/plain.zip", "bytes");
        service.document(
            kPlugins, R"({"plugins":[{"id":"blender","state":"enabled","version":"2.1.0","filename":"x.zip",
            "versions":[{"version":"2.2.0","filename":"nodigest.zip"}]}]})");
        // With ../blender stored as enabled, its refusal must come from the id check and not from
        // the release state.
        config::set_plugin_release_states(
            {{"blender", "enabled"}, {"maya", "coming_soon"}, {"../blender", "enabled"}});
        const fs::path cache = installer::cached_plugin_dir("blender");
        testkit::write_file(cache / "blender" / "old.py", "old");
        const auto before = testkit::tree_snapshot(cache);
        service.server().clear_requests();

        std::string error;
        if (case_name == "coming_soon")
            error = thrown_by([] { updater::download_plugin_update("maya", "m.zip", "1.0", "ab"); });
        if (case_name == "no_digest")
            error = thrown_by([] { updater::download_plugin_update("blender", "nodigest.zip", "2.2.0"); });
        if (case_name == "bad_id")
            error = thrown_by([] { updater::download_plugin_update("../blender", "b.zip", "1.0", "ab"); });
        if (case_name == "traversal")
            error = thrown_by([&] { updater::download_plugin_update("blender", "bad.zip", "2.3.0", bad); });
        if (case_name == "mismatch")
            error = thrown_by([] {
                updater::download_plugin_update("blender", "plain.zip", "2.3.0", std::string(64, '0'));
            });
        QVERIFY2(QString::fromStdString(error).startsWith(message), error.c_str());
        QCOMPARE(service.download_requests() > 0, requested);
        QCOMPARE(testkit::tree_snapshot(cache), before);
        // No version may be recorded on failure, so the result must equal the built-in version
        // that an empty configuration gives.
        QCOMPARE(updater::installed_plugin_version(config::load_config(), "blender"),
                 updater::installed_plugin_version(support::Json::object(), "blender"));
    }

    // Faults met while unpacking, each with its own text: the old cache and the recorded version stay.
    void unpack_faults_leave_the_cache_and_record_data() {
        QTest::addColumn<std::vector<ArchiveEntry>>("entries");
        QTest::addColumn<QString>("fault");  // "", "disk full", "bad checksum", "few entries"
        QTest::addColumn<QString>("message");
        const auto small = ArchiveEntry::file("blender/__init__.py", "new");
        const auto zeros = [](int bytes) {
            return ArchiveEntry::file("blender/big.bin", std::string(bytes, '\0'));
        };
        // The member is 512 KiB: above the 64 KiB file limit set in the test, yet below the 1 MiB
        // unpack bound, so the refused write is the fault that gets reported.
        QTest::newRow("a write the disk refuses") << std::vector<ArchiveEntry>{small, zeros(512 << 10)}
                                                  << "disk full" << too_large("blender/big.bin");
        QTest::newRow("a member past the size bound")
            << std::vector<ArchiveEntry>{small, zeros(2 << 20)} << ""
            << "Package unpacks to more than 1 MiB";
        QTest::newRow("too many entries")
            << std::vector<ArchiveEntry>{small, ArchiveEntry::file("core/a.py", ""),
                                         ArchiveEntry::file("core/b.py", "")}
            << "few entries"
            << "Package unpacks to more than 2 entries";
        QTest::newRow("a bad checksum") << std::vector<ArchiveEntry>{small} << "bad checksum"
                                        << "Package is damaged: cannot read blender/__init__.py (ZIP bad CRC";
    }
    void unpack_faults_leave_the_cache_and_record() {
        QFETCH(std::vector<ArchiveEntry>, entries);
        QFETCH(QString, fault);
        QFETCH(QString, message);
        testkit::FakeUpdateService service;
        QTemporaryDir dir;
        const fs::path zip = fs::path(dir.path().toStdString()) / "p.zip";
        testkit::write_archive(zip, testkit::ArchiveFormat::zip, entries);
        // The checksums are broken before the package is published, so its digest matches the
        // damaged file and the fault is met only when the member is read.
        if (fault == "bad checksum") testkit::break_zip_checksums(zip);
        const std::string digest = service.package("plugins/blender-2.1.0.zip", testkit::read_file(zip));
        config::set_plugin_release_states({{"blender", "enabled"}});
        config::set_installed_version("plugins", "2.0.0", std::string("blender"));
        const fs::path cache = installer::cached_plugin_dir("blender");
        testkit::write_file(cache / "blender" / "old.py", "old");
        testkit::write_file(cache / ".version", "2.0.0");
        // Taken one level up from the cache, so a staging or backup folder beside it would also
        // show as a difference.
        const auto before = testkit::tree_snapshot(cache.parent_path());
        // Lifts the byte bound and allows two entries, so the third entry is what stops the
        // unpacking.
        if (fault == "few entries")
            updater::detail::set_extract_limits_for_tests(support::ExtractLimits{UINT64_MAX, 2});

        std::string error;
        {
            // The scope ends the file size limit right after the download, before anything else
            // has to be written. The optional keeps the limit off for the other faults. 64 << 10
            // is 65536 bytes.
            std::optional<testkit::ScopedFileSizeLimit> disk_full;
            if (fault == "disk full") disk_full.emplace(64 << 10);
            error = thrown_by(
                [&] { updater::download_plugin_update("blender", "blender-2.1.0.zip", "2.1.0", digest); });
        }
        // Cleared before the first check, because a failing QVERIFY2 returns at once and would
        // leave the limits in force for later tests.
        updater::detail::set_extract_limits_for_tests(std::nullopt);
        QVERIFY2(QString::fromStdString(error).startsWith(message), error.c_str());
        QCOMPARE(testkit::tree_snapshot(cache.parent_path()), before);  // no staging folder left either
        QCOMPARE(updater::installed_plugin_version(config::load_config(), "blender"), std::string("2.0.0"));
    }
};

QTEST_GUILESS_MAIN(TestPluginReleases)
#include "test_plugin_releases.moc"
