/*
 * Turns a layout document into the entries a gallery of cards shows, and works out how the cards
 * are laid out. gallery_items picks the raw objects, gallery_entries reduces them through
 * gallery_entry to texts and image URLs, and card_sources caps the URLs per card. The layout
 * functions work from plain counts and pixel sizes. Nothing here keeps state between calls.
 */
#include "manager/spotlight/spotlight_gallery.h"

#include "support/text.h"

#include <algorithm>
#include <tuple>

namespace orvenmark::spotlight_gallery {

namespace {

// The gallery reads texts and lists of texts; other kinds mean nothing to it.
std::string string_member(const Json& item, const char* key) {
    const auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

std::vector<Json> gallery_items(const Json& layout) {
    std::vector<Json> items;
    if (!layout.is_object()) return items;
    // A gallery list wins even when it is empty, and rows is then not consulted. Its objects are
    // taken without an image check; gallery_entry drops those that have none.
    if (const auto gallery = layout.find("gallery"); gallery != layout.end() && gallery->is_array()) {
        for (const Json& entry : *gallery)
            if (entry.is_object()) items.push_back(entry);
        return items;
    }
    const auto rows = layout.find("rows");
    if (rows == layout.end() || !rows->is_object()) return items;
    std::vector<std::tuple<std::string, std::string, std::string>> seen;
    for (const auto& [name, list] : rows->items()) {
        (void)name;
        if (!list.is_array()) continue;
        for (const Json& entry : list) {
            if (!entry.is_object()) continue;
            const std::string image = text::trim(string_member(entry, "image_url"));
            if (image.empty()) continue;
            // The image is trimmed here but title and subline are not, so entries that differ only
            // in spaces around the title both stay.
            auto key = std::make_tuple(string_member(entry, "title"), string_member(entry, "subline"), image);
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
            seen.push_back(std::move(key));
            items.push_back(entry);
        }
    }
    return items;
}

std::optional<GalleryEntry> gallery_entry(const Json& item) {
    if (!item.is_object()) return std::nullopt;
    GalleryEntry entry;
    entry.title = text::trim(string_member(item, "title"));
    entry.subline = text::trim(string_member(item, "subline"));
    if (const auto list = item.find("image_urls"); list != item.end() && list->is_array()) {
        for (const Json& url : *list) {
            if (!url.is_string()) continue;
            std::string trimmed = text::trim(url.get<std::string>());
            if (!trimmed.empty()) entry.urls.push_back(std::move(trimmed));
        }
    }
    const std::string main = text::trim(string_member(item, "image_url"));
    // Added only when the list lacks it, so an image named in both places is not loaded twice.
    if (!main.empty() && std::find(entry.urls.begin(), entry.urls.end(), main) == entry.urls.end())
        entry.urls.insert(entry.urls.begin(), main);
    if (entry.urls.empty()) return std::nullopt;
    return entry;
}

std::vector<GalleryEntry> gallery_entries(const std::vector<Json>& items) {
    std::vector<GalleryEntry> entries;
    for (const Json& item : items)
        if (auto entry = gallery_entry(item)) entries.push_back(std::move(*entry));
    return entries;
}

std::vector<std::string> card_sources(const GalleryEntry& entry) {
    const std::size_t n = std::min(entry.urls.size(), MAX_CARD_IMAGES);
    return {entry.urls.begin(), entry.urls.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<std::vector<int>> assign_lanes(int entry_count) {
    std::vector<std::vector<int>> lanes(4);
    // A lone entry is shown in both lanes 0 and 1. Five entries give lane 0 the indexes 0, 2, 4
    // and lane 1 the indexes 1, 3; lanes 2 and 3 stay empty.
    if (entry_count == 1) {
        lanes[0] = {0};
        lanes[1] = {0};
    } else {
        for (int i = 0; i < entry_count; ++i) lanes[static_cast<std::size_t>(i % 2)].push_back(i);
    }
    return lanes;
}

std::vector<int> gallery_pass(int entry_count, int screen_width) {
    std::vector<int> pass;
    if (entry_count <= 0) return pass;
    const double wanted = PASS_MIN_SCREENS * std::max(1, screen_width);
    long long width = 0;
    int k = 0;
    // With 3 entries and a 1920 screen, 3072 pixels are wanted: 10 cards of 310 give 3100, and the
    // loop below adds 2 more to finish the fourth round.
    while (k < entry_count || static_cast<double>(width) < wanted) {
        pass.push_back(k % entry_count);
        width += CARD_WIDTH + CARD_SPACING;
        ++k;
    }
    while (k % entry_count != 0) pass.push_back(k++ % entry_count);
    return pass;
}

int fit_card_height(int lane_count, int viewport_height) {
    if (lane_count <= 0 || viewport_height <= 1) return 0;
    const int free = viewport_height - 6 - 8 - 12 * (lane_count - 1) - 2;
    // Floor division, as a negative share must round down too.
    const int share = free >= 0 ? free / lane_count : -((-free + lane_count - 1) / lane_count);
    // Two lanes in a viewport of 700 leave 672 free, so each share is 336 and the card 330.
    return std::max(200, std::min(CARD_HEIGHT, share - 6));
}

}  // namespace orvenmark::spotlight_gallery
