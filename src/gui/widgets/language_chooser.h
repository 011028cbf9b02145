#pragma once
// The language drop-down of the setup wizard and the Account page: the native names of the
// interface languages, each item carrying its code.
#include <QString>

class QComboBox;

namespace orvenmark::gui {

// Replaces the items with the interface languages and selects `configured`, or English when
// that code is not listed (a hand-edited configuration, a code in upper case).
void fill_language_chooser(QComboBox* combo, const QString& configured);

}  // namespace orvenmark::gui
