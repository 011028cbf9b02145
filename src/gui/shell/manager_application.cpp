#include "gui/shell/manager_application.h"

#include "manager/app/exception_hooks.h"

#include <QEvent>

namespace orvenmark::gui {

ManagerApplication::ManagerApplication(int& argc, char** argv) : QApplication(argc, argv) {
    tasks::set_application_pool(&tasks_);
}

ManagerApplication::~ManagerApplication() {
    // Tasks started from here on go to the process-wide pool; tasks_ is drained as it is destroyed.
    tasks::set_application_pool(nullptr);
}

bool ManagerApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        QString where;
        if (receiver) {
            where = QStringLiteral(" (delivering event %1 to %2)")
                        .arg(static_cast<int>(event ? event->type() : QEvent::None))
                        .arg(QString::fromLatin1(receiver->metaObject()->className()));
        }
        exception_hooks::report_unhandled(exception_hooks::describe_current_exception() + where);
        return false;
    }
}

}  // namespace orvenmark::gui
