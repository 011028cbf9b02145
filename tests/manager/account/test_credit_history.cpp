/*
 * Exercises the credit_history functions that turn a server reply into transaction records, hide
 * superseded rows, build the label, detail, time and money texts, page the list, cache it per
 * account in the config document and export it as CSV. The table-driven cases come in pairs: a
 * slot ending in _data fills a table, and Qt Test runs the slot of the same name once for each row
 * of it. The cases share just the row() builder and a fixed time zone. Each builds its own
 * records, documents and temporary homes, so none depends on another having run.
 */
#include "manager/account/credit_history.h"
#include "testkit/file_size_limit.h"
#include "testkit/temp_home.h"

#include <QtTest>

using namespace orvenmark;
using credit_history::Transaction;
using credit_history::Transactions;
using support::Json;

namespace {

// Sets only the fields that the cases vary. Tests that need an id, workflow key, creation time or
// balance set it on the returned record. Metadata defaults to an empty object, not to JSON null.
Transaction row(const std::string& type, const std::string& job = {}, long long amount = 0,
                Json metadata = Json::object()) {
    Transaction t;
    t.type = type;
    t.job_id = job;
    t.amount = amount;
    t.metadata = std::move(metadata);
    return t;
}

// A fixed zone keeps the expected texts independent of the machine's own setting. Berlin is UTC+1
// in winter and UTC+2 in summer, and the time cases use a date from each.
const QTimeZone kBerlin("Europe/Berlin");

}  // namespace

// Qt Test finds the cases through the meta-object, so a new case has to be a private slot to be
// run at all.
class TestCreditHistory : public QObject {
    Q_OBJECT
private slots:
    // Each row: "type:job" in order; the kept rows by index.
    void superseded_rows_are_hidden_data() {
        // QFETCH looks a column up by name and type, so both must match the variables in the slot
        // that reads the table.
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QList<int>>("kept");
        QTest::newRow("reservation and capture")
            << QStringList{"reservation:j1", "capture:j1"} << QList<int>{1};
        // The capture outranks the release as well as the reservation, so of the three rows only
        // index 1 stays. With no capture, as in the next case, the release is the row that stays.
        QTest::newRow("reservation, capture, release")
            << QStringList{"reservation:j1", "capture:j1", "release:j1"} << QList<int>{1};
        QTest::newRow("reservation and release")
            << QStringList{"reservation:j1", "release:j1"} << QList<int>{1};
        QTest::newRow("reservation and refund")
            << QStringList{"reservation:j1", "refund:j1"} << QList<int>{1};
        // Rows are matched by job id: the capture of j2 does not close the reservation of j1, so
        // both stay visible.
        QTest::newRow("open reservation") << QStringList{"reservation:j1", "capture:j2"} << QList<int>{0, 1};
        QTest::newRow("no job id always shows")
            << QStringList{"reservation:", "capture:", "release:", "purchase:"} << QList<int>{0, 1, 2, 3};
    }
    void superseded_rows_are_hidden() {
        QFETCH(QStringList, rows);
        QFETCH(QList<int>, kept);
        Transactions list;
        for (const QString& r : rows) {
            // Splitting keeps empty parts, so "purchase:" gives a type and an empty job id. Every
            // table row needs its colon, or parts[1] would be out of range.
            const QStringList parts = r.split(QLatin1Char(':'));
            list.push_back(row(parts[0].toStdString(), parts[1].toStdString()));
            // The id is the row's index in the input (the first row gets "0"), which lets the
            // surviving records be compared with the expected indexes, order included.
            list.back().id = std::to_string(list.size() - 1);
        }
        QList<int> shown;
        for (const Transaction& t : credit_history::displayable_transactions(list)) shown << std::stoi(t.id);
        QCOMPARE(shown, kept);
    }

    // What the reply delivers becomes records of fixed shape; a second pass changes nothing.
    void normalising_the_reply() {
        Json list = Json::array();
        // Each field arrives in an awkward form: a numeric id, padded mixed-case type, amount as
        // text, null job id and metadata of the wrong type. Fractions are cut toward zero, so
        // "-250.5" becomes -250 and not -251.
        list.push_back(Json{{"id", 7},
                            {"type", " Capture "},
                            {"amount", "-250.5"},
                            {"balance_after", 1000.5},
                            {"job_id", nullptr},
                            {"metadata", "not an object"},
                            {"created_at", " 2024-05-01T10:00:00Z "}});
        // An element that is not an object is dropped, while the next one, whose amount is
        // unreadable, is kept with amount 0. Three elements therefore give two records.
        list.push_back("not an object");
        list.push_back(Json{{"type", "purchase"}, {"amount", "lots"}});
        const Transactions once = credit_history::normalize_transactions(list);
        QCOMPARE(once.size(), std::size_t(2));
        QCOMPARE(once[0].id, std::string("7"));
        QCOMPARE(once[0].type, std::string("capture"));
        QCOMPARE(once[0].amount, -250LL);
        QCOMPARE(once[0].balance_after, 1000LL);
        QCOMPARE(once[0].job_id, std::string());
        QVERIFY(once[0].metadata.is_object() && once[0].metadata.empty());
        QCOMPARE(once[0].created_at, std::string("2024-05-01T10:00:00Z"));
        QCOMPARE(once[1].amount, 0LL);
        QCOMPARE(credit_history::normalize_transactions(credit_history::to_json(once)), once);

        Json many = Json::array();
        // The cap keeps the front of the list: of ids 0 to 599 the last one left is 499.
        for (int i = 0; i < 600; ++i) many.push_back(Json{{"id", i}});
        const Transactions capped = credit_history::normalize_transactions(many);
        QCOMPARE(capped.size(), credit_history::MAX_TRANSACTIONS);
        QCOMPARE(capped.back().id, std::string("499"));
    }

    void labels_and_details_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("workflow");
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("detail");
        // The label drops the "Image To Video" ending from the workflow name given in the test
        // below. Captured and reserved credits differ here, so the detail shows both.
        QTest::newRow("capture with model and app")
            << "capture"
            << "alpha_i2v"
            << R"({"program":"houdini","captured_credits":250,"reserved_credits":300})"
            << "Render finalized with Alpha 2.1 in Houdini"
            << "final cost 250 credits • reserved 300 credits";
        // The text "250" and the number 250 count as equal, so the reserved part is left out
        // instead of repeating the cost.
        QTest::newRow("capture, same reservation") << "capture"
                                                   << ""
                                                   << R"({"captured_credits":"250","reserved_credits":250})"
                                                   << "Render finalized"
                                                   << "final cost 250 credits";
        // The key is missing from the name table, so its readable slug is used. The blank program
        // does not count as an app and dcc supplies it instead.
        QTest::newRow("unknown workflow key is a slug")
            << "reservation"
            << "studio_pro-lite"
            << R"({"dcc":"C4D","program":" ","reserved_credits":40})"
            << "Reserved with Studio Pro Lite in Cinema 4D"
            << "reserved 40 credits";
        QTest::newRow("unknown app is a slug") << "release"
                                               << ""
                                               << R"({"app":"my_tool","released_credits":60})"
                                               << "Unused balance returned in My Tool"
                                               << "released 60 credits";
        QTest::newRow("name without a suffix") << "refund"
                                               << "beta"
                                               << R"({"reason":" too slow "})"
                                               << "Balance refunded with Beta Edit Pro"
                                               << "too slow";
        // A top-up names neither workflow nor app, even though both are present in the record.
        QTest::newRow("purchase") << "purchase"
                                  << "alpha_i2v"
                                  << R"({"program":"maya"})"
                                  << "Balance top-up"
                                  << "";
        QTest::newRow("bonus") << "bonus"
                               << ""
                               << "{}"
                               << "Bonus balance"
                               << "";
        QTest::newRow("adjustment") << "adjustment"
                                    << ""
                                    << "{}"
                                    << "Balance adjustment"
                                    << "";
        QTest::newRow("other type") << "manual_credit_fix"
                                    << ""
                                    << "{}"
                                    << "Manual Credit Fix"
                                    << "";
        QTest::newRow("empty type") << ""
                                    << ""
                                    << "{}"
                                    << "Activity"
                                    << "";
    }
    void labels_and_details() {
        QFETCH(QString, type);
        QFETCH(QString, workflow);
        QFETCH(QString, metadata);
        QFETCH(QString, label);
        QFETCH(QString, detail);
        const credit_history::WorkflowNames names = {{"alpha_i2v", "Alpha 2.1 Image To Video"},
                                                     {"beta", "Beta Edit Pro"}};
        // The amount of -300 is the same for every row and differs from the 250 captured in the
        // metadata, so a detail text built from the wrong source would show up.
        Transaction t = row(type.toStdString(), "j1", -300, Json::parse(metadata.toStdString()));
        t.workflow_key = workflow.toStdString();
        QCOMPARE(QString::fromStdString(credit_history::label(t, names)), label);
        QCOMPARE(QString::fromStdString(credit_history::detail_text(t)), detail);
    }

    void amounts_reasons_and_slugs() {
        const Transaction capture = row("capture", "j1", -300, Json{{"captured_credits", 250}});
        // Captured credits are stored as a positive cost while debits are negative, so 250
        // replaces -300 as -250. A captured value of 0 falls back to the row's amount, and rows of
        // another type ignore the field.
        QCOMPARE(credit_history::effective_amount(capture), -250LL);
        QCOMPARE(credit_history::effective_amount(row("capture", "j1", -300, Json{{"captured_credits", 0}})),
                 -300LL);
        QCOMPARE(
            credit_history::effective_amount(row("reservation", "j1", -300, Json{{"captured_credits", 250}})),
            -300LL);

        // Long reasons are cut to 120 characters before the three dots are added, giving 123 in
        // all.
        const std::string reason(200, 'x');
        QCOMPARE(credit_history::detail_text(row("refund", "", 0, Json{{"reason", reason}})),
                 std::string(120, 'x') + "...");

        QCOMPARE(credit_history::readable_slug(" model_x-1.1 "), std::string("Model X 1.1"));
        // A letter that follows a digit is capitalised too. In the next check a run of separators
        // collapses into a single space.
        QCOMPARE(credit_history::readable_slug("abc4d"), std::string("Abc4D"));
        QCOMPARE(credit_history::readable_slug("a//b__c"), std::string("A B C"));
    }

    void time_text_data() {
        QTest::addColumn<QString>("created");
        QTest::addColumn<QString>("shown");
        QTest::newRow("utc") << "2024-05-01T10:00:00Z"
                             << "2024-05-01 12:00";
        QTest::newRow("no offset is utc") << "2024-05-01T10:00:00"
                                          << "2024-05-01 12:00";
        // The offset has to be honoured: 23:30+01:00 is 22:30 UTC and 23:30 again in Berlin. Read
        // as UTC it would show 00:30 on the next day.
        QTest::newRow("offset") << "2024-01-01T23:30:00+01:00"
                                << "2024-01-01 23:30";
        QTest::newRow("fraction") << "2024-05-01T10:00:00.123Z"
                                  << "2024-05-01 12:00";
        // Text that cannot be parsed is shown unchanged; only an empty value gets the placeholder.
        QTest::newRow("not a date") << "yesterday"
                                    << "yesterday";
        QTest::newRow("empty") << ""
                               << "Unknown time";
    }
    void time_text() {
        QFETCH(QString, created);
        QFETCH(QString, shown);
        QCOMPARE(QString::fromStdString(credit_history::time_text(created.toStdString(), kBerlin)), shown);
    }

    void paging() {
        // Pages hold 50 entries, so 120 entries split into 50, 50 and 20, and offset 100 is page 3
        // of 3.
        auto page = credit_history::page_at(120, 0);
        QCOMPARE(page.count, std::size_t(50));
        QVERIFY(!page.has_previous() && page.has_next());
        page = credit_history::page_at(120, 100);
        QCOMPARE(page.count, std::size_t(20));
        QCOMPARE(page.number(), std::size_t(3));
        QCOMPARE(page.pages(), std::size_t(3));
        QVERIFY(page.has_previous() && !page.has_next());
        // An offset past a shorter list moves to its last page.
        page = credit_history::page_at(30, 100);
        QCOMPARE(page.offset, std::size_t(0));
        QCOMPARE(page.count, std::size_t(30));
        // 101 entries need a third page for the last one, so offset 150 moves back to 100, not to
        // 50.
        page = credit_history::page_at(101, 150);
        QCOMPARE(page.offset, std::size_t(100));
        // An empty list has page number 0 of 0, so callers must not expect numbering to start at 1
        // here.
        page = credit_history::page_at(0, 50);
        QCOMPARE(page.offset, std::size_t(0));
        QCOMPARE(page.number(), std::size_t(0));
        QCOMPARE(page.pages(), std::size_t(0));
    }

    // One entry per account; the others, and the older bare-list form, stay readable and untouched.
    void cache_per_account() {
        config::ConfigDocument doc = Json::object();
        QCOMPARE(credit_history::cache_key(doc), std::string("default"));
        doc[credit_history::KEY_CACHE] =
            Json{{"other@x.io", Json::array({Json{{"id", "o1"}}})}, {"a@x.io", 5}};
        doc["remembered_login_email"] = " Remembered@X.io ";
        QCOMPARE(credit_history::cache_key(doc), std::string("remembered@x.io"));
        // The license email takes precedence over the remembered login, which is still in the
        // document. Both are trimmed and lower-cased to form the key.
        doc["license"] = Json{{"email", " A@x.io "}, {"key", "k"}};
        QCOMPARE(credit_history::cache_key(doc), std::string("a@x.io"));
        QVERIFY(credit_history::cached_transactions(doc).empty());

        credit_history::put_cache_entry(doc, {row("purchase", "", 500)}, "usd", "10:15");
        // This reference points into doc, so it is used only before the cache value is replaced
        // further down.
        const Json& cache = doc[credit_history::KEY_CACHE];
        QCOMPARE(cache["a@x.io"]["currency"], Json("usd"));
        QCOMPARE(cache["a@x.io"]["updated_at"], Json("10:15"));
        QCOMPARE(cache["other@x.io"], Json::array({Json{{"id", "o1"}}}));
        QCOMPARE(credit_history::cached_transactions(doc).at(0).amount, 500LL);

        doc["license"]["email"] = "other@x.io";
        QCOMPARE(credit_history::cached_transactions(doc).at(0).id, std::string("o1"));
        doc[credit_history::KEY_CACHE] = "broken";
        QVERIFY(credit_history::cached_transactions(doc).empty());
        // Writing an entry replaces a cache value that is not an object, so a damaged cache
        // recovers on the next store.
        credit_history::put_cache_entry(doc, {}, "EUR", "");
        QVERIFY(doc[credit_history::KEY_CACHE].is_object());
    }

    void workflow_names_from_the_manifest() {
        testkit::TempHome home;
        // The file starts with a byte order mark, which the reader must skip. Entries with a blank
        // id, an empty name or a non-object value are ignored, and for the repeated id "a" the
        // trimmed local name wins.
        const auto path = home.write(
            "manifest.json",
            "\xEF\xBB\xBF"
            R"({"workflows":[{"id":"a","name":"First"},{"id":" ","name":"x"},{"id":"b","name":""},"junk"],
                "local_workflows":[{"id":"a","name":" Second "},{"id":"c","name":"Third"}]})");
        const credit_history::WorkflowNames names = credit_history::read_workflow_names(path);
        QCOMPARE(names, (credit_history::WorkflowNames{{"a", "Second"}, {"c", "Third"}}));
        QVERIFY(credit_history::read_workflow_names(home.write("bad.json", "{")).empty());
        QVERIFY(credit_history::read_workflow_names(home.home() / "missing.json").empty());
    }

    void csv_file_name() {
        const QDate day(2026, 3, 9);
        QCOMPARE(credit_history::csv_file_name("Jane.Doe+1@Example.io", day),
                 std::string("orvenmark-billing-history-jane-doe-1-example-io-20260309.csv"));
        QCOMPARE(credit_history::csv_file_name("default", day),
                 std::string("orvenmark-billing-history-default-20260309.csv"));
        // When no usable character is left, a fixed word keeps the name part from being empty.
        QCOMPARE(credit_history::csv_name_part("@@"), std::string("account"));
    }

    // The exact bytes: BOM, CRLF, quoting only where needed, formula cells neutralised, our own
    // signed amounts kept.
    void csv_bytes() {
        Transaction capture =
            row("capture", "j1", -300, Json{{"captured_credits", 250}, {"reserved_credits", 300}});
        // In the expected row the display amount uses the 250 captured credits (-2,50€), while the
        // raw amount keeps the recorded -300 (-3,00€).
        capture.created_at = "2024-05-01T10:00:00Z";
        capture.balance_after = 1200;
        capture.workflow_key = "alpha_i2v";
        Transaction refund =
            row("refund", "=HYPERLINK(\"x\")", 500, Json{{"reason", "@risk, \"quoted\"\nline"}});
        // This is no date, so the time text passes it through unchanged and the cell starts with a
        // minus. It must get the apostrophe, whereas the amounts, which also start with a sign,
        // must not.
        refund.created_at = "-1+1";
        refund.balance_after = -100;
        const credit_history::WorkflowNames names = {{"alpha_i2v", "Alpha, the \"best\""}};
        const std::string text = credit_history::csv_text({capture, refund}, "EUR", names, kBerlin);
        // The byte order mark needs its own literal: the "c" of created_at is a hex digit and
        // would otherwise be read as part of the last escape.
        const std::string expected =
            "\xEF\xBB\xBF"
            "created_at,type,label,details,display_amount,raw_amount,balance_after,job_id,currency,captured_"
            "credits,"
            "reserved_credits,released_credits,reason\r\n"
            "2024-05-01 12:00,capture,\"Render finalized with Alpha, the \"\"best\"\"\",final cost 250 "
            "credits • reserved 300 "
            "credits,\"-2,50€\",\"-3,00€\",\"12,00€\",j1,EUR,250,300,,\r\n"
            "'-1+1,refund,Balance refunded,\"'@risk, \"\"quoted\"\"\nline\",\"+5,00€\",\"+5,00€\",\"-1,00€\","
            "\"'=HYPERLINK(\"\"x\"\")\",EUR,,,,\"'@risk, \"\"quoted\"\"\nline\"\r\n";
        // Comparing record by record gives a readable failure. The quoted line break is a bare LF,
        // so it does not split a record. The byte comparison afterwards also covers what the
        // conversion to QString can lose, such as the leading mark.
        QCOMPARE(QString::fromStdString(text).split(QStringLiteral("\r\n")),
                 QString::fromStdString(expected).split(QStringLiteral("\r\n")));
        QVERIFY(text == expected);
    }

    // Every money form we write stays a number in a spreadsheet; a currency code from the server
    // that would start a formula is still guarded.
    void csv_amount_forms_data() {
        QTest::addColumn<QString>("currency");
        QTest::addColumn<long long>("cents");
        QTest::addColumn<QString>("cell");
        // The decimal comma is what forces the quotes; the dollar forms have no comma and stay
        // bare.
        QTest::newRow("euro credit") << "EUR" << 100LL << "\"+1,00€\"";
        QTest::newRow("euro debit") << "EUR" << -100LL << "\"-1,00€\"";
        QTest::newRow("dollar credit") << "USD" << 100LL << "+$1.00";
        QTest::newRow("dollar debit") << "USD" << -100LL << "$-1.00";
        QTest::newRow("pound credit") << "GBP" << 123456LL << "\"+£1,234.56\"";
        QTest::newRow("code credit") << "chf" << 100LL << "+CHF 1.00";
        QTest::newRow("code debit") << "CHF" << -100LL << "CHF -1.00";
        // For a credit the plus comes before the code, for a debit the code comes first, so the
        // two formula rows test the guard at different first characters.
        QTest::newRow("formula code") << "=1+1" << 100LL << "'+=1+1 1.00";
        QTest::newRow("formula code debit") << "-1+1" << -100LL << "'-1+1 -1.00";
    }
    void csv_amount_forms() {
        QFETCH(QString, currency);
        QFETCH(long long, cents);
        QFETCH(QString, cell);
        // Without captured credits the display and raw amounts are equal, so the same cell must
        // appear twice in a row. The commas around it in the check pin the whole cell.
        Transaction t = row("refund", "j", cents, Json::object());
        t.created_at = "2024-05-01T10:00:00Z";
        const std::string text = credit_history::csv_text({t}, currency.toStdString(), {}, kBerlin);
        const QString line = QString::fromStdString(text).split(QStringLiteral("\r\n")).at(1);
        QVERIFY2(line.contains(QStringLiteral(",") + cell + QStringLiteral(",") + cell + QStringLiteral(",")),
                 qPrintable(line));
    }

    // A write that fails midway leaves the old file byte-identical and no temporary file behind.
    void failed_csv_write_keeps_the_old_file() {
        testkit::TempHome home;
        const auto path = home.write("Desktop/history.csv", "old content");
        {
            // The limit of 4 bytes is far below the 100 being written, so the write breaks off
            // partway. The inner block ends the limit's lifetime before the directory is inspected
            // and written again.
            testkit::ScopedFileSizeLimit limit(4);
            QVERIFY_THROWS_EXCEPTION(std::system_error,
                                     credit_history::write_csv(path, std::string(100, 'x')));
        }
        QCOMPARE(testkit::read_file(path), std::string("old content"));
        // The target must be the only entry in its directory; a leftover temporary file would
        // raise the count.
        QCOMPARE(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1L);
        credit_history::write_csv(path, "new");
        QCOMPARE(testkit::read_file(path), std::string("new"));
    }
};

// The guiless main creates a QCoreApplication, so these tests run without a display.
QTEST_GUILESS_MAIN(TestCreditHistory)
#include "test_credit_history.moc"
