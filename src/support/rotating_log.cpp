#include "support/rotating_log.h"

#include <QByteArray>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>

namespace orvenmark::support {

namespace fs = std::filesystem;

const char* log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warning:
            return "WARNING";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Critical:
            return "CRITICAL";
    }
    return "INFO";
}

std::string format_log_record(LogLevel level, const std::string& name, const std::string& message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line;
    line.reserve(std::strlen(stamp) + name.size() + message.size() + 16);
    line += stamp;
    line += " [";
    line += log_level_name(level);
    line += "] ";
    line += name;
    line += ": ";
    line += message;
    return line;
}

RotatingLog::RotatingLog(fs::path path, std::uint64_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
    std::lock_guard lock(mutex_);
    open_locked();
}

RotatingLog::~RotatingLog() = default;

bool RotatingLog::is_open() const {
    std::lock_guard lock(mutex_);
    return out_.is_open();
}

void RotatingLog::open_locked() {
    out_.close();
    out_.clear();
    std::error_code folder_ec;
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), folder_ec);
    out_.open(path_, std::ios::binary | std::ios::app);
    std::error_code ec;
    auto existing = fs::file_size(path_, ec);
    size_ = ec ? 0 : existing;
}

void RotatingLog::rollover_locked() {
    out_.close();
    std::error_code ec;
    auto numbered = [this](int n) {
        fs::path p = path_;
        p += ".";
        p += std::to_string(n);
        return p;
    };
    if (backups_ > 0) {
        fs::remove(numbered(backups_), ec);
        for (int n = backups_ - 1; n >= 1; --n) {
            if (fs::exists(numbered(n), ec)) fs::rename(numbered(n), numbered(n + 1), ec);
        }
        fs::rename(path_, numbered(1), ec);
    } else {
        fs::remove(path_, ec);
    }
    // A failed shift leaves the old file in place; the records still go somewhere.
    open_locked();
}

void RotatingLog::write(LogLevel level, const std::string& name, const std::string& message) {
    std::string line = format_log_record(level, name, message);
    line += '\n';
    std::lock_guard lock(mutex_);
    if (!out_.is_open()) {
        open_locked();
        if (!out_.is_open()) return;
    }
    // An empty file never rolls over, so a single record above the limit is written rather than
    // shifting empty files forever.
    if (max_bytes_ > 0 && size_ > 0 && size_ + line.size() >= max_bytes_) rollover_locked();
    if (!out_.is_open()) return;
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
    if (out_)
        size_ += line.size();
    else
        out_.clear();
}

LogLevel level_for(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return LogLevel::Debug;
        case QtInfoMsg:
            return LogLevel::Info;
        case QtWarningMsg:
            return LogLevel::Warning;
        case QtCriticalMsg:
            return LogLevel::Error;
        case QtFatalMsg:
            return LogLevel::Critical;
    }
    return LogLevel::Info;
}

namespace {

bool is_application_category(std::string_view category) {
    constexpr std::string_view root = "orvenmark";
    if (category.substr(0, root.size()) != root) return false;
    return category.size() == root.size() || category[root.size()] == '.';
}

// Qt's category for messages logged without one; the log shows it as the root log.
std::string display_name(const char* category) {
    if (!category || !*category || std::strcmp(category, "default") == 0) return "root";
    return category;
}

std::mutex g_handler_mutex;
std::shared_ptr<RotatingLog> g_log;
QtMessageHandler g_previous_handler = nullptr;
bool g_installed = false;

void forward_to_previous(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    QtMessageHandler previous = nullptr;
    {
        std::lock_guard lock(g_handler_mutex);
        previous = g_previous_handler;
    }
    if (previous) {
        previous(type, context, text);
    } else {
        QByteArray bytes = text.toUtf8();
        std::fprintf(stderr, "%s\n", bytes.constData());
    }
}

void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (!log_record_passes(context.category, type)) return;
    std::shared_ptr<RotatingLog> log = installed_log();
    if (log) log->write(level_for(type), display_name(context.category), text.toUtf8().toStdString());
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg || !log)
        forward_to_previous(type, context, text);
}

}  // namespace

bool log_record_passes(const char* category, QtMsgType type) {
    if (type != QtDebugMsg) return true;
    return category && is_application_category(category);
}

void install_log_handler(std::shared_ptr<RotatingLog> log) {
    std::lock_guard lock(g_handler_mutex);
    g_log = std::move(log);
    if (!g_installed) {
        g_previous_handler = qInstallMessageHandler(message_handler);
        g_installed = true;
    }
}

void uninstall_log_handler() {
    std::lock_guard lock(g_handler_mutex);
    if (g_installed) {
        qInstallMessageHandler(g_previous_handler);
        g_previous_handler = nullptr;
        g_installed = false;
    }
    g_log.reset();
}

std::shared_ptr<RotatingLog> installed_log() {
    std::lock_guard lock(g_handler_mutex);
    return g_log;
}

void log_direct(LogLevel level, const char* name, const QString& message) {
    std::string text = message.toUtf8().toStdString();
    if (auto log = installed_log()) log->write(level, display_name(name), text);
    if (level >= LogLevel::Warning || !installed_log())
        std::fprintf(stderr, "%s\n", format_log_record(level, display_name(name), text).c_str());
}

}  // namespace orvenmark::support
