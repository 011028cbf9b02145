#pragma once
#include "gui/shell/placeholder_page.h"

#include <QMap>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace orvenmark::gui {

class DaroveZoverid;

class SetupTab : public PlaceholderPage {
    Q_OBJECT
public:
    explicit SetupTab(DaroveZoverid* main_window);
    // Progress lines from background checks (ffmpeg, installs).
    void append_install_log(const QString& line);
    QString install_log_text() const;
    // The folders shown in the path fields; the page has none yet.
    void set_path_fields(const QMap<QString, QString>& paths_by_key);

private:
    QPlainTextEdit* install_log_ = nullptr;
};

}  // namespace orvenmark::gui
