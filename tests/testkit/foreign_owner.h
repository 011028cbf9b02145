#pragma once
// The real owner check of support::planted_by_another_user, except that the named paths report
// another user as their owner (no test can chown a folder to someone else), and that no group counts
// as the user's private group (whatever the test machine's groups are).
#include "support/folder_trust.h"

#include <cstdint>
#include <filesystem>
#include <map>

namespace orvenmark::testkit {

// Each key is taken with its links resolved; the value is the uid it reports.
support::FolderTrust folder_trust_with_owners(const std::map<std::filesystem::path, std::uint32_t>& owners);

}  // namespace orvenmark::testkit
