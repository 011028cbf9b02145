#pragma once
// The live gallery's reading of a layout document, without widgets: which items it takes, what
// each shows, which lane shows what, how long one pass of cards is and how tall the cards are.
#include "support/json_io.h"

#include <optional>
#include <string>
#include <vector>

namespace orvenmark::spotlight_gallery {

using support::Json;

struct GalleryEntry {
    std::string title;
    std::string subline;
    std::vector<std::string> urls;  // image_url first, then image_urls; no blanks
    bool operator==(const GalleryEntry&) const = default;
};

inline constexpr int CARD_WIDTH = 304;
inline constexpr int CARD_HEIGHT = 404;
inline constexpr int CARD_SPACING = 6;
inline constexpr int PASS_COPIES = 3;
inline constexpr double PASS_MIN_SCREENS = 1.6;
inline constexpr int DEFAULT_SCREEN_WIDTH = 1920;
inline constexpr std::size_t MAX_CARD_IMAGES = 6;

// The item objects of a layout: the object entries of a `gallery` list; else, from the lists in
// `rows`, each object with an image_url, once per (title, subline, image_url).
std::vector<Json> gallery_items(const Json& layout);
// What one item shows; nothing when it has no image source.
std::optional<GalleryEntry> gallery_entry(const Json& item);
std::vector<GalleryEntry> gallery_entries(const std::vector<Json>& items);
// The sources a card of the entry loads, in its order: the first six of its URL list.
std::vector<std::string> card_sources(const GalleryEntry& entry);

// Entry indexes per lane (four lanes): one entry goes to lanes 0 and 1, more alternate.
std::vector<std::vector<int>> assign_lanes(int entry_count);
// One pass of a lane of n entries: entries in turn until the pass is at least PASS_MIN_SCREENS
// screens wide and holds every entry, then on to a whole number of rounds.
std::vector<int> gallery_pass(int entry_count, int screen_width);
// The height of the cards when count lanes share a viewport this high (0: do not fit).
int fit_card_height(int lane_count, int viewport_height);

}  // namespace orvenmark::spotlight_gallery
