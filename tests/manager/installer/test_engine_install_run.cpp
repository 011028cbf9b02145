/*
 * Runs the engine installer end to end against fake engine tools in a temporary home. The first
 * test follows one install and one reinstall through the signals they emit, which a small recorder
 * turns into fields the test waits on, and the second walks through reinstalls that must stop
 * before they start. Both tests share the register of active install runs, so a test must see that
 * register empty before a further run can begin. The recorder has to be connected before its run
 * starts, or early lines and stages would be lost.
 */
#include "manager/app/config.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/installer/engine_install_run.h"
#include "manager/installer/install_runs.h"
#include "testkit/fake_engine_tools.h"
#include "testkit/temp_home.h"

#include <QSignalSpy>
#include <QtTest>

using namespace orvenmark;
using installer::EngineRunHooks;
using installer::EngineRunStatus;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects what a run reports on the UI thread until it ends.
struct Reported {
    QStringList lines;
    QStringList stages;
    QString error;
    bool removed = false;
    bool done = false;
    // The lambdas hold this, so the object has to stay where it is and outlive the run's last
    // signal.
    explicit Reported(const tasks::WorkerSignalsPtr& s) {
        QObject::connect(s.get(), &tasks::WorkerSignals::log, [this](const QString& l) { lines << l; });
        // Stored as step/total label, so step 1 of 5 reads "1/5 Cloning ComfyUI".
        QObject::connect(s.get(), &tasks::WorkerSignals::stage,
                         [this](int step, const QString& label, int total) {
                             stages << QStringLiteral("%1/%2 %3").arg(step).arg(total).arg(label);
                         });
        QObject::connect(s.get(), &tasks::WorkerSignals::error, [this](const QString& e) { error = e; });
        // The payload is ignored: in a reinstall the arrival of a result is itself the sign that
        // the old engine was removed.
        QObject::connect(s.get(), &tasks::WorkerSignals::result, [this](const QVariant&) { removed = true; });
        QObject::connect(s.get(), &tasks::WorkerSignals::done, [this] { done = true; });
    }
    // An error counts as an end only if it has text; one with an empty message would leave the
    // caller waiting until its timeout.
    bool ended() const { return done || !error.isEmpty(); }
};

// The answer to the confirmation is fixed beforehand. If asked is given, it must live as long as
// the returned hooks, because the callback writes through it.
EngineRunHooks hooks(bool confirm, bool* asked = nullptr) {
    EngineRunHooks h;
    h.confirm_reinstall = [confirm, asked](const fs::path&) {
        if (asked) *asked = true;
        return confirm;
    };
    return h;
}

}  // namespace

class TestEngineInstallRun : public QObject {
    Q_OBJECT

private slots:
    // Install into a typed folder, then reinstall: models survive, removal lines come first, and
    // one engine run at a time.
    void install_then_reinstall() {
        testkit::TempHome home;
        testkit::FakeEngineTools fake;
        const fs::path typed = home.home() / "engines";
        const auto first_signals = tasks::make_worker_signals();
        Reported first(first_signals);
        auto start = installer::start_engine_install(typed.string(), hooks(true), first_signals);
        QVERIFY(start.status == EngineRunStatus::Started);
        QCOMPARE(start.run_signals, first_signals);
        // The typed folder is only the parent: typed "engines" becomes
        // "engines/comfyui_orvenmark".
        QCOMPARE(start.folder, typed / "comfyui_orvenmark");
        // The path is already saved when the start call returns, while the run itself is still
        // going.
        QCOMPARE(config::get_string(config::load_config(), "comfyui_custom_path"), start.folder.string());
        std::string refusal;
        // A run of another kind is turned away too while the engine install holds the register.
        QVERIFY(!installer::register_install_run({installer::InstallRunKind::All, "", "all"}, &refusal));
        const auto second = installer::start_engine_install(typed.string(), hooks(true));
        QVERIFY(second.status == EngineRunStatus::Refused);
        QVERIFY(QString::fromStdString(second.message).contains("ComfyUI install"));
        QTRY_VERIFY_WITH_TIMEOUT(first.ended(), 60000);
        // Waiting on ended() and then checking done makes a failed run stop here at once with its
        // own error text, not after a minute.
        QVERIFY2(first.done, qUtf8Printable(first.error));
        QCOMPARE(first.stages.size(), 5);
        QCOMPARE(first.stages.first(), QStringLiteral("1/5 Cloning ComfyUI"));
        // The done signal alone does not prove that the run has left the register, and a reinstall
        // begun too early would be refused.
        QTRY_VERIFY(!installer::install_runs_active());

        // One file under models and one beside it: the first must survive the reinstall, the
        // second must go.
        testkit::write_file(start.folder / "models" / "checkpoints" / "mine.safetensors", "weights");
        testkit::write_file(start.folder / "user.txt", "gone");
        bool asked = false;
        const auto second_signals = tasks::make_worker_signals();
        Reported second_run(second_signals);
        auto again = installer::start_engine_reinstall(typed.string(), hooks(true, &asked), second_signals);
        // The question is put inside the start call, so the flag can be read without waiting.
        QVERIFY(asked);
        QVERIFY(again.status == EngineRunStatus::Started);
        QTRY_VERIFY_WITH_TIMEOUT(second_run.ended(), 60000);
        QVERIFY2(second_run.done, qUtf8Printable(second_run.error));
        QVERIFY(second_run.removed);
        QVERIFY(second_run.lines.indexOf(
                    QString::fromStdString("Removing " + start.folder.string() + "...")) >= 0);
        const auto removed_at = second_run.lines.indexOf(QStringLiteral("ComfyUI removed."));
        // If the cloning line were missing, indexOf would give -1 and the comparison would fail,
        // so this also proves that cloning followed.
        QVERIFY(removed_at >= 0 &&
                removed_at < second_run.lines.indexOf(QStringLiteral("Cloning ComfyUI...")));
        QCOMPARE(testkit::read_file(start.folder / "models" / "checkpoints" / "mine.safetensors"),
                 std::string("weights"));
        QVERIFY(!fs::exists(start.folder / "user.txt"));
    }

    // Nothing is removed when the user declines, the folder holds no managed engine, or the engine
    // runs from it.
    void reinstall_refusals_remove_nothing_data() {
        QTest::addColumn<QString>("case_name");
        QTest::newRow("declined") << "declined";
        QTest::newRow("not a managed engine") << "foreign";
        QTest::newRow("engine running from it") << "running";
    }
    void reinstall_refusals_remove_nothing() {
        QFETCH(QString, case_name);
        testkit::TempHome home;
        const fs::path folder = home.home() / "comfyui_orvenmark";
        testkit::write_file(folder / "main.py", "print()");
        // The Python inside .venv is the one difference between a managed engine and a foreign
        // folder here; main.py alone is not enough.
        if (case_name != "foreign") testkit::write_file(folder / ".venv" / "bin" / "python", "#!/bin/sh\n");
        bool asked = false;
        EngineRunHooks h = hooks(case_name != "declined", &asked);
        h.engine_running_from = [&](const fs::path& f) { return case_name == "running" && f == folder; };
        const auto start = installer::start_engine_reinstall(folder.string(), h);
        QVERIFY(start.status ==
                (case_name == "declined" ? EngineRunStatus::Declined : EngineRunStatus::Refused));
        QVERIFY(!start.run_signals);  // nothing was started
        // In the other two cases the hook would have said yes, yet it is not called: those
        // refusals come before the user is bothered with a question.
        QCOMPARE(asked, case_name == "declined");
        QVERIFY(fs::exists(folder / "main.py"));
        QVERIFY(!installer::install_runs_active());
    }
};

QTEST_MAIN(TestEngineInstallRun)
#include "test_engine_install_run.moc"
