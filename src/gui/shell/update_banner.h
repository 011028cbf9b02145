#pragma once
// The main window's side of the Manager's own updates: the banner between the title bar and the
// pages, and the overlay that covers the window while a required update is all it can do. Every
// text from the update service (versions, reason) is shown as plain text.
#include <QFrame>
#include <QPointer>

class QLabel;
class QPushButton;

namespace orvenmark::gui {

class UpdateBanner : public QFrame {
    Q_OBJECT
public:
    explicit UpdateBanner(QWidget* parent = nullptr);
    QLabel* label() const { return label_; }
    QPushButton* button() const { return button_; }
    QPushButton* dismiss_button() const { return dismiss_; }

private:
    QLabel* label_;
    QPushButton* button_;
    QPushButton* dismiss_;
};

// A child of the window that covers it whole, follows its size and stays on top.
class ForceUpdateOverlay : public QFrame {
    Q_OBJECT
public:
    ForceUpdateOverlay(const QString& latest, const QString& running, const QString& reason, QWidget* window);
    QPushButton* button() const { return button_; }
    QLabel* reason_label() const { return reason_; }
    // The button's text before any download (with "&&" for the shown "&").
    QString button_text() const { return button_text_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fit_reason_width();

    QLabel* reason_;
    QPushButton* button_;
    QString button_text_;
};

}  // namespace orvenmark::gui
