/*
 * Keeps the theme list in one place, built on first use, and resolves a name by walking it, so a
 * new theme needs only an entry there.
 */
#include "manager/app/themes.h"

namespace orvenmark::themes {

const std::vector<QString>& THEME_NAMES() {
    static const std::vector<QString> names = {QStringLiteral("Dark"), QStringLiteral("Mono")};
    return names;
}

QString theme_or_default(const QString& name) {
    for (const QString& theme : THEME_NAMES()) {
        if (theme == name) {
            return theme;
        }
    }
    return THEME_NAMES().front();
}

}  // namespace orvenmark::themes
