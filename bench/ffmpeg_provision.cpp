// ffmpeg provisioning from a loopback release: the built-in Linux archive (tar.gz here, ~150 MB, its
// ffmpeg member almost all of it) with its digest taken from the release's checksum list, downloaded
// and verified, the binary streamed out and put in place. Reports
// the peak resident set above the idle process (the kernel's high-water mark, reset once idle).
//   bench_ffmpeg_provision [MiB, default 150]
#include "manager/installer/ffmpeg.h"
#include "support/process.h"
#include "support/sha256.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_home.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace orvenmark;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlock = 65536;

// VmHWM or VmRSS from /proc/self/status, in KiB.
long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
    return -1;
}

// Starts a new high-water mark at the current resident set.
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 150;
    testkit::TempHome home;

    // The fixture is made on disk block by block (never whole in memory): incompressible bytes, then tar.gz.
    const auto work = home.home() / "fixture";
    std::filesystem::create_directories(work / "ffmpeg-build" / "bin");
    {
        std::ofstream out(work / "ffmpeg-build" / "bin" / "ffmpeg", std::ios::binary);
        std::string block(kBlock, '\0');
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i < mib * 1024 * 1024 / kBlock; ++i) {
            for (auto& c : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                c = static_cast<char>(x);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const auto archive = home.home() / "ffmpeg-build.tar.gz";
    support::ProcessOptions tar;
    tar.argv = {"tar", "-czf", archive.string(), "-C", work.string(), "ffmpeg-build"};
    if (!support::run_process(tar).success()) {
        std::fprintf(stderr, "tar failed\n");
        return 1;
    }
    std::filesystem::remove_all(work);
    const auto size = std::filesystem::file_size(archive);
    const std::string digest = *support::sha256_file(archive);

    testkit::FakeHttpServer server;
    // The reader finds the compression by itself, so the gzip archive may carry the built-in .tar.xz name.
    const std::string archive_name = "ffmpeg-master-latest-linux64-gpl.tar.xz";
    server.reply("GET", std::string("/release/") + installer::FFMPEG_CHECKSUM_LIST_NAME, 200,
                 digest + "  " + archive_name + "\n", "text/plain");
    server.route("GET", "/release/" + archive_name, [&](const httplib::Request&, httplib::Response& res) {
        auto file = std::make_shared<std::ifstream>(archive, std::ios::binary);
        res.set_content_provider(size, "application/gzip",
                                 [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     char buffer[kBlock];
                                     file->seekg(static_cast<std::streamoff>(offset));
                                     file->read(buffer,
                                                static_cast<std::streamsize>(std::min(length, kBlock)));
                                     return sink.write(buffer, static_cast<std::size_t>(file->gcount()));
                                 });
    });

    auto env = installer::default_ffmpeg_environment();
    env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    env.platform = support::Platform::Linux;
    env.release_base_url = server.url("/release/");
    env.data_dir = home.data_dir();
    env.temp_dir = home.home();
    env.path_env.reset();
    env.fixed_paths.clear();

    const long idle = status_kib("VmRSS:");
    const bool reset = reset_peak();
    const auto start = Clock::now();
    std::size_t progress_lines = 0;
    const auto [ok, message] =
        installer::ensure_orvenmark_ffmpeg([&](const std::string&) { ++progress_lines; }, true, 30, env);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = status_kib("VmHWM:");

    std::printf("archive: %.1f MiB (tar.gz)\n", static_cast<double>(size) / (1024.0 * 1024.0));
    std::printf("result: %s (%s)\n", ok ? "ok" : "FAILED", message.c_str());
    std::printf("download + verify + extract + install: %.2f s, %zu log lines\n", seconds, progress_lines);
    std::printf("idle resident set: %.1f MiB; peak while provisioning: %.1f MiB%s\n", idle / 1024.0,
                peak / 1024.0, reset ? "" : " (peak not reset: includes the fixture)");
    std::printf("peak above idle: %.1f MiB (goal: under 40 MiB)\n", (peak - idle) / 1024.0);
    return ok ? 0 : 1;
}
