/*
 * Checks where a plugin's files are taken from: a cache that matches the server's manifest, a
 * fresh download, or a bundled folder, in that order. Packages are built on the fly and served by
 * a local HTTP server, and the log lines serve as the record of which route was taken. A download
 * must pass its digest, path, size and completeness checks before it replaces the cache, so the
 * failure tests compare the whole tree before and after. Configuration and manifest are remembered
 * within the process, so they are reset around each test.
 */
#include "manager/app/config.h"
#include "manager/installer/plugin_cache.h"
#include "support/sha256.h"
#include "support/text.h"
#include "testkit/archive_builder.h"
#include "testkit/fake_http_server.h"
#include "testkit/std_to_string.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <sys/stat.h>

#include <algorithm>
#include <thread>

using namespace orvenmark;
using testkit::ArchiveEntry;
using testkit::FakeHttpServer;
namespace fs = std::filesystem;

// Both types are used as columns in the data tables, and QFETCH can read them back after this
// declaration.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<orvenmark::testkit::ArchiveEntry>)

namespace {

const char* const kManifestPath = "/api/updates/plugins/manifest.json";

// Entries of a complete Houdini package.
std::vector<ArchiveEntry> houdini_package() {
    // Holds the plugin's own folder and the shared parts beside it (core, workflows, src). The
    // failure and health tests start from this list and drop or add single entries, so a change
    // here shifts their expectations too.
    return {
        ArchiveEntry::file("houdini/otls/rop_orvenmark.render.1.0.hda", "hda"),
        ArchiveEntry::file("houdini/python3.11libs/houdini_comfyui_connection/__init__.py", ""),
        ArchiveEntry::file("houdini/python3.11libs/houdini_comfyui_connection/rop_render_core.py", "core"),
        ArchiveEntry::file("core/__init__.py", ""),
        ArchiveEntry::file("workflows/manifest.json", "{}"),
        ArchiveEntry::file("__init__.py", ""),
        ArchiveEntry::file("src/rovivudure/nodes.py", "nodes"),
    };
}

// Writes the files of entries below root, as an extracted package would hold them.
void lay_out(const fs::path& root, const std::vector<ArchiveEntry>& entries) {
    for (const auto& entry : entries) testkit::write_file(root / entry.name, entry.content);
}

// Every path below root with file contents (hidden ones too), so "untouched" compares exactly.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // A missing root gives an empty map, so a snapshot can also be taken before the folder exists.
    if (!fs::exists(root, ec)) return out;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(item.path(), root).string();
        // Links are tested first because is_regular_file follows them and would read the target's
        // content instead. Folders are recorded too, so even an empty one left behind changes the
        // comparison.
        out[rel] = item.is_symlink()        ? "<link>"
                   : item.is_regular_file() ? testkit::read_file(item.path())
                                            : "<dir>";
    }
    return out;
}

struct Log {
    std::vector<std::string> lines;
    installer::InstallLog callback() {
        // The callback holds a pointer to this object, so the log has to stay in place for as long
        // as the callback may be called.
        return [this](const std::string& line) { lines.push_back(line); };
    }
    bool has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // For lines that end in text a test does not pin down, such as a system error.
    bool has_prefix(const std::string& start) const {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(start, 0) == 0; });
    }
    std::string text() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
};

// A fresh home, a fake update service as the configured base, and no plugin manifest remembered.
class Fixture {
public:
    // The members are built in the order of their declaration: home, then server, then the
    // environment variable, which needs the server's address. The resets follow, so that nothing
    // remembered from an earlier test is used with the new home and address.
    Fixture() : base_("ORVENMARK_UPDATE_BASE_URL", service.url()) {
        config::detail::reset_for_tests();
        installer::detail::reset_plugin_manifest_cache_for_tests();
    }
    // Runs before the members are destroyed, so the remembered state is dropped while the home and
    // the server are still there.
    ~Fixture() {
        installer::detail::reset_plugin_manifest_cache_for_tests();
        config::detail::reset_for_tests();
    }

    // Serves entries as <filename> and lists it in the manifest; returns the package's digest.
    std::string publish(const std::string& id, const std::string& version,
                        const std::vector<ArchiveEntry>& entries, bool with_sha256 = true,
                        const std::string& filename = "plugin.zip") {
        // The archive is written only to obtain its bytes and is removed again, so it cannot be
        // mistaken for something the download left behind.
        const fs::path zip = home.home() / ("published-" + filename);
        testkit::write_archive(zip, testkit::ArchiveFormat::zip, entries);
        const std::string bytes = testkit::read_file(zip);
        fs::remove(zip);
        service.reply("GET", "/api/updates/download/plugins/" + filename, 200, bytes, "application/zip");
        const std::string digest = support::sha256_hex(bytes);
        support::Json entry = {{"id", id}, {"version", version}, {"filename", filename}};
        // Published in capitals on purpose: the digest check has to ignore case, while the
        // returned value is the form that the markers are compared with.
        if (with_sha256) entry["sha256"] = text::upper(digest);
        list({entry});
        return digest;
    }
    // Replaces the whole manifest reply. A test can therefore call publish first and then list a
    // different entry for the same archive.
    void list(const std::vector<support::Json>& entries) {
        service.reply("GET", kManifestPath, 200, support::Json{{"plugins", entries}}.dump());
    }
    // Counts requests for the default file name; a package published under another name is not
    // included.
    std::size_t downloads() const {
        return service.requests("/api/updates/download/plugins/plugin.zip").size();
    }

    fs::path cache(const std::string& id = "houdini") const { return home.data_dir() / "plugins" / id; }
    // A complete Houdini cache marked with version in both places (and no hash).
    void seed_houdini_cache(const std::string& version) const {
        lay_out(cache(), houdini_package());
        // With both version markers but no hash marker, this cache is outdated in two ways once
        // the manifest lists a newer version with a digest, and in neither when it lists the same
        // version without one.
        testkit::write_file(cache() / ".version", version);
        testkit::write_file(cache() / "houdini" / ".version", version);
    }
    fs::path bridge() const { return home.home() / "bridge"; }

    testkit::TempHome home;
    FakeHttpServer service;

private:
    // Declared last so that the variable is restored before the server it points to goes away.
    testkit::ScopedEnv base_;
};

}  // namespace

class TestPluginCache : public QObject {
    Q_OBJECT

private slots:
    void first_download_is_marked_and_then_reused() {
        Fixture f;
        // The licence has to be in place before the first request, because the loop below expects
        // both values as headers on the manifest request and on the download alike.
        f.home.write(".config/orvenmark-comfyui-bridge/config.json",
                     R"({"license":{"email":"ann@example.com","key":"K1"}})");
        const std::string digest = f.publish("houdini", "1.5.162", houdini_package());
        Log log;
        // The bridge folder is never created here, so with an empty cache the server is the one
        // source left.
        const auto source = installer::get_plugin_bridge_dir("houdini", f.bridge(), log.callback());
        QCOMPARE(source, std::optional<fs::path>(f.cache()));
        QCOMPARE(log.lines, (std::vector<std::string>{
                                "[RUN] houdini: no local plugin source found, checking update server",
                                "[RUN] houdini: downloading plugin package",
                                "[OK] houdini: downloaded plugin v1.5.162"}));
        // The markers are written both at the cache root and in the plugin's own folder, because
        // readers accept either place.
        for (const fs::path& at : {f.cache(), f.cache() / "houdini"}) {
            QCOMPARE(testkit::read_file(at / ".version"), std::string("1.5.162"));
            QCOMPARE(testkit::read_file(at / ".package_sha256"), digest);
        }
        QCOMPARE(testkit::read_file(f.cache() / "src/rovivudure/nodes.py"), std::string("nodes"));
        for (const auto& request : f.service.requests()) {
            QCOMPARE(request.header("X-License-Email"), std::string("ann@example.com"));
            QCOMPARE(request.header("X-License-Key"), std::string("K1"));
        }
        // Nothing of the download is left beside the cache.
        for (const auto& item : fs::directory_iterator(f.cache().parent_path()))
            QCOMPARE(item.path().filename().string(), std::string("houdini"));

        // From here on the count must not move: the manifest is already held in memory and the
        // markers match it, so neither call has a reason to go to the network.
        const std::size_t requests = f.service.request_count();
        Log again;
        QCOMPARE(installer::get_plugin_bridge_dir("houdini", f.bridge(), again.callback()),
                 std::optional<fs::path>(f.cache()));
        QCOMPARE(again.lines, (std::vector<std::string>{"[OK] houdini: using cached plugin source " +
                                                        f.cache().string()}));
        QCOMPARE(f.service.request_count(), requests);
        // The download's own reuse test needs no request either.
        Log reuse;
        QCOMPARE(installer::fetch_plugin_from_server("houdini", 5.0, reuse.callback()),
                 std::optional<fs::path>(f.cache()));
        QCOMPARE(reuse.lines, (std::vector<std::string>{"[OK] houdini: using cached plugin v1.5.162"}));
        QCOMPARE(f.service.request_count(), requests);
    }

    void failed_refresh_keeps_the_old_cache_data() {
        QTest::addColumn<bool>("with_bridge");
        QTest::newRow("falls back to the bridge folder") << true;
        QTest::newRow("tries one more download, then fails") << false;
    }
    void failed_refresh_keeps_the_old_cache() {
        QFETCH(bool, with_bridge);
        Fixture f;
        f.seed_houdini_cache("1.5.100");
        // The digest is a well-formed dummy of 64 characters. It is never compared, because the
        // download itself answers 500.
        f.list({{{"id", "houdini"},
                 {"version", "1.5.162"},
                 {"filename", "plugin.zip"},
                 {"sha256", std::string(64, 'a')}}});
        f.service.reply("GET", "/api/updates/download/plugins/plugin.zip", 500, "down");
        if (with_bridge) testkit::write_file(f.bridge() / "houdini" / "x", "");
        // Taken after seeding, so the check below proves that a failed refresh neither removes nor
        // rewrites a file.
        const auto before = snapshot(f.cache());
        Log log;
        const auto source = installer::get_plugin_bridge_dir("houdini", f.bridge(), log.callback());
        QCOMPARE(snapshot(f.cache()), before);
        // Both reasons are joined in one line: the cache says 1.5.100 where the manifest says
        // 1.5.162, and the seeded cache has no hash marker.
        QCOMPARE(
            log.lines.at(0),
            std::string("[RUN] houdini: cached plugin invalid/outdated "
                        "(version_mismatch:1.5.100->1.5.162, missing_hash_marker); refreshing from server"));
        QVERIFY2(log.lines.at(2).rfind("[WARN] houdini: plugin download failed (", 0) == 0,
                 log.text().c_str());
        QCOMPARE(log.lines.at(3), std::string("[WARN] houdini: refresh failed; trying bundled fallback"));
        if (with_bridge) {
            QCOMPARE(source, std::optional<fs::path>(f.bridge()));
            QCOMPARE(log.lines.back(),
                     "[OK] houdini: using bundled plugin source " + (f.bridge() / "houdini").string());
            // The failed refresh is the single attempt, as the bundled folder then ends the
            // search.
            QCOMPARE(f.downloads(), std::size_t(1));
        } else {
            QVERIFY(!source);
            QCOMPARE(log.lines.at(4),
                     std::string("[RUN] houdini: no local plugin source found, checking update server"));
            QCOMPARE(log.lines.back(),
                     std::string("[FAIL] houdini: no cached, bundled, or downloadable plugin source found"));
            // One attempt for the refresh and one as the last resort after no bundled folder was
            // found.
            QCOMPARE(f.downloads(), std::size_t(2));
        }
    }

    void a_bundled_source_others_may_write_to_is_passed_over() {
        Fixture f;
        testkit::write_file(f.bridge() / "houdini" / "x", "");
        // Mode 0777 lets group and others change the files, which is what rules the folder out.
        // The mode is set with chmod because the umask does not affect it.
        QCOMPARE(::chmod((f.bridge() / "houdini").c_str(), 0777), 0);
        Log log;
        const auto source = installer::get_plugin_bridge_dir("houdini", f.bridge(), log.callback());
        ::chmod((f.bridge() / "houdini").c_str(), 0755);
        QVERIFY(!source);
        // Stops before the reason, so the test depends on the folder being named and not on the
        // wording that follows.
        const std::string warning =
            "[WARN] houdini: bundled plugin source " + (f.bridge() / "houdini").string() + " passed over: ";
        QVERIFY2(log.has_prefix(warning), log.text().c_str());
        QVERIFY2(!log.has("[OK] houdini: using bundled plugin source " + (f.bridge() / "houdini").string()),
                 log.text().c_str());
    }

    void refresh_replaces_an_outdated_cache() {
        Fixture f;
        f.seed_houdini_cache("1.5.100");
        // A file the new package does not contain. It would survive if the package were merely
        // unpacked over the old cache.
        testkit::write_file(f.cache() / "houdini" / "left_over.py", "old");
        auto package = houdini_package();
        package.push_back(ArchiveEntry::file("houdini/.version", "  1.5.162\n"));  // the package's own marker
        f.publish("houdini", "1.5.162", package);
        Log log;
        QCOMPARE(installer::get_plugin_bridge_dir("houdini", f.bridge(), log.callback()),
                 std::optional<fs::path>(f.cache()));
        QCOMPARE(log.lines.back(), "[OK] houdini: refreshed cached plugin source " + f.cache().string());
        QVERIFY(!fs::exists(f.cache() / "houdini" / "left_over.py"));  // replaced whole
        // The package carries its own marker with blanks and a line break, while the root marker
        // holds the clean version.
        QCOMPARE(testkit::read_file(f.cache() / ".version"), std::string("1.5.162"));
        // Guards against a cache that inherits owner-only rights, as it would if a private staging
        // folder were moved into place unchanged.
        QCOMPARE(fs::status(f.cache()).permissions() & fs::perms::others_read, fs::perms::others_read);
    }

    void entry_without_digest_is_never_downloaded() {
        Fixture f;
        f.publish("houdini", "1.5.162", houdini_package(), false);
        Log log;
        QVERIFY(!installer::get_plugin_bridge_dir("houdini", f.bridge(), log.callback()));
        // The refusal comes from the manifest entry alone, before the archive is requested,
        // although the server would deliver it.
        QCOMPARE(f.downloads(), std::size_t(0));
        QVERIFY2(log.has("[WARN] houdini: plugin download failed (No SHA-256 is published for plugin.zip: "
                         "an unverified package is not downloaded)"),
                 log.text().c_str());
        QCOMPARE(log.lines.back(),
                 std::string("[FAIL] houdini: no cached, bundled, or downloadable plugin source found"));
        // A refused download must not leave even an empty cache folder, which a later call could
        // take for a cache.
        QVERIFY(!fs::exists(f.cache()));

        // A cache of the listed version is still used: it was verified when it came.
        f.seed_houdini_cache("1.5.162");
        Log cached;
        QCOMPARE(installer::get_plugin_bridge_dir("houdini", f.bridge(), cached.callback()),
                 std::optional<fs::path>(f.cache()));
        QCOMPARE(cached.lines, (std::vector<std::string>{"[OK] houdini: using cached plugin source " +
                                                         f.cache().string()}));
        Log reuse;
        QCOMPARE(installer::fetch_plugin_from_server("houdini", 5.0, reuse.callback()),
                 std::optional<fs::path>(f.cache()));
        QCOMPARE(reuse.lines, (std::vector<std::string>{"[OK] houdini: using cached plugin v1.5.162"}));
        // Reusing the cache must not invent a hash marker, since no digest was available to
        // compare with.
        QVERIFY(!fs::exists(f.cache() / ".package_sha256"));
        QCOMPARE(f.downloads(), std::size_t(0));
    }

    // Each row adds entries to a complete package or drops one, and names the error that must
    // appear in the warning. The digest is right in each case, so the refusal has to come from the
    // content.
    void bad_packages_leave_the_old_cache_data() {
        QTest::addColumn<std::vector<ArchiveEntry>>("extra");
        QTest::addColumn<std::string>("drop");  // a package entry left out
        QTest::addColumn<std::string>("error");
        QTest::newRow("parent step") << std::vector<ArchiveEntry>{ArchiveEntry::file("../x", "x")}
                                     << std::string() << std::string("Blocked path traversal in ZIP: ../x");
        QTest::newRow("absolute member")
            << std::vector<ArchiveEntry>{ArchiveEntry::file("/tmp/om-plugin-abs", "x")} << std::string()
            << std::string("Blocked path traversal in ZIP: /tmp/om-plugin-abs");
        // From inside "core", two steps up lead to the folder above the package root, so the link
        // points outside even though its own name looks harmless.
        QTest::newRow("link leading out")
            << std::vector<ArchiveEntry>{ArchiveEntry::symlink("core/out", "../../houdini")} << std::string()
            << std::string("Blocked path traversal in ZIP: core/out");
        QTest::newRow("stale HDA backup")
            << std::vector<ArchiveEntry>{ArchiveEntry::file("houdini/otls/x.hda.bak", "")} << std::string()
            << std::string("Plugin cache contains stale HDA backups: x.hda.bak");
        // 2 << 20 is 2,097,152 bytes, twice the 1 MiB named in the expected message.
        QTest::newRow("unpacks past its bound")
            << std::vector<ArchiveEntry>{ArchiveEntry::file("core/big.bin", std::string(2 << 20, '\0'))}
            << std::string() << std::string("Package unpacks to more than 1 MiB");
        QTest::newRow("incomplete") << std::vector<ArchiveEntry>{} << std::string("src/rovivudure/nodes.py")
                                    << std::string(
                                           "Plugin cache is incomplete; missing: src/rovivudure/nodes.py");
    }
    void bad_packages_leave_the_old_cache() {
        QFETCH(std::vector<ArchiveEntry>, extra);
        QFETCH(std::string, drop);
        QFETCH(std::string, error);
        Fixture f;
        f.seed_houdini_cache("1.5.100");
        auto package = houdini_package();
        package.erase(std::remove_if(package.begin(), package.end(),
                                     [&](const ArchiveEntry& e) { return e.name == drop; }),
                      package.end());
        package.insert(package.end(), extra.begin(), extra.end());
        f.publish("houdini", "1.5.162", package);
        // Starts one level above the cache, so a staging folder beside it would show up as well.
        const auto before = snapshot(f.cache().parent_path());
        Log log;
        QVERIFY(!installer::fetch_plugin_from_server("houdini", 5.0, log.callback(), true));
        QCOMPARE(log.lines.back(), "[WARN] houdini: plugin download failed (" + error + ")");
        QCOMPARE(snapshot(f.cache().parent_path()), before);  // no staging folder left either
        // Looks outside the temporary home, where the absolute member would have landed.
        QVERIFY(!fs::exists("/tmp/om-plugin-abs"));
    }

    void digest_mismatch_leaves_nothing() {
        Fixture f;
        f.publish("houdini", "1.5.162", houdini_package());
        // Two different letters show where the message cuts the digest: the 16 "b" are printed,
        // and none of the 48 "c" may follow before the dots.
        const std::string wrong = std::string(16, 'b') + std::string(48, 'c');
        // Overwrites the entry made by publish but keeps its archive, so the download succeeds and
        // only the comparison fails.
        f.list({{{"id", "houdini"}, {"version", "1.5.162"}, {"filename", "plugin.zip"}, {"sha256", wrong}}});
        Log log;
        QVERIFY(!installer::fetch_plugin_from_server("houdini", 5.0, log.callback()));
        QVERIFY2(
            log.lines.back().rfind(
                "[WARN] houdini: plugin download failed (Hash mismatch: expected bbbbbbbbbbbbbbbb..., got ",
                0) == 0,
            log.text().c_str());
        QVERIFY(!fs::exists(f.cache()));
    }

    void release_gate_comes_first() {
        Fixture f;
        // Cache and bundled folder are both present, so the empty result can only be due to the
        // gate.
        lay_out(f.cache("blender"), {ArchiveEntry::file("blender/__init__.py", "")});
        testkit::write_file(f.bridge() / "blender" / "x", "");
        Log log;
        QVERIFY(!installer::get_plugin_bridge_dir("blender", f.bridge(),
                                                  log.callback()));  // coming soon by default
        QCOMPARE(log.lines,
                 (std::vector<std::string>{"[SKIP] blender: temporarily disabled for the soft launch"}));
        // A gated plugin does not even cause the manifest to be fetched.
        QCOMPARE(f.service.request_count(), std::size_t(0));
    }

    void id_with_blanks_is_found_only_by_the_resolution() {
        Fixture f;
        f.seed_houdini_cache("1.5.100");
        // The version comparison finds the entry in spite of the blanks and calls the cache
        // outdated. The download looks for the exact id and does not find it, both for the refresh
        // and for the last attempt.
        f.list({{{"id", " houdini "},
                 {"version", "1.5.162"},
                 {"filename", "plugin.zip"},
                 {"sha256", std::string(64, 'a')}}});
        Log log;
        QVERIFY(!installer::get_plugin_bridge_dir("houdini", fs::path(), log.callback()));
        QCOMPARE(log.lines,
                 (std::vector<std::string>{
                     "[RUN] houdini: cached plugin invalid/outdated (version_mismatch:1.5.100->1.5.162, "
                     "missing_hash_marker); refreshing from server",
                     "[WARN] houdini: plugin not listed in server manifest",
                     "[WARN] houdini: refresh failed; trying bundled fallback",
                     "[RUN] houdini: no local plugin source found, checking update server",
                     "[WARN] houdini: plugin not listed in server manifest",
                     "[FAIL] houdini: no cached, bundled, or downloadable plugin source found"}));
        // Three steps consult the manifest, but it is fetched once and then kept.
        QCOMPARE(f.service.requests(kManifestPath).size(), std::size_t(1));
    }

    void manifest_is_fetched_until_it_arrives_then_kept() {
        Fixture f;
        f.service.reply("GET", kManifestPath, 500, "down");
        // A failed fetch is not remembered, so the next call asks again and gets version "1".
        QVERIFY(!installer::get_plugin_manifest());
        f.service.reply("GET", kManifestPath, 200, R"({"plugins":[{"id":"houdini","version":"1"}]})");
        QCOMPARE(installer::get_plugin_manifest().value()["plugins"][0]["version"].get<std::string>(),
                 std::string("1"));
        f.service.reply("GET", kManifestPath, 200, R"({"plugins":[{"id":"houdini","version":"2"}]})");
        // The server already offers version "2", but the answer that arrived first stays in use.
        // That makes two requests in total: the failed one and the successful one.
        QCOMPARE(installer::get_plugin_manifest().value()["plugins"][0]["version"].get<std::string>(),
                 std::string("1"));
        QCOMPARE(f.service.requests(kManifestPath).size(), std::size_t(2));
    }

    void empty_manifest_is_kept_and_means_unavailable() {
        Fixture f;
        // A valid reply without a "plugins" list. It counts as arrived and is kept, unlike the 500
        // in the test above.
        f.service.reply("GET", kManifestPath, 200, "{}");
        lay_out(f.cache(), {ArchiveEntry::file("houdini/otls/rop_orvenmark.render.1.0.hda",
                                               "")});  // no core: integrity issues
        Log log;
        QVERIFY(!installer::fetch_plugin_from_server("houdini", 5.0, log.callback()));
        // Comes too late on purpose: the empty manifest is already held, so the second call must
        // give the same warning as the first.
        f.publish("houdini", "1.5.162", houdini_package());
        QVERIFY(!installer::fetch_plugin_from_server("houdini", 5.0, log.callback()));
        QCOMPARE(log.lines, (std::vector<std::string>(2,
                                                      "[WARN] houdini: plugin manifest unavailable — cannot "
                                                      "download, will use local fallback if present")));
        Log resolve;
        // With no entry to compare against, the cache is used although parts of it are missing.
        QCOMPARE(installer::get_plugin_bridge_dir("houdini", f.bridge(), resolve.callback()),
                 std::optional<fs::path>(f.cache()));
        QCOMPARE(resolve.lines, (std::vector<std::string>{"[OK] houdini: using cached plugin source " +
                                                          f.cache().string()}));
        QCOMPARE(f.service.requests(kManifestPath).size(), std::size_t(1));
    }

    void unreachable_service_uses_the_cache_as_it_is() {
        testkit::TempHome home;
        // Nothing listens on this port, so the connection is refused at once instead of running
        // into a timeout. The fixture is not used because it would provide a working server.
        testkit::ScopedEnv base("ORVENMARK_UPDATE_BASE_URL",
                                "http://127.0.0.1:" + std::to_string(testkit::refused_port()));
        config::detail::reset_for_tests();
        installer::detail::reset_plugin_manifest_cache_for_tests();
        const fs::path cache = home.data_dir() / "plugins" / "houdini";
        // The marker starts with a byte order mark and ends with a byte that is not valid UTF-8.
        // Both have to be dropped along with the blanks, leaving "1.5.162".
        testkit::write_file(cache / "houdini" / ".version",
                            "\xEF\xBB\xBF 1.5.162\xFF\n");  // only in the DCC folder
        std::vector<std::string> lines;
        // A log window that throws does not stop the resolution.
        const auto source =
            installer::get_plugin_bridge_dir("houdini", fs::path(), [&](const std::string& line) {
                // Stored before the exception, so the test still sees the line that was being
                // reported.
                lines.push_back(line);
                throw std::runtime_error("log window gone");
            });
        QCOMPARE(source, std::optional<fs::path>(cache));
        QCOMPARE(lines,
                 (std::vector<std::string>{"[OK] houdini: using cached plugin source " + cache.string()}));
        // The root marker did not exist before; it was copied from the plugin's folder in its
        // cleaned form.
        QCOMPARE(testkit::read_file(cache / ".version"), std::string("1.5.162"));  // back-filled
        installer::detail::reset_plugin_manifest_cache_for_tests();
        config::detail::reset_for_tests();
    }

    void markers_are_read_root_first() {
        testkit::TempHome home;
        const fs::path cache = home.home() / "c";
        testkit::write_file(cache / "maya" / ".version", "2.0");
        testkit::write_file(cache / ".version", "  \n");
        testkit::write_file(cache / "maya" / ".package_sha256", "ABCDEF");
        QCOMPARE(installer::read_plugin_version("maya", cache),
                 std::string("2.0"));  // a blank root marker does not count
        // Digests are lowered when read, so "ABCDEF" on disk compares equal to "abcdef".
        QCOMPARE(installer::read_plugin_hash("maya", cache), std::string("abcdef"));
        testkit::write_file(cache / ".version", "1.0");
        QCOMPARE(installer::read_plugin_version("maya", cache), std::string("1.0"));
        // Copies the version that wins the lookup, here the root's "1.0", over the differing "2.0"
        // in the plugin's folder.
        installer::backfill_plugin_version_markers(cache, "maya");
        QCOMPARE(testkit::read_file(cache / "maya" / ".version"), std::string("1.0"));
        installer::write_plugin_version_markers(cache, "maya", "   ");  // blank writes nothing
        QCOMPARE(testkit::read_file(cache / ".version"), std::string("1.0"));

        // A marker that cannot be written is reported, and the other place is still written.
        fs::remove(cache / "maya" / ".package_sha256");
        // A folder with something in it takes the marker's place, so the write cannot succeed, not
        // even by renaming a finished file over it.
        fs::create_directories(cache / "maya" / ".package_sha256" / "sub");
        Log log;
        installer::write_plugin_hash_markers(cache, "maya", "FF00", log.callback());
        QCOMPARE(testkit::read_file(cache / ".package_sha256"), std::string("ff00"));
        // One warning for the blocked place and none for the root, which was written.
        QCOMPARE(log.lines.size(), std::size_t(1));
        QVERIFY2(log.lines[0].rfind("[WARN] maya: could not write hash marker at " +
                                        (cache / "maya" / ".package_sha256").string() + " (",
                                    0) == 0,
                 log.text().c_str());
    }

    // Compares two separate checks on the same files: the health check, which gives a verdict with
    // a reason, and the integrity check, which gives a list of issues. They look at different
    // parts, so a row can pass one and fail the other.
    void health_data() {
        QTest::addColumn<std::string>("dcc");
        QTest::addColumn<std::vector<ArchiveEntry>>("files");
        QTest::addColumn<bool>("reject_stale");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<std::string>("reason");  // "<folder>" stands for the folder
        QTest::addColumn<std::string>("issues");
        // Returns the complete package without the named entries; names that do not occur in it
        // are ignored.
        auto without = [](std::initializer_list<const char*> names) {
            auto entries = houdini_package();
            for (const char* name : names)
                entries.erase(std::remove_if(entries.begin(), entries.end(),
                                             [&](const ArchiveEntry& e) { return e.name == name; }),
                              entries.end());
            return entries;
        };
        // Adds empty files, which is enough because these rows are about names and not content.
        auto with = [](std::initializer_list<const char*> names) {
            auto entries = houdini_package();
            for (const char* name : names) entries.push_back(ArchiveEntry::file(name, ""));
            return entries;
        };
        QTest::newRow("complete Houdini") << std::string("houdini") << houdini_package() << true << true
                                          << std::string("OK") << std::string();
        // Without entries nothing is written, so the cache folder itself does not exist. That
        // gives a different reason from the row below where just the plugin's folder is absent.
        QTest::newRow("missing folder")
            << std::string("houdini") << std::vector<ArchiveEntry>{} << false << false
            << std::string("Plugin cache missing: <folder>") << std::string("missing_dcc_root");
        QTest::newRow("other DCC") << std::string("maya")
                                   << std::vector<ArchiveEntry>{ArchiveEntry::file("maya/x.py", "")} << true
                                   << true << std::string("OK") << std::string();
        QTest::newRow("other DCC without its folder")
            << std::string("maya") << std::vector<ArchiveEntry>{ArchiveEntry::file("core/x", "")} << false
            << false << std::string("Plugin cache missing expected directory: <folder>/maya")
            << std::string("missing_dcc_root");
        // The names are dropped in another order than the expected message lists them, so the
        // message must follow the check's own table. The integrity check reports just the core
        // part for the same files.
        QTest::newRow("missing files in table order")
            << std::string("houdini")
            << without({"src/rovivudure/nodes.py", "houdini/otls/rop_orvenmark.render.1.0.hda",
                        "core/__init__.py"})
            << false << false
            << std::string(
                   "Plugin cache is incomplete; missing: houdini/otls/rop_orvenmark.render.1.0.hda, "
                   "core/__init__.py, src/rovivudure/nodes.py")
            << std::string("missing:core");
        // The workflow manifest is looked at by the integrity check alone.
        QTest::newRow("no workflows: healthy, not sound")
            << std::string("houdini") << without({"workflows/manifest.json"}) << true << true
            << std::string("OK") << std::string("missing:workflows/manifest.json");
        QTest::newRow("backups allowed") << std::string("houdini") << with({"houdini/otls/a.hda.bak"})
                                         << false << true << std::string("OK") << std::string();
        // Six backups are added out of order. Sorted by name, a to e are shown and f.hda.bak is
        // cut off; keep.hda is no backup and must not appear.
        QTest::newRow("backups refused, sorted, five shown")
            << std::string("houdini")
            << with({"houdini/otls/f.hda.bak", "houdini/otls/a.hda.pre_update", "houdini/otls/c.bak2",
                     "houdini/otls/b.hda.bak", "houdini/otls/e.hda.bak", "houdini/otls/d.hda.bak",
                     "houdini/otls/keep.hda"})
            << true << false
            << std::string(
                   "Plugin cache contains stale HDA backups: a.hda.pre_update, b.hda.bak, c.bak2, d.hda.bak, "
                   "e.hda.bak")
            << std::string();
    }
    void health() {
        QFETCH(std::string, dcc);
        QFETCH(std::vector<ArchiveEntry>, files);
        QFETCH(bool, reject_stale);
        QFETCH(bool, ok);
        QFETCH(std::string, reason);
        QFETCH(std::string, issues);
        testkit::TempHome home;
        const fs::path folder = home.home() / "cache";
        lay_out(folder, files);
        const auto [healthy, why] = installer::plugin_cache_is_healthy(dcc, folder, reject_stale);
        QCOMPARE(healthy, ok);
        // The temporary folder is known only at run time, so the placeholder is replaced here; 8
        // is the length of "<folder>".
        if (const auto at = reason.find("<folder>"); at != std::string::npos)
            reason.replace(at, 8, folder.string());
        QCOMPARE(why, reason);
        std::string found;
        // Joins the issues with commas, so that an empty string stands for none.
        for (const auto& issue : installer::plugin_cache_integrity_issues(dcc, folder))
            found += (found.empty() ? "" : ",") + issue;
        QCOMPARE(found, issues);
    }

    void two_resolutions_of_one_dcc_download_once() {
        Fixture f;
        f.publish("houdini", "1.5.162", houdini_package());
        // Holds the first download open for 300 ms so that the second thread arrives while it is
        // still running. Without the delay the two calls might simply follow each other.
        f.service.set_delay("GET", "/api/updates/download/plugins/plugin.zip",
                            std::chrono::milliseconds(300));
        std::optional<fs::path> first;
        std::optional<fs::path> second;
        // Each thread writes its own variable, and both are read after the joins, so the test
        // needs no lock.
        std::thread a([&] { first = installer::get_plugin_bridge_dir("houdini", fs::path()); });
        std::thread b([&] { second = installer::get_plugin_bridge_dir("houdini", fs::path()); });
        a.join();
        b.join();
        QCOMPARE(first, std::optional<fs::path>(f.cache()));
        QCOMPARE(second, std::optional<fs::path>(f.cache()));
        // The second call has to wait for the first and then find the finished cache; a count of 2
        // would mean both had downloaded.
        QCOMPARE(f.downloads(), std::size_t(1));
        // Confirms that the shared result is complete and was not disturbed by the waiting call.
        QVERIFY(installer::plugin_cache_is_healthy("houdini", f.cache(), true).first);
    }
};

QTEST_GUILESS_MAIN(TestPluginCache)
#include "test_plugin_cache.moc"
