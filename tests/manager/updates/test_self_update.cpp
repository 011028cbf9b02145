/*
 * Covers the manager's own update from check to restart. The check reads one of two documents and
 * decides whether an update is available or forced. Applying it downloads the package, verifies
 * its digest and then goes by platform: Linux replaces the program file, macOS stages an app
 * bundle and swaps it in, Windows starts the new program with flags that make it replace the old
 * one. Hooks stand in for starts, moves, copies and sleeps where a test has to observe them or
 * make them fail. Several tests count the entries of the install folder to catch leftover
 * temporary files.
 */
#include "manager/app/instance_lock.h"
#include "manager/app/restart.h"
#include "manager/updates/plugin_releases.h"
#include "manager/updates/self_update.h"
#include "support/sha256.h"
#include "testkit/fake_tools.h"
#include "testkit/std_to_string.h"
#include "testkit/thrown_by.h"
#include "testkit/update_service.h"

#include <QtTest>

#include <sys/stat.h>

#include <thread>

using namespace orvenmark;
using testkit::ArchiveEntry;
namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

namespace {

using testkit::thrown_by;

// The version in this name matters: the check rejects a package whose file name disagrees with the
// document's version.
const std::string kPackage = "Orvenmark-Manager-3.0.218.AppImage";

// extra is raw JSON appended after the digest, so it must begin with a comma, as in
// ,"minimum_version":"3.0.1".
std::string linux_doc(const std::string& version, const std::string& url, const std::string& sha,
                      const std::string& extra = "") {
    return R"({"version":")" + version + R"(","linux_url":")" + url + R"(","linux_sha256":")" + sha + "\"" +
           extra + "}";
}

// A bundle tree: <root>/<name>/Contents/MacOS/<exe> holding text.
void make_bundle(const fs::path& bundle, const std::string& text) {
    // The executable is named after the bundle: cutting four characters turns Orvenmark.app into
    // Orvenmark. Bundle paths passed here have to end in .app.
    const std::string name = bundle.filename().string();
    testkit::write_file(bundle / "Contents" / "MacOS" / name.substr(0, name.size() - 4), text);
    testkit::write_file(bundle / "Contents" / "Info.plist", "plist");
}

std::string bundle_text(const fs::path& bundle) {
    const std::string name = bundle.filename().string();
    return testkit::read_file(bundle / "Contents" / "MacOS" / name.substr(0, name.size() - 4));
}

// Waits up to 5 seconds, 200 rounds of 25 ms, for a file written by another process. A size above
// zero is required because the shell creates the file before printf fills it. The ec test is
// needed as well, since file_size returns the largest value on error and would pass as non-empty.
bool wait_for_file(const fs::path& path) {
    for (int i = 0; i < 200; ++i) {
        std::error_code ec;
        if (fs::file_size(path, ec) > 0 && !ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Passes the command by its bare name, so hdiutil resolves to the script that FakeTools supplies.
support::ProcessResult run_on_path(const std::vector<std::string>& argv) {
    support::ProcessOptions options;
    options.argv = argv;
    return support::run_process(options);
}

}  // namespace

class TestSelfUpdate : public QObject {
    Q_OBJECT

private slots:
    void check_data() {
        QTest::addColumn<QString>("manager");  // "" : unavailable
        QTest::addColumn<QString>("latest");   // the fallback document; "" : unavailable
        QTest::addColumn<bool>("available");
        QTest::addColumn<bool>("forced");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("has_url");
        QTest::addColumn<QString>("error");
        const std::string url = "https://cdn.example.test/";
        const auto doc = [&](const std::string& v, const std::string& file, const std::string& sha,
                             const std::string& extra = "") {
            return QString::fromStdString(linux_doc(v, file.empty() ? "" : url + file, sha, extra));
        };
        // The manager document is unavailable here, so latest.json is used in its place.
        QTest::newRow("fallback document")
            << "" << doc("3.0.218", kPackage, "ab") << true << false << "3.0.218" << true << "";
        // The running version is 3.0.217 and equals the offered one, but it lies below the minimum
        // 3.0.218, so the update is both available and forced.
        QTest::newRow("forced at the same version")
            << doc("3.0.217", "M-3.0.217.AppImage", "ab", R"(,"minimum_version":"3.0.218")") << "" << true
            << true << "3.0.217" << true << "";
        // The parts compare as numbers: 1 is below 217, so the minimum is met.
        QTest::newRow("older minimum, same version")
            << doc("3.0.217", "M-3.0.217.AppImage", "ab", R"(,"minimum_version":"3.0.1")") << "" << false
            << false << "3.0.217" << true << "";
        // 3.0.219 is newer, yet without a usable package the running version is reported as the
        // latest and no error is raised.
        QTest::newRow("no package for this system")
            << doc("3.0.219", "", "ab") << "" << false << false << "3.0.217" << false << "";
        // The document says 3.0.219 while the file is named 3.0.218, so the package is treated as
        // unusable.
        QTest::newRow("package name drifts from the version")
            << doc("3.0.219", kPackage, "ab") << "" << false << false << "3.0.217" << false << "";
        // Version and URL are still reported, but without a digest the update is not offered and
        // the error says why.
        QTest::newRow("no digest for this system") << doc("3.0.218", kPackage, "") << "" << false << false
                                                   << "3.0.218" << true << updater::kNoPlatformDigest;
        QTest::newRow("service unreachable")
            << ""
            << "" << false << false << "3.0.217" << false << updater::kServiceUnreachable;
    }
    void check() {
        QFETCH(QString, manager);
        QFETCH(QString, latest);
        QFETCH(bool, available);
        QFETCH(bool, forced);
        QFETCH(QString, version);
        QFETCH(bool, has_url);
        QFETCH(QString, error);
        testkit::FakeUpdateService service;
        if (!manager.isEmpty()) service.document("manager/manifest.json", manager.toStdString());
        if (!latest.isEmpty()) service.document("latest.json", latest.toStdString());
        // The platform is passed in, so the Linux fields are read whatever system runs the test.
        const auto result = updater::check_for_update(std::string("3.0.217"), 5.0, support::Platform::Linux);
        QCOMPARE(result.available, available);
        QCOMPARE(result.force_required, forced);
        QCOMPARE(result.latest, version.toStdString());
        QCOMPARE(!result.url.empty(), has_url);
        QCOMPARE(result.error, error.toStdString());
        if (available) QCOMPARE(result.sha256, std::string("ab"));
        if (forced) QCOMPARE(result.reason, std::string("A required update is available."));
    }

    void linux_apply_replaces_and_starts_the_program() {
        testkit::FakeUpdateService service;
        const fs::path folder = service.home().home() / "bin";
        const fs::path target = folder / "orvenmark-manager";
        const fs::path marker = service.home().home() / "marker";
        // The old program never writes the marker, so the marker can come only from the new one.
        testkit::write_file(target, "#!/bin/sh\nexit 3\n");
        // This mode must survive the update: the downloaded file takes over the permissions of the
        // program it replaces.
        fs::permissions(target, fs::perms(0750));
        const std::string script = "#!/bin/sh\nprintf %s \"$ORVENMARK_RESTART_WAIT_PID\" > " +
                                   testkit::FakeTools::sh_quote(marker.string()) + "\n";
        const std::string digest = service.package("manager/" + kPackage, script);
        std::vector<std::int64_t> progress;
        updater::ApplyContext context;
        context.platform = support::Platform::Linux;
        context.executable = target;
        updater::download_and_apply_update(
            service.url("download/manager/" + kPackage), digest,
            [&](std::int64_t received, std::int64_t) { progress.push_back(received); }, context);
        QCOMPARE(testkit::read_file(target), script);
        QCOMPARE(static_cast<int>(fs::status(target).permissions()) & 07777, 0750);
        QVERIFY(!progress.empty());
        QVERIFY(wait_for_file(marker));
        QCOMPARE(testkit::read_file(marker), std::to_string(instance_lock::current_pid()));
        // Only the program itself remains; a temporary copy or backup beside it would raise the
        // count.
        QCOMPARE(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }

    void linux_apply_failures_leave_the_program_data() {
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<QString>("message");
        QTest::newRow("digest mismatch") << "mismatch"
                                         << "Hash mismatch";
        QTest::newRow("copy beside the target fails") << "copy"
                                                      << "disk full";
        QTest::newRow("no digest") << "no_digest" << updater::kNoPlatformDigest;
        QTest::newRow("no URL") << "no_url"
                                << "No download URL provided.";
    }
    void linux_apply_failures_leave_the_program() {
        QFETCH(QString, case_name);
        QFETCH(QString, message);
        testkit::FakeUpdateService service;
        const fs::path folder = service.home().home() / "bin";
        const fs::path target = folder / "orvenmark-manager";
        testkit::write_file(target, "old program");
        const std::string digest = service.package("manager/" + kPackage, "new program");
        const std::string url = service.url("download/manager/" + kPackage);
        int starts = 0;
        updater::ApplyContext context;
        context.platform = support::Platform::Linux;
        context.executable = target;
        // Counts starts in place of launching anything; a failed update must not restart.
        context.start = [&](const fs::path&, const std::vector<std::string>&) { ++starts; };
        std::string error;
        if (case_name == "mismatch")
            error = thrown_by(
                [&] { updater::download_and_apply_update(url, std::string(64, 'f'), {}, context); });
        // A digest of blanks counts as no digest.
        if (case_name == "no_digest")
            error = thrown_by([&] { updater::download_and_apply_update(url, " ", {}, context); });
        if (case_name == "no_url")
            error = thrown_by([&] { updater::download_and_apply_update("", digest, {}, context); });
        // This case calls the replacement step directly, since the copy function can be swapped
        // there. The stub leaves a half-written file and then throws, so the folder count below
        // shows that the partial copy is removed and the target was not written in place.
        if (case_name == "copy") {
            const fs::path package = service.home().home() / "package";
            testkit::write_file(package, "new program");
            error = thrown_by([&] {
                updater::replace_file_verified(package, target, digest,
                                               [](const fs::path&, const fs::path& to) {
                                                   testkit::write_file(to, "half");
                                                   throw std::runtime_error("disk full");
                                               });
            });
        }
        QVERIFY2(QString::fromStdString(error).startsWith(message), error.c_str());
        QCOMPARE(testkit::read_file(target), std::string("old program"));
        QCOMPARE(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
        QCOMPARE(starts, 0);
        // Both inputs are checked before any package is requested.
        if (case_name == "no_digest" || case_name == "no_url")
            QCOMPARE(service.download_requests(), std::size_t(0));
    }

    // An AppImage runs from a temporary mount, so the running path lies inside the image and the
    // image file itself is what an update has to replace. The given path is used only if it is an
    // existing file: a missing path, a folder or no value falls back to the running path.
    void appimage_is_the_program_to_replace() {
        testkit::TempHome home;
        const fs::path image = home.write("Orvenmark.AppImage", "image");
        const fs::path running("/tmp/.mount_Orv/usr/bin/orvenmark-manager");
        QCOMPARE(restart::manager_executable_from(image.string(), running), image);
        QCOMPARE(restart::manager_executable_from((home.home() / "missing").string(), running), running);
        QCOMPARE(restart::manager_executable_from(home.home().string(), running), running);
        QCOMPARE(restart::manager_executable_from(std::nullopt, running), running);
    }

    void macos_image_prefers_the_installed_bundle_name() {
        testkit::TempHome home;
        // The fake hdiutil takes the image from its second argument and the mount point from its
        // fourth, so it depends on the order in which stage_macos_package builds the attach call.
        testkit::FakeTools tools;
        // The fake image is a tar "mounted" by unpacking it into the mount point.
        tools.add("hdiutil", "if [ \"$1\" = attach ]; then tar -xf \"$2\" -C \"$4\"; fi\n");
        const fs::path image = home.home() / "Manager.dmg";
        // Other.app comes first in the archive, so taking the first bundle found would yield the
        // wrong text.
        testkit::write_archive(image, testkit::ArchiveFormat::tar,
                               {ArchiveEntry::file("Other.app/Contents/MacOS/Other", "other"),
                                ArchiveEntry::file("Orvenmark.app/Contents/MacOS/Orvenmark", "wanted")});
        const fs::path staging = home.home() / "stage";
        fs::create_directories(staging);
        const fs::path staged = updater::stage_macos_package(image, staging, "Orvenmark.app", run_on_path);
        // The staged bundle has a fixed name whatever it was called in the image, so its
        // executable Orvenmark no longer matches the folder name and has to be found another way.
        QCOMPARE(staged, staging / "candidate.app");
        QCOMPARE(testkit::read_file(updater::bundle_executable(staged)), std::string("wanted"));
        const auto calls = tools.call_lines("hdiutil");
        // One attach and one detach: the image must be unmounted after the copy.
        QCOMPARE(calls.size(), std::size_t(2));
        QVERIFY(QString::fromStdString(calls[0]).endsWith("-nobrowse -readonly"));
        QVERIFY(QString::fromStdString(calls[1]).startsWith("detach ") &&
                QString::fromStdString(calls[1]).endsWith(" -force"));

        // An image without a bundle, and a failing attach, end with their errors and still detach.
        testkit::write_archive(image, testkit::ArchiveFormat::tar, {ArchiveEntry::file("README", "x")});
        QCOMPARE(thrown_by([&] {
                     updater::stage_macos_package(image, home.home() / "s2", "Orvenmark.app", run_on_path);
                 }),
                 std::string("Update image does not contain a .app bundle."));
        QCOMPARE(thrown_by([&] {
                     updater::stage_macos_package(home.home() / "x.pkg", staging, "A.app", run_on_path);
                 }),
                 std::string("Unsupported macOS update package: x.pkg"));
    }

    void macos_apply_swaps_a_zipped_bundle_in() {
        testkit::FakeUpdateService service;
        const fs::path apps = service.home().home() / "Applications";
        const fs::path installed = apps / "Orvenmark.app";
        make_bundle(installed, "old");
        // The bundle lies two folders deep and contains a symlink, so the unpacked tree has to be
        // searched and links kept as links.
        const std::string digest =
            service.zip("manager/Orvenmark-3.0.218.zip",
                        {ArchiveEntry::file("dist/build/Orvenmark.app/Contents/MacOS/Orvenmark", "new"),
                         ArchiveEntry::symlink("dist/build/Orvenmark.app/Contents/Current", "MacOS")});
        std::vector<fs::path> started;
        updater::ApplyContext context;
        context.platform = support::Platform::MacOS;
        context.executable = installed / "Contents" / "MacOS" / "Orvenmark";
        context.start = [&](const fs::path& program, const std::vector<std::string>& args) {
            QVERIFY(args.empty());
            started.push_back(program);
        };
        updater::download_and_apply_update(service.url("download/manager/Orvenmark-3.0.218.zip"), digest, {},
                                           context);
        QCOMPARE(bundle_text(installed), std::string("new"));
        QVERIFY(fs::is_symlink(installed / "Contents" / "Current"));
        // The new package has no Info.plist; if the old one were still there, the bundles would
        // have been merged rather than swapped.
        QVERIFY(!fs::exists(installed / "Contents" / "Info.plist"));
        QCOMPARE(started, std::vector<fs::path>{installed / "Contents" / "MacOS" / "Orvenmark"});
        QCOMPARE(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
    }

    void macos_failed_move_restores_the_old_bundle() {
        testkit::TempHome home;
        const fs::path installed = home.home() / "Applications" / "Orvenmark.app";
        const fs::path staged = home.home() / "stage" / "candidate.app";
        make_bundle(installed, "old");
        make_bundle(staged, "new");
        int moves = 0;
        // The swap moves the old bundle aside, then the staged one in. The second move throws, and
        // the third call, which puts the old bundle back, goes through to a real rename.
        const auto failing_second = [&](const fs::path& from, const fs::path& to) {
            if (++moves == 2)
                throw fs::filesystem_error("rename", from, to, std::make_error_code(std::errc::io_error));
            fs::rename(from, to);
        };
        const std::string error =
            thrown_by([&] { updater::swap_app_bundle(staged, installed, 42, failing_second); });
        QVERIFY2(QString::fromStdString(error).startsWith("Cannot swap in the new app bundle"),
                 error.c_str());
        QCOMPARE(bundle_text(installed), std::string("old"));
        QCOMPARE(std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()), 1);

        // A first move that fails leaves the old bundle where it was.
        moves = 1;
        // Throws on every call, so the old bundle can survive only if nothing was moved or removed
        // beforehand.
        const auto failing_first = [&](const fs::path& from, const fs::path& to) {
            throw fs::filesystem_error("rename", from, to,
                                       std::make_error_code(std::errc::permission_denied));
        };
        QVERIFY(thrown_by([&] { updater::swap_app_bundle(staged, installed, 42, failing_first); }) !=
                "<nothing thrown>");
        QCOMPARE(bundle_text(installed), std::string("old"));
        QCOMPARE(std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()), 1);
    }

    void macos_bundle_search() {
        testkit::TempHome home;
        // Neither path is created by the test, so the answer has to come from the path's own
        // parts: the enclosing folder ending in .app.
        QCOMPARE(updater::find_installed_bundle("/Applications/Orvenmark.app/Contents/MacOS/Orvenmark"),
                 std::optional<fs::path>("/Applications/Orvenmark.app"));
        QVERIFY(!updater::find_installed_bundle("/usr/local/bin/orvenmark"));
        const fs::path bundle = home.home() / "Odd.app";
        // launcher does not match the bundle name Odd, so the lookup falls back to the file that
        // is there.
        testkit::write_file(bundle / "Contents" / "MacOS" / "launcher", "x");
        QCOMPARE(updater::bundle_executable(bundle), bundle / "Contents" / "MacOS" / "launcher");
        fs::create_directories(home.home() / "Empty.app" / "Contents" / "MacOS");
        QVERIFY(thrown_by([&] {
                    updater::bundle_executable(home.home() / "Empty.app");
                }).starts_with("No executable found inside app bundle: "));
    }

    // Windows does not let a running executable be overwritten, so the downloaded program is
    // started with --update --replace and the old path, and performs the replacement itself.
    void windows_apply_starts_the_update_process() {
        testkit::FakeUpdateService service;
        const std::string digest = service.package("manager/Orvenmark-3.0.218.exe", "exe");
        fs::path program;
        std::vector<std::string> args;
        updater::ApplyContext context;
        context.platform = support::Platform::Windows;
        context.executable = "C:/Program Files/Orvenmark/Orvenmark.exe";
        context.start = [&](const fs::path& p, const std::vector<std::string>& a) {
            program = p;
            args = a;
        };
        updater::download_and_apply_update(service.url("download/manager/Orvenmark-3.0.218.exe"), digest, {},
                                           context);
        QCOMPARE(args, (std::vector<std::string>{"--update", "--replace",
                                                 "C:/Program Files/Orvenmark/Orvenmark.exe"}));
        QCOMPARE(program.filename().string(), std::string("Orvenmark-3.0.218.exe"));
        QVERIFY(program.parent_path().filename().string().starts_with("darove_zoverid_update_"));
        // The update process runs from its download folder: it is still there.
        QCOMPARE(testkit::read_file(program), std::string("exe"));
        // The update leaves this folder behind for the started program, so the test has to delete
        // it.
        fs::remove_all(program.parent_path());
    }

    void update_flag_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("busy_attempts");  // copies failing with a permission error first
        QTest::addColumn<bool>("handled");
        QTest::addColumn<int>("copies");
        QTest::addColumn<int>("sleeps");
        // Without both flags and a path the arguments are not an update call, so the function
        // returns false and neither copies nor starts anything.
        QTest::newRow("no --update") << QStringList{"--replace", "/old"} << 0 << false << 0 << 0;
        QTest::newRow("--update without --replace") << QStringList{"--update"} << 0 << false << 0 << 0;
        QTest::newRow("--replace without a path")
            << QStringList{"--update", "--replace"} << 0 << false << 0 << 0;
        QTest::newRow("free at once") << QStringList{"--update", "--replace", "/old"} << 0 << true << 1 << 0;
        // Three failed copies are each followed by a sleep and the fourth succeeds, so 4 copies
        // and 3 sleeps.
        QTest::newRow("busy three times")
            << QStringList{"--update", "--replace", "/old"} << 3 << true << 4 << 3;
        // Attempts stop at 20. No sleep follows the last one, hence 19, and the call still counts
        // as handled and starts the old path.
        QTest::newRow("busy every time")
            << QStringList{"--update", "--replace", "/old"} << 99 << true << 20 << 19;
    }
    void update_flag() {
        QFETCH(QStringList, args);
        QFETCH(int, busy_attempts);
        QFETCH(bool, handled);
        QFETCH(int, copies);
        QFETCH(int, sleeps);
        int copied = 0;
        int slept = 0;
        std::vector<fs::path> started;
        updater::UpdateFlagHooks hooks;
        hooks.own_executable = "/tmp/new.exe";
        hooks.copy = [&](const fs::path& from, const fs::path& to) {
            [&] {
                QCOMPARE(from, fs::path("/tmp/new.exe"));
                QCOMPARE(to, fs::path("/old"));
            }();
            // With busy_attempts at 3, calls 1 to 3 report a permission error and call 4 succeeds.
            return ++copied <= busy_attempts ? std::make_error_code(std::errc::permission_denied)
                                             : std::error_code();
        };
        hooks.sleep = [&](std::chrono::milliseconds d) {
            QCOMPARE(d.count(), 500);
            ++slept;
        };
        hooks.start = [&](const fs::path& p) { started.push_back(p); };
        std::vector<std::string> argv;
        for (const QString& a : args) argv.push_back(a.toStdString());
        QCOMPARE(updater::handle_update_flag(argv, hooks), handled);
        QCOMPARE(copied, copies);
        QCOMPARE(slept, sleeps);
        // /old is started in every handled case, even after all copies failed.
        QCOMPARE(started, handled ? std::vector<fs::path>{"/old"} : std::vector<fs::path>{});
    }
};

QTEST_GUILESS_MAIN(TestSelfUpdate)
#include "test_self_update.moc"
