#include "gui/shell/theme_sheets.h"

#include "manager/app/themes.h"
#include "support/log.h"

#include <QFile>

namespace orvenmark::themes {

namespace {

QString read_sheet(const QString& file) {
    QFile in(QStringLiteral(":/themes/") + file);
    if (!in.open(QIODevice::ReadOnly)) {
        // Only a broken build gets here: the sheets are compiled in.
        qCWarning(lcGui, "The style sheet %s is missing", qPrintable(file));
        return {};
    }
    return QString::fromUtf8(in.readAll());
}

// common.qss comes last, so its page rules win ties of specificity against the theme's general
// rules, as the pages' own sheets used to.
QString sheet_of(const QString& name) {
    return read_sheet(name.toLower() + QStringLiteral(".qss")) + QLatin1Char('\n') +
           read_sheet(QStringLiteral("common.qss"));
}

const QString& sheet_named(const QString& name) {
    for (const auto& [theme_name, style] : THEMES()) {
        if (theme_name == name) {
            return style;
        }
    }
    return THEMES().front().second;
}

}  // namespace

const QString& DARK_STYLE() {
    return sheet_named(QStringLiteral("Dark"));
}

const QString& MONO_STYLE() {
    return sheet_named(QStringLiteral("Mono"));
}

const std::vector<std::pair<QString, QString>>& THEMES() {
    static const std::vector<std::pair<QString, QString>> themes = [] {
        std::vector<std::pair<QString, QString>> out;
        for (const QString& name : THEME_NAMES()) {
            out.emplace_back(name, sheet_of(name));
        }
        return out;
    }();
    return themes;
}

QString get_theme(const QString& name) {
    // Only the theme asked for: start-up applies one and need not read the other.
    return sheet_of(theme_or_default(name));
}

}  // namespace orvenmark::themes
