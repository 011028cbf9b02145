// Outside addresses reach the desktop's URL handler only when they are http or https.
#include "gui/widgets/web_link.h"

#include <QDesktopServices>
#include <QtTest>

using namespace orvenmark;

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
        QTest::newRow("https") << " https://example.com/a?b=1 " << true;
        QTest::newRow("http, upper-case scheme") << "HTTP://example.com" << true;
        QTest::newRow("javascript") << "javascript:alert(document.cookie)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("custom scheme") << "orvenmark://install?x" << false;
        QTest::newRow("no host") << "https:///path" << false;
        QTest::newRow("relative") << "example.com" << false;
        QTest::newRow("empty") << "" << false;
    }
    void only_web_addresses_open() {
        QFETCH(QString, address);
        QFETCH(bool, opens);
        UrlCatcher catcher;
        for (const char* scheme : {"http", "https", "javascript", "file", "orvenmark"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
        QCOMPARE(gui::is_web_url(address), opens);
        QCOMPARE(gui::open_web_url(address), opens);
        QCOMPARE(catcher.opened.size(), opens ? 1 : 0);
        for (const char* scheme : {"http", "https", "javascript", "file", "orvenmark"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
};

QTEST_MAIN(TestWebLink)
#include "test_web_link.moc"
