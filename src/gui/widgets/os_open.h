#pragma once
// Handing a file or folder to the operating system: open it with its default application, or show
// it in the file manager. Programs get an argument list (never a shell) and an absolute path, so
// a name beginning with "-" can never be read as an option.
#include "support/paths.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace orvenmark::gui {

struct OsLaunch {
    enum class Kind {
        Program,    // start `program` with `arguments`
        ShellOpen,  // the Windows shell's default open action for arguments[0]
    };
    Kind kind = Kind::Program;
    QString program;
    QStringList arguments;

    bool operator==(const OsLaunch&) const = default;
};

// What each system runs for an absolute path.
OsLaunch open_command(support::Platform platform, const QString& absolute_path);
OsLaunch reveal_command(support::Platform platform, const QString& absolute_path);

// The existing path that `path` names, absolute, with a leading "~" expanded; nothing for an
// empty text, a NUL, or a path that does not exist.
std::optional<QString> resolve_existing_path(const QString& path);

// True when the system was asked to open or reveal the path; false (and nothing started) for a
// missing path or a program that cannot be started. Never throws.
bool open_path_in_os(const QString& path);
bool reveal_path_in_os(const QString& path);

}  // namespace orvenmark::gui
