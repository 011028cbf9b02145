/*
 * Checks the validation of plugin folders: probes run under a time limit, their outcomes become
 * log lines and counters, and the resulting folders are stored. Fake finders and validators built
 * from tables stand in for the real ones, so a probe can succeed, raise or hang on demand. A
 * hanging probe waits on a gate that opens when the test ends, since a timed-out probe is left
 * behind on its thread rather than stopped. A run first detects folders for empty rows, then
 * validates them, and the tests compare the live lines, the returned details and the saved
 * configuration.
 */
#include "manager/app/config.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/installer/path_validation.h"
#include "manager/installer/run_with_timeout.h"
#include "testkit/temp_home.h"

#include <QtTest>

#include <atomic>
#include <future>
#include <stdexcept>

using namespace orvenmark;
using installer::ProbeKind;
using installer::ValidationProbes;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A probe that blocks until the test lets it go, so abandoned threads end before the process does.
struct Gate {
    std::shared_ptr<std::promise<void>> promise = std::make_shared<std::promise<void>>();
    // Initialised from the member above, so the order of the two declarations matters.
    std::shared_future<void> future = promise->get_future().share();
    // Opens the gate and then gives the released threads 20 ms to finish. In the tests that also
    // own a temporary home, the gate is declared after it and so is destroyed first, while the
    // home still exists.
    ~Gate() {
        promise->set_value();
        std::this_thread::sleep_for(20ms);
    }
};

// Finders and validators from tables; a "hang" entry blocks on the gate, a "throw" one raises.
ValidationProbes probes(const std::map<std::string, std::string>& found,
                        const std::map<std::string, std::string>& checks, const Gate& gate) {
    ValidationProbes p;
    // Short limits keep the hanging entries cheap; the expected "timed out after 0.2s" text
    // depends on this value.
    p.finder_timeout_s = 0.2;
    p.validator_timeout_s = 0.2;
    auto wait = gate.future;
    // The table and the future are captured by value because an abandoned probe may still run
    // after the caller's objects are gone.
    p.find = [found, wait](const std::string& key) -> std::optional<fs::path> {
        const auto it = found.find(key);
        if (it == found.end()) return std::nullopt;
        // Once released, a hanging finder goes on to return the path "hang", but its caller
        // stopped waiting long before.
        if (it->second == "hang") wait.wait();
        if (it->second == "throw") throw std::runtime_error("drive gone");
        return fs::path(it->second);
    };
    p.validate = [checks, wait](const std::string& key, const std::string& folder) -> config::Validation {
        const auto it = checks.find(key);
        // A key without an entry passes, so a test lists just the folders that are meant to fail
        // or hang.
        if (it == checks.end()) return {true, "ok " + folder};
        if (it->second == "hang") wait.wait();
        if (it->second == "throw") throw std::runtime_error("unreadable");
        return {false, it->second};
    };
    return p;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

class TestPathValidation : public QObject {
    Q_OBJECT

private slots:
    void probe_outcomes() {
        Gate gate;
        const auto ok = installer::run_with_timeout<int>(
            "x", [] { return 7; }, 1.0);
        QVERIFY(ok.kind == ProbeKind::Ok && ok.value == 7);
        const auto raised = installer::run_with_timeout<int>(
            "x", []() -> int { throw std::runtime_error("boom"); }, 1.0);
        QVERIFY(raised.kind == ProbeKind::Error);
        QCOMPARE(raised.text, std::string("boom"));
        auto wait = gate.future;
        const auto start = std::chrono::steady_clock::now();
        const auto slow = installer::run_with_timeout<int>(
            "Houdini auto-detect",
            [wait] {
                wait.wait();
                return 1;
            },
            0.15);
        QVERIFY(slow.kind == ProbeKind::Timeout);
        // The gate is still closed here, so returning within 2 s proves that the 0.15 s limit
        // ended the wait. The generous bound leaves room for a slow machine.
        QVERIFY(std::chrono::steady_clock::now() - start < 2s);
        // The limit is printed with one decimal. 1.25 is exactly representable in binary and lies
        // halfway, and rounding to even gives 1.2.
        QCOMPARE(installer::probe_timeout_text("Houdini auto-detect", 1.25),
                 std::string("Houdini auto-detect timed out after 1.2s"));
        QCOMPARE(installer::probe_timeout_text("Blender", 2.0), std::string("Blender timed out after 2.0s"));
    }

    // Detection fills only empty rows; hanging and raising probes become warnings or failures with
    // their texts; the finder lines are live only; everything is stored.
    void a_run_with_every_kind_of_probe() {
        testkit::TempHome home;
        Gate gate;
        // Release states are keyed by the plugin's full id, such as "cinema4d" and "photoshop",
        // while the rows and probes below use "c4d" and "ps".
        config::update_config([](config::ConfigDocument& doc) {
            doc["plugin_release_states"] = {{"houdini", "enabled"},      {"blender", "enabled"},
                                            {"cinema4d", "enabled"},     {"unreal", "enabled"},
                                            {"maya", "enabled"},         {"nuke", "enabled"},
                                            {"aftereffects", "enabled"}, {"photoshop", "coming_soon"}};
            doc["ps_uxp_dir"] = "/kept/ps";
        });
        const fs::path blender = home.home() / "found-blender";
        // Blender is found here and then hangs in validation, so one row goes through both stages.
        // Maya has an entry that must stay unused because its row is already filled.
        const std::map<std::string, std::string> found = {
            {"houdini", "hang"}, {"blender", blender.string()}, {"c4d", "throw"}, {"maya", "/never/used"}};
        const std::map<std::string, std::string> checks = {
            {"blender", "hang"}, {"maya", "throw"}, {"nuke", "Path does not exist"}};
        std::vector<std::string> live;
        std::map<std::string, std::string> starting = {
            {"maya", "/typed/maya"}, {"nuke", "~/nuke"}, {"ps", "/kept/ps"}};
        const auto result = installer::run_path_validation(
            3, starting, probes(found, checks, gate), [&](const std::string& line) { live.push_back(line); });
        QCOMPARE(result.request_id, 3);
        QVERIFY(has(live,
                    "[WARN] Houdini auto-detect timed out after 0.2s \u2014 leaving houdini empty for manual "
                    "Browse selection"));
        QVERIFY(has(live, "[WARN] Cinema 4D auto-detect failed: drive gone"));
        QVERIFY(has(live, "[OK] Blender auto-detect: found " + blender.string()));
        QVERIFY(has(live, "[OK] Unreal auto-detect: no install found"));
        // Detection lines go to the live callback and must not be repeated in the returned
        // details.
        for (const std::string& line : result.details)
            QVERIFY2(line.find("auto-detect") == std::string::npos, line.c_str());

        QCOMPARE(result.folders.at("maya"), std::string("/typed/maya"));  // a typed row is never detected
        QVERIFY(has(
            result.details,
            "[WARN] Blender: Validation timed out \u2014 path kept, use Browse/manual install if needed"));
        QVERIFY(has(result.details, "[FAIL] Maya: Validation failed: unreadable"));
        QVERIFY(has(result.details, "[FAIL] Nuke: Path does not exist"));
        QVERIFY(has(result.details, "[SKIP] Houdini: path empty"));
        QVERIFY(
            has(result.details,
                "[INFO] Photoshop: Photoshop is coming soon and is currently unavailable in the manager."));
        // The engine row is reported first even though the starting folders do not mention it.
        QVERIFY(result.details.front().rfind("[OK] ComfyUI: ", 0) == 0);
        // ok: ComfyUI (the fake answers ok), failed: maya, nuke; warnings: houdini, c4d finders, blender;
        // skipped: houdini, c4d, unreal, ae (empty) and photoshop (gated).
        QCOMPARE(result.ok, 1);
        QCOMPARE(result.failed, 2);
        // Two of the three come from detection (Houdini timed out, Cinema 4D raised) and one from
        // validation (Blender timed out). Houdini and Cinema 4D are counted again as skipped, so
        // the counters add up to 11, more than the number of rows.
        QCOMPARE(result.warnings, 3);
        QCOMPARE(result.skipped, 5);
        // A validation timeout counts as a warning, yet the row's status is "info" because its
        // path is kept.
        QCOMPARE(result.statuses.at("blender").kind, std::string("info"));
        QCOMPARE(result.statuses.at("houdini").kind, std::string("skip"));
        QCOMPARE(installer::validation_summary(result),
                 std::string("Validation complete \u2014 OK: 1, Warnings: 3, Failed: 2, Skipped: 5"));

        // Read back from the store, not from the result, to prove that the run saved its folders.
        const config::ConfigDocument doc = config::load_config();
        QCOMPARE(config::get_string(doc, "blender_addons_dir"), blender.string());
        QCOMPARE(config::get_string(doc, "maya_scripts_dir"), std::string("/typed/maya"));
        QCOMPARE(config::get_string(doc, "houdini_pref_dir"), std::string());
        // The gated plugin is skipped without losing its stored folder.
        QCOMPARE(config::get_string(doc, "ps_uxp_dir"), std::string("/kept/ps"));
        // The "~" folder reaches the validator as typed and is stored unchanged.
        QCOMPARE(result.folders.at("nuke"), std::string("~/nuke"));
    }

    // An empty engine row validates the configured folder; a folder with no ComfyUI is stored with
    // the managed folder's name appended.
    void engine_folder_resolution() {
        testkit::TempHome home;
        Gate gate;
        const fs::path plain = home.home() / "somewhere";
        fs::create_directories(plain);
        auto result = installer::run_path_validation(1, {{"comfy", plain.string()}}, probes({}, {}, gate));
        // The folder exists but holds no ComfyUI, so "somewhere" becomes
        // "somewhere/comfyui_orvenmark" in both the result and the store.
        QCOMPARE(result.folders.at("comfy"), (plain / "comfyui_orvenmark").string());
        QCOMPARE(config::get_string(config::load_config(), "comfyui_custom_path"),
                 (plain / "comfyui_orvenmark").string());
        // The second run gets no rows at all and relies on the configuration that the first run
        // saved.
        result = installer::run_path_validation(2, {}, probes({}, {}, gate));
        QCOMPARE(result.folders.at("comfy"), comfyui_paths::get_configured_comfyui_dir().string());
    }
};

QTEST_GUILESS_MAIN(TestPathValidation)
#include "test_path_validation.moc"
