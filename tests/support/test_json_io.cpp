/*
 * Checks how JSON is read and written: which bytes count as UTF-8, which texts and files are
 * refused, and whether the output equals Python's character for character. Table-driven slots run
 * once for each row of their _data slot. Reading and writing check each other: a parsed value is
 * judged by its dump, and dumped text has to parse again. The slots share no state, so each can
 * run alone. Inputs are mostly spelled as raw bytes, because an editor or compiler could otherwise
 * change the very sequences under test.
 */
#include "support/json_io.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "testkit/temp_home.h"

using orvenmark::support::DumpOptions;
using orvenmark::support::Json;
using orvenmark::support::JsonTop;

// Both types are used as columns in the tables, which needs them known to the meta-type system.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(JsonTop)

namespace {
// QCOMPARE prints both sides of a QByteArray mismatch, which makes a wrong character in a long
// dump easy to find. The conversion keeps the full length, NUL bytes included.
QByteArray bytes(const std::string& s) {
    return QByteArray::fromStdString(s);
}
}  // namespace

class TestJsonIo : public QObject {
    Q_OBJECT

private slots:
    void utf8_validation_data();
    void utf8_validation();
    void parse_text_data();
    void parse_text();
    void read_file_cases();
    void dumps_matches_python_data();
    void dumps_matches_python();
    void float_repr_data();
    void float_repr();
    void dumps_replaces_invalid_utf8();
    void canonical_text_data();
    void canonical_text();
    void pretty_round_trips_big_documents();
};

// The rows sit in pairs around the borders of the encoding: the last sequence allowed and the
// first one refused.
void TestJsonIo::utf8_validation_data() {
    QTest::addColumn<std::string>("input");
    QTest::addColumn<bool>("valid");
    QTest::newRow("empty") << std::string() << true;
    // The length is given because a plain literal would end at the NUL and test only "a".
    QTest::newRow("ascii with NUL") << std::string("a\0b", 3) << true;
    QTest::newRow("2, 3, 4 bytes") << std::string("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80") << true;
    // ED 9F BF is the last code point before the surrogates and EE 80 80 the first after them, so
    // a check that refuses too wide a range fails here.
    QTest::newRow("U+D7FF, U+E000 around surrogates") << std::string("\xed\x9f\xbf\xee\x80\x80") << true;
    // The highest code point there is; F4 90 80 80 further down is the next value and must be
    // refused.
    QTest::newRow("U+10FFFF") << std::string("\xf4\x8f\xbf\xbf") << true;
    QTest::newRow("U+FFFF") << std::string("\xef\xbf\xbf") << true;
    // Decoded by its bits alone this gives 0, which fits in one byte. A longer form than needed is
    // refused, or one character could be spelled in several ways.
    QTest::newRow("overlong 2-byte NUL") << std::string("\xc0\x80") << false;
    QTest::newRow("overlong 2-byte slash") << std::string("\xc1\xaf") << false;
    QTest::newRow("overlong 3-byte") << std::string("\xe0\x80\xaf") << false;
    // U+07FF still fits in two bytes; with an E0 lead the second byte has to be A0 or more.
    QTest::newRow("overlong 3-byte U+07FF") << std::string("\xe0\x9f\xbf") << false;
    QTest::newRow("overlong 4-byte") << std::string("\xf0\x80\x80\xaf") << false;
    // The four-byte counterpart: U+FFFF fits in three bytes, so after F0 the second byte has to be
    // 90 or more.
    QTest::newRow("overlong 4-byte U+FFFF") << std::string("\xf0\x8f\xbf\xbf") << false;
    QTest::newRow("high surrogate U+D800") << std::string("\xed\xa0\x80") << false;
    QTest::newRow("low surrogate U+DFFF") << std::string("\xed\xbf\xbf") << false;
    // D83D and DE00, each encoded as three bytes. As a UTF-16 pair they mean U+1F600, whose only
    // valid form is F0 9F 98 80, as in the third row.
    QTest::newRow("CESU pair") << std::string("\xed\xa0\xbd\xed\xb8\x80") << false;
    QTest::newRow("U+110000") << std::string("\xf4\x90\x80\x80") << false;
    // An F5 lead could only begin code points above U+10FFFF.
    QTest::newRow("F5 lead") << std::string("\xf5\x80\x80\x80") << false;
    QTest::newRow("FF byte") << std::string("a\xff") << false;
    QTest::newRow("stray continuation") << std::string("a\x80z") << false;
    // The text ends inside a sequence, so the check has to compare the length before it looks at
    // the next byte.
    QTest::newRow("truncated 2 of 3 at end") << std::string("ok\xe2\x82") << false;
    QTest::newRow("truncated 3 of 4 at end") << std::string("\xf0\x9f\x98") << false;
    // Here a byte does follow, but it is no continuation byte; the z must not be swallowed as part
    // of the character.
    QTest::newRow("truncated before ASCII") << std::string("\xe2\x82z") << false;
    QTest::newRow("lead byte alone") << std::string("\xc3") << false;
}

void TestJsonIo::utf8_validation() {
    QFETCH(std::string, input);
    QFETCH(bool, valid);
    QCOMPARE(orvenmark::support::is_valid_utf8(input), valid);
}

void TestJsonIo::parse_text_data() {
    QTest::addColumn<std::string>("input");
    QTest::addColumn<JsonTop>("expect");
    // One-line dump of the parsed value; empty when the text must be refused.
    QTest::addColumn<std::string>("dumped");
    // One of these at the very start is skipped; the rows below show that blanks may follow it,
    // but not a second one.
    const std::string bom = "\xef\xbb\xbf";
    QTest::newRow("object") << std::string("{\"a\": 1}") << JsonTop::Object << std::string("{\"a\": 1}");
    QTest::newRow("BOM before object") << bom + "{\"a\": 1}" << JsonTop::Object << std::string("{\"a\": 1}");
    QTest::newRow("BOM before array") << bom + " [true]" << JsonTop::Array << std::string("[true]");
    QTest::newRow("scalar, any type") << std::string("12") << JsonTop::Any << std::string("12");
    // The input holds raw UTF-8, while the default dump writes ASCII only: U+1F600 comes back as
    // the pair d83d and de00.
    QTest::newRow("non-ASCII kept") << std::string("{\"\xc3\xa9\": \"\xf0\x9f\x98\x80\"}") << JsonTop::Object
                                    << std::string("{\"\\u00e9\": \"\\ud83d\\ude00\"}");
    // Both ends of the 64-bit range must stay exact. Passed through a double, the first number
    // would turn into 18446744073709551616.
    QTest::newRow("uint64 max and int64 min")
        << std::string("[18446744073709551615,-9223372036854775808]") << JsonTop::Array
        << std::string("[18446744073709551615, -9223372036854775808]");
    QTest::newRow("array where object expected") << std::string("[1]") << JsonTop::Object << std::string();
    QTest::newRow("object where array expected") << std::string("{}") << JsonTop::Array << std::string();
    // The string's content looks like an object, but only the type of the top value counts.
    QTest::newRow("string where object expected")
        << std::string("\"{}\"") << JsonTop::Object << std::string();
    QTest::newRow("null where object expected") << std::string("null") << JsonTop::Object << std::string();
    QTest::newRow("empty text") << std::string() << JsonTop::Any << std::string();
    QTest::newRow("BOM only") << bom << JsonTop::Any << std::string();
    QTest::newRow("BOM twice") << bom + bom + "{}" << JsonTop::Any << std::string();
    QTest::newRow("broken") << std::string("{\"a\": ") << JsonTop::Any << std::string();
    QTest::newRow("trailing garbage") << std::string("{} {}") << JsonTop::Any << std::string();
    QTest::newRow("latin-1 byte in string")
        << std::string("{\"a\": \"caf\xe9\"}") << JsonTop::Object << std::string();
    QTest::newRow("overlong slash in key")
        << std::string("{\"\xc0\xaf\": 1}") << JsonTop::Object << std::string();
    QTest::newRow("encoded surrogate")
        << std::string("{\"a\": \"\xed\xa0\x80\"}") << JsonTop::Object << std::string();
    // The escape is plain ASCII, so checking the bytes as UTF-8 cannot find it; the parser has to
    // refuse it while it decodes the string.
    QTest::newRow("lone surrogate escape")
        << std::string("{\"a\": \"\\ud800\"}") << JsonTop::Object << std::string();
    // The object is complete before the bad byte, so the whole text has to be checked, not just
    // its strings.
    QTest::newRow("invalid UTF-8 outside strings")
        << std::string("{\"a\": 1}\xff") << JsonTop::Object << std::string();
    // This depth is accepted and the row with 100000 levels is refused; the limit lies somewhere
    // between and is not pinned here.
    QTest::newRow("1000 levels") << std::string(1000, '[') + std::string(1000, ']') << JsonTop::Array
                                 << std::string(1000, '[') + std::string(1000, ']');
    // The escaped quote does not end the string, so the brace after it is still text. A depth
    // count that overlooks the backslash would take it for a new level.
    QTest::newRow("brackets inside strings do not nest")
        << "[\"" + std::string(5000, '[') + "\\\"{\"]" << JsonTop::Array
        << "[\"" + std::string(5000, '[') + "\\\"{\"]";
    // Deep nesting can exhaust the stack of a parser that calls itself for each level, so it must
    // come back as an error and not as a crash.
    QTest::newRow("100000 levels") << std::string(100000, '[') + std::string(100000, ']') << JsonTop::Array
                                   << std::string();
    // FF cannot occur in UTF-8, so UTF-16 text is refused and not converted. The length of 6 keeps
    // the NUL bytes in the input.
    QTest::newRow("UTF-16 BOM") << std::string("\xff\xfe{\0}\0", 6) << JsonTop::Any << std::string();
}

void TestJsonIo::parse_text() {
    QFETCH(std::string, input);
    QFETCH(JsonTop, expect);
    QFETCH(std::string, dumped);
    std::string error;
    const auto value = orvenmark::support::parse_json_text(input, expect, &error);
    // Empty can stand for a refusal because no JSON value has an empty dump; even an empty string
    // prints as two quotes.
    if (dumped.empty()) {
        QVERIFY(!value);
        QVERIFY(!error.empty());
        QVERIFY(!orvenmark::support::parse_json_text(input, expect));  // no error sink: still refused
    } else {
        // The message goes to the test log, so a row refused by mistake shows the reason.
        QVERIFY2(value, error.c_str());
        // Default options write one line with a blank after each comma and colon, keep the key
        // order and escape non-ASCII characters.
        QCOMPARE(bytes(orvenmark::support::dumps_python(*value, {})), bytes(dumped));
    }
}

void TestJsonIo::read_file_cases() {
    orvenmark::testkit::TempHome home;
    std::string error;
    QVERIFY(!orvenmark::support::read_json_file(home.home() / "missing.json", JsonTop::Any, &error));
    QVERIFY(!error.empty());

    // Without the clear, the folder case could pass on the message left by the missing file.
    error.clear();
    // A path that exists but holds no readable text has to fail with a message, just like a
    // missing one.
    std::filesystem::create_directories(home.home() / "folder.json");
    QVERIFY(!orvenmark::support::read_json_file(home.home() / "folder.json", JsonTop::Any, &error));
    QVERIFY(!error.empty());

    // One document joins what a file must not lose: a leading BOM is skipped, the largest unsigned
    // integer stays exact, and the keys keep their order, which is not alphabetical.
    const auto path =
        home.write("doc.json", "\xef\xbb\xbf{\"seed\": 18446744073709551615, \"z\": [], \"a\": 0.5}");
    const auto doc = orvenmark::support::read_json_file(path, JsonTop::Object);
    QVERIFY(doc);
    QCOMPARE(bytes(orvenmark::support::dumps_python(*doc, {})),
             QByteArray("{\"seed\": 18446744073709551615, \"z\": [], \"a\": 0.5}"));
    // The same file is refused when an array is asked for, so the expected top type reaches the
    // parser from here too.
    QVERIFY(!orvenmark::support::read_json_file(path, JsonTop::Array));

    // Valid as JSON apart from the encoded surrogate U+DFFF, so files get the same byte check as
    // texts.
    home.write("bad.json", "{\"a\": \"\xed\xbf\xbf\"}");
    QVERIFY(!orvenmark::support::read_json_file(home.home() / "bad.json", JsonTop::Object));
}

// Expected texts are json.dumps(json.loads(input), ...) as printed by python3.
void TestJsonIo::dumps_matches_python_data() {
    // An indent of -1 asks for one line and 0 for line breaks without blanks. An empty separator
    // asks for the default: a colon and a blank after keys, and between items a comma, followed by
    // a blank only on one line.
    QTest::addColumn<std::string>("input");
    QTest::addColumn<int>("indent");
    QTest::addColumn<bool>("ensure_ascii");
    QTest::addColumn<bool>("sort_keys");
    QTest::addColumn<std::string>("item_sep");
    QTest::addColumn<std::string>("key_sep");
    QTest::addColumn<std::string>("expected");
    // clang-format off
    QTest::newRow("nested empty containers") << std::string("{\"a\": {}, \"b\": [], \"c\": [[], {}, [[]]], \"d\": {\"e\": {}}}") << 2 << true << false << std::string("") << std::string("")
        << std::string("{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    [],\n    {},\n    [\n      []\n    ]\n  ],\n  \"d\": {\n    \"e\": {}\n  }\n}");
    QTest::newRow("key order kept") << std::string("{\"zeta\": 1, \"alpha\": {\"y\": 2, \"b\": 3}, \"mid\": [3, 2, 1]}") << 2 << true << false << std::string("") << std::string("")
        << std::string("{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"y\": 2,\n    \"b\": 3\n  },\n  \"mid\": [\n    3,\n    2,\n    1\n  ]\n}");
    // The second "a" replaces the value 1 by 3 but does not move the key behind "b".
    QTest::newRow("duplicate key: last value, first place") << std::string("{\"a\": 1, \"b\": 2, \"a\": 3}") << 2 << true << false << std::string("") << std::string("")
        << std::string("{\n  \"a\": 3,\n  \"b\": 2\n}");
    // U+FF61 has to come before U+1F600. Compared by UTF-16 units the order would flip, since the
    // emoji begins with D83D, which is less than FF61; comparing UTF-8 bytes gives the right
    // order, EF before F0.
    QTest::newRow("sort_keys by code point") << std::string("{\"b\": 1, \"a\": {\"d\": 1, \"c\": 2}, \"B\": 3, \"\\u00e9\": 4, \"\\ud83d\\ude00\": 5, \"\\uff61\": 6, \"\": 7}") << 2 << true << true << std::string("") << std::string("")
        << std::string("{\n  \"\": 7,\n  \"B\": 3,\n  \"a\": {\n    \"c\": 2,\n    \"d\": 1\n  },\n  \"b\": 1,\n  \"\\u00e9\": 4,\n  \"\\uff61\": 6,\n  \"\\ud83d\\ude00\": 5\n}");
    // With ensure_ascii the DEL character is escaped like a control character, while the slash
    // stays as it is. U+10FFFF needs the pair dbff and dfff.
    QTest::newRow("escapes, ensure_ascii") << std::string("[\"\\u0000\\u0001\\u001f\\u007f\", \"\\n\\r\\t\\b\\f\\\"\\\\/\", \"caf\\u00e9 \\u20ac \\ud83d\\ude00 \\uffff \\udbff\\udfff\", \"plain\"]") << 2 << true << false << std::string("") << std::string("")
        << std::string("[\n  \"\\u0000\\u0001\\u001f\\u007f\",\n  \"\\n\\r\\t\\b\\f\\\"\\\\/\",\n  \"caf\\u00e9 \\u20ac \\ud83d\\ude00 \\uffff \\udbff\\udfff\",\n  \"plain\"\n]");
    // The same input without ensure_ascii: the characters below U+0020 stay escaped, but DEL is
    // now written as its raw byte.
    QTest::newRow("escapes, raw UTF-8") << std::string("[\"\\u0000\\u0001\\u001f\\u007f\", \"\\n\\r\\t\\b\\f\\\"\\\\/\", \"caf\\u00e9 \\u20ac \\ud83d\\ude00 \\uffff \\udbff\\udfff\", \"plain\"]") << -1 << false << false << std::string("") << std::string("")
        << std::string("[\"\\u0000\\u0001\\u001f\x7f\", \"\\n\\r\\t\\b\\f\\\"\\\\/\", \"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf\", \"plain\"]");
    QTest::newRow("non-ASCII keys escaped") << std::string("{\"\\u00fc\": {\"\\ud83d\\ude00\": \"\\u00e9\"}}") << 2 << true << false << std::string("") << std::string("")
        << std::string("{\n  \"\\u00fc\": {\n    \"\\ud83d\\ude00\": \"\\u00e9\"\n  }\n}");
    // 9223372036854775808 is one more than a signed 64-bit integer can hold, so it has to be kept
    // as unsigned.
    QTest::newRow("64-bit integers") << std::string("[18446744073709551615, -9223372036854775808, 9223372036854775807, 9223372036854775808, 0, -1]") << 2 << true << false << std::string("") << std::string("")
        << std::string("[\n  18446744073709551615,\n  -9223372036854775808,\n  9223372036854775807,\n  9223372036854775808,\n  0,\n  -1\n]");
    // A float stays recognizable as one: 1E2 prints as 100.0 and not 100. Exponents get a sign and
    // at least two digits, so 2.5E-7 becomes 2.5e-07.
    QTest::newRow("floats") << std::string("[0.1, 1.0, 1e16, 1e-05, 0.0001, -0.0, 5e-324, 1.7976931348623157e+308, 100.0, 1.5e300, 1e15, 123.456, 2.5E-7, 1E2]") << -1 << true << false << std::string("") << std::string("")
        << std::string("[0.1, 1.0, 1e+16, 1e-05, 0.0001, -0.0, 5e-324, 1.7976931348623157e+308, 100.0, 1.5e+300, 1000000000000000.0, 123.456, 2.5e-07, 100.0]");
    QTest::newRow("one line") << std::string("{\"a\": [1, 2, {\"b\": null}], \"c\": true, \"d\": false, \"e\": \"\"}") << -1 << true << false << std::string("") << std::string("")
        << std::string("{\"a\": [1, 2, {\"b\": null}], \"c\": true, \"d\": false, \"e\": \"\"}");
    // Indent 0 still breaks lines, unlike -1, and an empty array stays closed on one line.
    QTest::newRow("indent 0") << std::string("{\"a\": [1, {\"b\": []}]}") << 0 << true << false << std::string("") << std::string("")
        << std::string("{\n\"a\": [\n1,\n{\n\"b\": []\n}\n]\n}");
    QTest::newRow("indent 4") << std::string("[[[1]], {\"k\": [{\"x\": null}]}]") << 4 << true << false << std::string("") << std::string("")
        << std::string("[\n    [\n        [\n            1\n        ]\n    ],\n    {\n        \"k\": [\n            {\n                \"x\": null\n            }\n        ]\n    }\n]");
    QTest::newRow("compact separators") << std::string("{\"a\": [1, 2], \"b\": {\"c\": \"d\"}}") << -1 << true << false << std::string(",") << std::string(":")
        << std::string("{\"a\":[1,2],\"b\":{\"c\":\"d\"}}");
    // A given item separator is used as it stands, so its blank remains at the end of the line
    // after "1,".
    QTest::newRow("separators with indent") << std::string("{\"a\": [1, 2]}") << 2 << true << false << std::string(", ") << std::string(" = ")
        << std::string("{\n  \"a\" = [\n    1, \n    2\n  ]\n}");
    QTest::newRow("top-level string") << std::string("\"\\u00fcber\"") << 2 << true << false << std::string("") << std::string("")
        << std::string("\"\\u00fcber\"");
    QTest::newRow("top-level number") << std::string("42") << 2 << true << false << std::string("") << std::string("")
        << std::string("42");
    QTest::newRow("top-level null") << std::string("null") << 2 << true << false << std::string("") << std::string("")
        << std::string("null");
    QTest::newRow("top-level empty array") << std::string("[]") << 2 << true << false << std::string("") << std::string("")
        << std::string("[]");
    QTest::newRow("top-level empty object") << std::string("{}") << 2 << true << false << std::string("") << std::string("")
        << std::string("{}");
    // clang-format on
}

void TestJsonIo::dumps_matches_python() {
    QFETCH(std::string, input);
    QFETCH(int, indent);
    QFETCH(bool, ensure_ascii);
    QFETCH(bool, sort_keys);
    QFETCH(std::string, item_sep);
    QFETCH(std::string, key_sep);
    QFETCH(std::string, expected);
    DumpOptions options;
    options.indent = indent;
    options.ensure_ascii = ensure_ascii;
    options.sort_keys = sort_keys;
    options.item_separator = item_sep;
    options.key_separator = key_sep;
    // Called without a top type, which must accept the scalar rows as well as the objects and
    // arrays.
    const auto value = orvenmark::support::parse_json_text(input);
    QVERIFY(value);
    QCOMPARE(bytes(orvenmark::support::dumps_python(*value, options)), bytes(expected));
    // dumps_pretty stands for exactly this set of options, so the rows that use it check both
    // functions against one expected text.
    if (indent == 2 && ensure_ascii && !sort_keys && item_sep.empty() && key_sep.empty())
        QCOMPARE(bytes(orvenmark::support::dumps_pretty(*value)), bytes(expected));
}

// repr(float) and json.dumps(float) as printed by python3.
void TestJsonIo::float_repr_data() {
    // The repr and json columns differ only in the last three rows, for NaN and the infinities.
    QTest::addColumn<double>("value");
    QTest::addColumn<std::string>("repr");
    QTest::addColumn<std::string>("json");
    // clang-format off
    QTest::newRow("0.0") << 0.0 << std::string("0.0") << std::string("0.0");
    // Minus zero compares equal to zero, so a test of value < 0 would lose the sign.
    QTest::newRow("-0.0") << -0.0 << std::string("-0.0") << std::string("-0.0");
    QTest::newRow("0.1") << 0.1 << std::string("0.1") << std::string("0.1");
    QTest::newRow("1.0") << 1.0 << std::string("1.0") << std::string("1.0");
    QTest::newRow("100.0") << 100.0 << std::string("100.0") << std::string("100.0");
    QTest::newRow("0.0001") << 0.0001 << std::string("0.0001") << std::string("0.0001");
    // Fixed notation ends at 0.0001; anything smaller gets an exponent of at least two digits.
    QTest::newRow("0.00001") << 0.00001 << std::string("1e-05") << std::string("1e-05");
    QTest::newRow("1.5e-05") << 1.5e-05 << std::string("1.5e-05") << std::string("1.5e-05");
    QTest::newRow("0.00012345") << 0.00012345 << std::string("0.00012345") << std::string("0.00012345");
    QTest::newRow("9.9999e-05") << 9.9999e-05 << std::string("9.9999e-05") << std::string("9.9999e-05");
    QTest::newRow("1e15") << 1e15 << std::string("1000000000000000.0") << std::string("1000000000000000.0");
    // The switch to an exponent at the large end: 1e15 above is still written out in full.
    QTest::newRow("1e16") << 1e16 << std::string("1e+16") << std::string("1e+16");
    // The largest double below 1e16, as doubles are 2 apart here. It needs all 16 digits and must
    // not be rounded up into the exponent form.
    QTest::newRow("9999999999999998.0") << 9999999999999998.0 << std::string("9999999999999998.0") << std::string("9999999999999998.0");
    // Doubles are 0.25 apart here, so the literal is stored as 1234567890123456.75. Both .7 and .8
    // would read back as that value; Python prints .8.
    QTest::newRow("1234567890123456.7") << 1234567890123456.7 << std::string("1234567890123456.8") << std::string("1234567890123456.8");
    // Doubles are 2 apart here, so the odd literal is stored as 12345678901234568, and that is
    // what gets printed.
    QTest::newRow("12345678901234567.0") << 12345678901234567.0 << std::string("1.2345678901234568e+16") << std::string("1.2345678901234568e+16");
    // Needs all 17 digits: cut to 16 it would read back as 0.3, which is a different double.
    QTest::newRow("0.30000000000000004") << 0.30000000000000004 << std::string("0.30000000000000004") << std::string("0.30000000000000004");
    // The smallest positive double. One digit is enough to read it back, so no more are printed.
    QTest::newRow("5e-324") << 5e-324 << std::string("5e-324") << std::string("5e-324");
    QTest::newRow("2.2250738585072014e-308") << 2.2250738585072014e-308 << std::string("2.2250738585072014e-308") << std::string("2.2250738585072014e-308");
    QTest::newRow("1.7976931348623157e+308") << 1.7976931348623157e+308 << std::string("1.7976931348623157e+308") << std::string("1.7976931348623157e+308");
    QTest::newRow("1e22") << 1e22 << std::string("1e+22") << std::string("1e+22");
    QTest::newRow("1e100") << 1e100 << std::string("1e+100") << std::string("1e+100");
    QTest::newRow("-1.5e-10") << -1.5e-10 << std::string("-1.5e-10") << std::string("-1.5e-10");
    QTest::newRow("123456.789") << 123456.789 << std::string("123456.789") << std::string("123456.789");
    // This is 2 to the power 53 plus 1, which a double cannot hold; the neighbour ending in 2 is
    // stored and printed.
    QTest::newRow("9007199254740993.0") << 9007199254740993.0 << std::string("9007199254740992.0") << std::string("9007199254740992.0");
    QTest::newRow("1e-07") << 1e-07 << std::string("1e-07") << std::string("1e-07");
    QTest::newRow("-1e+16") << -1e+16 << std::string("-1e+16") << std::string("-1e+16");
    // Python's JSON writer spells these three values differently from repr. They are not standard
    // JSON, but the dump has to match Python here too.
    QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << std::string("nan") << std::string("NaN");
    QTest::newRow("inf") << std::numeric_limits<double>::infinity() << std::string("inf") << std::string("Infinity");
    QTest::newRow("-inf") << -std::numeric_limits<double>::infinity() << std::string("-inf") << std::string("-Infinity");
    // clang-format on
}

void TestJsonIo::float_repr() {
    QFETCH(double, value);
    QFETCH(std::string, repr);
    QFETCH(std::string, json);
    QCOMPARE(bytes(orvenmark::support::python_float_repr(value)), bytes(repr));
    // Goes through the full writer inside a one-element array, so the brackets are added to the
    // expected text.
    QCOMPARE(bytes(orvenmark::support::dumps_python(Json::array({value}), {})), bytes("[" + json + "]"));
}

// A file name that is not UTF-8 must not make a document unwritable: its bad bytes are replaced
// and the text reads back.
void TestJsonIo::dumps_replaces_invalid_utf8() {
    // Built in memory because the parser would refuse these bytes. The value is split in two
    // literals, since a b right after \x80 would be read as another hex digit.
    const Json doc = {{"caf\xe9",
                       "a\xed\xa0\x80"
                       "b"}};
    DumpOptions raw;
    raw.ensure_ascii = false;
    // The E9 byte becomes one U+FFFD. ED A0 80 becomes three, one for each byte, because A0 may
    // not follow ED and so no longer sequence can be replaced as a unit.
    QCOMPARE(bytes(orvenmark::support::dumps_python(doc, raw)),
             bytes("{\"caf\xEF\xBF\xBD\": \"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                   "b\"}"));
    const std::string escaped = orvenmark::support::dumps_python(doc, {});
    QCOMPARE(bytes(escaped), bytes(R"({"caf\ufffd": "a\ufffd\ufffd\ufffdb"})"));
    QVERIFY(orvenmark::support::parse_json_text(escaped));
}

// The canonical text of fingerprints, as Python's json.dumps(json.loads(text), sort_keys=True,
// separators=(",", ":"), ensure_ascii=False) gives it.
void TestJsonIo::canonical_text_data() {
    QTest::addColumn<std::string>("input");
    QTest::addColumn<std::string>("canonical");
    // The value of b is 2 to the power 64, one past the unsigned range. Read as a double it would
    // print as 1.8446744073709552e+19, so such integers have to keep their digits.
    QTest::newRow("integers beyond 64 bits")
        << std::string(R"({"b": 18446744073709551616, "a": -123456789012345678901234567890})")
        << std::string(R"({"a":-123456789012345678901234567890,"b":18446744073709551616})");
    // -0 without a decimal point is an integer and loses its sign, while 7.0 stays a float and
    // keeps its zero.
    QTest::newRow("numbers")
        << std::string("[1.5e16, 7.0, 0.0001, 1e-05, -0, 18446744073709551615, -9223372036854775809]")
        << std::string("[1.5e+16,7.0,0.0001,1e-05,0,18446744073709551615,-9223372036854775809]");
    // Z, k and the accented key are in code point order. An escaped U+00E9 in the input comes out
    // as raw UTF-8, so both spellings give one canonical text, while the line break and U+0001
    // stay escaped.
    QTest::newRow("keys sorted, last of a repeated key, texts")
        << std::string(
               "\xEF\xBB\xBF{\"k\": 1, \"k\": \"last\", \"\xC3\xA9\": \"\\u00e9\\n\\u0001\", \"Z\": {}}")
        << std::string("{\"Z\":{},\"k\":\"last\",\"\xC3\xA9\":\"\xC3\xA9\\n\\u0001\"}");
    // An empty second column marks input that has no canonical text.
    QTest::newRow("not json") << std::string("{\"a\": ") << std::string();
    QTest::newRow("not utf-8") << std::string("[\"\xE9\"]") << std::string();
}

void TestJsonIo::canonical_text() {
    QFETCH(std::string, input);
    QFETCH(std::string, canonical);
    auto text = orvenmark::support::canonical_json_text(input);
    QCOMPARE(bytes(text.value_or(std::string())), bytes(canonical));
    // Checked separately because value_or makes a missing text and an empty one look the same in
    // the comparison above.
    QCOMPARE(text.has_value(), !canonical.empty());
}

// Whatever the writer produces must read back as the same document, key order and number kinds
// included: the files are rewritten many times over a user's lifetime.
void TestJsonIo::pretty_round_trips_big_documents() {
    Json doc = Json::object();
    for (int i = 0; i < 200; ++i) {
        // Each entry mixes kinds that are easily lost: seeds near the unsigned 64-bit limit,
        // negative offsets down to -199000597, fractions, an empty array and non-ASCII text.
        Json entry = {{"id", "wf_" + std::to_string(199 - i)},
                      {"seed", std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(i)},
                      {"offset", -static_cast<std::int64_t>(i) * 1000003},
                      {"cfg", 1.0 / (i + 1)},
                      {"tags", Json::array()},
                      {"name", "n\xc3\xa4me \xf0\x9f\x8e\xa8 " + std::to_string(i)}};
        // 37 and 200 share no factor, so the 200 steps hit each key from k0 to k199 once. They go
        // in as k0, k37, k74 and so on, an order that sorting would change.
        doc["k" + std::to_string((i * 37) % 200)] = entry;
    }
    const std::string text = orvenmark::support::dumps_pretty(doc);
    const auto back = orvenmark::support::parse_json_text(text, JsonTop::Object);
    QVERIFY(back);
    // Compared as text and not as values, so a changed key order fails as well.
    QCOMPARE(bytes(back->dump()), bytes(doc.dump()));
    QCOMPARE(bytes(back->begin().key()), QByteArray("k0"));
    // A second write must give the same bytes, or a file would drift a little each time it is read
    // and saved.
    QCOMPARE(bytes(orvenmark::support::dumps_pretty(*back)), bytes(text));
    // k0 is the entry for i = 0, whose seed is 18446744073709551615, the largest value and beyond
    // any signed type.
    QVERIFY((*back)["k0"]["seed"].is_number_unsigned());
    // The cfg of k0 is 1.0; written as a bare 1 it would come back as an integer.
    QVERIFY((*back)["k0"]["cfg"].is_number_float());
}

QTEST_GUILESS_MAIN(TestJsonIo)
#include "test_json_io.moc"
