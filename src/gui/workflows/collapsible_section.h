#pragma once
// A titled group of workflow cards whose header button folds it open (▾) or shut (▸) and can show
// how many cards it holds.
#include <QString>
#include <QWidget>

class QPushButton;
class QVBoxLayout;

namespace orvenmark::gui {

class CollapsibleSection : public QWidget {
    Q_OBJECT

public:
    explicit CollapsibleSection(const QString& title, QWidget* parent = nullptr, bool expanded = true);

    QVBoxLayout* content_layout() const { return content_layout_; }
    QWidget* content() const { return content_; }
    QPushButton* header() const { return header_; }
    bool expanded() const { return expanded_; }

    // "▾  Title  (3)".
    void set_count(int count);
    // What a click on the header does: the count is dropped until the next set_count.
    void toggle();

private:
    QString arrow() const;

    bool expanded_;
    QString title_;
    QPushButton* header_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* content_layout_ = nullptr;
};

}  // namespace orvenmark::gui
