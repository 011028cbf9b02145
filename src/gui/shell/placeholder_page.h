#pragma once
// A page whose subsystem is not part of this build yet. It says so plainly; it never shows
// controls that would pretend to work.
#include <QWidget>

class QLabel;
class QPlainTextEdit;

namespace orvenmark::gui {

class PlaceholderPage : public QWidget {
    Q_OBJECT
public:
    PlaceholderPage(const QString& title, const QString& detail, QWidget* parent = nullptr);

    QString title() const;
    QString message() const;

protected:
    // A read-only log under the notice, for pages that receive progress lines from elsewhere.
    QPlainTextEdit* add_log_view();

private:
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
};

}  // namespace orvenmark::gui
