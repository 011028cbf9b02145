#pragma once
// Spotlight image bytes: one fetch from a web source or from the program's own placeholder pool,
// one process-wide byte cache in front of it, and a decoder with size limits. Safe from any thread.
#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace orvenmark::spotlight_images {

// Bounds of what one image may cost: a body stops arriving at this size, and a picture whose
// header announces more pixels than this is not decoded (a small file can claim a huge canvas).
inline constexpr std::size_t MAX_IMAGE_BYTES = 16u * 1024u * 1024u;
inline constexpr long long MAX_IMAGE_PIXELS = 40LL * 1000 * 1000;
// The byte cache keeps the most recently used entries within both limits.
inline constexpr std::size_t CACHE_MAX_BYTES = 64u * 1024u * 1024u;
inline constexpr std::size_t CACHE_MAX_ENTRIES = 512;

// A least-recently-used map from a source to its bytes. A failed fetch is an entry of empty bytes,
// so a source that failed is not fetched again while it stays in the cache.
class ImageByteCache {
public:
    ImageByteCache(std::size_t max_bytes = CACHE_MAX_BYTES, std::size_t max_entries = CACHE_MAX_ENTRIES);

    std::optional<QByteArray> lookup(const std::string& key);
    void store(const std::string& key, const QByteArray& bytes);
    void clear();
    std::size_t entry_count() const;
    std::size_t byte_count() const;

private:
    struct Entry {
        std::string key;
        QByteArray bytes;
    };
    mutable std::mutex mutex_;
    std::size_t max_bytes_;
    std::size_t max_entries_;
    std::size_t bytes_ = 0;
    std::list<Entry> order_;  // most recent first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The process-wide cache.
ImageByteCache& image_byte_cache();

// The placeholder pool's files: only paths registered here are ever read as local sources.
// register_local_image_source keeps the path's canonical form; a path that does not exist is ignored.
void register_local_image_source(const std::string& path);
void clear_local_image_sources();
// The canonical registered file a source names (a plain path or a file:// URL, "~" expanded), or
// nothing when the source is not local, not registered, or its last part is a link.
std::optional<std::string> registered_local_path(const std::string& source);

// One fetch without the cache. A local source gives its bytes (empty when it cannot be read); an
// http(s) source is fetched (throws std::runtime_error on a network error, a status other than
// success or a body over MAX_IMAGE_BYTES); anything else gives empty bytes.
QByteArray fetch_image_bytes(const std::string& source, double timeout_seconds = 12.0);
// Through the cache: empty bytes for a blank source (nothing stored) and for any failure (stored).
// Never throws.
QByteArray fetch_image_bytes_cached(const std::string& source, double timeout_seconds = 12.0);
// The cached bytes of a source when there are any, without fetching.
std::optional<QByteArray> cached_image_bytes(const std::string& source);

// Decodes bytes into an image no taller than max_height (0: no limit), reading a large picture at
// the reduced size directly. A null image for bytes that do not decode or announce more than
// MAX_IMAGE_PIXELS.
QImage decode_image(const QByteArray& bytes, int max_height = 0);

}  // namespace orvenmark::spotlight_images
