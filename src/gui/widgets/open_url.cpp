/*
 * Lets through web addresses alone and hands them to the system in two stages. open_web_url parses
 * with web_url, tries the desktop services, and when those report failure starts the program named
 * by url_open_command. Each stage ends the function on success, so the closing warning is reached
 * when both have failed.
 */
#include "gui/widgets/open_url.h"

#include "gui/widgets/os_open.h"
#include "manager/app/no_window_process.h"
#include "support/log.h"

#include <QDesktopServices>
#include <QProcess>

namespace orvenmark::gui {

std::optional<QUrl> web_url(const QString& address) {
    // Strict parsing rejects malformed text that Qt's tolerant mode would repair. White space
    // around the address is trimmed first, as it isn't part of the address.
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) return std::nullopt;
    if (url.host().isEmpty()) return std::nullopt;
    return url;
}

std::optional<OsLaunch> url_open_command(support::Platform platform, const QUrl& url) {
    const QString text = url.toString(QUrl::FullyEncoded);
    switch (platform) {
    case support::Platform::MacOS:
        return OsLaunch{OsLaunch::Kind::Program, QStringLiteral("open"), {text}};
    case support::Platform::Linux:
        return OsLaunch{OsLaunch::Kind::Program, QStringLiteral("xdg-open"), {text}};
    case support::Platform::Windows:
        // Without a second opener the caller goes straight to its warning.
        break;
    }
    return std::nullopt;
}

bool open_web_url(const QString& address) {
    try {
        const auto url = web_url(address);
        if (!url) {
            qCWarning(lcGui, "Refused to open an address that is not http or https.");
            return false;
        }
        if (QDesktopServices::openUrl(*url)) return true;
        const auto launch = url_open_command(support::current_platform(), *url);
        if (launch) {
            QProcess process;
            process.setProgram(launch->program);
            process.setArguments(launch->arguments);
            config::apply_no_window_options(process);
            // Detached, so the opener outlives the local QProcess; true means it started, not that
            // a page appeared.
            if (process.startDetached()) return true;
        }
        qCWarning(lcGui, "Could not open %s://%s in the browser.", qUtf8Printable(url->scheme()),
                  qUtf8Printable(url->host()));
    } catch (...) {
        qCWarning(lcGui, "Opening an address in the browser failed.");
    }
    return false;
}

}  // namespace orvenmark::gui
