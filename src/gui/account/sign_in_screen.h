#pragma once
// The sign-in view. Signing in to the hosted account is not part of this build yet: the view says
// so and offers a way back to the main view; it never reports a sign-in.
#include <QWidget>

class QLabel;
class QPushButton;

namespace orvenmark::gui {

class SignInScreen : public QWidget {
    Q_OBJECT
public:
    SignInScreen();
    QLabel* status_label() const { return status_label_; }
    QPushButton* back_button() const { return back_btn_; }

signals:
    // The sign-in succeeded and the session is stored.
    void activated();
    // The user leaves the view without signing in.
    void dismissed();

private:
    QLabel* status_label_ = nullptr;
    QPushButton* back_btn_ = nullptr;
};

}  // namespace orvenmark::gui
