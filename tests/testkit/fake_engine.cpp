#include "testkit/fake_engine.h"

#include "support/process.h"
#include "testkit/temp_home.h"

#include <QHostAddress>
#include <QTcpServer>

#include <fstream>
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
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("free_tcp_port: cannot listen");
    const int port = server.serverPort();
    server.close();
    return port;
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
