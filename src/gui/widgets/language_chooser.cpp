#include "gui/widgets/language_chooser.h"

#include "manager/app/translations.h"

#include <QComboBox>
#include <QSignalBlocker>

namespace orvenmark::gui {

void fill_language_chooser(QComboBox* combo, const QString& configured) {
    // Filling is not a choice by the user: listeners hear only real changes.
    const QSignalBlocker quiet(combo);
    combo->clear();
    for (const auto& [code, native_name] : translations::LANGUAGES()) {
        combo->addItem(native_name, code);
    }
    const int index = combo->findData(configured);
    combo->setCurrentIndex(index >= 0 ? index : 0);
}

}  // namespace orvenmark::gui
