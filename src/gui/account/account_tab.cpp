#include "gui/account/account_tab.h"

namespace orvenmark::gui {

AccountTab::AccountTab(DaroveZoverid*)
    : PlaceholderPage(QStringLiteral("Account"), QStringLiteral("The Account page is not available in this build yet.")) {
}

}  // namespace orvenmark::gui
