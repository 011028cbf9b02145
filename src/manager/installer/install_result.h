#pragma once
// The text an installer returns on success, and the small checks that fill its verify= part:
// "<summary> | target=<path> | <key>=<value>... | verify=<name>=ok; <name>=missing; ..."
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvenmark::installer {

// (name, value): the value is "ok", "missing" or a fixed text such as "n/a".
using CheckItem = std::pair<std::string, std::string>;
// (key, value): left out when the value is missing or blank; written trimmed.
using ExtraItem = std::pair<std::string, std::optional<std::string>>;

std::string format_install_result(const std::string& summary, const std::optional<std::string>& target,
                                  const std::vector<CheckItem>& checks,
                                  const std::vector<ExtraItem>& extras = {});

enum class PathKind { Any, Dir, File };
// "ok" when the path exists as that kind of entry (links followed), else "missing"; errors count as missing.
std::string path_status(const std::filesystem::path& path, PathKind kind = PathKind::Any);
// "ok" when the file's bytes contain the needle, else "missing"; an unreadable file is missing.
std::string text_contains(const std::filesystem::path& path, std::string_view needle);

}  // namespace orvenmark::installer
