#include "gui/spotlight/spotlight_tab.h"

namespace orvenmark::gui {

SpotlightTab::SpotlightTab(DaroveZoverid*)
    : PlaceholderPage(QStringLiteral("Spotlight"), QStringLiteral("The Spotlight gallery is not available in this build yet.")) {
}

}  // namespace orvenmark::gui
