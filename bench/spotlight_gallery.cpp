// The Spotlight gallery on a 1920 px window fed by a fake Spotlight service on loopback: the
// longest UI stall while the page is built and shown, then while its first layout loads and
// renders (at any device ratio: QT_SCALE_FACTOR=3), a lane's tick gaps over ten seconds, and the
// peak memory after a layout of 48 entries with large images.
//   bench_spotlight_gallery [seconds]
#include "gui/spotlight/spotlight_auto_row.h"
#include "gui/spotlight/spotlight_tab.h"
#include "manager/spotlight/spotlight_api.h"
#include "manager/spotlight/spotlight_images.h"
#include "testkit/fake_http_server.h"
#include "testkit/png_image.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace orvenmark;

namespace {

long peak_rss_kib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// A photo-like picture (noise compresses badly, as photos do) as JPEG bytes.
QByteArray jpeg(int width, int height, int seed) {
    QImage image(width, height, QImage::Format_RGB32);
    quint32 x = static_cast<quint32>(seed) * 2654435761u + 1;
    for (int row = 0; row < height; ++row) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(row));
        for (int col = 0; col < width; ++col) {
            x = x * 1664525u + 1013904223u;
            line[col] = qRgb((col + seed * 40) & 0xFF, (row / 4) & 0xFF, static_cast<int>(x >> 24));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 85);
    return bytes;
}

std::string layout_of(testkit::FakeHttpServer& server, int n, const char* tag, int width, int height) {
    support::Json gallery = support::Json::array();
    for (int i = 0; i < n; ++i) {
        const std::string path = std::string("/img/") + tag + std::to_string(i) + ".jpg";
        server.reply("GET", path, 200, jpeg(width, height, i).toStdString(), "image/jpeg");
        gallery.push_back({{"title", std::string(tag) + " entry " + std::to_string(i)},
                           {"subline", "A subline"},
                           {"image_url", server.url(path)}});
    }
    return support::Json{{"gallery", gallery}}.dump();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(std::floor(p * static_cast<double>(v.size() - 1)))];
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;

    testkit::FakeHttpServer server;
    std::string layout = layout_of(server, 24, "a", 1200, 1600);
    const std::string big_layout = layout_of(server, 48, "big", 3000, 4000);
    server.route("GET", "/api/spotlight/layout", [&layout](const httplib::Request&, httplib::Response& res) {
        res.set_content(layout, "application/json");
    });

    // The UI thread's longest gap between 1 ms timer turns while the first layout loads and renders.
    QElapsedTimer clock;
    clock.start();
    qint64 last_turn = clock.nsecsElapsed();
    double longest_stall = 0;
    QTimer heartbeat;
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, &app, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest_stall = std::max(longest_stall, static_cast<double>(now - last_turn) / 1e6);
        last_turn = now;
    });
    heartbeat.start();
    gui::SpotlightTab page(std::make_shared<const spotlight_api::SpotlightApiClient>(server.url(), 15.0),
                           false);
    page.set_screen_width(1920);
    page.resize(1920, 1000);
    page.show();
    // The page's own build and first show, apart from the layout's: the latter counts from here.
    QApplication::processEvents();
    const double build_stall = longest_stall;
    longest_stall = 0;
    last_turn = clock.nsecsElapsed();
    QSignalSpy rendered(&page, &gui::SpotlightTab::gallery_rendered);
    rendered.wait(60000);
    QApplication::processEvents();
    heartbeat.stop();
    const double render_stall = longest_stall;

    gui::SpotlightAutoRow* lane = page.mixed_row();
    std::vector<double> gaps;
    double max_step = 0;
    qint64 last = -1;
    double last_pos = -1;
    QObject::connect(lane->tick_timer(), &QTimer::timeout, &app, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0) gaps.push_back(static_cast<double>(now - last) / 1e6);
        last = now;
        // A wrap jumps back by one copy; only the movement of a tick counts.
        const double step = std::abs(lane->scroll_pos() - last_pos);
        if (last_pos >= 0 && step < 100) max_step = std::max(max_step, step);
        last_pos = lane->scroll_pos();
    });
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    app.exec();

    std::printf(
        "page build and show: longest UI stall %.1f ms; first layout, 2 lanes x 12 entries of 1200 x 1600 "
        "(%lld cards per lane): longest UI stall %.1f ms (goal: under 30 ms)\n",
        build_stall, static_cast<long long>(page.cards(0).size()), render_stall);
    std::printf(
        "tick gaps over %d s (%zu ticks): p50 %.2f ms, p99 %.2f ms, max %.2f ms; largest step %.3f px\n",
        seconds, gaps.size(), percentile(gaps, 0.5), percentile(gaps, 0.99),
        gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end()), max_step);

    const long before = peak_rss_kib();
    layout = big_layout;
    page.load_rows_from_cms();
    rendered.wait(120000);
    QApplication::processEvents();
    // The process also holds the fake service and the copies of its replies.
    std::printf(
        "peak RSS: %ld MiB before, %ld MiB after a layout of 48 entries of 3000 x 4000 pixels; byte cache "
        "%zu entries, %zu MiB\n",
        before / 1024, peak_rss_kib() / 1024, spotlight_images::image_byte_cache().entry_count(),
        spotlight_images::image_byte_cache().byte_count() / (1024 * 1024));
    return 0;
}
