#pragma once
// Keeps the mouse wheel away from controls the user did not pick: a drop-down never changes on the
// wheel, a spin box or slider only while it has the focus. The turn scrolls the surrounding view.
#include <QObject>

namespace orvenmark::gui {

// Install on the application: qApp->installEventFilter(new WheelGuard(qApp)).
class WheelGuard : public QObject {
    Q_OBJECT
public:
    explicit WheelGuard(QObject* parent = nullptr) : QObject(parent) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace orvenmark::gui
