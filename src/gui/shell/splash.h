#pragma once
// The start-up splash: a dark rounded card with the icon, the name, the version and a progress bar.
// The window stays up about two seconds, whatever the build of the main window took, in ten steps.
#include <QElapsedTimer>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QSplashScreen>
#include <QString>
#include <QTimer>

#include <filesystem>

namespace orvenmark::gui {

inline constexpr int SPLASH_WIDTH = 360;
inline constexpr int SPLASH_HEIGHT = 240;

// icon-splash.svg in the bridge folder when it exists, else the application icon (may be empty).
QString splash_icon_path(const std::filesystem::path& bridge_dir, const QString& app_icon_path);

// The card without the progress bar (the picture every progress update starts from).
QPixmap render_splash_base(const QString& icon_path, const QString& name, const QString& version,
                           qreal device_pixel_ratio = 1.0);
// A copy of the base with the track and a fill of progress (0.0 .. 1.0) drawn on it.
QPixmap render_splash_progress(const QPixmap& base, double progress);

class ManagerSplash : public QSplashScreen {
    Q_OBJECT
public:
    ManagerSplash(const QString& icon_path, const QString& name, const QString& version);

    // Redraws the bar and processes pending events at once, so the splash repaints while the
    // caller goes on working on the UI thread.
    void update_bar(double progress);
    double progress() const { return progress_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap base_;
    double progress_ = 0.0;
    bool painted_ = false;
};

// With OM_STARTUP_PROBE set, the first paint of the splash prints "splash-painted <monotonic ns>"
// and ends the process there: bench_cold_start times the start path with it.
inline constexpr const char* STARTUP_PROBE_VARIABLE = "OM_STARTUP_PROBE";

// Builds the splash with the Manager's name, version and splash icon, shown at progress 0.0.
ManagerSplash* create_splash(const QString& icon_path);

// The interval of the ten closing steps: what is left of the 2 s, divided by ten, at least 20 ms.
int splash_step_interval_ms(qint64 elapsed_ms);
double splash_step_progress(int step);  // 0.85 + 0.15 * step / 10

// Drives the closing steps: on each tick the bar advances; at the tenth the window is shown, the
// splash closes once the window is on screen, and the timer stops.
class SplashSteps : public QObject {
    Q_OBJECT
public:
    SplashSteps(ManagerSplash* splash, QWidget* window, QObject* parent = nullptr);

    void start(qint64 elapsed_ms);
    int steps_done() const { return step_; }
    bool running() const { return timer_.isActive(); }
    int interval_ms() const { return timer_.interval(); }

signals:
    void finished();

private:
    void tick();

    QPointer<ManagerSplash> splash_;
    QPointer<QWidget> window_;
    QTimer timer_;
    int step_ = 0;
};

}  // namespace orvenmark::gui
