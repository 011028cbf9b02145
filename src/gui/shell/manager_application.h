#pragma once
// The Manager's QApplication. Its notify() is the last line of defence of the event loop: an
// exception that escaped an event handler is reported as "[unhandled]" and the loop goes on.
// Handlers should not rely on it (Qt's own frames in between are not exception-safe); slots and
// timer callbacks are wrapped in exception_hooks::guarded() so their exceptions end at their edge.
#include <QApplication>

namespace orvenmark::gui {

class ManagerApplication : public QApplication {
    Q_OBJECT
public:
    ManagerApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace orvenmark::gui
