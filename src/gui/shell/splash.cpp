/*
 * Draws the start-up card and moves its progress bar until the main window takes over. The card is
 * rendered once, and each progress change paints the track and fill on a fresh copy of it.
 * create_splash() shows the splash at zero, the caller may move the bar with update_bar(), and
 * SplashSteps then runs the last stretch from a timer and swaps the splash for the window. All of
 * this belongs on the UI thread.
 */
#include "gui/shell/splash.h"

#include "gui/widgets/icons.h"
#include "gui/widgets/theme_colors.h"
#include "manager/app/config.h"
#include "manager/app/exception_hooks.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSvgRenderer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace orvenmark::gui {

namespace {

// Everything is placed in logical units on the 360 x 240 card: icon from 55 to 125, name from 141
// to 165, version from 169 to 185, track from 219 to 224 with 40 free on either side.
constexpr int CONTENT_TOP = 55;
constexpr int ICON_HEIGHT = 70;
const QRectF TRACK(40, 219, 280, 5);

void draw_icon(QPainter& painter, const QString& icon_path) {
    if (icon_path.isEmpty()) return;
    if (icon_path.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
        QSvgRenderer renderer(icon_path);
        if (!renderer.isValid()) return;
        QSizeF natural = renderer.defaultSize();
        // An SVG without a usable default size is measured by its view box. If that is empty too,
        // nothing is drawn, which also keeps the division by the height below from dividing by
        // zero.
        if (natural.isEmpty()) natural = renderer.viewBoxF().size();
        if (natural.isEmpty()) return;
        // Keeps the proportions at a fixed height: a 100 x 50 drawing becomes 140 x 70 and starts
        // at x = 110.
        const qreal width = ICON_HEIGHT * natural.width() / natural.height();
        renderer.render(&painter, QRectF((SPLASH_WIDTH - width) / 2.0, CONTENT_TOP, width, ICON_HEIGHT));
        return;
    }
    const QPixmap image = load_icon_pixmap(ICON_HEIGHT, icon_path);
    if (image.isNull()) return;
    painter.drawPixmap(QPointF((SPLASH_WIDTH - image.width()) / 2.0, CONTENT_TOP), image);
}

void draw_centred_text(QPainter& painter, const QString& text, int pixel_size, bool bold,
                       const QColor& colour, const QRectF& band) {
    QFont font = QApplication::font();
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(band, Qt::AlignCenter, text);
}

}  // namespace

QString splash_icon_path(const std::filesystem::path& bridge_dir, const QString& app_icon_path) {
    std::error_code ec;
    const std::filesystem::path splash_icon = bridge_dir / "icon-splash.svg";
    // With an empty bridge_dir the path would be relative and could match a file in the working
    // directory, hence the first test. The error code keeps exists() from throwing.
    if (!bridge_dir.empty() && std::filesystem::exists(splash_icon, ec))
        return QString::fromStdString(splash_icon.string());
    return app_icon_path;
}

QPixmap render_splash_base(const QString& icon_path, const QString& name, const QString& version,
                           qreal device_pixel_ratio) {
    // The pixmap has device pixels but is painted in logical units: at a ratio of 1.5 it is 540 x
    // 360 pixels, while the card is still drawn as 360 x 240. Ratios below 1 count as 1.
    const qreal ratio = std::max<qreal>(1.0, device_pixel_ratio);
    QPixmap pixmap(qRound(SPLASH_WIDTH * ratio), qRound(SPLASH_HEIGHT * ratio));
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);

    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(0, 0, SPLASH_WIDTH, SPLASH_HEIGHT), 16, 16);
    painter.fillPath(card, QColor(theme_colors::SPLASH_CARD));

    draw_icon(painter, icon_path);

    draw_centred_text(painter, name, 18, true, QColor(theme_colors::SPLASH_NAME),
                      QRectF(0, 141, SPLASH_WIDTH, 24));
    draw_centred_text(painter, version, 11, false, QColor(theme_colors::SPLASH_VERSION),
                      QRectF(0, 169, SPLASH_WIDTH, 16));
    painter.end();
    return pixmap;
}

QPixmap render_splash_progress(const QPixmap& base, double progress) {
    QPixmap pixmap = base.copy();
    // TRACK is in logical units, so the copy needs the ratio of the base for the bar to land in
    // the right place.
    pixmap.setDevicePixelRatio(base.devicePixelRatio());
    const double clamped = std::clamp(progress, 0.0, 1.0);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(theme_colors::SPLASH_TRACK));
    painter.drawRoundedRect(TRACK, 2, 2);
    // At zero only the track is drawn. At 0.85 the fill is 238 of the track's 280 units wide.
    if (clamped > 0.0) {
        painter.setBrush(QColor(theme_colors::ACCENT));
        painter.drawRoundedRect(QRectF(TRACK.x(), TRACK.y(), TRACK.width() * clamped, TRACK.height()), 2, 2);
    }
    painter.end();
    return pixmap;
}

ManagerSplash::ManagerSplash(const QString& icon_path, const QString& name, const QString& version)
    : QSplashScreen() {
    qreal ratio = 1.0;
    if (QScreen* screen = QGuiApplication::primaryScreen()) ratio = screen->devicePixelRatio();
    base_ = render_splash_base(icon_path, name, version, ratio);
    setAttribute(Qt::WA_TranslucentBackground);
    // The splash shows no message text. Its own sheet, not the theme's: it is shown before the
    // application's sheet is loaded.
    setStyleSheet(QStringLiteral("color: transparent; font-size: 1px;"));
    setPixmap(render_splash_progress(base_, 0.0));
}

void ManagerSplash::paintEvent(QPaintEvent* event) {
    QSplashScreen::paintEvent(event);
    if (painted_) return;
    painted_ = true;
    // A variable that is set but empty counts as not set. The test comes after the base class has
    // painted, so the time includes drawing the picture.
    if (qEnvironmentVariableIsEmpty(STARTUP_PROBE_VARIABLE)) return;
    // steady_clock is CLOCK_MONOTONIC here, the clock the benchmark reads its start from.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::printf("splash-painted %lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    // _Exit() runs no destructors or exit handlers and need not flush stdio, so without this the
    // line could be lost.
    std::fflush(stdout);
    std::_Exit(0);
}

void ManagerSplash::update_bar(double progress) {
    progress_ = std::clamp(progress, 0.0, 1.0);
    setPixmap(render_splash_progress(base_, progress_));
    // Other handlers can run inside this call, so callers must expect objects to change or
    // disappear across update_bar().
    QCoreApplication::processEvents();
}

ManagerSplash* create_splash(const QString& icon_path) {
    // Created without a parent, so the caller owns it.
    auto* splash = new ManagerSplash(icon_path, QString::fromUtf8(config::APP_NAME),
                                     QStringLiteral("v") + QString::fromUtf8(config::APP_VERSION));
    splash->show();
    splash->update_bar(0.0);
    return splash;
}

// After 500 ms, 1500 remain and each step takes 150 ms. After 1900 ms the share would be 10 ms and
// is raised to 20; a start beyond 2 s also gets 20.
int splash_step_interval_ms(qint64 elapsed_ms) {
    const qint64 remaining = std::max<qint64>(0, 2000 - elapsed_ms);
    return static_cast<int>(std::max<qint64>(20, remaining / 10));
}

double splash_step_progress(int step) {
    // Step 5 gives 0.925 and step 10 gives 1.0. The product is a double before the division, so no
    // step is rounded away.
    return 0.85 + 0.15 * step / 10.0;
}

SplashSteps::SplashSteps(ManagerSplash* splash, QWidget* window, QObject* parent)
    : QObject(parent), splash_(splash), window_(window) {
    connect(&timer_, &QTimer::timeout, this, exception_hooks::guarded([this] { tick(); }));
}

void SplashSteps::start(qint64 elapsed_ms) {
    step_ = 0;
    timer_.start(splash_step_interval_ms(elapsed_ms));
}

void SplashSteps::tick() {
    // A timeout after the tenth step does nothing until start() sets the count back to zero.
    if (step_ >= 10) return;
    ++step_;
    if (splash_) splash_->update_bar(splash_step_progress(step_));
    if (step_ < 10) return;
    timer_.stop();
    // Both pointers are tested again because update_bar() processes events that may have deleted
    // either object. The window is shown before finish(), which waits for it to appear; with no
    // window left, the splash is closed directly.
    if (window_) {
        window_->show();
        if (splash_) splash_->finish(window_);
    } else if (splash_) {
        splash_->close();
    }
    emit finished();
}

}  // namespace orvenmark::gui
