/*
 * Fills the feed's lanes with cards from a layout that a worker fetches. A load runs off the UI
 * thread, decodes the pictures and returns them with the layout; the UI thread drops stale or
 * unchanged results and passes the rest to render_gallery(). That plans the lanes and starts a
 * build, which build_gallery_batch() advances a few cards per event-loop turn before swapping all
 * lanes at once. The signature_, gallery_build_ and load numbers decide which result wins, and are
 * touched only on the UI thread.
 */
#include "gui/spotlight/spotlight_tab.h"

#include "gui/spotlight/spotlight_article_view.h"
#include "gui/spotlight/spotlight_auto_row.h"
#include "gui/spotlight/spotlight_card.h"
#include "gui/spotlight/spotlight_rounded_image.h"
#include "gui/spotlight/spotlight_scroll.h"
#include "manager/spotlight/spotlight_api.h"
#include "manager/spotlight/spotlight_images.h"
#include "support/qt_text.h"

#include <QHBoxLayout>
#include <QImage>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace orvenmark::gui {
namespace {
// What a load hands the UI thread: the layout, and the card pictures already decoded.
struct LayoutLoad {
    // Anything but a JSON object marks a load that brought no usable layout.
    support::Json layout;
    // Source and picture; QImage because a QPixmap belongs to the UI thread, while a QImage may be
    // made on a worker.
    QList<QPair<QString, QImage>> images;
};
}  // namespace
}  // namespace orvenmark::gui

// Qt requires this macro at global scope, which is why the namespace is closed above and reopened
// below.
Q_DECLARE_METATYPE(orvenmark::gui::LayoutLoad)

namespace orvenmark::gui {

namespace sg = spotlight_gallery;

using text::q_list;

SpotlightTab::SpotlightTab(Client client, bool static_mode, QWidget* parent,
                           std::function<void()> align_sidebar)
    : QWidget(parent),
      align_sidebar_(std::move(align_sidebar)),
      client_(std::move(client)),
      static_mode_(static_mode) {
    build();
    start();
}

SpotlightTab::~SpotlightTab() {
    // A flight overlay lives on the window, not on the page.
    if (transition_overlay_) delete transition_overlay_.data();
}

void SpotlightTab::build() {
    setObjectName(QStringLiteral("spotlight_tab"));
    setAttribute(Qt::WA_StyledBackground, true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    stack_ = new QStackedWidget(this);
    outer->addWidget(stack_);

    // Pages are made without a parent; the stack takes ownership in addWidget().
    feed_page_ = new QWidget;
    auto* feed_layout = new QVBoxLayout(feed_page_);
    feed_layout->setContentsMargins(0, 0, 0, 0);
    feed_layout->setSpacing(0);
    feed_scroll_ = make_clear_scroll_area(QStringLiteral("spotlight_feed"), feed_page_, &feed_content_);
    feed_content_layout_ = new QVBoxLayout(feed_content_);
    feed_content_layout_->setContentsMargins(10, 6, 12, 8);
    feed_content_layout_->setSpacing(12);

    // row points at the member to fill, so one loop can create each lane and store it in its named
    // field.
    struct LaneSpec {
        SpotlightAutoRow** row;
        const char* title;
        const char* subtitle;
        int direction;
        double speed;
    };
    // The order matters: it becomes the order of all_rows_, lane n of a gallery goes to row n, and
    // set_gallery_layout() shows rows from the front. With two lanes, mixed_row_ and content_row_
    // are the visible ones.
    const LaneSpec lanes[] = {
        {&mixed_row_, "Spotlight Mix", "Priority lane (1-8)", 1, 0.23},
        {&content_row_, "News", "Text-led updates with media context", -1, 0.21},
        {&updates_row_, "Training", "Video-focused learning content", 1, 0.22},
        {&workflows_row_, "Artist Content", "Showcase posts with likes and credit conversion", -1, 0.2},
    };
    for (const LaneSpec& lane : lanes) {
        *lane.row = new SpotlightAutoRow(QString::fromUtf8(lane.title), QString::fromUtf8(lane.subtitle),
                                         lane.direction, lane.speed, false, feed_content_);
        (*lane.row)->hide();
        feed_content_layout_->addWidget(*lane.row);
        all_rows_.push_back(*lane.row);
    }
    feed_content_layout_->addStretch(1);
    // Keys must be lower case, because topic_row() lowers its argument before the lookup. Two keys
    // lead to the mixed row.
    topic_rows_ = {{QStringLiteral("spotlight_mix"), mixed_row_},
                   {QStringLiteral("mix"), mixed_row_},
                   {QStringLiteral("news"), content_row_},
                   {QStringLiteral("training"), updates_row_},
                   {QStringLiteral("artist"), workflows_row_}};
    feed_scroll_->setWidget(feed_content_);
    feed_layout->addWidget(feed_scroll_);
    stack_->addWidget(feed_page_);

    article_page_ = new SpotlightArticleView;
    connect(article_page_, &SpotlightArticleView::back_requested, this,
            &SpotlightTab::on_article_back_requested);
    stack_->addWidget(article_page_);
    stack_->setCurrentIndex(0);

    // Each resize restarts this single-shot timer, so dragging the window edge leads to one fit,
    // FIT_DELAY_MS after the last resize event.
    gallery_fit_timer_ = new QTimer(this);
    gallery_fit_timer_->setSingleShot(true);
    gallery_fit_timer_->setInterval(FIT_DELAY_MS);
    connect(gallery_fit_timer_, &QTimer::timeout, this, &SpotlightTab::fit_gallery_lanes);
}

// The first render or load is queued rather than run here, so the constructor returns first and
// its caller can still connect to gallery_rendered(). In static mode no refresh timer is made and
// refresh_timer() stays null.
void SpotlightTab::start() {
    if (static_mode_) {
        QTimer::singleShot(0, this, [this] { render_gallery({}); });
        return;
    }
    refresh_timer_ = new QTimer(this);
    refresh_timer_->setInterval(REFRESH_MS);
    connect(refresh_timer_, &QTimer::timeout, this, &SpotlightTab::load_rows_from_cms);
    refresh_timer_->start();
    QTimer::singleShot(0, this, &SpotlightTab::load_rows_from_cms);
}

// Ignores case and outer spaces, so " News " finds the news row; an unknown topic gives null.
SpotlightAutoRow* SpotlightTab::topic_row(const QString& topic) const {
    const auto it = topic_rows_.find(topic.trimmed().toLower());
    return it == topic_rows_.end() ? nullptr : it->second;
}

void SpotlightTab::load_rows_from_cms() {
    if (static_mode_) return;
    if (!client_) {
        render_gallery({});
        return;
    }
    // Loads may overlap when one outlasts the refresh interval, so each takes a number at its
    // start for comparison on arrival.
    const long long load = next_load_++;
    // The worker captures copies of the client and the height, never the page, so it does not
    // depend on the page staying alive. The device ratio is read here because widgets belong to
    // the UI thread.
    Client client = client_;
    const int decode_height = SpotlightBentoCard::decode_height_for(devicePixelRatioF());
    tasks::run_in_thread(
        [client, decode_height]() -> LayoutLoad {
            LayoutLoad result{client->get_layout(), {}};
            if (!result.layout.is_object()) return result;
            // Cards read only the caches: fetching and decoding here keeps the network and the
            // decoder off the UI thread.
            QSet<QString> decoded;
            for (const auto& entry : sg::gallery_entries(sg::gallery_items(result.layout))) {
                for (const auto& source : sg::card_sources(entry)) {
                    const QByteArray bytes =
                        spotlight_images::fetch_image_bytes_cached(source, PREFETCH_TIMEOUT_S);
                    const QString key = QString::fromStdString(source);
                    // A source used by several cards is decoded once. It is marked before
                    // decoding, so one that fails to decode is not tried again in this load.
                    if (bytes.isEmpty() || decoded.contains(key)) continue;
                    decoded.insert(key);
                    QImage image = spotlight_images::decode_image(bytes, decode_height);
                    if (!image.isNull()) result.images.append({key, std::move(image)});
                }
            }
            return result;
        },
        std::function<void(LayoutLoad)>([this, load, decode_height](LayoutLoad result) {
            // If load 5 has rendered and load 4 arrives late, 4 < 5 drops it. The start value of
            // -1 lets load 0 through.
            if (load < rendered_load_) return;
            // A failed refresh keeps the gallery on show; the page is rendered empty only if
            // nothing was rendered before. rendered_load_ stays as it was, so an older load still
            // under way can yet be used.
            if (!result.layout.is_object()) {
                if (!signature_) render_gallery({});
                return;
            }
            rendered_load_ = load;
            const std::vector<support::Json> items = sg::gallery_items(result.layout);
            // render_gallery() makes the same test; made here, it also skips building the picture
            // map on a refresh that changed nothing.
            if (signature_ && *signature_ == sg::gallery_entries(items)) return;
            // Kept until the cards are built and stored as each card is made: a pixmap cache too
            // small for every picture (a high device ratio) would otherwise make the cards decode
            // again on the UI thread.
            std::map<QString, QImage> images;
            for (auto& [source, image] : result.images) images[source] = std::move(image);
            render_gallery(items, std::move(images), decode_height);
        }),
        [this, load](const QString&) {
            // An error is treated like a layout that is not an object.
            if (load < rendered_load_) return;
            if (!signature_) render_gallery({});
        },
        this);
}

void SpotlightTab::render_rows_from_layout(const support::Json& layout) {
    render_gallery(sg::gallery_items(layout));
}

int SpotlightTab::screen_width() const {
    if (screen_width_override_) return *screen_width_override_;
    if (QScreen* s = screen()) return s->availableGeometry().width();
    return sg::DEFAULT_SCREEN_WIDTH;
}

void SpotlightTab::render_gallery(const std::vector<support::Json>& items, std::map<QString, QImage> images,
                                  int image_height) {
    std::vector<sg::GalleryEntry> entries = sg::gallery_entries(items);
    if (signature_ && *signature_ == entries) return;
    // Set before any card exists, so an identical result arriving during the build does not
    // restart it.
    signature_ = entries;

    // Seventy cards at once hold the UI thread for about a hundred milliseconds (each card styles a
    // dozen widgets), so they are built a few per event-loop turn while the lanes keep showing the
    // cards they had; the lanes change in one step once the new cards are ready.
    auto build = std::make_shared<GalleryBuild>();
    build->entries = std::move(entries);
    // The loop below indexes the result by row, so it must hold a list for each entry of
    // all_rows_.
    const auto lanes = sg::assign_lanes(static_cast<int>(build->entries.size()));
    const int width = screen_width();
    build->lanes.resize(all_rows_.size());
    for (std::size_t lane = 0; lane < all_rows_.size(); ++lane) {
        GalleryBuild::Lane& out = build->lanes[lane];
        out.picked = lanes[lane];
        if (out.picked.empty()) continue;
        out.pass = sg::gallery_pass(static_cast<int>(out.picked.size()), width);
    }
    build->images = std::move(images);
    build->image_height = image_height;
    // Replacing the pointer is what cancels an earlier build: its next queued turn sees the
    // mismatch and deletes its cards. The first batch runs inside this call, so with no entries
    // the lanes are emptied and gallery_rendered() is emitted before it returns.
    gallery_build_ = build;
    build_gallery_batch(build);
}

// build must not be a reference to gallery_build_ itself, since the reset() further down would
// empty it while it is still in use.
void SpotlightTab::build_gallery_batch(const std::shared_ptr<GalleryBuild>& build) {
    if (build != gallery_build_) {
        // A newer render took over: the cards made so far were never shown.
        for (GalleryBuild::Lane& lane : build->lanes) qDeleteAll(lane.cards);
        build->lanes.clear();
        return;
    }
    constexpr int kCardsPerTurn = 4;
    int made = 0;
    while (made < kCardsPerTurn && build->lane < build->lanes.size()) {
        GalleryBuild::Lane& lane = build->lanes[build->lane];
        const int pass_length = static_cast<int>(lane.pass.size());
        const int total = pass_length * sg::PASS_COPIES;
        // An empty lane has a total of 0 and leaves here at once, which keeps the divisions below
        // from dividing by zero.
        if (build->next >= total) {
            ++build->lane;
            build->next = 0;
            continue;
        }
        // next counts through all copies of the pass: with a pass of 5, next = 7 is copy 1,
        // position 2.
        const int copy = build->next / pass_length;
        const int i = build->next % pass_length;
        // Two steps of indexes: pass holds positions in picked, and picked holds positions in
        // entries. With picked = {0, 2, 4} and a pass value of 1, the card shows entry 2.
        const sg::GalleryEntry& entry = build->entries[static_cast<std::size_t>(
            lane.picked[static_cast<std::size_t>(lane.pass[static_cast<std::size_t>(i)])])];
        SpotlightCardSpec card_spec;
        // The copy number keeps the ids of repeated cards for one entry apart.
        card_spec.card_id = QStringLiteral("gallery:%1:%2:%3").arg(build->lane).arg(copy).arg(i);
        card_spec.title = QString::fromStdString(entry.title);
        card_spec.subtitle = QString::fromStdString(entry.subline);
        card_spec.image_urls = q_list(entry.urls);
        card_spec.width = sg::CARD_WIDTH;
        card_spec.height = sg::CARD_HEIGHT;
        card_spec.interactive = false;
        for (const std::string& url : sg::card_sources(entry)) {
            const QString source = QString::fromStdString(url);
            const auto held = build->images.find(source);
            // The height is part of the cache key, so it must be the one the pictures were decoded
            // at. The lookup also moves a hit to the front of the cache, where trimming spares it.
            if (held != build->images.end() && spotlight_decoded_pixmap(source, build->image_height).isNull())
                spotlight_store_image(source, build->image_height, held->second);
        }
        // Made inside its lane's track, hidden, and styled now: the style work lands in this turn,
        // not in the one that shows the lanes.
        auto* card = new SpotlightBentoCard(card_spec, all_rows_[build->lane]->track());
        card->ensurePolished();
        lane.cards << card;
        ++build->next;
        ++made;
    }
    // Ten cards take turns of 4, 4 and 2. With exactly eight, the second turn stops on its limit
    // and a third makes no card but finishes the build. Using this page as the timer's context
    // drops the turn if the page is destroyed.
    if (build->lane < build->lanes.size()) {
        QTimer::singleShot(0, this, [this, build] { build_gallery_batch(build); });
        return;
    }
    gallery_build_.reset();
    int shown = 0;
    for (std::size_t lane = 0; lane < all_rows_.size(); ++lane) {
        const GalleryBuild::Lane& built = build->lanes[lane];
        if (!built.cards.isEmpty()) ++shown;
        // Every row is set, so a lane without cards loses its old ones. The pass length is kept at
        // 1 or more even then.
        all_rows_[lane]->set_cards(built.cards, !built.cards.isEmpty(),
                                   std::max(1, static_cast<int>(built.pass.size())), sg::PASS_COPIES);
    }
    // The count is 2 as soon as any lane has cards, not the number of filled lanes.
    gallery_lane_count_ = shown > 0 ? 2 : 0;
    set_gallery_layout(gallery_lane_count_);
    fit_gallery_lanes();
    // Showing rows posts layout work to the event loop, so the viewport height may still change;
    // the second fit uses the settled one.
    QTimer::singleShot(0, this, &SpotlightTab::fit_gallery_lanes);
    queue_sidebar_alignment();
    emit gallery_rendered();
}

void SpotlightTab::set_gallery_layout(int lanes) {
    for (std::size_t i = 0; i < all_rows_.size(); ++i) all_rows_[i]->setVisible(static_cast<int>(i) < lanes);
}

// Sizes the cards and their scroll areas to the viewport. A height of 0 or less leaves everything
// as it is.
void SpotlightTab::fit_gallery_lanes() {
    const int count = gallery_lane_count_;
    const int card_height = sg::fit_card_height(count, feed_scroll_->viewport()->height());
    if (card_height <= 0) return;
    for (int i = 0; i < count && i < static_cast<int>(all_rows_.size()); ++i) {
        SpotlightAutoRow* row = all_rows_[static_cast<std::size_t>(i)];
        // The scroll area is 6 pixels taller than its cards: 300 gives 306.
        row->scroll()->setFixedHeight(card_height + 6);
        for (int k = 0; k < row->track_layout()->count(); ++k) {
            if (auto* card = qobject_cast<SpotlightBentoCard*>(row->track_layout()->itemAt(k)->widget()))
                card->scale_to_height(card_height);
        }
        // The bounds are measured a turn later, after the new sizes are laid out; the guard covers
        // a row deleted in between.
        QPointer<SpotlightAutoRow> guard(row);
        QTimer::singleShot(0, this, [guard] {
            if (tasks::qt_object_alive(guard)) guard->recompute_scroll_bounds();
        });
    }
}

void SpotlightTab::set_rows_running(bool running) {
    for (SpotlightAutoRow* row : all_rows_) row->set_running(running);
}

// Includes the repeated copies of the pass, in track order; a lane out of range gives an empty
// list.
QList<SpotlightBentoCard*> SpotlightTab::cards(int lane) const {
    QList<SpotlightBentoCard*> out;
    if (lane < 0 || lane >= static_cast<int>(all_rows_.size())) return out;
    QHBoxLayout* layout = all_rows_[static_cast<std::size_t>(lane)]->track_layout();
    for (int k = 0; k < layout->count(); ++k)
        if (auto* card = qobject_cast<SpotlightBentoCard*>(layout->itemAt(k)->widget())) out << card;
    return out;
}

// Falls back to the lane's viewport while the first lane has no card.
QWidget* SpotlightTab::alignment_target() const {
    if (!mixed_row_) return nullptr;
    if (QLayoutItem* first = mixed_row_->track_layout()->itemAt(0)) {
        if (QWidget* card = first->widget()) return card;
    }
    return mixed_row_->scroll()->viewport();
}

int SpotlightTab::feed_scroll_value() const {
    return feed_scroll_ ? feed_scroll_->verticalScrollBar()->value() : 0;
}

void SpotlightTab::queue_sidebar_alignment() {
    if (align_sidebar_) align_sidebar_();
}

// With no lanes shown there is nothing to fit, so the timer stays idle.
void SpotlightTab::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (gallery_lane_count_ > 0) gallery_fit_timer_->start();
}

}  // namespace orvenmark::gui
