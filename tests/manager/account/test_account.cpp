#include "manager/account/account.h"
#include "support/sha256.h"
#include "testkit/temp_home.h"

#include <QRegularExpression>
#include <QtTest>

using namespace orvenmark;

class TestAccount : public QObject {
    Q_OBJECT
private slots:
    void account_record() {
        testkit::TempHome home;
        QVERIFY(!account::load_account_record());
        home.write(".config/orvenmark-comfyui-bridge/config.json", "{\"license\": \"not an object\"}");
        QVERIFY(!account::load_account_record());
        home.write(".config/orvenmark-comfyui-bridge/config.json",
                   "{\"license\": {\"email\": \" Artist@Example.com \", \"key\": \"k-1\"}}");
        const auto record = account::load_account_record();
        QVERIFY(record);
        QCOMPARE((*record)["key"].get<std::string>(), std::string("k-1"));
    }

    void hardware_ids_data() {
        QTest::addColumn<int>("platform");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("uuid");
        QTest::newRow("ioreg") << int(support::Platform::MacOS)
                               << "+-o J314sAP  <class IOPlatformExpertDevice>\n    \"IOPlatformUUID\" = \"1A2B-3C4D\"\n"
                               << "1A2B-3C4D";
        QTest::newRow("ioreg without uuid") << int(support::Platform::MacOS) << "\"model\" = <\"Mac\">\n" << "";
        QTest::newRow("wmic") << int(support::Platform::Windows) << "UUID  \r\n\r\n  4C4C4544-0042  \r\n" << "4C4C4544-0042";
        QTest::newRow("wmic heading only") << int(support::Platform::Windows) << "UUID\r\n\r\n" << "";
    }
    void hardware_ids() {
        QFETCH(int, platform);
        QFETCH(QString, output);
        QFETCH(QString, uuid);
        QCOMPARE(QString::fromStdString(
                     account::hardware_uuid_from_output(support::Platform(platform), output.toStdString())),
                 uuid);
    }

    void machine_id() {
        QCOMPARE(account::machine_id_input("U-1", "ignored", "ignored", "Darwin"), std::string("U-1:Darwin"));
        QCOMPARE(account::machine_id_input("", "0a1b2c3d4e5f", "studio", "Linux"), std::string("0a1b2c3d4e5f:studio:Linux"));
        const std::string id = account::generate_machine_id();
        QVERIFY(QRegularExpression("^[0-9a-f]{16}$").match(QString::fromStdString(id)).hasMatch());
        QCOMPARE(account::generate_machine_id(), id);
    }
};

QTEST_GUILESS_MAIN(TestAccount)
#include "test_account.moc"
