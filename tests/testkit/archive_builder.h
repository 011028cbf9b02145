#pragma once
// Zip and tar fixtures written with libarchive. Names and link targets are stored exactly as given
// (nothing is cleaned up), so hostile archives ("../evil", "/abs", links that lead out) can be built.
#include <filesystem>
#include <string>
#include <vector>

namespace orvenmark::testkit {

enum class EntryKind { file, dir, symlink, hardlink, fifo, char_device };

struct ArchiveEntry {
    std::string name;
    std::string content;  // files only
    EntryKind kind = EntryKind::file;
    std::string link_target;  // symlink and hardlink
    int mode = -1;  // permission bits (04755 keeps set-id bits); -1: 0644 files, 0755 folders, 0777 links

    static ArchiveEntry file(std::string name, std::string content, int mode = 0644);
    static ArchiveEntry dir(std::string name, int mode = 0755);
    static ArchiveEntry symlink(std::string name, std::string target);
    static ArchiveEntry hardlink(std::string name, std::string target);  // tar only: zip has no hard links
    static ArchiveEntry fifo(std::string name);                          // tar only
    static ArchiveEntry char_device(std::string name);                   // tar only
};

enum class ArchiveFormat { zip, tar, tar_gz, tar_bz2, tar_xz };

// ".zip", ".tar", ".tar.gz", ...
std::string archive_suffix(ArchiveFormat format);

// Writes the entries in the order given; throws std::runtime_error when libarchive refuses.
void write_archive(const std::filesystem::path& path, ArchiveFormat format,
                   const std::vector<ArchiveEntry>& entries);

// Damages the checksums a zip keeps of its members (local headers, data descriptors and central
// directory alike, so they still agree with each other): reading the data then fails its CRC test.
void break_zip_checksums(const std::filesystem::path& path);

}  // namespace orvenmark::testkit
