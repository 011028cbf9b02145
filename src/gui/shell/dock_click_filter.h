#pragma once
// On macOS a click on the Dock icon activates the application; when the main window is hidden this
// filter brings it back. Installed only there; the behaviour itself is the same everywhere.
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace orvenmark::gui {

class DockClickFilter : public QObject {
    Q_OBJECT
public:
    DockClickFilter(QWidget* window, QObject* parent = nullptr) : QObject(parent), window_(window) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
};

}  // namespace orvenmark::gui
