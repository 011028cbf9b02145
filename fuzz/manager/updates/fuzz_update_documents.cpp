// The update service's documents: the plugin manifest (entries, release states, each plugin's
// release order), the Manager's manifest and the workflow pack's, and the version order they are
// compared by. The version order must be a total order on the versions that parse.
#include "fuzz_kit.h"

#include "manager/update_client/update_manifest.h"
#include "manager/update_client/updater.h"
#include "manager/updates/plugin_releases.h"
#include "support/json_io.h"

using namespace orvenmark;
using support::Json;

namespace {

void check_order(const std::vector<std::string>& versions) {
    std::vector<updater::Semver> parsed;
    for (const std::string& text : versions) {
        if (auto semver = updater::parse_semver(text)) parsed.push_back(std::move(*semver));
    }
    for (const auto& a : parsed) {
        FUZZ_CHECK(updater::compare_semver(a, a) == 0);
        for (const auto& b : parsed) {
            const int ab = updater::compare_semver(a, b);
            FUZZ_CHECK(ab == -updater::compare_semver(b, a));
            for (const auto& c : parsed) {
                if (ab < 0 && updater::compare_semver(b, c) < 0)
                    FUZZ_CHECK(updater::compare_semver(a, c) < 0);
                if (ab == 0) FUZZ_CHECK(updater::compare_semver(a, c) == updater::compare_semver(b, c));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parts = fuzz::split_parts(input, 2);
    std::vector<std::string> versions;
    // The second part: one version text per line, compared as they are.
    std::string_view lines = parts[1];
    while (!lines.empty() && versions.size() < 16) {
        const std::size_t end = lines.find('\n');
        versions.emplace_back(lines.substr(0, end));
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    }
    if (const auto document = support::parse_json_text(parts[0], support::JsonTop::Any)) {
        (void)updater::plugin_states_from_manifest(*document);
        for (const auto& entry : updater::plugin_manifest_entries(*document)) {
            versions.push_back(entry.version);
            (void)entry.releases();
        }
        if (const auto plugins = document->find("plugins");
            document->is_object() && plugins != document->end() && plugins->is_array()) {
            for (const Json& entry : *plugins) {
                const auto releases = updater::plugin_release_entries(entry);
                // Newest first among the versions that parse, and those after any that do not.
                for (std::size_t i = 1; i < releases.size(); ++i) {
                    const auto newer = updater::parse_semver(releases[i - 1].version);
                    const auto older = updater::parse_semver(releases[i].version);
                    if (older) FUZZ_CHECK(!newer || updater::compare_semver(*newer, *older) >= 0);
                }
            }
        }
        const auto manager = updater::read_manager_manifest(*document);
        versions.push_back(manager.version);
        versions.push_back(manager.minimum_version);
        (void)manager.url_for(updater::platform_key());
        (void)manager.sha256_for(updater::hash_key());
        (void)updater::matches_manifest_version(manager.version, manager.linux_url);
        versions.push_back(updater::read_workflow_pack_manifest(*document).version);
    }
    if (versions.size() > 24) versions.resize(24);
    check_order(versions);
    for (const auto& a : versions) {
        for (const auto& b : versions) FUZZ_CHECK(!(updater::is_newer(a, b) && updater::is_newer(b, a)));
    }
    return 0;
}
