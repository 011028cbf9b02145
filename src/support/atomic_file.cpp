/*
 * Replaces whole files by way of a temporary sibling and a rename, reads them back, and clears up
 * what interrupted writes leave. A write takes a name from temp_path_for, fills and flushes that
 * file, renames it over the target and then syncs the folder. temp_file_pid parses the same name
 * format backwards, and remove_stale_temp_files relies on it to tell leftovers from other files,
 * so a change to the format must be made in both. The process-wide counter is the only state that
 * threads share.
 */
#include "support/atomic_file.h"

#include "support/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvenmark::support {

// An empty file gives an empty string, not nullopt, so callers can tell it from an unreadable one.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return std::nullopt;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::string bytes;
        char block[65536];
        // The last, short read sets the fail bit but still delivers bytes, hence the gcount test:
        // 70000 bytes arrive as 65536 and then 4464, and the next read gets 0 and ends the loop.
        while (in.read(block, sizeof block) || in.gcount() > 0)
            bytes.append(block, static_cast<std::size_t>(in.gcount()));
        // End of file also stops the loop, but only a real I/O error sets the bad bit; without
        // this test a partial read would pass as the whole file.
        if (in.bad()) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;  // libstdc++ throws from a failed read inside the stream
    }
}

namespace {

std::atomic<unsigned long long> g_temp_counter{0};

// "<dir>/.<name>.<pid>-<counter>-<random>.tmp": pid and counter make it unique among live writers,
// the random part keeps a file left by an earlier process with the same pid from colliding.
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
    // One generator per thread, because drawing from a shared one would need a lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[64];
    // The random part is padded to exactly 16 digits, the length temp_file_pid cuts off.
    std::snprintf(suffix, sizeof suffix, ".%ld-%llu-%016llx.tmp", static_cast<long>(::getpid()),
                  g_temp_counter.fetch_add(1, std::memory_order_relaxed),
                  static_cast<unsigned long long>(rng()));
    std::string name(1, '.');  // appended, not "." + ...: GCC 12 -O2 warns falsely (-Wrestrict) on that form
    name.append(target.filename().string()).append(suffix);
    return target.parent_path() / name;
}

[[noreturn]] void fail(int err, const std::string& what, const std::filesystem::path& target) {
    throw std::system_error(err, std::generic_category(), what + " " + target.string());
}

// Loops because write may accept only part of the data: if 4096 of 10000 bytes are taken, the next
// pass offers the remaining 5904. An interrupted call consumed nothing and is repeated.
void write_all(int fd, std::string_view data, const std::filesystem::path& target) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "cannot write", target);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Makes the rename itself durable. The new content is already in place when this runs, so a
// failure here is not reported as a failed write.
void sync_folder(const std::filesystem::path& folder) {
    // A bare file name has an empty parent path, which here means the current folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view data) {
    std::filesystem::path temp;
    int fd = -1;
    // A name can only be taken if a stale file of an earlier run happens to have it: try anew.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = temp_path_for(target);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        // O_EXCL makes a taken name fail with EEXIST, the only error worth another name; others,
        // such as a missing folder, would just recur.
        if (fd < 0 && errno != EEXIST) fail(errno, "cannot create a temporary file for", target);
    }
    if (fd < 0) fail(EEXIST, "cannot create a temporary file for", target);

    try {
        // The file was created 0600 at most; this only restores bits a strict umask removed.
        (void)::fchmod(fd, S_IRUSR | S_IWUSR);
        write_all(fd, data, target);
        // Must precede the rename, or a crash could leave the target's name on content that never
        // reached the disk.
        if (::fsync(fd) != 0) fail(errno, "cannot flush", target);
        const int rc = ::close(fd);
        // Cleared before rc is checked, so that the catch block does not close the descriptor
        // twice; its number may already belong to another thread's file.
        fd = -1;
        if (rc != 0) fail(errno, "cannot close", target);
        if (::rename(temp.c_str(), target.c_str()) != 0) fail(errno, "cannot replace", target);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    // Outside the try block, since after the rename the temporary name no longer exists and there
    // is nothing to undo.
    sync_folder(target.parent_path());
}

std::filesystem::path move_aside_unreadable(const std::filesystem::path& document) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = document.filename().string() + ".unreadable-" + stamp;
    std::filesystem::path aside = document.parent_path() / base;
    struct stat st {};
    // lstat also sees a dangling link as a taken name. The first collision yields "-2", then "-3",
    // up to "-1000" before giving up.
    for (int n = 2; ::lstat(aside.c_str(), &st) == 0; ++n) {
        if (n > 1000) fail(EEXIST, "cannot find a free name to move aside", document);
        aside = document.parent_path() / (base + "-" + std::to_string(n));
    }
    if (::rename(document.c_str(), aside.c_str()) != 0) fail(errno, "cannot move aside", document);
    (void)::chmod(aside.c_str(), S_IRUSR | S_IWUSR);
    sync_folder(document.parent_path());
    return aside;
}

// Strips the name from the right, because the target's own name may contain dots and dashes:
// ".a-b.json.4711-3-<16 digits>.tmp" shrinks to ".a-b.json.4711", and the last dot then gives
// 4711.
std::optional<long long> temp_file_pid(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    constexpr std::size_t kRandomDigits = 16;
    if (name.size() < 2 || name.front() != '.' || !name.ends_with(kSuffix)) return std::nullopt;
    name.remove_suffix(kSuffix.size());
    if (name.size() < kRandomDigits + 1) return std::nullopt;
    const std::string_view random = name.substr(name.size() - kRandomDigits);
    if (random.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    name.remove_suffix(kRandomDigits);
    if (!name.ends_with('-')) return std::nullopt;
    name.remove_suffix(1);
    const auto all_digits = [](std::string_view v) {
        return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::size_t counter_at = name.rfind('-');
    if (counter_at == std::string_view::npos || !all_digits(name.substr(counter_at + 1))) return std::nullopt;
    name = name.substr(0, counter_at);
    const std::size_t pid_at = name.rfind('.');
    // ".<name>." before the pid: the target's own name is never empty.
    if (pid_at == std::string_view::npos || pid_at < 2) return std::nullopt;
    const std::string_view pid = name.substr(pid_at + 1);
    // Eighteen digits always fit a long long, so stoll cannot throw out of range.
    if (!all_digits(pid) || pid.size() > 18) return std::nullopt;
    return std::stoll(std::string(pid));
}

std::size_t remove_stale_temp_files(const std::filesystem::path& folder,
                                    const std::function<bool(long long)>& alive) {
    std::size_t removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    // A folder that cannot be opened sets ec, so the loop is skipped and the answer is 0.
    for (; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        const std::optional<long long> pid = temp_file_pid(path.filename().string());
        if (!pid || alive(*pid)) continue;
        std::error_code type_ec;
        // is_regular_file follows links, so the second test is what leaves a link to a regular
        // file alone.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        std::error_code remove_ec;
        // When the file has vanished in the meantime, remove answers false without an error, and
        // it is neither counted nor logged.
        if (std::filesystem::remove(path, remove_ec)) {
            ++removed;
        } else if (remove_ec) {
            qCWarning(lcOrvenmark, "Cannot remove the stale temporary file %s: %s", path.c_str(),
                      remove_ec.message().c_str());
        }
    }
    if (removed > 0)
        qCInfo(lcOrvenmark, "Removed %zu stale temporary file(s) in %s", removed, folder.c_str());
    return removed;
}
}  // namespace orvenmark::support
