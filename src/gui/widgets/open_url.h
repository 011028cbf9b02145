#pragma once
// Opening a web address in the default browser. Only http and https addresses with a host are
// opened: an address from a server or a document must never start a program or open a local file.
// The platform's desktop services go first; when they report failure the system's opener gets the
// address as a single argument (never through a shell).
#include "support/paths.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace orvenmark::gui {

struct OsLaunch;

// The parsed address when it may be opened: http or https, a host, well formed.
std::optional<QUrl> web_url(const QString& address);

// The opener to fall back on for an address; nothing where the desktop services are the only one.
std::optional<OsLaunch> url_open_command(support::Platform platform, const QUrl& url);

// True when the system was asked to open the address; false for a refused address or when neither
// way worked. Never throws; logs the address's scheme and host only (a query may hold a token).
bool open_web_url(const QString& address);

}  // namespace orvenmark::gui
