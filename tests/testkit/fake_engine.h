#pragma once
// A fake ComfyUI folder for launcher and Engine page tests: a copy of tests/fixtures/fake_comfyui
// (a small python3 HTTP server that answers /system_stats and /object_info; see its main.py for the
// FAKE_COMFY_* variables that choose how it behaves) in a temporary folder.
#include "support/json_io.h"

#include <QTemporaryDir>

#include <filesystem>
#include <optional>
#include <string>

namespace orvenmark::testkit {

class FakeEngineFolder {
public:
    // with_venv: give the folder a .venv/bin/python (a link to the real interpreter), as an
    // installed engine has; without it the launcher falls back to python3 on PATH.
    explicit FakeEngineFolder(bool with_venv = true);
    FakeEngineFolder(const FakeEngineFolder&) = delete;
    FakeEngineFolder& operator=(const FakeEngineFolder&) = delete;

    std::filesystem::path path() const { return path_; }
    std::filesystem::path main_py() const { return path_ / "main.py"; }
    // The real python3 that runs the fake.
    static std::filesystem::path python();

    void write_dotenv(const std::string& text) const;
    // What the engine wrote into env_seen.json (FAKE_COMFY_REPORT_ENV), when it has.
    std::optional<support::Json> env_seen() const;

private:
    QTemporaryDir dir_;
    std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that nobody listens on at the moment of the call.
int free_tcp_port();

// True while the process exists and is not a zombie.
bool process_alive(long long pid);

}  // namespace orvenmark::testkit
