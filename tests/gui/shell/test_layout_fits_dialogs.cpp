// The live log dialog and the update banner fit their window (layout_fits_fixture.h).
#include "layout_fits_fixture.h"

using namespace layout_fits;

class TestLayoutFitsDialogs : public QObject {
    Q_OBJECT

private slots:
    void each_dialog_fits_data() {
        add_theme_language_rows({QStringLiteral("live_log"), QStringLiteral("banner")});
    }
    void each_dialog_fits() {
        QFETCH(QString, thing);
        QFETCH(QString, theme);
        QFETCH(QString, language);
        check_dialog_fits(thing, theme, language);
    }
};

QTEST_MAIN(TestLayoutFitsDialogs)
#include "test_layout_fits_dialogs.moc"
