#include "support/sha256.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fstream>

using namespace orvenmark::support;

namespace {
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kMillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
}  // namespace

class TestSha256 : public QObject {
    Q_OBJECT

private slots:
    void known_vectors_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("digest");
        QTest::newRow("empty") << QByteArray() << QString::fromStdString(kEmpty);
        QTest::newRow("abc") << QByteArray("abc") << QString::fromStdString(kAbc);
        QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                    << "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
    }
    void known_vectors() {
        QFETCH(QByteArray, input);
        QFETCH(QString, digest);
        QCOMPARE(
            QString::fromStdString(sha256_hex(std::string_view(input.constData(), size_t(input.size())))),
            digest);
    }

    // Uneven pieces cross the 64-byte block boundary in every way; a digest is also reusable.
    void chunked_update_matches_whole() {
        const std::string million(1000000, 'a');
        Sha256 hash;
        std::size_t at = 0;
        for (std::size_t piece = 1; at < million.size(); piece = piece * 7 % 997 + 1) {
            const std::size_t n = std::min(piece, million.size() - at);
            hash.update(million.data() + at, n);
            at += n;
        }
        QCOMPARE(hash.hex_digest(), kMillionA);
        hash.update("abc");
        QCOMPARE(hash.hex_digest(), kAbc);
    }

    void file_digest() {
        QTemporaryDir dir;
        const std::filesystem::path path = dir.filePath("big.bin").toStdString();
        std::ofstream(path, std::ios::binary) << std::string(1000000, 'a');
        QCOMPARE(sha256_file(path).value_or(""), kMillionA);

        std::string error;
        QVERIFY(!sha256_file(dir.filePath("missing").toStdString(), &error));
        QVERIFY2(error.find("missing") != std::string::npos, error.c_str());
        QVERIFY(!sha256_file(dir.path().toStdString(), &error));  // a folder is not a readable file
    }

    void equal_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("equal");
        const QString abc = QString::fromStdString(kAbc);
        QTest::newRow("same") << abc << abc << true;
        QTest::newRow("upper case") << abc.toUpper() << abc << true;
        QTest::newRow("blanks around") << " " + abc + "\n" << abc << true;
        QTest::newRow("other digest") << abc << QString::fromStdString(kEmpty) << false;
        QTest::newRow("prefix only") << abc.left(16) << abc << false;
        QTest::newRow("both empty") << ""
                                    << "  " << false;
    }
    void equal() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, equal);
        QCOMPARE(sha256_equal(a.toStdString(), b.toStdString()), equal);
        QCOMPARE(sha256_equal(b.toStdString(), a.toStdString()), equal);
    }
};

QTEST_GUILESS_MAIN(TestSha256)
#include "test_sha256.moc"
