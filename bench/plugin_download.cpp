// A package download from a loopback update service, verified while it streams (received, written,
// hashed, flushed to disk and renamed): throughput side by side with `curl -o` of the same URL (receive
// and write only), best of three interleaved runs each, with `openssl dgst -sha256` over the same bytes
// on disk for scale, and the growth of the resident set during the first download.
//   bench_plugin_download [MiB, default 256]
#include "manager/app/config.h"
#include "manager/update_client/updater.h"
#include "support/sha256.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_home.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace orvenmark;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 65536;
// The payload cycles through this many distinct blocks, made once, so the fake server only copies.
constexpr std::size_t kDistinctBlocks = 64;

std::string make_pattern() {
    std::string pattern(kBlock * kDistinctBlocks, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        pattern[i] = static_cast<char>(x);
    }
    return pattern;
}

const char* block_at(const std::string& pattern, std::size_t index) {
    return pattern.data() + (index % kDistinctBlocks) * kBlock;
}

long rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const std::size_t blocks = mib * 1024 * 1024 / kBlock;
    const std::size_t size = blocks * kBlock;

    testkit::TempHome home;
    // The same bytes on disk for openssl, and their digest.
    const auto on_disk = home.home() / "payload.bin";
    const std::string pattern = make_pattern();
    support::Sha256 digest;
    {
        std::ofstream out(on_disk, std::ios::binary);
        for (std::size_t i = 0; i < blocks; ++i) {
            digest.update(block_at(pattern, i), kBlock);
            out.write(block_at(pattern, i), static_cast<std::streamsize>(kBlock));
        }
    }
    const std::string expected = digest.hex_digest();

    auto start = Clock::now();
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"),
                                              QString::fromStdString(on_disk.string())});
    openssl.waitForFinished(-1);
    const double openssl_s = seconds_since(start);
    std::filesystem::remove(on_disk);

    testkit::FakeHttpServer server;
    server.route(
        "GET", "/api/updates/download/plugins/big.zip", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(size, "application/zip",
                                     [&pattern](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         return sink.write(block_at(pattern, offset / kBlock), kBlock);
                                     });
        });
    testkit::ScopedEnv base("ORVENMARK_UPDATE_BASE_URL", server.url());
    config::detail::reset_for_tests();

    const std::string url = updater::DOWNLOAD_BASE_URL() + "/plugins/big.zip";
    const auto curl_copy = home.home() / "curl.zip";
    const auto target = home.home() / "big.zip";
    double curl_s = 1e9, curl_sync_s = 1e9, download_s = 1e9;
    const long rss_before = rss_kib();
    long rss_peak = rss_before;
    const auto run_tool = [](const char* program, const QStringList& arguments) {
        QProcess tool;
        tool.start(QString::fromLatin1(program), arguments);
        tool.waitForFinished(-1);
    };
    for (int run = 0; run < 3; ++run) {
        // curl -o alone leaves the bytes in the page cache; with `sync FILE` (an fsync of that file)
        // it does the same durable write the Manager does before its rename.
        start = Clock::now();
        run_tool("curl", {QStringLiteral("-s"), QStringLiteral("-o"),
                          QString::fromStdString(curl_copy.string()), QString::fromStdString(url)});
        curl_s = std::min(curl_s, seconds_since(start));
        run_tool("sync", {QString::fromStdString(curl_copy.string())});
        curl_sync_s = std::min(curl_sync_s, seconds_since(start));
        std::filesystem::remove(curl_copy);

        start = Clock::now();
        updater::download_file(url, target, expected, [&](std::int64_t, std::int64_t) {
            if (run == 0) rss_peak = std::max(rss_peak, rss_kib());
        });
        download_s = std::min(download_s, seconds_since(start));
        if (run == 0) rss_peak = std::max(rss_peak, rss_kib());
        std::filesystem::remove(target);
    }

    const double mib_d = static_cast<double>(size) / (1024.0 * 1024.0);
    std::printf("payload: %.0f MiB, best of 3 interleaved runs\n", mib_d);
    std::printf("openssl dgst -sha256 (file on disk): %.2f s, %.0f MiB/s\n", openssl_s, mib_d / openssl_s);
    std::printf("curl -o from loopback (reference):   %.2f s, %.0f MiB/s\n", curl_s, mib_d / curl_s);
    std::printf("curl -o, then sync of the file:      %.2f s, %.0f MiB/s\n", curl_sync_s,
                mib_d / curl_sync_s);
    std::printf(
        "Manager download (verified, fsync):  %.2f s, %.0f MiB/s (%.2fx curl, goal >= 1.0x; %.2fx "
        "curl + sync; %.2fx openssl)\n",
        download_s, mib_d / download_s, curl_s / download_s, curl_sync_s / download_s,
        openssl_s / download_s);
    std::printf("resident set growth: %.1f MiB (goal <= 32 MiB)\n",
                static_cast<double>(rss_peak - rss_before) / 1024.0);
    return 0;
}
