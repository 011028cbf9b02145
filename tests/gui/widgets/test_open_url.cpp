#include "gui/widgets/open_url.h"
#include "gui/widgets/os_open.h"

#include <QDesktopServices>
#include <QtTest>

using namespace orvenmark;

// Stands in for the browser: records what the desktop services were asked to open.
class Recorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

class TestOpenUrl : public QObject {
    Q_OBJECT
private slots:
    void only_web_addresses_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://pay.example/c/1?x=1" << true;
        QTest::newRow("http") << "http://127.0.0.1:4000/callback" << true;
        QTest::newRow("upper-case scheme") << "HTTPS://pay.example/" << true;
        QTest::newRow("blanks around") << "  https://pay.example/  " << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("custom scheme") << "orvenmark://run" << false;
        QTest::newRow("no host") << "https:///path" << false;
        QTest::newRow("relative") << "/my-orders" << false;
        QTest::newRow("empty") << "" << false;
    }
    void only_web_addresses() {
        QFETCH(QString, address);
        QFETCH(bool, opened);
        Recorder recorder;
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
        QCOMPARE(gui::open_web_url(address), opened);
        QCOMPARE(recorder.urls.size(), opened ? 1 : 0);
        if (opened) QCOMPARE(recorder.urls.front(), QUrl(address.trimmed()));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    // The fallback gets the address as one argument, never through a shell.
    void fallback_openers() {
        const QUrl url(QStringLiteral("https://pay.example/c?a=1&b=$(x)"));
        const auto linux_open = gui::url_open_command(support::Platform::Linux, url);
        QVERIFY(linux_open);
        QCOMPARE(linux_open->program, QStringLiteral("xdg-open"));
        QCOMPARE(linux_open->arguments, QStringList{url.toString(QUrl::FullyEncoded)});
        QCOMPARE(gui::url_open_command(support::Platform::MacOS, url)->program, QStringLiteral("open"));
        QVERIFY(!gui::url_open_command(support::Platform::Windows, url));
    }
};

QTEST_MAIN(TestOpenUrl)
#include "test_open_url.moc"
