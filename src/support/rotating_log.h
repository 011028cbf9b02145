#pragma once
// The Manager's log file: one message handler takes every Qt message of every thread and writes it
// to manager.log, which rolls over into manager.log.1 .. manager.log.N before it reaches its limit.
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace orvenmark::support {

enum class LogLevel { Debug, Info, Warning, Error, Critical };

const char* log_level_name(LogLevel level);  // "DEBUG" .. "CRITICAL"

inline constexpr std::uint64_t DEFAULT_LOG_MAX_BYTES = 2097152;
inline constexpr int DEFAULT_LOG_BACKUPS = 3;

// "2024-05-01 12:00:00 [INFO] orvenmark: text": local time, level, log name, message.
std::string format_log_record(LogLevel level, const std::string& name, const std::string& message);

// A size-limited file with numbered backups. Thread-safe: each record, and any rollover it causes,
// is written under one lock, so records never interleave.
class RotatingLog {
public:
    RotatingLog(std::filesystem::path path, std::uint64_t max_bytes = DEFAULT_LOG_MAX_BYTES,
                int backups = DEFAULT_LOG_BACKUPS);
    ~RotatingLog();
    RotatingLog(const RotatingLog&) = delete;
    RotatingLog& operator=(const RotatingLog&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool is_open() const;

    // Writes one record and a line end. When the record would bring a non-empty file to the limit,
    // the files shift up one number first (the oldest backup is dropped) and a new file begins.
    void write(LogLevel level, const std::string& name, const std::string& message);

private:
    void open_locked();
    void rollover_locked();

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    int backups_;
    mutable std::mutex mutex_;
    std::ofstream out_;
    std::uint64_t size_ = 0;
};

// Routes every Qt message into the log. Messages of the "orvenmark" categories pass from debug up,
// every other category from info up. Warnings and worse also go to the handler that was installed
// before (the terminal). The log stays in use until uninstall_log_handler() or the process ends.
void install_log_handler(std::shared_ptr<RotatingLog> log);
void uninstall_log_handler();

// The installed log, or nothing. Lets code write levels Qt has no message type for (CRITICAL
// without aborting).
std::shared_ptr<RotatingLog> installed_log();

// Writes a record on the installed log (the terminal when none is installed), bypassing Qt's
// category filters; used for the records the exception hooks must never lose.
void log_direct(LogLevel level, const char* name, const QString& message);

// The level a Qt message type maps to: debug, info, warning, critical -> ERROR, fatal -> CRITICAL.
LogLevel level_for(QtMsgType type);

// True when a record of this category and type passes the level rules above.
bool log_record_passes(const char* category, QtMsgType type);

}  // namespace orvenmark::support
