/*
 * Fills in empty plugin folders by auto-detection, checks the engine folder and each enabled
 * plugin folder, and stores the results in the configuration. The rows table drives the whole
 * pass: each row's key links its starting folder, its finder, its validator and its status.
 * Detection runs first, so a folder it finds is validated like one the user typed. Finders and
 * validators go through run_with_timeout, and their outcome decides which counter, status and log
 * line the row gets.
 */
#include "manager/installer/path_validation.h"

#include "manager/app/config.h"
#include "manager/engine/comfyui_paths.h"
#include "manager/engine/comfyui_root.h"
#include "manager/installer/houdini.h"
#include "manager/installer/run_with_timeout.h"
#include "manager/installer/softlaunch.h"

namespace fs = std::filesystem;

namespace orvenmark::installer {

// The table is built once, on first use. Its order is the order in which rows are detected and
// checked, and so the order of the detail lines.
const std::vector<ValidationRow>& VALIDATION_ROWS() {
    static const std::vector<ValidationRow> rows = {
        {"comfy", "", "", "ComfyUI validation", config::key::COMFYUI_PATH.name},
        {"houdini", "houdini", "Houdini auto-detect", "Houdini", config::key::HOUDINI_PREF_DIR.name},
        {"blender", "blender", "Blender auto-detect", "Blender", config::key::BLENDER_ADDONS_DIR.name},
        {"c4d", "cinema4d", "Cinema 4D auto-detect", "Cinema 4D", config::key::CINEMA4D_PLUGINS_DIR.name},
        {"unreal", "unreal", "Unreal auto-detect", "Unreal Engine", config::key::UNREAL_ENGINE_DIR.name},
        {"maya", "maya", "Maya auto-detect", "Maya", config::key::MAYA_SCRIPTS_DIR.name},
        {"nuke", "nuke", "Nuke auto-detect", "Nuke", config::key::NUKE_PLUGIN_DIR.name},
        {"ae", "aftereffects", "After Effects auto-detect", "After Effects",
         config::key::AE_EXTENSIONS_DIR.name},
        {"ps", "photoshop", "Photoshop auto-detect", "Photoshop", config::key::PS_UXP_DIR.name},
    };
    return rows;
}

// Both probes choose by row key, so a row added to VALIDATION_ROWS needs a branch in each. Without
// one its finder reports nothing found and its validator reports a failure.
ValidationProbes default_validation_probes() {
    ValidationProbes probes;
    probes.find = [](const std::string& key) -> std::optional<fs::path> {
        if (key == "houdini") return config::find_houdini_pref_dir();
        if (key == "blender") return config::find_blender_addons_dir();
        if (key == "c4d") return config::find_cinema4d_plugins_dir();
        if (key == "unreal") return config::find_unreal_engine_dir();
        if (key == "maya") return config::find_maya_scripts_dir();
        if (key == "nuke") return config::find_nuke_plugin_dir();
        if (key == "ae") return config::find_ae_extensions_dir();
        if (key == "ps") return config::find_ps_uxp_plugins_dir();
        return std::nullopt;
    };
    probes.validate = [](const std::string& key, const std::string& folder) -> config::Validation {
        if (key == "comfy") return validate_comfyui(fs::path(folder));
        if (key == "houdini") return validate_houdini_prefs(folder);
        if (key == "blender") return config::validate_blender_addons(folder);
        if (key == "c4d") return config::validate_cinema4d_plugins(folder);
        if (key == "unreal") return config::validate_unreal_engine(folder);
        if (key == "maya") return config::validate_maya_scripts(folder);
        if (key == "nuke") return config::validate_nuke_plugin_dir(folder);
        if (key == "ae") return config::validate_ae_extensions(folder);
        if (key == "ps") return config::validate_ps_uxp_plugins(folder);
        return {false, "No validator for " + key};
    };
    return probes;
}

namespace {

// Log lines are optional: an empty on_log drops them, and the check goes on in the same way.
void emit(const std::function<void(const std::string&)>& on_log, const std::string& line) {
    if (!on_log) return;
    try {
        on_log(line);
    } catch (...) {
        // A log sink that fails must not end the check.
    }
}

std::string value_or_empty(const std::map<std::string, std::string>& m, const std::string& key) {
    const auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

}  // namespace

// A row can be counted twice: a finder that times out adds a warning, and its still empty folder
// is then counted as skipped in the validation pass.
ValidationResult run_path_validation(int request_id, const std::map<std::string, std::string>& starting,
                                     const ValidationProbes& probes,
                                     const std::function<void(const std::string&)>& on_log) {
    ValidationResult result;
    result.request_id = request_id;
    // Every row gets an entry, empty when the caller gave none, so the result lists all keys
    // whatever happens later.
    for (const ValidationRow& row : VALIDATION_ROWS())
        result.folders[row.key] = value_or_empty(starting, row.key);
    const auto rows = VALIDATION_ROWS();

    // Auto-detection of the empty rows of enabled plugins.
    for (const ValidationRow& row : rows) {
        if (std::string(row.key) == "comfy") continue;
        // A folder that is already filled in is never replaced by a detected one.
        if (!config::is_plugin_softlaunch_enabled(row.dcc_id) || !result.folders[row.key].empty()) continue;
        emit(on_log, std::string("[RUN] ") + row.finder_label);
        const std::string key = row.key;
        // The lambda holds its own copies of the finder and the key, so it stays valid even if a
        // timed-out probe is still running after this function has moved on.
        auto find = probes.find;
        const auto outcome = run_with_timeout<std::optional<fs::path>>(
            row.finder_label, [find, key] { return find ? find(key) : std::optional<fs::path>(); },
            probes.finder_timeout_s);
        if (outcome.kind == ProbeKind::Ok) {
            // Two levels are tested: whether the probe delivered a value, and whether that value
            // holds a folder. A finder that ran well and found nothing is no warning.
            if (outcome.value && *outcome.value) {
                result.folders[row.key] = (*outcome.value)->string();
                emit(on_log, std::string("[OK] ") + row.finder_label + ": found " + result.folders[row.key]);
            } else {
                emit(on_log, std::string("[OK] ") + row.finder_label + ": no install found");
            }
        } else if (outcome.kind == ProbeKind::Timeout) {
            ++result.warnings;
            emit(on_log,
                 "[WARN] " + outcome.text + " \u2014 leaving " + key + " empty for manual Browse selection");
        } else {
            // A finder that fails is a warning only, because the user can still choose the folder
            // by hand; a validator that fails counts as failed.
            ++result.warnings;
            emit(on_log, std::string("[WARN] ") + row.finder_label + " failed: " + outcome.text);
        }
    }

    // The engine folder.
    const fs::path engine = comfyui_paths::set_configured_comfyui_dir(
        comfyui_paths::resolve_selected_comfyui_dir(result.folders["comfy"]));
    // From here on the resolved engine folder replaces the text the row started with: it is what
    // gets validated, returned and stored.
    result.folders["comfy"] = engine.string();
    {
        emit(on_log, "[RUN] ComfyUI validation: " + engine.string());
        auto validate = probes.validate;
        const std::string folder = engine.string();
        const auto outcome = run_with_timeout<config::Validation>(
            "ComfyUI validation",
            [validate, folder] {
                return validate ? validate("comfy", folder) : config::Validation{false, "No validator"};
            },
            probes.validator_timeout_s);
        if (outcome.kind == ProbeKind::Ok) {
            // The value may be read without a test because the outcome is Ok.
            const auto& [ok, message] = *outcome.value;
            ok ? ++result.ok : ++result.failed;
            emit(on_log, std::string(ok ? "[OK]" : "[FAIL]") + " ComfyUI validation: " + message);
            result.statuses["comfy"] = {"status", ok, message};
            result.details.push_back(std::string(ok ? "[OK]" : "[FAIL]") + " ComfyUI: " + message);
        } else if (outcome.kind == ProbeKind::Timeout) {
            const std::string message =
                "Validation timed out \u2014 path kept, please retry or Browse manually";
            ++result.warnings;
            emit(on_log, "[WARN] ComfyUI validation: " + message);
            // A timeout says nothing about the folder, so success stays unset instead of false and
            // the kind is "info".
            result.statuses["comfy"] = {"info", std::nullopt, message};
            result.details.push_back("[WARN] ComfyUI: " + message);
        } else {
            const std::string message = "Validation failed: " + outcome.text;
            // The validator ended without a verdict and not by timeout; this counts as a failure,
            // just like a verdict of not ok.
            ++result.failed;
            emit(on_log, "[FAIL] ComfyUI validation: " + message);
            result.statuses["comfy"] = {"status", false, message};
            result.details.push_back("[FAIL] ComfyUI: " + message);
        }
    }

    // The DCC folders.
    for (const ValidationRow& row : rows) {
        const std::string key = row.key;
        if (key == "comfy") continue;
        const std::string label = row.check_label;
        // A disabled plugin is counted as skipped even when it has a folder, and that folder is
        // neither checked here nor stored below.
        if (!config::is_plugin_softlaunch_enabled(row.dcc_id)) {
            const std::string message = plugin_softlaunch_message(row.dcc_id);
            result.statuses[key] = {"info", std::nullopt, message};
            ++result.skipped;
            const std::string line = "[INFO] " + label + ": " + message;
            result.details.push_back(line);
            emit(on_log, line);
            continue;
        }
        // This is the starting folder or, when that was empty, the one detection put in its place.
        const std::string folder = result.folders[key];
        if (folder.empty()) {
            // The "skip" status has no message; the reason appears in the detail and log line
            // only.
            result.statuses[key] = {"skip", std::nullopt, ""};
            ++result.skipped;
            const std::string line = "[SKIP] " + label + ": path empty";
            result.details.push_back(line);
            emit(on_log, line);
            continue;
        }
        emit(on_log, "[RUN] " + label + " validation: " + folder);
        auto validate = probes.validate;
        const auto outcome = run_with_timeout<config::Validation>(
            label,
            [validate, key, folder] {
                return validate ? validate(key, folder) : config::Validation{false, "No validator"};
            },
            probes.validator_timeout_s);
        if (outcome.kind == ProbeKind::Ok) {
            const auto& [ok, message] = *outcome.value;
            // Exactly one of the two counters moves for each verdict.
            ok ? ++result.ok : ++result.failed;
            const std::string tag = ok ? "[OK] " : "[FAIL] ";
            result.statuses[key] = {"status", ok, message};
            result.details.push_back(tag + label + ": " + message);
            emit(on_log, tag + label + " validation: " + message);
        } else if (outcome.kind == ProbeKind::Timeout) {
            const std::string message =
                "Validation timed out \u2014 path kept, use Browse/manual install if needed";
            ++result.warnings;
            result.statuses[key] = {"info", std::nullopt, message};
            result.details.push_back("[WARN] " + label + ": " + message);
            emit(on_log, "[WARN] " + label + " validation: " + message);
        } else {
            const std::string message = "Validation failed: " + outcome.text;
            ++result.failed;
            result.statuses[key] = {"status", false, message};
            result.details.push_back("[FAIL] " + label + ": " + message);
            emit(on_log, "[FAIL] " + label + " validation: " + message);
        }
    }

    // Every folder is stored whatever its check said, for the user to correct.
    config::update_config([&](config::ConfigDocument& doc) {
        // The assignments by key below need an object, so a document of another type is replaced
        // by an empty one first.
        if (!doc.is_object()) doc = config::ConfigDocument::object();
        // Both engine keys get the same resolved folder, so they cannot differ after a check.
        doc[config::key::COMFYUI_PATH.name] = engine.string();
        doc[config::key::COMFYUI_CUSTOM_PATH.name] = engine.string();
        for (const ValidationRow& row : rows) {
            if (std::string(row.key) == "comfy") continue;
            if (!config::is_plugin_softlaunch_enabled(row.dcc_id)) continue;  // written back as it was
            // An empty folder is stored too: a row that was cleared and that detection could not
            // fill ends up empty in the configuration.
            doc[row.config_key] = result.folders[row.key];
        }
    });
    return result;
}

// Keys are handled one after another, so the limits add up: eight finders that each use the full
// default limit take about 8 x 1.25 = 10 seconds, and a stored Houdini folder adds one more probe.
// Nothing is logged, counted or stored here.
std::map<std::string, std::string> detect_initial_folders(const std::string& houdini_stored,
                                                          const std::vector<std::string>& keys,
                                                          const ValidationProbes& probes) {
    std::map<std::string, std::string> found;
    for (const std::string& key : keys) {
        // The stored folder is tried before the finder; if it is not usable, or the test times out
        // or fails, the loop falls through to the ordinary finder.
        if (key == "houdini" && !houdini_stored.empty()) {
            const auto usable = run_with_timeout<std::optional<fs::path>>(
                "Houdini preferences", [houdini_stored] { return usable_houdini_pref_dir(houdini_stored); },
                probes.finder_timeout_s);
            if (usable.kind == ProbeKind::Ok && *usable.value) {
                found[key] = (**usable.value).string();
                continue;
            }
        }
        auto find = probes.find;
        const auto outcome = run_with_timeout<std::optional<fs::path>>(
            key, [find, key] { return find ? find(key) : std::optional<fs::path>(); },
            probes.finder_timeout_s);
        // A timeout, a failure and an empty find are treated alike: the key is left out.
        if (outcome.kind == ProbeKind::Ok && *outcome.value) found[key] = (**outcome.value).string();
    }
    return found;
}

// The numbers need not add up to the number of rows. Nine rows can give OK 5, Warnings 1, Failed 1
// and Skipped 3, when one of the skipped rows also had a finder that timed out.
std::string validation_summary(const ValidationResult& r) {
    return "Validation complete \u2014 OK: " + std::to_string(r.ok) +
           ", Warnings: " + std::to_string(r.warnings) + ", Failed: " + std::to_string(r.failed) +
           ", Skipped: " + std::to_string(r.skipped);
}

}  // namespace orvenmark::installer
