#pragma once
#include "gui/shell/placeholder_page.h"

#include <QMap>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace orvenmark::gui {

class DaroveZoverid;

class UpdateTab : public PlaceholderPage {
    Q_OBJECT
public:
    explicit UpdateTab(DaroveZoverid* main_window);
    void append_update_output(const QString& line);
    QString update_output_text() const;
    // Runs the Manager update check on a worker and shows its outcome.
    void check_manager_update();
    QString check_status_text() const;

private:
    QPlainTextEdit* update_output_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* check_btn_ = nullptr;
};

}  // namespace orvenmark::gui
