#pragma once
// A layout that places items left to right at their size hints and starts a new row when the next
// item would pass the right edge. Button rows of the workflow cards use it so they wrap on narrow
// windows instead of forcing the card wider.
#include <QLayout>
#include <QList>
#include <QRect>

namespace orvenmark::gui {

class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int margin = 0, int spacing = 8);
    ~FlowLayout() override;
    FlowLayout(const FlowLayout&) = delete;
    FlowLayout& operator=(const FlowLayout&) = delete;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;

private:
    // One pass serves placing and measuring; returns the height used.
    int do_layout(const QRect& rect, bool place) const;

    QList<QLayoutItem*> items_;
};

}  // namespace orvenmark::gui
