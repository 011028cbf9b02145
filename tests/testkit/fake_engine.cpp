#include "testkit/fake_engine.h"

#include "support/process.h"
#include "testkit/temp_home.h"

#include <QHostAddress>
#include <QTcpServer>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

namespace orvenmark::testkit {

namespace fs = std::filesystem;

FakeEngineFolder::FakeEngineFolder(bool with_venv) {
    if (!dir_.isValid()) throw std::runtime_error("FakeEngineFolder: cannot create a temporary folder");
    path_ = fs::canonical(dir_.path().toStdString()) / "comfyui_orvenmark";
    fs::create_directories(path_);
    const fs::path fixture = fs::path(OM_TEST_FIXTURES) / "fake_comfyui";
    fs::copy(fixture, path_, fs::copy_options::recursive);
    if (with_venv) {
        fs::create_directories(path_ / ".venv" / "bin");
        fs::create_symlink(python(), path_ / ".venv" / "bin" / "python");
    }
}

fs::path FakeEngineFolder::python() {
    // The interpreter itself, not a launcher script in front of it, so its pid is the server's.
    static const fs::path interpreter = [] {
        support::ProcessOptions options;
        options.argv = {"python3", "-c", "import sys; print(sys.executable)"};
        options.timeout = std::chrono::seconds(20);
        const auto result = support::run_process(options);
        if (!result.success() || result.tail.empty())
            throw std::runtime_error("FakeEngineFolder: no python3");
        return fs::path(result.tail.back());
    }();
    return interpreter;
}

void FakeEngineFolder::write_dotenv(const std::string& text) const {
    write_file(path_ / ".env", text);
}

std::optional<support::Json> FakeEngineFolder::env_seen() const {
    return support::read_json_file(path_ / "env_seen.json", support::JsonTop::Object);
}

int free_tcp_port() {
    // Below the kernel's ephemeral range: a port handed out by bind(0) can turn up moments later as the
    // local port of some neighbouring test's outgoing connection, and a test that checks the port is
    // free again would then fail for a reason of its own.
    int low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    const int first = 10000, last = std::max(first + 1000, low) - 1;
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(first, last);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(random);
        QTcpServer server;
        if (server.listen(QHostAddress::LocalHost, static_cast<quint16>(port))) return port;
    }
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("free_tcp_port: cannot listen");
    return server.serverPort();
}

bool process_alive(long long pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace orvenmark::testkit
