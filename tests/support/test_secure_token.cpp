// Session tokens and sign-in state values: the URL-safe, unpadded base64 form peers and redirect
// URLs rely on, and the length a token of n random bytes has.
#include "support/secure_token.h"

#include <QtTest>

#include <string>

using namespace orvenmark;

class TestSecureToken : public QObject {
    Q_OBJECT
private slots:
    void base64url_no_padding_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        // RFC 4648 section 10, without the padding.
        QTest::newRow("empty") << QByteArray() << "";
        QTest::newRow("f") << QByteArray("f") << "Zg";
        QTest::newRow("fo") << QByteArray("fo") << "Zm8";
        QTest::newRow("foo") << QByteArray("foo") << "Zm9v";
        QTest::newRow("foob") << QByteArray("foob") << "Zm9vYg";
        QTest::newRow("fooba") << QByteArray("fooba") << "Zm9vYmE";
        QTest::newRow("foobar") << QByteArray("foobar") << "Zm9vYmFy";
        // The two characters that differ from plain base64 ('+' and '/' there).
        QTest::newRow("minus") << QByteArray("\xfb\xef\xbe") << "----";
        QTest::newRow("underscore") << QByteArray("\xff\xff\xff") << "____";
        QTest::newRow("both, two bytes") << QByteArray("\xfb\xff") << "-_8";
        QTest::newRow("zero bytes") << QByteArray("\0\0", 2) << "AAA";
    }
    void base64url_no_padding() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(support::base64url_no_padding(bytes.toStdString())), text);
    }

    void url_token_length_and_alphabet() {
        const std::string token = support::secure_url_token(32);
        QCOMPARE(token.size(), std::size_t{43});
        for (const char c : token) {
            const bool url_safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '_';
            QVERIFY2(url_safe, token.c_str());
        }
        QVERIFY(support::secure_url_token(32) != token);
    }
};

QTEST_GUILESS_MAIN(TestSecureToken)
#include "test_secure_token.moc"
