#pragma once
// The small "?" button beside a field and the card it opens with the field's explanation.
#include <QFrame>
#include <QPointer>
#include <QPushButton>
#include <QString>

class QLabel;

namespace orvenmark::gui {

// Where a popup of popup_size opens for a widget occupying widget_rect (screen coordinates):
// below the widget with right ends aligned, pulled back inside the available area, and above the
// widget when there is no room below.
QPoint popup_position(const QRect& widget_rect, const QSize& popup_size, const QRect& available);

class TooltipPopup : public QFrame {
    Q_OBJECT

public:
    explicit TooltipPopup(const QString& text);

    void show_near(QWidget* widget);
    QLabel* label() const { return label_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* label_;
};

class HintButton : public QPushButton {
    Q_OBJECT

public:
    explicit HintButton(const QString& hint, QWidget* parent = nullptr);
    ~HintButton() override;
    HintButton(const HintButton&) = delete;
    HintButton& operator=(const HintButton&) = delete;

    QString hint() const { return hint_; }
    // The popup last opened, or null once the button has closed it.
    TooltipPopup* popup() const { return popup_; }

private:
    void toggle();

    QString hint_;
    QPointer<TooltipPopup> popup_;
};

}  // namespace orvenmark::gui
