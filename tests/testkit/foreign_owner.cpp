#include "testkit/foreign_owner.h"

namespace orvenmark::testkit {

support::FolderTrust folder_trust_with_owners(const std::map<std::filesystem::path, std::uint32_t>& owners) {
    support::FolderTrust trust = support::current_folder_trust();
    std::map<std::filesystem::path, std::uint32_t> resolved;
    for (const auto& [path, uid] : owners) resolved[std::filesystem::weakly_canonical(path)] = uid;
    trust.owner_of = [real = trust.owner_of, resolved](const std::filesystem::path& path) {
        auto owner = real(path);
        if (const auto it = resolved.find(path); owner && it != resolved.end()) owner->uid = it->second;
        return owner;
    };
    trust.private_group = nullptr;
    return trust;
}

}  // namespace orvenmark::testkit
