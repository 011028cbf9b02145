#pragma once
// The application icon and the DCC icons. The DCC icons are our own SVG drawings compiled into
// the program; they are painted as white silhouettes so every application reads alike.
#include <QHash>
#include <QPixmap>
#include <QString>

#include <utility>

namespace orvenmark::gui {

// The folder of the DCC icons: <name>.svg inside the compiled-in resources.
QString icons_dir();

// The first of: icon_rounded.png in package_dir; icon.svg, icon.png, Readme_assets/houdini_bridge.png
// in bridge_dir. Empty when none exists.
QString find_app_icon_path(const QString& package_dir, const QString& bridge_dir);

// Fixes APP_ICON_PATH once the bridge folder is known (start-up, UI thread). Until then
// APP_ICON_PATH searches the compiled-in package folder alone.
void init_app_icon_path(const QString& bridge_dir);
const QString& APP_ICON_PATH();

// An SVG (by its name's ending, any case) fitted into size x size keeping its proportions; any
// other image scaled smoothly to width size. Without a path, APP_ICON_PATH. Null when nothing loads.
QPixmap load_icon_pixmap(int size = 72, const QString& path = {});

// Renders <name>.svg of one folder as white silhouettes and keeps each by name for the process's
// life. A missing or invalid drawing is not remembered, so it is tried again next time.
class DccIconCache {
public:
    explicit DccIconCache(QString dir) : dir_(std::move(dir)) {}
    QPixmap get(const QString& name, int size);

private:
    QString dir_;
    QHash<QString, QPixmap> cache_;
};

// The DCC icon `name` from icons_dir(), e.g. "houdini", "blender", "comfyui". Null when missing.
QPixmap load_dcc_icon(const QString& name, int size = 18);

}  // namespace orvenmark::gui
