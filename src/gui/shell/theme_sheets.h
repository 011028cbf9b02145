#pragma once
// The application-wide style sheets, compiled in from resources/themes: the theme's own sheet,
// then common.qss with the rules both themes share (page roles and their fixed colours). One is
// chosen by name at start-up and stays for the life of the process.
//
// Widgets take part through their class, their object name (app_root, sidebar_col, sidebar,
// titlebar, titlebar_btn, titlebar_close, and the pages' own) or a dynamic property: the boolean
// `primary` and `danger` of push buttons, the text `status` (ok, error, warn, info) of labels and
// the pages' own (`tone`, `look`, `selected`, ...). A widget that changes one of those properties at
// run time must re-polish itself (gui/widgets/style_hooks.h) for its look to follow.
#include <QString>

#include <utility>
#include <vector>

namespace orvenmark::themes {

const QString& DARK_STYLE();
const QString& MONO_STYLE();

// (name, style sheet) in the order of THEME_NAMES(); the first is the default.
const std::vector<std::pair<QString, QString>>& THEMES();

// The style sheet of the theme named exactly `name` (case-sensitive); any other name gives Dark.
QString get_theme(const QString& name);

}  // namespace orvenmark::themes
