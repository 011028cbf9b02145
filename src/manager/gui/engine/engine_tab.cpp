#include "manager/gui/engine/engine_tab.h"

namespace orvenmark::gui {

EngineTab::EngineTab(DaroveZoverid*)
    : PlaceholderPage(QStringLiteral("Engine"), QStringLiteral("The Engine page is not available in this build yet.")) {
}

}  // namespace orvenmark::gui
