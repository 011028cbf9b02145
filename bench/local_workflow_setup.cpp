// A product-local workflow's one-click setup with one large model from a loopback model host: the
// run's throughput (received, written, hashed while it arrives, flushed to disk, verified, renamed)
// side by side with `curl -o` of the same URL, alone and followed by an fsync of its file (best of one
// run before and one after), the resident-set growth during the run, and the UI thread's longest
// stall while the card follows the run.
//   bench_local_workflow_setup [MiB, default 256]
#include "gui/workflows/local_workflow_card.h"
#include "support/sha256.h"
#include "testkit/fake_http_server.h"
#include "testkit/stall_meter.h"
#include "testkit/temp_home.h"

#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

namespace {

using namespace orvenmark;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlock = 262144;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const std::size_t size = mib * 1024 * 1024;
    std::string block(kBlock, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    support::Sha256 digest;
    for (std::size_t done = 0; done < size; done += kBlock) digest.update(block);
    const std::string expected = digest.hex_digest();

    testkit::TempHome home;
    testkit::FakeHttpServer server;
    server.route("GET", "/model.bin", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(size, "application/octet-stream",
                                 [&block](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     return sink.write(block.data(), block.size());
                                 });
    });

    // curl -o alone leaves the bytes in the page cache; `sync FILE` (an fsync of that file) adds the
    // durable write the setup run does before its rename. Seconds for both.
    const auto curl_once = [&] {
        const auto start = Clock::now();
        const QString copy = QString::fromStdString((home.home() / "curl.bin").string());
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), copy,
                                            QString::fromStdString(server.url("/model.bin"))});
        curl.waitForFinished(-1);
        const double alone = seconds_since(start);
        QProcess sync;
        sync.start(QStringLiteral("sync"), {copy});
        sync.waitForFinished(-1);
        const double synced = seconds_since(start);
        std::filesystem::remove(home.home() / "curl.bin");
        return std::make_pair(alone, synced);
    };
    const auto before = curl_once();
    double curl_s = before.first;
    double curl_sync_s = before.second;

    const auto bridge = home.home() / "bridge";
    const support::Json model{{"dest", "checkpoints"},
                              {"filename", "model.bin"},
                              {"url", server.url("/model.bin")},
                              {"sha256", expected},
                              {"size", size}};
    testkit::write_file(
        bridge / "workflows" / "manifest.json",
        support::Json{{"local_workflows", {support::Json{{"id", "big"}, {"models", {model}}}}}}.dump());
    gui::LocalEngineView engine;
    engine.managed_active = [] { return true; };
    engine.url = [] { return std::string("http://127.0.0.1:1"); };
    gui::LocalWorkflowCard card(support::Json{{"id", "big"}, {"name", "Big"}, {"source", "OrvenmarkLocal"}},
                                bridge, home.home() / "comfy", nullptr, engine);
    card.show();
    QSignalSpy finished(&card, &gui::LocalWorkflowCard::run_finished);
    testkit::StallMeter meter;
    meter.start();
    const auto start = Clock::now();
    card.download_btn()->click();
    // Resident set in KiB, sampled while the UI thread waits for the run.
    const auto rss_kib = [] {
        std::ifstream statm("/proc/self/statm");
        long pages = 0, resident = 0;
        statm >> pages >> resident;
        return resident * (sysconf(_SC_PAGESIZE) / 1024);
    };
    const long rss_before = rss_kib();
    long rss_peak = rss_before;
    // Waits for events instead of spinning, so the UI thread takes no processor from the download
    // on a busy machine (the stall meter's 1 ms timer still wakes it).
    auto sampled = Clock::now();
    while (finished.isEmpty() && seconds_since(start) < 3600) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (Clock::now() - sampled > std::chrono::milliseconds(20)) {
            rss_peak = std::max(rss_peak, rss_kib());
            sampled = Clock::now();
        }
    }
    rss_peak = std::max(rss_peak, rss_kib());
    const double run_s = seconds_since(start);
    meter.stop();
    const auto [curl_after_s, curl_sync_after_s] = curl_once();
    curl_s = std::min(curl_s, curl_after_s);
    curl_sync_s = std::min(curl_sync_s, curl_sync_after_s);
    const QString outcome =
        finished.isEmpty() ? QStringLiteral("(timed out)") : finished.at(0).at(0).toString();

    const double mib_d = static_cast<double>(size) / (1024.0 * 1024.0);
    std::printf("model: %.0f MiB, run outcome: \"%s\"\n", mib_d, qPrintable(outcome));
    std::printf("curl -o from loopback (reference): %.2f s, %.0f MiB/s\n", curl_s, mib_d / curl_s);
    std::printf("curl -o, then sync of the file:    %.2f s, %.0f MiB/s\n", curl_sync_s, mib_d / curl_sync_s);
    std::printf(
        "setup run (verified download):     %.2f s, %.0f MiB/s (%.2fx curl, goal >= 1.0x; %.2fx curl + "
        "sync)\n",
        run_s, mib_d / run_s, curl_s / run_s, curl_sync_s / run_s);
    std::printf("resident set growth during the run: %.1f MiB (goal <= 32 MiB)\n",
                static_cast<double>(rss_peak - rss_before) / 1024.0);
    std::printf("UI thread longest stall: %.1f ms (goal < 50 ms), p99 %.1f ms, gaps over 50 ms: %zu\n",
                meter.longest_ms(), meter.percentile_ms(0.99), meter.over_ms(50));
    return 0;
}
