#pragma once
// Switching a widget's theme hook (a dynamic property the application style sheet selects on)
// after it was shown. Qt only re-reads the style sheet for a widget when it is polished again.
#include <QString>
#include <QVariant>

class QPushButton;
class QWidget;

namespace orvenmark::gui {

// Unpolish, then polish, so rules keyed on dynamic properties take effect at once.
void repolish(QWidget* widget);

// Sets a dynamic property and re-polishes the widget.
void set_style_property(QWidget* widget, const char* name, const QVariant& value);

enum class ButtonRole { Normal, Primary, Danger };

// A button is at most one of primary and danger: the other property is cleared.
void set_button_role(QPushButton* button, ButtonRole role);

// A fixed button width that is a minimum: the button keeps width while its text fits inside the
// style's padding and grows just enough for a longer translation. It fits again whenever it is
// polished, shown or its font changes.
void keep_width_as_minimum(QPushButton* button, int width);

}  // namespace orvenmark::gui
