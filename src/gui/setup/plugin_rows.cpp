/*
 * Builds the folder pickers of the plugin rows and runs the two slow set-up jobs, the
 * release-state refresh and the folder detection, on a worker. Both jobs end in one callback
 * whether they worked or failed, so a caller needs no error path of its own. Nothing is kept
 * between calls: what a worker or hook needs is captured by value.
 */
#include "gui/setup/plugin_rows.h"

#include "gui/widgets/path_picker.h"
#include "manager/app/tasks.h"
#include "manager/app/translations.h"
#include "manager/installer/plugin_names.h"
#include "support/log.h"
#include "support/text.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace fs = std::filesystem;

namespace orvenmark::gui {

std::string validation_key_of(const std::string& dcc_id) {
    // The table runs from short key to DCC id, so it is searched by value: cinema4d gives c4d. An
    // id without an entry serves as its own key.
    for (const auto& [key, id] : plugin_names::PLUGIN_VALIDATION_KEY_TO_DCC_ID())
        if (id == dcc_id) return key;
    return dcc_id;
}

PathPicker* make_plugin_picker(const PluginRowSpec& row, bool wizard_caption,
                               const config::ConfigDocument& doc, QWidget* parent) {
    const char* caption_key = wizard_caption ? row.wizard_caption : row.page_caption;
    const QString caption = row.literal ? QString::fromUtf8(caption_key) : translations::tr(caption_key);
    const QString hint = row.literal ? QString::fromUtf8(row.hint) : translations::tr(row.hint);
    const std::string dcc_id = row.dcc_id;
    const QString first = dcc_id == "houdini"
                              ? QString()
                              : QString::fromStdString(text::trim(config::get_string(doc, row.config_key)));
    return new PathPicker(caption, first, true, hint, QString::fromUtf8(row.icon), parent);
}

installer::EngineRunHooks engine_run_hooks(
    const std::function<bool(QWidget*, const fs::path&)>& confirm_reinstall,
    const std::function<bool(const fs::path&)>& engine_running_from,
    const std::function<comfyui_setup::InstallOptions(const fs::path&)>& options, QWidget* parent) {
    installer::EngineRunHooks hooks;
    hooks.engine_running_from = engine_running_from;
    hooks.options = options;
    const QPointer<QWidget> guarded_parent(parent);
    // The QPointer turns null once the parent widget is destroyed, so the question is then asked
    // without a parent instead of through a dangling pointer. An empty confirm_reinstall counts as
    // a refusal.
    hooks.confirm_reinstall = [confirm_reinstall, guarded_parent](const fs::path& folder) {
        return confirm_reinstall && confirm_reinstall(guarded_parent.data(), folder);
    };
    return hooks;
}

void refresh_release_states_then(const std::function<void()>& refresh, std::function<void()> applied,
                                 QObject* owner) {
    if (!refresh) {
        if (applied) applied();
        return;
    }
    tasks::run_in_thread(
        [refresh] {
            // Caught inside the task, so a std::exception still ends as a finished task and is
            // logged with its own text.
            try {
                refresh();
            } catch (const std::exception& e) {
                qCWarning(lcGui, "Release-state refresh failed: %s", e.what());
            }
        },
        tasks::ResultCallback<void>(applied),
        [applied](const QString&) {
            if (applied) applied();
        },
        owner);
}

void detect_folders_then(const std::string& houdini_stored, const std::vector<std::string>& keys,
                         const installer::ValidationProbes& probes,
                         std::function<void(const FoundFolders&)> on_done, QObject* owner) {
    using Found = std::shared_ptr<FoundFolders>;
    tasks::run_in_thread(
        [probes, houdini_stored, keys] {
            return std::make_shared<FoundFolders>(
                installer::detect_initial_folders(houdini_stored, keys, probes));
        },
        tasks::ResultCallback<Found>([on_done](const Found& found) {
            // A null result is passed on as an empty map, so on_done can search it without a
            // check.
            if (on_done) on_done(found ? *found : FoundFolders{});
        }),
        [on_done](const QString& error) {
            qCWarning(lcGui, "Folder detection failed: %s", qUtf8Printable(error));
            if (on_done) on_done({});
        },
        owner);
}

}  // namespace orvenmark::gui
