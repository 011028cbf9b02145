#include "gui/widgets/web_link.h"

#include <QDesktopServices>

namespace orvenmark::gui {

QUrl web_url(const QString& address) {
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return {};
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return {};
    return url;
}

bool is_web_url(const QString& address) { return web_url(address).isValid(); }

bool open_web_url(const QString& address) {
    const QUrl url = web_url(address);
    if (!url.isValid()) return false;
    return QDesktopServices::openUrl(url);
}

}  // namespace orvenmark::gui
