#include "gui/shell/tray.h"

#include "gui/shell/main_window.h"

namespace orvenmark::gui {

OrvenmarkTray::OrvenmarkTray(DaroveZoverid* main_window) : QObject(main_window) {}

void OrvenmarkTray::update_comfy_status(bool) {}

}  // namespace orvenmark::gui
