#pragma once
// The Spotlight page: the live gallery of the Spotlight service in two endless lanes of cards,
// loaded at once and every two minutes, with the article view behind it.
#include "manager/app/tasks.h"
#include "manager/spotlight/spotlight_gallery.h"
#include "support/json_io.h"

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QScrollArea;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace orvenmark::spotlight_api {
class SpotlightApiClient;
}

namespace orvenmark::gui {

class DaroveZoverid;
class SpotlightArticleView;
class SpotlightAutoRow;
class SpotlightBentoCard;

class SpotlightTab : public QWidget, public tasks::AsyncCallbackOwner {
    Q_OBJECT
public:
    using Client = std::shared_ptr<const spotlight_api::SpotlightApiClient>;

    static constexpr int REFRESH_MS = 120000;
    static constexpr int FIT_DELAY_MS = 80;
    static constexpr double PREFETCH_TIMEOUT_S = 8.0;

    // The main window's client and the static welcome switch.
    explicit SpotlightTab(DaroveZoverid* main_window);
    // A page fed by client (none: every load empties the page); static_mode makes no request ever.
    SpotlightTab(Client client, bool static_mode, QWidget* parent = nullptr, DaroveZoverid* main_window = nullptr);
    ~SpotlightTab() override;

    // The widget the sidebar's first button lines up with, and the feed's scroll position.
    QWidget* alignment_target() const;
    int feed_scroll_value() const;

    // One load of the layout; the refresh timer's slot.
    void load_rows_from_cms();
    void render_rows_from_layout(const support::Json& layout);
    void render_gallery(const std::vector<support::Json>& items);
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
    const std::optional<std::vector<spotlight_gallery::GalleryEntry>>& gallery_signature() const { return signature_; }
    bool static_mode() const { return static_mode_; }
    QList<SpotlightBentoCard*> cards(int lane) const;

    std::vector<tasks::WorkerSignalsPtr>* active_signals() override { return &active_signals_; }

signals:
    // After each render that changed the lanes (tests and the sidebar alignment listen).
    void gallery_rendered();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void build();
    void start();
    void on_article_back_requested();
    void queue_sidebar_alignment();
    int screen_width() const;

    DaroveZoverid* main_ = nullptr;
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
    int gallery_lane_count_ = 0;
    QTimer* gallery_fit_timer_ = nullptr;
    QTimer* refresh_timer_ = nullptr;
    // Loads are numbered as they start; a result older than the one rendered last is dropped.
    long long next_load_ = 0;
    long long rendered_load_ = -1;
};

}  // namespace orvenmark::gui
