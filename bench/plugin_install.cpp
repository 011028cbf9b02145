// Installing a large plugin payload against copying it with `cp -a`:
//
//   build/dev/bench/bench_plugin_install [runs]
//
// The payload has about 5,000 files and 200 MB (4,900 small files and 100 of 2 MB), laid out as a
// Blender add-on. Each run installs it anew over the previous install (staged copy, swap, removal of
// the old folder) and, for comparison, copies the same tree with `cp -a` into a fresh folder and
// removes the copy from before. Medians of the runs are printed; the goal is at most 1.5 times cp -a.
#include "manager/installer/dcc_installers.h"
#include "support/process.h"
#include "testkit/temp_home.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

using namespace orvenmark;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write_bytes(const fs::path& path, std::size_t size, char fill) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(64 * 1024, fill);
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    testkit::TempHome home;
    const fs::path source = home.home() / "bridge";
    const fs::path payload = source / "blender" / "orvenmark_bridge";
    std::size_t files = 0, bytes = 0;
    for (int d = 0; d < 50; ++d) {
        const fs::path dir = payload / ("pkg" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 98; ++f, ++files, bytes += 1800)
            write_bytes(dir / ("m" + std::to_string(f) + ".py"), 1800, 'a');
        for (int f = 0; f < 2; ++f, ++files, bytes += 2u << 20)
            write_bytes(dir / ("w" + std::to_string(f) + ".bin"), 2u << 20, 'b');
    }
    write_bytes(payload / "__init__.py", 100, 'i');
    std::printf("payload: %zu files, %.1f MB\n", files + 1, static_cast<double>(bytes) / 1e6);

    const fs::path addons = home.home() / "addons";
    std::vector<double> install_times, copy_times;
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        const auto [ok, message] = installer::install_blender_addon(source, addons);
        install_times.push_back(seconds_since(start));
        if (!ok) {
            std::fprintf(stderr, "install failed: %s\n", message.c_str());
            return 1;
        }

        const fs::path old_copy = home.home() / ("copy" + std::to_string(run - 1));
        const fs::path copy = home.home() / ("copy" + std::to_string(run));
        start = Clock::now();
        support::ProcessOptions cp;
        cp.argv = {"cp", "-a", payload.string(), copy.string()};
        const auto result = support::run_process(cp);
        fs::remove_all(old_copy);
        copy_times.push_back(seconds_since(start));
        if (!result.success()) {
            std::fprintf(stderr, "cp failed: %s\n", result.error.c_str());
            return 1;
        }
    }
    const double install = median(install_times);
    const double copy = median(copy_times);
    std::printf("install (replace): median %.3f s over %d runs\n", install, runs);
    std::printf("cp -a + remove:    median %.3f s\n", copy);
    std::printf("ratio: %.2f (goal: at most 1.5)\n", install / copy);
    return 0;
}
