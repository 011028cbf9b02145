// From exec to the first painted splash: the Manager against a Qt Widgets hello-world built by the
// same preset (bench_cold_start_hello), side by side in one run, alternating, offscreen. Both print
// the monotonic clock when their splash is first painted (the Manager under OM_STARTUP_PROBE) and
// end there; the time counts from just before the process is started.
//   bench_cold_start [runs]
#include "testkit/temp_home.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

using namespace orvenmark;

namespace {

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Milliseconds from the start to the first painted splash; negative when the program said nothing.
double time_to_splash(const QString& program) {
    QProcess process;
    process.setProgram(program);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const long long start = monotonic_ns();
    process.start();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    const QByteArray out = process.readAllStandardOutput();
    const int at = out.indexOf("splash-painted ");
    if (at < 0) return -1;
    const long long painted = out.mid(at + 15).trimmed().split('\n').value(0).toLongLong();
    return static_cast<double>(painted - start) / 1e6;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    testkit::TempHome home;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("OM_STARTUP_PROBE", "1");
    const QString manager = QStringLiteral(OM_MANAGER_BINARY);
    const QString hello = QCoreApplication::applicationDirPath() + QStringLiteral("/bench_cold_start_hello");
    if (!QFileInfo::exists(hello)) {
        std::fprintf(stderr, "missing %s\n", qPrintable(hello));
        return 1;
    }
    // One warm-up each: the first start creates the data folder and fills the disk cache.
    time_to_splash(manager);
    time_to_splash(hello);
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
        const double m = time_to_splash(manager);
        const double h = time_to_splash(hello);
        if (m < 0 || h < 0) {
            std::fprintf(stderr, "a program did not report its splash\n");
            return 1;
        }
        ours.push_back(m);
        theirs.push_back(h);
    }
    const double m = median(ours), h = median(theirs);
    std::printf(
        "exec to first painted splash, median of %d: manager %.1f ms (min %.1f), hello-world %.1f ms "
        "(min %.1f); ratio %.2fx (goal: at most 1.5x)\n",
        runs, m, *std::min_element(ours.begin(), ours.end()), h,
        *std::min_element(theirs.begin(), theirs.end()), h > 0 ? m / h : 0.0);
    return 0;
}
