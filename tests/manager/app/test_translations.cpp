// The translation tables and the lookup: fallbacks, language selection, and the tables' shape
// (key sets, key names, what a translation must keep from its English text).
#include "manager/app/translations.h"

#include <QRegularExpression>
#include <QSet>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace orvenmark;
using translations::Table;

namespace {

// The sign-in view's texts exist in English only so far; the other tables fall back to it.
const QStringList ACTIVATION = {"activation.subtitle",
                                "activation.label.email",
                                "activation.label.password",
                                "activation.placeholder.email",
                                "activation.placeholder.password",
                                "activation.btn.login",
                                "activation.btn.web",
                                "activation.btn.reset_password",
                                "activation.status.enter_both",
                                "activation.status.logging_in",
                                "activation.status.success",
                                "activation.status.waiting",
                                "activation.status.browser_opened",
                                "activation.status.connected",
                                "activation.status.web_timeout"};
// 3 keys and the 15 sign-in keys make 18 gaps, so the German table holds 181 - 18 = 163 keys. The
// lists build on one another and are initialised from top to bottom, so their order in the file
// matters.
const QStringList LACKS_DE =
    QStringList{"setup.info.dcc_actions", "setup.info.install_modes", "setup.btn.install_all"} + ACTIVATION;
// 7 more gaps make 25, which leaves 181 - 25 = 156 keys. When a translation is added, its key has
// to leave the list and the table's size in the data rows has to rise.
const QStringList LACKS_OTHERS = LACKS_DE + QStringList{"setup.info.install_eta",
                                                        "setup.info.plugin_install_eta",
                                                        "setup.label.ps",
                                                        "setup.hint.ps",
                                                        "wizard.label.ps",
                                                        "account.checkout.not_opened",
                                                        "account.btn.checkout_opened"};

const Table& english() {
    // at() throws if the English table is absent, so a failed load can't pass for an empty table.
    return translations::TRANSLATIONS().at("en");
}

QSet<QString> keys_of(const Table& table) {
    // Sets allow the key lists to be subtracted from each other in both directions.
    return QSet<QString>(table.keyBegin(), table.keyEnd());
}

// A single "&" on a button becomes a keyboard mnemonic and disappears from the text.
bool has_lone_ampersand(QString text) {
    // The parameter is a copy because remove() edits the string in place. "Download && Install"
    // loses its pair and gives false, while "Decline & Exit" keeps its one sign and gives true.
    return text.remove(QStringLiteral("&&")).contains(QLatin1Char('&'));
}

// Addresses, variables and paths a translator must carry over untouched.
QStringList literal_tokens(const QString& text) {
    // Four alternatives: a web address, a mail address, a variable such as $HOME, and a path that
    // starts with ~/. Web addresses and paths run up to the next white space, so they can pick up
    // punctuation from the sentence.
    static const QRegularExpression re(QStringLiteral(R"(https?://\S+|\S+@\S+\.\w+|\$[A-Z_]+|~/\S*)"));
    QStringList tokens;
    for (auto it = re.globalMatch(text); it.hasNext();) {
        QString token = it.next().captured();
        // Strips closing punctuation one character at a time, in whatever order it comes:
        // "~/models)." becomes "~/models)" and then "~/models". Without this a translation that
        // ends its sentence differently would seem to have lost the path.
        while (token.endsWith(QLatin1Char('.')) || token.endsWith(QLatin1Char(')')) ||
               token.endsWith(QLatin1Char('\''))) {
            token.chop(1);
        }
        tokens << token;
    }
    return tokens;
}

}  // namespace

class TestTranslations : public QObject {
    Q_OBJECT

private slots:
    // First, so the tables are loaded by racing threads rather than by an earlier test.
    void tr_is_safe_while_the_language_changes() {
        // A key that both English and French hold, with different texts, so each reader must see
        // one of exactly two values whichever language is current.
        const QString key = QStringLiteral("setup.btn.reinstall");
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; ++i) {
            readers.emplace_back([&] {
                while (!stop.load()) {
                    const QString text = translations::tr(key);
                    if (text != QStringLiteral("Reinstall") && text != QStringLiteral("Réinstaller")) {
                        // Mismatches are only counted here and are checked on the test thread once
                        // the readers have ended.
                        ++wrong;
                    }
                }
            });
        }
        for (int i = 0; i < 2000; ++i) {
            // Even rounds select English and odd ones French. The last round, 1999, leaves French
            // selected, so the language has to be reset below.
            translations::init_language(i % 2 ? QStringLiteral("fr") : QStringLiteral("en"));
        }
        stop = true;
        // The readers use this function's locals by reference, so they must be joined before it
        // returns and before the count is read.
        for (auto& reader : readers) {
            reader.join();
        }
        QCOMPARE(wrong.load(), 0);
        // The selected language is shared by the whole process, so each test that changes it puts
        // English back for the next one.
        translations::init_language(QStringLiteral("en"));
    }

    void init_language_selects_only_listed_codes_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("selected");
        QTest::newRow("german") << "de"
                                << "de";
        QTest::newRow("polish, last in the list") << "pl"
                                                  << "pl";
        // Codes are compared exactly, so the case has to match.
        QTest::newRow("upper case") << "DE"
                                    << "en";
        QTest::newRow("unlisted") << "xx"
                                  << "en";
        QTest::newRow("empty") << ""
                               << "en";
        // A region suffix is not cut off: "de-AT" selects English, not German.
        QTest::newRow("region suffix") << "de-AT"
                                       << "en";
    }
    void init_language_selects_only_listed_codes() {
        QFETCH(QString, code);
        QFETCH(QString, selected);
        // Starts from Japanese so that falling back to English is a visible change. Starting from
        // English, a call that ignored an unknown code would pass too.
        translations::init_language(QStringLiteral("ja"));
        translations::init_language(code);
        QCOMPARE(translations::current_language(), selected);
        translations::init_language(QStringLiteral("en"));
    }

    void tr_falls_back_to_english_then_to_the_key_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        // The key is one of the gaps in LACKS_OTHERS, so the English text is expected in full.
        QTest::newRow("fr lacks the key")
            << "fr"
            << "setup.info.plugin_install_eta"
            << "Plugin installation is usually quick. It may take a bit longer if "
               "downloads or permissions are involved.";
        QTest::newRow("fr has the key") << "fr"
                                        << "setup.btn.reinstall"
                                        << "Réinstaller";
        QTest::newRow("de lacks the key") << "de"
                                          << "setup.btn.install_all"
                                          << "Re-Install All";
        QTest::newRow("ja has the key") << "ja"
                                        << "common.btn.browse"
                                        << "参照";
        QTest::newRow("unknown key, en") << "en"
                                         << "no.such.key"
                                         << "no.such.key";
        QTest::newRow("unknown key, ru") << "ru"
                                         << "no.such.key"
                                         << "no.such.key";
        // An empty key is handled like any unknown one and comes back unchanged.
        QTest::newRow("empty key") << "en"
                                   << ""
                                   << "";
    }
    void tr_falls_back_to_english_then_to_the_key() {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        translations::init_language(language);
        QCOMPARE(translations::tr(key), expected);
        // The same lookup through the overload for plain C strings, which has to read its argument
        // as UTF-8.
        QCOMPARE(translations::tr(key.toUtf8().constData()), expected);
        translations::init_language(QStringLiteral("en"));
    }

    void an_empty_or_missing_text_falls_back_like_a_missing_key() {
        // Small tables made by hand, so that each fallback step can be reached without depending
        // on the shipped texts.
        const std::map<QString, Table> tables = {
            {"en", {{"a.b.c", "English"}, {"a.b.empty", ""}}},
            {"fr", {{"a.b.c", ""}, {"a.b.d", "Français seulement"}}},
        };
        // French holds the key with an empty text, which counts as missing, so English is used.
        QCOMPARE(translations::translate(tables, "fr", "a.b.c"), QStringLiteral("English"));
        // A text that exists only in French is still used; English is consulted only when the
        // chosen language has nothing.
        QCOMPARE(translations::translate(tables, "fr", "a.b.d"), QStringLiteral("Français seulement"));
        // French lacks the key and the English text is empty, so both steps fail and the key
        // itself is returned.
        QCOMPARE(translations::translate(tables, "fr", "a.b.empty"), QStringLiteral("a.b.empty"));
        // There is no German table at all, which leads to English just as a missing key does.
        QCOMPARE(translations::translate(tables, "de", "a.b.c"), QStringLiteral("English"));
        // With no tables the key is still returned, so the lookup always has something to show.
        QCOMPARE(translations::translate({}, "en", "a.b.c"), QStringLiteral("a.b.c"));
    }

    void parse_table_keeps_strings_and_rejects_non_objects() {
        // The number and the nested object are skipped without failing the parse; only the string
        // entry remains.
        const auto table = translations::parse_table(R"({"a.b.c": "x", "a.b.n": 3, "a.b.o": {"k": "v"}})");
        QVERIFY(table.has_value());
        QCOMPARE(*table, (Table{{"a.b.c", "x"}}));
        QString error;
        // Valid JSON whose root is an array is rejected, with an error text.
        QVERIFY(!translations::parse_table("[\"a\"]", &error).has_value());
        QVERIFY(!error.isEmpty());
        // The closing brace is missing here, and the next input holds a byte that is not valid
        // UTF-8; both must give no table rather than a partial one.
        QVERIFY(!translations::parse_table("{\"a\": \"x\"", &error).has_value());
        QVERIFY(!translations::parse_table("{\"a\": \"\xff\"}", &error).has_value());
    }

    void languages_list_twelve_codes_in_order() {
        QStringList codes;
        for (const auto& [code, name] : translations::LANGUAGES()) {
            codes << code;
            QVERIFY2(!name.isEmpty(), qPrintable(code));
        }
        // The comparison covers the order as well as the codes, and the two index checks below
        // rely on that order.
        QCOMPARE(codes,
                 (QStringList{"en", "de", "fr", "es", "it", "ja", "zh", "ko", "pt", "nl", "ru", "pl"}));
        QCOMPARE(translations::LANGUAGES()[2].second, QStringLiteral("Français"));
        QCOMPARE(translations::LANGUAGES()[5].second, QStringLiteral("日本語"));
    }

    void every_table_holds_the_english_keys_less_its_gaps_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QStringList>("lacks");
        QTest::addColumn<int>("size");
        // The sizes are written out rather than computed, so adding or removing a key calls for a
        // deliberate change here.
        QTest::newRow("en") << "en" << QStringList{} << 181;
        QTest::newRow("de") << "de" << LACKS_DE << 163;
        for (const char* code : {"fr", "es", "it", "ja", "zh", "ko", "pt", "nl", "ru", "pl"}) {
            QTest::newRow(code) << code << LACKS_OTHERS << 156;
        }
    }
    void every_table_holds_the_english_keys_less_its_gaps() {
        QFETCH(QString, code);
        QFETCH(QStringList, lacks);
        QFETCH(int, size);
        const auto& tables = translations::TRANSLATIONS();
        // Checked first because at() would throw on a missing table and hide which check failed.
        QVERIFY2(tables.count(code) == 1, "table not loaded");
        const QSet<QString> keys = keys_of(tables.at(code));
        QSet<QString> expected = keys_of(english());
        for (const QString& key : lacks) {
            // A gap must name a real English key. Otherwise a key that was renamed or misspelt in
            // the lists would be removed without effect and the stale entry would go unnoticed.
            QVERIFY2(expected.contains(key), qPrintable(key));
            expected.remove(key);
        }
        // Two differences instead of one comparison, so a failure tells surplus keys, caught here,
        // from missing ones, caught on the next line.
        QCOMPARE(keys - expected, QSet<QString>{});
        QCOMPARE(expected - keys, QSet<QString>{});
        // Once the sets agree, this only fails if the English table itself has grown or shrunk.
        QCOMPARE(keys.size(), size);
    }

    void keys_follow_the_family_group_name_shape() {
        // Accepts two or three parts of lower-case letters, digits and underscores: "tabs.setup"
        // and "setup.btn.reinstall" match, a single word or four parts do not.
        static const QRegularExpression shape(QStringLiteral(R"(^[a-z0-9_]+(\.[a-z0-9_]+){1,2}$)"));
        const QSet<QString> families = {"wizard", "settings", "tabs", "engine", "setup",     "workflows",
                                        "update", "account",  "main", "common", "activation"};
        QMap<QString, int> per_family;
        QStringList two_part;
        for (const QString& key : keys_of(english())) {
            QVERIFY2(shape.match(key).hasMatch(), qPrintable(key));
            const QStringList parts = key.split(QLatin1Char('.'));
            QVERIFY2(families.contains(parts.front()), qPrintable(key));
            // The map creates a family at 0 on first use, so a family without keys stays absent
            // and makes the comparison with the expected map fail.
            ++per_family[parts.front()];
            if (parts.size() == 2) {
                two_part << key;
            }
        }
        // Iterating a QSet follows no fixed order, so the list is sorted before it is compared.
        two_part.sort();
        QCOMPARE(two_part, (QStringList{"activation.subtitle", "settings.group", "tabs.account",
                                        "tabs.engine", "tabs.setup", "tabs.update", "tabs.workflows",
                                        "update.desc", "workflows.title"}));
        // The counts add up to 181, the size of the English table, and the 15 for activation
        // matches the list of sign-in keys above. A new key changes its family's count and the
        // table sizes together.
        const QMap<QString, int> expected = {{"wizard", 50}, {"settings", 12},  {"tabs", 5},
                                             {"engine", 18}, {"setup", 48},     {"workflows", 9},
                                             {"update", 9},  {"account", 7},    {"main", 6},
                                             {"common", 2},  {"activation", 15}};
        QCOMPARE(per_family, expected);
    }

    void english_keeps_its_typographic_characters_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::newRow("apostrophe") << "wizard.welcome.subtitle" << QStringLiteral("Let’s get you set up.");
        QTest::newRow("dash") << "wizard.step3.api_step2"
                              << QStringLiteral("Optional — Add a ComfyUI API key");
        QTest::newRow("ellipsis") << "common.placeholder.path" << QStringLiteral("Select path…");
        // The pair is how a button shows one literal ampersand, so the stored text must keep both
        // characters.
        QTest::newRow("doubled ampersand") << "update.btn.download" << QStringLiteral("Download && Install");
        QTest::newRow("single ampersand") << "wizard.privacy.btn_decline" << QStringLiteral("Decline & Exit");
        // The space between "Cinema" and "4D" is U+00A0, which looks like an ordinary space in an
        // editor; it is written as an escape here so that the difference shows.
        QTest::newRow("no-break space")
            << "settings.worldlabs.sub"
            << QStringLiteral(
                   "Enables the Vistaloom 3DGS feature in Houdini, Blender, Cinema\u00a04D, Unreal "
                   "Engine, and Maya.");
        QTest::newRow("line breaks")
            << "wizard.step1.desc"
            << QStringLiteral(
                   "Orvenmark will install its own isolated ComfyUI instance.\nThis won’t affect any "
                   "existing ComfyUI installation you may have.");
        QTest::newRow("straight quotes kept")
            << "setup.info.local_wf"
            << QStringLiteral(
                   "Point to a folder containing your own ComfyUI workflow JSON files. These will appear "
                   "under the \"Local\" category in all supported DCCs.");
    }
    void english_keeps_its_typographic_characters() {
        QFETCH(QString, key);
        QFETCH(QString, text);
        // value() returns an empty string for an unknown key, so a renamed key fails the
        // comparison.
        QCOMPARE(english().value(key), text);
    }

    void english_long_texts_keep_their_structure() {
        const QString desc = english().value("wizard.welcome.desc");
        QVERIFY(desc.contains(QStringLiteral("Cinema\u00a04D")));
        const QString privacy = english().value("wizard.privacy.desc");
        // Each of the three bullets has to start a line of its own, since the line break is part
        // of what is counted.
        QCOMPARE(privacy.count(QStringLiteral("\n• ")), 3);
        QVERIFY(
            privacy.startsWith(QStringLiteral("Orvenmark collects minimal, non-personal diagnostic data")));
        // Only the beginning is compared, up to the point where the contact details follow.
        QVERIFY(english()
                    .value("wizard.privacy.decline_msg")
                    .startsWith(
                        QStringLiteral("Orvenmark requires agreement to our data policy to function.\n\nIf "
                                       "you have questions, contact ")));
        // Eleven line breaks make twelve lines.
        QCOMPARE(english().value("setup.hint.houdini").count(QLatin1Char('\n')), 11);
    }

    // What every translated text must carry over from its English text.
    void translations_keep_names_lines_and_literals_data() {
        QTest::addColumn<QString>("code");
        for (const auto& [code, name] : translations::LANGUAGES()) {
            // English is left out because it would be compared with itself and every text would
            // count as untranslated.
            if (code != QLatin1String("en")) {
                QTest::newRow(qPrintable(code)) << code;
            }
        }
    }
    void translations_keep_names_lines_and_literals() {
        QFETCH(QString, code);
        const Table& table = translations::TRANSLATIONS().at(code);
        int same_as_english = 0;
        // Walks the translated table, so keys it lacks are not looked at here; the test of the key
        // sets covers those.
        for (auto it = table.cbegin(); it != table.cend(); ++it) {
            const QString& key = it.key();
            const QString& text = it.value();
            const QString source = english().value(key);
            // Language and key together, so a failure names the text to correct.
            const QByteArray where = (code + " " + key).toUtf8();
            // Trimming first makes a text of nothing but spaces fail as well.
            QVERIFY2(!text.trimmed().isEmpty(), where.constData());
            for (const char* name : {"Orvenmark", "Vistaloom"}) {
                if (source.contains(QLatin1String(name))) {
                    QVERIFY2(text.contains(QLatin1String(name)), where.constData());
                }
            }
            // Only the number of line breaks has to match, not their positions, since the lines
            // differ in length between languages.
            QVERIFY2(text.count(QLatin1Char('\n')) == source.count(QLatin1Char('\n')), where.constData());
            // A single ampersand is accepted only where English has one too. For "Download &&
            // Install" a translation with just one sign fails, while for "Decline & Exit" it
            // passes.
            QVERIFY2(!has_lone_ampersand(text) || has_lone_ampersand(source), where.constData());
            for (const QString& token : literal_tokens(source)) {
                // The token may stand anywhere in the text, as word order changes between
                // languages.
                QVERIFY2(text.contains(token), (where + " lost " + token.toUtf8()).constData());
            }
            // The limit below is a tenth of the table. With 156 keys, 15 identical texts pass (150
            // < 156) and 16 fail (160); German, with 163 keys, may have 16.
            same_as_english += text == source ? 1 : 0;
        }
        // Product names such as "ComfyUI" legitimately stay; a table mostly in English is not translated.
        QVERIFY2(same_as_english * 10 < table.size(), qPrintable(QString::number(same_as_english)));
    }
};

QTEST_MAIN(TestTranslations)
#include "test_translations.moc"
