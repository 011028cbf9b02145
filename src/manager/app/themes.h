#pragma once
// The names of the application's themes, as the configuration stores them. The sheets themselves
// are the interface's business (gui/shell/theme_sheets.h).
#include <QString>

#include <vector>

namespace orvenmark::themes {

// The theme names in order; the first is the default.
const std::vector<QString>& THEME_NAMES();

// `name` when it is exactly (case-sensitive) the name of a theme; the default otherwise.
QString theme_or_default(const QString& name);

}  // namespace orvenmark::themes
