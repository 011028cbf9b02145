#include "testkit/update_service.h"

#include "manager/app/config.h"
#include "support/sha256.h"

#include <QTemporaryDir>

namespace orvenmark::testkit {

namespace fs = std::filesystem;

FakeUpdateService::FakeUpdateService() : base_("ORVENMARK_UPDATE_BASE_URL", server_.url()) {
    config::detail::reset_for_tests();
}

FakeUpdateService::~FakeUpdateService() {
    config::detail::reset_for_tests();
}

std::string FakeUpdateService::url(const std::string& path) const {
    return server_.url("/api/updates/" + path);
}

void FakeUpdateService::document(const std::string& path, const std::string& json) {
    server_.reply("GET", "/api/updates/" + path, 200, json);
}

std::string FakeUpdateService::package(const std::string& path, const std::string& bytes) {
    server_.reply("GET", "/api/updates/download/" + path, 200, bytes, "application/octet-stream");
    return support::sha256_hex(bytes);
}

std::string FakeUpdateService::zip(const std::string& path, const std::vector<ArchiveEntry>& entries) {
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "package.zip";
    write_archive(file, ArchiveFormat::zip, entries);
    return package(path, read_file(file));
}

void FakeUpdateService::publish_workflow_pack(const std::string& version) {
    const std::string digest = zip(
        "workflows/pack.zip", {ArchiveEntry::file("workflows/manifest.json", R"({"workflows":[{"id":"a"}]})"),
                               ArchiveEntry::file("workflows/a.json", "{}")});
    document("workflows/manifest.json",
             R"({"version":")" + version + R"(","filename":"pack.zip","sha256":")" + digest + R"("})");
}

std::size_t FakeUpdateService::download_requests() const {
    std::size_t count = 0;
    for (const auto& request : server_.requests())
        if (request.path.rfind("/api/updates/download/", 0) == 0) ++count;
    return count;
}

std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).string();
        out[rel] = it->is_symlink() ? "<link>" : it->is_regular_file() ? read_file(it->path()) : "<dir>";
    }
    return out;
}

}  // namespace orvenmark::testkit
