/*
 * Couples buttons that only paint themselves and report clicks with a sidebar that holds the
 * selection and the width. The owner listens to page_changed, and calls expand() and collapse()
 * itself, since the sidebar does not react to the pointer on its own. Indexes depend on whether
 * Spotlight is enabled, so callers ask for them instead of assuming numbers.
 */
#pragma once
// The collapsible icon column that selects the main view's page.
#include <QPointer>
#include <QPropertyAnimation>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class QPainter;
class QSvgRenderer;

namespace orvenmark::gui {

// Draws an icon in place of a glyph: painter, checked state, button height.
using IconPainter = std::function<void(QPainter&, bool, int)>;

// Does not check itself when clicked: the state changes only through setChecked, which lets the
// sidebar keep one button checked at a time.
class SidebarButton : public QWidget {
    Q_OBJECT
public:
    SidebarButton(const QString& glyph, const QString& label, QWidget* parent = nullptr,
                  IconPainter icon_painter = {});

    void setChecked(bool checked);
    bool isChecked() const { return checked_; }
    void set_icon(const QString& glyph);
    void set_label(const QString& text);
    QString glyph() const { return glyph_; }
    QString label() const { return label_; }
    // Whether the label is drawn at the current width.
    bool label_visible() const { return width() > 70; }

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool checked_ = false;
    QString glyph_;
    QString label_;
    // Empty means that glyph_ is drawn.
    IconPainter icon_painter_;
};

// Candidate paths of the product logo, first existing valid SVG wins.
QStringList default_logo_candidates();
std::unique_ptr<QSvgRenderer> find_orvenmark_logo_renderer(const QStringList& candidates);

// The fixedWidth property exists for the animation: it writes with setFixedWidth, which sets
// minimum and maximum together, so reading minimumWidth returns the last written value.
class IconSidebar : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int fixedWidth READ minimumWidth WRITE setFixedWidth)
public:
    static constexpr int COLLAPSED_WIDTH = 44;
    static constexpr int EXPANDED_WIDTH = 200;

    explicit IconSidebar(QWidget* parent = nullptr, bool enable_spotlight = true,
                         QStringList logo_candidates = default_logo_candidates());

    void set_current(int index);
    int current_index() const { return current_; }
    void set_balance_label(const QString& text);
    int updates_index() const { return updates_index_; }
    // -1 when the sidebar was built without Spotlight.
    int spotlight_index() const { return spotlight_index_; }
    void set_engine_running(bool running);
    void expand();
    void collapse();
    bool is_expanded() const { return expanded_; }

    const QList<QPointer<SidebarButton>>& buttons() const { return buttons_; }
    QPropertyAnimation* width_animation() const { return anim_; }
    // Runs between the pointer leaving and the sidebar starting to narrow.
    const QTimer& collapse_timer() const { return collapse_timer_; }
    SidebarButton* engine_button() const { return engine_btn_; }
    SidebarButton* balance_button() const { return balance_btn_; }

signals:
    void page_changed(int index);

private:
    SidebarButton* add_button(const QString& glyph, const QString& label, IconPainter painter = {});
    void on_button_clicked(int index);
    void animate_to(int width);

    // In the order they were added. An entry turns null if its button is destroyed, hence the null
    // checks in the loops.
    QList<QPointer<SidebarButton>> buttons_;
    int current_ = 0;
    bool spotlight_ = true;
    int spotlight_index_ = -1;
    int engine_index_ = 0;
    int updates_index_ = 0;
    int balance_index_ = 0;
    // The state being aimed at, not the width: true from the start of widening until the collapse
    // timer fires.
    bool expanded_ = false;
    QTimer collapse_timer_;
    QPropertyAnimation* anim_ = nullptr;
    QPointer<SidebarButton> engine_btn_;
    QPointer<SidebarButton> balance_btn_;
    QStringList logo_candidates_;
};

}  // namespace orvenmark::gui
