// The stand-in main window says plainly that the interface is missing.
#include "manager/gui/shell/app_main.h"
#include "manager/gui/shell/main_window_placeholder.h"
#include "manager/themes.h"

#include <QApplication>
#include <QLabel>
#include <QtTest>

using namespace orvenmark;

class TestMainWindowPlaceholder : public QObject {
    Q_OBJECT

private slots:
    void says_the_interface_is_not_available_yet() {
        std::unique_ptr<QWidget> window = gui::build_main_window();
        QVERIFY(qobject_cast<gui::MainWindowPlaceholder*>(window.get()));
        auto* notice = window->findChild<QLabel*>(QStringLiteral("placeholder_notice"));
        QVERIFY(notice);
        QCOMPARE(notice->text(), QStringLiteral("The Orvenmark Manager interface is not available yet."));
        QCOMPARE(notice->textFormat(), Qt::PlainText);
        QCOMPARE(window->windowTitle(), QStringLiteral("Orvenmark"));
        qApp->setStyleSheet(themes::get_theme(QStringLiteral("Dark")));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QString out = qEnvironmentVariable("OM_SCREENSHOT_DIR", QDir::tempPath()) + "/orvenmark_placeholder.png";
        QVERIFY(window->grab().save(out));
    }
};

QTEST_MAIN(TestMainWindowPlaceholder)
#include "test_main_window_placeholder.moc"
