// Outside addresses reach the desktop's URL handler only when they are http or https.
#include "gui/widgets/os_open.h"
#include "gui/widgets/web_link.h"

#include <QDesktopServices>
#include <QtTest>

using namespace orvenmark;

// Takes the desktop's place: while it is registered with QDesktopServices, the addresses that
// open_web_url() lets through arrive here and the test counts them. Qt finds the method by its
// name as a string, so open() must remain a slot with this spelling.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

class TestWebLink : public QObject {
    Q_OBJECT

private slots:
    void only_web_addresses_open_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opens");
        // The blanks around the address are part of the row: they are trimmed before the scheme is
        // judged.
        QTest::newRow("https") << " https://example.com/a?b=1 " << true;
        QTest::newRow("http, upper-case scheme") << "HTTP://example.com" << true;
        QTest::newRow("javascript") << "javascript:alert(document.cookie)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("custom scheme") << "orvenmark://install?x" << false;
        // Three slashes leave the host empty, so the right scheme alone is not enough.
        QTest::newRow("no host") << "https:///path" << false;
        // Without a scheme this parses as a relative path, and no "https" is put in front of it.
        QTest::newRow("relative") << "example.com" << false;
        QTest::newRow("empty") << "" << false;
    }
    void only_web_addresses_open() {
        QFETCH(QString, address);
        QFETCH(bool, opens);
        UrlCatcher catcher;
        // The refused schemes get the catcher as well, so one that slipped through would be
        // recorded instead of starting a real program.
        for (const char* scheme : {"http", "https", "javascript", "file", "orvenmark"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
        QCOMPARE(gui::is_web_url(address), opens);
        QCOMPARE(gui::open_web_url(address), opens);
        QCOMPARE(catcher.opened.size(), opens ? 1 : 0);
        for (const char* scheme : {"http", "https", "javascript", "file", "orvenmark"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

    // When the desktop's handler fails, the system's opener gets the address as one argument.
    void fallback_openers() {
        // The "&" and "$(x)" would mean something to a shell; in an argument list the address
        // stays one piece.
        const QUrl url(QStringLiteral("https://pay.example/c?a=1&b=$(x)"));
        const auto linux_open = gui::url_open_command(support::Platform::Linux, url);
        QVERIFY(linux_open);
        QCOMPARE(linux_open->program, QStringLiteral("xdg-open"));
        QCOMPARE(linux_open->arguments, QStringList{url.toString(QUrl::FullyEncoded)});
        QCOMPARE(gui::url_open_command(support::Platform::MacOS, url)->program, QStringLiteral("open"));
        // Windows has no fallback command, so callers must be ready for an empty result.
        QVERIFY(!gui::url_open_command(support::Platform::Windows, url));
    }
};

QTEST_MAIN(TestWebLink)
#include "test_web_link.moc"
