#include "gui/setup/setup_tab.h"

#include <QPlainTextEdit>

namespace orvenmark::gui {

SetupTab::SetupTab(DaroveZoverid*)
    : PlaceholderPage(QStringLiteral("Applications"), QStringLiteral("The Applications page is not available in this build yet.")) {
    install_log_ = add_log_view();
}

void SetupTab::append_install_log(const QString& line) { install_log_->appendPlainText(line); }
QString SetupTab::install_log_text() const { return install_log_->toPlainText(); }
void SetupTab::set_path_fields(const QMap<QString, QString>&) {}

}  // namespace orvenmark::gui
