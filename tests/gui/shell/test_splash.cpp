// The splash: what it draws (read back from grab()) and its ten closing steps.
#include "gui/shell/splash.h"
#include "gui/widgets/icons.h"
#include "testkit/temp_home.h"

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>

using namespace orvenmark;
namespace fs = std::filesystem;

namespace {

// The expected colours are written out here and not taken from the splash, so a change of its
// colours makes these tests fail.
const QColor BACKGROUND(17, 17, 17);
const QColor TRACK(34, 34, 34);
const QColor FILL(254, 46, 9);

QImage grab_at(gui::ManagerSplash& splash, double progress) {
    splash.update_bar(progress);
    // One fixed format makes pixels comparable whatever format the platform grabs in, and it keeps
    // the alpha value that the check of the rounded corners reads.
    return splash.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Whether any pixel of the rectangle differs from the background.
bool painted(const QImage& image, const QRect& area) {
    // In a QRect, bottom() and right() are the last row and column inside it: y 55 with height 70
    // ends at 124. The rectangle has to lie within the image, as nothing is clipped here.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixelColor(x, y) != BACKGROUND) return true;
    return false;
}

// Twice as wide as high, so an icon stretched to a square can be told from one that keeps its
// proportions. Plain white stands out against the dark card.
const char* SVG_ICON =
    "<svg xmlns='http://www.w3.org/2000/svg' width='100' height='50' viewBox='0 0 100 50'>"
    "<rect width='100' height='50' fill='#ffffff'/></svg>";

}  // namespace

// The drawing tests use absolute pixel positions on a card of 360 x 240, so a change of the splash
// layout means new numbers here as well.
class TestSplash : public QObject {
    Q_OBJECT

private slots:
    void progress_fills_the_track_data() {
        QTest::addColumn<double>("progress");
        QTest::newRow("start") << 0.0;
        QTest::newRow("before the window") << 0.15;
        QTest::newRow("window built") << 0.6;
        QTest::newRow("ninth step") << 0.985;
        QTest::newRow("done") << 1.0;
    }
    void progress_fills_the_track() {
        QFETCH(double, progress);
        gui::ManagerSplash splash(QString(), QStringLiteral("Orvenmark"), QStringLiteral("v3.0.217"));
        const QImage image = grab_at(splash, progress);
        QCOMPARE(image.size(), QSize(360, 240));
        // The track runs from x 40 to 320. At 0.6 the fill is 168 pixels wide and ends at 208, so
        // x 204 must show the fill and x 212 the track.
        const int fill_end = 40 + int(280 * progress);
        const int y = 221;  // the middle row of the 5-pixel track at y 219
        // The samples keep 4 pixels away from the boundary, clear of rounding and smoothed edges.
        // The limits skip a side too short to sample: at 0.985 the fill ends at 315 and leaves 5
        // pixels of track.
        if (progress > 0.05) QCOMPARE(image.pixelColor(fill_end - 4, y), FILL);
        if (progress > 0.05) QCOMPARE(image.pixelColor(42, y), FILL);
        if (progress < 0.95) QCOMPARE(image.pixelColor(fill_end + 4, y), TRACK);
        if (progress < 0.95) QCOMPARE(image.pixelColor(317, y), TRACK);
        // Above and below the track, and left of it, the card shows through.
        QCOMPARE(image.pixelColor(fill_end > 44 ? fill_end - 4 : 60, 214), BACKGROUND);
        QCOMPARE(image.pixelColor(30, y), BACKGROUND);
    }

    void card_shape_and_text_bands() {
        gui::ManagerSplash splash(QString(), QStringLiteral("Orvenmark"), QStringLiteral("v3.0.217"));
        const QImage image = grab_at(splash, 0.5);
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);  // rounded corner: transparent
        QCOMPARE(image.pixelColor(359, 239).alpha(), 0);
        QCOMPARE(image.pixelColor(180, 20), BACKGROUND);
        QCOMPARE(image.pixelColor(16, 120), BACKGROUND);
        // The name and the version are drawn in their bands, in their colours, and nowhere else.
        bool name_colour = false, version_colour = false;
        // Looks for the exact text colour. Smoothed glyph edges blend into the background and do
        // not match, so one fully covered pixel in the band is enough.
        for (int y = 141; y < 165; ++y)
            for (int x = 0; x < 360; ++x) name_colour |= image.pixelColor(x, y) == QColor(208, 208, 208);
        for (int y = 169; y < 185; ++y)
            for (int x = 0; x < 360; ++x) version_colour |= image.pixelColor(x, y) == QColor(102, 102, 102);
        QVERIFY(name_colour);
        QVERIFY(version_colour);
        // Rows 186 to 215 lie between the version and the track, rows 20 to 49 above the icon
        // area; text that slipped out of its band would show up here.
        QVERIFY(!painted(image, QRect(20, 186, 320, 30)));
        QVERIFY(!painted(image, QRect(20, 20, 320, 30)));
        QVERIFY(!painted(image, QRect(20, 55, 320, 70)));  // no icon given: the icon area stays empty
    }

    void icon_is_drawn_centred_at_height_70_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("drawn");
        QTest::newRow("svg, kept proportions") << "svg" << true;
        // An ending in capitals must be taken for SVG too.
        QTest::newRow("svg in upper case name") << "SVG" << true;
        QTest::newRow("png scaled to 70 wide") << "png" << true;
        QTest::newRow("broken svg draws nothing") << "broken" << false;
        QTest::newRow("missing file draws nothing") << "missing" << false;
    }
    void icon_is_drawn_centred_at_height_70() {
        QFETCH(QString, kind);
        QFETCH(bool, drawn);
        // The folder and the icon in it are removed at the end of the function, so each row starts
        // with an empty one.
        QTemporaryDir dir;
        const fs::path root(dir.path().toStdString());
        // svg and broken use this name, the other kinds replace it. For missing the path is set
        // but no file is written.
        fs::path icon = root / "icon.svg";
        if (kind == "svg") testkit::write_file(icon, SVG_ICON);
        if (kind == "SVG") testkit::write_file(icon = root / "ICON.SVG", SVG_ICON);
        if (kind == "broken") testkit::write_file(icon, "<svg this is not");
        if (kind == "png") {
            icon = root / "icon.png";
            QImage square(35, 35, QImage::Format_ARGB32);
            square.fill(Qt::white);
            QVERIFY(square.save(QString::fromStdString(icon.string())));
        }
        if (kind == "missing") icon = root / "nothing.svg";
        gui::ManagerSplash splash(QString::fromStdString(icon.string()), QStringLiteral("Orvenmark"),
                                  QString());
        const QImage image = grab_at(splash, 0.0);
        // This band is the full width of the card at the icon's height, so a file that cannot be
        // drawn must leave all of it in the background colour.
        QCOMPARE(painted(image, QRect(0, 55, 360, 70)), drawn);
        if (!drawn) return;
        if (kind == "png") {
            // 35 x 35 scaled to 70 wide: 70 x 70 from x 145
            QCOMPARE(image.pixelColor(147, 57), QColor(Qt::white));
            QCOMPARE(image.pixelColor(212, 122), QColor(Qt::white));
            QCOMPARE(image.pixelColor(142, 90), BACKGROUND);
            QCOMPARE(image.pixelColor(218, 90), BACKGROUND);
        } else {
            // 100 x 50 at height 70 is 140 wide: x 110 to 250, y 55 to 125
            QCOMPARE(image.pixelColor(112, 57), QColor(Qt::white));
            // The samples sit 2 or 3 pixels to either side of the icon's edges: 112 and 247 are
            // inside x 110 to 249, 107 and 253 outside. The last two do the same above and below.
            QCOMPARE(image.pixelColor(247, 122), QColor(Qt::white));
            QCOMPARE(image.pixelColor(107, 90), BACKGROUND);
            QCOMPARE(image.pixelColor(253, 90), BACKGROUND);
            QCOMPARE(image.pixelColor(180, 52), BACKGROUND);
            QCOMPARE(image.pixelColor(180, 128), BACKGROUND);
        }
    }

    void splash_icon_prefers_the_bridge_splash_file() {
        QTemporaryDir dir;
        const fs::path bridge(dir.path().toStdString());
        // The bridge folder is still empty, so the second argument comes back as it is; that file
        // need not exist.
        QCOMPARE(gui::splash_icon_path(bridge, QStringLiteral("/app/icon.svg")),
                 QStringLiteral("/app/icon.svg"));
        testkit::write_file(bridge / "icon-splash.svg", SVG_ICON);
        QCOMPARE(gui::splash_icon_path(bridge, QStringLiteral("/app/icon.svg")),
                 QString::fromStdString((bridge / "icon-splash.svg").string()));
    }

    // The expected values share what is left of 2000 ms among ten steps: (2000 - 500) / 10 = 150.
    // They never go below 20, where 1990 would give 1 and 3000 a negative interval.
    void step_interval_data() {
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<int>("interval");
        QTest::newRow("instant build") << qint64(0) << 200;
        QTest::newRow("half a second") << qint64(500) << 150;
        QTest::newRow("just under the two seconds") << qint64(1990) << 20;
        QTest::newRow("slow build") << qint64(3000) << 20;
    }
    void step_interval() {
        QFETCH(qint64, elapsed);
        QFETCH(int, interval);
        QCOMPARE(gui::splash_step_interval_ms(elapsed), interval);
    }

    void tenth_step_shows_the_window_and_stops() {
        // The test deletes this splash itself, once the steps have stopped. The window is declared
        // before the steps and so outlives them.
        auto* splash = gui::create_splash(QString());
        QWidget window;
        gui::SplashSteps steps(splash, &window);
        QSignalSpy finished(&steps, &gui::SplashSteps::finished);
        steps.start(5000);  // the build took longer than the splash time: ten short steps
        QCOMPARE(steps.interval_ms(), 20);
        QVERIFY(!window.isVisible());
        // 5000 is only an upper limit: ten steps of 20 ms take about 200 ms, and wait() returns as
        // soon as the signal arrives.
        QVERIFY(finished.wait(5000));
        QCOMPARE(steps.steps_done(), 10);
        QVERIFY(!steps.running());
        QCOMPARE(splash->progress(), 1.0);
        QVERIFY(window.isVisible());
        // The window is visible by the time the signal arrives, while the splash may take a little
        // longer to go and is polled.
        QTRY_VERIFY(!splash->isVisible());
        // Three more intervals of 20 ms: a timer left running would fire again in that time and
        // could raise the count above one.
        QTest::qWait(60);
        QCOMPARE(finished.count(), 1);
        delete splash;
    }

    void save_a_look() {
        // What a start from the build folder shows: the application icon the start-up picks.
        const fs::path bridge = fs::path(OM_SOURCE_DIR) / "resources" / "bridge";
        // Has to come before APP_ICON_PATH() is read on the next line, where it supplies the
        // fallback icon.
        gui::init_app_icon_path(QString::fromStdString(bridge.string()));
        gui::ManagerSplash splash(gui::splash_icon_path(bridge, gui::APP_ICON_PATH()),
                                  QStringLiteral("Orvenmark"), QStringLiteral("v3.0.217"));
        const QImage image = grab_at(splash, 0.6);
        // OM_SCREENSHOT_DIR chooses the folder; without it the picture goes to the system's
        // temporary folder.
        const QString out =
            qEnvironmentVariable("OM_SCREENSHOT_DIR", QDir::tempPath()) + "/orvenmark_splash.png";
        QVERIFY(image.save(out));
        // Checked after saving, so the picture is there to look at even when this fails.
        QVERIFY(painted(image, QRect(0, 55, 360, 70)));
        qInfo("splash saved to %s", qPrintable(out));
    }
};

QTEST_MAIN(TestSplash)
#include "test_splash.moc"
