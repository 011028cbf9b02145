#include "testkit/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace orvenmark::testkit {

namespace {

struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

[[noreturn]] void fail(archive* a, const std::string& what) {
    const char* text = archive_error_string(a);
    throw std::runtime_error("write_archive: " + what + ": " + (text ? text : "unknown error"));
}

unsigned int file_type_of(EntryKind kind) {
    switch (kind) {
        case EntryKind::dir:
            return AE_IFDIR;
        case EntryKind::symlink:
            return AE_IFLNK;
        case EntryKind::fifo:
            return AE_IFIFO;
        case EntryKind::char_device:
            return AE_IFCHR;
        case EntryKind::file:
        case EntryKind::hardlink:
            break;
    }
    return AE_IFREG;
}

int default_mode(EntryKind kind) {
    switch (kind) {
        case EntryKind::dir:
            return 0755;
        case EntryKind::symlink:
            return 0777;
        default:
            return 0644;
    }
}

}  // namespace

ArchiveEntry ArchiveEntry::file(std::string name, std::string content, int mode) {
    return {std::move(name), std::move(content), EntryKind::file, {}, mode};
}
ArchiveEntry ArchiveEntry::dir(std::string name, int mode) {
    return {std::move(name), {}, EntryKind::dir, {}, mode};
}
ArchiveEntry ArchiveEntry::symlink(std::string name, std::string target) {
    return {std::move(name), {}, EntryKind::symlink, std::move(target), -1};
}
ArchiveEntry ArchiveEntry::hardlink(std::string name, std::string target) {
    return {std::move(name), {}, EntryKind::hardlink, std::move(target), -1};
}
ArchiveEntry ArchiveEntry::fifo(std::string name) {
    return {std::move(name), {}, EntryKind::fifo, {}, -1};
}
ArchiveEntry ArchiveEntry::char_device(std::string name) {
    return {std::move(name), {}, EntryKind::char_device, {}, -1};
}

std::string archive_suffix(ArchiveFormat format) {
    switch (format) {
        case ArchiveFormat::zip:
            return ".zip";
        case ArchiveFormat::tar:
            return ".tar";
        case ArchiveFormat::tar_gz:
            return ".tar.gz";
        case ArchiveFormat::tar_bz2:
            return ".tar.bz2";
        case ArchiveFormat::tar_xz:
            return ".tar.xz";
    }
    return {};
}

void write_archive(const std::filesystem::path& path, ArchiveFormat format,
                   const std::vector<ArchiveEntry>& entries) {
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_new());
    archive* a = writer.get();
    if (format == ArchiveFormat::zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        if (format == ArchiveFormat::tar_gz) archive_write_add_filter_gzip(a);
        if (format == ArchiveFormat::tar_bz2) archive_write_add_filter_bzip2(a);
        if (format == ArchiveFormat::tar_xz) archive_write_add_filter_xz(a);
    }
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) fail(a, "cannot open " + path.string());

    for (const auto& item : entries) {
        std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        archive_entry* e = entry.get();
        archive_entry_copy_pathname(e, item.name.c_str());
        archive_entry_set_filetype(e, file_type_of(item.kind));
        archive_entry_set_perm(e, static_cast<mode_t>(item.mode >= 0 ? item.mode : default_mode(item.kind)));
        archive_entry_set_mtime(e, 1704067200, 0);  // 2024-01-01, so fixtures are the same on every run
        if (item.kind == EntryKind::symlink) archive_entry_copy_symlink(e, item.link_target.c_str());
        if (item.kind == EntryKind::hardlink) archive_entry_copy_hardlink(e, item.link_target.c_str());
        if (item.kind == EntryKind::char_device) archive_entry_set_rdev(e, makedev(1, 3));
        const bool has_data = item.kind == EntryKind::file;
        archive_entry_set_size(e, has_data ? static_cast<la_int64_t>(item.content.size()) : 0);
        if (archive_write_header(a, e) < ARCHIVE_WARN) fail(a, "cannot add " + item.name);
        if (has_data && !item.content.empty() &&
            archive_write_data(a, item.content.data(), item.content.size()) !=
                static_cast<la_ssize_t>(item.content.size())) {
            fail(a, "cannot write " + item.name);
        }
    }
    if (archive_write_close(a) != ARCHIVE_OK) fail(a, "cannot finish " + path.string());
}

void break_zip_checksums(const std::filesystem::path& path) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // (signature, offset of the CRC-32 after it)
    const std::pair<std::string_view, std::size_t> records[] = {{std::string_view("PK\x03\x04", 4), 14},
                                                                {std::string_view("PK\x07\x08", 4), 4},
                                                                {std::string_view("PK\x01\x02", 4), 16}};
    for (const auto& [signature, offset] : records) {
        for (std::size_t at = bytes.find(signature); at != std::string::npos;
             at = bytes.find(signature, at + 4)) {
            if (at + offset + 4 > bytes.size()) break;
            // A local header whose CRC waits in a data descriptor holds zeros: left as it is.
            if (bytes.compare(at + offset, 4, std::string(4, '\0')) == 0) continue;
            bytes[at + offset] = static_cast<char>(bytes[at + offset] ^ 0x5a);
        }
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace orvenmark::testkit
