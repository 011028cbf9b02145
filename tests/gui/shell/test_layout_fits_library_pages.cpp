// The Workflows and Updates pages fit their window (layout_fits_fixture.h).
#include "layout_fits_fixture.h"

using namespace layout_fits;

class TestLayoutFitsLibraryPages : public QObject {
    Q_OBJECT

private slots:
    // Supplies the rows for each_page_fits, which Qt Test pairs with this slot by the _data
    // suffix; renaming one without the other leaves the test without its rows.
    void each_page_fits_data() {
        add_theme_language_rows({QStringLiteral("workflows"), QStringLiteral("updates")});
    }
    void each_page_fits() {
        QFETCH(QString, thing);
        QFETCH(QString, theme);
        QFETCH(QString, language);
        check_page_fits(thing, theme, language);
    }
};

QTEST_MAIN(TestLayoutFitsLibraryPages)
#include "test_layout_fits_library_pages.moc"
