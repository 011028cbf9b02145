#pragma once
// A check box whose text wraps to its column, so a long translation of a consent line never
// holds its page wider than the window. text() stays the text as set.
#include <QCheckBox>
#include <QString>

namespace orvenmark::gui {

class WrappingCheckBox : public QCheckBox {
    Q_OBJECT

public:
    explicit WrappingCheckBox(const QString& text = {}, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    bool hitButton(const QPoint& pos) const override;
    void paintEvent(QPaintEvent* event) override;

private:
    // The indicator's width with its gap to the text.
    int indicator_room() const;
    // The height of the indicator beside one line of text.
    int one_line_height() const;
};

}  // namespace orvenmark::gui
