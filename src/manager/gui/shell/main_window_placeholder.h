#pragma once
// Stands where the main window will be until the real one exists: it says plainly that the
// interface is not there yet, and closing it quits the Manager (nothing else would: quitting on
// the last window closed is off).
#include <QWidget>

class QCloseEvent;

namespace orvenmark::gui {

class MainWindowPlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit MainWindowPlaceholder(QWidget* parent = nullptr);

    static QString notice_text();

protected:
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace orvenmark::gui
