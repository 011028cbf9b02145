#pragma once
// The check of every folder on the Applications page, run on a worker: auto-detection of empty
// rows, the engine folder and each DCC folder validated under a time limit each, and all folders
// stored. Finders and validators are injectable so their slow and failing forms can be tested.
#include "manager/installer/dcc_folders.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvenmark::installer {

inline constexpr double kFinderTimeoutSeconds = 1.25;
inline constexpr double kValidatorTimeoutSeconds = 2.0;

// One row of the check, by its short key.
struct ValidationRow {
    const char* key;           // comfy, houdini, blender, c4d, unreal, maya, nuke, ae, ps
    const char* dcc_id;        // "" for comfy
    const char* finder_label;  // "" for comfy
    const char* check_label;
    const char* config_key;  // comfyui_path for comfy (comfyui_custom_path goes with it)
};
const std::vector<ValidationRow>& VALIDATION_ROWS();

struct ValidationProbes {
    // Guesses the folder of a DCC row (every key but comfy).
    std::function<std::optional<std::filesystem::path>(const std::string& key)> find;
    // Judges a folder exactly as typed; comfy included.
    std::function<config::Validation(const std::string& key, const std::string& folder)> validate;
    double finder_timeout_s = kFinderTimeoutSeconds;
    double validator_timeout_s = kValidatorTimeoutSeconds;
};
// The product's finders and validators.
ValidationProbes default_validation_probes();

struct RowStatus {
    std::string kind;  // status, info, skip
    std::optional<bool> success;
    std::string message;
};

struct ValidationResult {
    int request_id = 0;
    std::map<std::string, std::string> folders;  // by key
    std::map<std::string, RowStatus> statuses;   // by key
    std::vector<std::string> details;
    int ok = 0;
    int failed = 0;
    int warnings = 0;
    int skipped = 0;
};

// Runs the check from the rows' starting folders (by key; missing keys are empty). Log lines go to
// on_log as they happen; the finder lines only there. Stores the engine folder, then all folders
// (through the configuration lock). Call on a worker.
ValidationResult run_path_validation(int request_id, const std::map<std::string, std::string>& starting,
                                     const ValidationProbes& probes,
                                     const std::function<void(const std::string&)>& on_log = {});

// The first texts of rows whose stored folder is empty (by key, one of VALIDATION_ROWS but comfy):
// Houdini's stored folder while it is usable, else each finder under its limit. Keys with nothing
// found are absent. Call on a worker.
std::map<std::string, std::string> detect_initial_folders(const std::string& houdini_stored,
                                                          const std::vector<std::string>& keys,
                                                          const ValidationProbes& probes);

// "Validation complete — OK: {ok}, Warnings: {warnings}, Failed: {failed}, Skipped: {skipped}".
std::string validation_summary(const ValidationResult& result);

}  // namespace orvenmark::installer
