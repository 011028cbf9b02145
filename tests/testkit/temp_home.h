#pragma once
// A fresh HOME (and XDG_RUNTIME_DIR) for one test, set before any path is read, restored after.
// Unless the test set ORVENMARK_UPDATE_BASE_URL first, the update service is a closed loopback port.
#include <QTemporaryDir>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvenmark::testkit {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    std::filesystem::path home() const { return home_; }
    std::filesystem::path data_dir() const { return home_ / ".orvenmark"; }
    std::filesystem::path config_dir() const { return home_ / ".config" / "orvenmark-comfyui-bridge"; }

    // Writes a file below home (folders created); returns its path.
    std::filesystem::path write(const std::string& relative, const std::string& content) const;
    std::string read(const std::string& relative) const;

private:
    QTemporaryDir dir_;
    std::filesystem::path home_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Sets (or with nothing, unsets) an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
// Under base, each entry: a folder when it ends in '/', else a file holding "x\n".
void make_tree(const std::filesystem::path& base, const std::vector<std::string>& entries);
// text with each "{H}" replaced by home: expected messages that name paths under a test's home.
std::string fill_home(std::string text, const std::filesystem::path& home);
// What makes a folder a ComfyUI installation: main.py (with the given text) beside nodes.py and comfy/.
void write_comfyui_layout(const std::filesystem::path& folder,
                          const std::string& main_py = "print('comfy')\n");

}  // namespace orvenmark::testkit
