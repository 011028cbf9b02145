#pragma once
// The CA bundle that ships beside the Manager. HTTPS requests (the HTTP client reads SSL_CERT_FILE
// on every request) and child processes (they inherit it) verify against it, unless the user
// already pointed SSL_CERT_FILE somewhere.
#include <filesystem>
#include <optional>
#include <vector>

namespace orvenmark::ca_bundle {

inline constexpr const char* CA_BUNDLE_FILE_NAME = "cacert.pem";

// Where a shipped bundle may lie: beside the executable, then in the packaged data folder.
std::vector<std::filesystem::path> shipped_ca_bundle_candidates(
    const std::filesystem::path& executable_dir, const std::filesystem::path& packaged_data_dir);

// The first candidate that is a regular file.
std::optional<std::filesystem::path> find_shipped_ca_bundle(
    const std::vector<std::filesystem::path>& candidates);

enum class CaBundleOutcome { AlreadySet, PointedAtShipped, NoneShipped };

// Sets SSL_CERT_FILE to the shipped bundle when the variable is not set; logs what it did. With no
// bundle found the variable stays unset and the system's certificates are used.
CaBundleOutcome apply_shipped_ca_bundle(const std::vector<std::filesystem::path>& candidates);

}  // namespace orvenmark::ca_bundle
