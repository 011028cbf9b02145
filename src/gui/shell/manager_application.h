#pragma once
// The Manager's QApplication. Its notify() is the last line of defence of the event loop: an
// exception that escaped an event handler is reported as "[unhandled]" and the loop goes on.
// Handlers should not rely on it (Qt's own frames in between are not exception-safe); slots and
// timer callbacks are wrapped in exception_hooks::guarded() so their exceptions end at their edge.
//
// It owns the task pool the background work runs on while the application lives: the main
// window's shut-down drains it, and it is drained once more, briefly (tasks::kFinalDrain), when
// the application ends.
#include "manager/app/task_pool.h"

#include <QApplication>

namespace orvenmark::gui {

class ManagerApplication : public QApplication {
    Q_OBJECT
public:
    ManagerApplication(int& argc, char** argv);
    ~ManagerApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;

private:
    tasks::TaskPool tasks_{tasks::kTaskThreads, tasks::kFinalDrain};
};

}  // namespace orvenmark::gui
