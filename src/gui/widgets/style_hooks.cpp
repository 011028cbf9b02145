/*
 * Makes style changes show on live widgets and keeps buttons wide enough for their text. The
 * property setters store first and then call repolish, since polishing is when the new values are
 * matched. For widths, an event filter repeats the measurement of fit_to_text whenever the style
 * or font may have changed.
 */
#include "gui/widgets/style_hooks.h"

#include <QEvent>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

#include <algorithm>

namespace orvenmark::gui {

namespace {

void fit_to_text(QPushButton* button, int width) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    // Measured at the nominal width, not the current one, so repeated fits don't add up. If 72 of
    // 92 pixels are left for contents, a text of 100 gives 92 + 28 = 120, and one of 60 stays at
    // 92.
    option.rect.setWidth(width);
    int room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
    if (!button->icon().isNull()) {
        room -= button->iconSize().width() + 4;
    }
    QString shown = button->text();
    // A single & marks a shortcut and isn't drawn, while && draws one. Pairs are parked as a
    // control character so the removal spares them: "Save && E&xit" is measured as "Save & Exit".
    shown.replace(QLatin1String("&&"), QStringLiteral("\x01"));
    shown.remove(QLatin1Char('&'));
    shown.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    const int needed = button->fontMetrics().horizontalAdvance(shown);
    button->setFixedWidth(width + std::max(0, needed - room));
}

class MinimumWidthKeeper : public QObject {
public:
    // The button is the parent, so the filter is deleted along with it.
    MinimumWidthKeeper(QPushButton* button, int width) : QObject(button), button_(button), width_(width) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == button_) {
            switch (event->type()) {
                case QEvent::Polish:
                case QEvent::Show:
                case QEvent::StyleChange:
                case QEvent::FontChange:
                    fit_to_text(button_, width_);
                    break;
                default:
                    break;
            }
        }
        // The event is passed on, so the button still handles it.
        return QObject::eventFilter(watched, event);
    }

private:
    QPushButton* button_;
    int width_;
};

}  // namespace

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
    // One re-polish after both properties, so no state with both roles is styled.
    repolish(button);
}

void keep_width_as_minimum(QPushButton* button, int width) {
    fit_to_text(button, width);
    // Each call adds another filter with its own width, so call this once per button.
    button->installEventFilter(new MinimumWidthKeeper(button, width));
}

}  // namespace orvenmark::gui
