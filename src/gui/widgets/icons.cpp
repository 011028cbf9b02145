/*
 * Finds the application icon and turns icon files into pixmaps. The chosen icon path lives in one
 * static string, filled on first use from the package directory alone and replaced when
 * init_app_icon_path supplies a bridge directory; load_icon_pixmap falls back to it when given no
 * path. Named icons take another route, through a cache that renders each SVG as a white
 * silhouette. Failures yield an empty path or a null pixmap.
 */
#include "gui/widgets/icons.h"

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QSvgRenderer>

namespace orvenmark::gui {

namespace {

const QString& package_dir() {
    static const QString dir = QStringLiteral(":/");
    return dir;
}

QString& app_icon_path_storage() {
    static QString path = find_app_icon_path(package_dir(), {});
    return path;
}

bool is_file(const QString& path) {
    return QFileInfo(path).isFile();
}

}  // namespace

QString icons_dir() {
    return QStringLiteral(":/icons");
}

// Candidates are tried in the order added and the first existing file wins, so a packaged
// icon_rounded.png beats anything in the bridge directory. An empty directory argument adds no
// candidates.
QString find_app_icon_path(const QString& package_dir, const QString& bridge_dir) {
    QStringList candidates;
    if (!package_dir.isEmpty()) {
        candidates << QDir(package_dir).filePath(QStringLiteral("icon_rounded.png"));
    }
    if (!bridge_dir.isEmpty()) {
        const QDir bridge(bridge_dir);
        candidates << bridge.filePath(QStringLiteral("icon.svg"))
                   << bridge.filePath(QStringLiteral("icon.png"))
                   << bridge.filePath(QStringLiteral("Readme_assets/houdini_bridge.png"));
    }
    for (const QString& candidate : candidates) {
        if (is_file(candidate)) {
            return candidate;
        }
    }
    return {};
}

void init_app_icon_path(const QString& bridge_dir) {
    app_icon_path_storage() = find_app_icon_path(package_dir(), bridge_dir);
}

// Returns a reference to the stored string, so a caller that keeps it sees a later
// init_app_icon_path change.
const QString& APP_ICON_PATH() {
    return app_icon_path_storage();
}

QPixmap load_icon_pixmap(int size, const QString& path) {
    const QString file = path.isEmpty() ? APP_ICON_PATH() : path;
    if (file.isEmpty() || size <= 0) {
        return {};
    }
    if (file.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        QSvgRenderer renderer(file);
        if (!renderer.isValid()) {
            return {};
        }
        // A drawing that is not square keeps its proportions and leaves transparent bands in the
        // square pixmap.
        renderer.setAspectRatioMode(Qt::KeepAspectRatio);
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        renderer.render(&painter, QRectF(0, 0, size, size));
        return pixmap;
    }
    const QPixmap image(file);
    if (image.isNull()) {
        return {};
    }
    // Only the width is fixed here: a 200 by 100 image at size 50 becomes 50 by 25.
    return image.scaledToWidth(size, Qt::SmoothTransformation);
}

QPixmap DccIconCache::get(const QString& name, int size) {
    // Keyed by name alone: every caller asks for the same size.
    if (auto hit = cache_.constFind(name); hit != cache_.constEnd()) {
        return *hit;
    }
    const QString file = QDir(dir_).filePath(name + QStringLiteral(".svg"));
    // Failures return before the insert, so a missing or invalid icon is looked up again on the
    // next call.
    if (!is_file(file) || size <= 0) {
        return {};
    }
    QSvgRenderer renderer(file);
    if (!renderer.isValid()) {
        return {};
    }
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    renderer.render(&painter, QRectF(0, 0, size, size));
    // SourceIn keeps the alpha already drawn and takes the colour from the fill, so a
    // half-transparent red edge pixel becomes half-transparent white.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), Qt::white);
    painter.end();
    cache_.insert(name, pixmap);
    return pixmap;
}

QPixmap load_dcc_icon(const QString& name, int size) {
    static DccIconCache cache(icons_dir());
    return cache.get(name, size);
}

}  // namespace orvenmark::gui
