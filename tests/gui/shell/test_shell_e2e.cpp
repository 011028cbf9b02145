// The real Manager with a fresh HOME, seen the way the plugins see it: through state.json,
// config.json and the diagnostics file.
#include "manager/service/state.h"
#include "support/json_io.h"
#include "testkit/file_size_limit.h"
#include "testkit/manager_process.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <csignal>

using namespace orvenmark;
namespace fs = std::filesystem;

namespace {
constexpr int kTimeoutMs = 30000;  // the sanitizer build starts slowly

std::optional<support::Json> state_file(const testkit::TempHome& home) {
    return support::read_json_file(home.data_dir() / "state.json", support::JsonTop::Object);
}
}  // namespace

class TestShellE2E : public QObject {
    Q_OBJECT
private slots:
    void runs_publishes_its_state_and_shuts_down_cleanly() {
        testkit::TempHome home;
        home.write(
            ".config/orvenmark-comfyui-bridge/config.json",
            "{\"worldlabs_api_key\": \"w\", \"recraft_api_key\": \"r\", \"comfyui_path\": \"~/ComfyUI\","
            " \"zz_unknown\": {\"keep\": true}, \"note\": \"Gr\\u00fc\\u00dfe \\ud83c\\udfa8\", \"port\": "
            "8288}");
        auto manager = testkit::start_manager();
        QVERIFY(manager->waitForStarted());
        const auto pid = static_cast<std::int64_t>(manager->processId());
        QVERIFY(QTest::qWaitFor(
            [&] {
                auto s = state_file(home);
                return s && (*s)["running"] == true && (*s)["pid"] == pid;
            },
            kTimeoutMs));

        const auto config =
            *support::read_json_file(home.config_dir() / "config.json", support::JsonTop::Object);
        QVERIFY(!config.contains("worldlabs_api_key"));
        QVERIFY(!config.contains("recraft_api_key"));
        QCOMPARE(config["comfyui_path"].get<std::string>(), std::string("~/ComfyUI"));
        QCOMPARE(config["zz_unknown"]["keep"].get<bool>(), true);
        QCOMPARE(config["note"].get<std::string>(), std::string("Gr\u00fc\u00dfe \U0001F3A8"));

        // A session logout sends SIGTERM; the window's shut-down still runs.
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        QVERIFY(manager->waitForFinished(kTimeoutMs));
        QCOMPARE(manager->exitStatus(), QProcess::NormalExit);
        const auto after = *state_file(home);
        QCOMPARE(after["running"].get<bool>(), false);
        QCOMPARE(after["comfyui_ready"].get<bool>(), false);
        QCOMPARE(after["comfyui_pid"].get<int>(), 0);
    }

    void a_failed_step_is_recorded_with_its_diagnostic_id() {
        testkit::TempHome home;
        // The program inherits a file-size limit below the size of state.json (root ignores
        // permissions, and a state.json that cannot be read is only moved aside): its save fails,
        // while the one-line diagnostic still fits.
        std::unique_ptr<QProcess> manager;
        {
            testkit::ScopedFileSizeLimit limit(400);
            manager = testkit::start_manager();
            QVERIFY(manager->waitForStarted());
        }
        const fs::path diag = home.data_dir() / "manager_startup.log";
        const QString prefix =
            QStringLiteral("startup_id=%1").arg("\\d+-") + QString::number(manager->processId());
        const QRegularExpression failed(prefix + " stage=service_state_save error=");
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (!fs::exists(diag)) return false;
                return failed.match(QString::fromStdString(testkit::read_file(diag))).hasMatch();
            },
            kTimeoutMs));
        ::kill(static_cast<pid_t>(manager->processId()), SIGTERM);
        QVERIFY(manager->waitForFinished(kTimeoutMs));
        QCOMPARE(manager->exitStatus(), QProcess::NormalExit);
    }
};

QTEST_GUILESS_MAIN(TestShellE2E)
#include "test_shell_e2e.moc"
