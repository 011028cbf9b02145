// Spotlight image bytes: the bounded byte cache, what counts as a source, the size limits and the
// decoder, against a fake image server on loopback.
#include "manager/spotlight/spotlight_images.h"
#include "testkit/fake_http_server.h"
#include "testkit/png_image.h"
#include "testkit/temp_home.h"

#include <QBuffer>
#include <QImage>
#include <QtTest>

#include <filesystem>

using namespace orvenmark;
using namespace orvenmark::spotlight_images;
using testkit::FakeHttpServer;
using testkit::TempHome;
namespace fs = std::filesystem;

namespace {

QByteArray png(int w, int h) {
    return testkit::png_bytes(w, h);
}

// The CRC-32 that PNG chunks carry, worked out bit by bit without a table: the register starts as
// all ones and is inverted again at the end. Both inversions belong to the checksum, so dropping
// either gives a value that a PNG reader rejects.
std::uint32_t crc32(const unsigned char* data, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= data[i];
        // `0u - (c & 1u)` is all ones when the low bit is set and zero otherwise, so the
        // polynomial is mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

// A PNG signature and header announcing a w x h picture, with no pixel data after it.
QByteArray png_header_only(std::uint32_t w, std::uint32_t h) {
    // PNG stores its integers with the high byte first, whatever the byte order of the machine,
    // hence the shifts from 24 down to 0.
    auto be = [](QByteArray& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((v >> shift) & 0xFF));
    };
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    QByteArray chunk("IHDR");
    be(chunk, w);
    be(chunk, h);
    // The length is passed explicitly because the text contains zero bytes, at which a plain C
    // string would end. The five bytes are depth 8, colour type 6 (RGBA), then compression, filter
    // and interlace, all 0.
    chunk.append("\x08\x06\x00\x00\x00", 5);
    // A chunk's length counts its data only: 4 bytes of width, 4 of height and 5 of settings make
    // 13, without the four letters of the type.
    be(out, 13);
    out.append(chunk);
    // The checksum covers the type and the data but not the length, which is why the chunk is
    // built apart from `out`. The result is 8 + 4 + 17 + 4 = 33 bytes.
    be(out, crc32(reinterpret_cast<const unsigned char*>(chunk.constData()),
                  static_cast<std::size_t>(chunk.size())));
    return out;
}

std::string s(const QByteArray& b) {
    return b.toStdString();
}

}  // namespace

class TestSpotlightImages : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs this before each test and each data row. The byte cache and the list of
    // registered files are shared by the whole process, so without it one test's entries would
    // answer another's lookups.
    void init() {
        image_byte_cache().clear();
        clear_local_image_sources();
    }

    void web_sources_are_fetched_once_and_failures_remembered() {
        TempHome home;
        FakeHttpServer server;
        const QByteArray picture = png(8, 8);
        server.reply("GET", "/a.png", 200, s(picture), "image/png");
        server.reply("GET", "/down.png", 503, "busy", "text/plain");

        // The spaces around the address are cut before it becomes the cache key: the next call,
        // without them, finds the same entry and the server still counts one request.
        QCOMPARE(fetch_image_bytes_cached("  " + server.url("/a.png") + " ", 5), picture);
        QCOMPARE(fetch_image_bytes_cached(server.url("/a.png"), 5), picture);
        QCOMPARE(server.requests("/a.png").size(), std::size_t(1));
        const auto seen = server.requests("/a.png").front();
        QCOMPARE(QString::fromStdString(seen.header("User-Agent")), QString("OrvenmarkManager/Spotlight"));
        QCOMPARE(QString::fromStdString(seen.header("Accept")), QString("image/*,*/*;q=0.8"));

        QVERIFY(fetch_image_bytes_cached(server.url("/down.png"), 5).isEmpty());
        server.reply("GET", "/down.png", 200, s(picture), "image/png");
        // The server would now give the picture, so an empty answer and a request count of one
        // show that the failure itself was stored.
        QVERIFY(fetch_image_bytes_cached(server.url("/down.png"), 5).isEmpty());
        QCOMPARE(server.requests("/down.png").size(), std::size_t(1));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, fetch_image_bytes(server.url("/missing.png"), 5));
        // A remembered failure counts as no cached picture here, although it still keeps the fetch
        // above from asking the server again.
        QVERIFY(!cached_image_bytes(server.url("/down.png")));
        QVERIFY(cached_image_bytes(server.url("/a.png")).has_value());
    }

    // `stored` says whether a refused source still leaves an empty entry in the cache. Only the
    // blank one leaves none.
    void sources_that_give_nothing_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("stored");
        QTest::newRow("blank") << "   " << false;
        QTest::newRow("other scheme") << "ftp://127.0.0.1/x.png" << true;
        QTest::newRow("data url") << "data:image/png;base64,AAAA" << true;
        // The test writes pic.png into the home folder, so the file does exist; it is refused
        // because nobody registered it.
        QTest::newRow("unregistered path") << "<home>/pic.png" << true;
        QTest::newRow("unregistered file url") << "file://<home>/pic.png" << true;
        QTest::newRow("relative path") << "pic.png" << true;
    }
    void sources_that_give_nothing() {
        QFETCH(QString, source);
        QFETCH(bool, stored);
        TempHome home;
        home.write("pic.png", s(png(4, 4)));
        // `<home>` is filled in here because each row gets its own temporary home, created after
        // the table was built.
        const std::string text =
            source.replace("<home>", QString::fromStdString(home.home().string())).toStdString();
        QVERIFY(fetch_image_bytes_cached(text).isEmpty());
        QCOMPARE(image_byte_cache().entry_count(), stored ? std::size_t(1) : std::size_t(0));
    }

    void registered_local_files_only_and_never_through_a_link() {
        TempHome home;
        const QByteArray picture = png(4, 4);
        const fs::path pool = home.write("pool/a b.png", s(picture));
        home.write("secret.png", s(png(5, 5)));
        fs::create_symlink(home.home() / "secret.png", home.home() / "pool" / "link.png");
        register_local_image_source(pool.string());
        // Registering the target as well makes the link the only reason left for the refusal
        // below.
        register_local_image_source((home.home() / "secret.png").string());

        QCOMPARE(fetch_image_bytes(pool.string()), picture);
        QCOMPARE(fetch_image_bytes("~/pool/a b.png"), picture);
        // A file URL is percent-decoded before the lookup, so `a%20b.png` finds the registered `a
        // b.png`.
        QCOMPARE(fetch_image_bytes("file://" + (home.home() / "pool" / "a%20b.png").string()), picture);
        // The link's target is registered, yet the link is not followed.
        QVERIFY(fetch_image_bytes((home.home() / "pool" / "link.png").string()).isEmpty());
        QVERIFY(!registered_local_path((home.home() / "pool" / ".." / "pool" / "missing.png").string()));
    }

    void oversized_bodies_and_pictures_are_refused() {
        TempHome home;
        FakeHttpServer server;
        server.route("GET", "/huge.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(20u * 1024u * 1024u, 'x'), "image/png");
        });
        // The direct fetch reports an oversized body by throwing; the cached one on the next line
        // turns the same failure into empty bytes.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, fetch_image_bytes(server.url("/huge.png"), 10));
        QVERIFY(fetch_image_bytes_cached(server.url("/huge.png"), 10).isEmpty());

        // A header that claims 30,000 x 30,000 pixels (3.6 GB decoded) is refused from the header alone.
        const QByteArray bomb = png_header_only(30000, 30000);
        QVERIFY(bomb.size() < 64);
        QVERIFY(decode_image(bomb, 0).isNull());
        QVERIFY(decode_image(QByteArray("not a picture")).isNull());
    }

    void decoding_reads_at_the_size_shown() {
        // The second argument limits the height and the width follows in proportion: 100 * 404 /
        // 800 = 50.5, which ends as 50.
        const QImage tall = decode_image(png(100, 800), 404);
        QCOMPARE(tall.size(), QSize(50, 404));
        // A picture already below the limit is not enlarged, and a limit of 0, as in the next
        // check, means its full size.
        QCOMPARE(decode_image(png(30, 20), 404).size(), QSize(30, 20));
        QCOMPARE(decode_image(png(30, 20), 0).size(), QSize(30, 20));
    }

    void the_cache_keeps_the_recent_entries_within_both_limits() {
        // The limits are 100 bytes and 3 entries. With a and b the cache holds 80 bytes; c would
        // make it 120, so the entry unused for longest goes. The lookup of a has made that b, and
        // 80 bytes remain.
        ImageByteCache cache(100, 3);
        cache.store("a", QByteArray(40, 'a'));
        cache.store("b", QByteArray(40, 'b'));
        QVERIFY(cache.lookup("a"));  // a is now the most recent
        cache.store("c", QByteArray(40, 'c'));
        QVERIFY(!cache.lookup("b"));
        // These lookups also set the order of use: a is read first and c second, so a is the next
        // to leave.
        QVERIFY(cache.lookup("a") && cache.lookup("c"));
        QCOMPARE(cache.byte_count(), std::size_t(80));

        // Empty entries take no bytes but do count as entries: fail-1 makes three, and fail-2
        // would make four, so a is dropped.
        cache.store("fail-1", {});
        cache.store("fail-2", {});
        QCOMPARE(cache.entry_count(), std::size_t(3));
        QVERIFY(!cache.lookup("a"));
        QVERIFY(cache.lookup("fail-1").has_value() && cache.lookup("fail-1")->isEmpty());

        // Storing under an existing key replaces the old bytes in the count: c goes from 40 to 10
        // and the two empty entries add nothing.
        cache.store("c", QByteArray(10, 'c'));
        QCOMPARE(cache.byte_count(), std::size_t(10));
        // A value larger than the whole byte limit is not kept, and the three entries already
        // there are not pushed out for it.
        cache.store("too big", QByteArray(101, 'x'));
        QVERIFY(!cache.lookup("too big"));
        QCOMPARE(cache.entry_count(), std::size_t(3));
    }
};

QTEST_GUILESS_MAIN(TestSpotlightImages)
#include "test_spotlight_images.moc"
