#pragma once
// Recognising a ComfyUI installation in a folder the user picked.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace orvenmark::installer {

// A folder holding a regular file named comfyui, or ComfyUI's own layout: the regular files main.py
// and nodes.py beside the folder comfy. The removal guard asks the same question.
bool is_comfyui_root(const std::filesystem::path& folder) noexcept;

// The installation in or below folder: the folder itself, then the usual sub-folders
// (ComfyUI, comfyui, comfyui_orvenmark, ComfyUI_windows_portable, ComfyUI_windows_portable/ComfyUI),
// then each child folder or its ComfyUI sub-folder in listing order. Nothing when none is found.
std::optional<std::filesystem::path> resolve_comfyui_root(const std::optional<std::filesystem::path>& folder);

// (ok, message) for the Applications page: "ComfyUI found", "ComfyUI found at: <root>", or why not.
std::pair<bool, std::string> validate_comfyui(const std::filesystem::path& path);

}  // namespace orvenmark::installer
