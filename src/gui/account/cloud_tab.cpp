#include "gui/account/cloud_tab.h"

namespace orvenmark::gui {

CloudTab::CloudTab(DaroveZoverid*)
    : PlaceholderPage(QStringLiteral("Balance"), QStringLiteral("The Balance page is not available in this build yet.")) {
}

}  // namespace orvenmark::gui
