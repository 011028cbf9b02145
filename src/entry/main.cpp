// The start-up program. For now it opens a bare window; the shell arrives with the start-up work.
#include "manager/config.h"

#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel window(QString::fromUtf8(orvenmark::config::APP_NAME) + " " + orvenmark::config::APP_VERSION);
    window.resize(640, 400);
    window.show();
    return app.exec();
}
