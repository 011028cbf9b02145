#pragma once
// Which engine is active and where it answers, where the managed engine lives, and the folder
// layout facts of a ComfyUI installation that the launcher, the installers and the pages share.
#include "manager/app/config_keys.h"
#include "support/json_io.h"
#include "support/paths.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvenmark::comfyui_paths {

inline constexpr int DEFAULT_MANAGED_PORT = static_cast<int>(config::key::PORT.fallback);
inline constexpr int DEFAULT_LOCAL_PORT = static_cast<int>(config::key::LOCAL_COMFYUI_PORT.fallback);
inline constexpr const char* MANAGED_DIR_NAME = "comfyui_orvenmark";
inline constexpr const char* SOURCE_MANAGED = "orvenmark";
inline constexpr const char* SOURCE_LOCAL = "local";
inline constexpr const char* LABEL_MANAGED = "Orvenmark ComfyUI";
inline constexpr const char* LABEL_LOCAL = "Local ComfyUI";

// A port given as a number or a text; anything that is not an integer in 1024..65535 gives fallback.
int coerce_port(const support::Json& value, int fallback);
// The port stored under key (port, local_comfyui_port), coerced, with the key's default.
int configured_port(const support::Json& doc, const config::IntKey& key);

// "http://127.0.0.1:<port>".
std::string engine_url(int port);

// ~/.orvenmark/comfyui_orvenmark.
std::filesystem::path default_comfyui_dir();

// The managed engine folder as the installer sees it: comfyui_custom_path, else comfyui_path,
// else the default folder.
std::filesystem::path resolve_comfyui_dir();
// The process-wide managed engine folder, resolved on first use.
std::filesystem::path COMFYUI_DIR();
// Re-resolves COMFYUI_DIR from the configuration, stores and returns it.
std::filesystem::path current_comfyui_dir();
// The folder the launcher starts from: comfyui_path, else comfyui_custom_path, absolute and
// resolved; COMFYUI_DIR when neither is set.
std::filesystem::path get_configured_comfyui_dir();
// Makes path the managed engine folder: COMFYUI_DIR and both configuration keys. Throws as
// config::save_config throws.
std::filesystem::path set_configured_comfyui_dir(const std::filesystem::path& path);

// The folder to install into or start from for a typed path: an installation found in or below it,
// else the folder itself when it is named comfyui_orvenmark, else that name appended.
std::filesystem::path resolve_selected_comfyui_dir(std::string_view raw_path);

// The install-location dialog: the folder it opens on, and the folder its choice stands for.
std::filesystem::path prompt_start_dir(std::string_view current_path);
std::string install_location_for_choice(const std::filesystem::path& chosen);

// The active engine's URL without a trailing slash. engine_page_url and state_url are what the
// main window knows (its Engine page's URL, the shared state's comfyui_url); without them the
// configuration decides.
std::string get_local_comfyui_url(const std::optional<std::string>& engine_page_url = std::nullopt,
                                  const std::optional<std::string>& state_url = std::nullopt);
// "Local ComfyUI" or "Orvenmark ComfyUI"; engine_page_source is the Engine page's source when known.
std::string get_active_comfyui_source_label(
    const std::optional<std::string>& engine_page_source = std::nullopt);

// Layout of an installation.
std::filesystem::path venv_python(const std::filesystem::path& folder,
                                  support::Platform p = support::current_platform());
std::filesystem::path venv_pip(const std::filesystem::path& folder,
                               support::Platform p = support::current_platform());
using support::is_file;

// PATH for the tools the Manager runs: the usual tool folders that path_env lacks, in front of it.
std::string with_extra_tool_paths(std::string_view path_env,
                                  support::Platform p = support::current_platform());

// Resolves like Python's Path.resolve(): absolute, links followed as far as they exist; the
// absolute form when that fails.
std::filesystem::path resolve_loosely(const std::filesystem::path& path);

namespace detail {
// Forgets COMFYUI_DIR, so the next use resolves it again (tests only).
void reset_for_tests();
}  // namespace detail

}  // namespace orvenmark::comfyui_paths
