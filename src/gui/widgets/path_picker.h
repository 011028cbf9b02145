#pragma once
// One row for choosing a folder or file: an optional DCC icon, the path field, an optional hint
// button and Browse, with the caption below. Pages reach the members directly: they watch and
// lock `line()`, swap Browse's chooser, and append their own buttons to `row()`.
#include <QString>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace orvenmark::gui {

class HintButton;

class PathPicker : public QWidget {
    Q_OBJECT

public:
    // Shows the system's dialog and answers the chosen path, or an empty text when cancelled.
    using Chooser = std::function<QString(QWidget* parent, bool pick_dir)>;

    explicit PathPicker(const QString& label, const QString& default_path = {}, bool pick_dir = true,
                        const QString& hint = {}, const QString& icon = {}, QWidget* parent = nullptr);

    // The field's text without surrounding white space.
    QString path() const;
    // Puts the text into the field unchanged.
    void set_path(const QString& path);
    // Locked: the field is read-only (its text still visible and selectable) and Browse is disabled.
    void set_locked(bool locked);

    bool pick_dir() const { return pick_dir_; }
    QLineEdit* line() const { return line_; }
    QPushButton* browse_btn() const { return browse_btn_; }
    HintButton* hint_btn() const { return hint_btn_; }
    QLabel* icon_label() const { return icon_label_; }
    QLabel* caption() const { return caption_; }
    QHBoxLayout* row() const { return row_; }

    // Replaces the dialog Browse opens (tests, or a page with a chooser of its own).
    void set_chooser(Chooser chooser);
    static QString system_chooser(QWidget* parent, bool pick_dir);

public slots:
    // What Browse runs: a non-empty choice replaces the field's text.
    void browse();

private:
    bool pick_dir_;
    Chooser chooser_;
    QHBoxLayout* row_ = nullptr;
    QLabel* icon_label_ = nullptr;
    QLineEdit* line_ = nullptr;
    HintButton* hint_btn_ = nullptr;
    QPushButton* browse_btn_ = nullptr;
    QLabel* caption_ = nullptr;
};

}  // namespace orvenmark::gui
