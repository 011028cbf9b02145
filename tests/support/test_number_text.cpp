/*
 * Exercises parse_number and fixed_decimals, mainly through tables: Qt Test calls a _data slot
 * first, then runs the slot of the same name once per row, where QFETCH reads the columns by name.
 * The locale set up at the start stays in force for all the cases, since setlocale acts on the
 * whole process. Parsing has to accept or refuse the text as a whole, and formatting has to give
 * the same digits in every locale.
 */
#include "support/number_text.h"

#include <QtTest>

#include <clocale>
#include <cmath>
#include <limits>

using namespace orvenmark::support;

// Lets the optional be held in a QVariant, which is how Qt Test stores table cells.
Q_DECLARE_METATYPE(std::optional<double>)

// Runs under a decimal-comma C locale when the machine has one, as the application does for a
// German user, so a helper that fell back to strtod or printf would read or write "2,5".
class TestNumberText : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
            // setlocale returns null for a locale that is not installed, so the loop tries the
            // next name. If all three fail, the locale stays as it was and the tests still run.
            if (std::setlocale(LC_ALL, name)) break;
        }
    }
    void cleanupTestCase() { std::setlocale(LC_ALL, "C"); }

    void parse_number_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<double>>("expected");
        const std::optional<double> none;
        QTest::newRow("integer") << "3" << std::optional<double>(3.0);
        QTest::newRow("dot decimals") << "3.5" << std::optional<double>(3.5);
        QTest::newRow("blanks and plus") << "  +2.25\n" << std::optional<double>(2.25);
        QTest::newRow("negative") << "-0.5" << std::optional<double>(-0.5);
        QTest::newRow("exponent") << "1e3" << std::optional<double>(1000.0);
        QTest::newRow("leading dot") << ".5" << std::optional<double>(0.5);
        QTest::newRow("comma decimals") << "2,5" << none;
        QTest::newRow("trailing text") << "3.5 credits" << none;
        QTest::newRow("two signs") << "+-1" << none;
        QTest::newRow("sign only") << "-" << none;
        QTest::newRow("blank") << "  " << none;
        QTest::newRow("hex") << "0x10" << none;
        // A double ends near 1.8e308, so this overflows and must give no value, although the text
        // "-inf" is accepted below.
        QTest::newRow("too large") << "1e999" << none;
    }
    void parse_number() {
        QFETCH(QString, text);
        QFETCH(std::optional<double>, expected);
        // Qualified because inside the class the plain name finds this slot, which hides the
        // helper.
        const std::optional<double> got = orvenmark::support::parse_number(text.toStdString());
        // Comparing presence first makes the dereferences below valid, as QCOMPARE leaves the slot
        // on a mismatch.
        QCOMPARE(got.has_value(), expected.has_value());
        if (expected) QCOMPARE(*got, *expected);
    }

    void parse_number_special_values() {
        const auto inf = orvenmark::support::parse_number("-inf");
        QVERIFY(inf && std::isinf(*inf) && *inf < 0);
        const auto nan = orvenmark::support::parse_number("nan");
        QVERIFY(nan && std::isnan(*nan));
    }

    void fixed_decimals_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one decimal") << 2.5 << 1 << "2.5";
        QTest::newRow("pads") << 3.0 << 1 << "3.0";
        QTest::newRow("rounds as printf") << 0.25 << 1 << "0.2";  // 0.25 is exact: half to even
        QTest::newRow("rounds up") << 0.26 << 1 << "0.3";
        QTest::newRow("negative") << -1.75 << 2 << "-1.75";
        // 2.5 is exact in binary, so this is a tie and goes to the even digit 2.
        QTest::newRow("no decimals") << 2.5 << 0 << "2";
        QTest::newRow("large") << 1234567.0 << 1 << "1234567.0";
    }
    void fixed_decimals() {
        QFETCH(double, value);
        QFETCH(int, decimals);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(orvenmark::support::fixed_decimals(value, decimals)), expected);
    }

    void fixed_decimals_huge_value() {
        const std::string text = orvenmark::support::fixed_decimals(std::numeric_limits<double>::max(), 1);
        // The largest double, about 1.8e308, has 309 digits before the point; ".0" adds two,
        // giving 311.
        QCOMPARE(text.size(), std::size_t(311));
        QVERIFY(text.ends_with(".0"));
    }
};

QTEST_GUILESS_MAIN(TestNumberText)
#include "test_number_text.moc"
