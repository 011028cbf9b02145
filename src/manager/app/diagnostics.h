#pragma once
// manager_startup.log: the start-up diagnostics file in the data folder. Entries are only ever
// appended, one per event: the UTC time, a blank and the text. Writing never fails the caller.
#include <QString>

#include <filesystem>

namespace orvenmark::diagnostics {

// <data folder>/manager_startup.log
std::filesystem::path manager_diag_log_path();

// Appends "<%Y-%m-%dT%H:%M:%SZ> <text trimmed>\n"; a blank text writes nothing. A text of several
// lines is written unchanged, so only its first line carries the stamp. Every failure is ignored.
void append_manager_diag(const QString& text);

// The same, into a given file (its folder is created when missing).
void append_manager_diag_to(const std::filesystem::path& file, const QString& text);

}  // namespace orvenmark::diagnostics
