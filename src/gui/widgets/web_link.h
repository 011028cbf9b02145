#pragma once
// Opening an address from outside (a server's link, an article's button, a checkout page, the
// account portal) in the browser. Only http and https addresses are opened: a file:, javascript: or
// custom-scheme link could start a program or read local files through the desktop's handler. The
// desktop's URL handler goes first; when it reports failure the system's opener gets the address as
// a single argument, never through a shell.
#include "support/paths.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace orvenmark::gui {

struct OsLaunch;

// The address as a URL when it is a well-formed http(s) address with a host; else nothing valid.
QUrl web_url(const QString& address);
bool is_web_url(const QString& address);
// The opener to fall back on for a web URL; nothing where the desktop's handler is the only one.
std::optional<OsLaunch> url_open_command(support::Platform platform, const QUrl& url);
// Hands an http(s) address to the browser; false (nothing opened) for any other address or when
// neither way worked. Never throws; logs only the scheme and host (a query may hold a token).
bool open_web_url(const QString& address);

}  // namespace orvenmark::gui
