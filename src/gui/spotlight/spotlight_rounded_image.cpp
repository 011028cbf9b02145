#include "gui/spotlight/spotlight_rounded_image.h"

#include "manager/spotlight/spotlight_images.h"

#include <QEasingCurve>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

#include <algorithm>
#include <cmath>
#include <list>
#include <optional>

namespace orvenmark::gui {

SpotlightRoundedImage::SpotlightRoundedImage(int radius, QWidget* parent)
    : QWidget(parent), radius_(std::max(2, radius)) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

QPixmap cover_scaled(const QPixmap& pixmap, const QSize& size, QPoint* offset) {
    if (pixmap.isNull() || size.width() <= 0 || size.height() <= 0) return {};
    const QPixmap scaled = pixmap.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // Integer division truncates toward zero, as the centring wants.
    if (offset) *offset = QPoint((size.width() - scaled.width()) / 2, (size.height() - scaled.height()) / 2);
    return scaled;
}

const SpotlightRoundedImage::Scaled& SpotlightRoundedImage::scaled_for(const QPixmap& source,
                                                                       Scaled& cache) const {
    if (cache.pixmap.isNull() || cache.key != source.cacheKey() || cache.size != size()) {
        cache.key = source.cacheKey();
        cache.size = size();
        cache.pixmap = cover_scaled(source, size(), &cache.offset);
    }
    return cache;
}

void SpotlightRoundedImage::paintEvent(QPaintEvent*) {
    if (width() <= 1 || height() <= 1) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    const QRectF area(rect());
    // A rounded rectangle filled with the picture as its brush: the same look as clipping to the
    // rounded shape, at a fraction of the cost on every frame of a moving lane.
    const auto fill_with = [&](const Scaled& scaled) {
        QBrush brush(scaled.pixmap);
        brush.setTransform(QTransform::fromTranslate(scaled.offset.x(), scaled.offset.y()));
        painter.setBrush(brush);
        painter.drawRoundedRect(area, radius_, radius_);
    };
    if (current_.isNull()) {
        painter.setBrush(FALLBACK_COLOR);
        painter.drawRoundedRect(area, radius_, radius_);
        return;
    }
    fill_with(scaled_for(current_, current_scaled_));
    if (!next_.isNull()) {
        painter.setOpacity(blend_);
        fill_with(scaled_for(next_, next_scaled_));
        painter.setOpacity(1.0);
    }
}

void SpotlightRoundedImage::set_blend_progress(double value) {
    blend_ = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
    update();
}

void SpotlightRoundedImage::collapse() {
    if (anim_) {
        anim_->stop();
        anim_->deleteLater();
        anim_ = nullptr;
    }
    if (!next_.isNull()) {
        if (blend_ >= 0.5) current_ = next_;
        next_ = QPixmap();
    }
    current_scaled_ = {};
    next_scaled_ = {};
    blend_ = 0.0;
}

void SpotlightRoundedImage::finish_fade() {
    if (!next_.isNull()) current_ = next_;
    next_ = QPixmap();
    current_scaled_ = {};
    next_scaled_ = {};
    blend_ = 0.0;
    if (anim_) anim_->deleteLater();
    anim_ = nullptr;
    update();
}

void SpotlightRoundedImage::set_source_pixmap(const QPixmap& pixmap) {
    collapse();
    current_ = pixmap;
    next_ = QPixmap();
    update();
}

void SpotlightRoundedImage::transition_to_pixmap(const QPixmap& pixmap, int duration_ms) {
    if (pixmap.isNull()) return;
    collapse();
    if (current_.isNull()) {
        set_source_pixmap(pixmap);
        return;
    }
    if (pixmap.cacheKey() == current_.cacheKey()) return;
    next_ = pixmap;
    next_scaled_ = {};
    blend_ = 0.0;
    auto* anim = new QPropertyAnimation(this, "blendProgress", this);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->setDuration(std::max(MIN_FADE_MS, duration_ms));
    anim->setEasingCurve(QEasingCurve::InOutCubic);
    connect(anim, &QPropertyAnimation::finished, this, [this, anim] {
        if (anim_ == anim) finish_fade();
    });
    anim_ = anim;
    anim->start();
}

QPixmap SpotlightRoundedImage::current_pixmap() const {
    if (!next_.isNull() && blend_ >= 0.5) return next_;
    return current_;
}

void spotlight_apply_pixmap(QWidget* target, const QPixmap& pixmap) {
    if (!target || pixmap.isNull()) return;
    if (auto* image = qobject_cast<SpotlightRoundedImage*>(target)) {
        image->set_source_pixmap(pixmap);
        return;
    }
    auto* label = qobject_cast<QLabel*>(target);
    if (!label || label->width() <= 1 || label->height() <= 1) return;
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(cover_scaled(pixmap, label->size()));
}

namespace {

// Decoded pictures by shown height and source, most recently used first. A picture that a card
// still shows (its pixmap shared outside the cache) stays: dropping it would free nothing and make
// the next card showing that source decode a copy of its own. Only pictures nobody shows are
// dropped, the least recently used first, once they pass PIXMAP_CACHE_KIB together.
class PixmapCache {
public:
    std::optional<QPixmap> lookup(const QString& key) {
        const auto found = index_.find(key);
        if (found == index_.end()) return std::nullopt;
        order_.splice(order_.begin(), order_, found.value());
        QPixmap pixmap = found.value()->pixmap;
        // Cards that went away since the last call left pictures nobody shows.
        trim();
        return pixmap;
    }

    // The picture kept for key: an earlier decode when there is one, else pixmap.
    QPixmap insert(const QString& key, const QPixmap& pixmap, qint64 kib) {
        if (auto kept = lookup(key)) return *kept;
        order_.push_front({key, pixmap, kib});
        index_.insert(key, order_.begin());
        trim();
        return pixmap;
    }

    void clear() {
        order_.clear();
        index_.clear();
    }

    SpotlightPixmapCacheUse use() const {
        SpotlightPixmapCacheUse out;
        for (const Entry& entry : order_) {
            ++out.entries;
            (shown(entry) ? out.shown_kib : out.idle_kib) += entry.kib;
        }
        return out;
    }

private:
    struct Entry {
        QString key;
        QPixmap pixmap;
        qint64 kib = 0;
    };
    // The cache's copy is the only one when no card holds the picture.
    static bool shown(const Entry& entry) { return !entry.pixmap.isDetached(); }

    // The newest entry is the one just stored or asked for: counted as idle (the caller's copy may
    // be about to go), never dropped.
    void trim() {
        if (order_.empty()) return;
        qint64 idle = use().idle_kib;
        if (shown(order_.front())) idle += order_.front().kib;
        auto it = order_.end();
        while (idle > PIXMAP_CACHE_KIB && --it != order_.begin()) {
            if (shown(*it)) continue;
            idle -= it->kib;
            index_.remove(it->key);
            it = order_.erase(it);
        }
    }

    std::list<Entry> order_;
    QHash<QString, std::list<Entry>::iterator> index_;
};

PixmapCache& pixmap_cache() {
    static PixmapCache cache;
    return cache;
}

QString pixmap_key(const QString& source, int max_height) {
    return QString::number(max_height) + QLatin1Char('|') + source.trimmed();
}

}  // namespace

QPixmap spotlight_store_image(const QString& source, int max_height, const QImage& image) {
    if (image.isNull()) return {};
    const QString key = pixmap_key(source, max_height);
    if (auto kept = pixmap_cache().lookup(key)) return *kept;
    QPixmap pixmap = QPixmap::fromImage(image);
    if (pixmap.isNull()) return {};
    const qint64 kib = std::max<qint64>(1, static_cast<qint64>(image.sizeInBytes()) / 1024);
    return pixmap_cache().insert(key, pixmap, kib);
}

SpotlightPixmapCacheUse spotlight_pixmap_cache_use() {
    return pixmap_cache().use();
}

QPixmap spotlight_store_pixmap(const QString& source, int max_height, const QByteArray& bytes) {
    return spotlight_store_image(source, max_height, spotlight_images::decode_image(bytes, max_height));
}

QPixmap spotlight_cached_pixmap(const QString& source, int max_height) {
    const QString trimmed = source.trimmed();
    if (trimmed.isEmpty()) return {};
    if (auto hit = pixmap_cache().lookup(pixmap_key(trimmed, max_height))) return *hit;
    const auto bytes = spotlight_images::cached_image_bytes(trimmed.toStdString());
    if (!bytes) return {};
    return spotlight_store_pixmap(trimmed, max_height, *bytes);
}

QPixmap spotlight_decoded_pixmap(const QString& source, int max_height) {
    const auto hit = pixmap_cache().lookup(pixmap_key(source.trimmed(), max_height));
    return hit ? *hit : QPixmap();
}

void spotlight_clear_pixmap_cache() {
    pixmap_cache().clear();
}

}  // namespace orvenmark::gui
