// The wizard's account step fits the window (layout_fits_fixture.h).
#include "layout_fits_fixture.h"

using namespace layout_fits;

class TestLayoutFitsWizardAccount : public QObject {
    Q_OBJECT

private slots:
    // The step's name travels in the "thing" column to check_wizard_page_fits, so a further step
    // needs only another entry in this list, not another test function.
    void each_wizard_page_fits_data() { add_theme_language_rows({QStringLiteral("account")}); }
    void each_wizard_page_fits() {
        QFETCH(QString, thing);
        QFETCH(QString, theme);
        QFETCH(QString, language);
        check_wizard_page_fits(thing, theme, language);
    }
};

QTEST_MAIN(TestLayoutFitsWizardAccount)
#include "test_layout_fits_wizard_account.moc"
