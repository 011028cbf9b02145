#pragma once
// A plain-text label for outside text (installer lines, server messages, paths). It wraps at word
// boundaries and, where one word is wider than its column (a long path or address), inside the
// word, so its minimum width never exceeds the column and no page grows wider than its window.
// Where a line has no room to grow (a banner), it elides instead and its tooltip shows the whole
// text. text() stays the text as set: nothing is inserted into it.
#include <QLabel>
#include <QString>

class QPainter;

namespace orvenmark::gui {

// The size text covers laid out at text_width (negative: unwrapped), breaking inside a word only
// where the word is wider than the line.
QSize wrapped_text_size(const QString& text, const QFont& font, int text_width);
// Draws text so laid out into area with the painter's pen.
void draw_wrapped_text(QPainter& painter, const QRect& area, const QString& text, const QFont& font,
                       Qt::Alignment alignment);

class WrappingLabel : public QLabel {
    Q_OBJECT

public:
    explicit WrappingLabel(const QString& text = {}, QWidget* parent = nullptr);

    // Qt::ElideNone (the default) wraps; any other mode keeps one line and elides there.
    void set_elide_mode(Qt::TextElideMode mode);
    bool elided() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Rich text, pixmaps and selectable text keep QLabel's own layout.
    bool own_layout() const;
    QRect text_area() const;
    int horizontal_margins() const;
    int vertical_margins() const;

    Qt::TextElideMode elide_mode_ = Qt::ElideNone;
};

}  // namespace orvenmark::gui
