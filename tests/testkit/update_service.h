#pragma once
// A fake update service on loopback, set as the configured service address for its lifetime, with
// a fresh HOME: documents under /api/updates/, packages under /api/updates/download/.
//
//   testkit::FakeUpdateService service;
//   service.document("workflows/manifest.json", R"({"version":"1.5.0", ...})");
//   const std::string digest = service.zip("workflows/pack.zip", {ArchiveEntry::file("a.json", "{}")});
#include "testkit/archive_builder.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_home.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvenmark::testkit {

class FakeUpdateService {
public:
    FakeUpdateService();
    ~FakeUpdateService();
    FakeUpdateService(const FakeUpdateService&) = delete;
    FakeUpdateService& operator=(const FakeUpdateService&) = delete;

    TempHome& home() { return home_; }
    FakeHttpServer& server() { return server_; }
    // <base>/api/updates/<path>
    std::string url(const std::string& path) const;
    void document(const std::string& path, const std::string& json);
    // Serves bytes at /api/updates/download/<path>; returns their SHA-256.
    std::string package(const std::string& path, const std::string& bytes);
    // Builds a zip of entries and serves it as a package; returns its SHA-256.
    std::string zip(const std::string& path, const std::vector<ArchiveEntry>& entries);
    // A workflow pack of version holding one workflow "a", with its manifest.
    void publish_workflow_pack(const std::string& version);
    // Requests for packages so far.
    std::size_t download_requests() const;

private:
    TempHome home_;
    FakeHttpServer server_;
    ScopedEnv base_;
};

// Every path below root, relative, with file contents ("<dir>", "<link>" otherwise); empty when root
// is missing. Compares "untouched" exactly.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root);

}  // namespace orvenmark::testkit
