#include "support/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvenmark::support {

namespace {

std::atomic<unsigned long long> g_temp_counter{0};

// "<dir>/.<name>.<pid>-<counter>-<random>.tmp": pid and counter make it unique among live writers,
// the random part keeps a file left by an earlier process with the same pid from colliding.
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[64];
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
        if (fd < 0 && errno != EEXIST) fail(errno, "cannot create a temporary file for", target);
    }
    if (fd < 0) fail(EEXIST, "cannot create a temporary file for", target);

    try {
        // The file was created 0600 at most; this only restores bits a strict umask removed.
        (void)::fchmod(fd, S_IRUSR | S_IWUSR);
        write_all(fd, data, target);
        if (::fsync(fd) != 0) fail(errno, "cannot flush", target);
        const int rc = ::close(fd);
        fd = -1;
        if (rc != 0) fail(errno, "cannot close", target);
        if (::rename(temp.c_str(), target.c_str()) != 0) fail(errno, "cannot replace", target);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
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
    for (int n = 2; ::lstat(aside.c_str(), &st) == 0; ++n) {
        if (n > 1000) fail(EEXIST, "cannot find a free name to move aside", document);
        aside = document.parent_path() / (base + "-" + std::to_string(n));
    }
    if (::rename(document.c_str(), aside.c_str()) != 0) fail(errno, "cannot move aside", document);
    (void)::chmod(aside.c_str(), S_IRUSR | S_IWUSR);
    sync_folder(document.parent_path());
    return aside;
}

}  // namespace orvenmark::support
