/*
 * Appends UTC-stamped text entries to a log file, opening and closing the file for each entry, so
 * no handle is held between calls. The form without a path resolves the one in the data folder and
 * hands over to the form that takes a file.
 */
#include "manager/app/diagnostics.h"

#include "manager/app/config.h"

#include <QByteArray>

#include <ctime>
#include <fstream>
#include <system_error>

namespace orvenmark::diagnostics {

namespace fs = std::filesystem;

fs::path manager_diag_log_path() {
    return config::get_orvenmark_data_dir() / "manager_startup.log";
}

void append_manager_diag_to(const fs::path& file, const QString& text) {
    try {
        const QString trimmed = text.trimmed();
        if (trimmed.isEmpty()) return;
        std::time_t now = std::time(nullptr);
        std::tm utc{};
#ifdef _WIN32
        gmtime_s(&utc, &now);
#else
        gmtime_r(&now, &utc);
#endif
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
        // One write per entry, so entries from a hook and the UI thread never interleave.
        QByteArray entry = QByteArray(stamp) + ' ' + trimmed.toUtf8() + '\n';
        std::error_code ec;
        // A failure here lands in ec, which is not read: without the folder the open below fails
        // and the write does nothing.
        if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out.write(entry.constData(), entry.size());
    } catch (...) {
        // Diagnostics never interrupt the Manager.
    }
}

void append_manager_diag(const QString& text) {
    // Tested before the path is resolved, since resolving it creates the data folder.
    if (text.trimmed().isEmpty()) return;
    try {
        append_manager_diag_to(manager_diag_log_path(), text);
    } catch (...) {
    }
}

}  // namespace orvenmark::diagnostics
