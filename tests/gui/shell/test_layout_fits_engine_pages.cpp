// The Engine and Applications pages fit their window (layout_fits_fixture.h).
#include "layout_fits_fixture.h"

using namespace layout_fits;

class TestLayoutFitsEnginePages : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this first, then runs each_page_fits once for each row added here; the names
    // and types fetched there must match the columns of these rows.
    void each_page_fits_data() {
        add_theme_language_rows({QStringLiteral("engine"), QStringLiteral("applications")});
    }
    void each_page_fits() {
        QFETCH(QString, thing);
        QFETCH(QString, theme);
        QFETCH(QString, language);
        check_page_fits(thing, theme, language);
    }
};

QTEST_MAIN(TestLayoutFitsEnginePages)
#include "test_layout_fits_engine_pages.moc"
