// The yardstick of bench_cold_start: a Qt Widgets program that shows a 360 x 240 splash with a
// line of text and, like
// the Manager under OM_STARTUP_PROBE, prints the monotonic clock when the splash is first painted
// and ends. Built by the same preset as the Manager, linked with Qt Widgets alone.
#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QSplashScreen>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

class ProbeSplash : public QSplashScreen {
public:
    explicit ProbeSplash(const QPixmap& pixmap) : QSplashScreen(pixmap) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        QSplashScreen::paintEvent(event);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("splash-painted %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stdout);
        std::_Exit(0);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // A hello-world says hello: the text brings in the fonts, as the Manager's name does.
    QPixmap pixmap(360, 240);
    pixmap.fill(QColor(17, 17, 17));
    QPainter painter(&pixmap);
    painter.setPen(Qt::white);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("Hello, world"));
    painter.end();
    ProbeSplash splash(pixmap);
    splash.show();
    return app.exec();
}
