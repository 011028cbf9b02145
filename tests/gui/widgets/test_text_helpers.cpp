// The helpers that put outside text into rich-text labels: escaping, break opportunities, the
// wrapping label and the callout blocks. Each is checked against what Qt finally renders, so a
// name like "<img src=x>" is proven to show as its own characters.
#include "gui/widgets/text_helpers.h"

#include <QLabel>
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>

using namespace orvenmark;

namespace {

// Zero-width space, the character that &#8203; turns into once Qt has parsed the HTML (0x200B is
// 8203). Tests strip it from rendered text before comparing with the input.
const QString ZWSP = QStringLiteral("\u200b");

// Runs the HTML through Qt's own parser and returns what a reader would see. Markup that was not
// escaped vanishes from the result, so the comparison with the original text fails.
QString rendered(const QString& html) {
    QTextDocument doc;
    doc.setHtml(html);
    return doc.toPlainText();
}

// Each rendered block as "pill:<text>" and "text:<text>" runs, told apart by their background.
QList<QStringList> callout_runs(const QString& html, const QColor& pill_background) {
    QTextDocument doc;
    doc.setHtml(html);
    QList<QStringList> blocks;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        QStringList runs;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QString text = fragment.text().trimmed();
            // Fragments that trim to nothing are dropped, so padding around a pill doesn't count
            // as a run of its own.
            if (text.isEmpty()) {
                continue;
            }
            // A fragment without a background still has a brush whose color() is black, so the
            // brush style is checked as well as the colour. Otherwise plain text would pass for a
            // pill if black were the colour asked for.
            const bool pill = fragment.charFormat().background().color() == pill_background &&
                              fragment.charFormat().background().style() != Qt::NoBrush;
            runs << (pill ? QStringLiteral("pill:") : QStringLiteral("text:")) + text;
        }
        // Blocks with nothing visible in them are left out, so the expected lists name just the
        // lines a reader sees.
        if (!runs.isEmpty()) {
            blocks << runs;
        }
    }
    return blocks;
}

// Each text can go wrong in its own way: tags, quotes, references that must not be decoded, arg()
// placeholders, path separators, non-ASCII names. Keep line breaks and runs of spaces out of new
// entries, because HTML collapses them and the rendered text would no longer equal the input.
QStringList hostile_texts() {
    return {QStringLiteral("<img src=x>"),
            QStringLiteral("<b>bold</b> & \"quoted\" 'single'"),
            QStringLiteral("&lt;already escaped&gt; &amp; &#60;"),
            QStringLiteral("<script>alert(1)</script>"),
            QStringLiteral("%1 %2 %L1 50%"),
            QStringLiteral("C:\\Users\\me\\<name>.json"),
            QStringLiteral("ユーザー/ワークフロー_(1).json")};
}

}  // namespace

// The escaping tests compare exact HTML; the others read back what a QTextDocument or QLabel makes
// of it, so the helpers may change their markup as long as the visible result holds. The labels
// need a full QApplication, hence QTEST_MAIN below.
class TestTextHelpers : public QObject {
    Q_OBJECT

private slots:
    void html_escape_covers_the_five_characters_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("escaped");
        QTest::newRow("tag") << "<img src=x>"
                             << "&lt;img src=x&gt;";
        QTest::newRow("quotes and ampersand") << "a&b \"c\" 'd'"
                                              << "a&amp;b &quot;c&quot; &#x27;d&#x27;";
        // Text that already looks escaped is escaped again: "&lt;" becomes "&amp;lt;", which a
        // reader sees as the four characters "&lt;".
        QTest::newRow("already escaped stays literal") << "&lt;"
                                                       << "&amp;lt;";
        // Escaping doesn't touch "%1", so a caller that chains another QString::arg() after
        // inserting such text would still substitute into it.
        QTest::newRow("placeholders untouched") << "%1%2"
                                                << "%1%2";
        QTest::newRow("empty") << ""
                               << "";
    }
    void html_escape_covers_the_five_characters() {
        QFETCH(QString, text);
        QFETCH(QString, escaped);
        QCOMPARE(gui::html_escape(text), escaped);
    }

    void break_friendly_text_breaks_after_separators_only_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("html");
        // The break as it stands in the HTML source, before parsing turns it into the ZWSP
        // character.
        const QString b = QStringLiteral("&#8203;");
        QTest::newRow("file name") << "a/b_c.json"
                                   << "a/" + b + "b_" + b + "c." + b + "json";
        QTest::newRow("all seven") << "/\\_-.()"
                                   << "/" + b + "\\" + b + "_" + b + "-" + b + "." + b + "(" + b + ")" + b;
        // Escaping removes the angle brackets, which leaves the slash as the one separator: "</b>"
        // ends up as "&lt;/", a break, then "b&gt;".
        QTest::newRow("bold tag") << "<b>x</b>"
                                  << "&lt;b&gt;x&lt;/" + b + "b&gt;";
        // A break inside "&#x27;" would split the reference, and Qt would show its pieces instead
        // of the quote.
        QTest::newRow("quote reference has no break inside") << "'a'"
                                                             << "&#x27;a&#x27;";
        // QCOMPARE takes a null and an empty QString as equal, so this row asks for no markup at
        // all, not for a null result.
        QTest::newRow("null text") << QString() << "";
    }
    void break_friendly_text_breaks_after_separators_only() {
        QFETCH(QString, text);
        QFETCH(QString, html);
        QCOMPARE(gui::break_friendly_text(text), html);
    }

    void outside_text_renders_as_its_own_characters() {
        for (const QString& text : hostile_texts()) {
            QCOMPARE(rendered(gui::html_escape(text)), text);
            // The breaks are real characters in the rendered text, so they are removed first; none
            // of the inputs contains one itself.
            QCOMPARE(rendered(gui::break_friendly_text(text)).remove(ZWSP), text);
        }
    }

    void a_long_name_wraps_inside_a_narrow_label() {
        QLabel label;
        label.setWordWrap(true);
        gui::set_wrapping_label_text(&label,
                                     QStringLiteral("very_long_workflow_name_without_any_spaces_v2.json"));
        const int one_line = label.fontMetrics().height();
        // The name has 50 characters and no space, so it can be more than two lines tall at 120 px
        // only if the label broke it somewhere inside.
        QVERIFY2(label.heightForWidth(120) > 2 * one_line, "no break opportunity was honoured");
    }

    void wrapping_label_shows_and_tooltips_the_text_literally() {
        for (const QString& text : hostile_texts()) {
            QLabel label;
            gui::set_wrapping_label_text(&label, text);
            QCOMPARE(label.textFormat(), Qt::RichText);
            QCOMPARE(rendered(label.text()).remove(ZWSP), text);
            // Qt decides per tooltip whether to render it as HTML.
            const QString tip = label.toolTip();
            // Both branches give what the user reads: text that Qt takes for HTML is rendered
            // first, other text is compared as it stands.
            QCOMPARE(Qt::mightBeRichText(tip) ? rendered(tip) : tip, text);
        }
        QLabel plain;
        gui::set_wrapping_label_text(&plain, QStringLiteral("My workflow"));
        QCOMPARE(plain.toolTip(), QStringLiteral("My workflow"));
        // Setting a null text on a label already in use must clear its old tooltip too, not just
        // the visible text.
        gui::set_wrapping_label_text(&plain, QString());
        QCOMPARE(plain.text(), QString());
        QCOMPARE(plain.toolTip(), QString());
    }

    void callout_lines_become_pills_bullets_and_plain_blocks_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<QStringList>>("blocks");
        QTest::newRow("head and body")
            << "Prompt: not mapped" << QList<QStringList>{{"pill:Prompt", "text:not mapped"}};
        QTest::newRow("split at the first colon") << "a:b:c" << QList<QStringList>{{"pill:a", "text:b:c"}};
        QTest::newRow("bullet") << "\u2022 Seed stays fixed"
                                << QList<QStringList>{{"text:\u2022", "text:Seed stays fixed"}};
        // The colon decides before the bullet does, so the mark becomes part of the pill's text.
        QTest::newRow("bullet with a colon is a pill")
            << "\u2022 Seed: fixed" << QList<QStringList>{{"pill:\u2022 Seed", "text:fixed"}};
        QTest::newRow("plain") << "Nothing to map" << QList<QStringList>{{"text:Nothing to map"}};
        // "\n", "\r\n" and a lone "\r" each end a line. The input splits into "  A: 1", an empty
        // line, one of spaces, "B: 2" and "plain  "; the blank ones are dropped and the rest
        // trimmed.
        QTest::newRow("blank lines and mixed line ends")
            << "  A: 1\n\n   \r\nB: 2\rplain  "
            << QList<QStringList>{{"pill:A", "text:1"}, {"pill:B", "text:2"}, {"text:plain"}};
        QTest::newRow("hostile head and body")
            << "<b>x</b>: <img src=y> 50%1" << QList<QStringList>{{"pill:<b>x</b>", "text:<img src=y> 50%1"}};
    }
    void callout_lines_become_pills_bullets_and_plain_blocks() {
        QFETCH(QString, text);
        QFETCH(QList<QStringList>, blocks);
        // The colour is the info tone's pill background, which is how callout_runs() recognises a
        // pill.
        QCOMPARE(callout_runs(gui::format_callout_html(text, "info"), QColor("#1a2230")), blocks);
    }

    void callout_of_blank_text_is_empty() {
        QCOMPARE(gui::format_callout_html(QString()), QString());
        QCOMPARE(gui::format_callout_html(QStringLiteral(" \n\t \n")), QString());
    }

    void callout_tone_picks_the_palette_data() {
        QTest::addColumn<QString>("tone");
        QTest::addColumn<QColor>("pill_background");
        QTest::addColumn<QColor>("body");
        QTest::newRow("info") << "info" << QColor("#1a2230") << QColor("#c7c7c7");
        QTest::newRow("warn") << "warn" << QColor("#3b2818") << QColor("#d9c8a7");
        QTest::newRow("ok") << "ok" << QColor("#1b2d20") << QColor("#cde7d4");
        QTest::newRow("unknown falls back to info") << "danger" << QColor("#1a2230") << QColor("#c7c7c7");
        QTest::newRow("empty falls back to info") << "" << QColor("#1a2230") << QColor("#c7c7c7");
    }
    void callout_tone_picks_the_palette() {
        QFETCH(QString, tone);
        QFETCH(QColor, pill_background);
        QFETCH(QColor, body);
        const QString html =
            gui::format_callout_html(QStringLiteral("Model: missing\nDownload it first"), tone);
        // This checks the pill colour as well as the split: with another background the first run
        // would come back as "text:Model".
        QCOMPARE(callout_runs(html, pill_background),
                 (QList<QStringList>{{"pill:Model", "text:missing"}, {"text:Download it first"}}));
        QTextDocument doc;
        doc.setHtml(html);
        // The last block is the line without a colon, so its first fragment carries the tone's
        // body colour and not that of a pill.
        const QTextBlock last = doc.lastBlock();
        QCOMPARE(last.begin().fragment().charFormat().foreground().color(), body);
    }
};

QTEST_MAIN(TestTextHelpers)
#include "test_text_helpers.moc"
