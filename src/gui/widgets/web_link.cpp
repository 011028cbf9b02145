/*
 * Checks an address and hands it to the browser. web_url is the one gate: is_web_url and
 * open_web_url both go through it, and it answers a refusal with a default, invalid QUrl.
 * open_web_url first tries Qt's desktop handler, then starts the program url_open_command names
 * for the platform, if it names one.
 */
#include "gui/widgets/web_link.h"

#include "gui/widgets/os_open.h"
#include "manager/app/no_window_process.h"
#include "support/log.h"

#include <QDesktopServices>
#include <QProcess>

namespace orvenmark::gui {

QUrl web_url(const QString& address) {
    // Strict parsing rejects malformed characters where the tolerant mode would repair them; only
    // blanks around the address are forgiven, by the trim.
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return {};
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return {};
    return url;
}

bool is_web_url(const QString& address) {
    return web_url(address).isValid();
}

std::optional<OsLaunch> url_open_command(support::Platform platform, const QUrl& url) {
    const QString text = url.toString(QUrl::FullyEncoded);
    switch (platform) {
        case support::Platform::MacOS:
            return OsLaunch{OsLaunch::Kind::Program, QStringLiteral("open"), {text}};
        case support::Platform::Linux:
            return OsLaunch{OsLaunch::Kind::Program, QStringLiteral("xdg-open"), {text}};
        case support::Platform::Windows:
            break;
    }
    return std::nullopt;
}

bool open_web_url(const QString& address) {
    try {
        const QUrl url = web_url(address);
        if (!url.isValid()) {
            qCWarning(lcGui, "Refused to open an address that is not http or https.");
            return false;
        }
        if (QDesktopServices::openUrl(url)) return true;
        // On Windows there is no fallback command, so a failed handler goes straight to the
        // warning below.
        if (const auto launch = url_open_command(support::current_platform(), url)) {
            QProcess process;
            process.setProgram(launch->program);
            process.setArguments(launch->arguments);
            config::apply_no_window_options(process);
            // Detached, so the opener keeps running after the local QProcess is destroyed.
            if (process.startDetached()) return true;
        }
        qCWarning(lcGui, "Could not open %s://%s in the browser.", qUtf8Printable(url.scheme()),
                  qUtf8Printable(url.host()));
    } catch (...) {
        qCWarning(lcGui, "Opening an address in the browser failed.");
    }
    return false;
}

}  // namespace orvenmark::gui
