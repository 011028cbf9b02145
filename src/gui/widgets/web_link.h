#pragma once
// Opening an address from outside (a server's link, an article's button) in the browser. Only
// http and https addresses are opened: a file:, javascript: or custom-scheme link could start a
// program or read local files through the desktop's handler.
#include <QString>
#include <QUrl>

namespace orvenmark::gui {

// The address as a URL when it is a well-formed http(s) address with a host; else nothing valid.
QUrl web_url(const QString& address);
bool is_web_url(const QString& address);
// Hands an http(s) address to the desktop's URL handler; false (nothing opened) otherwise.
bool open_web_url(const QString& address);

}  // namespace orvenmark::gui
