// The wizard's plugin step fits the window (layout_fits_fixture.h).
#include "layout_fits_fixture.h"

using namespace layout_fits;

class TestLayoutFitsWizardPlugins : public QObject {
    Q_OBJECT

private slots:
    // Each row is run and reported as a separate test, so one combination that does not fit leaves
    // the other rows to be checked all the same.
    void each_wizard_page_fits_data() { add_theme_language_rows({QStringLiteral("plugins")}); }
    void each_wizard_page_fits() {
        QFETCH(QString, thing);
        QFETCH(QString, theme);
        QFETCH(QString, language);
        check_wizard_page_fits(thing, theme, language);
    }
};

QTEST_MAIN(TestLayoutFitsWizardPlugins)
#include "test_layout_fits_wizard_plugins.moc"
