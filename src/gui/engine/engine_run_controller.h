#pragma once
// The wiring of one engine install or reinstall to the page that shows it, for the Applications
// page and the setup wizard: the run's lines, stages and outcome reach the page's view on the UI
// thread, and a reinstall's error is told apart by when it came (before the old folder was gone:
// the removal failed; after: the fresh install did). The controller belongs to the page, so a page
// deleted mid-run stops receiving while the run goes on.
#include "manager/installer/engine_install_run.h"

#include <QObject>
#include <QString>

#include <functional>

namespace orvenmark::gui {

// What a page does with a run's reports. Empty members are skipped.
struct EngineRunView {
    std::function<void(const QString& line)> log;
    std::function<void(int step, const QString& label, int total)> stage;
    // A reinstall removed the old folder; its fresh install begins.
    std::function<void()> removed;
    std::function<void(const QString& message)> install_failed;
    std::function<void(const QString& message)> removal_failed;
    std::function<void()> done;
};

class EngineRunController : public QObject {
    Q_OBJECT

public:
    explicit EngineRunController(QObject* parent = nullptr) : QObject(parent) {}

    // Start the run on raw_path's folder; the view is connected before it starts, so no first line
    // is lost. The start tells whether it began (its folder and refusal for the page to show).
    installer::EngineRunStart install(const QString& raw_path, const installer::EngineRunHooks& hooks,
                                      EngineRunView view);
    installer::EngineRunStart reinstall(const QString& raw_path, const installer::EngineRunHooks& hooks,
                                        EngineRunView view);

private:
    tasks::WorkerSignalsPtr connect_view(EngineRunView view, bool reinstall);
};

}  // namespace orvenmark::gui
