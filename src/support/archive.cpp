#include "support/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

namespace orvenmark::support {

namespace {

namespace fs = std::filesystem;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool starts_with_drive(const std::string& s) {
    return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool is_rooted(const std::string& s) {
    return (!s.empty() && is_separator(s[0])) || starts_with_drive(s);
}

// Steps of a stored name. Both separators count, so a name that would climb out on Windows is
// refused everywhere, and a backslash name unpacks into folders as its maker meant.
std::vector<std::string> steps_of(const std::string& name) {
    std::vector<std::string> steps;
    std::string current;
    for (char c : name) {
        if (is_separator(c)) {
            if (!current.empty() && current != ".") steps.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty() && current != ".") steps.push_back(current);
    return steps;
}

std::string join_steps(const std::vector<std::string>& steps, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out.push_back('/');
        out += steps[i];
    }
    return out;
}

// libarchive takes native paths: wide ones on Windows.
void set_entry_path(archive_entry* entry, const fs::path& path) {
#ifdef _WIN32
    archive_entry_copy_pathname_w(entry, path.c_str());
#else
    archive_entry_copy_pathname(entry, path.c_str());
#endif
}

void set_entry_hardlink(archive_entry* entry, const fs::path& path) {
#ifdef _WIN32
    archive_entry_copy_hardlink_w(entry, path.c_str());
#else
    archive_entry_copy_hardlink(entry, path.c_str());
#endif
}

int open_archive_file(archive* reader, const fs::path& path) {
#ifdef _WIN32
    return archive_read_open_filename_w(reader, path.c_str(), 65536);
#else
    return archive_read_open_filename(reader, path.c_str(), 65536);
#endif
}

bool is_within(const fs::path& root, const fs::path& p) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Entries already written, to judge links and what may be written below them.
struct Extracted {
    std::set<std::string> files;
    std::map<std::string, std::string> symlinks;  // as joined here -> as stored
};

// A header warning that only says a name's characters have no form in the current locale
// ("Pathname can't be converted from UTF-8 to current locale."): the name is still read as UTF-8,
// so the entry is whole.
bool is_name_conversion_warning(archive* reader) {
    const char* raw = archive_error_string(reader);
    if (!raw) return false;
    const std::string_view text(raw);
    return text.find(" be converted from ") != std::string_view::npos &&
           text.find("current locale") != std::string_view::npos;
}

class Extractor {
public:
    Extractor(fs::path root, archive* reader, archive* writer, const ExtractLimits& limits)
        : root_(std::move(root)), reader_(reader), writer_(writer), limits_(limits) {}

    // Empty on success, else what went wrong.
    std::string run() {
        for (;;) {
            archive_entry* entry = nullptr;
            const int r = archive_read_next_header(reader_, &entry);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK && !(r == ARCHIVE_WARN && is_name_conversion_warning(reader_)))
                return damaged("Package is damaged: " + error_of(reader_));
            if (auto error = take(entry); !error.empty()) return error;
        }
        if (archive_write_close(writer_) != ARCHIVE_OK) return write_failed("the unpacked files");
        return check_links_on_disk();
    }

    // The stored name of the entry that was refused; empty after a read or write failure.
    const std::string& refused() const { return refused_; }
    ExtractFailure failure() const { return failure_; }

private:
    std::string refuse(const std::string& entry, std::string text) {
        refused_ = entry;
        failure_ = ExtractFailure::Refused;
        return text;
    }
    std::string damaged(std::string text) {
        failure_ = ExtractFailure::Damaged;
        return text;
    }
    // The writer keeps the system's error number: "No space left on device" says more than its
    // own "Write failed".
    std::string write_failed(const std::string& what) {
        failure_ = ExtractFailure::Write;
        const int code = archive_errno(writer_);
        const std::string detail = code > 0 ? std::generic_category().message(code) : error_of(writer_);
        return "Cannot write " + what + ": " + detail;
    }
    std::string over(ExtractFailure kind) {
        failure_ = kind;
        return kind == ExtractFailure::TooManyEntries ? "Package holds too many entries"
                                                      : "Package unpacks to too many bytes";
    }

    static std::string error_of(archive* a) {
        const char* text = archive_error_string(a);
        return text ? text : "unknown error";
    }

    std::string take(archive_entry* entry) {
        const char* raw_name = archive_entry_pathname(entry);
        if (!raw_name) raw_name = archive_entry_pathname_utf8(entry);
        if (!raw_name) return "Entry without a readable name";
        const std::string name = raw_name;
        if (!is_safe_archive_entry_name(name)) return refuse(name, "Unsafe entry name: " + name);
        if (++entries_ > limits_.max_entries) return over(ExtractFailure::TooManyEntries);

        const std::vector<std::string> steps = steps_of(name);
        const std::string relative = join_steps(steps, steps.size());
        const auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (relative.empty()) {
            // "./" stands for the staging folder itself: nothing to make.
            if (type == AE_IFDIR && !hardlink) return skip_data(name);
            return refuse(name, "Unsafe entry name: " + name);
        }
        for (std::size_t i = 1; i <= steps.size(); ++i) {
            if (extracted_.symlinks.count(join_steps(steps, i)))
                return refuse(name, "Entry would be written through a symbolic link: " + name);
        }
        if (auto error = check_no_link_on_disk(steps, name); !error.empty()) return error;

        if (hardlink) {
            const std::string target = hardlink;
            if (!is_safe_archive_entry_name(target))
                return refuse(name, "Unsafe hard link target: " + name + " -> " + target);
            const std::vector<std::string> target_steps = steps_of(target);
            const std::string target_relative = join_steps(target_steps, target_steps.size());
            if (!extracted_.files.count(target_relative)) {
                return refuse(name, "Hard link to a file not extracted before it: " + name + " -> " + target);
            }
            set_entry_hardlink(entry, root_ / target_relative);
            extracted_.files.insert(relative);
        } else if (type == AE_IFLNK) {
            const char* raw_target = archive_entry_symlink(entry);
            const std::string target = raw_target ? raw_target : "";
            if (!symlink_stays_inside(steps, target))
                return refuse(name, "Symbolic link pointing outside the folder: " + name + " -> " + target);
            extracted_.symlinks[relative] = name;
        } else if (type == AE_IFREG) {
            extracted_.files.insert(relative);
        } else if (type != AE_IFDIR) {
            return refuse(name, "Refused special file (device, FIFO or socket): " + name);
        }

        if (type != AE_IFLNK) {
            // Read and execute bits survive; set-id and sticky bits never do. The owner keeps write
            // access so the folder can later be replaced or removed whole.
            unsigned int perm = archive_entry_perm(entry) & 0777u;
            perm |= (type == AE_IFDIR) ? 0700u : 0600u;
            archive_entry_set_perm(entry, static_cast<decltype(archive_entry_perm(entry))>(perm));
        }
        set_entry_path(entry, root_ / relative);

        // What the header announces is refused before anything is written.
        if (type == AE_IFREG && archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > limits_.max_bytes - bytes_)
            return over(ExtractFailure::TooManyBytes);

        if (archive_write_header(writer_, entry) != ARCHIVE_OK) return write_failed(name);
        // Zip members written as a stream announce no size: their data is read whatever the header says.
        if (type == AE_IFREG && (!hardlink || archive_entry_size(entry) > 0)) {
            const std::uint64_t announced = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                                                ? static_cast<std::uint64_t>(archive_entry_size(entry))
                                                : 0;
            if (auto error = copy_data(name, announced); !error.empty()) return error;
        }
        if (archive_write_finish_entry(writer_) != ARCHIVE_OK) return write_failed(name);
        return {};
    }

    std::string skip_data(const std::string& name) {
        if (archive_read_data_skip(reader_) != ARCHIVE_OK)
            return damaged("Package is damaged: cannot read " + name + " (" + error_of(reader_) + ")");
        return {};
    }

    std::string copy_data(const std::string& name, std::uint64_t announced) {
        std::uint64_t extent = 0;  // how far this member reaches in its file
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int r = archive_read_data_block(reader_, &block, &size, &offset);
            if (r == ARCHIVE_EOF) {
                // The disk writer extends a file whose data ends short to its announced size, so
                // that size is what the member costs (a copy of it later writes every byte).
                bytes_ += std::max(extent, announced);
                return {};
            }
            if (r != ARCHIVE_OK)
                return damaged("Package is damaged: cannot read " + name + " (" + error_of(reader_) + ")");
            const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
            if (end > extent) extent = end;
            if (extent > limits_.max_bytes - bytes_) return over(ExtractFailure::TooManyBytes);
            if (archive_write_data_block(writer_, block, size, offset) != ARCHIVE_OK)
                return write_failed(name);
        }
    }

    // The target is taken from the link's own folder; it must never rise above the staging folder.
    static bool symlink_stays_inside(const std::vector<std::string>& link_steps, const std::string& target) {
        if (target.empty() || is_rooted(target) || target.find('\0') != std::string::npos) return false;
        std::vector<std::string> at(link_steps.begin(), link_steps.end() - 1);
        std::string current;
        auto step = [&](const std::string& s) {
            if (s.empty() || s == ".") return true;
            if (s == "..") {
                if (at.empty()) return false;
                at.pop_back();
                return true;
            }
            at.push_back(s);
            return true;
        };
        for (char c : target) {
            if (is_separator(c)) {
                if (!step(current)) return false;
                current.clear();
            } else {
                current.push_back(c);
            }
        }
        return step(current);
    }

    // Whatever made a link on the way to this entry, nothing is written through it.
    std::string check_no_link_on_disk(const std::vector<std::string>& steps, const std::string& name) {
        fs::path at = root_;
        for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
            at /= steps[i];
            std::error_code ec;
            if (fs::symlink_status(at, ec).type() == fs::file_type::symlink) {
                return refuse(name, "Entry would be written through a symbolic link: " + name);
            }
        }
        return {};
    }

    // Links that are harmless one by one can still lead out together ("a" -> "b/..", "b" -> ".").
    // Resolving each one on disk, with everything extracted, catches every such chain.
    std::string check_links_on_disk() {
        for (const auto& [link, name] : extracted_.symlinks) {
            const auto resolved = resolve_on_disk(link);
            if (!resolved) return refuse(name, "Symbolic links in a loop: " + name);
            if (!is_within(root_, *resolved))
                return refuse(name, "Symbolic link pointing outside the folder: " + name);
        }
        return {};
    }

    // Where a path below the root really leads, following links the way the system would, also
    // links whose target does not exist (yet): the missing parts are taken as plain folders.
    std::optional<fs::path> resolve_on_disk(const std::string& relative) const {
        std::deque<std::string> todo;
        auto push_front = [&](const std::string& path) {
            std::vector<std::string> parts;
            std::string current;
            for (char c : path + "/") {
                if (c == '/') {
                    if (!current.empty()) parts.push_back(current);
                    current.clear();
                } else {
                    current.push_back(c);
                }
            }
            todo.insert(todo.begin(), parts.begin(), parts.end());
        };
        push_front(relative);
        fs::path at = root_;
        for (int hops = 0; !todo.empty();) {
            const std::string step = todo.front();
            todo.pop_front();
            if (step == ".") continue;
            if (step == "..") {
                at = at.parent_path();
                continue;
            }
            const fs::path next = at / step;
            std::error_code ec;
            if (fs::symlink_status(next, ec).type() != fs::file_type::symlink) {
                at = next;
                continue;
            }
            if (++hops > 40) return std::nullopt;  // a loop
            const std::string target = fs::read_symlink(next, ec).string();
            if (ec) return std::nullopt;
            if (!target.empty() && target.front() == '/') at = "/";
            push_front(target);
        }
        return at;
    }

    fs::path root_;
    archive* reader_;
    archive* writer_;
    ExtractLimits limits_;
    std::uint64_t bytes_ = 0;  // file data of the members written whole
    std::uint64_t entries_ = 0;
    Extracted extracted_;
    std::string refused_;
    ExtractFailure failure_ = ExtractFailure::Other;
};

}  // namespace

bool is_safe_archive_entry_name(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos || is_rooted(name)) return false;
    std::string current;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_separator(name[i])) {
            if (current == "..") return false;
            current.clear();
        } else {
            current.push_back(name[i]);
        }
    }
    return true;
}

ExtractResult extract_archive_safe(const std::filesystem::path& archive_path,
                                   const std::filesystem::path& staging_dir, const ExtractLimits& limits) {
    ExtractResult result;
    result.failure = ExtractFailure::Other;
    std::error_code ec;
    if (fs::symlink_status(staging_dir, ec).type() != fs::file_type::not_found) {
        // Never touched: it may hold something of the caller's.
        result.error = "Staging folder already exists: " + staging_dir.string();
        return result;
    }
    if (!fs::create_directory(staging_dir, ec)) {
        result.error = "Cannot create staging folder " + staging_dir.string() + ": " + ec.message();
        return result;
    }
    // A root free of links lets libarchive refuse every link on the way without tripping over ours.
    const fs::path root = fs::canonical(staging_dir, ec);
    auto fail = [&](const std::string& error) {
        std::error_code ignored;
        fs::remove_all(root.empty() ? staging_dir : root, ignored);
        result = ExtractResult{};
        result.failure = ExtractFailure::Other;
        result.error = error;
        return result;
    };
    if (ec) return fail("Cannot resolve staging folder " + staging_dir.string() + ": " + ec.message());

    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) return fail("Out of memory");
    archive_read_support_format_zip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_bzip2(reader.get());
    archive_read_support_filter_xz(reader.get());
    // Entry names arrive here already checked and rooted at the staging folder, which is an absolute
    // path, so the refusal of absolute names is ours (in the checks) rather than libarchive's.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (open_archive_file(reader.get(), archive_path) != ARCHIVE_OK) {
        const char* text = archive_error_string(reader.get());
        return fail("Cannot open archive " + archive_path.string() + ": " + (text ? text : "unknown error"));
    }

    Extractor extractor(root, reader.get(), writer.get(), limits);
    if (auto error = extractor.run(); !error.empty()) {
        fail(error);
        result.failure = extractor.failure();
        result.refused_entry = extractor.refused();
        return result;
    }

    for (const auto& item : fs::directory_iterator(root, ec))
        result.top_level.push_back(item.path().filename().string());
    if (ec) return fail("Cannot list staging folder " + root.string() + ": " + ec.message());
    std::sort(result.top_level.begin(), result.top_level.end());
    result.ok = true;
    result.failure = ExtractFailure::None;
    return result;
}

MemberReadResult read_first_regular_member(const fs::path& archive_path, ArchiveKind kind,
                                           const std::function<bool(const std::string&)>& match,
                                           const fs::path& destination) {
    MemberReadResult result;
    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    if (!reader) {
        result.error = "Out of memory";
        return result;
    }
    if (kind == ArchiveKind::Zip) {
        archive_read_support_format_zip(reader.get());
    } else {
        archive_read_support_format_tar(reader.get());
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_filter_bzip2(reader.get());
        archive_read_support_filter_xz(reader.get());
    }
    const auto reader_error = [&](const std::string& prefix) {
        const char* text = archive_error_string(reader.get());
        result.error = prefix + (text ? text : "unknown error");
        return result;
    };
    if (open_archive_file(reader.get(), archive_path) != ARCHIVE_OK)
        return reader_error("Cannot open archive " + archive_path.string() + ": ");

    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) return result;
        if (r < ARCHIVE_WARN) return reader_error("Cannot read archive: ");
        const char* raw_name = archive_entry_pathname(entry);
        if (!raw_name) raw_name = archive_entry_pathname_utf8(entry);
        if (!raw_name || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) continue;
        const std::string name = raw_name;
        const std::vector<std::string> steps = steps_of(name);
        if (steps.empty() || !match(steps.back())) continue;

        std::ofstream out(destination, std::ios::binary | std::ios::trunc);
        if (!out) {
            result.error =
                "Cannot write " + destination.string() + ": " + std::generic_category().message(errno);
            return result;
        }
        fs::permissions(destination, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        char buffer[65536];
        std::string failure;
        for (;;) {
            const la_ssize_t got = archive_read_data(reader.get(), buffer, sizeof buffer);
            if (got == 0) break;
            if (got < 0) {
                const char* text = archive_error_string(reader.get());
                failure = "Cannot read " + name + ": " + (text ? text : "unknown error");
                break;
            }
            if (!out.write(buffer, static_cast<std::streamsize>(got))) {
                failure =
                    "Cannot write " + destination.string() + ": " + std::generic_category().message(errno);
                break;
            }
        }
        out.close();
        if (out.fail() && failure.empty())
            failure = "Cannot write " + destination.string() + ": " + std::generic_category().message(errno);
        if (!failure.empty()) {
            std::error_code ignored;
            fs::remove(destination, ignored);
            result.error = failure;
            return result;
        }
        result.found = true;
        result.member = name;
        return result;
    }
}

}  // namespace orvenmark::support
