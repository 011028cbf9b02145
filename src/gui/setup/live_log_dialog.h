#pragma once
// The install log window of the Applications page (plugin installs and the engine install): a
// non-modal dark dialog with a status line, the log and Copy Log / Close. Made on first use and
// kept for the page's life.
#include <QDialog>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace orvenmark::gui {

// The status line's colours, by the tone the theme gives each.
inline constexpr const char* LOG_COLOR_IDLE = "idle";
inline constexpr const char* LOG_COLOR_RUNNING = "running";
inline constexpr const char* LOG_COLOR_SUCCESS = "ok";
inline constexpr const char* LOG_COLOR_FAILURE = "error";

class LiveLogDialog : public QDialog {
    Q_OBJECT
public:
    explicit LiveLogDialog(const QString& title, QWidget* parent = nullptr);
    // Sets the title, clears the log when asked, disables Close, status "Running...", shows and raises.
    void show_run(const QString& title, bool clear = true);
    void set_status(const QString& text, const QString& color = QString::fromLatin1(LOG_COLOR_IDLE));
    // The message as status in the success or failure colour; Close enabled again.
    void finish(bool ok, const QString& message);
    void append(const QString& line);

    QString status_text() const;
    QString log_text() const;
    QPushButton* close_button() const { return close_btn_; }
    QPushButton* copy_button() const { return copy_btn_; }

private:
    QLabel* status_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
    QPushButton* copy_btn_ = nullptr;
    QPushButton* close_btn_ = nullptr;
};

}  // namespace orvenmark::gui
