/*
 * Tests how the manager finds an ffmpeg or downloads one. The parts are tested alone first: the
 * candidate addresses, the search order, the extraction from archives and the reading of checksum
 * lists. The full run is then driven against a local fake server. An environment object replaces
 * the variables, folders, search path and release address, so that the machine's own ffmpeg and
 * the real release stay out of the result. The full runs compare the message, the installed file,
 * the requests the server saw and the temporary folders left behind.
 */
#include "manager/installer/ffmpeg.h"
#include "support/sha256.h"
#include "support/text.h"
#include "testkit/archive_builder.h"
#include "testkit/fake_http_server.h"
#include "testkit/std_to_string.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <map>

using namespace orvenmark;
using support::Platform;
namespace fs = std::filesystem;

// These let the types be used as columns in the data tables.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<std::string>)
Q_DECLARE_METATYPE(support::Platform)

namespace {

using Vars = std::map<std::string, std::string>;

// A search that sees only what the test puts there: no PATH, no fixed paths, built-in archives from a
// release address nothing answers on.
installer::FfmpegEnvironment env_for(const testkit::TempHome& home, Vars vars = {}) {
    installer::FfmpegEnvironment env;
    // Only a starting point: tests overwrite platform, processor or addresses on the returned
    // object before using it.
    env.platform = Platform::Linux;
    env.processor = "x86_64";
    // The map is captured by value, so the lookup stays valid after the caller's map is gone. A
    // name that is absent gives nullopt, which is not the same as a variable set to blanks.
    env.getenv = [vars](const std::string& name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    env.home = home.home();
    env.data_dir = home.data_dir();
    env.temp_dir = home.home() / "tmp";
    // The folder must exist before a run, and the later search for leftovers iterates over it,
    // which would throw if it were missing.
    fs::create_directories(env.temp_dir);
    // Connections to this port are refused, so a test that forgets to set its own addresses fails
    // quickly and does not reach the network.
    env.release_base_url = "http://127.0.0.1:" + std::to_string(testkit::refused_port()) + "/release/";
    return env;
}

// Permissions are replaced, not added to: the file ends up with mode 0700.
fs::path make_executable(const fs::path& path, const std::string& content = "#!/bin/sh\n") {
    testkit::write_file(path, content);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// The bytes of a Linux build archive whose real binary sits behind a link of the same name.
std::string linux_archive(const fs::path& dir, const std::string& binary) {
    // The archive stays behind in dir as build.tar.xz, so dir must not be a folder whose entries a
    // test counts.
    const fs::path path = dir / "build.tar.xz";
    // The order of entries matters. The link named ffmpeg comes first and must be skipped,
    // ffmpeg.d and ffprobe only resemble the name, and the real binary comes before a second file
    // called ffmpeg. Its mode is 0644, so an executable result can only come from the installer.
    testkit::write_archive(
        path, testkit::ArchiveFormat::tar_xz,
        {testkit::ArchiveEntry::dir("ffmpeg-master/"),
         testkit::ArchiveEntry::symlink("ffmpeg-master/ffmpeg", "bin/ffmpeg"),
         testkit::ArchiveEntry::dir("ffmpeg-master/bin/ffmpeg.d/"),
         testkit::ArchiveEntry::file("ffmpeg-master/bin/ffprobe", "probe"),
         testkit::ArchiveEntry::file("ffmpeg-master/bin/ffmpeg", binary, 0644),
         testkit::ArchiveEntry::file("ffmpeg-master/doc/ffmpeg", "second match, never taken")});
    return testkit::read_file(path);
}

QStringList lines_of(const std::vector<std::string>& lines) {
    QStringList out;
    for (const auto& l : lines) out << QString::fromStdString(l);
    return out;
}

// Lists what a run left in its temporary folder, going by the "om_ffmpeg_" prefix. A missing dir
// throws, so an empty list means the folder was there and held no such entry.
QStringList om_ffmpeg_leftovers(const fs::path& dir) {
    QStringList found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("om_ffmpeg_", 0) == 0)
            found << QString::fromStdString(entry.path().string());
    return found;
}

}  // namespace

class TestFfmpeg : public QObject {
    Q_OBJECT

private slots:
    void candidates_follow_platform_processor_and_environment_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<std::string>("processor");
        QTest::addColumn<std::string>("urls_env");  // "-" unset
        QTest::addColumn<std::vector<std::string>>("names");
        const std::string b = installer::FFMPEG_RELEASE_BASE_URL;
        QTest::newRow("windows") << Platform::Windows << std::string("x86_64") << std::string("-")
                                 << std::vector<std::string>{b + "ffmpeg-master-latest-win64-gpl.zip"};
        // On Apple silicon the arm64 build is tried first and the Intel build stays as the second
        // choice.
        QTest::newRow("mac arm64") << Platform::MacOS << std::string("arm64") << std::string("-")
                                   << std::vector<std::string>{b + "ffmpeg-master-latest-macosarm64-gpl.zip",
                                                               b + "ffmpeg-master-latest-macos64-gpl.zip"};
        // The processor name is compared without regard to case, and aarch64 means the same as
        // arm64.
        QTest::newRow("mac AARCH64") << Platform::MacOS << std::string("AARCH64") << std::string("-")
                                     << std::vector<std::string>{
                                            b + "ffmpeg-master-latest-macosarm64-gpl.zip",
                                            b + "ffmpeg-master-latest-macos64-gpl.zip"};
        QTest::newRow("mac intel") << Platform::MacOS << std::string("x86_64") << std::string("-")
                                   << std::vector<std::string>{b + "ffmpeg-master-latest-macos64-gpl.zip"};
        // On Linux the processor makes no difference: aarch64 gets the linux64 archive as well.
        QTest::newRow("linux") << Platform::Linux << std::string("aarch64") << std::string("-")
                               << std::vector<std::string>{b + "ffmpeg-master-latest-linux64-gpl.tar.xz"};
        QTest::newRow("blank env keeps built-ins")
            << Platform::Linux << std::string("x86_64") << std::string("  ")
            << std::vector<std::string>{b + "ffmpeg-master-latest-linux64-gpl.tar.xz"};
        // Splitting at the commas gives four items; the blank one and the empty one fall away, two
        // addresses remain in their order. The "#sha256=" part stays on the address, since the
        // digest is read from it later.
        QTest::newRow("env replaces, blanks and empty items dropped")
            << Platform::Windows << std::string("x86_64")
            << std::string(" https://a/x.zip , ,,https://b/y.tar.xz#sha256=ab ")
            << std::vector<std::string>{"https://a/x.zip", "https://b/y.tar.xz#sha256=ab"};
    }
    void candidates_follow_platform_processor_and_environment() {
        QFETCH(Platform, platform);
        QFETCH(std::string, processor);
        QFETCH(std::string, urls_env);
        QFETCH(std::vector<std::string>, names);
        const auto getenv = [urls_env](const std::string& name) -> std::optional<std::string> {
            // "-" makes the variable unset, while the row with two blanks really passes them on,
            // so both ways to the built-in list are tested.
            if (name == "ORVENMARK_FFMPEG_URLS" && urls_env != "-") return urls_env;
            return std::nullopt;
        };
        QCOMPARE(installer::ffmpeg_candidate_urls(platform, processor, getenv), names);
    }

    void existing_ffmpeg_search_order_data() {
        QTest::addColumn<std::string>("present");  // which of the places hold an ffmpeg
        QTest::addColumn<std::string>("orvenmark_env");
        QTest::addColumn<std::string>("ffmpeg_env");
        QTest::addColumn<std::string>("found");
        QTest::newRow("nothing anywhere")
            << std::string("") << std::string() << std::string() << std::string();
        // Four places compete here and the first variable wins, although FFMPEG_PATH is set and
        // both the managed copy and the one on PATH exist.
        QTest::newRow("ORVENMARK_FFMPEG_PATH first")
            << std::string("env,managed,path") << std::string("{H}/tools/ffmpeg") << std::string("{H}/other")
            << std::string("{H}/tools/ffmpeg");
        QTest::newRow("~ expanded, blanks trimmed") << std::string("env") << std::string("  ~/tools/ffmpeg ")
                                                    << std::string() << std::string("{H}/tools/ffmpeg");
        // The first variable names a file that is not there. FFMPEG_PATH is then not consulted,
        // even though it names a good one; the search goes on to PATH and finds bin1.
        QTest::newRow("a missing file ends the variables")
            << std::string("env,path") << std::string("{H}/missing") << std::string("{H}/tools/ffmpeg")
            << std::string("{H}/bin1/ffmpeg");
        // A variable holding only blanks counts as unset, so the next one gets its turn.
        QTest::newRow("blank first variable: FFMPEG_PATH")
            << std::string("env") << std::string(" ") << std::string("{H}/tools/ffmpeg")
            << std::string("{H}/tools/ffmpeg");
        QTest::newRow("managed copy before PATH") << std::string("managed,path,fixed") << std::string()
                                                  << std::string() << std::string("{D}/bin/ffmpeg");
        QTest::newRow("PATH before fixed paths")
            << std::string("path,fixed") << std::string() << std::string() << std::string("{H}/bin1/ffmpeg");
        QTest::newRow("fixed paths last")
            << std::string("fixed") << std::string() << std::string() << std::string("{H}/fixed2/ffmpeg");
    }
    void existing_ffmpeg_search_order() {
        QFETCH(std::string, present);
        QFETCH(std::string, orvenmark_env);
        QFETCH(std::string, ffmpeg_env);
        QFETCH(std::string, found);
        testkit::TempHome home;
        // Replaces every placeholder by a folder of this test's home: {H} by the home itself, {D}
        // by the data folder. The loops end because the inserted paths contain no placeholder.
        const auto fill = [&](std::string text) {
            for (std::size_t at; (at = text.find("{H}")) != std::string::npos;)
                text.replace(at, 3, home.home().string());
            for (std::size_t at; (at = text.find("{D}")) != std::string::npos;)
                text.replace(at, 3, home.data_dir().string());
            return text;
        };
        Vars vars;
        // An empty column leaves the variable out altogether; a column with one blank sets it to
        // that blank.
        if (!orvenmark_env.empty()) vars["ORVENMARK_FFMPEG_PATH"] = fill(orvenmark_env);
        if (!ffmpeg_env.empty()) vars["FFMPEG_PATH"] = fill(ffmpeg_env);
        auto env = env_for(home, vars);
        const QStringList places = QString::fromStdString(present).split(',', Qt::SkipEmptyParts);
        if (places.contains("env")) make_executable(home.home() / "tools" / "ffmpeg");
        if (places.contains("managed")) make_executable(home.data_dir() / "bin" / "ffmpeg");
        fs::create_directories(home.home() / "bin1");
        fs::create_directories(home.home() / "bin0" / "ffmpeg");  // a folder of that name is no ffmpeg
        if (places.contains("path")) make_executable(home.home() / "bin1" / "ffmpeg");
        // The empty item between the two colons must be passed over without ending the search, or
        // bin1 would not be reached.
        env.path_env = (home.home() / "bin0").string() + "::" + (home.home() / "bin1").string();
        // The first fixed path is not created in any row, so finding the second shows that the
        // list is followed past missing files.
        env.fixed_paths = {home.home() / "fixed1" / "ffmpeg", home.home() / "fixed2" / "ffmpeg"};
        if (places.contains("fixed")) make_executable(home.home() / "fixed2" / "ffmpeg");

        const auto got = installer::find_existing_ffmpeg(env);
        // No result is compared as an empty string, which is what the "nothing anywhere" row
        // expects.
        QCOMPARE(got ? got->string() : std::string(), fill(found));
    }

    void extraction_takes_the_first_regular_file_of_that_name_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<std::string>("archive");
        QTest::addColumn<std::string>("error");  // "" when extracted
        QTest::newRow("tar.xz: link skipped, real binary taken")
            << Platform::Linux << std::string("linux") << std::string();
        // On Windows the name is compared without regard to case. FFMPEG.EXE wins because it comes
        // first in the archive, although the later ffmpeg.exe lies in a shallower folder.
        QTest::newRow("zip: FFMPEG.EXE deep inside, Windows rules")
            << Platform::Windows << std::string("win") << std::string();
        // The archive is a proper one with ffprobe.exe in it; empty here means that it has no
        // ffmpeg.
        QTest::newRow("zip without the binary") << Platform::Windows << std::string("empty.zip")
                                                << std::string("ffmpeg binary not found in zip archive");
        QTest::newRow("tar without the binary") << Platform::Linux << std::string("empty.tar.gz")
                                                << std::string("ffmpeg binary not found in tar archive");
        // The same zip as two rows above. Linux looks for plain "ffmpeg", so neither .exe entry
        // counts.
        QTest::newRow("ffmpeg.exe is no Linux binary")
            << Platform::Linux << std::string("win") << std::string("ffmpeg binary not found in zip archive");
        QTest::newRow("damaged archive")
            << Platform::Linux << std::string("garbage") << std::string("Cannot");
    }
    void extraction_takes_the_first_regular_file_of_that_name() {
        QFETCH(Platform, platform);
        QFETCH(std::string, archive);
        QFETCH(std::string, error);
        testkit::TempHome home;
        fs::path path;
        if (archive == "linux") {
            // The output goes to a separate folder, so the build.tar.xz that the helper leaves in
            // the home does not disturb the counts below.
            path = home.home() / "a.tar.xz";
            testkit::write_file(path, linux_archive(home.home(), "BINARY"));
        } else if (archive == "win") {
            // The upper-case ending must still be recognised as a zip; the row that fails on this
            // file expects the zip message.
            path = home.home() / "build.ZIP";
            testkit::write_archive(path, testkit::ArchiveFormat::zip,
                                   {testkit::ArchiveEntry::file("ffmpeg-win64/doc/readme.txt", "doc"),
                                    testkit::ArchiveEntry::file("ffmpeg-win64/bin/deep/FFMPEG.EXE", "BINARY"),
                                    testkit::ArchiveEntry::file("ffmpeg-win64/bin/ffmpeg.exe", "later")});
        } else if (archive == "empty.zip") {
            path = home.home() / "empty.zip";
            testkit::write_archive(path, testkit::ArchiveFormat::zip,
                                   {testkit::ArchiveEntry::file("ffprobe.exe", "x")});
        } else if (archive == "empty.tar.gz") {
            path = home.home() / "empty.tar.gz";
            // The only entry called ffmpeg is a link to ffprobe. Taking it would install the wrong
            // program, so the archive counts as having no binary.
            testkit::write_archive(path, testkit::ArchiveFormat::tar_gz,
                                   {testkit::ArchiveEntry::symlink("ffmpeg", "ffprobe"),
                                    testkit::ArchiveEntry::file("ffprobe", "x")});
        } else {
            path = home.home() / "broken.tar.xz";
            testkit::write_file(path, "this is not an archive at all");
        }
        const fs::path out_dir = home.home() / "out";
        fs::create_directories(out_dir);
        try {
            const fs::path got = installer::extract_ffmpeg_binary(path, out_dir, platform);
            // Reaching this line in a row that names an error means that the extraction should
            // have thrown.
            QVERIFY2(error.empty(), "extracted where it should fail");
            // The result has the platform's own executable name, whatever the spelling in the
            // archive was.
            QCOMPARE(got, out_dir / installer::ffmpeg_executable_name(platform));
            QCOMPARE(testkit::read_file(got), std::string("BINARY"));
            // Only the binary may be written; a folder tree or a second file from the archive
            // would raise the count above one.
            QCOMPARE(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 1);
        } catch (const std::runtime_error& e) {
            QVERIFY2(!error.empty(), e.what());
            // Only the beginning is compared, so "Cannot" is enough for the damaged archive and
            // the rest of the message may vary.
            QVERIFY2(std::string(e.what()).rfind(error, 0) == 0, e.what());
            // A failed extraction leaves no partial file that could later be taken for a finished
            // one.
            QVERIFY(fs::is_empty(out_dir));
        }
    }

    void download_installs_a_verified_build() {
        testkit::TempHome home;
        // Sets TMPDIR for this test only. The folder it names is created by env_for below, before
        // the download needs it.
        testkit::ScopedEnv tmpdir("TMPDIR", (home.home() / "tmp").string());
        // Three mebibytes, compared in full after the install, so a binary cut short on the way
        // would be noticed.
        const std::string binary(3 * 1024 * 1024, 'f');
        const std::string bytes = linux_archive(home.home(), binary);
        testkit::FakeHttpServer server;
        server.reply("GET", "/dl/ffmpeg-linux.tar.xz", 200, bytes, "application/octet-stream");
        const std::string url = server.url("/dl/ffmpeg-linux.tar.xz");
        // The address carries a query, which must reach the server, and a digest in upper case,
        // which must match the lower-case one computed from the download.
        auto env = env_for(home, {{"ORVENMARK_FFMPEG_URLS",
                                   url + "?x=1#sha256=" + text::upper(support::sha256_hex(bytes))}});
        env.temp_dir.clear();  // the system's temporary folder: TMPDIR

        std::vector<std::string> log;
        const auto [ok, message] = installer::ensure_orvenmark_ffmpeg(
            [&](const std::string& l) { log.push_back(l); }, false, 5, env);
        const fs::path managed = home.data_dir() / "bin" / "ffmpeg";
        QVERIFY2(ok, message.c_str());
        QCOMPARE(message, "Installed ffmpeg at " + managed.string());
        QCOMPARE(testkit::read_file(managed), binary);
        // The entry in the archive was not executable, so the 0755 shows that the installer sets
        // the mode itself.
        QCOMPARE(fs::status(managed).permissions() & fs::perms::all, fs::perms(0755));
        // The logged address keeps the query but not the "#sha256=" fragment.
        QVERIFY(lines_of(log).first() == QString::fromStdString("[RUN] ffmpeg: downloading " + url + "?x=1"));
        // Progress is reported sparingly: the whole download, its opening line included, may take
        // at most eleven lines.
        QVERIFY(lines_of(log).size() <= 11);
        QVERIFY2(log.back().rfind("[RUN] ffmpeg: downloaded ", 0) == 0 &&
                     log.back().find(" of ") != std::string::npos,
                 log.back().c_str());
        const auto requests = server.requests();
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(requests[0].header("User-Agent"), std::string(installer::FFMPEG_USER_AGENT));
        // The download goes to a host of the user's choosing, so the licence headers must not
        // travel with it.
        QVERIFY(!requests[0].has_header("X-License-Email") && !requests[0].has_header("X-License-Key"));
        QVERIFY(om_ffmpeg_leftovers(home.home() / "tmp").isEmpty());

        // Next time the managed copy is simply there.
        QCOMPARE(installer::ensure_orvenmark_ffmpeg({}, false, 5, env),
                 std::make_pair(true, "ffmpeg ready at " + managed.string()));
        // Still the one request from the first install: an existing managed copy is accepted
        // without asking the server.
        QCOMPARE(server.request_count(), std::size_t(1));
    }

    void published_sha256_found_in_checksum_lists_data() {
        QTest::addColumn<std::string>("list");
        QTest::addColumn<std::string>("found");  // "" nothing
        const std::string a(64, 'a'), b(64, 'b');
        const std::string name = "ffmpeg-master-latest-linux64-gpl.tar.xz";
        // The wanted line is the second, so the digest has to be picked by name and not by
        // position.
        QTest::newRow("sha256sum text form, among others") << b + "  other.zip\n" + a + "  " + name + "\n"
                                                           << a;
        // Here the "*" before the name is a marker and not part of it, the carriage return must be
        // dropped, and the digest is given back in lower case.
        QTest::newRow("binary form, CRLF, upper-case") << text::upper(a) + " *" + name + "\r\n" << a;
        QTest::newRow("BSD form") << "SHA256 (" + name + ") = " + a + "\n" << a;
        QTest::newRow("./ prefix") << a + "  ./" + name << a;
        QTest::newRow("same digest twice") << a + "  " + name + "\n" + a + "  " + name << a;
        // With two different digests for one name nothing tells which is right, so neither is
        // used; the row above shows that a repeated equal digest is fine.
        QTest::newRow("two different digests") << a + "  " + name + "\n" + b + "  " + name << std::string();
        // The name must match as a whole. Accepting a mere beginning would take the digest of the
        // signature file for that of the archive.
        QTest::newRow("only a longer name") << a + "  " + name + ".sig\n" << std::string();
        // One digit short: 63 characters where SHA-256 has 64.
        QTest::newRow("not a digest") << std::string(63, 'a') + "  " + name << std::string();
        QTest::newRow("empty list") << std::string() << std::string();
    }
    void published_sha256_found_in_checksum_lists() {
        QFETCH(std::string, list);
        QFETCH(std::string, found);
        const auto got = installer::find_published_sha256(list, "ffmpeg-master-latest-linux64-gpl.tar.xz");
        // A missing result is turned into an empty string, so the rows can write "nothing found"
        // as "".
        QCOMPARE(got.value_or(""), found);
    }

    // The built-in archives take their digest from the release's checksum list: listed and matching
    // installs, a wrong digest is refused after the download, an archive the list does not name (or
    // no list, one too large to be one, or one not on https) is passed over without a request and the
    // next one tried. The list is fetched once per run.
    void builtin_archives_use_the_published_checksums_data() {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<std::string>("list");            // "good", "wrong", "second only", "none", "huge"
        QTest::addColumn<std::string>("installed_from");  // archive name, "" when nothing is installed
        QTest::addColumn<QStringList>("requested");       // archive names fetched
        QTest::addColumn<std::string>("mention");         // in the failure message or the passed-over line
        const std::string linux_name = "ffmpeg-master-latest-linux64-gpl.tar.xz";
        const std::string arm = "ffmpeg-master-latest-macosarm64-gpl.zip";
        const std::string intel = "ffmpeg-master-latest-macos64-gpl.zip";
        QTest::newRow("listed and matching")
            << Platform::Linux << std::string("good") << linux_name
            << QStringList{QString::fromStdString(linux_name)} << std::string();
        // The archive is requested all the same, because its digest can be compared only after the
        // download.
        QTest::newRow("wrong digest refused")
            << Platform::Linux << std::string("wrong") << std::string()
            << QStringList{QString::fromStdString(linux_name)}
            << std::string("SHA-256 mismatch: expected " + std::string(64, 'b'));
        // On an arm64 Mac there are two candidates. The arm64 archive has no line in the list and
        // is not requested; the Intel one is listed and gets installed, and the skipped one is
        // mentioned in the log.
        QTest::newRow("not listed: next archive")
            << Platform::MacOS << std::string("second only") << intel
            << QStringList{QString::fromStdString(intel)}
            << std::string("[WARN] ffmpeg: passed over {B}" + arm +
                           ": no published SHA-256 ({B}checksums.sha256 "
                           "gives no single SHA-256 for " +
                           arm + ")");
        // Both Mac archives fail for the same reason. The expected text names the Intel one, the
        // last of the two.
        QTest::newRow("no list published")
            << Platform::MacOS << std::string("none") << std::string() << QStringList{}
            << std::string("{B}" + intel +
                           ": no published SHA-256 ({B}checksums.sha256: HTTP 404 Not Found)");
        QTest::newRow("list over its cap")
            << Platform::Linux << std::string("huge") << std::string() << QStringList{}
            << std::string("larger than " + std::to_string(installer::kFfmpegChecksumListMaxBytes));
        // The address belongs to a range reserved for documentation. It must be refused for its
        // scheme alone, without a connection attempt.
        QTest::newRow("release on plain http elsewhere: nothing asked")
            << Platform::Linux << std::string("http") << std::string() << QStringList{}
            << std::string("http://192.0.2.1/release/checksums.sha256: not an https address");
    }
    void builtin_archives_use_the_published_checksums() {
        QFETCH(Platform, platform);
        QFETCH(std::string, list);
        QFETCH(std::string, installed_from);
        QFETCH(QStringList, requested);
        QFETCH(std::string, mention);
        testkit::TempHome home;
        testkit::FakeHttpServer server;
        const std::string base = list == "http" ? "http://192.0.2.1/release/" : server.url("/release/");
        std::map<std::string, std::string> archives;
        archives["ffmpeg-master-latest-linux64-gpl.tar.xz"] = linux_archive(home.home(), "LINUX BINARY");
        // Each Mac archive holds its own file name as content, so the installed file tells which
        // archive it came from.
        for (const std::string name :
             {"ffmpeg-master-latest-macosarm64-gpl.zip", "ffmpeg-master-latest-macos64-gpl.zip"}) {
            const fs::path path = home.home() / name;
            testkit::write_archive(path, testkit::ArchiveFormat::zip,
                                   {testkit::ArchiveEntry::file("ffmpeg/bin/ffmpeg", name + " BINARY")});
            archives[name] = testkit::read_file(path);
        }
        std::string checksums;
        for (const auto& [name, bytes] : archives) {
            // Skips both of the arm64 archive's lines, so the list does not mention that name in
            // any form.
            if (list == "second only" && name.find("macosarm64") != std::string::npos) continue;
            // In the "wrong" list the digest is well formed, 64 times the letter b, so it is
            // accepted as an entry and fails only when compared with the download.
            const std::string digest = list == "wrong" ? std::string(64, 'b') : support::sha256_hex(bytes);
            // Both of sha256sum's forms, and names of other builds around it.
            checksums += digest + (name.find("mac") != std::string::npos ? " *" : "  ") + name + "\n";
            // A valid digest under a longer name: if the lookup matched only the beginning of a
            // name, it would find two digests and give up.
            checksums += support::sha256_hex(name) + "  " + name + ".asc\n";
        }
        // The true lines stay at the front and the padding alone fills the cap, so the list is too
        // long by the length of those lines. It must be refused although the right digest is in
        // it.
        if (list == "huge") checksums += std::string(installer::kFfmpegChecksumListMaxBytes, '#');
        // Without this reply the server answers 404, which the "none" row expects in its message.
        if (list != "none") server.reply("GET", "/release/checksums.sha256", 200, checksums, "text/plain");
        // All archives can be fetched in each row, so a request that should not happen would
        // succeed and show up in the comparison below.
        for (const auto& [name, bytes] : archives)
            server.reply("GET", "/release/" + name, 200, bytes, "application/octet-stream");
        auto env = env_for(home);
        env.platform = platform;
        // Gives the Mac rows two candidates; for Linux the value does not change the list.
        env.processor = "arm64";
        env.release_base_url = base;

        std::vector<std::string> log;
        const auto [ok, message] = installer::ensure_orvenmark_ffmpeg(
            [&](const std::string& l) { log.push_back(l); }, false, 5, env);
        const fs::path managed = home.data_dir() / "bin" / "ffmpeg";
        QCOMPARE(ok, !installed_from.empty());
        if (ok) {
            QCOMPARE(message, "Installed ffmpeg at " + managed.string());
            // The Linux archive has a fixed content, while the Mac ones are told apart by their
            // names.
            QCOMPARE(testkit::read_file(managed),
                     platform == Platform::Linux ? std::string("LINUX BINARY") : installed_from + " BINARY");
        } else {
            QVERIFY2(message.rfind("Automatic ffmpeg install failed (", 0) == 0, message.c_str());
            QVERIFY(!fs::exists(managed));
        }
        std::string filled = mention;
        // Loops because a mention can hold {B} twice, once for the archive and once for the
        // checksum list.
        for (std::size_t at; (at = filled.find("{B}")) != std::string::npos;) filled.replace(at, 3, base);
        // The text may be part of the final message or must equal a whole log line. An empty
        // mention is found in any message, so the "listed and matching" row checks nothing here.
        const bool mentioned = message.find(filled) != std::string::npos ||
                               std::find(log.begin(), log.end(), filled) != log.end();
        QVERIFY2(mentioned, (message + " | " + lines_of(log).join(" | ").toStdString()).c_str());
        // One request even when two archives were looked up, so the list is kept during the run.
        // With the plain http address the fake server is not even contacted.
        QCOMPARE(server.requests("/release/checksums.sha256").size(), std::size_t(list == "http" ? 0 : 1));
        QStringList fetched;
        // What remains after leaving out the list is compared in order with the expected archives,
        // so both extra downloads and a wrong sequence are caught.
        for (const auto& request : server.requests())
            if (request.path != "/release/checksums.sha256")
                fetched << QString::fromStdString(request.path.substr(std::string("/release/").size()));
        QCOMPARE(fetched, requested);
        QVERIFY(om_ffmpeg_leftovers(env.temp_dir).isEmpty());
    }

    // Every way a candidate fails, and what is left: never a request without a digest, never a
    // changed managed copy, never a temporary folder, only the last two reasons.
    void failures_fail_closed_data() {
        QTest::addColumn<std::string>("urls");  // "-": built-in candidates
        QTest::addColumn<bool>("force");
        QTest::addColumn<std::size_t>("requests");
        QTest::addColumn<std::string>("details");
        // The single request is the one for the checksum list; the archive itself is not fetched.
        QTest::newRow("built-in archive, no checksum list published")
            << std::string("-") << false << std::size_t(1)
            << std::string(
                   "{B}ffmpeg-master-latest-linux64-gpl.tar.xz: no published SHA-256 ({B}checksums.sha256: "
                   "HTTP 404 Not Found)");
        // Without a digest the download could not be checked, so the candidate fails before a
        // request is made.
        QTest::newRow("no digest given") << std::string("{S}/a.tar.xz") << false << std::size_t(0)
                                         << std::string("{S}/a.tar.xz: no SHA-256 given (add #sha256=<hex>)");
        QTest::newRow("digest not hex")
            << std::string("{S}/a.tar.xz#sha256=xyz") << false << std::size_t(0)
            << std::string("{S}/a.tar.xz: the #sha256= fragment is not 64 hexadecimal digits");
        // {W} becomes 64 times the letter a, which has the right form. The file is therefore
        // downloaded once and then rejected.
        QTest::newRow("wrong digest, forced")
            << std::string("{S}/a.tar.xz#sha256={W}") << true << std::size_t(1)
            << std::string("{S}/a.tar.xz: SHA-256 mismatch");
        // The first two are requested and answered with 500 and 404, the third has no digest and
        // costs no request: two requests in all. The reason for 1.zip drops out of the message.
        QTest::newRow("three failures name the last two")
            << std::string("{S}/1.zip#sha256={W},{S}/2.zip#sha256={W},{S}/3.tar.xz") << false
            << std::size_t(2)
            << std::string(
                   "{S}/2.zip: HTTP 404 Not Found; {S}/3.tar.xz: no SHA-256 given (add #sha256=<hex>)");
        // A comma makes the variable count as set, although no address comes out of it, so the
        // built-in list does not step in. Blanks alone, as tested further up, keep the built-in
        // list.
        QTest::newRow("no candidates")
            << std::string(" , ") << false << std::size_t(0) << std::string("no candidate URLs configured)");
    }
    void failures_fail_closed() {
        QFETCH(std::string, urls);
        QFETCH(bool, force);
        QFETCH(std::size_t, requests);
        QFETCH(std::string, details);
        testkit::TempHome home;
        testkit::FakeHttpServer server;
        const std::string bytes = linux_archive(home.home(), "NEW BINARY");
        // This is a proper archive with a binary in it, so only the missing or wrong digest can
        // stop its installation.
        server.reply("GET", "/a.tar.xz", 200, bytes, "application/octet-stream");
        server.reply("GET", "/2.zip", 404, "gone", "text/plain");
        server.reply("GET", "/1.zip", 500, "no", "text/plain");
        const auto fill = [&](std::string text) {
            const std::pair<const char*, std::string> subs[] = {
                {"{S}", server.url()}, {"{B}", server.url("/release/")}, {"{W}", std::string(64, 'a')}};
            for (const auto& [from, to] : subs)
                for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, 3, to);
            return text;
        };
        Vars vars;
        // Leaving the variable out is what brings in the built-in candidates, whose addresses
        // start with the release address set below.
        if (urls != "-") vars["ORVENMARK_FFMPEG_URLS"] = fill(urls);
        auto env = env_for(home, vars);
        env.release_base_url = server.url("/release/");
        // The old content differs from the one in the archive, so a replaced copy would be
        // noticed.
        const fs::path managed = make_executable(home.data_dir() / "bin" / "ffmpeg", "OLD BINARY");

        // Unforced, the copy that is there is used; forced, every candidate fails and it is used after all.
        const auto [ok, message] = installer::ensure_orvenmark_ffmpeg({}, force, 5, env);
        QCOMPARE(ok, true);
        // The wording tells the two ways apart: "ready" when the copy was taken at once,
        // "available" when it was the fallback after a failed forced download.
        QCOMPARE(message,
                 std::string(force ? "ffmpeg available at " : "ffmpeg ready at ") + managed.string());
        // Only a forced run goes to the server while a copy exists, so the row's request count
        // applies to it alone.
        QCOMPARE(server.request_count(), force ? requests : std::size_t(0));
        QCOMPARE(testkit::read_file(managed), std::string("OLD BINARY"));
        // The second half of the test counts its requests from zero.
        server.clear_requests();

        // Now no ffmpeg is left to fall back on. The missing copy is enough to start the download,
        // so force is not needed, and the failure has to surface.
        fs::remove(managed);
        const auto [ok2, message2] = installer::ensure_orvenmark_ffmpeg({}, false, 5, env);
        QVERIFY(!ok2);
        const std::string expected = "Automatic ffmpeg install failed (" + fill(details);
        // Only the start is compared, but it includes the opening bracket, so the listed reasons
        // must come first. In the three-failure row this proves that 1.zip is not named before
        // them.
        QVERIFY2(message2.rfind(expected, 0) == 0, message2.c_str());
        QCOMPARE(server.request_count(), requests);
        QVERIFY(!fs::exists(managed));
        QVERIFY(om_ffmpeg_leftovers(env.temp_dir).isEmpty());
        // An iterator equal to the end iterator means an empty folder: no half-written binary
        // remains beside the place of the managed copy.
        QCOMPARE(fs::directory_iterator(home.data_dir() / "bin") == fs::directory_iterator(), true);
    }

    // Forces a download that cannot connect while there is no managed copy, so the only ffmpeg
    // left is the one on the search path. The digest has the required 64 digits, which lets the
    // candidate get as far as the connection.
    void forced_download_falls_back_on_an_ffmpeg_on_path() {
        testkit::TempHome home;
        auto env = env_for(
            home, {{"ORVENMARK_FFMPEG_URLS", "http://127.0.0.1:" + std::to_string(testkit::refused_port()) +
                                                 "/x.zip#sha256=" + std::string(64, '0')}});
        const fs::path on_path = make_executable(home.home() / "bin1" / "ffmpeg");
        env.path_env = (home.home() / "bin1").string();
        const auto [ok, message] = installer::ensure_orvenmark_ffmpeg({}, true, 2, env);
        QVERIFY2(ok, message.c_str());
        // The copy on the search path is reported where it stands and is not moved into the data
        // folder's name.
        QCOMPARE(message, "ffmpeg available at " + on_path.string());
    }
};

// The tests need no window system, only a core application.
QTEST_GUILESS_MAIN(TestFfmpeg)
#include "test_ffmpeg.moc"
