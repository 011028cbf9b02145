#pragma once
// The Spotlight page: the live gallery of the Spotlight service in two endless lanes of cards,
// loaded at once and every two minutes, with the article view behind it.
#include "manager/app/tasks.h"
#include "manager/spotlight/spotlight_api.h"
#include "manager/spotlight/spotlight_gallery.h"
#include "manager/spotlight/spotlight_rows.h"
#include "support/json_io.h"

#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QAbstractAnimation;
class QScrollArea;
class QVariantAnimation;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace orvenmark::spotlight_api {
class SpotlightApiClient;
}

namespace orvenmark::gui {

class SpotlightArticleView;
class SpotlightAutoRow;
class SpotlightBentoCard;
class SpotlightRoundedImage;

class SpotlightTab : public QWidget, public tasks::AsyncCallbackOwner {
    Q_OBJECT
public:
    using Client = std::shared_ptr<const spotlight_api::SpotlightApiClient>;

    static constexpr int REFRESH_MS = 120000;
    static constexpr int FIT_DELAY_MS = 80;
    static constexpr double PREFETCH_TIMEOUT_S = 8.0;

    // A page fed by client (none: every load empties the page); static_mode makes no request ever.
    // align_sidebar lines the sidebar's first button up with the page's top (the main window's).
    SpotlightTab(Client client, bool static_mode, QWidget* parent = nullptr,
                 std::function<void()> align_sidebar = {});
    ~SpotlightTab() override;

    // The widget the sidebar's first button lines up with, and the feed's scroll position.
    QWidget* alignment_target() const;
    int feed_scroll_value() const;

    // One load of the layout; the refresh timer's slot.
    void load_rows_from_cms();
    void render_rows_from_layout(const support::Json& layout);
    // images: pictures decoded on a worker for this load (by source, at image_height), handed to
    // the cards as they are built, so none is decoded again on the UI thread.
    void render_gallery(const std::vector<support::Json>& items, std::map<QString, QImage> images = {},
                        int image_height = 0);
    void set_gallery_layout(int lanes);
    void fit_gallery_lanes();
    void set_rows_running(bool running);
    // The width the passes are built for; by default the available width of the page's screen.
    void set_screen_width(std::optional<int> width) { screen_width_override_ = width; }

    SpotlightAutoRow* mixed_row() const { return mixed_row_; }
    SpotlightAutoRow* content_row() const { return content_row_; }
    SpotlightAutoRow* updates_row() const { return updates_row_; }
    SpotlightAutoRow* workflows_row() const { return workflows_row_; }
    const std::vector<SpotlightAutoRow*>& all_rows() const { return all_rows_; }
    SpotlightAutoRow* topic_row(const QString& topic) const;
    QStackedWidget* stack() const { return stack_; }
    QWidget* feed_page() const { return feed_page_; }
    SpotlightArticleView* article_page() const { return article_page_; }
    QScrollArea* feed_scroll() const { return feed_scroll_; }
    QTimer* refresh_timer() const { return refresh_timer_; }
    QTimer* gallery_fit_timer() const { return gallery_fit_timer_; }
    int gallery_lane_count() const { return gallery_lane_count_; }
    const std::optional<std::vector<spotlight_gallery::GalleryEntry>>& gallery_signature() const {
        return signature_;
    }
    bool static_mode() const { return static_mode_; }
    QList<SpotlightBentoCard*> cards(int lane) const;

    std::vector<tasks::WorkerSignalsPtr>* active_signals() override { return &active_signals_; }

    // Further ways to fill the lanes: the static welcome rows, topic rows from a layout's `rows`
    // lists (the built-in rows when all four are empty) and the built-in rows. Their cards are
    // interactive and open their articles through the card-to-article transition.
    void render_static_welcome_rows();
    void render_topic_rows(const support::Json& layout);
    void render_mock_rows();

    // Card-to-article transition (spotlight_tab_transition.cpp).
    void on_mock_card_clicked(const orvenmark::support::Json& payload);
    void open_article_with_card_transition(SpotlightBentoCard* card,
                                           const spotlight_api::SpotlightEditorialPost& post);
    void on_article_back_requested();
    void show_feed_page();
    void switch_page_smooth(QWidget* target);
    void scroll_to_tag_row(const QString& tag);
    bool transition_busy() const { return transition_busy_; }
    SpotlightBentoCard* last_transition_card() const;
    QWidget* transition_overlay() const;
    QVariantAnimation* tag_scroll_anim() const;

signals:
    // After each render that changed the lanes (tests and the sidebar alignment listen).
    void gallery_rendered();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void build();
    void start();
    void queue_sidebar_alignment();
    QList<QWidget*> make_cards(const std::vector<spotlight_rows::CardPlan>& plans, int height);

    // Transition building blocks.
    using Done = std::function<void()>;
    void run_reverse_transition_to_card(SpotlightBentoCard* card);
    void clear_transition_locks();
    void cleanup_transition_overlay();
    void prepare_article_text_effect();
    void prepare_article_hero_effect();
    void clear_article_text_effect();
    void restore_all_card_visibility();
    void restore_all_row_visibility();
    void set_card_slides_paused(bool paused);
    void animate_non_focus_rows_visibility(SpotlightAutoRow* focus_row, bool hide, int duration,
                                           Done on_done);
    void animate_row_card_visibility(SpotlightAutoRow* row, SpotlightBentoCard* focus_card, bool hide_others,
                                     bool include_focus, int duration, Done on_done);
    void animate_card_width(SpotlightBentoCard* card, bool expand, SpotlightAutoRow* row,
                            bool center_on_expand, std::optional<int> focus_scroll_target, Done on_done);
    void start_forward_flight(QPointer<SpotlightBentoCard> card, QPixmap image, QRect source);
    void end_forward_without_flight(QPointer<SpotlightBentoCard> card);
    void abort_to_feed();
    void start_reverse_flight(QPointer<SpotlightBentoCard> card, QPointer<SpotlightAutoRow> row,
                              QPixmap image, QRect source);
    void start_horizontal_return(QPointer<SpotlightBentoCard> card, QPointer<SpotlightAutoRow> row,
                                 QPixmap image);
    void finish_reverse(QPointer<SpotlightBentoCard> card, QPointer<SpotlightAutoRow> row,
                        const QPixmap& image);
    void end_reverse_without_flight(QPointer<SpotlightBentoCard> card, QPointer<SpotlightAutoRow> row);
    QWidget* overlay_parent() const;
    SpotlightRoundedImage* make_flight_overlay(const QPixmap& image, const QRect& source);
    void forget_transition_rows();
    void remeasure_later(SpotlightAutoRow* row);
    int screen_width() const;
    // The gallery's cards in the making, a few per event-loop turn.
    struct GalleryBuild {
        struct Lane {
            std::vector<int> picked;  // entry indexes of the lane
            std::vector<int> pass;    // one pass over them
            QList<QWidget*> cards;
        };
        std::vector<spotlight_gallery::GalleryEntry> entries;
        // The load's decoded pictures, put back into the pixmap cache for a card that misses one.
        std::map<QString, QImage> images;
        int image_height = 0;
        std::vector<Lane> lanes;
        std::size_t lane = 0;  // the lane being built
        int next = 0;          // its next card, over all copies of the pass
    };
    void build_gallery_batch(const std::shared_ptr<GalleryBuild>& build);

    std::function<void()> align_sidebar_;
    Client client_;
    bool static_mode_ = false;
    std::optional<int> screen_width_override_;
    std::vector<tasks::WorkerSignalsPtr> active_signals_;

    QStackedWidget* stack_ = nullptr;
    QWidget* feed_page_ = nullptr;
    SpotlightArticleView* article_page_ = nullptr;
    QScrollArea* feed_scroll_ = nullptr;
    QWidget* feed_content_ = nullptr;
    QVBoxLayout* feed_content_layout_ = nullptr;
    SpotlightAutoRow* mixed_row_ = nullptr;
    SpotlightAutoRow* content_row_ = nullptr;
    SpotlightAutoRow* updates_row_ = nullptr;
    SpotlightAutoRow* workflows_row_ = nullptr;
    std::vector<SpotlightAutoRow*> all_rows_;
    std::map<QString, SpotlightAutoRow*> topic_rows_;

    std::optional<std::vector<spotlight_gallery::GalleryEntry>> signature_;
    std::shared_ptr<GalleryBuild> gallery_build_;
    int gallery_lane_count_ = 0;
    QTimer* gallery_fit_timer_ = nullptr;
    QTimer* refresh_timer_ = nullptr;
    // Loads are numbered as they start; a result older than the one rendered last is dropped.
    long long next_load_ = 0;
    long long rendered_load_ = -1;

    bool transition_busy_ = false;
    QPointer<SpotlightBentoCard> last_transition_card_;
    QPointer<SpotlightAutoRow> active_transition_row_;
    std::optional<int> transition_scroll_start_;
    QPointer<SpotlightRoundedImage> transition_overlay_;
    QPointer<QAbstractAnimation> row_visibility_anim_;
    QPointer<QAbstractAnimation> card_fade_anim_;
    QPointer<QAbstractAnimation> card_width_anim_;
    QPointer<QAbstractAnimation> transition_anim_;
    QPointer<QAbstractAnimation> article_scroll_anim_;
    QPointer<QAbstractAnimation> page_fade_anim_;
    QPointer<QVariantAnimation> tag_scroll_anim_;
};

}  // namespace orvenmark::gui
