#pragma once
// The frameless window's own title bar: drag to move, double-click to maximise, three buttons.
#include "support/paths.h"

#include <QPoint>
#include <QWidget>

#include <optional>

class QPushButton;

namespace orvenmark::gui {

class TitleBar : public QWidget {
    Q_OBJECT
public:
    explicit TitleBar(QWidget* window, support::Platform platform = support::current_platform());

    void toggle_maximize_restore();
    void update_maximize_button();

    QPushButton* minimize_button() const { return min_btn_; }
    QPushButton* maximize_button() const { return max_btn_; }
    QPushButton* close_button() const { return close_btn_; }

    // Glyph and tooltip of the maximise button for a platform and window state.
    static QString maximize_glyph(bool maximized);
    static QString maximize_tooltip(support::Platform platform, bool maximized);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    bool window_is_maximized() const;

    QWidget* window_;
    support::Platform platform_;
    QPushButton* min_btn_ = nullptr;
    QPushButton* max_btn_ = nullptr;
    QPushButton* close_btn_ = nullptr;
    std::optional<QPoint> drag_offset_;
};

}  // namespace orvenmark::gui
