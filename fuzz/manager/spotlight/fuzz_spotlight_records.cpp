// The Spotlight service's documents as the Manager reads them: feed items, comments, asset details,
// editorial posts and action results from their payloads, a card's payload turned into an article,
// and the gallery's reading of a layout.
#include "fuzz_kit.h"

#include "manager/spotlight/spotlight_api.h"
#include "manager/spotlight/spotlight_gallery.h"
#include "manager/spotlight/spotlight_post.h"
#include "support/json_io.h"

#include <algorithm>

using namespace orvenmark;
using support::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto document = support::parse_json_text(input, support::JsonTop::Any);
    if (!document) return 0;
    (void)spotlight_api::SpotlightFeedItem::from_payload(*document);
    (void)spotlight_api::SpotlightComment::from_payload(*document);
    (void)spotlight_api::SpotlightAssetDetail::from_payload(*document);
    (void)spotlight_api::SpotlightEditorialPost::from_payload(*document);
    (void)spotlight_api::SpotlightActionResult::from_payload(*document);
    if (document->is_array()) {
        for (const Json& item : *document) (void)spotlight_api::SpotlightFeedItem::from_payload(item);
    }
    const auto post = spotlight_post::build_mock_post(*document);
    (void)spotlight_post::template_kind_for_section(post.kind);
    // The article's fields go to labels and a Markdown view; none of it may be cut mid-character.
    FUZZ_CHECK(support::is_valid_utf8(post.body_md) && support::is_valid_utf8(post.title));

    const auto items = spotlight_gallery::gallery_items(*document);
    const auto entries = spotlight_gallery::gallery_entries(items);
    FUZZ_CHECK(entries.size() <= items.size());
    for (const auto& entry : entries) {
        FUZZ_CHECK(!entry.urls.empty());
        FUZZ_CHECK(spotlight_gallery::card_sources(entry).size() <= spotlight_gallery::MAX_CARD_IMAGES);
    }
    const int count = static_cast<int>(std::min<std::size_t>(entries.size(), 64));
    const auto lanes = spotlight_gallery::assign_lanes(count);
    for (const auto& lane : lanes) {
        for (const int index : lane) FUZZ_CHECK(index >= 0 && index < count);
        (void)spotlight_gallery::gallery_pass(static_cast<int>(lane.size()),
                                              spotlight_gallery::DEFAULT_SCREEN_WIDTH);
    }
    return 0;
}
