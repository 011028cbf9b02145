/*
 * Runs one image card: its slideshow, its texts and chips, and the payload a click sends. The
 * constructor stacks picture, shade and text overlay, then load_images fills the slides from the
 * caches, or with plain coloured ones, and sends the missing sources to a worker. New slides enter
 * through take_slides or set_grey_slides, which replace the list, rebuild the dots and restart the
 * show. From there a single-shot timer calls advance, which moves one slide on and arms the timer
 * again. slides_, slide_sources_, slide_hint_ and current_ have to change together, because the
 * dots and the click payload are worked out from them.
 */
#include "gui/spotlight/spotlight_card.h"

#include "gui/spotlight/spotlight_rounded_image.h"
#include "gui/widgets/style_hooks.h"
#include "gui/widgets/theme_colors.h"
#include "manager/spotlight/spotlight_images.h"

#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace orvenmark::gui {

namespace {

// Order and duplicates are kept but blank entries go, so positions in sources_ can differ from the
// spec's list: " a ", "", "b" becomes "a", "b", and "b" has index 1.
QStringList clean_sources(const QStringList& urls) {
    QStringList out;
    for (const QString& url : urls) {
        const QString trimmed = url.trimmed();
        if (!trimmed.isEmpty()) out << trimmed;
    }
    return out;
}

}  // namespace

SpotlightCardOverlay::SpotlightCardOverlay(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground, true);
}

void SpotlightCardOverlay::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit clicked();
        // Returning before the base handler matters: that one ignores the press, which could then
        // travel up to the card and emit a second click.
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

SpotlightBottomGradient::SpotlightBottomGradient(int radius, QWidget* parent)
    : QWidget(parent), radius_(std::max(2, radius)) {
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void SpotlightBottomGradient::paintEvent(QPaintEvent*) {
    const int w = width();
    const int h = height();
    if (w <= 1 || h <= 1) return;
    // Capped at half the shorter side so the two corner curves cannot cross: a radius of 22 on a
    // 100 by 30 shade becomes 15.
    const double r = std::min(radius_, std::min(w, h) / 2);
    QPainterPath path;
    // Only the lower corners are curved, to follow the card's outline. The top edge stays square
    // because it lies across the picture.
    path.moveTo(0, 0);
    path.lineTo(w, 0);
    path.lineTo(w, h - r);
    path.quadTo(w, h, w - r, h);
    path.lineTo(r, h);
    path.quadTo(0, h, 0, h - r);
    path.closeSubpath();
    QLinearGradient shade(0, 0, 0, h);
    // The black starts fully transparent, so the shade has no visible upper edge, and is densest
    // at the bottom, where the texts sit.
    shade.setColorAt(0.0, QColor(0, 0, 0, 0));
    shade.setColorAt(0.28, QColor(0, 0, 0, 36));
    shade.setColorAt(0.62, QColor(0, 0, 0, 112));
    shade.setColorAt(1.0, QColor(0, 0, 0, 214));
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillPath(path, shade);
}

// Sizes are floored at 120. The design size copies the base size once and is not changed
// afterwards, which lets scale_to_height keep the original proportions. An empty random function
// is replaced by Qt's global generator, so random_ can be called without a check.
SpotlightBentoCard::SpotlightBentoCard(const SpotlightCardSpec& card_spec, QWidget* parent, Random random)
    : QFrame(parent),
      card_id_(card_spec.card_id.trimmed()),
      payload_(card_spec.payload),
      interactive_(card_spec.interactive),
      placeholder_(card_spec.placeholder),
      sources_(clean_sources(card_spec.image_urls)),
      base_width_(std::max(120, card_spec.width)),
      base_height_(std::max(120, card_spec.height)),
      design_width_(base_width_),
      design_height_(base_height_),
      random_(random ? std::move(random)
                     : Random([] { return QRandomGenerator::global()->generateDouble(); })) {
    setObjectName(QStringLiteral("spotlight_bento_card"));
    slide_hint_ = std::max<int>(1, static_cast<int>(sources_.size()));
    setCursor(interactive_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFixedHeight(base_height_);
    // Equal minimum and maximum pin the width; lock_width later moves both together.
    setMinimumWidth(base_width_);
    setMaximumWidth(base_width_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setProperty("placeholder", placeholder_);
    setProperty("interactive", interactive_);

    // Shade and overlay are children of the picture, so they are drawn over it. Later siblings
    // stack higher, so the shade has to be created before the overlay or it would darken the
    // texts.
    hero_ = new SpotlightRoundedImage(RADIUS, this);
    gradient_ = new SpotlightBottomGradient(RADIUS, hero_);
    overlay_ = new SpotlightCardOverlay(hero_);
    if (interactive_)
        connect(overlay_, &SpotlightCardOverlay::clicked, this, &SpotlightBentoCard::emit_click);

    auto* layout = new QVBoxLayout(overlay_);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(7);
    // The stretch takes up the spare height and pushes texts, chips and dots to the bottom edge.
    layout->addStretch(1);
    // Titles and chips come from the service: shown as plain text, never as markup.
    title_ = new QLabel(card_spec.title, overlay_);
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    title_->setObjectName(QStringLiteral("spotlight_card_title"));
    layout->addWidget(title_);
    subtitle_ = new QLabel(card_spec.subtitle, overlay_);
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setWordWrap(true);
    subtitle_->setMaximumHeight(std::max(24, card_spec.subtitle_max_height));
    subtitle_->setObjectName(QStringLiteral("spotlight_card_subtitle"));
    layout->addWidget(subtitle_);

    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    left_chip_ = new QToolButton(overlay_);
    left_chip_->setText(card_spec.footer_left);
    left_chip_->setMinimumHeight(22);
    left_chip_->setObjectName(QStringLiteral("spotlight_tag_chip"));
    if (interactive_) {
        left_chip_->setCursor(Qt::PointingHandCursor);
        connect(left_chip_, &QToolButton::clicked, this, [this] {
            // The tag is read from the chip at click time and normalised, so " Portrait " is sent
            // as "portrait".
            const QString tag = left_chip_->text().trimmed().toLower();
            if (!tag.isEmpty()) emit tag_clicked(tag);
        });
    }
    chips->addWidget(left_chip_, 0, Qt::AlignLeft);
    chips->addStretch(1);
    right_chip_ = new QLabel(card_spec.footer_right, overlay_);
    right_chip_->setTextFormat(Qt::PlainText);
    right_chip_->setAlignment(Qt::AlignCenter);
    right_chip_->setMinimumHeight(22);
    right_chip_->setObjectName(QStringLiteral("spotlight_count_chip"));
    chips->addWidget(right_chip_, 0, Qt::AlignRight);
    layout->addLayout(chips);

    dots_row_ = new QWidget(overlay_);
    dots_row_->setAttribute(Qt::WA_TranslucentBackground, true);
    dots_layout_ = new QHBoxLayout(dots_row_);
    dots_layout_->setContentsMargins(0, 0, 0, 0);
    dots_layout_->setSpacing(4);
    layout->addWidget(dots_row_, 0, Qt::AlignHCenter | Qt::AlignBottom);

    timer_ = new QTimer(this);
    // Single-shot because each hold has its own random length; schedule_hold must arm it again
    // after every step.
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &SpotlightBentoCard::advance);

    // Has to come after the picture, the dots layout and the timer exist, since filling the slides
    // uses all three at once.
    load_images();

    const bool no_text = card_spec.title.trimmed().isEmpty() && card_spec.subtitle.trimmed().isEmpty() &&
                         card_spec.footer_left.trimmed().isEmpty() &&
                         card_spec.footer_right.trimmed().isEmpty();
    if (placeholder_) {
        gradient_->hide();
        overlay_->hide();
        dots_row_->hide();
    }
    // Blank fields are hidden rather than left empty, so the layout reserves no room for them.
    left_chip_->setVisible(!card_spec.footer_left.trimmed().isEmpty());
    right_chip_->setVisible(!card_spec.footer_right.trimmed().isEmpty());
    title_->setVisible(!card_spec.title.trimmed().isEmpty());
    subtitle_->setVisible(!card_spec.subtitle.trimmed().isEmpty());
    if (no_text) gradient_->hide();
    resize(base_width_, base_height_);
}

SpotlightBentoCard::~SpotlightBentoCard() = default;

// A ratio that is not finite or is below 1 counts as 1, and anything above 3 as 3, which bounds
// the memory a picture can take: 1.5 gives 606, while 4 gives 1212.
int SpotlightBentoCard::decode_height_for(double ratio) {
    if (!std::isfinite(ratio) || ratio < 1.0) ratio = 1.0;
    return static_cast<int>(std::ceil(DECODE_HEIGHT * std::min(ratio, 3.0)));
}

int SpotlightBentoCard::decode_height() const {
    return decode_height_for(devicePixelRatioF());
}

// Shows what the caches hold right away and fetches the rest in the background. The decode height
// is taken once and reused in the callback, so both passes ask the pixmap cache for the same size.
void SpotlightBentoCard::load_images() {
    if (sources_.isEmpty()) {
        set_grey_slides(1);
        return;
    }
    const QStringList shown = sources_.mid(0, MAX_IMAGES);
    slide_hint_ = static_cast<int>(shown.size());
    const int height = decode_height();
    std::vector<QPixmap> slides;
    std::vector<int> indexes;
    QStringList missing;
    // A source with a pixmap becomes a slide, and one without cached bytes is queued for fetching.
    // One whose bytes are cached but give no pixmap is skipped, without another fetch. If the
    // middle one of three is not ready, indexes holds 0 and 2.
    for (int i = 0; i < shown.size(); ++i) {
        QPixmap pixmap = spotlight_cached_pixmap(shown[i], height);
        if (!pixmap.isNull()) {
            slides.push_back(pixmap);
            indexes.push_back(i);
        } else if (!spotlight_images::image_byte_cache().lookup(shown[i].toStdString())) {
            missing << shown[i];
        }
    }
    if (slides.empty())
        set_grey_slides(slide_hint_);
    else
        take_slides(slides, indexes);
    if (missing.isEmpty()) return;

    // Fetching on the UI thread would freeze the window for seconds per source: the worker fills
    // the byte cache and the card rebuilds its slides from the caches when it is done.
    loading_ = true;
    // The worker can outlast the card, so the callbacks hold a guarded pointer and check it before
    // touching any member.
    QPointer<SpotlightBentoCard> self(this);
    tasks::run_in_thread(
        [missing, height] {
            // Decoded here too: a large picture holds the UI thread for tens of milliseconds.
            QList<QImage> decoded;
            // One entry is added per missing source, failed or not, so position n in decoded
            // belongs to position n in missing. The worker makes QImage objects because QPixmap is
            // meant for the GUI thread.
            for (const QString& source : missing)
                decoded << spotlight_images::decode_image(
                    spotlight_images::fetch_image_bytes_cached(source.toStdString(), FETCH_TIMEOUT_S),
                    height);
            return decoded;
        },
        std::function<void(QList<QImage>)>([self, missing, shown, height](QList<QImage> decoded) {
            if (!tasks::qt_object_alive(self)) return;
            self->loading_ = false;
            std::vector<QPixmap> arrived;
            std::vector<int> arrived_indexes;
            // Walks all shown sources again, not just the fetched ones, so late pictures take
            // their place in source order instead of landing at the end.
            for (int i = 0; i < shown.size(); ++i) {
                QPixmap pixmap = spotlight_cached_pixmap(shown[i], height);
                const auto at = missing.indexOf(shown[i]);
                if (pixmap.isNull() && at >= 0)
                    pixmap = spotlight_store_image(shown[i], height, decoded.value(at));
                if (pixmap.isNull()) continue;
                arrived.push_back(pixmap);
                arrived_indexes.push_back(i);
            }
            // With nothing usable the present slides stay. With the same set of sources the
            // running show is left alone, since take_slides would jump to a random slide.
            if (!arrived.empty() && arrived_indexes != self->slide_sources_)
                self->take_slides(arrived, arrived_indexes);
        }),
        [self](const QString&) {
            if (tasks::qt_object_alive(self)) self->loading_ = false;
        },
        this);
}

// Both lists run in parallel and slides must not be empty, because front() is read below;
// load_images checks this before each call.
void SpotlightBentoCard::take_slides(const std::vector<QPixmap>& slides, const std::vector<int>& indexes) {
    slides_ = slides;
    slide_sources_ = indexes;
    grey_ = false;
    slide_hint_ = static_cast<int>(slides_.size());
    current_ = 0;
    hero_->set_source_pixmap(slides_.front());
    rebuild_dots();
    mark_dots();
    start_slideshow();
}

// Leaves slide_sources_ empty, so click_payload takes the slide number itself as the source index.
// The dots follow slide_hint_, not count, so the caller must have set the hint to match.
void SpotlightBentoCard::set_grey_slides(int count) {
    slides_.clear();
    slide_sources_.clear();
    const QSize size(std::max(4, width()), std::max(4, height()));
    for (int i = 0; i < std::max(1, count); ++i) {
        QPixmap pixmap(size);
        // There are more possible slides than colours used, so the sixth slide repeats the first
        // colour.
        pixmap.fill(QColor(theme_colors::SPOTLIGHT_CARD_PLACEHOLDERS[i % 5]));
        slides_.push_back(pixmap);
    }
    grey_ = true;
    current_ = 0;
    hero_->set_source_pixmap(slides_.front());
    rebuild_dots();
    mark_dots();
    start_slideshow();
}

// Starts at a random slide when there are at least two and the card is not paused; otherwise the
// first slide, already set by the caller, stays up.
void SpotlightBentoCard::start_slideshow() {
    if (paused_ || slides_.size() < 2) {
        timer_->stop();
        return;
    }
    const int count = static_cast<int>(slides_.size());
    // Scales [0, 1) to an index: 0.5 with three slides gives 1. The clamp keeps a generator that
    // returns exactly 1.0 inside the list.
    current_ = std::clamp(static_cast<int>(random_() * count), 0, count - 1);
    hero_->set_source_pixmap(slides_[static_cast<std::size_t>(current_)]);
    mark_dots();
    schedule_hold(true);
}

void SpotlightBentoCard::schedule_hold(bool first) {
    if (paused_ || slides_.size() < 2) {
        timer_->stop();
        return;
    }
    // The +1 makes the upper limit reachable. A draw of 0.5 gives 9000 + 3000 = 12000 ms; if it is
    // a first hold and the next draw is also 0.5, the factor 0.925 cuts it to 11100 ms.
    const int span = HOLD_MAX_MS - HOLD_MIN_MS + 1;
    int hold = HOLD_MIN_MS + std::clamp(static_cast<int>(random_() * span), 0, span - 1);
    if (first) hold = static_cast<int>(hold * (0.85 + 0.15 * random_()));
    timer_->start(std::max(MIN_HOLD_MS, hold));
}

void SpotlightBentoCard::advance() {
    if (paused_ || slides_.size() < 2) return;
    // The index may run one past the end here; go_to_slide wraps it to the first slide.
    go_to_slide(current_ + 1, false);
    schedule_hold(false);
}

// Accepts any index and wraps it. restart_hold is for jumps by the user, which should give the
// chosen slide a whole new hold; advance passes false because it arms the timer itself.
void SpotlightBentoCard::go_to_slide(int index, bool restart_hold, int fade_ms) {
    if (slides_.empty()) return;
    const int count = static_cast<int>(slides_.size());
    // The remainder of a negative number is negative in C++, hence the second step: with four
    // slides, -1 becomes 3 and 4 becomes 0.
    const int k = ((index % count) + count) % count;
    if (k == current_ && !hero_->current_pixmap().isNull()) {
        if (restart_hold) schedule_hold(false);
        return;
    }
    current_ = k;
    const QPixmap& slide = slides_[static_cast<std::size_t>(k)];
    // With no picture up there is nothing to fade from, so the slide is set directly. A negative
    // fade_ms selects the default length, and others are raised to at least MIN_FADE_MS.
    if (hero_->current_pixmap().isNull())
        hero_->set_source_pixmap(slide);
    else
        hero_->transition_to_pixmap(slide, fade_ms < 0 ? SLIDE_FADE_MS : std::max(MIN_FADE_MS, fade_ms));
    mark_dots();
    if (restart_hold) schedule_hold(false);
}

// Resuming keeps the current slide and gives it a fresh first hold rather than the time that was
// left.
void SpotlightBentoCard::set_slideshow_paused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    if (paused_)
        timer_->stop();
    else
        schedule_hold(true);
}

// Removes the old dots and builds one per slide_hint_, so the hint must be up to date before the
// call. The new dots are unmarked until mark_dots runs.
void SpotlightBentoCard::rebuild_dots() {
    for (const auto& dot : dots_) {
        if (!dot) continue;
        dots_layout_->removeWidget(dot);
        dot->deleteLater();
    }
    // The buttons have left the layout by now, so the loop below clears out the stretches, which
    // would otherwise pile up with each rebuild. takeAt hands over ownership, hence the delete.
    dots_.clear();
    while (QLayoutItem* item = dots_layout_->takeAt(0)) delete item;
    if (slide_hint_ <= 1) {
        dots_row_->hide();
        return;
    }
    if (!placeholder_) dots_row_->show();
    dots_layout_->addStretch(1);
    for (int i = 0; i < slide_hint_; ++i) {
        auto* dot = new QToolButton(dots_row_);
        dot->setFixedSize(9, 9);
        dot->setCursor(Qt::PointingHandCursor);
        dot->setObjectName(QStringLiteral("spotlight_dot"));
        // The index is captured by value and stays right because the dots are rebuilt whenever the
        // slide list is replaced.
        connect(dot, &QToolButton::clicked, this, [this, i] { go_to_slide(i, true, DOT_FADE_MS); });
        dots_layout_->addWidget(dot);
        dots_ << dot;
    }
    dots_layout_->addStretch(1);
}

void SpotlightBentoCard::mark_dots() {
    for (int i = 0; i < dots_.size(); ++i) {
        if (!dots_[i]) continue;
        set_style_property(dots_[i], "active", i == current_);
    }
}

QList<QToolButton*> SpotlightBentoCard::dot_buttons() const {
    QList<QToolButton*> out;
    for (const auto& dot : dots_)
        if (dot) out << dot.data();
    return out;
}

// Adds the clicked picture to a copy of the payload, leaving payload_ as it was. A payload that is
// not an object, null included, is passed on unchanged because it cannot take keys.
support::Json SpotlightBentoCard::click_payload() const {
    if (!payload_.is_object()) return payload_;
    support::Json out = payload_;
    out["__clicked_image_index"] = current_;
    if (sources_.isEmpty()) return out;
    // The slide's own source: a slide list that skipped failed images still points at the right one.
    int source_index = current_;
    // If the second of three sources failed, slide 1 maps to source 2, the third address.
    if (!grey_ && current_ >= 0 && current_ < static_cast<int>(slide_sources_.size()))
        source_index = slide_sources_[static_cast<std::size_t>(current_)];
    source_index = std::clamp(source_index, 0, static_cast<int>(sources_.size()) - 1);
    const std::string source = sources_[source_index].toStdString();
    if (source.empty()) return out;
    out["__clicked_image_url"] = source;
    out["image_url"] = source;
    // The clicked address leads the list and the others follow without repeats: a, b, c with c
    // clicked becomes c, a, b. The payload's own array is preferred over sources_, and entries
    // that are not strings are dropped.
    std::vector<std::string> list{source};
    auto add = [&list](const std::string& text) {
        std::string trimmed = QString::fromStdString(text).trimmed().toStdString();
        if (!trimmed.empty() && std::find(list.begin(), list.end(), trimmed) == list.end())
            list.push_back(trimmed);
    };
    const auto it = payload_.find("image_urls");
    if (it != payload_.end() && it->is_array()) {
        for (const auto& entry : *it)
            if (entry.is_string()) add(entry.get<std::string>());
    } else {
        for (const QString& s : sources_) add(s.toStdString());
    }
    out["image_urls"] = list;
    return out;
}

void SpotlightBentoCard::emit_click() {
    if (interactive_) emit clicked(click_payload());
}

// Serves presses that reach the card itself, such as those above the overlay, which covers only
// the lower part.
void SpotlightBentoCard::mousePressEvent(QMouseEvent* event) {
    if (interactive_ && event->button() == Qt::LeftButton) {
        emit_click();
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void SpotlightBentoCard::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    hero_->setGeometry(rect());
    // The lower 56 percent, but at least 188 pixels so the texts have room: a height of 404 gives
    // 226, while 300 would give 168 and is raised to 188.
    const int overlay_height = std::max(188, static_cast<int>(0.56 * height()));
    const QRect bottom(0, height() - overlay_height, width(), overlay_height);
    gradient_->setGeometry(bottom);
    overlay_->setGeometry(bottom);
    // The slide is applied again so the picture is fitted to the new size.
    if (!slides_.empty() && current_ < static_cast<int>(slides_.size()))
        spotlight_apply_pixmap(hero_, slides_[static_cast<std::size_t>(current_)]);
}

// Works from the design size rather than the current one, so repeated scaling does not pile up
// rounding errors: 298 by 404 scaled to 202 gives a width of 149.
void SpotlightBentoCard::scale_to_height(int height) {
    const int h = std::max(120, height);
    const int w = std::max(
        120, static_cast<int>(std::nearbyint(static_cast<double>(design_width_) * h / design_height_)));
    if (w == base_width_ && h == base_height_) return;
    base_width_ = w;
    base_height_ = h;
    setFixedHeight(h);
    lock_width(w);
}

// Sets only the width limits and leaves base_width_ alone, so a locked width does not alter the
// size scale_to_height compares against.
void SpotlightBentoCard::lock_width(int width) {
    const int w = std::max(120, width);
    setMinimumWidth(w);
    setMaximumWidth(w);
    updateGeometry();
}

QRect SpotlightBentoCard::global_rect() const {
    return QRect(mapToGlobal(QPoint(0, 0)), size());
}

// Gives the bare picture where there is one; the fallback grab renders the whole card, texts
// included.
QPixmap SpotlightBentoCard::transition_pixmap() {
    QPixmap pixmap = hero_->current_pixmap();
    if (!pixmap.isNull()) return pixmap;
    pixmap = grab();
    return pixmap;
}

}  // namespace orvenmark::gui
