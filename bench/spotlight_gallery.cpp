// The Spotlight gallery on a 1920 px window: tick gaps of a lane over ten seconds, the UI stall of
// rendering a layout, and the peak memory after a layout of large images.
//   bench_spotlight_gallery [seconds]
#include "gui/spotlight/spotlight_auto_row.h"
#include "gui/spotlight/spotlight_rounded_image.h"
#include "gui/spotlight/spotlight_tab.h"
#include "manager/spotlight/spotlight_images.h"
#include "testkit/png_image.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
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

// n gallery items whose images are already in the byte cache (as after the page's prefetch).
std::vector<support::Json> cached_items(int n, int width, int height, const char* tag) {
    std::vector<support::Json> items;
    for (int i = 0; i < n; ++i) {
        const std::string url = std::string("https://bench.invalid/") + tag + std::to_string(i) + ".png";
        QColor colour = QColor::fromHsv((i * 37) % 360, 160, 200);
        spotlight_images::image_byte_cache().store(url, testkit::png_bytes(width, height, colour));
        items.push_back({{"title", "Entry " + std::to_string(i)}, {"subline", "A subline"}, {"image_url", url}});
    }
    return items;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(std::min<double>(v.size() - 1, std::floor(p * (v.size() - 1))))];
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;

    gui::SpotlightTab page(nullptr, true);
    page.set_screen_width(1920);
    page.resize(1920, 1000);
    page.show();
    QApplication::processEvents();

    // The longest stall of the UI thread while a layout of two lanes of 12 entries renders.
    const auto items = cached_items(24, 600, 800, "a");
    QElapsedTimer render;
    render.start();
    page.render_gallery(items);
    const double render_ms = static_cast<double>(render.nsecsElapsed()) / 1e6;

    gui::SpotlightAutoRow* lane = page.mixed_row();
    std::vector<double> gaps;
    double max_step = 0;
    QElapsedTimer clock;
    clock.start();
    qint64 last = -1;
    double last_pos = -1;
    QObject::connect(lane->tick_timer(), &QTimer::timeout, &app, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0) gaps.push_back(static_cast<double>(now - last) / 1e6);
        last = now;
        // A wrap jumps by one copy; only the movement of a tick counts.
        if (last_pos >= 0 && std::abs(lane->scroll_pos() - last_pos) < 100) max_step = std::max(max_step, std::abs(lane->scroll_pos() - last_pos));
        last_pos = lane->scroll_pos();
    });
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    app.exec();

    std::printf("render of 2 lanes x 12 entries (72 cards per lane): %.1f ms on the UI thread\n", render_ms);
    std::printf("tick gaps over %d s (%zu ticks): p50 %.2f ms, p99 %.2f ms, max %.2f ms; largest step %.3f px\n", seconds,
                gaps.size(), percentile(gaps, 0.5), percentile(gaps, 0.99),
                gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end()), max_step);

    const long before = peak_rss_kib();
    page.render_gallery(cached_items(48, 3000, 4000, "big"));
    QApplication::processEvents();
    std::printf("peak RSS: %ld MiB before, %ld MiB after a layout of 48 entries of 3000 x 4000 pixels\n", before / 1024,
                peak_rss_kib() / 1024);
    return 0;
}
