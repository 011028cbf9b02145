// A product-local workflow's one-click setup with one large model from a loopback model host: the
// run's throughput (received, written, hashed while it arrives, flushed to disk, verified, renamed)
// side by side with `curl -o` of the same URL (best of one run before and one after), and the UI
// thread's longest stall while the card follows the run.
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

    const auto curl_once = [&] {
        const auto start = Clock::now();
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"),
                                            QString::fromStdString((home.home() / "curl.bin").string()),
                                            QString::fromStdString(server.url("/model.bin"))});
        curl.waitForFinished(-1);
        const double seconds = seconds_since(start);
        std::filesystem::remove(home.home() / "curl.bin");
        return seconds;
    };
    double curl_s = curl_once();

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
    testkit::spin_until(
        [&] {
            rss_peak = std::max(rss_peak, rss_kib());
            return !finished.isEmpty();
        },
        3600 * 1000);
    const double run_s = seconds_since(start);
    meter.stop();
    curl_s = std::min(curl_s, curl_once());
    const QString outcome =
        finished.isEmpty() ? QStringLiteral("(timed out)") : finished.at(0).at(0).toString();

    const double mib_d = static_cast<double>(size) / (1024.0 * 1024.0);
    std::printf("model: %.0f MiB, run outcome: \"%s\"\n", mib_d, qPrintable(outcome));
    std::printf("curl -o from loopback (reference): %.2f s, %.0f MiB/s\n", curl_s, mib_d / curl_s);
    std::printf("setup run (verified download):     %.2f s, %.0f MiB/s (%.2fx curl, goal >= 1.0x)\n", run_s,
                mib_d / run_s, curl_s / run_s);
    std::printf("resident set growth during the run: %.1f MiB (goal <= 32 MiB)\n",
                static_cast<double>(rss_peak - rss_before) / 1024.0);
    std::printf("UI thread longest stall: %.1f ms (goal < 50 ms), p99 %.1f ms, gaps over 50 ms: %zu\n",
                meter.longest_ms(), meter.percentile_ms(0.99), meter.over_ms(50));
    return 0;
}
