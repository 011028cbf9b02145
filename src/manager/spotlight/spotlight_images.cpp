/*
 * Gets image bytes from registered local files or over HTTP, keeps them in a shared
 * least-recently-used cache, and decodes them within size limits. fetch_image_bytes_cached looks
 * in the cache first, then calls fetch_image_bytes, which tries the local registry before the
 * network. Local files must be registered before they are asked for, otherwise the empty result is
 * cached under that source. The cache and the registry are shared by the whole process, each
 * behind its own mutex.
 */
#include "manager/spotlight/spotlight_images.h"

#include "support/http_client.h"
#include "support/paths.h"
#include "support/text.h"

#include <QBuffer>
#include <QImageReader>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace orvenmark::spotlight_images {

ImageByteCache::ImageByteCache(std::size_t max_bytes, std::size_t max_entries)
    : max_bytes_(max_bytes), max_entries_(max_entries) {}

std::optional<QByteArray> ImageByteCache::lookup(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // Splicing moves the list node without copying it, so the iterator held in index_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->bytes;
}

void ImageByteCache::store(const std::string& key, const QByteArray& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old entry goes first, so its size is not counted twice. It is gone even when the new
    // bytes turn out too large to keep.
    if (auto it = index_.find(key); it != index_.end()) {
        bytes_ -= static_cast<std::size_t>(it->second->bytes.size());
        order_.erase(it->second);
        index_.erase(it);
    }
    const auto size = static_cast<std::size_t>(bytes.size());
    if (size > max_bytes_ || max_entries_ == 0) return;
    order_.push_front(Entry{key, bytes});
    index_[key] = order_.begin();
    bytes_ += size;
    // Evicts from the least recent end. The new entry at the front survives, as it fits the limits
    // on its own. With 60 MiB held and 10 MiB added under a 64 MiB limit, old entries go until at
    // least 6 MiB are freed.
    while (!order_.empty() && (bytes_ > max_bytes_ || order_.size() > max_entries_)) {
        const Entry& last = order_.back();
        bytes_ -= static_cast<std::size_t>(last.bytes.size());
        // The index entry goes before pop_back, because last refers into the node that pop_back
        // destroys.
        index_.erase(last.key);
        order_.pop_back();
    }
}

void ImageByteCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.clear();
    index_.clear();
    bytes_ = 0;
}

std::size_t ImageByteCache::entry_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.size();
}

std::size_t ImageByteCache::byte_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

ImageByteCache& image_byte_cache() {
    static ImageByteCache cache;
    return cache;
}

namespace {

// Guards the set returned by registry(); hold it for every access to that set.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::set<std::string>& registry() {
    static std::set<std::string> paths;
    return paths;
}

// The path a local source names, "~" expanded; nothing for a source that is no local path.
std::optional<fs::path> local_path_of(const std::string& source) {
    std::string text = source;
    if (text.rfind("file://", 0) == 0) {
        const QUrl url(QString::fromStdString(text));
        if (!url.isValid() || !url.isLocalFile()) return std::nullopt;
        text = url.toLocalFile().toStdString();
    } else if (text.find("://") != std::string::npos) {
        return std::nullopt;
    }
    // An embedded NUL would cut the path short once it is passed to the system as a C string.
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    if (text == "~" || text.rfind("~/", 0) == 0) text = support::home_dir().string() + text.substr(1);
    fs::path path(text);
    // A relative path would depend on the working directory, so it is refused; "~name/x" ends here
    // too, as only "~" and "~/" are expanded.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

QByteArray read_local(const std::string& canonical) {
    // O_NOFOLLOW: the file checked is the file read, even if a link appears in between.
    const int fd = ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    QByteArray bytes;
    struct stat info {};
    // The checks ask the open descriptor rather than the path, so they describe the very file that
    // is read below.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) <= MAX_IMAGE_BYTES) {
        bytes.resize(static_cast<qsizetype>(info.st_size));
        qsizetype done = 0;
        // One read may return less than asked for, so it repeats until the size is reached. An
        // error or an early end of file discards everything, so a partial picture is not returned.
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, static_cast<std::size_t>(bytes.size() - done));
            if (n <= 0) {
                bytes.clear();
                break;
            }
            done += n;
        }
    }
    ::close(fd);
    return bytes;
}

}  // namespace

void register_local_image_source(const std::string& path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec) return;
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().insert(canonical.string());
}

void clear_local_image_sources() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().clear();
}

std::optional<std::string> registered_local_path(const std::string& source) {
    const auto path = local_path_of(text::trim(source));
    if (!path) return std::nullopt;
    std::error_code ec;
    // The source itself must be the file: a link named by the service or planted beside the pool
    // is never followed.
    if (!fs::is_regular_file(fs::symlink_status(*path, ec))) return std::nullopt;
    // Links in parent folders are resolved here, giving the same form that registration stored;
    // the two are compared as plain text.
    const fs::path canonical = fs::canonical(*path, ec);
    if (ec) return std::nullopt;
    std::lock_guard<std::mutex> lock(registry_mutex());
    if (!registry().count(canonical.string())) return std::nullopt;
    return canonical.string();
}

QByteArray fetch_image_bytes(const std::string& raw_source, double timeout_seconds) {
    const std::string source = text::trim(raw_source);
    if (source.empty()) return {};
    // A local path that is not registered falls through to the scheme test below and gives empty
    // bytes, as it is neither http nor https.
    if (auto local = registered_local_path(source)) return read_local(*local);
    const std::string scheme = text::lower(source.substr(0, source.find(':')));
    if (source.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) return {};

    support::HttpRequest request;
    request.url = source;
    request.headers = {{"User-Agent", "OrvenmarkManager/Spotlight"}, {"Accept", "image/*,*/*;q=0.8"}};
    // The timeout is at least 100 ms, even for zero or a negative value. With the default of 12
    // seconds, connecting may take 10 of them.
    const auto timeout =
        std::chrono::milliseconds(static_cast<long long>(std::max(0.1, timeout_seconds) * 1000.0));
    request.total_timeout = timeout;
    request.connect_timeout = std::min(timeout, std::chrono::milliseconds(10000));
    request.max_body_bytes = MAX_IMAGE_BYTES;
    const support::HttpResponse response = support::http_request(request);
    if (!response.replied()) throw std::runtime_error("Image request failed: " + response.error);
    if (!response.ok())
        throw std::runtime_error("Image request failed (HTTP " + std::to_string(response.status) + ").");
    return QByteArray(response.body.data(), static_cast<qsizetype>(response.body.size()));
}

QByteArray fetch_image_bytes_cached(const std::string& source, double timeout_seconds) {
    const std::string key = text::trim(source);
    if (key.empty()) return {};
    // A hit may be the empty bytes of an earlier failure, which are returned without a new
    // attempt. The cache is not locked during the fetch, so two threads that miss together both
    // fetch, and the later store replaces the earlier.
    if (auto hit = image_byte_cache().lookup(key)) return *hit;
    QByteArray bytes;
    try {
        bytes = fetch_image_bytes(key, timeout_seconds);
    } catch (...) {
        bytes.clear();
    }
    image_byte_cache().store(key, bytes);
    return bytes;
}

std::optional<QByteArray> cached_image_bytes(const std::string& source) {
    const std::string key = text::trim(source);
    if (key.empty()) return std::nullopt;
    auto hit = image_byte_cache().lookup(key);
    // A remembered failure looks the same to the caller as a source that was not fetched.
    if (!hit || hit->isEmpty()) return std::nullopt;
    return hit;
}

QImage decode_image(const QByteArray& bytes, int max_height) {
    if (bytes.isEmpty()) return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid()) {
        // Tested before any pixels are decoded: 8000 by 5000 is exactly the limit and passes. The
        // product is taken in 64 bits so that it cannot overflow an int.
        if (static_cast<long long>(size.width()) * size.height() > MAX_IMAGE_PIXELS) return {};
        if (max_height > 0 && size.height() > max_height) {
            // A picture of 6000 by 4000 with max_height 400 is read at 600 by 400. The width stays
            // at least 1 for very narrow pictures.
            const int width = std::max(
                1, static_cast<int>(static_cast<long long>(size.width()) * max_height / size.height()));
            reader.setScaledSize(QSize(width, max_height));
        }
    }
    // Without a size in the header, Qt's own allocation limit (128 MiB) is the guard.
    QImage image = reader.read();
    if (image.isNull()) return {};
    if (static_cast<long long>(image.width()) * image.height() > MAX_IMAGE_PIXELS) return {};
    // The header size is the one before rotation, so a turned picture can still be too tall. One
    // stored as 4000 by 3000 with max_height 600 is read at 800 by 600, turned to 600 by 800, and
    // reduced here to 450 by 600.
    if (max_height > 0 && image.height() > max_height)
        image = image.scaledToHeight(max_height, Qt::SmoothTransformation);
    return image;
}

}  // namespace orvenmark::spotlight_images
