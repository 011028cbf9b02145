#include "testkit/temp_home.h"

#include "manager/account/credential_store.h"
#include "manager/app/config.h"
#include "manager/service/state.h"
#include "testkit/fake_http_server.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvenmark::testkit {

namespace {
std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}
void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}
}  // namespace

TempHome::TempHome() {
    if (!dir_.isValid()) throw std::runtime_error("TempHome: cannot create a temporary folder");
    home_ = std::filesystem::path(dir_.path().toStdString());
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    for (const char* name :
         {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "USERPROFILE", "ORVENMARK_UPDATE_BASE_URL",
          "ORVENMARK_MODEL_CATALOG_URL", "OM_SPOTLIGHT_API_BASE_URL"})
        saved_[name] = get_env(name);
    // No test reaches the maker's service or the model list's host (pages refresh the model catalog
    // in the background): unless a test chose an address, it is a closed loopback port.
    if (!saved_["ORVENMARK_UPDATE_BASE_URL"])
        set_env("ORVENMARK_UPDATE_BASE_URL", "http://127.0.0.1:" + std::to_string(refused_port()));
    if (!saved_["ORVENMARK_MODEL_CATALOG_URL"])
        set_env("ORVENMARK_MODEL_CATALOG_URL",
                "http://127.0.0.1:" + std::to_string(refused_port()) + "/model-list.json");
    if (!saved_["OM_SPOTLIGHT_API_BASE_URL"])
        set_env("OM_SPOTLIGHT_API_BASE_URL", "http://127.0.0.1:" + std::to_string(refused_port()));
    set_env("HOME", home_.string());
    set_env("XDG_RUNTIME_DIR", (home_ / "run").string());
    set_env("XDG_CONFIG_HOME", std::nullopt);
    set_env("USERPROFILE", std::nullopt);
    config::detail::reset_for_tests();
}

TempHome::~TempHome() {
    // Background writes of this home land in it, before its variables go.
    service::state_writer().flush();
    account::wait_for_credential_jobs(std::chrono::seconds(20));
    for (const auto& [name, value] : saved_) set_env(name, value);
    config::detail::reset_for_tests();
}

std::filesystem::path TempHome::write(const std::string& relative, const std::string& content) const {
    auto path = home_ / relative;
    write_file(path, content);
    return path;
}

std::string TempHome::read(const std::string& relative) const {
    return read_file(home_ / relative);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    old_ = get_env(name_);
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
    set_env(name_, old_);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("read_file: cannot open " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("write_file: cannot open " + path.string());
    out << content;
}

void make_tree(const std::filesystem::path& base, const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
        if (!e.empty() && e.back() == '/')
            std::filesystem::create_directories(base / e);
        else
            write_file(base / e, "x\n");
    }
}

std::string fill_home(std::string text, const std::filesystem::path& home) {
    for (std::size_t at; (at = text.find("{H}")) != std::string::npos;) text.replace(at, 3, home.string());
    return text;
}

void write_comfyui_layout(const std::filesystem::path& folder, const std::string& main_py) {
    write_file(folder / "main.py", main_py);
    write_file(folder / "nodes.py", "# node table\n");
    std::filesystem::create_directories(folder / "comfy");
}

}  // namespace orvenmark::testkit
