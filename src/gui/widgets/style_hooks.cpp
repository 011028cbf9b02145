#include "gui/widgets/style_hooks.h"

#include <QPushButton>
#include <QStyle>
#include <QWidget>

namespace orvenmark::gui {

void repolish(QWidget* widget) {
    QStyle* style = widget->style();
    style->unpolish(widget);
    style->polish(widget);
    widget->update();
}

void set_style_property(QWidget* widget, const char* name, const QVariant& value) {
    widget->setProperty(name, value);
    repolish(widget);
}

void set_button_role(QPushButton* button, ButtonRole role) {
    button->setProperty("primary", role == ButtonRole::Primary);
    button->setProperty("danger", role == ButtonRole::Danger);
    repolish(button);
}

}  // namespace orvenmark::gui
