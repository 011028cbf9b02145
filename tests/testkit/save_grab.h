#pragma once
// Saves what a widget shows, to look at: <test binary folder>/grabs/<name>, ".png" added to a name
// without it. The one place every test's grabs go, beside the binaries that made them.
#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QWidget>
#include <QtTest>

namespace orvenmark::testkit {

inline void save_grab(QWidget* widget, QString name) {
    const QDir dir(QCoreApplication::applicationDirPath() + QStringLiteral("/grabs"));
    QVERIFY(dir.mkpath(QStringLiteral(".")));
    if (!name.endsWith(QStringLiteral(".png"))) name += QStringLiteral(".png");
    QVERIFY2(widget->grab().save(dir.filePath(name)), qPrintable(dir.filePath(name)));
}

inline void save_grab(QWidget& widget, const QString& name) {
    save_grab(&widget, name);
}

}  // namespace orvenmark::testkit
