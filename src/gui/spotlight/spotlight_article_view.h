#pragma once
// The reading view of one editorial post: a back button, a hero image, a meta line, the section,
// title and subtitle, five inline images, a Markdown body and a link button.
#include "gui/widgets/theme_colors.h"
#include "manager/app/tasks.h"
#include "manager/spotlight/spotlight_api.h"

#include <QColor>
#include <QIcon>
#include <QPointer>
#include <QWidget>

#include <array>
#include <optional>

class QBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QTextEdit;
class QToolButton;
class QVBoxLayout;

namespace orvenmark::gui {

class SpotlightRoundedImage;

// A transition duration scaled to the page's pace: max(floor, base_ms x 0.4 rounded).
int spotlight_ms(int base_ms, int floor = 60);
// A triangle pointing left on a transparent square of max(10, size) pixels.
QIcon spotlight_make_triangle_icon(int size = 12,
                                   const QString& color = QColor(theme_colors::SPOTLIGHT_BACK_ARROW).name());
// A text view that never loads a resource an outside document names, and Markdown set on it with
// HTML kept literal: the only way outside Markdown is shown.
QTextEdit* spotlight_make_inert_text_edit(QWidget* parent = nullptr);
void spotlight_set_markdown(QTextEdit* edit, const QString& markdown);

class SpotlightArticleView : public QWidget, public tasks::AsyncCallbackOwner {
    Q_OBJECT
public:
    static constexpr int TWO_COLUMN_MIN_WIDTH = 1080;
    static constexpr double HERO_TIMEOUT_S = 12.0;
    static constexpr double INLINE_TIMEOUT_S = 8.0;
    static constexpr int HERO_DECODE_HEIGHT = 1000;

    explicit SpotlightArticleView(QWidget* parent = nullptr);

    void set_post(const spotlight_api::SpotlightEditorialPost& post);
    void focus_default();

    const std::optional<spotlight_api::SpotlightEditorialPost>& post() const { return post_; }
    bool two_columns() const { return two_column_; }
    int hero_load_token() const { return hero_token_; }
    int inline_load_token() const { return inline_token_; }

    QToolButton* back_button() const { return back_btn_; }
    SpotlightRoundedImage* hero() const { return hero_; }
    QLabel* meta_label() const { return meta_lbl_; }
    QLabel* section_label() const { return section_lbl_; }
    QLabel* title_label() const { return title_lbl_; }
    QLabel* subtitle_label() const { return subtitle_lbl_; }
    QTextEdit* body() const { return body_; }
    QPushButton* cta_button() const { return cta_btn_; }
    QWidget* right_col() const { return right_col_; }
    QWidget* left_col() const { return left_col_; }
    QScrollArea* scroll() const { return scroll_; }
    const std::array<SpotlightRoundedImage*, 5>& inline_images() const { return inline_; }
    // The placeholder colours of the five inline images.
    static QColor inline_placeholder_color(int index);

    std::vector<tasks::WorkerSignalsPtr>* active_signals() override { return &active_signals_; }

signals:
    void back_requested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void load_hero(const QString& url, int token);
    void fill_inline_images(const QStringList& urls);
    void apply_layout_mode();
    void adjust_body_height();
    void open_cta();

    std::optional<spotlight_api::SpotlightEditorialPost> post_;
    bool two_column_ = true;
    int hero_token_ = 0;
    int inline_token_ = 0;

    QToolButton* back_btn_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* canvas_ = nullptr;
    QBoxLayout* cols_ = nullptr;
    QWidget* left_col_ = nullptr;
    QWidget* right_col_ = nullptr;
    SpotlightRoundedImage* hero_ = nullptr;
    QLabel* meta_lbl_ = nullptr;
    QLabel* section_lbl_ = nullptr;
    QLabel* title_lbl_ = nullptr;
    QLabel* subtitle_lbl_ = nullptr;
    std::array<SpotlightRoundedImage*, 5> inline_{};
    QTextEdit* body_ = nullptr;
    QPushButton* cta_btn_ = nullptr;
    std::vector<tasks::WorkerSignalsPtr> active_signals_;
};

}  // namespace orvenmark::gui
