#include "manager/account/credential_store.h"
#include "testkit/temp_home.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <chrono>
#include <thread>

using namespace orvenmark;
using account::CredentialStatus;

namespace {

const char* const kSessionMode =
    "OM_TEST_KEYRING_SESSION";  // set in the child that runs inside a keyring session

// What every store must do. Returns the first broken promise, or nothing.
QString check_store(account::CredentialStore& store, const std::string& account_name) {
    const std::string service = "Orvenmark test";
    const std::string secret = " pass wörd \"with\" blanks ";
    if (store.read(service, account_name).status != CredentialStatus::NotFound)
        return QStringLiteral("missing entry found");
    if (!store.write(service, account_name, "first").ok) return QStringLiteral("write failed");
    if (!store.write(service, account_name, secret).ok) return QStringLiteral("overwrite failed");
    const auto read = store.read(service, account_name);
    if (read.status != CredentialStatus::Found || read.secret != secret)
        return QStringLiteral("secret changed on the way");
    if (store.read(service, account_name + ".other").status != CredentialStatus::NotFound)
        return QStringLiteral("another account sees the entry");
    if (!store.remove(service, account_name).ok) return QStringLiteral("remove failed");
    if (!store.remove(service, account_name).ok) return QStringLiteral("removing a missing entry failed");
    if (store.read(service, account_name).status != CredentialStatus::NotFound)
        return QStringLiteral("entry survived removal");
    return {};
}

}  // namespace

class TestCredentialStore : public QObject {
    Q_OBJECT
private slots:
    void memory_store() {
        account::MemoryCredentialStore store;
        const QString broken = check_store(store, "a@x.io");
        QVERIFY2(broken.isEmpty(), qPrintable(broken));

        QVERIFY(store.write("s", "a", "pw").ok);
        store.set_available(false);  // a locked or missing store changes nothing and says so
        QCOMPARE(store.read("s", "a").status, CredentialStatus::Unavailable);
        QVERIFY(!store.write("s", "a", "other").ok);
        QVERIFY(!store.remove("s", "a").ok);
        store.set_available(true);
        QCOMPARE(store.read("s", "a").secret, std::string("pw"));
    }

    // Without any Secret Service the system store answers "unavailable" in time, never "not found"
    // and never a hang of the caller.
    void keychain_without_a_secret_service() {
        if (qEnvironmentVariableIsSet(kSessionMode)) QSKIP("runs outside the keyring session");
        testkit::TempHome home;
        testkit::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                               std::string("unix:path=") + (home.home() / "no-bus").string());
        testkit::ScopedEnv backend("QTKEYCHAIN_BACKEND", std::string("libsecret"));
        account::KeychainCredentialStore store(std::chrono::seconds(5));
        const auto started = std::chrono::steady_clock::now();
        const auto read = store.read("Orvenmark test", "a@x.io");
        QCOMPARE(read.status, CredentialStatus::Unavailable);
        QVERIFY(read.secret.empty());
        QVERIFY(!store.write("Orvenmark test", "a@x.io", "pw").ok);
        QVERIFY(std::chrono::steady_clock::now() - started < std::chrono::seconds(11));
    }

    // A real Secret Service: gnome-keyring in a private D-Bus session, its login keyring unlocked,
    // used from the UI thread and from a worker.
    void keychain_round_trip() {
        if (qEnvironmentVariableIsSet(kSessionMode)) {
            account::KeychainCredentialStore store;
            QString broken = check_store(store, "ui@x.io");
            QVERIFY2(broken.isEmpty(), qPrintable(broken));
            std::thread worker([&] { broken = check_store(store, "worker@x.io"); });
            worker.join();
            QVERIFY2(broken.isEmpty(), qPrintable(broken));
            return;
        }
        run_in_keyring_session(QStringLiteral("--unlock"), QStringLiteral("keychain_round_trip"));
    }

    // A keyring that was never unlocked, with nobody to answer a prompt: writing fails and reading
    // says "not found" (gnome-keyring does not say "locked"), both within the store's bound.
    void keychain_locked() {
        if (qEnvironmentVariableIsSet(kSessionMode)) {
            account::KeychainCredentialStore store(std::chrono::seconds(3));
            const auto started = std::chrono::steady_clock::now();
            QVERIFY(!store.write("Orvenmark test", "a@x.io", "pw").ok);
            const auto read = store.read("Orvenmark test", "a@x.io");
            QVERIFY(read.status != CredentialStatus::Found && read.secret.empty());
            QVERIFY(std::chrono::steady_clock::now() - started < std::chrono::seconds(10));
            return;
        }
        run_in_keyring_session(QStringLiteral("--start"), QStringLiteral("keychain_locked"));
    }

private:
    // Runs one test function of this program again inside a private D-Bus session with
    // gnome-keyring started by `daemon_option` (--unlock with a password, or --start).
    void run_in_keyring_session(const QString& daemon_option, const QString& function) {
        const QString dbus = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
        const QString keyring = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        if (dbus.isEmpty() || keyring.isEmpty())
            QSKIP("dbus-run-session or gnome-keyring-daemon is not installed");

        testkit::TempHome home;  // the keyring files land in the temporary home
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kSessionMode), QStringLiteral("1"));
        env.insert(QStringLiteral("QTKEYCHAIN_BACKEND"), QStringLiteral("libsecret"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(dbus,
                    {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                     QStringLiteral("printf %s test-pw | gnome-keyring-daemon \"$1\" --components=secrets "
                                    ">/dev/null && exec \"$0\" \"$2\""),
                     QCoreApplication::applicationFilePath(), daemon_option, function});
        QVERIFY(child.waitForStarted());
        if (!child.waitForFinished(60000)) {
            child.kill();
            child.waitForFinished();
            QFAIL("the keyring session did not finish");
        }
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
    }
};

QTEST_GUILESS_MAIN(TestCredentialStore)
#include "test_credential_store.moc"
