#include "testkit/fake_tools.h"

#include "support/process.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvenmark::testkit {

namespace {

namespace fs = std::filesystem;

// A call is the folder, then each argument after a unit separator, closed by a record separator and
// a line end: arguments may hold blanks and even line ends without confusing the reader.
constexpr char kFieldSep = '\x1f';
constexpr const char* kRecordEnd = "\x1e\n";

std::string python_quote(const std::string& text) {
    std::string out = "'";
    for (unsigned char c : text) {
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("FakeTools: cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::string FakeCall::line() const {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

FakeTools::FakeTools(PathMode mode) {
    if (!dir_.isValid()) throw std::runtime_error("FakeTools: cannot create a temporary folder");
    const fs::path root = fs::canonical(dir_.path().toStdString());
    bin_ = root / "bin";
    logs_ = root / "calls";
    fs::create_directories(bin_);
    fs::create_directories(logs_);
    if (const char* old = std::getenv("PATH")) old_path_ = std::string(old);
    real_python_ = support::find_executable("python3", old_path_);
    path_ = bin_.string();
    if (mode == PathMode::prepend && old_path_ && !old_path_->empty()) path_ += ":" + *old_path_;
    ::setenv("PATH", path_.c_str(), 1);
}

FakeTools::~FakeTools() {
    if (old_path_)
        ::setenv("PATH", old_path_->c_str(), 1);
    else
        ::unsetenv("PATH");
}

std::string FakeTools::sh_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

fs::path FakeTools::log_path(const std::string& name) const {
    return logs_ / (name + ".log");
}

fs::path FakeTools::write_script(const std::string& name, const std::string& text) {
    if (name.empty() || name.find('/') != std::string::npos)
        throw std::invalid_argument("FakeTools: bad tool name " + name);
    const fs::path path = bin_ / name;
    fs::remove(path);
    write_text(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
}

fs::path FakeTools::add(const std::string& name, const std::string& body, Interpreter interpreter) {
    const std::string log = log_path(name).string();
    std::string text;
    if (interpreter == Interpreter::sh) {
        // The record is built first and written with one printf, so parallel runs do not interleave.
        text =
            "#!/bin/sh\n"
            "__om_rec=$(pwd -P)\n"
            "for __om_a in \"$@\"; do __om_rec=\"$__om_rec$(printf '\\037')$__om_a\"; done\n"
            "printf '%s\\036\\n' \"$__om_rec\" >> " +
            sh_quote(log) +
            "\n"
            "unset __om_rec __om_a\n" +
            body + "\n";
    } else {
        if (!real_python_) throw std::runtime_error("FakeTools: no python3 on PATH for a python fake");
        text = "#!" + real_python_->string() +
               "\n"
               "import os as _om_os, sys as _om_sys\n"
               "with open(" +
               python_quote(log) +
               ", 'a', encoding='utf-8', errors='surrogateescape') as _om_log:\n"
               "    _om_log.write(_om_os.getcwd() + ''.join('\\x1f' + a for a in _om_sys.argv[1:]) + "
               "'\\x1e\\n')\n" +
               body + "\n";
    }
    return write_script(name, text);
}

fs::path FakeTools::add_output(const std::string& name, const std::string& output, int exit_code) {
    return add(name, "printf '%s' " + sh_quote(output) + "\nexit " + std::to_string(exit_code));
}

fs::path FakeTools::link_real(const std::string& name) {
    const auto real = support::find_executable(name, old_path_);
    if (!real) throw std::runtime_error("FakeTools: no real " + name + " to link");
    const fs::path path = bin_ / name;
    fs::remove(path);
    fs::create_symlink(fs::absolute(*real), path);
    return path;
}

void FakeTools::remove(const std::string& name) {
    fs::remove(bin_ / name);
}

std::vector<FakeCall> FakeTools::calls(const std::string& name) const {
    std::vector<FakeCall> out;
    const fs::path path = log_path(name);
    if (!fs::exists(path)) return out;
    const std::string text = read_text(path);
    const std::string end = kRecordEnd;
    std::size_t start = 0;
    for (std::size_t stop; (stop = text.find(end, start)) != std::string::npos; start = stop + end.size()) {
        const std::string record = text.substr(start, stop - start);
        FakeCall call;
        std::size_t field = 0;
        bool first = true;
        for (;;) {
            const std::size_t sep = record.find(kFieldSep, field);
            const std::string value =
                record.substr(field, sep == std::string::npos ? std::string::npos : sep - field);
            if (first)
                call.cwd = value;
            else
                call.args.push_back(value);
            first = false;
            if (sep == std::string::npos) break;
            field = sep + 1;
        }
        out.push_back(std::move(call));
    }
    return out;
}

std::vector<std::string> FakeTools::call_lines(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& call : calls(name)) out.push_back(call.line());
    return out;
}

void FakeTools::clear_calls(const std::string& name) const {
    fs::remove(log_path(name));
}

}  // namespace orvenmark::testkit
