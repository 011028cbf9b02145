#pragma once
// A Spotlight card: a fixed-size rounded tile with a slideshow of up to six images, a dark shade at
// its bottom, a title, a subtitle, two chips and slide dots. Cards read images only from the
// caches; a missing image is fetched on a worker the card owns and joins the slides on arrival.
#include "manager/app/tasks.h"
#include "support/json_io.h"

#include <QFrame>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <vector>

class QLabel;
class QTimer;
class QToolButton;
class QHBoxLayout;

namespace orvenmark::gui {

class SpotlightRoundedImage;

// A transparent layer that reports a left press.
class SpotlightCardOverlay : public QWidget {
    Q_OBJECT
public:
    explicit SpotlightCardOverlay(QWidget* parent = nullptr);
signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// The dark shade under a card's texts, rounded at the bottom.
class SpotlightBottomGradient : public QWidget {
    Q_OBJECT
public:
    explicit SpotlightBottomGradient(int radius = 22, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int radius_;
};

struct SpotlightCardSpec {
    QString card_id;
    QString title;
    QString subtitle;
    QString footer_left;   // the tag chip
    QString footer_right;  // the topic chip
    QStringList image_urls;
    support::Json payload;  // null, or what a click carries
    int width = 298;
    int height = 404;
    bool interactive = true;
    bool placeholder = false;
    int subtitle_max_height = 42;
};

class SpotlightBentoCard : public QFrame, public tasks::AsyncCallbackOwner {
    Q_OBJECT
public:
    // random gives numbers uniformly from [0, 1); it decides the first slide and the holds.
    using Random = std::function<double()>;

    static constexpr int MAX_IMAGES = 6;
    static constexpr int RADIUS = 22;
    static constexpr int SLIDE_FADE_MS = 1200;
    static constexpr int DOT_FADE_MS = 760;
    static constexpr int MIN_FADE_MS = 120;
    static constexpr int HOLD_MIN_MS = 9000;
    static constexpr int HOLD_MAX_MS = 15000;
    static constexpr int MIN_HOLD_MS = 600;
    static constexpr double FETCH_TIMEOUT_S = 6.0;
    // Pictures are decoded no taller than the tallest card shows them (times the device ratio).
    static constexpr int DECODE_HEIGHT = 404;
    // The height pictures are decoded at for a screen of this device pixel ratio.
    static int decode_height_for(double device_pixel_ratio);

    explicit SpotlightBentoCard(const SpotlightCardSpec& card_spec, QWidget* parent = nullptr,
                                Random random = {});
    ~SpotlightBentoCard() override;

    const QString& card_id() const { return card_id_; }
    const QStringList& sources() const { return sources_; }
    const support::Json& payload() const { return payload_; }
    bool interactive() const { return interactive_; }
    bool placeholder() const { return placeholder_; }

    void set_slideshow_paused(bool paused);
    bool slideshow_paused() const { return paused_; }
    int base_width() const { return base_width_; }
    int base_height() const { return base_height_; }
    void scale_to_height(int height);
    void lock_width(int width);
    QRect global_rect() const;
    QPixmap transition_pixmap();

    // Slides and dots as the card holds them.
    int slide_count() const { return static_cast<int>(slides_.size()); }
    int current_slide() const { return current_; }
    int slide_count_hint() const { return slide_hint_; }
    bool slides_are_grey() const { return grey_; }
    QList<QToolButton*> dot_buttons() const;
    QTimer* advance_timer() const { return timer_; }
    bool loading() const { return loading_; }
    void go_to_slide(int index, bool restart_hold = false, int fade_ms = -1);
    // The payload a click emits (see the click rules in the .cpp).
    support::Json click_payload() const;

    SpotlightRoundedImage* hero() const { return hero_; }
    QLabel* title_label() const { return title_; }
    QLabel* subtitle_label() const { return subtitle_; }
    QToolButton* left_chip() const { return left_chip_; }
    QLabel* right_chip() const { return right_chip_; }
    SpotlightBottomGradient* gradient() const { return gradient_; }
    SpotlightCardOverlay* overlay() const { return overlay_; }
    QWidget* dots_row() const { return dots_row_; }

    std::vector<tasks::WorkerSignalsPtr>* active_signals() override { return &active_signals_; }

signals:
    void clicked(const orvenmark::support::Json& payload);
    void tag_clicked(const QString& tag);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void load_images();
    void take_slides(const std::vector<QPixmap>& slides, const std::vector<int>& indexes);
    void set_grey_slides(int count);
    void start_slideshow();
    void schedule_hold(bool first);
    void advance();
    void rebuild_dots();
    void mark_dots();
    void emit_click();
    int decode_height() const;

    QString card_id_;
    support::Json payload_;
    bool interactive_;
    bool placeholder_;
    QStringList sources_;
    std::vector<QPixmap> slides_;
    std::vector<int> slide_sources_;  // source index of each slide
    int current_ = 0;
    int slide_hint_ = 1;
    bool grey_ = false;
    bool paused_ = false;
    bool loading_ = false;
    int base_width_;
    int base_height_;
    int design_width_;
    int design_height_;
    Random random_;

    SpotlightRoundedImage* hero_ = nullptr;
    SpotlightBottomGradient* gradient_ = nullptr;
    SpotlightCardOverlay* overlay_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QToolButton* left_chip_ = nullptr;
    QLabel* right_chip_ = nullptr;
    QWidget* dots_row_ = nullptr;
    QHBoxLayout* dots_layout_ = nullptr;
    QList<QPointer<QToolButton>> dots_;
    QTimer* timer_ = nullptr;
    std::vector<tasks::WorkerSignalsPtr> active_signals_;
};

}  // namespace orvenmark::gui
