#include "manager/gui/shell/main_window_placeholder.h"

#include "manager/config.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>

namespace orvenmark::gui {

QString MainWindowPlaceholder::notice_text() {
    return QStringLiteral("The Orvenmark Manager interface is not available yet.");
}

MainWindowPlaceholder::MainWindowPlaceholder(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("app_root"));
    setWindowTitle(QString::fromUtf8(config::APP_NAME));
    resize(960, 640);
    auto* layout = new QVBoxLayout(this);
    auto* notice = new QLabel(notice_text(), this);
    notice->setObjectName(QStringLiteral("placeholder_notice"));
    notice->setTextFormat(Qt::PlainText);
    notice->setAlignment(Qt::AlignCenter);
    notice->setWordWrap(true);
    auto* version = new QLabel(QStringLiteral("v") + QString::fromUtf8(config::APP_VERSION), this);
    version->setTextFormat(Qt::PlainText);
    version->setAlignment(Qt::AlignCenter);
    layout->addStretch(1);
    layout->addWidget(notice);
    layout->addWidget(version);
    layout->addStretch(1);
}

void MainWindowPlaceholder::closeEvent(QCloseEvent* event) {
    event->accept();
    QCoreApplication::quit();
}

}  // namespace orvenmark::gui
