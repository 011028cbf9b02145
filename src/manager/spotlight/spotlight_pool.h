#pragma once
// The placeholder image pool: local image files the topic and built-in rows show, gathered from
// the folders named by OM_SPOTLIGHT_PLACEHOLDER_DIR (else five folders under the home folder).
#include <optional>
#include <string>
#include <vector>

namespace orvenmark::spotlight_pool {

inline constexpr std::size_t MAX_POOL_PATHS = 240;
// A file may sit at most five folders below its pool folder.
inline constexpr int MAX_WALK_PARTS = 6;

// The entries in order: the variable split at ":", ";" and ",", "~" expanded; unset or blank
// gives the default folders.
std::vector<std::string> placeholder_entries(const std::optional<std::string>& variable);

// A folder's _manifest.json images, interleaved by category (absolute, not yet canonical).
std::vector<std::string> manifest_images(const std::string& folder);

// Canonical unique file paths, at most MAX_POOL_PATHS; each one is registered as the only kind
// of local file the image loader reads.
std::vector<std::string> spotlight_placeholder_image_paths();

}  // namespace orvenmark::spotlight_pool
