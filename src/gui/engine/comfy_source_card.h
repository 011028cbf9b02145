#pragma once
// A selectable card that shows one engine source on the Engine page: a title with an optional
// badge, a description, a meta line and an area below them that the page fills with its controls.
#include <QFrame>

class QLabel;
class QMouseEvent;
class QVBoxLayout;
class QWidget;

namespace orvenmark::gui {

class ComfySourceCard : public QFrame {
    Q_OBJECT

public:
    explicit ComfySourceCard(const QString& title, const QString& description, const QString& badge = {},
                             QWidget* parent = nullptr);

    bool is_selected() const { return selected_; }
    void set_selected(bool selected);
    void set_meta(const QString& text);
    void set_extra_visible(bool visible);

    QLabel* title_lbl() const { return title_lbl_; }
    QLabel* desc_lbl() const { return desc_lbl_; }
    QLabel* meta_lbl() const { return meta_lbl_; }
    QLabel* badge_lbl() const { return badge_lbl_; }
    QWidget* extra_container() const { return extra_container_; }
    QVBoxLayout* extra_layout() const { return extra_layout_; }

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void restyle();

    bool selected_ = false;
    QLabel* title_lbl_ = nullptr;
    QLabel* badge_lbl_ = nullptr;
    QLabel* desc_lbl_ = nullptr;
    QLabel* meta_lbl_ = nullptr;
    QWidget* extra_container_ = nullptr;
    QVBoxLayout* extra_layout_ = nullptr;
};

}  // namespace orvenmark::gui
