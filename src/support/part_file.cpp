#include "support/part_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

namespace orvenmark::support::detail {

namespace {

#ifdef __linux__
// The writing thread starts the disk write-back of every this many bytes as it goes, so the fsync
// before the rename finds little left to do and the page cache never holds the whole download dirty.
constexpr std::uint64_t kWritebackBytes = std::uint64_t(8) << 20;
#endif

std::string errno_text(const std::string& what, const std::filesystem::path& path, int error) {
    return what + " " + path.string() + ": " + std::strerror(error);
}

}  // namespace

PartFile::PartFile(std::filesystem::path path) : path_(std::move(path)) {}

PartFile::~PartFile() {
    stop_threads();
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && fd_ != -1) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

std::optional<std::string> PartFile::open() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        const int error = errno;
        fd_ = -1;
        return errno_text("Cannot create", path_, error);
    }
    for (auto& block : ring_) block.data = std::make_unique_for_overwrite<char[]>(kBlockBytes);
    hasher_ = std::thread([this] { run(Stage::Hash); });
    writer_ = std::thread([this] { run(Stage::Write); });
    return std::nullopt;
}

std::optional<std::string> PartFile::write(const char* data, std::size_t size) {
    bytes_ += size;
    while (size > 0) {
        if (!current_) {
            std::unique_lock lock(mutex_);
            // The slot for the next block is free once both threads are past the block it last held.
            changed_.wait(lock,
                          [this] { return error_ || produced_ - std::min(hashed_, written_) < kBlocks; });
            if (error_) return error_;
            current_ = &ring_[produced_ % kBlocks];
            current_->size = 0;
        }
        const std::size_t n = std::min(size, kBlockBytes - current_->size);
        std::memcpy(current_->data.get() + current_->size, data, n);
        current_->size += n;
        data += n;
        size -= n;
        if (current_->size == kBlockBytes) publish_current();
    }
    return first_error();
}

void PartFile::publish_current() {
    current_ = nullptr;
    {
        std::lock_guard lock(mutex_);
        ++produced_;
    }
    changed_.notify_all();
}

std::optional<std::string> PartFile::finish() {
    if (current_ && current_->size > 0) publish_current();
    current_ = nullptr;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (hasher_.joinable()) hasher_.join();
    if (writer_.joinable()) writer_.join();
    return first_error();
}

std::optional<std::string> PartFile::commit(const std::filesystem::path& destination) {
    const bool flushed = ::fsync(fd_) == 0;
    const int flush_error = errno;
    const bool closed = ::close(fd_) == 0;
    const int close_error = errno;
    fd_ = -2;  // closed, but the file is still ours to remove
    if (!flushed || !closed) return errno_text("Cannot write", path_, flushed ? close_error : flush_error);
    std::error_code ec;
    std::filesystem::rename(path_, destination, ec);
    if (ec) return "Cannot move the download to " + destination.string() + ": " + ec.message();
    committed_ = true;
    return std::nullopt;
}

void PartFile::run(Stage stage) {
    std::uint64_t& done = stage == Stage::Hash ? hashed_ : written_;
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || error_ || done < produced_ || closing_; });
        if (stopping_ || error_) return;
        if (done == produced_) return;  // closing, and every block is through
        const Block& block = ring_[done % kBlocks];
        lock.unlock();
        const bool ok = process(stage, block);
        lock.lock();
        if (!ok) {
            changed_.notify_all();
            return;
        }
        ++done;
        changed_.notify_all();
    }
}

bool PartFile::process(Stage stage, const Block& block) {
    std::optional<std::string> problem;
    try {
        if (stage == Stage::Hash) {
            digest_.update(block.data.get(), block.size);
        } else {
            const char* at = block.data.get();
            std::size_t left = block.size;
            while (left > 0) {
                const ssize_t n = ::write(fd_, at, left);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    problem = errno_text("Cannot write", path_, errno);
                    break;
                }
                at += n;
                left -= static_cast<std::size_t>(n);
            }
            written_bytes_ += block.size - left;
#ifdef __linux__
            if (!problem && written_bytes_ - flushed_from_ >= kWritebackBytes) {
                // Only a hint to start writing; the fsync in commit() is what makes the bytes safe.
                ::sync_file_range(fd_, static_cast<off_t>(flushed_from_),
                                  static_cast<off_t>(written_bytes_ - flushed_from_), SYNC_FILE_RANGE_WRITE);
                flushed_from_ = written_bytes_;
            }
#endif
        }
    } catch (const std::exception& error) {
        problem = error.what();
    }
    if (!problem) return true;
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(problem);
    return false;
}

void PartFile::stop_threads() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (hasher_.joinable()) hasher_.join();
    if (writer_.joinable()) writer_.join();
}

std::optional<std::string> PartFile::first_error() {
    std::lock_guard lock(mutex_);
    return error_;
}

}  // namespace orvenmark::support::detail
