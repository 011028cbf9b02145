#include "gui/spotlight/spotlight_rounded_image.h"

#include "manager/spotlight/spotlight_images.h"

#include <QCache>
#include <QEasingCurve>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

#include <algorithm>
#include <cmath>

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

QCache<QString, QPixmap>& pixmap_cache() {
    static QCache<QString, QPixmap> cache(PIXMAP_CACHE_KIB);
    return cache;
}

QString pixmap_key(const QString& source, int max_height) {
    return QString::number(max_height) + QLatin1Char('|') + source.trimmed();
}

}  // namespace

QPixmap spotlight_store_image(const QString& source, int max_height, const QImage& image) {
    if (image.isNull()) return {};
    QPixmap pixmap = QPixmap::fromImage(image);
    if (pixmap.isNull()) return {};
    const qint64 kib = std::max<qint64>(1, static_cast<qint64>(image.sizeInBytes()) / 1024);
    if (kib <= PIXMAP_CACHE_KIB)
        pixmap_cache().insert(pixmap_key(source, max_height), new QPixmap(pixmap), kib);
    return pixmap;
}

QPixmap spotlight_store_pixmap(const QString& source, int max_height, const QByteArray& bytes) {
    return spotlight_store_image(source, max_height, spotlight_images::decode_image(bytes, max_height));
}

QPixmap spotlight_cached_pixmap(const QString& source, int max_height) {
    const QString trimmed = source.trimmed();
    if (trimmed.isEmpty()) return {};
    if (const QPixmap* hit = pixmap_cache().object(pixmap_key(trimmed, max_height))) return *hit;
    const auto bytes = spotlight_images::cached_image_bytes(trimmed.toStdString());
    if (!bytes) return {};
    return spotlight_store_pixmap(trimmed, max_height, *bytes);
}

QPixmap spotlight_decoded_pixmap(const QString& source, int max_height) {
    const QPixmap* hit = pixmap_cache().object(pixmap_key(source.trimmed(), max_height));
    return hit ? *hit : QPixmap();
}

void spotlight_clear_pixmap_cache() {
    pixmap_cache().clear();
}

}  // namespace orvenmark::gui
