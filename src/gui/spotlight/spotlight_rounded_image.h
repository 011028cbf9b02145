#pragma once
// The Spotlight page's image widget: a cover-scaled picture inside rounded corners that cross-fades
// to the next picture; and the UI thread's cache of decoded pictures, shared by every card.
#include <QPixmap>
#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

namespace orvenmark::gui {

class SpotlightRoundedImage : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double blendProgress READ blend_progress WRITE set_blend_progress)
public:
    explicit SpotlightRoundedImage(int radius = 22, QWidget* parent = nullptr);

    // Shows a pixmap at once, cutting a running fade short.
    void set_source_pixmap(const QPixmap& pixmap);
    // Cross-fades to a pixmap over max(140, duration_ms).
    void transition_to_pixmap(const QPixmap& pixmap, int duration_ms = 1000);
    // The picture the eye sees: the incoming one once a fade has passed its half.
    QPixmap current_pixmap() const;
    bool is_fading() const { return anim_ != nullptr; }
    int radius() const { return radius_; }

    double blend_progress() const { return blend_; }
    void set_blend_progress(double value);

    static constexpr int MIN_FADE_MS = 140;
    static inline const QColor FALLBACK_COLOR{0x8f, 0x8f, 0x8f};

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Scaled {
        qint64 key = 0;
        QSize size;
        QPixmap pixmap;
        QPoint offset;
    };
    void collapse();
    void finish_fade();
    const Scaled& scaled_for(const QPixmap& source, Scaled& cache) const;

    int radius_;
    QPixmap current_;
    QPixmap next_;
    mutable Scaled current_scaled_;
    mutable Scaled next_scaled_;
    double blend_ = 0.0;
    QPointer<QPropertyAnimation> anim_;
};

// A pixmap scaled to cover size (aspect ratio kept by expanding), and its centring offset.
QPixmap cover_scaled(const QPixmap& pixmap, const QSize& size, QPoint* offset = nullptr);

// Shows a pixmap in an image widget, or covering a plain label larger than 1 x 1. A null pixmap
// changes nothing.
void spotlight_apply_pixmap(QWidget* target, const QPixmap& pixmap);

// The pixmap cache: one decoded picture per source and shown height, shared by every card that
// shows it. Pictures no card shows any more are cut back to PIXMAP_CACHE_KIB at each use of the
// cache (least recently used dropped first); the ones shown are bounded by what the page shows,
// once each. UI thread only.
//
// The decoded picture of a source at most max_height pixels high, from the pixmap cache or from
// bytes already in the byte cache; null when neither holds a usable picture. Never fetches.
QPixmap spotlight_cached_pixmap(const QString& source, int max_height);
// The same from the pixmap cache alone: never decodes, so the UI thread can ask.
QPixmap spotlight_decoded_pixmap(const QString& source, int max_height);
// Decodes bytes for a source, stores the result in the pixmap cache and returns it (null when the
// bytes do not decode).
QPixmap spotlight_store_pixmap(const QString& source, int max_height, const QByteArray& bytes);
// The same for a picture a worker has already decoded (decode_image with max_height). When the
// cache already holds that source at that height, its picture is returned and image is dropped.
QPixmap spotlight_store_image(const QString& source, int max_height, const QImage& image);
// The pixmap cache keeps up to this many KiB of decoded pictures that no card shows.
inline constexpr int PIXMAP_CACHE_KIB = 96 * 1024;
void spotlight_clear_pixmap_cache();
struct SpotlightPixmapCacheUse {
    int entries = 0;
    qint64 shown_kib = 0;  // pictures some card (or other holder) still shares
    qint64 idle_kib = 0;   // pictures only the cache holds
};
SpotlightPixmapCacheUse spotlight_pixmap_cache_use();

}  // namespace orvenmark::gui
