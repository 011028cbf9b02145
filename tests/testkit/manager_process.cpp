#include "testkit/manager_process.h"

#include "testkit/fake_http_server.h"

namespace orvenmark::testkit {

std::unique_ptr<QProcess> start_manager(const QMap<QString, QString>& extra_env) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"ORVENMARK_BRIDGE_DIR", "BRACKENFOLD_BRIDGE_DIR", "ORVENMARK_RESTART_WAIT_PID"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The program's Spotlight page loads its feed at once; it must not reach the hosted service.
    env.insert(QStringLiteral("OM_SPOTLIGHT_API_BASE_URL"),
               QStringLiteral("http://127.0.0.1:%1").arg(refused_port()));
    // The program checks for updates at start-up: never against the real service.
    env.insert(QStringLiteral("ORVENMARK_UPDATE_BASE_URL"),
               QStringLiteral("http://127.0.0.1:%1").arg(refused_port()));
    for (auto it = extra_env.begin(); it != extra_env.end(); ++it) env.insert(it.key(), it.value());
    process->setProcessEnvironment(env);
    process->start(QStringLiteral(OM_MANAGER_BINARY), {});
    return process;
}

}  // namespace orvenmark::testkit
