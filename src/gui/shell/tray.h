#pragma once
// The system tray icon. The tray is not part of this build yet: the object exists so the window and
// the pages can report the engine's state to it, and it shows nothing.
#include <QObject>

namespace orvenmark::gui {

class DaroveZoverid;

class OrvenmarkTray : public QObject {
    Q_OBJECT
public:
    explicit OrvenmarkTray(DaroveZoverid* main_window);
    void update_comfy_status(bool ready);
};

}  // namespace orvenmark::gui
