#pragma once
// The .part file of one download (see download_to_file). Bytes handed to write() are gathered into
// blocks of our own; a hashing thread and a writing thread take each full block in turn while the
// caller goes on receiving, so receive, hash and write overlap instead of adding up. The file is
// removed on every path that does not end in commit().
#include "support/sha256.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvenmark::support::detail {

class PartFile {
public:
    // One write(2) per block keeps the system calls few. The ring bounds what a download holds in
    // memory (16 MiB) and gives the two threads some 20 ms of slack at loopback speed, so one that
    // loses its processor for a while on a busy machine does not hold up the receive.
    static constexpr std::size_t kBlockBytes = std::size_t(1) << 20;
    static constexpr std::size_t kBlocks = 16;

    explicit PartFile(std::filesystem::path path);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // Creates the file fresh (a leftover from an earlier attempt is never resumed) and starts the
    // two threads.
    std::optional<std::string> open();
    // Takes a copy of the bytes; waits only while every block is still being hashed or written. An
    // error is the first failure of either thread.
    std::optional<std::string> write(const char* data, std::size_t size);
    // Hands over the last, partial block and waits until everything received is hashed and written.
    std::optional<std::string> finish();
    // After finish(): flushes the bytes to disk (so the renamed file survives a crash right after)
    // and renames the file over destination.
    std::optional<std::string> commit(const std::filesystem::path& destination);

    bool is_open() const { return fd_ >= 0; }
    std::uint64_t bytes() const { return bytes_; }             // received so far
    std::string hex_digest() { return digest_.hex_digest(); }  // after finish()

private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };
    enum class Stage { Hash, Write };

    void run(Stage stage);
    bool process(Stage stage, const Block& block);
    void publish_current();  // under no lock
    void stop_threads();
    std::optional<std::string> first_error();  // under no lock

    std::filesystem::path path_;
    int fd_ = -1;
    Sha256 digest_;
    std::uint64_t bytes_ = 0;
    std::uint64_t written_bytes_ = 0;  // by the writing thread
    std::uint64_t flushed_from_ = 0;   // by the writing thread: where write-back was last started
    bool committed_ = false;

    std::array<Block, kBlocks> ring_;
    Block* current_ = nullptr;  // the block being filled by write(), not yet handed over

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t produced_ = 0;  // blocks handed over
    std::uint64_t hashed_ = 0;
    std::uint64_t written_ = 0;
    bool closing_ = false;   // no more blocks will come
    bool stopping_ = false;  // give up at once
    std::optional<std::string> error_;

    std::thread hasher_;
    std::thread writer_;
};

}  // namespace orvenmark::support::detail
