#pragma once
// What the ComfyUI launcher tests share: fast timings, a recorder of what a launcher reports, and a
// fake engine started by someone else.
#include "manager/engine/comfyui_launcher.h"
#include "manager/engine/engine_port.h"
#include "testkit/fake_engine.h"
#include "testkit/fake_tools.h"
#include "testkit/std_to_string.h"
#include "testkit/temp_home.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace orvenmark;
using orvenmark::comfyui_launcher::ComfyUILauncher;
using orvenmark::testkit::FakeEngineFolder;
using orvenmark::testkit::ScopedEnv;
namespace fs = std::filesystem;

Q_DECLARE_METATYPE(std::string)

namespace launcher_fixture {

inline comfyui_launcher::LauncherTimings fast_timings() {
    comfyui_launcher::LauncherTimings t;
    t.probe_timeout = std::chrono::milliseconds(700);
    t.spawn_grace =
        std::chrono::milliseconds(1500);  // longer than a slow python start, so "exited at once" stays that
    t.marker_probe_delay = std::chrono::milliseconds(50);
    t.health_interval = std::chrono::milliseconds(100);
    t.health_attempts = 300;  // a loaded machine (sanitizers, parallel tests) starts python slowly
    t.stop_grace = std::chrono::milliseconds(3000);
    t.kill_wait = std::chrono::milliseconds(2000);
    t.port_tool_timeout = std::chrono::milliseconds(5000);
    t.after_kill_wait = std::chrono::milliseconds(100);
    t.after_free_wait = std::chrono::milliseconds(50);
    return t;
}

// Everything a launcher reports, in order: its signals as "started", "ready", "stopped", "error: ...";
// output lines separately.
struct Recorder {
    std::vector<std::string> events;
    std::vector<std::string> output;

    void listen_to(ComfyUILauncher& launcher) {
        QObject::connect(&launcher, &ComfyUILauncher::started, [this] { events.push_back("started"); });
        QObject::connect(&launcher, &ComfyUILauncher::ready, [this] { events.push_back("ready"); });
        QObject::connect(&launcher, &ComfyUILauncher::stopped, [this] { events.push_back("stopped"); });
        QObject::connect(&launcher, &ComfyUILauncher::error_reported,
                         [this](const QString& m) { events.push_back("error: " + m.toStdString()); });
        QObject::connect(&launcher, &ComfyUILauncher::output_line,
                         [this](const QString& l) { output.push_back(l.toStdString()); });
    }
    int count(const std::string& event) const {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
            return e == event || (event == "error" && e.rfind("error: ", 0) == 0);
        }));
    }
    bool said(const std::string& needle) const {
        return std::any_of(output.begin(), output.end(),
                           [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    }
    std::string error() const {
        for (const auto& e : events) {
            if (e.rfind("error: ", 0) == 0) return e.substr(7);
        }
        return {};
    }
};

inline std::unique_ptr<ComfyUILauncher> make_launcher(const fs::path& folder, int port, Recorder& recorder) {
    auto launcher = std::make_unique<ComfyUILauncher>(folder, "127.0.0.1", port,
                                                      std::vector<std::string>{"--enable-cors-header"});
    launcher->set_timings(fast_timings());
    recorder.listen_to(*launcher);
    return launcher;
}

inline bool accepts_connections(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    const bool connected = socket.waitForConnected(200);
    socket.abort();
    return connected;
}

// The fake engine started by someone else (an earlier session, or the user) on a port.
class OutsideEngine {
public:
    OutsideEngine(const fs::path& script, int port, const QStringList& env = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString& pair : env) environment.insert(pair.section('=', 0, 0), pair.section('=', 1));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QString::fromStdString(FakeEngineFolder::python().string()),
                       {QString::fromStdString(script.string()), "--listen", "127.0.0.1", "--port",
                        QString::number(port)});
        process_.waitForStarted(10000);
        pid_ = process_.processId();
        // Wait by connecting, not by test-binding: a bind probe holds the port for a moment and can
        // make the engine's own bind fail.
        for (int i = 0; i < 400 && !accepts_connections(port); ++i) QTest::qWait(25);
    }
    ~OutsideEngine() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    long long pid() const { return pid_; }
    bool alive() const { return testkit::process_alive(pid_); }

private:
    QProcess process_;
    long long pid_ = 0;
};

// Lets the event loop run for ms, so late events (or their absence) show before the next check.
inline void run_events_for(int ms) {
    QTest::qWait(ms);
}

}  // namespace launcher_fixture
