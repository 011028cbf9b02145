/*
 * Drives the workflow pack updater against a fake update service and checks the pack folder and
 * the recorded version afterwards. A test creates the service, lays files under the pack folder
 * where it needs them, publishes a manifest and then calls the check or the download. Maps of
 * relative path to content describe both the starting files and the expected result, so one
 * literal can serve as setup and as expectation. Where a zip is served, it is registered before
 * the manifest, because the manifest must carry the digest that registering returns.
 */
#include "manager/app/config.h"
#include "manager/updates/plugin_releases.h"
#include "manager/updates/workflow_pack.h"
#include "support/json_text.h"
#include "support/sha256.h"
#include "testkit/std_to_string.h"
#include "testkit/thrown_by.h"
#include "testkit/update_service.h"

#include <QtTest>

#include <thread>

using namespace orvenmark;
using testkit::ArchiveEntry;
namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Qt needs these declarations to carry the types as test data columns. The Tree alias also keeps
// the comma of std::map<K, V> out of the macro argument, where the preprocessor would split it in
// two.
Q_DECLARE_METATYPE(std::vector<orvenmark::testkit::ArchiveEntry>)
Q_DECLARE_METATYPE(Tree)

namespace {

using testkit::thrown_by;

// The service's manifest, holding version, filename and sha256. The pack has its own file under
// the same relative name, which lists workflow ids instead, so the two must not be mixed up.
const char* const kManifest = "workflows/manifest.json";
// Lists the single id "a", so a pack with this manifest counts as usable only with an a.json next
// to it.
const std::string kUsable = R"({"workflows":[{"id":"a"}]})";

std::string installed_pack_version() {
    return json_text::text_of(config::get_installed_versions()["workflows"]);
}

// A service pack at pack/workflows, a cached workflow file beside it, and a stale file.
Tree installed_pack() {
    // The name a.json exists at both levels with different content ("old-a" and "flat-old-a"),
    // which lets a comparison tell which level a download replaced.
    return {{"workflows", "<dir>"},        {"workflows/manifest.json", kUsable},
            {"workflows/a.json", "old-a"}, {"workflows/stale.json", "stale"},
            {"b.json", "cached-b"},        {"a.json", "flat-old-a"}};
}

// The map iterates in sorted order, so "workflows" is created before "workflows/a.json" is
// written. Trees without a "<dir>" entry depend on write_file making the parent folder. An empty
// tree creates nothing, not even root.
void lay_out(const fs::path& root, const Tree& tree) {
    for (const auto& [rel, content] : tree)
        if (content == "<dir>")
            fs::create_directories(root / rel);
        else
            testkit::write_file(root / rel, content);
}

// The zip's bytes with the data of its second member damaged (its local header left intact).
std::string with_damaged_second_member(const std::vector<ArchiveEntry>& entries) {
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "p.zip";
    testkit::write_archive(file, testkit::ArchiveFormat::zip, entries);
    std::string bytes = testkit::read_file(file);
    // Starts at offset 4 to skip the signature of the first local header, which sits at offset 0.
    const std::size_t second = bytes.find("PK\x03\x04", 4);
    // A zip local header has 30 fixed bytes followed by the name; "workflows/a.json" adds 16, so
    // without extra fields the data starts at 46 and offset 60 is past it. XOR with a nonzero
    // value changes every byte it touches.
    for (std::size_t i = second + 60; i < second + 90 && i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    return bytes;
}

}  // namespace

// Qt Test runs a slot once per row of the matching _data slot. Each run builds its own
// FakeUpdateService, so replies registered for one row do not carry over to the next.
class TestWorkflowPack : public QObject {
    Q_OBJECT

private slots:
    void check_offers_newer_or_missing_packs_data() {
        QTest::addColumn<Tree>("pack");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<bool>("available");
        const Tree usable = {{"workflows/manifest.json", kUsable}, {"workflows/a.json", "{}"}};
        // Equal versions still give an offer here: a pack that is not usable is offered again
        // whatever version is recorded.
        QTest::newRow("nothing installed, same version") << Tree{} << "1.4.5" << true;
        QTest::newRow("usable, same version") << usable << "1.4.5" << false;
        QTest::newRow("usable, newer") << usable << "1.5.0" << true;
        // A manifest directly in the pack folder, with no workflows folder, counts as an install
        // too.
        QTest::newRow("usable flat install")
            << Tree{{"manifest.json", kUsable}, {"a.json", "{}"}} << "1.4.5" << false;
        QTest::newRow("id without its file") << Tree{{"workflows/manifest.json", kUsable}} << "1.4.5" << true;
        // Joined as a path, workflows/../b.json would find the b.json that this row lays out. The
        // expected offer shows that such an id does not count as present.
        QTest::newRow("id that is a path")
            << Tree{{"workflows/manifest.json", R"({"workflows":[{"id":"../b"}]})"}, {"b.json", "{}"}}
            << "1.4.5" << true;
        QTest::newRow("manifest not an object")
            << Tree{{"workflows/manifest.json", "[]"}, {"workflows/a.json", "{}"}} << "1.4.5" << true;
        // The pack is unusable, but with an empty remote version there is nothing to offer, and
        // that is not reported as an error either.
        QTest::newRow("broken pack, no remote version") << Tree{} << "" << false;
    }
    void check_offers_newer_or_missing_packs() {
        QFETCH(Tree, pack);
        QFETCH(QString, remote);
        QFETCH(bool, available);
        testkit::FakeUpdateService service;
        lay_out(updater::workflow_pack_dir(), pack);
        // No p.zip is registered and "ab" is too short for a SHA-256 digest; the check must still
        // succeed, as it needs just the manifest.
        service.document(kManifest,
                         R"({"version":")" + remote.toStdString() + R"(","filename":"p.zip","sha256":"ab"})");
        const auto check = updater::check_workflow_updates();
        QCOMPARE(check.error, std::string());
        QCOMPARE(check.available, available);
        QCOMPARE(check.remote_version, remote.toStdString());
        // Nothing in this test records a version, so 1.4.5 is what the updater reports by default.
        QCOMPARE(check.installed_version, std::string("1.4.5"));
    }

    // The check reports the failure in its error field, since available == false alone would look
    // like being up to date. The download throws instead, with a message of its own.
    void unreachable_service_is_not_up_to_date() {
        testkit::FakeUpdateService service;
        service.server().reply("GET", "/api/updates/workflows/manifest.json", 502, "");
        const auto check = updater::check_workflow_updates();
        QVERIFY(!check.available);
        QCOMPARE(check.error, std::string(updater::kServiceUnreachable));
        QCOMPARE(thrown_by([] { updater::download_workflow_update(); }),
                 std::string("Could not fetch workflow manifest"));
    }

    void download_swaps_in_top_level_names_data() {
        QTest::addColumn<std::vector<ArchiveEntry>>("zip");
        QTest::addColumn<Tree>("expected");
        // The zip's one top-level name is "workflows", so that folder is replaced whole:
        // stale.json goes although the zip never mentions it, while b.json and the flat a.json
        // stay.
        Tree nested = installed_pack();
        nested.erase("workflows/stale.json");
        nested["workflows/manifest.json"] = R"({"workflows":[{"id":"c"}]})";
        nested["workflows/a.json"] = "new-a";
        nested["workflows/c.json"] = "new-c";
        QTest::newRow("nested: only workflows/workflows replaced")
            << std::vector<ArchiveEntry>{ArchiveEntry::dir("workflows/"),
                                         ArchiveEntry::file("workflows/manifest.json",
                                                            R"({"workflows":[{"id":"c"}]})"),
                                         ArchiveEntry::file("workflows/a.json", "new-a"),
                                         ArchiveEntry::file("workflows/c.json", "new-c")}
            << nested;
        // Here the top-level names are manifest.json and a.json ("./a.json" means the same file),
        // so the workflows folder keeps its content, stale.json included.
        Tree flat = installed_pack();
        flat["manifest.json"] = kUsable;
        flat["a.json"] = "flat-new-a";
        QTest::newRow("flat: exactly its names")
            << std::vector<ArchiveEntry>{ArchiveEntry::file("manifest.json", kUsable),
                                         ArchiveEntry::file("./a.json", "flat-new-a")}
            << flat;
    }
    void download_swaps_in_top_level_names() {
        QFETCH(std::vector<ArchiveEntry>, zip);
        QFETCH(Tree, expected);
        testkit::FakeUpdateService service;
        const fs::path pack = updater::workflow_pack_dir();
        lay_out(pack, installed_pack());
        const std::string digest = service.zip("workflows/pack-1.5.0.zip", zip);
        service.document(kManifest,
                         R"({"version":"1.5.0","filename":"pack-1.5.0.zip","sha256":")" + digest + R"("})");
        QCOMPARE(updater::download_workflow_update(), pack);
        QCOMPARE(testkit::tree_snapshot(pack), expected);
        QCOMPARE(installed_pack_version(), std::string("1.5.0"));
        // No staging folder left beside the pack.
        for (const auto& item : fs::directory_iterator(pack.parent_path()))
            QVERIFY2(item.path().filename().string().rfind(".workflows", 0) != 0, item.path().c_str());
    }

    void a_link_in_the_pack_is_replaced_not_followed() {
        testkit::FakeUpdateService service;
        const fs::path pack = updater::workflow_pack_dir();
        const fs::path outside = service.home().home() / "outside";
        testkit::write_file(outside / "keep.json", "mine");
        // The link's parent folder must exist before the link can be created.
        fs::create_directories(pack);
        fs::create_directory_symlink(outside, pack / "workflows");
        const std::string digest =
            service.zip("workflows/p.zip", {ArchiveEntry::file("workflows/manifest.json", kUsable),
                                            ArchiveEntry::file("workflows/a.json", "{}")});
        service.document(kManifest, R"({"version":"1.5.0","filename":"p.zip","sha256":")" + digest + R"("})");
        updater::download_workflow_update();
        QVERIFY(!fs::is_symlink(pack / "workflows"));
        // Following the link would have written manifest.json and a.json into the outside folder
        // or removed keep.json from it.
        QCOMPARE(testkit::tree_snapshot(outside), (Tree{{"keep.json", "mine"}}));
        QVERIFY(updater::workflow_install_is_healthy());
    }

    void failed_download_leaves_the_pack_data() {
        QTest::addColumn<std::string>("bytes");  // empty: build from entries
        QTest::addColumn<std::vector<ArchiveEntry>>("zip");
        QTest::addColumn<QString>("digest");  // "ok": the package's own, else as given
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("requested");
        // Comes first in the zips below, so a bad member is met after a valid one and a
        // half-unpacked result would show.
        const auto good = ArchiveEntry::file("workflows/manifest.json", kUsable);
        QTest::newRow("member climbs out")
            << std::string() << std::vector<ArchiveEntry>{good, ArchiveEntry::file("../x.json", "x")} << "ok"
            << "Blocked path traversal in ZIP: ../x.json" << true;
        QTest::newRow("absolute member")
            << std::string() << std::vector<ArchiveEntry>{good, ArchiveEntry::file("/tmp/abs.json", "x")}
            << "ok"
            << "Blocked path traversal in ZIP: /tmp/abs.json" << true;
        QTest::newRow("link leading out")
            << std::string()
            << std::vector<ArchiveEntry>{good, ArchiveEntry::symlink("workflows/out", "../../..")} << "ok"
            << "Blocked path traversal in ZIP: workflows/out" << true;
        QTest::newRow("digest mismatch")
            << std::string() << std::vector<ArchiveEntry>{good} << QString(64, '1')
            << "Hash mismatch: expected 1111111111111111..." << true;
        // The one row with requested == false: a missing digest must stop the update before the
        // package is fetched.
        QTest::newRow("no digest published") << std::string() << std::vector<ArchiveEntry>{good} << ""
                                             << "Workflow pack has no SHA-256 checksum." << false;
        // 2 << 20 is 2,097,152 spaces, or 2 MiB against a bound of 1 MiB. They compress to very
        // little, so the bound has to apply to the unpacked size.
        QTest::newRow("unpacks past its bound")
            << std::string()
            << std::vector<ArchiveEntry>{good,
                                         ArchiveEntry::file("workflows/a.json", std::string(2 << 20, ' '))}
            << "ok"
            << "Package unpacks to more than 1 MiB" << true;
        // The published digest is that of the damaged bytes, so the hash comparison passes and
        // unpacking has to fail. The empty message accepts whatever error text results.
        QTest::newRow("corrupt second member")
            << with_damaged_second_member(
                   {good, ArchiveEntry::file("workflows/a.json", std::string(4000, 'a') + "tail")})
            << std::vector<ArchiveEntry>{} << "ok"
            << "" << true;
    }
    void failed_download_leaves_the_pack() {
        QFETCH(std::string, bytes);
        QFETCH(std::vector<ArchiveEntry>, zip);
        QFETCH(QString, digest);
        QFETCH(QString, message);
        QFETCH(bool, requested);
        testkit::FakeUpdateService service;
        const fs::path pack = updater::workflow_pack_dir();
        lay_out(pack, installed_pack());
        config::set_installed_version("workflows", "1.4.5");
        const std::string own =
            bytes.empty() ? service.zip("workflows/p.zip", zip) : service.package("workflows/p.zip", bytes);
        const std::string published = digest == "ok" ? own : digest.toStdString();
        service.document(kManifest,
                         R"({"version":"1.5.0","filename":"p.zip","sha256":")" + published + R"("})");

        const std::string error = thrown_by([] { updater::download_workflow_update(); });
        // Needed besides the prefix check, because an empty message is a prefix of "<nothing
        // thrown>" too.
        QVERIFY2(error != "<nothing thrown>", error.c_str());
        QVERIFY2(QString::fromStdString(error).startsWith(message), error.c_str());
        QCOMPARE(service.download_requests() > 0, requested);
        QCOMPARE(testkit::tree_snapshot(pack), installed_pack());
        QCOMPARE(installed_pack_version(), std::string("1.4.5"));
        // The snapshot covers just the pack folder, so a file written by the climbing member is
        // looked for separately.
        QVERIFY(!fs::exists(service.home().home() / "x.json"));
    }

    void downloads_run_one_after_another() {
        testkit::FakeUpdateService service;
        const std::string digest =
            service.zip("workflows/p.zip", {ArchiveEntry::file("workflows/manifest.json", kUsable),
                                            ArchiveEntry::file("workflows/a.json", "{}")});
        service.document(kManifest, R"({"version":"1.5.0","filename":"p.zip","sha256":")" + digest + R"("})");
        // Holding back the package for 200 ms keeps the first download busy while the other
        // threads start theirs.
        service.server().set_delay("GET", "/api/updates/download/workflows/p.zip",
                                   std::chrono::milliseconds(200));
        std::atomic<int> failures{0};
        std::vector<std::thread> runs;
        for (int i = 0; i < 3; ++i)
            runs.emplace_back([&] {
                // thrown_by turns an exception into text, as one leaving a thread function would
                // end the process. The counter is atomic because three threads may raise it.
                if (thrown_by([] { updater::download_workflow_update(); }) != "<nothing thrown>") ++failures;
            });
        for (auto& run : runs) run.join();
        QCOMPARE(failures.load(), 0);
        QVERIFY(updater::workflow_install_is_healthy());
        QCOMPARE(installed_pack_version(), std::string("1.5.0"));
    }
};

// Runs the tests without a GUI application. The .moc include below is required because the
// Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestWorkflowPack)
#include "test_workflow_pack.moc"
