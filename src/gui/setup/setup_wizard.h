#pragma once
// The setup wizard overlay. The guided setup is not part of this build yet: the overlay says so and
// closes again.
#include <QFrame>

class QPushButton;

namespace orvenmark::gui {

class DaroveZoverid;

class SetupWizard : public QFrame {
    Q_OBJECT
public:
    SetupWizard(DaroveZoverid* main_window, QWidget* parent);
    QPushButton* close_button() const { return close_btn_; }

signals:
    void finished();

private:
    QPushButton* close_btn_ = nullptr;
};

}  // namespace orvenmark::gui
